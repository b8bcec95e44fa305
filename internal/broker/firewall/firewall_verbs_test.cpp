// The family's verbs as the verb server runs them, over the real "fw"
// manager and the real nft inside the test's namespace.
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/broker/firewall/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One rule object with no brackets or trailing comma, because Args splices it into the model's
// rule list and adds the comma itself.
constexpr const char* kWebRule = R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":"8080"})";

// Encodes an answer so it can be compared as a whole. A value that cannot be encoded becomes a
// marker that matches no expected text, so the check fails with something readable.
std::string text(const json::Value& v) { return json::Marshal(v).value_or("<unencodable>"); }

// Takes away, from this thread only, root's power to write past file
// modes, so a read-only state file is one for the broker too. Programs it
// starts get it back when they exec.
class withoutOverride {
 public:
  // Clears the three capabilities from the effective set only. They stay in the permitted set,
  // which is what lets the destructor raise them again without any further privilege.
  withoutOverride() {
    cap_t caps = cap_get_proc();
    cap_value_t drop[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
    // True only when the set was read, changed and applied. A test must check ok() before relying
    // on the guard, since otherwise root would still write to read-only files.
    ok_ = caps != nullptr && cap_set_flag(caps, CAP_EFFECTIVE, 3, drop, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
    if (caps != nullptr) cap_free(caps);
  }
  // Reads the thread's current set afresh and raises just the three flags, leaving other
  // capabilities as they are. It has to run on the thread that built the guard, as capabilities
  // belong to a thread.
  ~withoutOverride() {
    cap_t caps = cap_get_proc();
    cap_value_t back[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
    if (caps != nullptr) {
      (void)cap_set_flag(caps, CAP_EFFECTIVE, 3, back, CAP_SET);
      (void)cap_set_proc(caps);
      cap_free(caps);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class VerbsTest : public FirewallTest {
 public:
  void SetUp() override {
    FirewallTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so the derived one has to stop by
    // itself.
    if (IsSkipped()) return;
    // Config() copies the LAN name when it is called, so it must be set before any test builds its
    // configuration. The uplink is read through a callback each time it is asked for.
    lan_ = "lan0";
    uplink_ = "wan0";
  }
  std::string ModelPath() { return tree_.Db("zevra/fw/model.json"); }
  std::string Model() { return Read(ModelPath()); }
  // The default model with more rules or keys, as commit arguments.
  std::string Args(const std::string& extra_rules, const std::string& extra_keys = "", int window = 60) {
    std::string model = json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or("");
    // The search text is 9 characters long, so the extra rules land right behind the opening
    // bracket, ahead of the default ones. The comma added after them needs the default list to
    // hold at least one rule, or the JSON would be malformed.
    if (!extra_rules.empty()) model.replace(model.find("\"rules\":[") + 9, 0, extra_rules + ",");
    // The last character is the model's closing brace. Extra keys go just before it, so they
    // follow all the model's own keys.
    if (!extra_keys.empty()) model.replace(model.size() - 1, 0, "," + extra_keys);
    return R"({"model":)" + model + R"(,"window_sec":)" + std::to_string(window) + "}";
  }
};

// Follows one switch through everything it touches: the ruleset file, the stored model, the
// forwarding flag, the sysctl file and the kernel's rules. It then covers the two cases where the
// switch is not fully carried out. Each part starts from the state the one before it left.
TEST_F(VerbsTest, SharingIsSwitchedLiveAndStored) {
  MakeGate({Module("fw")});
  Register(Config());
  auto got = Call("fw.sharing.get", "{}");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text(*got), R"({"forwarding":true,"router":true,"sharing":true,"uplink":"wan0"})");

  // A missing value, a null, a string and null arguments all end in the same error; none of them
  // is read as false.
  for (const char* bad : {"{}", R"({"sharing":null})", R"({"sharing":"yes"})", "null"}) {
    auto r = Call("fw.sharing.set", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("sharing must be true or false")) << bad;
  }

  // The live file is replaced whole, not cut and written in place: what
  // was open before still reads the old ruleset, whole.
  const std::string before = RulesetFile();
  // An open descriptor stays with the file it was opened on, even after another file takes over
  // the name. Had the switch written in place, reading through this descriptor would give the new
  // text.
  const int held = ::open(tree_.Etc("zevra/nftables.conf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string model_before = Model();
  const int held_model = ::open(ModelPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_model, 0);
  auto off = Call("fw.sharing.set", R"({"sharing":false})");
  ASSERT_TRUE(off.ok()) << off.error().message();
  EXPECT_EQ(text(*off), R"({"ok":true,"sharing":false})");
  // One byte longer than the old text, so a file that had grown would show up as a difference. A
  // failed read counts as empty and fails the comparison as well.
  std::string old_text(before.size() + 1, '\0');
  const ssize_t n = ::pread(held, old_text.data(), old_text.size(), 0);
  ::close(held);
  EXPECT_EQ(old_text.substr(0, n > 0 ? static_cast<size_t>(n) : 0), before);
  EXPECT_NE(RulesetFile(), before);
  // The stored model too.
  std::string old_model(model_before.size() + 1, '\0');
  const ssize_t m = ::pread(held_model, old_model.data(), old_model.size(), 0);
  ::close(held_model);
  EXPECT_EQ(old_model.substr(0, m > 0 ? static_cast<size_t>(m) : 0), model_before);
  EXPECT_NE(Model(), model_before);
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "0\n");
  EXPECT_THAT(Read(tree_.Etc("sysctl.d/90-zevra-forwarding.conf")), HasSubstr("net.ipv4.ip_forward = 0\n"));
  EXPECT_THAT(Model(), HasSubstr(R"("share_connection":false)"));
  EXPECT_THAT(Model(), Not(HasSubstr("auto_")));
  EXPECT_THAT(Live(), Not(HasSubstr("masquerade")));
  std::string files;
  // The -a matters: the leftover names looked for start with a dot, which a plain listing hides.
  testsupport::Sh("ls -a '" + tree_.Etc("zevra") + "'", &files);
  EXPECT_THAT(files, Not(HasSubstr(".zevra-sharing-")));

  // The state cannot be written: the kernel shares again, but the answer
  // says the switch was not kept, since the next rebuild would undo it.
  ASSERT_EQ(::chmod(ModelPath().c_str(), 0400), 0);
  // Both modes are needed: the read-only file stops a write in place, and the read-only directory
  // stops a new file from being created and renamed over it.
  ASSERT_EQ(::chmod(tree_.Db("zevra/fw").c_str(), 0500), 0);
  // Starts as an error so the result can be declared outside the guard's block; the checks on it
  // then run with the capabilities restored.
  errors::Result<json::Value> unsaved = errors::New("not run");
  {
    withoutOverride guard;
    ASSERT_TRUE(guard.ok());
    unsaved = Call("fw.sharing.set", R"({"sharing":true})");
  }
  ::chmod(tree_.Db("zevra/fw").c_str(), 0700);
  // The call itself succeeds and the failure is told inside the answer, as "ok" false with a
  // reason. The checks after it show the split state: forwarding is on, while the stored model
  // still says off.
  ASSERT_TRUE(unsaved.ok()) << unsaved.error().message();
  EXPECT_EQ(unsaved->at("ok"), json::Value(false));
  EXPECT_THAT(text(*unsaved), HasSubstr("could not be saved"));
  EXPECT_EQ(Read(tree_.Path("ip_forward")), "1\n");
  EXPECT_THAT(Model(), HasSubstr(R"("share_connection":false)"));

  // While a commit waits, sharing stays as it is.
  ::chmod(ModelPath().c_str(), 0600);
  auto pending = Call("fw.ruleset.commit", Args(kWebRule));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  auto refused = Call("fw.sharing.set", R"({"sharing":true})");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(text(*refused),
            R"({"ok":false,"problems":["a firewall change is waiting to be confirmed; keep it or put it back first"]})");
  // Ends the waiting commit, so the test does not finish with a change still pending.
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
}

// HostMode builds its own gate, with Router off, and must come before Config(), which copies the
// gate's pointer.
TEST_F(VerbsTest, HostModeDeclinesSharingAndStartsFromNothing) {
  HostMode();
  Register(Config());
  EXPECT_EQ(text(*Call("fw.sharing.get", "{}")), R"({"router":false,"sharing":false})");
  // Even switching off what is already off is declined, so the refusal depends on the mode and not
  // on the value asked for.
  EXPECT_EQ(text(*Call("fw.sharing.set", R"({"sharing":false})")),
            R"({"ok":false,"problems":["sharing the connection is a router's; switch Router on first"]})");
  auto def = Call("fw.ruleset.default", "{}");
  ASSERT_TRUE(def.ok());
  const json::Value& m = def->at("model");
  EXPECT_EQ(m.at("table_name"), json::Value("filter"));
  EXPECT_TRUE(m.at("rules").is_array() && m.at("rules").as_array().empty()) << text(m);
  auto model = Call("fw.ruleset.model", "");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->at("mode"), json::Value("host"));
  EXPECT_FALSE(model->at("automatic").as_array().empty());
}

TEST_F(VerbsTest, CommitsWaitForConfirmationAndUndoBothTables) {
  MakeGate({Module("fw")});
  // No ruleset at start, so the first commit's undo finds no earlier file.
  FirewallConfig c = Config();
  Register(c);
  // Done after Register, so anything registering put in place is gone too. The file and the
  // kernel's tables are cleared separately, as removing one does not affect the other.
  testsupport::Sh("rm -f '" + c.ConfPath + "'");
  tree_.NftCmd("flush ruleset");

  const std::string forward =
      R"("nat":[{"id":"cam","kind":"forward","in":"wan0","proto":"tcp","port":"8554","to":"192.168.1.50"}])";
  auto p = Call("fw.ruleset.commit", Args(R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":"8080"})", forward));
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->as_object().contains("token")) << text(*p);
  EXPECT_THAT(Live(), HasSubstr("192.168.1.50"));

  // A second commit is refused while the first waits.
  auto second = Call("fw.ruleset.commit", Args(""));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("is still awaiting confirmation"));

  // The undo takes both tables away: no port forward is left behind.
  ASSERT_TRUE(Call("fw.ruleset.rollback", R"({"reason":"test"})").ok());
  // Read gives this marker when the file cannot be read, while an empty file would give an empty
  // string. The undo must therefore have removed the file, not merely emptied it.
  EXPECT_EQ(RulesetFile(), "<none>");
  const std::string live = Live();
  EXPECT_THAT(live, Not(HasSubstr("table inet nat")));
  EXPECT_THAT(live, Not(HasSubstr("table inet filter")));
  EXPECT_EQ(text(*Call("fw.ruleset.pending", "")), R"({"pending":null})");

  // Kept: the model is stored.
  p = Call("fw.ruleset.commit", Args(R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":"8080"})"));
  ASSERT_TRUE(p.ok() && p->as_object().contains("token"));
  // Confirming takes the token from this very commit's answer; the earlier one was rolled back.
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + std::string(p->at("token").as_string()) + R"("})").ok());
  EXPECT_THAT(Model(), HasSubstr(R"("id":"web")"));
  // In the kernel's listing the rule is found by its id behind a prefix, while the hits answer is
  // keyed by the bare id.
  EXPECT_THAT(Live(), HasSubstr("zevra_rule_web"));

  auto hits = Call("fw.ruleset.hits", "");
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->at("hits").as_object().contains("web")) << text(*hits);
  auto live_verb = Call("fw.ruleset.live", "");
  ASSERT_TRUE(live_verb.ok());
  EXPECT_EQ(live_verb->at("managed_table"), json::Value("filter"));
}

// Nothing a caller sends wrongly changes the ruleset in force.
TEST_F(VerbsTest, BadModelsChangeNothing) {
  MakeGate({Module("fw")});
  Register(Config());
  const std::string before = RulesetFile();
  const std::string live_before = Live();
  struct Case {
    std::string name;
    std::string args;
    std::string want;  // in the error or the declined answer
  };
  const std::vector<Case> cases = {
      {"null model", R"({"model":null})", "no model was sent; the zevra renders the ruleset from it"},
      {"no model", R"({})", "no model was sent; the zevra renders the ruleset from it"},
      {"not a model", R"({"model":[1,2]})", "args must be a firewall model"},
      {"a rule of the wrong kind", R"({"model":{"rules":[{"id":"x","action":"maybe","chain":"input"}]}})",
       "rules[0].action: must be"},
      {"the filter table named nat", Args("", R"("table_name":"nat")"),
       "the zevra manages the filter table; this model names nat"},
      {"a body that is not the rendering", R"({"model":)" + json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or("") +
           R"(,"body":"table inet filter { }\n"})",
       "the configuration sent is not what its model renders to"},
      {"arguments of null", "null", "no model was sent; the zevra renders the ruleset from it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call("fw.ruleset.commit", k.args);
    // A refusal can come as an error or as a successful answer listing problems. Both are turned
    // into text, so one check serves every case.
    std::string said = r.ok() ? text(*r) : r.error().message();
    EXPECT_THAT(said, HasSubstr(k.want));
    // Compared after each case, not once at the end, so the trace names the case that changed
    // something.
    EXPECT_EQ(RulesetFile(), before);
    EXPECT_EQ(Live(), live_before);
  }
  auto rendered = Call("fw.ruleset.render", "null");
  ASSERT_TRUE(rendered.ok());
  // For render, null arguments are declined inside an answer, while a list is an error.
  EXPECT_EQ(text(*rendered), R"({"ok":false,"problems":["no model was sent; the zevra renders the ruleset from it"]})");
  auto bad = Call("fw.ruleset.render", "[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("args must be a firewall model"));
}

TEST_F(VerbsTest, TheFirewallModuleStaysOnWhileACommitWaits) {
  MakeGate({Module("fw")});
  Register(Config());
  auto p = Call("fw.ruleset.commit", Args(kWebRule));
  ASSERT_TRUE(p.ok() && p->as_object().contains("token")) << (p.ok() ? text(*p) : p.error().message());
  proto::Actor a;
  a.User = "alice";
  // Asks the same gate the family was registered with. The identical call succeeds after the
  // rollback, which shows that the waiting commit was the only obstacle.
  modgate::Result r = gate_->setWith(base::context::Background(), "fw", false, a, {});
  EXPECT_EQ(modgate::ProblemOf(r), "a firewall change is waiting to be confirmed; keep it or put it back first");
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  EXPECT_TRUE(modgate::OK(gate_->setWith(base::context::Background(), "fw", false, a, {})));
}

TEST_F(VerbsTest, TheStoredModelAndTheDefault) {
  MakeGate({Module("fw")});
  Register(Config());
  auto def = Call("fw.ruleset.default", R"({"zevra_port":8443})");
  ASSERT_TRUE(def.ok());
  EXPECT_THAT(text(*def), HasSubstr("8443"));
  // Zero counts as no port given, so the default of 443 appears, and the 8443 of the call before
  // has not stuck.
  auto zero = Call("fw.ruleset.default", R"({"zevra_port":0})");
  EXPECT_THAT(text(*zero), Not(HasSubstr("8443")));
  EXPECT_THAT(text(*zero), HasSubstr(R"("port":"443")"));

  auto model = Call("fw.ruleset.model", "");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->at("mode"), json::Value("router"));
  // With the stored model gone, the model verb answers null and the open-ports verb says it is
  // unavailable, naming the path; neither fails as a call.
  testsupport::Sh("rm -f '" + ModelPath() + "'");
  EXPECT_EQ(text(*Call("fw.ruleset.model", "")), R"({"model":null})");
  auto open = Call("core.firewall.open", "");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(text(*open), "{\"unavailable\":\"the zevra has no record of the firewall's rules (" + ModelPath() + ")\"}");
}

// The view of a router reads the rules as they are rendered: the modules'
// LAN ports, which the render adds, show on the LAN side.
TEST_F(VerbsTest, TheOpenPortsOfARouterIncludeTheModulesLocalPorts) {
  MakeGate({Module("fw"), Module("media")});
  // Must be filled before Config(), which copies the list into the configuration.
  services_ = {{"media", "tcp", "8096", "local", "media"}};
  FirewallConfig c = Config();
  c.Services = {{"media", "tcp", 8096}};
  Register(c);
  auto open = Call("core.firewall.open", "");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->at("router"), json::Value(true));
  // The LAN is expected as the first side; the check on its interface name guards that order
  // before its ports are read.
  const json::Value& lan = open->at("sides").as_array().at(0);
  EXPECT_EQ(lan.at("iface"), json::Value("lan0"));
  EXPECT_THAT(text(lan), HasSubstr(R"({"name":"media","ports":"8096")")) << text(*open);
}

}  // namespace
}  // namespace zevra::broker::firewall
