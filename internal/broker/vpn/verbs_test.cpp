/*
 * Drives the WireGuard verbs through a real registry and checks their answers, the installed file,
 * the stored model, the commands run and the log. A test lays out its files and settings, calls
 * Register, then sends JSON arguments with Must or Call. Call collects each successful answer in
 * answers_, so that one search at the end covers all of them for leaked keys. A change to the
 * tunnel runs in two steps: a commit installs it and answers a token, then a confirm keeps it or a
 * rollback puts the old file back.
 */
#include <sys/stat.h>

#include "internal/base/exec/exec.h"
#include "internal/broker/vpn/fixture_test.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A missing file gives 0, so a comparison with 0600 also fails when nothing was written.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

class Verbs : public VPNTest {
 public:
  // Called by each test rather than by SetUp, because registration reads cfg_ and the files the
  // test has prepared. A failed ASSERT here ends only this method, not the test that called it.
  void Register() {
    reg_ = std::make_unique<server::Registry>();
    WireguardConfig c = cfg_;
    // Keeps the function that split tunnelling would be handed, so a test can call it in that
    // half's place.
    c.ExportApply = [this](ApplyFn fn) { apply_ = std::move(fn); };
    errors::Error err = RegisterWireguardVerbs(*reg_, c);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void SetUp() override { cfg_ = Config(); }

  // Validates and runs a verb as the verb server would; every answer is
  // kept, to be searched for keys.
  errors::Result<json::Value> Call(const std::string& verb_name, const std::string& args,
                                   const std::string& remote = "") {
    const server::Verb* verb = reg_->Lookup(verb_name);
    if (verb == nullptr) return errors::Error::New("no verb " + verb_name);
    json::Raw raw(args);
    // Arguments that do not bind end the call before the verb runs; that error's text is what the
    // EBADARGS expectations read.
    errors::Result<server::BoundCall> bound = verb->Bind(raw);
    if (!bound.ok()) return bound.error();
    proto::Request req;
    req.Verb = verb->Name;
    req.Args = raw;
    req.Actor.User = "alice";
    req.Actor.RemoteAddr = remote;
    ZEVRA_ASSIGN_OR_RETURN(server::VerbResult r, bound->Run(base::context::Background(), req));
    ZEVRA_ASSIGN_OR_RETURN(json::Raw out, r.Encode());
    // Only successful answers are collected. Errors are returned to the test and do not reach
    // answers_.
    answers_ += std::string(out.view()) + "\n";
    return json::Decode<json::Value>(out.view());
  }
  // Fails the test only on an error. A verb that declines with a "problem" still counts as
  // answered, so tests of refusals use Must as well.
  json::Value Must(const std::string& verb, const std::string& args, const std::string& remote = "") {
    errors::Result<json::Value> r = Call(verb, args, remote);
    EXPECT_TRUE(r.ok()) << verb << ": " << r.error().message();
    return r.ok() ? *r : json::Value();
  }
  // Strings come back bare and everything else as JSON text: true gives "true". A missing key and
  // a null value both give "null".
  static std::string Str(const json::Value& v, const char* key) {
    const json::Value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : text(m != nullptr ? *m : json::Value());
  }
  // A model as the VPN module holds it, with one peer added.
  static std::string WithPeer(json::Value model, const std::string& name, const std::string& key,
                              const std::string& allowed) {
    json::Object peer{{"name", name.c_str()}, {"public_key", key.c_str()}, {"allowed_ips", json::Array{allowed.c_str()}}};
    model.as_object()["peers"] = json::Array{peer};
    return text(model);
  }
  // Drops the exit status: a failing tool shows only through its output.
  static std::string RealTool(const std::string& argv_line) {
    std::string out;
    testsupport::Sh(argv_line, &out);
    return out;
  }

  WireguardConfig cfg_;
  std::unique_ptr<server::Registry> reg_;
  ApplyFn apply_;
  std::string answers_;
};

TEST_F(Verbs, ANewTunnelIsInstalledProvisionallyAndItsKeysNeverLeave) {
  Register();
  json::Value made = Must("vpn.conf.create", R"({"dns":"10.9.0.1"})");
  json::Value model = made.as_object()["model"];
  const std::string pub = Str(model, "public_key");
  // A WireGuard key is 32 bytes, which base64 writes as 44 characters, padding included.
  ASSERT_EQ(pub.size(), 44u);
  // Holds whether the key is null or absent, as Str answers "null" for both.
  EXPECT_EQ(Str(model, "private_key"), "null");

  const std::string peer_key = wgconf::GenerateKey()->PublicKey;
  // The model goes back without its private key, so the render and the commit below work only if
  // the broker kept the key from the create.
  const std::string sent = WithPeer(model, "phone", peer_key, "10.9.0.2/32");
  json::Value shown = Must("vpn.conf.render", sent);
  EXPECT_EQ(Str(shown, "ok"), "true");
  EXPECT_THAT(Str(shown, "body"), HasSubstr("PrivateKey = (kept on the zevra)"));

  json::Value committed = Must("vpn.conf.commit", R"({"model":)" + sent + R"(,"window_sec":15})");
  const std::string token = Str(committed, "token");
  ASSERT_FALSE(token.empty()) << text(committed);
  ASSERT_TRUE(IsUp());
  // Confirmed within the 15 second window, so the file checked below is the one that stays.
  Must("vpn.conf.confirm", R"({"token":")" + token + R"("})");

  EXPECT_EQ(modeOf(Conf()), 0600u);
  const std::string file = Read(Conf());
  // "PrivateKey = " is 13 characters long, and the 44 after it are the key.
  const std::string priv = file.substr(file.find("PrivateKey = ") + 13, 44);
  // The real wg derives the public key from the installed private one, which proves that the file
  // holds the pair whose public half was answered. The line break is wg's own.
  EXPECT_EQ(RealTool("printf '%s\\n' '" + priv + "' | wg pubkey"), pub + "\n");
  std::string stripped;
  EXPECT_EQ(testsupport::Sh("wg-quick strip '" + Conf() + "'", &stripped), 0) << stripped;
  std::vector<std::string> calls = Calls();
  auto down = std::find(calls.begin(), calls.end(), "wg-quick down wg0");
  auto up = std::find(calls.begin(), calls.end(), "wg-quick up wg0");
  // The order matters: the tunnel has to go down before it can come up with the new file, as
  // wg-quick refuses an interface that already exists.
  EXPECT_TRUE(down != calls.end() && up != calls.end() && down < up);

  // The stored model serves later changes; none of it is ever answered.
  json::Value stored = Must("vpn.conf.model", "");
  EXPECT_EQ(Str(stored.as_object()["model"], "public_key"), pub);
  Must("vpn.peer.set", R"({"action":"edit","public_key":")" + peer_key + R"(","keepalive":25})");
  Must("vpn.peer.create", R"({"name":"laptop","address":"10.9.0.3/32","endpoint":"vpn.example.org:51820"})");
  Must("vpn.state", "");
  // Searched after all the calls, so the answers from the create to the state are covered at once.
  EXPECT_THAT(answers_, Not(HasSubstr(priv)));
  EXPECT_THAT(answers_, HasSubstr("(kept on the zevra)"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(priv)));
}

TEST_F(Verbs, AnUnconfirmedChangePutsThePreviousFileBack) {
  wgconf::Config m = Model();
  StoreModel(m);
  InstallFile(m);
  // Taken before Register, so the rollback is measured against the file as it was installed.
  const std::string before = Read(Conf());
  Register();
  json::Value model = Must("vpn.conf.model", "").as_object()["model"];
  model.as_object()["listen_port"] = 51999;
  json::Value committed = Must("vpn.conf.commit", R"({"model":)" + text(model) + R"(,"window_sec":15})");
  ASSERT_FALSE(Str(committed, "token").empty()) << text(committed);
  EXPECT_THAT(Read(Conf()), HasSubstr("ListenPort = 51999"));
  // Rolls back by hand instead of waiting for the window to run out.
  Must("vpn.conf.rollback", "{}");
  EXPECT_EQ(Read(Conf()), before);
  // The stored model must return with the file; otherwise the next change would start from port
  // 51999.
  EXPECT_EQ(loadWGModel(Manager().get())->ListenPort, 51820);
}

TEST_F(Verbs, ACommitOfAnotherFileThanTheModelsIsRefused) {
  wgconf::Config m = Model();
  StoreModel(m);
  InstallFile(m);
  Register();
  json::Value model = Must("vpn.conf.model", "").as_object()["model"];
  // The body sent is not what the model renders to. The refusal comes as a "problem" in the
  // answer, not as an error.
  json::Value r = Must("vpn.conf.commit", R"({"model":)" + text(model) + R"(,"body":"[Interface]\nPrivateKey = x\n"})");
  EXPECT_THAT(Str(r, "problem"), HasSubstr("the zevra installs only what it renders itself"));
}

TEST_F(Verbs, ADNSLineWithoutResolvconfIsAWarningNotAStop) {
  wgconf::Config m = Model();
  m.DNS = "10.9.0.1";
  InstallFile(m);
  // An empty path makes registration look on the search path, which is changed only around
  // Register so that later commands find their tools again.
  cfg_.ResolvconfPath = "";
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", Path("db").c_str(), 1);  // no resolvconf there
  Register();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(log_.Has("WARNING: this tunnel sets DNS = 10.9.0.1, and wg-quick needs resolvconf"));
  // The verbs are there, so the warning did not stop the registration.
  EXPECT_NE(reg_->Lookup("vpn.state"), nullptr);
}

TEST_F(Verbs, BringingTheTunnelUpAndDown) {
  Register();
  json::Value r = Must("vpn.tunnel.set", R"({"up":true})");
  EXPECT_EQ(Str(r, "problem"), "there is no tunnel configured to bring up");
  // The refusal comes before any command is run.
  EXPECT_TRUE(Calls().empty());

  wgconf::Config m = Model();
  StoreModel(m);
  InstallFile(m);
  EXPECT_EQ(Str(Must("vpn.tunnel.set", R"({"up":true})"), "up"), "true");
  EXPECT_TRUE(IsUp());
  // A second start is not hidden: wg-quick's own message becomes the problem.
  EXPECT_EQ(Str(Must("vpn.tunnel.set", R"({"up":true})"), "problem"), "wg-quick: `wg0' already exists");

  // From inside the tunnel's own range: refused, and the tunnel stays up.
  r = Must("vpn.tunnel.set", R"({"up":false})", "10.9.0.2:50000");
  EXPECT_THAT(Str(r, "problem"), HasSubstr("you are connected through this tunnel (from 10.9.0.2), so taking the "
                                           "tunnel down would cut you off"));
  EXPECT_TRUE(IsUp());
  EXPECT_EQ(Str(Must("vpn.tunnel.set", R"({"up":false})", "192.0.2.9:50000"), "ok"), "true");
  EXPECT_FALSE(IsUp());
  // The marker records that a person took the tunnel down, as opposed to a failure or a restart.
  EXPECT_EQ(Read(StateDir() + "/down-by-person"), "down\n");
  EXPECT_TRUE(log_.Has("tunnel wg0 brought down by alice"));
}

TEST_F(Verbs, ChangingPeers) {
  wgconf::Config m = Model();
  StoreModel(m);
  Register();
  const std::string file = Read(Conf());  // written from the stored model at start
  const std::string key = m.Peers[0].PublicKey;
  struct Case {
    std::string args;
    std::string want;  // a part of the answer, or of the error
  };
  // The edit sends only a keepalive, and the peer's allowed address must survive it: fields not
  // sent keep their values.
  const std::vector<Case> cases = {
      {R"({"action":"rename","public_key":"nobody","name":"x"})", R"("problems":["no peer with that key"])"},
      {R"({"action":"add","peer":{"name":"x","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==","allowed_ips":[]}})",
       "EBADARGS: add needs a peer with a key"},
      {R"({"action":"fly"})", "EBADARGS: action must be add, rename, edit or remove"},
      {R"({"action":"edit","public_key":")" + key + R"(","keepalive":0})", R"("allowed_ips":["10.9.0.2/32"])"},
      {R"({"action":"remove","public_key":")" + key + R"("})", R"("ok":true)"},
  };
  for (const Case& c : cases) {
    errors::Result<json::Value> r = Call("vpn.peer.set", c.args);
    EXPECT_THAT(r.ok() ? text(*r) : r.error().message(), HasSubstr(c.want)) << c.args;
  }
  // Nothing of it was installed or stored.
  EXPECT_EQ(Read(Conf()), file);
  // Even the accepted removal leaves the stored peer in place, because "vpn.peer.set" only answers
  // a changed model; a commit has to install it.
  EXPECT_EQ(loadWGModel(Manager().get())->Peers.size(), 1u);
}

// What goes into a device's file is one line each: a line break would
// add a setting (a PostUp that wg-quick on the device runs as root).
TEST_F(Verbs, ANewPeersFieldsAreOneLineEach) {
  StoreModel(Model());
  Register();
  struct Case {
    std::string args;
    std::string want;
  };
  // Covers a bare line break, a carriage return with one, a NUL and the control character U+0085,
  // spread over the four fields. The last case shows that an apostrophe and a space in a name are
  // still accepted.
  const std::vector<Case> cases = {
      {R"({"name":"laptop","address":"10.9.0.11/32\nPostUp = touch /tmp/owned"})",
       "EBADARGS: address must be on one line, without control characters"},
      {R"({"name":"laptop","address":"10.9.0.11/32","endpoint":"vpn.example.org:51820\r\nPostUp = id"})",
       "EBADARGS: endpoint must be on one line, without control characters"},
      {R"({"name":"laptop","address":"10.9.0.11/32","dns":"10.9.0.1\nPostUp = id"})",
       "EBADARGS: dns must be on one line, without control characters"},
      {R"({"name":"lap\u0000top","address":"10.9.0.11/32"})",
       "EBADARGS: name must be on one line, without control characters"},
      {R"({"name":"lap\u0085top","address":"10.9.0.11/32"})",
       "EBADARGS: name must be on one line, without control characters"},
      {R"({"name":"Ann's laptop","address":"10.9.0.11/32","dns":"10.9.0.1"})", R"("ok":true)"},
  };
  for (const Case& c : cases) {
    errors::Result<json::Value> r = Call("vpn.peer.create", c.args);
    EXPECT_THAT(r.ok() ? text(*r) : r.error().message(), HasSubstr(c.want)) << c.args;
    if (r.ok()) {
      EXPECT_THAT(text(*r), Not(HasSubstr("PostUp"))) << c.args;
    }
  }
}

TEST_F(Verbs, ImportReadsAFileWithoutInstallingIt) {
  Register();
  wgconf::Config m = Model(0);
  errors::Result<json::Value> r = Call("vpn.conf.import", R"({"body":)" + text(json::Value(m.Render(base::time::SystemClock().Now())->c_str())) + "}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Str(*r, "serves"), "false");
  EXPECT_EQ(Str(r->as_object()["model"], "public_key"), m.PublicKey);
  EXPECT_THAT(answers_, Not(HasSubstr(m.PrivateKey)));
  EXPECT_EQ(Read(Conf()), "<none>");
  // The imported keys are held: the public view renders.
  json::Value shown = Must("vpn.conf.render", text(r->as_object()["model"]));
  EXPECT_EQ(Str(shown, "ok"), "true");
  EXPECT_EQ(Call("vpn.conf.import", "{}").error().message(), "EBADARGS: args must carry a configuration");
}

TEST_F(Verbs, AnswersOnAnEmptyMachine) {
  Answer("systemctl", "is-enabled", 1);
  Register();
  // The whole JSON text is compared in these lines, so an added key would fail them too.
  EXPECT_EQ(text(Must("vpn.conf.model", "")), R"({"model":null})");
  EXPECT_EQ(text(Must("vpn.state", "")), R"({"up":false})");
  // Deleting where nothing exists succeeds, and both empty lists are answered as null.
  EXPECT_EQ(text(Must("vpn.tunnel.delete", R"({"confirm":"wg0"})")), R"({"ok":true,"problems":null,"removed":null})");
  EXPECT_EQ(Call("vpn.tunnel.delete", "{}").error().message(),
            "EBADARGS: to delete the tunnel, send its name (wg0) as confirm");
  // A wrong name is refused with the same words as a missing one.
  EXPECT_EQ(Call("vpn.tunnel.delete", R"({"confirm":"wg1"})").error().message(),
            "EBADARGS: to delete the tunnel, send its name (wg0) as confirm");
  EXPECT_EQ(Str(Must("vpn.peer.create", R"({"name":"x"})"), "problem"), "there is no tunnel to add a peer to");
}

TEST_F(Verbs, DeleteWaitsForAPendingChange) {
  wgconf::Config m = Model();
  StoreModel(m);
  InstallFile(m);
  Register();
  json::Value model = Must("vpn.conf.model", "").as_object()["model"];
  model.as_object()["listen_port"] = 51999;
  Must("vpn.conf.commit", R"({"model":)" + text(model) + R"(,"window_sec":30})");
  json::Value r = Must("vpn.tunnel.delete", R"({"confirm":"wg0"})");
  EXPECT_EQ(Str(r, "problem"), "a change to the tunnel is waiting to be confirmed; keep it or put it back first");
  EXPECT_NE(Read(Conf()), "<none>");
  // Settles the pending change, so that no open confirm window is left when the test ends.
  Must("vpn.conf.rollback", "{}");
}

// Split tunnelling takes the routing over: the stored model follows the
// installed file, so a later peer change keeps "Table = off" and never
// sends the machine's whole traffic into the tunnel.
TEST_F(Verbs, APeerChangeKeepsTheRoutingSplitTunnellingTookOver) {
  wgconf::Config m = Model();
  m.Peers[0].AllowedIPs = {"0.0.0.0/0"};
  StoreModel(m);
  InstallFile(m);
  Register();
  ASSERT_TRUE(apply_);
  wgconf::Config routed = m;
  routed.ZevraRoutes = true;
  // This path has no confirm window: the text is installed at once, and no token has to be
  // confirmed before the file is read.
  ASSERT_TRUE(apply_(base::context::Background(), *routed.Render(base::time::SystemClock().Now())).ok());
  EXPECT_THAT(Read(Conf()), HasSubstr("Table = off"));
  EXPECT_TRUE(loadWGModel(Manager().get())->ZevraRoutes);

  const std::string key = wgconf::GenerateKey()->PublicKey;
  json::Value r = Must("vpn.peer.set", R"({"action":"add","peer":{"name":"tv","public_key":")" + key +
                                           R"(","allowed_ips":["10.9.0.9/32"]}})");
  EXPECT_THAT(Str(r, "body"), HasSubstr("Table = off"));
  // Commits the model exactly as the peer change answered it, so a routing flag lost on the way
  // out and back would show in the file.
  json::Value committed = Must("vpn.conf.commit", R"({"model":)" + text(r.as_object()["model"]) + "}");
  Must("vpn.conf.confirm", R"({"token":")" + Str(committed, "token") + R"("})");
  EXPECT_THAT(Read(Conf()), HasSubstr("Table = off"));
  EXPECT_THAT(Read(Conf()), HasSubstr(key));
}

}  // namespace
}  // namespace zevra::broker::vpn
