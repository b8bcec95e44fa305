// Real zevra-api programs that share accounts, each in a network namespace
// of its own (the fleet speaks mDNS on every interface) with its own
// database, fleet directory, certificate and stand-in broker, joined by
// veth pairs: starting to share through the routes, an account and an
// administrator's SSH keys reaching the other machine, managing a machine
// through the other's routes, a chain whose far end is read through the
// middle machine when it cannot be reached itself, and second-factor news
// among three machines. Nothing here touches the machine's own network.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/context/context.h"
#include "internal/base/json/value.h"
#include "internal/store/store.h"
#include "internal/testsupport/api_program.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

namespace json = base::json;
using testing::HasSubstr;
using testing::Not;
using testsupport::ApiProgram;
using testsupport::APIReply;

// Waits that span the fleet's own ten-second reading of its peers.
constexpr std::chrono::milliseconds kFleetWait{60000};

std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// The member key of v, or null.
json::Value member(const json::Value& v, const char* key) {
  const json::Value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr ? *m : json::Value();
}

std::string field(const json::Value& v, const char* key) {
  json::Value m = member(v, key);
  return m.is_string() ? std::string(m.as_string()) : "";
}

// The rows of one list of the fleet page whose fingerprint is fp.
json::Value rowOf(ApiProgram& on, const std::string& list, const std::string& fp) {
  json::Value rows = member(on.Call("GET", "/api/fleet").doc(), list.c_str());
  if (!rows.is_array()) return json::Value();
  for (const json::Value& row : rows.as_array()) {
    if (field(row, "fingerprint") == fp) return row;
  }
  return json::Value();
}

std::string shareOf(ApiProgram& on, const ApiProgram& other) {
  return field(rowOf(on, "paired", other.Fingerprint()), "share");
}

std::vector<json::Value> audits(ApiProgram& on, const std::string& action) {
  json::Value entries = member(on.Call("GET", "/api/audit?limit=200&action=" + action).doc(), "entries");
  std::vector<json::Value> out;
  if (entries.is_array()) {
    for (const json::Value& e : entries.as_array()) out.push_back(e);
  }
  return out;
}

// The code of the pairing or share code host shows now.
std::string codeOn(ApiProgram& host, const std::string& share_with = "") {
  APIReply made =
      host.Call("POST", "/api/fleet/code", share_with.empty() ? "" : R"({"share_with":")" + share_with + "\"}");
  EXPECT_EQ(made.status, 200) << made.body;
  return field(made.doc(), "code");
}

void pair(ApiProgram& asker, ApiProgram& host) {
  APIReply paired = asker.Call("POST", "/api/fleet/pair",
                               R"({"address":")" + host.HostPort() + R"(","fingerprint":")" + host.Fingerprint() +
                                   R"(","code":")" + codeOn(host) + "\"}");
  ASSERT_EQ(paired.status, 200) << paired.body << asker.Log();
}

APIReply startSharing(ApiProgram& asker, ApiProgram& host, const std::string& keep) {
  return asker.Call("POST", "/api/fleet/peers/" + host.Fingerprint() + "/share",
                    R"({"code":")" + codeOn(host, asker.Fingerprint()) + R"(","keep":)" + keep + "}");
}

// An account's password hash as the database holds it; read only once the
// program has stopped.
std::string hashIn(const std::string& db, const std::string& name) {
  auto st = store::Store::Open(db);
  if (!st.ok()) return "";
  std::string hash;
  auto set = (*st)->Accounts(base::context::Background());
  if (set.ok()) {
    for (const store::SharedAccount& a : set->Accounts) {
      if (a.Username == name && !a.Deleted) hash = a.PwHash;
    }
  }
  (void)(*st)->Close();
  return hash;
}

class SharingPrograms : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl", "/usr/bin/unshare", "/usr/bin/sqlite3"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    }
    for (const testsupport::NetNamespace* ns : {&a_, &b_, &c_}) {
      if (!ns->ok()) GTEST_SKIP() << ns->Why();
    }
  }

  void start(std::initializer_list<ApiProgram*> programs) {
    for (ApiProgram* p : programs) {
      const std::string why = p->Start();
      ASSERT_TRUE(why.empty()) << p->Name() << ": " << why;
    }
  }

  testsupport::NetNamespace a_{"zsharea"};
  testsupport::NetNamespace b_{"zshareb"};
  testsupport::NetNamespace c_{"zsharec"};
};

// alpha asks beta to share accounts; both are on one link.
TEST_F(SharingPrograms, ShareManageAndEndFromEitherSide) {
  std::string why = testsupport::Veth(a_, "lan0", "10.51.0.1/24", b_, "lan1", "10.51.0.2/24");
  ASSERT_TRUE(why.empty()) << why;
  ApiProgram alpha(a_, "alpha", "10.51.0.1"), beta(b_, "beta", "10.51.0.2");
  alpha.Seed([](store::Store& st) {
    return st.CreateUser(base::context::Background(), "carol", "", "carol-password-1", {}).error();
  });
  beta.Seed([](store::Store& st) {
    return st.CreateUser(base::context::Background(), "dave", "", "dave-password-1", {}).error();
  });
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGxl ann@alpha";
  alpha.Broker().result("core.ssh.state", R"({"accounts":{"ann":{"keys":[{"line":")" + key + R"("}]}}})");
  alpha.Broker().result("core.ssh.reconcile", R"({"accounts":[]})");
  beta.Broker().result("core.ssh.state", R"({"accounts":{}})");
  beta.Broker().result("core.ssh.reconcile", R"({"accounts":[]})");
  beta.Broker().result("core.ssh.keys", R"({"ok":true})");
  start({&alpha, &beta});
  pair(alpha, beta);
  const std::string share = "/api/fleet/peers/" + beta.Fingerprint() + "/share";
  const std::string code = codeOn(beta, alpha.Fingerprint());

  // The preview conceals every secret; the two anns have their own salts.
  APIReply preview = alpha.Call("POST", share + "/preview", R"({"code":")" + code + "\"}");
  ASSERT_EQ(preview.status, 200) << preview.body << alpha.Log();
  EXPECT_THAT(preview.body, Not(HasSubstr("$pbkdf2-sha512$")));
  EXPECT_THAT(preview.body, HasSubstr(R"("clashes":[{"kind":"account","name":"ann")"));
  EXPECT_THAT(preview.body, HasSubstr(R"("to_there":["carol"],"to_here":["dave"])"));

  // Without a choice for ann: refused, and neither side changed.
  APIReply unchosen = alpha.Call("POST", share, R"({"code":")" + code + R"(","keep":{}})");
  EXPECT_EQ(unchosen.status, 409) << unchosen.body;
  EXPECT_EQ(field(unchosen.doc(), "problem"), "Choose which account ann to keep: this zevra's or beta's.");
  EXPECT_EQ(shareOf(alpha, beta), "see");
  EXPECT_EQ(shareOf(beta, alpha), "see");
  EXPECT_THAT(alpha.Call("GET", "/api/users").body, Not(HasSubstr("\"dave\"")));

  APIReply started = alpha.Call("POST", share, R"({"code":")" + code + R"(","keep":{"account/ann":"here"}})");
  ASSERT_EQ(started.status, 200) << started.body << alpha.Log();
  EXPECT_EQ(shareOf(alpha, beta), "accounts");
  // beta's ann took alpha's password (the same words, another hash): the
  // session beta's own opened has ended, and ann signs in there again.
  EXPECT_EQ(beta.Call("GET", "/api/session").code(), "no_session");
  ASSERT_EQ(beta.SignIn("ann", "ann-password-1"), "");
  EXPECT_EQ(shareOf(beta, alpha), "accounts");
  EXPECT_THAT(alpha.Call("GET", "/api/users").body, HasSubstr("\"dave\""));
  EXPECT_THAT(beta.Call("GET", "/api/users").body, HasSubstr("\"carol\""));
  EXPECT_EQ(alpha.Call("POST", share, R"({"code":")" + code + R"(","keep":{}})").body,
            "{\"ok\":true,\"already\":true}\n");

  // The administrator's keys, read from alpha's broker, reach beta's.
  ASSERT_TRUE(testsupport::WaitFor([&] { return beta.Broker().countOf("core.ssh.keys") > 0; })) << beta.Log();
  EXPECT_EQ(beta.Broker().receivedOf("core.ssh.keys")[0].Args.text(), R"({"username":"ann","keys":[")" + key + "\"]}");

  // An account made on alpha through its route reaches beta.
  APIReply made =
      alpha.Call("POST", "/api/users", R"({"username":"erin","password":"erin-password-1","roles":["household"]})");
  ASSERT_EQ(made.status / 100, 2) << made.body;
  json::Value shared;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (const json::Value& e : audits(beta, "core.user.create")) {
      if (field(e, "target") == "erin") shared = e;
    }
    return shared.is_object();
  })) << beta.Log();
  EXPECT_EQ(field(shared, "detail"), "shared: made on alpha, from alpha");
  EXPECT_EQ(field(shared, "actor"), "-");

  // Managing beta through alpha's routes: beta's own view of ann, never
  // a cookie of beta's; a change needs no token there and is audited as
  // coming through alpha.
  const std::string peer = "/peer/" + beta.Fingerprint();
  APIReply session = alpha.Call("GET", peer + "/api/session");
  ASSERT_EQ(session.status, 200) << session.body << alpha.Log();
  EXPECT_THAT(session.body, HasSubstr("\"ann\""));
  EXPECT_FALSE(session.HasHeader("Set-Cookie")) << session.head;
  APIReply through = alpha.Call("POST", peer + "/api/fleet/code");
  ASSERT_EQ(through.status, 200) << through.body;
  EXPECT_FALSE(through.HasHeader("Set-Cookie")) << through.head;
  std::vector<json::Value> coded = audits(beta, "core.fleet.code");
  ASSERT_FALSE(coded.empty());
  EXPECT_EQ(field(coded.front(), "remote_addr"), "via alpha (10.51.0.1)");
  EXPECT_EQ(field(coded.front(), "actor"), "ann");

  // What a managing machine may not reach, sent as written: an escaped
  // slash or dot is never tidied into an allowed path, and dot segments
  // are sent to the cleaned path first, which is refused in turn.
  struct {
    std::string method, rest;
  } refused[] = {
      {"GET", "/api/session/device"},
      {"POST", "/api/session"},
      {"GET", "/fleet/v1/facts"},
      {"GET", "/api%2Fsession"},
      {"GET", "/api%2fsession"},
      {"GET", "/api/../fleet/v1/facts"},
      {"GET", "/api/%2e%2e/fleet/v1/facts"},
  };
  for (const auto& r : refused) {
    APIReply no = alpha.Call(r.method, peer + r.rest, r.method == "POST" ? "{}" : "", {false, "--path-as-is -L"});
    EXPECT_EQ(no.status, 404) << r.method << " " << r.rest << ": " << no.body;
    EXPECT_EQ(no.code(), "not_found") << r.method << " " << r.rest;
  }

  // An account switched off on beta may do nothing there from alpha. The
  // change is stamped further ahead than alpha takes, so alpha keeps zed
  // signed in while beta refuses it.
  APIReply zed = alpha.Call("POST", "/api/users", R"({"username":"zed","password":"zed-password-1","roles":["admin"]})");
  ASSERT_EQ(zed.status / 100, 2) << zed.body;
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return beta.Call("GET", "/api/users").body.find("\"zed\"") != std::string::npos; }));
  beta.Stop();
  std::string out;
  ASSERT_EQ(
      testsupport::Sh("sqlite3 " + beta.DbPath() +
                          " \"UPDATE users SET disabled = 1, ver_at = ver_at + 172800000 WHERE username = 'zed'\"",
                      &out),
      0)
      << out;
  why = beta.Start();
  ASSERT_TRUE(why.empty()) << why;
  why = alpha.SignIn("zed", "zed-password-1");
  ASSERT_TRUE(why.empty()) << why;
  APIReply off = alpha.Call("GET", peer + "/api/session");
  EXPECT_EQ(off.status, 403) << off.body << alpha.Log();
  EXPECT_EQ(off.code(), "no_account") << off.body;
  why = alpha.SignIn("ann", "ann-password-1");
  ASSERT_TRUE(why.empty()) << why;

  // Ending on beta tells alpha; then sharing again, and ending on alpha.
  APIReply ended = beta.Call("DELETE", "/api/fleet/peers/" + alpha.Fingerprint() + "/share");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_TRUE(member(ended.doc(), "told") == json::Value(true));
  EXPECT_EQ(shareOf(alpha, beta), "see");
  EXPECT_EQ(shareOf(beta, alpha), "see");
  EXPECT_EQ(alpha.Call("GET", peer + "/api/session").code(), "not_managed");
  APIReply again = startSharing(alpha, beta, R"({"account/zed":"there"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(shareOf(beta, alpha), "accounts");
  ended = alpha.Call("DELETE", share);
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_TRUE(member(ended.doc(), "told") == json::Value(true));
  EXPECT_EQ(shareOf(alpha, beta), "see");
  EXPECT_EQ(shareOf(beta, alpha), "see");
  EXPECT_EQ(field(audits(beta, "core.fleet.share.end").front(), "detail"), "alpha stopped sharing accounts");

  alpha.Stop();
  beta.Stop();
  EXPECT_FALSE(hashIn(alpha.DbPath(), "erin").empty());
  EXPECT_EQ(hashIn(beta.DbPath(), "erin"), hashIn(alpha.DbPath(), "erin"));
  EXPECT_EQ(hashIn(beta.DbPath(), "ann"), hashIn(alpha.DbPath(), "ann")) << "alpha's ann was kept";
}

// alpha - beta - gamma on two links: alpha has no way to gamma but beta.
TEST_F(SharingPrograms, AFarMachineIsSeenAndReadThroughTheMiddle) {
  std::string why = testsupport::Veth(a_, "lan0", "10.52.1.1/24", b_, "lan1", "10.52.1.2/24");
  ASSERT_TRUE(why.empty()) << why;
  why = testsupport::Veth(b_, "lan2", "10.52.2.1/24", c_, "lan3", "10.52.2.2/24");
  ASSERT_TRUE(why.empty()) << why;
  ApiProgram alpha(a_, "alpha", "10.52.1.1"), beta(b_, "beta", "10.52.1.2"), gamma(c_, "gamma", "10.52.2.2");
  start({&alpha, &beta, &gamma});
  pair(alpha, beta);
  pair(beta, gamma);
  // The sign that alpha could not go there itself.
  std::string out;
  EXPECT_NE(a_.Exec("curl -s -k -m 5 https://10.52.2.2:8443/api/health", &out), 0) << out;

  // beta tells alpha of gamma, which alpha then reads through beta.
  json::Value row;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        row = rowOf(alpha, "seen", gamma.Fingerprint());
        return member(row, "online") == json::Value(true);
      },
      kFleetWait))
      << text(row) << alpha.Log();
  EXPECT_EQ(field(row, "name"), "gamma");
  EXPECT_EQ(field(row, "via"), "beta");
  EXPECT_EQ(member(row, "hops"), json::Value(2)) << text(row);
  EXPECT_FALSE(field(row, "version").empty()) << text(row);
  EXPECT_TRUE(row.as_object().contains("last_seen")) << text(row);
  testsupport::Seen relayed =
      testsupport::WaitForInFile(beta.LogPath(), "GET /fleet/v1/via/" + gamma.Fingerprint() + "/facts 200",
                                 testsupport::Match::kSubstring);
  EXPECT_TRUE(relayed.found) << relayed.text;

  // What alpha read is what it keeps of gamma.
  alpha.Stop();
  auto st = store::Store::Open(alpha.DbPath());
  ASSERT_TRUE(st.ok());
  auto far = (*st)->ThroughPeers(base::context::Background());
  ASSERT_TRUE(far.ok());
  ASSERT_EQ(far->size(), 1u);
  EXPECT_EQ((*far)[0].Fingerprint, gamma.Fingerprint());
  EXPECT_EQ((*far)[0].Via, beta.Fingerprint());
  EXPECT_THAT((*far)[0].Facts, HasSubstr("\"name\":\"gamma\""));
  (void)(*st)->Close();
}

// The current code of a base32 TOTP secret, from oathtool; empty without it.
std::string totpNow(const std::string& secret) {
  std::string out;
  if (testsupport::Sh("oathtool --totp -b " + secret, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.size() == 6 ? out : "";
}

// How many lines of a program's log hold want.
size_t linesWith(const ApiProgram& p, const std::string& want) {
  size_t n = 0;
  const std::string log = p.Log();
  for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) n++;
  return n;
}

// Three machines that all share with each other, on three links.
TEST_F(SharingPrograms, SecondFactorNewsReachesEveryMachineOnce) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  if (totpNow(secret).empty()) GTEST_SKIP() << "needs oathtool";
  for (std::string why : {testsupport::Veth(a_, "lan0", "10.53.1.1/24", b_, "lan1", "10.53.1.2/24"),
                          testsupport::Veth(b_, "lan2", "10.53.2.1/24", c_, "lan3", "10.53.2.2/24"),
                          testsupport::Veth(a_, "lan4", "10.53.3.1/24", c_, "lan5", "10.53.3.2/24")}) {
    ASSERT_TRUE(why.empty()) << why;
  }
  ApiProgram alpha(a_, "alpha", "10.53.1.1"), beta(b_, "beta", "10.53.1.2"), gamma(c_, "gamma", "10.53.2.2");
  alpha.Seed([&](store::Store& st) {
    auto tom = st.CreateUser(base::context::Background(), "tom", "", "tom-password-1", {});
    if (!tom.ok()) return tom.error();
    return st.EnrolTOTP(base::context::Background(), *tom, secret);
  });
  start({&alpha, &beta, &gamma});
  pair(alpha, beta);
  pair(beta, gamma);
  // gamma at the address alpha reaches it at.
  APIReply paired = alpha.Call("POST", "/api/fleet/pair",
                               R"({"address":"10.53.3.2:8443","fingerprint":")" + gamma.Fingerprint() +
                                   R"(","code":")" + codeOn(gamma) + "\"}");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string keep = R"({"account/ann":"here"})";
  for (auto [asker, host] : {std::pair{&alpha, &beta}, {&beta, &gamma}, {&alpha, &gamma}}) {
    APIReply started = startSharing(*asker, *host, keep);
    ASSERT_EQ(started.status, 200) << asker->Name() << " with " << host->Name() << ": " << started.body;
    // The host's ann took the asker's password: its session ended.
    ASSERT_EQ(host->SignIn("ann", "ann-password-1"), "");
  }
  for (ApiProgram* m : {&beta, &gamma}) {
    ASSERT_THAT(m->Call("GET", "/api/users").body, HasSubstr("\"tom\"")) << m->Name();
  }

  // Each piece of news crosses four times among three machines: twice
  // from where it happened, once on from each first hearer; what comes
  // back by the other road is answered as known.
  const std::string news = "POST /fleet/v1/totp 200";
  auto told = [&](size_t want) {
    return testsupport::WaitFor(
        [&] { return linesWith(alpha, news) + linesWith(beta, news) + linesWith(gamma, news) == want; });
  };
  auto signIn = [&](ApiProgram& on, const std::string& code) {
    return on.Call("POST", "/api/session", R"({"username":"tom","password":"tom-password-1","totp":")" + code + "\"}",
                   {true, ""});
  };
  const std::string code = totpNow(secret);
  APIReply in = signIn(alpha, code);
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_TRUE(told(4)) << alpha.Log() << beta.Log() << gamma.Log();

  // The step used on alpha is used everywhere; each refusal is news of a
  // wrong code, which the other two count once each.
  APIReply on_beta = signIn(beta, code);
  EXPECT_EQ(on_beta.status, 401) << on_beta.body;
  EXPECT_EQ(on_beta.code(), "totp_used");
  ASSERT_TRUE(told(8));
  APIReply on_gamma = signIn(gamma, code);
  EXPECT_EQ(on_gamma.status, 401) << on_gamma.body;
  EXPECT_EQ(on_gamma.code(), "totp_used");
  ASSERT_TRUE(told(12));
  auto wrongOn = [](const std::string& where) {
    return "a wrong two-factor code on " + where + ", at home; counted here too";
  };
  // Each refusal counts once on every other machine. The detail names the
  // machine that told it: where it happened, unless the news came round
  // through the third machine first.
  auto counted = [&](ApiProgram& on) {
    int n = 0;
    for (const json::Value& e : audits(on, "core.session.login")) {
      const std::string d = field(e, "detail");
      if (d.find("; counted here too") == std::string::npos) continue;
      EXPECT_THAT(d, testing::AnyOf(wrongOn("alpha"), wrongOn("beta"), wrongOn("gamma"))) << on.Name();
      EXPECT_NE(d, wrongOn(on.Name())) << "news told back to where it came from";
      n++;
    }
    return n;
  };
  EXPECT_EQ(counted(alpha), 2);
  EXPECT_EQ(counted(beta), 1);
  EXPECT_EQ(counted(gamma), 1);
}

}  // namespace
}  // namespace zevra
