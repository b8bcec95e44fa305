/*
 * Drives the certificate keeper through its registered verbs, on real files in a temporary
 * directory but with a fake clock, zone lookup and authority, so that expiry and failure are
 * staged without waiting or a network. Obtain runs on the keeper's background thread while the
 * test goes on, so the fixture's callbacks record what they are given under one mutex. A test
 * either lets an issuance end before it looks at the files and the state, or sets hold_ so that
 * the issuance stops inside Obtain and the state in between can be seen. Teardown releases a held
 * issuance before it waits for it.
 */
#include "internal/broker/certs/certs.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "gtest/gtest.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::certs {
namespace {

namespace crypto = base::crypto;
namespace json = base::json;
using base::time::kHour;

// Distinctive enough to be searched for: call() looks for it in each successful reply and
// TearDown() in the whole log, so a leak of the token fails whichever test caused it.
constexpr const char* kToken = "cf-token-secret-42";

// The keeper with a fake clock, a zone lookup that knows example.org, and
// an authority that signs what it is asked for itself.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("state"));
    std::filesystem::create_directories(dir_.File("cert"));
    CertConfig c;
    c.StateDir = dir_.File("state");
    c.CertDir = dir_.File("cert");
    c.Now = &clock_;
    c.Logger = log_.Logger();
    // Only records the name; a test can then tell that the router's DNS was told, and how often.
    c.LocalName = [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mu_);
      local_names_.push_back(name);
      return Error();
    };
    // The suffix ".example.org" is 12 characters long, and the size is checked first because
    // substr would throw once size() - 12 wrapped around. "home.example.org" has 16, so its last
    // 12 match; "home.example.net" gives ".example.net" and gets "no zone".
    c.LookUpZone = [this](const Context&, const std::string& token, const std::string& name) -> Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      tokens_.push_back(token);
      if (name.size() < 12 || name.substr(name.size() - 12) != ".example.org") return Error::New("no zone");
      return std::string("example.org");
    };
    // The order is recorded before the wait, so a test can see that the issuance has got this far
    // while it is held. The wait gives up mu_, which leaves the other callbacks and release() free
    // to take it. fail_ is read after the wait, so a failure set before the release still counts.
    c.Obtain = [this](const Context&, const Order& o) -> Result<std::string> {
      std::unique_lock<std::mutex> lock(mu_);
      orders_.push_back(o);
      cv_.wait(lock, [this] { return !hold_; });
      if (!fail_.ok()) return fail_;
      crypto::CertificateTemplate t;
      t.common_name = o.Name;
      t.dns_names = {o.Name};
      // Validity is counted from the fake clock, not the real one, so that Due() and the
      // certificate agree on the time. The clock's start of 2026-01-01 plus 90 days gives the
      // 2026-04-01 expected below.
      t.not_before = std::chrono::system_clock::from_time_t(clock_.Now().Unix());
      t.not_after = t.not_before + std::chrono::hours(24 * 90);
      return crypto::CreateSelfSigned(t, o.CertKey)->Pem();
    };
    certs_ = std::make_unique<Certs>(std::move(c));
    ASSERT_TRUE(RegisterCertVerbs(reg_, *certs_, dir_.File("state"), dir_.File("cert")).ok());
  }
  // The release must come first: with hold_ still set, Wait() would never return. The wait itself
  // matters because mu_ and cv_ are declared after certs_ and so are destroyed before it, while an
  // issuance still running would use them. The log is searched last, when nothing more can be
  // written to it.
  void TearDown() override {
    release();
    certs_->Wait();
    EXPECT_FALSE(log_.Has(kToken));
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // A verb that fails outright comes back as a JSON string of its message, so a comparison with an
  // expected object fails and shows the reason. A declined verb is a normal reply with "ok":false.
  json::Value call(const std::string& verb, const std::string& args) {
    Result<json::Value> v = testsupport::CallVerb(reg_, verb, args);
    if (!v.ok()) return json::Value(v.error().message());
    EXPECT_EQ(json::Marshal(*v)->find(kToken), std::string::npos);
    return *v;
  }
  std::string text(const json::Value& v) { return *json::Marshal(v); }
  // A file that cannot be read gives a marker rather than an empty string, so a missing file and
  // an empty one stay distinct.
  std::string file(const std::string& name) {
    Result<std::string> r = base::fs::ReadFile(dir_.File(name));
    return r.ok() ? *r : "<missing>";
  }
  // Permission bits only; 0 when the file is not there, which matches none of the modes expected.
  unsigned mode(const std::string& name) {
    struct stat st;
    return ::stat(dir_.File(name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // Returns the reply given when the issuance was started, after waiting for its end. "ok":true
  // therefore says only that it began: it may have failed since, and the state tells which.
  std::string set(const std::string& name, const std::string& token = kToken, const std::string& email = "") {
    const json::Value v = call("core.cert.set", R"({"name":)" + json::Quote(name) + R"(,"email":)" +
                                                    json::Quote(email) + R"(,"token":)" + json::Quote(token) + "}");
    certs_->Wait();
    return text(v);
  }

  testsupport::TempDir dir_{"certs"};
  base::time::FakeClock clock_;
  testsupport::LogBuffer log_;
  server::Registry reg_;
  std::unique_ptr<Certs> certs_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Set directly only while no issuance is running; once one is held, it is cleared through
  // release(), which takes the lock and wakes the waiter.
  bool hold_ = false;
  Error fail_;
  std::vector<Order> orders_;
  std::vector<std::string> tokens_, local_names_;
};

TEST_F(CertsTest, NamesAreNormalisedOrRefused) {
  const std::string refused = R"({"ok":false,"problem":"that is not a name a certificate can be for, like home.example.org"})";
  // The last name breaks only the total length: dots at 63, 127 and 191 cut the 250 letters into
  // labels of 63, 63, 63 and 61, each allowed, but with ".org" the whole is 257 characters, over
  // DNS's 253.
  for (const std::string& bad : {std::string("home.example.org.."), std::string("localhost"),
                                 std::string("home.example.c0m"), std::string("-a.example.org"),
                                 std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, ".") + ".org"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(set(bad), refused);
  }
  // Spaces around the name, capitals and a single final dot are forgiven, and the state shows the
  // normalised form. Two final dots are refused above.
  EXPECT_EQ(set(" Home.Example.ORG. "), R"({"ok":true})");
  EXPECT_EQ(text(call("core.cert.state", "")).find(R"("name":"home.example.org")") != std::string::npos, true);
}

TEST_F(CertsTest, AnIssuanceWritesThePairAndTheName) {
  ASSERT_EQ(set("home.example.org", kToken, "admin@example.org"), R"({"ok":true})");
  EXPECT_EQ(file("state/cloudflare.token"), std::string(kToken) + "\n");
  // What is secret to the keeper is for its owner alone, while the served files may also be read
  // by their group.
  for (const char* f : {"state/cloudflare.token", "state/account.key", "state/state.json"}) EXPECT_EQ(mode(f), 0600u) << f;
  for (const char* f : {"cert/key.pem", "cert/cert.pem", "cert/name"}) EXPECT_EQ(mode(f), 0640u) << f;
  EXPECT_EQ(file("cert/name"), "home.example.org\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("cert/.key.pem.new")));
  Result<crypto::Certificate> cert = crypto::ParseCertificatePem(file("cert/cert.pem"));
  ASSERT_TRUE(cert.ok());
  // The two files must belong together: a certificate beside another issuance's key could not be
  // served.
  EXPECT_TRUE(cert->SubjectPublicKey().Equal(crypto::ParsePrivateKeyPem(file("cert/key.pem"))->Public()));
  EXPECT_TRUE(log_.Has("certificate: home.example.org is in Cloudflare's zone example.org"));
  EXPECT_TRUE(log_.Has("certificate: home.example.org, until 2026-04-01"));
  EXPECT_EQ(local_names_, std::vector<std::string>{"home.example.org"});
  const std::string st = text(call("core.cert.state", ""));
  EXPECT_NE(st.find(R"("has_token":true)"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("not_after":"2026-04-01T00:00:00Z")"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("issued_at":)"), std::string::npos) << st;
  EXPECT_EQ(st.find("problem"), std::string::npos) << st;
  EXPECT_FALSE(certs_->Due());

  // Another issuance has a fresh certificate key and the same account.
  clock_.Advance(61 * 24 * kHour);
  // 61 of the 90 days are gone and 29 remain, which is under the 30 at which renewal falls due.
  EXPECT_TRUE(certs_->Due());
  EXPECT_EQ(text(call("core.cert.renew", "")), R"({"ok":true})");
  certs_->Wait();
  ASSERT_EQ(orders_.size(), 2u);
  EXPECT_TRUE(orders_[0].AccountKey.Public().Equal(orders_[1].AccountKey.Public()));
  EXPECT_FALSE(orders_[0].CertKey.Public().Equal(orders_[1].CertKey.Public()));
  EXPECT_EQ(orders_[1].Email, "admin@example.org");
}

TEST_F(CertsTest, TheTokenIsKeptAndReused) {
  // With no token given and none kept, the verb is declined before any lookup, which is why
  // tokens_ below holds two entries and not three.
  EXPECT_EQ(set("home.example.org", ""), R"({"ok":false,"problem":"Cloudflare's API token is needed"})");
  ASSERT_EQ(set("home.example.org"), R"({"ok":true})");
  ASSERT_EQ(set("home.example.org", ""), R"({"ok":true})");
  EXPECT_EQ(tokens_, (std::vector<std::string>{kToken, kToken}));
  EXPECT_EQ(file("state/cloudflare.token"), std::string(kToken) + "\n");
  // The zone is looked up while the caller waits, so a token that does not cover the name is told
  // in the reply itself and not later in the state.
  EXPECT_EQ(set("home.example.net"),
            R"({"ok":false,"problem":"the token was tried on home.example.net and did not work: no zone"})");
}

TEST_F(CertsTest, SetArgumentsAreStrict) {
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {R"({"name":"home.example.org","extra":1})", "EBADARGS"},
      {R"({"name":"home.example.org","token":")" + std::string(201, 't') + R"("})", "token: not a Cloudflare API token"},
      {R"({"name":"home.example.org","token":"a b"})", "token: not a Cloudflare API token"},
      {R"({"name":"home.example.org","email":"not-an-address"})", "email: not an address"},
      {"", "EBADARGS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result<json::Value> v = testsupport::CallVerb(reg_, "core.cert.set", c.args);
    ASSERT_FALSE(v.ok());
    const proto::Error* pe = base::errors::As<proto::Error>(v.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Code, "EBADARGS");
    // Where only the code is expected, the empty string is searched for and found in any message;
    // the other cases also pin which field was refused.
    EXPECT_NE(v.error().message().find(c.want == "EBADARGS" ? "" : c.want), std::string::npos) << v.error().message();
  }
  // 200 characters is the longest token taken; 201 is refused above.
  Result<json::Value> ok = testsupport::CallVerb(
      reg_, "core.cert.set", R"({"name":"home.example.org","token":")" + std::string(200, 't') + R"("})");
  EXPECT_TRUE(ok.ok());
  for (const char* verb : {"core.cert.renew", "core.cert.remove"}) {
    Result<json::Value> v = testsupport::CallVerb(reg_, verb, R"({"x": 1})");
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("takes no arguments"), std::string::npos);
  }
  for (const char* verb : {"core.cert.state", "core.cert.set", "core.cert.renew", "core.cert.remove"}) {
    EXPECT_TRUE(reg_.Lookup(verb)->CoreOnly) << verb;
  }
}

TEST_F(CertsTest, AFailureBacksOffForADay) {
  fail_ = Error::New("the challenge failed");
  ASSERT_EQ(set("home.example.org"), R"({"ok":true})");
  const std::string st = text(call("core.cert.state", ""));
  EXPECT_NE(st.find(R"("problem":"the challenge failed")"), std::string::npos) << st;
  EXPECT_EQ(st.find("not_after"), std::string::npos) << st;
  EXPECT_TRUE(log_.Has("WARNING: certificate (asked for): the challenge failed"));
  // The failure holds back the next attempt although there is no certificate at all. The two
  // advances add up to 23 and then 25 hours, one on each side of the day.
  EXPECT_FALSE(certs_->Due());
  clock_.Advance(23 * kHour);
  EXPECT_FALSE(certs_->Due());
  clock_.Advance(2 * kHour);
  EXPECT_TRUE(certs_->Due());

  // The renew verb starts an attempt at once, and success clears the problem.
  fail_ = Error();
  EXPECT_EQ(text(call("core.cert.renew", "")), R"({"ok":true})");
  certs_->Wait();
  EXPECT_EQ(text(call("core.cert.state", "")).find("problem"), std::string::npos);
}

TEST_F(CertsTest, VerbsAreDeclinedWhileWorking) {
  hold_ = true;
  ASSERT_EQ(text(call("core.cert.set", R"({"name":"home.example.org","token":"t"})")), R"({"ok":true})");
  // Waits until the authority has been asked, so that the calls below surely meet an issuance
  // under way.
  ASSERT_TRUE(testsupport::WaitFor([this] {
    std::lock_guard<std::mutex> lock(mu_);
    return !orders_.empty();
  }));
  EXPECT_NE(text(call("core.cert.state", "")).find(R"("working":true)"), std::string::npos);
  EXPECT_EQ(text(call("core.cert.set", R"({"name":"home.example.org","token":"t"})")),
            R"({"ok":false,"problem":"a certificate is being asked for already"})");
  EXPECT_EQ(text(call("core.cert.renew", "")), R"({"ok":false,"problem":"a certificate is being asked for already"})");
  EXPECT_EQ(text(call("core.cert.remove", "")),
            R"({"ok":false,"problem":"a certificate is being asked for; try again when it is done"})");
  release();
  certs_->Wait();
  EXPECT_NE(text(call("core.cert.state", "")).find(R"("working":false)"), std::string::npos);
}

TEST_F(CertsTest, SameNameKeepsTheRecordAnotherClearsIt) {
  ASSERT_EQ(set("home.example.org", kToken, "a@example.org"), R"({"ok":true})");
  hold_ = true;
  // A second set of the same name: the e-mail goes, the certificate stays.
  fail_ = Error::New("later failure");
  ASSERT_EQ(text(call("core.cert.set", R"({"name":"home.example.org"})")), R"({"ok":true})");
  std::string st = text(call("core.cert.state", ""));
  EXPECT_NE(st.find(R"("email":"")"), std::string::npos) << st;
  EXPECT_NE(st.find("not_after"), std::string::npos) << st;
  release();
  certs_->Wait();
  hold_ = true;
  ASSERT_EQ(text(call("core.cert.set", R"({"name":"other.example.org"})")), R"({"ok":true})");
  st = text(call("core.cert.state", ""));
  // The earlier expiry and the "later failure" both belonged to the old name, so neither may show
  // for the new one, even before its own issuance ends.
  EXPECT_EQ(st.find("not_after"), std::string::npos) << st;
  EXPECT_EQ(st.find("problem"), std::string::npos) << st;
  release();
}

TEST_F(CertsTest, RemoveAndRenewWithoutAName) {
  EXPECT_EQ(text(call("core.cert.renew", "")), R"({"ok":false,"problem":"the zevra has no name to renew"})");
  // Removing when there is nothing to remove succeeds, whereas renewing needs a name.
  EXPECT_EQ(text(call("core.cert.remove", "")), R"({"ok":true})");
  ASSERT_EQ(set("home.example.org"), R"({"ok":true})");
  EXPECT_EQ(text(call("core.cert.remove", "{}")), R"({"ok":true})");
  for (const char* f : {"cert/key.pem", "cert/cert.pem", "cert/name", "state/cloudflare.token", "state/state.json"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_.File(f))) << f;
  }
  // The account key outlives the name, so a name set later can use the same ACME account.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("state/account.key")));
  EXPECT_FALSE(certs_->Due());
}

// The keeper's end gives up an issuance still under way, long before the
// authority's own limit: nothing half written, and the next start asks
// again at once rather than a day later.
TEST_F(CertsTest, TheKeepersEndGivesUpAnIssuance) {
  EXPECT_EQ(set("home.example.org"), R"({"ok":true})");
  ASSERT_FALSE(certs_->Due());  // issued; a second keeper renews it

  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  Error seen;
  CertConfig c;
  c.StateDir = dir_.File("state");
  c.CertDir = dir_.File("cert");
  c.Now = &clock_;
  c.Logger = log_.Logger();
  c.Obtain = [&](const Context& ctx, const Order&) -> Result<std::string> {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked = true;
      cv.notify_all();
    }
    // Blocks until the keeper's own context ends, as an authority that never answers would.
    ctx.Wait();
    std::lock_guard<std::mutex> lock(mu);
    seen = ctx.Err();
    return ctx.Err();
  };
  const std::string before_cert = file("cert/cert.pem"), before_key = file("cert/key.pem");
  const std::string before_state = file("state/state.json");
  auto keeper = std::make_unique<Certs>(std::move(c));
  EXPECT_EQ(keeper->Renew("renewing"), "");
  {
    // The keeper may be destroyed only once Obtain is entered; otherwise seen might never be set.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  // Destroying the keeper must cancel the issuance and wait for its thread: seen is read next
  // without the lock, and the callback holds references to this test's locals.
  keeper.reset();
  EXPECT_TRUE(base::errors::Is(seen, base::context::ErrCanceled)) << seen.message();
  EXPECT_EQ(file("cert/cert.pem"), before_cert);
  EXPECT_EQ(file("cert/key.pem"), before_key);
  EXPECT_EQ(file("cert/.cert.pem.new"), "<missing>");
  EXPECT_EQ(file("cert/.key.pem.new"), "<missing>");
  EXPECT_EQ(file("state/state.json"), before_state) << "a stop is no failure to back off from";
}

}  // namespace
}  // namespace zevra::broker::certs
