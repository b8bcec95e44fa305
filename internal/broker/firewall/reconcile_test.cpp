// The firewall in force following what it depends on, without a confirm
// window and never over a person's pending commit; and the subnet watch's
// debounce and retries on a test clock.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/time/clock.h"
#include "internal/broker/firewall/fixture_test.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

proto::Actor admin() {
  proto::Actor a;
  a.User = "alice";
  return a;
}

nftconf::HostService service(const std::string& module, const std::string& port, const std::string& scope) {
  return nftconf::HostService{"media streaming", "tcp", port, scope, module};
}

class ReconcileTest : public FirewallTest {
 public:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped()) return;
    services_ = {service("media", "8000-8100", "anywhere")};
  }
  void Switch(const std::string& id, bool on) {
    modgate::Result r = gate_->setWith(base::context::Background(), id, on, admin(), {});
    ASSERT_TRUE(modgate::OK(r)) << modgate::ProblemOf(r);
  }
  // Router mode on lan0, with the paused devices SetPaused gives.
  FirewallConfig RouterPausing() {
    MakeGate({Module("fw")});
    lan_ = "lan0";
    FirewallConfig c = Config();
    c.Paused = [this] {
      std::lock_guard<std::mutex> lock(pausedMu_);
      return paused_;
    };
    c.Blocked = [this] {
      std::lock_guard<std::mutex> lock(pausedMu_);
      return blocked_;
    };
    return c;
  }
  void SetBlocked(std::vector<nftconf::Blocked> blocked) {
    std::lock_guard<std::mutex> lock(pausedMu_);
    blocked_ = std::move(blocked);
  }
  void SetPaused(std::vector<std::string> macs) {
    std::lock_guard<std::mutex> lock(pausedMu_);
    paused_ = std::move(macs);
  }
  std::string OwnRule(const std::string& port) {
    return R"({"model":{"table_name":"filter","rules":[{"id":"mine","action":"accept","chain":"input","proto":"tcp","port":")" +
           port + R"("}]},"window_sec":60})";
  }

  std::mutex pausedMu_;
  std::vector<std::string> paused_;
  std::vector<nftconf::Blocked> blocked_;
};

// A module whose service is a port range and whose quiet account has a
// long name still gets the machine a base firewall, never none.
TEST_F(ReconcileTest, AFreshHostGetsItsBaseFirewall) {
  modgate::ModuleHooks media;
  media.Quiet = [] { return std::vector<nftconf::HostQuiet>{{"media", std::string(200, 'm'), "1234"}}; };
  MakeGate({Module("router", true), Module("fw"), Module("media")});
  gate_->Restore("router", false, "test");
  gate_->SetHooks("media", media);
  Register(Config());
  EXPECT_EQ(installedMode(tree_.Etc("zevra/nftables.conf")), "host");
  EXPECT_THAT(RulesetFile(), HasSubstr("8000-8100"));
  EXPECT_THAT(Live(), HasSubstr("8000-8100"));
  EXPECT_TRUE(log_.Has("this machine is not a router; installed the base firewall")) << log_.Text();
}

TEST_F(ReconcileTest, HostModeFollowsModulesAndWaitsForAPersonsCommit) {
  MakeGate({Module("router", true), Module("fw"), Module("media", true)});
  gate_->Restore("router", false, "test");
  Register(Config());
  EXPECT_THAT(RulesetFile(), Not(HasSubstr("8000-8100")));

  // A module switched on: its port opens at once.
  Switch("media", true);
  EXPECT_THAT(RulesetFile(), HasSubstr("8000-8100"));
  EXPECT_TRUE(log_.Has("installed the base firewall again: the modules that are on changed")) << log_.Text();

  // A person's commit waits for confirmation: switching the module off
  // leaves the file alone...
  auto pending = Call("fw.ruleset.commit", OwnRule("4444"));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_TRUE(pending->as_object().contains("token")) << json::Marshal(*pending).value_or("");
  const std::string token(pending->at("token").as_string());
  const std::string during = RulesetFile();
  log_.Clear();
  Switch("media", false);
  EXPECT_EQ(RulesetFile(), during);

  // ... until it is kept: then the base firewall catches up, with the
  // administrator's rule kept from "host.json".
  ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return log_.Has("installed the base firewall again: a firewall change was settled"); }))
      << log_.Text();
  EXPECT_THAT(RulesetFile(), Not(HasSubstr("8000-8100")));
  EXPECT_THAT(RulesetFile(), HasSubstr("zevra_rule_mine"));
  EXPECT_THAT(Read(tree_.Db("zevra/fw/host.json")), HasSubstr("4444"));

  // The firewall module off: the own rules leave the base firewall, and
  // come back from "host.json" when it is on again.
  Switch("fw", false);
  EXPECT_THAT(RulesetFile(), Not(HasSubstr("zevra_rule_mine")));
  Switch("fw", true);
  EXPECT_THAT(RulesetFile(), HasSubstr("zevra_rule_mine"));

  // An undo settles too.
  pending = Call("fw.ruleset.commit", OwnRule("5555"));
  ASSERT_TRUE(pending.ok() && pending->as_object().contains("token"));
  log_.Clear();
  Switch("media", true);
  ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return log_.Has("installed the base firewall again: a firewall change was settled"); }))
      << log_.Text();
  EXPECT_THAT(RulesetFile(), HasSubstr("8000-8100"));
  EXPECT_THAT(RulesetFile(), Not(HasSubstr("5555")));
}

TEST_F(ReconcileTest, RouterModeWaitsForAnUplinkWhileItShares) {
  Register(RouterPausing());
  const std::string before = RulesetFile();
  SetPaused({"02:00:00:00:00:01"});
  gate_->Changed(base::context::Background());
  EXPECT_EQ(RulesetFile(), before);

  uplink_ = "wan0";
  gate_->Changed(base::context::Background());
  EXPECT_THAT(RulesetFile(), HasSubstr("02:00:00:00:00:01"));
  EXPECT_TRUE(log_.Has("installed the router's firewall again, for the modules' local ports: the modules that are on changed"))
      << log_.Text();
}

// After a settled commit the firewall in force is checked against what it
// depends on. The check knows the text of the last render: while that is
// still the file and nothing it was made from changed, the file is up to
// date. Each case changes one thing after a kept commit, and the next
// check installs exactly when the file no longer is what a render gives.
TEST_F(ReconcileTest, TheCheckAfterACommitFollowsEveryChange) {
  FirewallConfig c = RouterPausing();
  uplink_ = "wan0";
  Register(c);
  const std::string installed = "installed the router's firewall again";
  const std::string model = base::json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or("");
  auto commitAndKeep = [&](const std::string& port) {
    std::string m = model;
    m.replace(m.find("\"rules\":[") + 9, 0,
              R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":")" + port + R"("},)");
    // The same model again changes comments alone, and settles at once.
    CommitAndKeep(m);
    // The check the settlement starts.
    tasks_.Wait();
  };
  auto check = [&] { gate_->Changed(base::context::Background()); };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool reinstalled;
    std::string want;  // in the file afterwards
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false, "dport 8080"},
      {"a comment edited by hand", [&] { Write(c.ConfPath, RulesetFile() + "# a note\n"); }, false, "# a note"},
      {"a rule edited by hand",
       [&] {
         std::string text = RulesetFile();
         text.replace(text.find("dport 8080"), 10, "dport 8081");
         Write(c.ConfPath, text);
       },
       true, "dport 8080"},
      {"a device paused", [&] { SetPaused({"02:00:00:00:00:01"}); }, true, "ether saddr 02:00:00:00:00:01"},
      {"the uplink changed", [&] { uplink_ = "wan1"; }, true, "oifname \"wan1\" masquerade"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetPaused({});
    uplink_ = "wan0";
    commitAndKeep("8080");
    ASSERT_EQ(log_.Count(installed), 0) << log_.Text();
    k.change();
    const std::string before = RulesetFile();
    check();
    const std::string after = RulesetFile();
    EXPECT_EQ(log_.Count(installed), k.reinstalled ? 1 : 0) << log_.Text();
    EXPECT_EQ(after != before, k.reinstalled);
    EXPECT_THAT(after, HasSubstr(k.want));
    EXPECT_THAT(Live(), HasSubstr("dport 8080"));
    // The next case starts from a commit of its own.
    log_.Clear();
  }
}

// A router's change waiting for its confirmation does not hold back a
// pause that ends, or a far-end block learnt or lifted: each reaches the
// kernel's ruleset at once, and the waiting change stays waiting. Its undo
// still puts back what was there before the change, with what changed
// beside it kept; kept, it keeps that too.
TEST_F(ReconcileTest, APauseThatEndsWhileAChangeWaitsEndsAtItsTime) {
  FirewallConfig c = RouterPausing();
  uplink_ = "wan0";
  Register(c);
  const std::string paused = "ether saddr 02:00:00:00:00:01";
  const std::string far = "ip daddr 198.51.100.7";
  const nftconf::Blocked block{"02:00:00:00:00:02", "ads.example", {"198.51.100.7"}};
  std::string model = base::json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or("");
  model.replace(model.find("\"rules\":[") + 9, 0,
                R"({"id":"web","action":"accept","chain":"input","proto":"tcp","port":"8080"},)");
  struct Case {
    std::string name;
    std::function<void()> before;  // in force when the change is made
    std::function<void()> beside;  // while it waits
    std::string gone;              // from the kernel's ruleset at once
    std::string there;             // in it at once
    bool keep;
  };
  const std::vector<Case> cases = {
      {"a pause ends, then the change is undone", [&] { SetPaused({"02:00:00:00:00:01"}); }, [&] { SetPaused({}); },
       paused, "", false},
      {"a pause ends, then the change is kept", [&] { SetPaused({"02:00:00:00:00:01"}); }, [&] { SetPaused({}); },
       paused, "", true},
      {"a far-end block learnt",
       [&] {
         SetBlocked({nftconf::Blocked{block.MAC, block.What, {}}});
       },
       [&] { SetBlocked({block}); }, "", far, false},
      {"a far-end block lifted", [&] { SetBlocked({block}); }, [&] { SetBlocked({}); }, far, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetPaused({});
    SetBlocked({});
    k.before();
    gate_->Changed(base::context::Background());
    tasks_.Wait();
    if (!k.gone.empty()) {
      ASSERT_THAT(Live(), HasSubstr(k.gone));
    }

    auto pending = Call("fw.ruleset.commit", R"({"model":)" + model + R"(,"window_sec":600})");
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    const std::string token(pending->at("token").as_string());
    ASSERT_FALSE(token.empty());
    ASSERT_THAT(Live(), HasSubstr("dport 8080"));

    k.beside();
    gate_->Changed(base::context::Background());
    const std::string now = Live();
    if (!k.gone.empty()) {
      EXPECT_THAT(now, Not(HasSubstr(k.gone)));
    }
    if (!k.there.empty()) {
      EXPECT_THAT(now, HasSubstr(k.there));
    }
    EXPECT_THAT(now, HasSubstr("dport 8080"));
    auto still = Call("fw.ruleset.pending", "{}");
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->at("pending").at("token"), json::Value(token.c_str())) << json::Marshal(*still).value_or("");

    // What an undo puts back: the rules before the change, as they are now.
    const std::string record = Read(tree_.Db("zevra/fw/pending.json"));
    const size_t at = record.find("\"snapshot\":\"") + 12;
    ASSERT_NE(at, std::string::npos + 12) << record;
    const std::string snapshot = Read(record.substr(at, record.find('"', at) - at));
    EXPECT_THAT(snapshot, Not(HasSubstr("dport 8080")));
    if (!k.gone.empty()) {
      EXPECT_THAT(snapshot, Not(HasSubstr(k.gone)));
    }
    if (!k.there.empty()) {
      EXPECT_THAT(snapshot, HasSubstr(k.there));
    }

    if (k.keep) {
      ASSERT_TRUE(Call("fw.ruleset.confirm", R"({"token":")" + token + R"("})").ok());
    } else {
      ASSERT_TRUE(Call("fw.ruleset.rollback", "{}").ok());
    }
    tasks_.Wait();
    const std::string after = Live();
    EXPECT_EQ(after.find("dport 8080") != std::string::npos, k.keep) << after;
    if (!k.gone.empty()) {
      EXPECT_THAT(after, Not(HasSubstr(k.gone)));
    }
    if (!k.there.empty()) {
      EXPECT_THAT(after, HasSubstr(k.there));
    }
    if (k.keep) {
      // The next case starts from the rules it began with.
      CommitAndKeep(base::json::Marshal(nftconf::DayZero(443, 22, "lan0")).value_or(""));
      tasks_.Wait();
    }
  }
}

// Moves the calling thread into the namespace; a watch opened there sees
// the namespace's addresses only.
bool enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ReconcileTest, ABurstOfAddressesGivesOneReaction) {
  base::time::FakeClock clock;
  std::atomic<int> reactions{0};
  std::atomic<int> addresses{0};
  FirewallConfig c = Config();
  c.Clock = &clock;
  const std::string ns = tree_.Namespace().Name();
  c.Watch = [ns, &addresses](const Context& ctx, const ChangeFn& fn) -> errors::Error {
    if (!enter(ns)) return errors::New("could not enter the test's namespace");
    return netwatch::Watch(ctx, [&](const std::vector<netwatch::Change>& changes) {
      fn(changes);
      // Counted after the watch has taken the batch: an address counted
      // has its debounce timer armed, so the clock moved on then fires it.
      for (const netwatch::Change& ch : changes) addresses += ch.Kind == "address";
    });
  };
  subnetWatch w(c, [&] { ++reactions; });
  base::context::Scoped ctx(base::context::WithCancel(base::context::Background()));
  std::thread t([&] { w.Run(ctx); });

  // The first look, 3 s after the start.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(3 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reactions == 1; }));

  // Addresses are added until the watch is seen to follow them.
  ASSERT_TRUE(tree_.AddPort("lan0", "192.168.50.1/24"));
  int n = 2;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (addresses > 0) return true;
    tree_.Namespace().Exec("ip addr add 192.168.50." + std::to_string(n++) + "/24 dev lan0");
    return false;
  }));
  clock.Advance(base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reactions == 2; }));

  // Five at once: one debounce timer, one reaction.
  const int seen = addresses;
  ASSERT_EQ(tree_.Namespace().Exec("for i in 1 2 3 4 5; do ip addr add 10.9.$i.1/24 dev lan0; done"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return addresses >= seen + 5; }));
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(base::time::kSecond - base::time::kMillisecond);
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(base::time::kMillisecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reactions == 3; }));
  EXPECT_EQ(clock.Waiting(), 0u);

  ctx.Cancel();
  t.join();
}

TEST_F(ReconcileTest, AFailingWatchIsRetriedAfterADoublingDelay) {
  base::time::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;
  FirewallConfig c = Config();
  c.Clock = &clock;
  c.Watch = [&](const Context&, const ChangeFn&) -> errors::Error {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return permits > 0; });
    --permits;
    return errors::New("netlink: no buffer space");
  };
  std::atomic<int> reactions{0};
  subnetWatch w(c, [&] { ++reactions; });
  base::context::Scoped ctx(base::context::WithCancel(base::context::Background()));
  std::thread t([&] { w.Run(ctx); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(3 * base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reactions == 1; }));

  const std::vector<std::pair<std::string, base::time::Duration>> delays = {
      {"1s", base::time::kSecond},          {"2s", 2 * base::time::kSecond},  {"4s", 4 * base::time::kSecond},
      {"8s", 8 * base::time::kSecond},      {"16s", 16 * base::time::kSecond}, {"32s", 32 * base::time::kSecond},
      {"1m4s", 64 * base::time::kSecond}, {"1m4s", 64 * base::time::kSecond}};
  size_t from = 0;
  for (const auto& [text, d] : delays) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++permits;
    }
    cv.notify_all();
    const std::string line =
        "WARNING: watching the machine's addresses: netlink: no buffer space; trying again in " + text + "\n";
    ASSERT_TRUE(testsupport::WaitFor([&] { return log_.Text().find(line, from) != std::string::npos; }))
        << log_.Text();
    from = log_.Text().find(line, from) + line.size();
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(d);
  }
  ctx.Cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    ++permits;
  }
  cv.notify_all();
  t.join();
}

// The watch's reaction re-renders only a host with a local-only service:
// only the base firewall opens such a service to the machine's subnets.
TEST_F(ReconcileTest, AnAddressChangeReachesALocalServiceOnAHostOnly) {
  struct Case {
    std::string name;
    bool host;
    std::string scope;
    bool reinstalled;
  };
  for (const Case& k : std::vector<Case>{{"host, local service", true, "local", true},
                                         {"host, service for anywhere", true, "anywhere", false},
                                         {"router, local service", false, "local", false}}) {
    SCOPED_TRACE(k.name);
    testsupport::Sh("rm -rf '" + tree_.Etc("zevra") + "' '" + tree_.Db("zevra") + "'");
    services_ = {service("media", "8200", k.scope)};
    subnets_ = {"192.168.1.0/24"};
    if (k.host) {
      MakeGate({Module("router", true), Module("fw"), Module("media")});
      gate_->Restore("router", false, "test");
    } else {
      MakeGate({Module("fw"), Module("media")});
    }
    FirewallConfig c = Config();
    std::shared_ptr<commit::CommitManager> mgr = Manager(c);
    ASSERT_TRUE(ensureRuleset(mgr, c.nft(), c).ok());
    log_.Clear();

    base::time::FakeClock clock;
    c.Clock = &clock;
    std::atomic<bool> told{false};
    std::atomic<bool> sent{false};
    c.Watch = [&](const Context& ctx, const ChangeFn& fn) -> errors::Error {
      netwatch::Change added;
      added.Kind = "address";
      added.Iface = "eth0";
      added.Added = true;
      if (!sent.exchange(true)) {
        fn({added});
        told = true;
      }
      ctx.Wait();
      return errors::Error();
    };
    subnets_ = {"192.168.7.0/24"};
    base::context::Scoped ctx(base::context::WithCancel(base::context::Background()));
    std::thread t([&] { watchSubnets(mgr, nullptr, c, ctx); });
    // The batch re-arms the one timer of the watch, 1 s from now.
    EXPECT_TRUE(testsupport::WaitFor([&] { return told.load(); }));
    EXPECT_TRUE(clock.BlockUntil(1));
    clock.Advance(base::time::kSecond);
    if (k.reinstalled) {
      EXPECT_TRUE(testsupport::WaitFor(
          [&] { return log_.Has("installed the base firewall again: the machine's own networks changed"); }))
          << log_.Text();
      EXPECT_THAT(RulesetFile(), HasSubstr("192.168.7.0/24"));
    }
    ctx.Cancel();
    t.join();
    if (!k.reinstalled) {
      EXPECT_FALSE(log_.Has("installed")) << log_.Text();
    }
  }
}

}  // namespace
}  // namespace zevra::broker::firewall
