// The operations that join two families, each between stand-ins for the
// families on either side, and the held start of background work.
#include "internal/brokerd/joins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/time/clock.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/testfamily/testfamily.h"
#include "internal/broker/server/audit.h"
#include "internal/brokerd/brokerd.h"
#include "internal/conf/conf.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::brokerd {
namespace {

using base::context::Background;
using base::errors::Error;

// Before split tunnelling registers, what the WireGuard family calls of it
// succeeds and does nothing; afterwards it reaches split tunnelling, and
// split tunnelling holds the apply the WireGuard family handed over.
TEST(TunnelCells, SplitOperationsDoNothingUntilSplitRegisters) {
  tunnelCells cells;
  // The WireGuard family's side, taken as it registers.
  broker::vpn::ClearFn clear = cells.clear();
  broker::vpn::SplitOpFn pause = cells.pause();
  broker::vpn::SplitOpFn resume = cells.resume();
  std::vector<std::string> applied;
  cells.exportApply()([&applied](const base::context::Context&, const std::string& text) {
    applied.push_back(text);
    return Error();
  });

  base::errors::Result<bool> cleared = clear(Background());
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(*cleared);
  EXPECT_TRUE(pause(Background()).ok());
  EXPECT_TRUE(resume(Background()).ok());

  // Split tunnelling registers: it reads the apply and hands back its own.
  broker::vpn::ApplyFn apply = cells.applyTunnel;
  ASSERT_TRUE(apply);
  EXPECT_TRUE(apply(Background(), "[Interface]\n").ok());
  EXPECT_EQ(applied, std::vector<std::string>{"[Interface]\n"});
  std::vector<std::string> calls;
  cells.exportClear()([&calls](const base::context::Context&) -> base::errors::Result<bool> {
    calls.push_back("clear");
    return true;
  });
  cells.exportPause()(
      [&calls](const base::context::Context&) {
        calls.push_back("pause");
        return Error::New("no tunnel");
      },
      [&calls](const base::context::Context&) {
        calls.push_back("resume");
        return Error();
      });
  cleared = clear(Background());
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(*cleared);
  Error paused = pause(Background());
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.message(), "no tunnel");
  EXPECT_TRUE(resume(Background()).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"clear", "pause", "resume"}));
}

TEST(Midnight, LogsAFailureAndASwitchOffOnly) {
  struct midnightCase {
    std::string name;
    bool switched_off;
    Error err;
    std::string logged;
  };
  const std::vector<midnightCase> cases = {
      {"switched off", true, Error(), "lookups logged for today only: switched off at midnight"},
      {"nothing to do", false, Error(), ""},
      {"waited", false,
       Error::New("a DHCP or DNS change is waiting to be confirmed; lookups are logged until it is settled and the "
                  "next midnight"),
       "lookups logged for today only: a DHCP or DNS change is waiting to be confirmed; lookups are logged "
       "until it is settled and the next midnight"},
  };
  for (const midnightCase& tc : cases) {
    testsupport::LogBuffer log;
    int calls = 0;
    auto midnight = midnightJoin(
        [&] {
          calls++;
          return std::make_pair(tc.switched_off, tc.err);
        },
        log.Logger());
    midnight(Background());
    EXPECT_EQ(calls, 1) << tc.name;
    if (tc.logged.empty()) {
      EXPECT_EQ(log.Text(), "") << tc.name;
    } else {
      EXPECT_EQ(log.Count("brokerd: " + tc.logged + "\n"), 1) << tc.name << ": " << log.Text();
      EXPECT_EQ(log.Count("\n"), 1) << tc.name << ": " << log.Text();
    }
  }
}

TEST(LocalName, OnlyWhileRoutingWithAKnownLANAddress) {
  struct localCase {
    std::string name;
    bool routes;
    std::string addr;
    std::string set;  // what the DHCP family was told; empty: nothing
  };
  const std::vector<localCase> cases = {
      {"routing", true, "192.168.8.1", "home.example.org=192.168.8.1"},
      {"a host", false, "192.168.8.1", ""},
      {"no LAN address", true, "", ""},
  };
  for (const localCase& tc : cases) {
    std::string set;
    auto local = localNameJoin([&] { return tc.routes; }, [&] { return tc.addr; },
                               [&set](const std::string& name, const std::string& addr) {
                                 set = name + "=" + addr;
                                 return Error::New("dnsmasq said no");
                               });
    Error err = local("home.example.org");
    EXPECT_EQ(set, tc.set) << tc.name;
    // The DHCP family's failure comes back as it is; doing nothing is
    // success.
    EXPECT_EQ(err.ok(), tc.set.empty()) << tc.name;
  }
}

TEST(Joins, UpgradePendingAndEncryptedDNSInstalled) {
  testsupport::TempDir tmp("zevra-brokerd-joins");
  const std::string dir = tmp.Path();
  // No record: nothing pending. A record, even one that cannot be parsed,
  // or one that cannot be read: pending.
  EXPECT_FALSE(upgradePending(dir));
  std::ofstream(dir + "/upgrade.json") << "not json";
  EXPECT_TRUE(upgradePending(dir));
  ::unlink((dir + "/upgrade.json").c_str());
  ASSERT_EQ(::mkdir((dir + "/upgrade.json").c_str(), 0755), 0);
  EXPECT_TRUE(upgradePending(dir));

  const std::string status = dir + "/status";
  EXPECT_FALSE(dnscryptInstalled(status));
  std::ofstream(status) << "Package: dnscrypt-proxy\nStatus: deinstall ok config-files\n\n";
  EXPECT_FALSE(dnscryptInstalled(status));
  std::ofstream(status) << "Package: dnscrypt-proxy\nStatus: install ok installed\n\n";
  EXPECT_TRUE(dnscryptInstalled(status));
}

// The watcher is made before the blocklist settings are filled: its
// reload must see them as they are when it runs.
TEST(Joins, ReloadBlocklistsReadsTheSettingsWhenCalled) {
  testsupport::TempDir tmp("zevra-brokerd-joins");
  const std::string dir = tmp.Path();
  broker::dhcp::BlocklistConfig cfg;
  auto reload = reloadBlocklistsJoin(&cfg);
  Error before = reload(Background());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.message(), "no blocklist directory is configured");

  ASSERT_EQ(::mkdir((dir + "/lists").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/proc").c_str(), 0755), 0);
  cfg.Dir = dir + "/lists";
  cfg.File = dir + "/blocked.servers";
  cfg.ProcDir = dir + "/proc";  // no dnsmasq runs in it
  cfg.PidFile = dir + "/dnsmasq.pid";
  cfg.Upstream = [] { return std::vector<std::string>{"192.0.2.53"}; };
  Error after = reload(Background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "dnsmasq is not running");
  struct stat st {};
  EXPECT_EQ(::stat(cfg.File.c_str(), &st), 0) << "the blocked names were not written where the filled settings say";
}

TEST(Joins, InstalledAppsAreThoseWhoseUnitsTheGateFinds) {
  ASSERT_TRUE(apps::Load().ok());
  testsupport::TempDir tmp("zevra-brokerd-joins");
  const std::string units = tmp.Path() + "/units";
  ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
  ::unsetenv("ZEVRA_TEST_APPS_UNIT_DIR");
  broker::modgate::ModulesConfig mc;
  mc.StatePath = tmp.Path() + "/modules/state.json";
  mc.DpkgStatus = tmp.Path() + "/status";
  mc.AppUnitDir = units;
  mc.Logger = base::log::Logger::Discard();
  broker::modgate::ModuleGate gate(std::move(mc));
  EXPECT_TRUE(installedApps(gate).empty());

  const apps::App trek = *apps::Get("trek");
  apps::UnitParams p;
  p.Podman = "/usr/bin/podman";
  p.DataRoot = tmp.Path() + "/data";
  for (const auto& f : trek.Folders) p.Folders[f.ID] = f.Default;
  std::ofstream(units + "/" + trek.Unit()) << *apps::UnitFile(trek, p);
  // A unit file the apps did not write is no installed app.
  std::ofstream(units + "/zevra-plex.service") << "[Unit]\nDescription=by hand\n";
  EXPECT_EQ(installedApps(gate), std::vector<std::string>{"trek"});
}

TEST(WiFiLan, FollowsTheNetworkRoles) {
  broker::server::NetRoles roles("eth1", "192.168.8.1", "eth0", "");
  auto lan = wifiLanJoin(&roles);
  EXPECT_EQ(lan(), std::make_pair(std::string("eth1"), std::string("192.168.8.1")));
}

// A commit manager made during registration takes up a change an earlier
// run left pending; past its deadline it is undone at once, on the
// registering thread. What the family's settlement hands to a background
// task must wait until the process is confined, then run.
TEST(HeldTasks, SettlementOfAChangeTakenUpAtStartWaitsForRelease) {
  broker::commit::testfamily::Family fam;
  base::time::FakeClock clock;
  fam.Touch("etc/test.conf", "v1\n");
  auto config = [&] {
    broker::commit::CommitConfig cfg = fam.Config();
    cfg.Clock = &clock;
    cfg.Logger = base::log::Logger::Discard();
    return cfg;
  };
  {
    base::errors::Result<std::shared_ptr<broker::commit::CommitManager>> first =
        broker::commit::NewCommitManager(config());
    ASSERT_TRUE(first.ok()) << first.error().message();
    broker::commit::CommitOpts opts;
    opts.Window = base::time::kMinute;
    opts.Actor = "alice";
    ASSERT_TRUE((*first)->CommitWith("v2\n", opts).ok());
  }  // the broker stops with the change pending
  clock.Advance(2 * base::time::kMinute);

  heldTasks tasks;
  std::atomic<int> ran{0};
  std::vector<std::string> told;
  broker::commit::CommitConfig cfg = config();
  cfg.OnSettled = [&](const std::string&, bool kept) {
    told.push_back(kept ? "kept" : "undone");
    tasks.Go([&ran] { ran++; });
  };
  base::errors::Result<std::shared_ptr<broker::commit::CommitManager>> again =
      broker::commit::NewCommitManager(std::move(cfg));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(told, std::vector<std::string>{"undone"});
  EXPECT_EQ(fam.LiveText(), "v1\n");
  EXPECT_EQ(tasks.Held(), 1u);
  EXPECT_EQ(ran.load(), 0);

  tasks.Release();
  tasks.Wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(tasks.Held(), 0u);
  // From then on work starts at once.
  tasks.Go([&ran] { ran++; });
  tasks.Wait();
  EXPECT_EQ(ran.load(), 2);
}

// A task handed over while the broker ends (one that waited for the end)
// starts on a thread of its own, perhaps only once the broker is on its
// way out: it still gets the broker's ended context, since the broker
// waits for every task before any of its objects goes. Seen through the
// address sanitizer's build, where the context taken from a gone broker
// is a use after its end.
TEST(BrokerTasks, ATaskHandedOverOnTheWayOutGetsTheEndedContext) {
  testsupport::TempDir dir;
  conf::Conf conf;
  base::log::Logger logger("brokerd: ", [](std::string_view) {});
  broker::server::Registry registry;
  base::errors::Result<std::unique_ptr<broker::server::Auditor>> auditor =
      broker::server::NewAuditor(dir.File("audit.log"));
  ASSERT_TRUE(auditor.ok()) << auditor.error().message();
  broker::server::NetRoles roles("", "", "", dir.File("zevra.conf"));
  broker::server::settledFeed settled(base::time::SystemClock().Now());
  const std::vector<broker::server::Caller> callers;

  std::atomic<int> ended_seen{0};
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<Broker> b(
        new Broker{conf, logger, base::time::SystemClock().Now(), registry, **auditor, roles, settled, callers});
    b->tasks.Release();
    auto start = taskStarter(*b);
    start([&ended_seen, start](const base::context::Context& ctx) {
      ctx.Wait();
      start([&ended_seen](const base::context::Context& late) { ended_seen += late.Done() ? 1 : 0; });
    });
    b.reset();
    EXPECT_EQ(ended_seen.load(), round + 1) << "round " << round;
  }
  (void)(*auditor)->Close();
}

}  // namespace
}  // namespace zevra::brokerd
