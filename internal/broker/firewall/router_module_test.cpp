// The Router module's record: which interface a caller arrives through,
// the reason other families hold their commits, and the hooks that undo a
// pending Router commit whose recording failed.
#include <cstdlib>
#include <fstream>

#include "internal/broker/firewall/fixture_test.h"
#include "internal/broker/firewall/router_module.h"

namespace zevra::broker::firewall {
namespace {

// Both parsers are checked from tables in which an empty want means failure, so adding a case
// takes one row. SCOPED_TRACE puts the input text into a failure's output.
TEST(RouteText, RouteDevAndParseRemote) {
  struct Dev {
    std::string line;
    std::string want;  // empty: fails
  };
  for (const Dev& d : std::vector<Dev>{
           {"192.168.1.20 dev lan0 src 192.168.1.1 uid 0 \\    cache", "lan0"},
           {"10.0.0.1 via 192.168.1.254  dev\twan0 table main", "wan0"},
           {"local 127.0.0.1 dev lo table local src 127.0.0.1", "lo"},
           {"unreachable 10.1.2.3", ""},
           {"10.0.0.1 dev", ""},
       }) {
    SCOPED_TRACE(d.line);
    errors::Result<std::string> got = routeDev(d.line);
    if (d.want.empty()) {
      ASSERT_FALSE(got.ok());
      // The error quotes the line trimmed, not as given; the check after the loop pins this with "
      // unreachable\n".
      EXPECT_EQ(got.error().message(), "no interface in \"" + std::string(trimSpace(d.line)) + "\"");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, d.want);
    }
  }
  EXPECT_EQ(routeDev("  unreachable\n").error().message(), "no interface in \"unreachable\"");

  struct Remote {
    std::string text;
    std::string want;  // empty: no address
  };
  for (const Remote& r : std::vector<Remote>{
           {"192.0.2.7", "192.0.2.7"},
           {" 192.0.2.7:51000 ", "192.0.2.7"},
           {"[::ffff:192.0.2.7]:443", "192.0.2.7"},
           {"::ffff:192.0.2.7", "192.0.2.7"},
           {"[2001:db8::1]:8443", "2001:db8::1"},
           {"2001:db8::1", "2001:db8::1"},
           {"@", ""},
           {"host.example:443", ""},
           {"", ""},
           {"[2001:db8::1]", ""},
       }) {
    SCOPED_TRACE(r.text);
    auto [addr, ok] = parseRemote(r.text);
    EXPECT_EQ(ok, !r.want.empty());
    EXPECT_EQ(addr, r.want);
  }
}

class RouterModuleTest : public FirewallTest {};

// The fake RouteVia records what it is asked, so the test can tell a lookup that failed from one
// that was not made.
TEST_F(RouterModuleTest, ArrivesThroughAsksTheRouteOnlyForAnAddress) {
  FirewallConfig c = Config();
  std::vector<std::string> asked;
  c.RouteVia = [&](const Context&, const std::string& addr) -> errors::Result<std::string> {
    asked.push_back(addr);
    if (addr == "192.0.2.9") return errors::New("no route");
    return std::string("lan0");
  };
  routerModule rm(c);
  EXPECT_EQ(rm.arrivesThrough(base::context::Background(), ""), std::make_pair(std::string(), false));
  EXPECT_EQ(rm.arrivesThrough(base::context::Background(), "@"), std::make_pair(std::string(), false));
  // Texts without an address must be turned away before the lookup.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(rm.arrivesThrough(base::context::Background(), "[::ffff:192.0.2.7]:443"),
            std::make_pair(std::string("lan0"), true));
  EXPECT_EQ(rm.arrivesThrough(base::context::Background(), "192.0.2.9:80"), std::make_pair(std::string(), false));
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.7", "192.0.2.9"}));
}

// The default lookup, for real: ip's answer inside the test's namespace.
TEST_F(RouterModuleTest, ArrivesThroughWithTheRealRouteLookup) {
  ASSERT_TRUE(tree_.AddPort("lan0", "192.168.60.1/24"));
  // "ip" on the search path runs the real one inside the namespace.
  std::ofstream(tree_.Path("bin/ip")) << "#!/bin/sh\nexec /usr/bin/ip netns exec " << tree_.Namespace().Name()
                                      << " /usr/bin/ip \"$@\"\n";
  testsupport::Sh("chmod 755 '" + tree_.Path("bin/ip") + "'");
  const char* old = std::getenv("PATH");
  // A copy is needed: setenv may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (tree_.Path("bin") + ":" + saved).c_str(), 1);
  routerModule rm(Config());
  auto through = rm.arrivesThrough(base::context::Background(), "192.168.60.20:51000");
  auto nowhere = rm.arrivesThrough(base::context::Background(), "203.0.113.5:443");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(through, std::make_pair(std::string("lan0"), true));
  EXPECT_EQ(nowhere, std::make_pair(std::string(), false));
}

// Walks one manager through commits of different scopes. Each step relies on the one before having
// left nothing pending, hence the rollbacks in between.
TEST_F(RouterModuleTest, HooksUndoOnlyTheirOwnPendingCommit) {
  MakeGate({Module("router", true)});
  FirewallConfig c = Config();
  std::shared_ptr<commit::CommitManager> mgr = Manager(c);
  // Puts a ruleset in force first, as the changed body below is built from its file.
  ASSERT_TRUE(ensureRuleset(mgr, c.nft(), c).ok());
  routerModule rm(c);
  modgate::ModuleHooks h = routerHookClosures(&rm, rm.hooks());
  EXPECT_EQ(h.CanRemove(), "");  // no manager yet
  rm.setManager(mgr.get());
  EXPECT_EQ(rm.holdOthers(), "");
  EXPECT_EQ(h.CanRemove(), "");

  const std::string body = RulesetFile() + "# changed\n";
  // The 60 second window keeps each commit pending until a hook or a rollback settles it.
  // ASSERT_TRUE returns from this lambda only, not from the test.
  auto commit = [&](const std::string& scope) {
    commit::CommitOpts o;
    o.Actor = "alice";
    o.Scope = scope;
    o.Window = 60 * base::time::kSecond;
    ASSERT_TRUE(mgr->CommitWith(body, o).ok());
  };

  commit("router:on-lan0");
  h.UndoEnableFirst(base::context::Background());
  EXPECT_TRUE(mgr->Pending()) << "only a scope of exactly router:on is undone";
  // Removal is refused for this scope although the undo hook left it alone: the two hooks match
  // scopes differently.
  EXPECT_EQ(h.CanRemove(), "keep switching Router off first (or put it back); then it can be removed");
  ASSERT_TRUE(mgr->Rollback("test").ok());

  commit("router:on");
  EXPECT_EQ(rm.holdOthers(), "switching Router on is waiting to be confirmed; keep it or put it back first");
  h.UndoEnableFirst(base::context::Background());
  EXPECT_FALSE(mgr->Pending());

  // Enable undoes a pending switch-off, here with a suffix after "router:off", whereas
  // UndoEnableFirst wanted the exact scope.
  commit("router:off-keep");
  EXPECT_EQ(h.Enable(base::context::Background()), "");
  EXPECT_FALSE(mgr->Pending());

  // A commit that is not a Router switch must survive Enable, even though it belongs to the
  // firewall.
  commit("fw:wan-access");
  EXPECT_EQ(h.Enable(base::context::Background()), "");
  EXPECT_TRUE(mgr->Pending());
  ASSERT_TRUE(mgr->Rollback("test").ok());

  // Nothing is pending now, so the refusal comes from the gate's record alone.
  gate_->Restore("router", true, "test");
  EXPECT_EQ(h.CanRemove(), "switch Router off first, and keep the change; then it can be removed");

  // An empty JSON object is enough: the file being there makes the other families hold their
  // commits.
  std::ofstream(rm.recordPath()) << "{}";
  EXPECT_EQ(rm.holdOthers(), "the LAN port from switching Router on is still to be put back; see the Modules page");
  std::ofstream(rm.questionPath()) << "{}";
  rm.wanAccessSettled(false);
  EXPECT_EQ(Read(rm.questionPath()), "{}");
  rm.wanAccessSettled(true);
  EXPECT_EQ(Read(rm.questionPath()), "<none>");
  EXPECT_FALSE(rm.busy());
}

}  // namespace
}  // namespace zevra::broker::firewall
