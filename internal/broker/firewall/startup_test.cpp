// The firewall put in force at start, with the real "fw" manager and the
// real nft inside the test's namespace: one case per situation a broker
// can start into.
#include <sys/stat.h>

#include <functional>

#include "internal/base/fs/file.h"
#include "internal/broker/firewall/fixture_test.h"

namespace zevra::broker::firewall {
namespace {

using ::testing::HasSubstr;

// A file that cannot be read by stat gives 0, which no expected mode here equals, so a missing
// file fails the check. The mask drops the file type bits: 0100644 becomes 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A set that cannot be marshalled gives an empty string. The cases compare this text byte for byte
// with the stored model.
std::string marshal(const Ruleset& rs) { return json::Marshal(rs).value_or(""); }

// The set is taken by value, so the caller's copy keeps its rules. The ID shows up in the rendered
// text as "zevra_rule_extra", which the case with a pending commit looks for.
Ruleset withExtraRule(Ruleset rs) {
  nftconf::Rule r;
  r.ID = "extra";
  r.Action = "accept";
  r.Chain = "input";
  r.Proto = "tcp";
  r.Port = "8081";
  rs.Rules.push_back(r);
  return rs;
}

// Only the first match goes, together with its newline. Text that does not contain the line comes
// back unchanged.
std::string without(std::string text, const std::string& line) {
  size_t at = text.find(line + "\n");
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  return text;
}

class StartupTest : public FirewallTest {
 public:
  std::string Conf() { return tree_.Etc("zevra/nftables.conf"); }
  std::string ModelPath() { return tree_.Db("zevra/fw/model.json"); }
  // A failed render becomes readable text, so a comparison fails with that text in its message
  // instead of reading an absent value.
  std::string RouterText(const Ruleset& rs) {
    return Config().renderRouter(base::context::Background(), rs).value_or("<render failed>");
  }
  std::string HostText() { return Config().renderHost(emptyOwnRules()).value_or("<render failed>"); }
  // The LAN is read from lan_ at the time of the call. Run sets it to "lan0" before a case's own
  // steps, so the set always includes that interface there.
  Ruleset Default() { return nftconf::DayZero(443, 22, lan_); }

  // One start: the gate's record, then both start-up steps (or only the
  // second), then what the case checks.
  struct Case {
    std::string name;
    // Runs after the reset but before Config() and Manager() are called, so a case can still
    // change the fixture, the gate or the files they start from.
    std::function<void(StartupTest&)> before;
    bool settle = true;
    std::function<void(StartupTest&, commit::CommitManager&)> check;
  };

  // All cases share one fixture object and one directory tree, so whatever an earlier case left
  // behind has to go before the next begins. A failed ASSERT returns from this function alone; the
  // loop in the test still runs the remaining cases.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    testsupport::Sh("rm -rf '" + tree_.Etc("zevra") + "' '" + tree_.Db("zevra") + "' '" + tree_.Path("ip_forward") +
                    "'");
    tree_.NftCmd("flush ruleset");
    gate_.reset();
    lan_ = "lan0";
    log_.Clear();
    c.before(*this);
    FirewallConfig cfg = Config();
    std::shared_ptr<commit::CommitManager> mgr = Manager(cfg);
    ASSERT_NE(mgr, nullptr);
    // The exchange empties pending_, so the text is committed for this case and not again for the
    // next. Committing before the start-up steps makes them meet a change whose 60 second window
    // is still open.
    if (std::optional<std::string> body = std::exchange(pending_, std::nullopt)) {
      commit::CommitOpts o;
      o.Actor = "alice";
      o.Window = 60 * base::time::kSecond;
      ASSERT_TRUE(mgr->CommitWith(*body, o).ok());
    }
    if (c.settle) settleRouterMode(mgr, nullptr, cfg);
    errors::Error err = ensureRuleset(mgr, cfg.nft(), cfg);
    EXPECT_TRUE(err.ok()) << err.message();
    c.check(*this, *mgr);
    // A change still pending here is rolled back so that its window does not run on into the next
    // case.
    if (mgr->Pending()) (void)mgr->Rollback("end of case");
  }

  std::optional<std::string> pending_;
};

TEST_F(StartupTest, EveryStartingPoint) {
  // The rows are filled by position: name, before, settle, check. The bare true or false between
  // the two lambdas is therefore settle.
  const std::vector<Case> cases = {
      {"first start",
       [](StartupTest&) {},
       true,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_EQ(modeOf(t.Conf()), 0644u);
         EXPECT_EQ(modeOf(t.ModelPath()), 0600u);
         EXPECT_EQ(t.Read(t.ModelPath()), marshal(t.Default()));
         EXPECT_TRUE(t.log_.Has("no firewall was configured; installed the default ruleset")) << t.log_.Text();
         // This message belongs to the next case. Its absence shows that an empty start is not
         // mistaken for a file without a model.
         EXPECT_FALSE(t.log_.Has("a ruleset was loaded with no stored model"));
         std::string out;
         EXPECT_EQ(t.tree_.NftCmd("list table inet filter", &out), 0) << out;
         EXPECT_EQ(t.Read(t.tree_.Path("ip_forward")), "1\n");
         EXPECT_THAT(t.Read(t.tree_.Etc("sysctl.d/90-zevra-forwarding.conf")), HasSubstr("net.ipv4.ip_forward = 1\n"));
       }},
      {"a file without a model",
       [](StartupTest& t) { t.Write(t.Conf(), "table inet filter {\n\tchain input {\n\t}\n}\n"); },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         // The file must survive byte for byte although it is not what the default model would
         // render. The model recorded beside it is the default one, not one read out of the file.
         EXPECT_EQ(t.RulesetFile(), "table inet filter {\n\tchain input {\n\t}\n}\n");
         EXPECT_EQ(t.Read(t.ModelPath()), marshal(t.Default()));
         EXPECT_TRUE(t.log_.Has("loaded the firewall from " + t.Conf())) << t.log_.Text();
         EXPECT_TRUE(t.log_.Has("a ruleset was loaded with no stored model; recorded the default ruleset as its model"));
       }},
      {"a model without a file",
       [](StartupTest& t) { t.Write(t.ModelPath(), marshal(withExtraRule(t.Default()))); },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         // The two results differ on purpose: the new file holds the default ruleset without the
         // extra rule, while the stored model keeps that rule.
         EXPECT_TRUE(conftext::SameIgnoringComments(t.RulesetFile(), t.RouterText(t.Default())));
         EXPECT_EQ(t.Read(t.ModelPath()), marshal(withExtraRule(t.Default())));
       }},
      {"a model stored before the LAN was known",
       [](StartupTest& t) {
         // An empty LAN name stands for a model made before the interface was known. By now lan_
         // is "lan0", so start-up has to add what depends on it.
         Ruleset old = nftconf::DayZero(443, 22, "");
         t.Write(t.ModelPath(), marshal(old));
         t.Write(t.Conf(), t.RouterText(old));
       },
       true,
       [](StartupTest& t, commit::CommitManager& m) {
         auto model = loadModel(m);
         ASSERT_TRUE(model.ok() && *model);
         std::vector<std::string> ids;
         for (const nftconf::Rule& r : (*model)->Rules) ids.push_back(r.ID);
         for (const nftconf::Rule& w : nftconf::LanDependentRules(443, 22, "lan0")) {
           EXPECT_NE(std::find(ids.begin(), ids.end(), w.ID), ids.end()) << w.ID;
         }
         EXPECT_TRUE(t.log_.Has("the stored ruleset was missing rules that depend on lan_iface=lan0")) << t.log_.Text();
         // The file is compared with the model as loaded after start-up, so the added rules must
         // have reached both.
         EXPECT_TRUE(conftext::SameIgnoringComments(t.RulesetFile(), t.RouterText(**model)));
       }},
      {"a file that differs only in comments",
       [](StartupTest& t) {
         t.Write(t.ModelPath(), marshal(t.Default()));
         t.Write(t.Conf(), t.RouterText(t.Default()) + "# a note of the administrator's\n");
       },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         // A fresh render would not contain this note, so finding it shows that the file was kept.
         EXPECT_THAT(t.RulesetFile(), HasSubstr("# a note of the administrator's"));
         EXPECT_FALSE(t.log_.Has("re-rendered"));
       }},
      {"a file without its mode line",
       [](StartupTest& t) {
         t.Write(t.ModelPath(), marshal(t.Default()));
         // The missing line is itself a comment, yet here the file must be rendered again, unlike
         // in the case above: the mode line counts even though other comments do not.
         t.Write(t.Conf(), without(t.RouterText(t.Default()), "# zevra-mode: router"));
       },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_EQ(installedMode(t.Conf()), "router");
         EXPECT_TRUE(t.log_.Has("the ruleset no longer matched the model; re-rendered")) << t.log_.Text();
       }},
      {"a host whose file says router",
       [](StartupTest& t) {
         t.HostMode();
         std::string text = t.HostText();
         // 18 is the length of "# zevra-mode: host". If the line were absent, find would give npos
         // and replace would throw, so the case cannot go on with an unaltered file.
         text.replace(text.find("# zevra-mode: host"), 18, "# zevra-mode: router");
         t.Write(t.Conf(), text);
       },
       false,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_EQ(installedMode(t.Conf()), "host");
         EXPECT_TRUE(t.log_.Has("this machine is not a router; installed the base firewall")) << t.log_.Text();
         EXPECT_EQ(t.Read(t.ModelPath()), "<none>");
         EXPECT_EQ(t.Read(t.tree_.Path("ip_forward")), "0\n");
       }},
      {"a commit awaiting confirmation",
       [](StartupTest& t) {
         t.Write(t.ModelPath(), marshal(t.Default()));
         // The stored model lacks the extra rule, so file and model disagree while the commit is
         // pending. Start-up must not take that for a stale file and render over it.
         t.pending_ = t.RouterText(withExtraRule(t.Default()));
         // Run has removed this directory and the case writes no file into it, so it is made here
         // before the commit.
         testsupport::Sh("mkdir -p '" + t.tree_.Etc("zevra") + "'");
       },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_THAT(t.RulesetFile(), HasSubstr("zevra_rule_extra"));
         EXPECT_TRUE(t.log_.Has("a firewall change is awaiting confirmation; " + t.Conf() +
                                " is left as it is until that is settled"))
             << t.log_.Text();
       }},
      {"a gate that says Router is on while the file says host",
       [](StartupTest& t) {
         t.MakeGate({Module("router")});
         // The gate starts out on while the installed file is the host one. The file wins, and the
         // gate must end up off.
         t.gate_->Restore("router", true, "test");
         t.Write(t.Conf(), t.HostText());
       },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_FALSE(t.gate_->Enabled("router"));
         EXPECT_TRUE(t.log_.Has("Router is off again: switching it was not confirmed before the zevra restarted"))
             << t.log_.Text();
       }},
      {"a model that does not share the connection",
       [](StartupTest& t) {
         Ruleset rs = t.Default();
         // The model and its file agree, so the one thing under test is that forwarding stays "0"
         // on a router that does not share its connection.
         rs.ShareConnection = false;
         t.Write(t.ModelPath(), marshal(rs));
         t.Write(t.Conf(), t.RouterText(rs));
       },
       true,
       [](StartupTest& t, commit::CommitManager&) {
         EXPECT_EQ(t.Read(t.tree_.Path("ip_forward")), "0\n");
         EXPECT_FALSE(t.log_.Has("connection sharing is on"));
       }},
  };
  for (const Case& c : cases) Run(c);
}

}  // namespace
}  // namespace zevra::broker::firewall
