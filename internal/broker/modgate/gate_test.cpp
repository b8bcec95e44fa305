/*
 * Drives the module gate over a temporary directory that holds a dpkg status file and
 * modules/state.json, and compares its answers, its in-memory record and the file on disk. Tests
 * prepare or damage those files before or between calls, so the order of writing a file, building
 * a gate and switching matters. The locking tests force one interleaving with promises instead of
 * sleeps, and the drain tests hold a verb open while a second thread switches its module off.
 * Later tests reach the same gate through a real verb server, a real commit manager and the
 * registered module and profile verbs.
 */
#include "internal/broker/modgate/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/testfamily/testfamily.h"
#include "internal/broker/server/audit.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::broker::modgate {
namespace {

namespace json = base::json;
using base::context::Background;

// The name set here comes back in several expectations: as By in the state file, through UserOf
// inside a hook, and in profile.json. Changing it means changing those as well.
proto::Actor admin() {
  proto::Actor a;
  a.User = "alice";
  return a;
}

// A small module tree: router with its parts dns and dhcp, a vpn that
// needs router and a hidden helper, nas with packages, a base module and a
// forced-off one.
std::vector<ModuleInfo> fixtureModules() {
  std::vector<ModuleInfo> m;
  // Router carries Group and its parts name it in PartOf, so switching router records dns and dhcp
  // with it, while switching a part on its own is refused.
  m.push_back({.ID = "router", .Name = "Router", .Group = true, .Requires = {}, .DefaultOff = true});
  m.push_back({.ID = "dns", .Name = "DNS", .PartOf = "router"});
  m.push_back({.ID = "dhcp", .Name = "DHCP", .PartOf = "router"});
  // The requirement "ghost" has no entry in this table. Switching vpn on succeeds all the same, so
  // a requirement the gate does not know must not block a switch; router and helper are known and
  // are pulled in.
  m.push_back({.ID = "vpn", .Name = "VPN", .Requires = {"router", "helper", "ghost"}, .DefaultOff = true});
  m.push_back({.ID = "helper", .Name = "Helper", .DefaultOff = true, .Hidden = true});
  // The only module here with packages. SetUp lists both as installed, so nas can be switched on
  // unless a test rewrites the status file.
  m.push_back({.ID = "nas", .Name = "Shares", .Packages = {"samba", "wsdd2"}, .DefaultOff = true});
  m.push_back({.ID = "sys", .Name = "System", .Base = true});
  m.push_back({.ID = "old", .Name = "Old", .ForcedOff = true});
  // These two require each other, so following requirements from loopa leads back to loopa. They
  // have no Name either, which is why the refusal for them speaks of their ids.
  m.push_back({.ID = "loopa", .Requires = {"loopb"}, .DefaultOff = true});
  m.push_back({.ID = "loopb", .Requires = {"loopa"}, .DefaultOff = true});
  return m;
}

// Gives each test its own directory, status file and captured log. A test may build several gates
// over the same directory; a later one reads what an earlier one saved, which stands for a
// restart.
class GateTest : public ::testing::Test {
 protected:
  // dir_ has to be set before writeDpkg, which builds its path from it. Both packages of nas start
  // as installed, so only the tests about missing packages need to write the file again.
  void SetUp() override {
    dir_ = tmp_.Path();
    writeDpkg("Package: samba\nStatus: install ok installed\n\nPackage: wsdd2\nStatus: install ok installed\n");
  }

  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the next call reads it.
  void writeDpkg(const std::string& text) { std::ofstream(dir_ + "/status") << text; }
  std::string statePath() const { return dir_ + "/modules/state.json"; }

  // The state file is not created here: a test that needs entries at the start writes it before
  // calling this. The gate's logger calls back into the fixture, so a gate must end before the
  // fixture does.
  std::unique_ptr<ModuleGate> make(std::vector<ModuleInfo> mods = fixtureModules()) {
    ModulesConfig cfg;
    cfg.StatePath = statePath();
    cfg.Modules = std::move(mods);
    cfg.DpkgStatus = dir_ + "/status";
    // RestoreLater works on a task of its own, so a log line may arrive from another thread while
    // the test reads the text; logMu_ guards both sides.
    cfg.Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
    return std::make_unique<ModuleGate>(std::move(cfg));
  }
  std::string logText() {
    std::lock_guard l(logMu_);
    return log_;
  }

  // Switches with no Router options set. Tests that care about the options or about an ended
  // context call setWith themselves.
  Result set(ModuleGate& g, const std::string& id, bool on) { return g.setWith(Background(), id, on, admin(), {}); }

  // Waits until id's entry was last written by by; a restore handed to a
  // task of its own lands some time after the call. The limit is a safety
  // net, not a measure.
  static bool waitRecordedBy(const ModuleGate& g, const std::string& id, const std::string& by) {
    // Looks at who wrote the entry, not at whether it is on: the switch under test writes the same
    // entry as "alice", so only the name tells that the later restore has landed. file() is asked
    // afresh on each try.
    return testsupport::WaitFor([&] {
      modstate::File f = g.file();
      auto e = f.Modules.find(id);
      return e != f.Modules.end() && e->second.By == by;
    });
  }

  testsupport::TempDir tmp_{"modgate-test"};
  std::string dir_;
  std::mutex logMu_;
  std::string log_;
};

// The entries contradict the module table on purpose, to show which side wins. For dns, its own
// entry says on but router has no entry and is off by default, so the answer is off.
TEST_F(GateTest, EnabledRule) {
  std::filesystem::create_directories(dir_ + "/modules");
  std::ofstream(statePath()) << R"({"version":1,"modules":{"old":{"enabled":true},"dns":{"enabled":true},)"
                                R"("nas":{"enabled":true},"sys":{"enabled":false}}})";
  // Built after the file is written, since the entries have to be there when the gate takes up its
  // state.
  auto g = make();
  struct Case {
    const char* id;
    bool on;
  } cases[] = {
      {"unknown", true},  // unknown ids never block
      {"old", false},     // forced off wins over the entry
      {"sys", true},      // base wins over the entry
      {"router", false},  // default off, no entry
      {"dns", false},     // its group is off, whatever its entry says
      {"nas", true},      // default off, entry on
      {"helper", false},
  };
  for (const Case& c : cases) EXPECT_EQ(g->Enabled(c.id), c.on) << c.id;

  auto states = g->states(Background());
  auto dns = std::find_if(states.begin(), states.end(), [](const ModuleState& s) { return s.id == "dns"; });
  ASSERT_NE(dns, states.end());
  EXPECT_FALSE(dns->enabled);
  // The reason given for a part comes from its own entry, even while its group is what keeps it
  // off: dns has an entry, so it is "chosen" and not enabled at once.
  EXPECT_EQ(dns->why, "chosen");
  EXPECT_NE(logText().find("module old is disabled (forced_off)"), std::string::npos);
}

// Follows one request through the tree: vpn needs router and helper, so both go on, and router
// brings its parts dns and dhcp. The actor's name is recorded with the entry.
TEST_F(GateTest, SwitchOnPullsInRequirementsAndRecordsParts) {
  auto g = make();
  Result r = set(*g, "vpn", true);
  ASSERT_TRUE(OK(r)) << ProblemOf(r);
  EXPECT_TRUE(r["changed"].as_bool());
  EXPECT_TRUE(g->Enabled("router"));
  EXPECT_TRUE(g->Enabled("dns"));
  EXPECT_TRUE(g->Enabled("helper"));
  modstate::File f = g->file();
  EXPECT_TRUE(f.Modules.at("dns").Enabled);  // the part is recorded with its group
  EXPECT_EQ(f.Modules.at("vpn").By, "alice");
  // The file on disk says the same.
  auto [disk, err] = modstate::Load(statePath());
  ASSERT_TRUE(err.ok());
  // Compares whole records, so an entry changed only in memory or only on disk would show here.
  EXPECT_EQ(disk, f);

  // Already on: nothing changes, no hook runs.
  int enables = 0;
  // Registered after the first switch, so the counter sees only the repeated request, which must
  // answer ok with changed false and leave the hook alone.
  g->SetHooks("vpn", ModuleHooks{.Enable = [&](const Context&) {
                                   ++enables;
                                   return std::string();
                                 }});
  r = set(*g, "vpn", true);
  EXPECT_TRUE(OK(r));
  EXPECT_FALSE(r["changed"].as_bool());
  EXPECT_EQ(enables, 0);
}

// Checks the exact wording, since a user reads these sentences. Each refusal is an ordinary result
// with a problem, not an error.
TEST_F(GateTest, Refusals) {
  auto g = make();
  // With Router on, its part dns is on too, so asking for dns off is a real change and not one
  // already met; the refusal then comes from dns being a part.
  ASSERT_TRUE(OK(set(*g, "router", true)));
  struct Case {
    const char* id;
    bool on;
    const char* problem;
  } cases[] = {
      {"nope", true, "there is no module named nope on this device"},
      {"dns", false, "DNS is part of Router; switch Router on or off instead"},
      {"sys", false, "System is part of the base system and cannot be disabled"},
      {"old", true,
       "Old is turned off by modules_disabled in zevra.conf, which wins over this page; it can be enabled here once "
       "it is removed from that line"},
      {"loopa", true, "loopa needs loopb, which cannot be switched on from here"},
  };
  for (const Case& c : cases) {
    Result r = set(*g, c.id, c.on);
    EXPECT_FALSE(OK(r)) << c.id;
    EXPECT_EQ(ProblemOf(r), c.problem);
  }
  // Switching off refuses while dependants are on.
  ASSERT_TRUE(OK(set(*g, "vpn", true)));
  // Router has vpn depending on it at this point, so the switch is declined and names the
  // dependant. The check after it makes sure nothing was switched halfway.
  Result r = set(*g, "router", false);
  EXPECT_EQ(ProblemOf(r), "Router is needed by VPN; switch VPN off first");
  EXPECT_TRUE(g->Enabled("router"));
}

TEST_F(GateTest, MissingPackages) {
  // A package on hold does not count as installed, although its files are present: only "install
  // ok installed" does. With wsdd2 absent as well, both names are listed and the sentence takes
  // its plural form.
  writeDpkg("Package: samba\nStatus: hold ok installed\n\nPackage: other\nStatus: install ok installed");
  auto g = make();
  EXPECT_EQ(ProblemOf(set(*g, "nas", true)), "Shares needs samba, wsdd2, which are not installed on this device");
  // The same gate answers differently after the file is rewritten, so the status file must be read
  // again for each attempt and not kept from construction. One missing name gives the singular
  // form.
  writeDpkg("Package: samba\nStatus: install ok installed\n");
  EXPECT_EQ(ProblemOf(set(*g, "nas", true)), "Shares needs wsdd2, which is not installed on this device");
  EXPECT_EQ(g->Missing("nas"), std::vector<std::string>{"wsdd2"});
  // With no status file the gate cannot tell installed from missing. It declines and gives the
  // read error instead of claiming the packages are missing.
  std::filesystem::remove(dir_ + "/status");
  EXPECT_NE(ProblemOf(set(*g, "nas", true)).find("could not tell whether samba, wsdd2 is installed: "),
            std::string::npos);
  // A module without packages must not depend on the status file, which is still gone here.
  EXPECT_TRUE(OK(set(*g, "router", true)));  // needs no packages
}

// A listener re-renders the firewall, and the firewall's undo of a pending
// change may record a module through the gate: the listener must run once
// the switch has let go of the gate's lock, or the two would wait on each
// other for ever.
TEST_F(GateTest, ListenersRunAfterTheSwitchReleasesTheGate) {
  auto g = make();
  std::vector<bool> seen;
  g->OnChange([&](const Context&) {
    // Restore takes the change lock itself, and std::mutex must not be locked twice by one thread,
    // so this call could not return if listeners ran inside the switch.
    g->Restore("helper", true, "a listener");
    seen.push_back(g->Enabled("nas"));
  });
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  ASSERT_TRUE(OK(set(*g, "nas", false)));
  // Two entries show two things: each listener call sees the new state, on and then off, and
  // Restore does not tell the listeners, or the first switch would have added more than one entry.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_TRUE(g->Enabled("helper"));
}

// Runs nas through five attempts, one failing at each hook that can stop a switch, and then
// compares the whole call log. The hooks capture their answers by reference, so an attempt is set
// up by assigning those variables.
TEST_F(GateTest, HooksRunInOrderAndTheirProblemsAreReported) {
  auto g = make();
  std::vector<std::string> calls;
  std::string check_says, enable_says;
  Error disable_fails, first_fails;
  g->SetHooks("nas", ModuleHooks{
                         .CheckDisable =
                             [&](const Context& ctx, const proto::Actor&) {
                               calls.push_back("CheckDisable:" + UserOf(ctx));
                               return check_says;
                             },
                         .Disable =
                             [&](const Context&) {
                               calls.push_back("Disable");
                               return disable_fails;
                             },
                         .EnableFirst =
                             [&](const Context& ctx, const proto::Actor&) {
                               calls.push_back("EnableFirst:" + OptionsOf(ctx)->LanIface);
                               return first_fails;
                             },
                         .Enable =
                             [&](const Context&) {
                               calls.push_back("Enable");
                               return enable_says;
                             },
                     });
  int told = 0;
  g->OnChange([&](const Context&) { ++told; });

  // EnableFirst can still stop the switch: its error becomes the problem, Enable is not called,
  // nas stays off and the listeners hear nothing.
  first_fails = Error::New("no disk for shares");
  SetOptions opts;
  // The gate passes the options to the hooks of whichever module is switched. It is the verb, not
  // setWith, that refuses a LAN port for a module other than Router.
  opts.LanIface = "eth1";
  EXPECT_EQ(ProblemOf(g->setWith(Background(), "nas", true, admin(), opts)), "no disk for shares");
  EXPECT_FALSE(g->Enabled("nas"));
  first_fails = Error();

  // A problem from Enable comes too late to stop the switch: the result is ok and carries the
  // text, nas stays on and the listeners are told. Callers must therefore read the problem even
  // when ok is true.
  enable_says = "the share service did not start";
  Result r = g->setWith(Background(), "nas", true, admin(), opts);
  EXPECT_TRUE(OK(r));
  EXPECT_EQ(ProblemOf(r), "the share service did not start");
  EXPECT_TRUE(g->Enabled("nas"));
  EXPECT_EQ(told, 1);

  // CheckDisable declines before Disable has been called, so nothing has to be put back.
  check_says = "a share is in use";
  EXPECT_EQ(ProblemOf(set(*g, "nas", false)), "a share is in use");
  check_says.clear();
  // Here the check passes and Disable itself fails. The module stays enabled and told stays at 1,
  // because no change was made.
  disable_fails = Error::New("smbd would not stop");
  EXPECT_EQ(ProblemOf(set(*g, "nas", false)), "Shares was left enabled, because stopping it failed: smbd would not stop");
  disable_fails = Error();
  EXPECT_TRUE(g->Enabled("nas"));
  EXPECT_TRUE(OK(set(*g, "nas", false)));
  EXPECT_EQ(told, 2);

  // The log by attempt: EnableFirst fails (1 call), switched on (2), check declines (1), Disable
  // fails (2), switched off (2), which makes the 8 entries. A hook added to a path or moved in it
  // changes this list.
  EXPECT_EQ(calls, (std::vector<std::string>{"EnableFirst:eth1", "EnableFirst:eth1", "Enable", "CheckDisable:alice",
                                             "CheckDisable:alice", "Disable", "CheckDisable:alice", "Disable"}));
}

// Switching off stops the module before the result is recorded. When the record cannot be saved,
// the module has to be started again, or it would be stopped while the file still says on.
TEST_F(GateTest, FailedSaveOnSwitchOffPutsTheModuleBack) {
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  int enables = 0;
  g->SetHooks("nas", ModuleHooks{.Enable = [&](const Context&) {
                                   ++enables;
                                   return std::string("ignored");
                                 }});
  // A directory in the file's place makes the save fail.
  std::filesystem::remove(statePath());
  std::filesystem::create_directories(statePath() + "/x");
  Result r = set(*g, "nas", false);
  EXPECT_NE(ProblemOf(r).find("could not record the change, so Shares was put back: "), std::string::npos);
  // The hook was registered after the first switch, so its single call is the one that puts nas
  // back. The checks below make sure that neither Enabled nor the in-memory record is left saying
  // off.
  EXPECT_EQ(enables, 1);
  EXPECT_TRUE(g->Enabled("nas"));
  EXPECT_TRUE(g->file().Modules.at("nas").Enabled);
}

// A hidden module was switched on only because vpn needed it, so it goes off with vpn. Router was
// pulled in by the same request but is visible, so it stays on.
TEST_F(GateTest, HiddenRequirementGoesOffWithItsLastUser) {
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "vpn", true)));
  ASSERT_TRUE(g->Enabled("helper"));
  ASSERT_TRUE(OK(set(*g, "vpn", false)));
  EXPECT_FALSE(g->Enabled("helper"));
  EXPECT_TRUE(g->Enabled("router"));  // not hidden: stays on
}

// Checks the two halves of a switch-off: the module is marked first, so no new verb gets in, and
// then the switch waits for the verbs already admitted. In the other order, new verbs could keep
// the wait going for ever.
TEST_F(GateTest, SwitchOffDrainsVerbsInFlightThenRefusesThem) {
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  auto seam = EnterSeam(g.get());
  server::Admission first = seam("nas");
  ASSERT_TRUE(first.enabled);

  // The switch blocks until the admitted verb is released, so it needs a thread of its own while
  // this one plays the verb.
  auto off = std::async(std::launch::async, [&] { return set(*g, "nas", false); });
  // Once the switch has marked the module, new calls are refused while the
  // admitted one still runs.
  while (g->Enabled("nas")) std::this_thread::yield();
  server::Admission late = seam("nas");
  EXPECT_FALSE(late.enabled);
  // Releasing a refused admission must not lower the count, since the refusal never raised it. If
  // it did, the count would fall from 1 to 0 and the switch would finish during the wait below.
  late.release();
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  first.release();
  // Release may be called again, for example by cleanup code after an early release. Counted
  // twice, it would take the number of verbs in flight below zero.
  first.release();  // a second release changes nothing
  Result r = off.get();
  EXPECT_TRUE(OK(r)) << ProblemOf(r);
  EXPECT_FALSE(seam("nas").enabled);
  // "core" and ids the gate does not know are admitted whatever is switched off, so the module
  // verbs stay within reach.
  EXPECT_TRUE(seam("core").enabled);
  EXPECT_TRUE(seam("unknown").enabled);
}

// A switch-off that gives up while waiting must take its mark back. Otherwise the module would
// stay on in the record but refuse every verb.
TEST_F(GateTest, DeclinedSwitchOffAdmitsAgainAndBusyDrainTimesOut) {
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  auto [ok, release] = g->Enter("nas");
  ASSERT_TRUE(ok);
  // The context has ended before the first wait, so drain fails at once while a verb is in flight.
  // With a count of zero it succeeds without regard to the context.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_FALSE(g->drain(ctx, "nas").ok());
  EXPECT_TRUE(g->drain(ctx, "router").ok());  // nothing in flight: success even when ended
  Result r = g->setWith(ctx, "nas", false, admin(), {});
  EXPECT_EQ(ProblemOf(r), "Shares is busy with another change; try again when it finishes");
  // The same verb is still unreleased here, so a new admission shows that the mark is gone and not
  // merely that the module became idle.
  EXPECT_TRUE(g->Enter("nas").first);
  release();
}

// A hook that commits through a family's commit manager holds the manager's
// change lock inside the gate's; an undo that holds the manager's lock and
// puts the record back must not wait for the gate's, or the two wait for
// each other.
TEST_F(GateTest, HookThatCommitsWhileAnUndoRestoresDoesNotDeadlock) {
  auto g = make();
  // Stands in for the commit manager's lock. The hook takes it inside the gate's change lock,
  // while the undo holds it and then calls the gate, which is the opposite order.
  std::mutex manager;  // the commit manager's change lock
  std::promise<void> in_hook;
  std::promise<void> undo_done;
  // The hook waits with the gate's change lock held until RestoreLater has returned in the other
  // thread. Were that call to wait for the lock, undo_done would never be set and the test would
  // hang.
  g->SetHooks("router", ModuleHooks{.Enable = [&](const Context&) {
                                      in_hook.set_value();
                                      undo_done.get_future().wait();
                                      std::lock_guard commit(manager);
                                      return std::string();
                                    }});
  std::thread undo([&] {
    std::lock_guard held(manager);
    // Waits until the switch is inside its hook, so that RestoreLater is called while the gate's
    // change lock is taken.
    in_hook.get_future().wait();
    g->RestoreLater("router", false, "a Router change that was not confirmed");
    undo_done.set_value();
  });
  Result r = set(*g, "router", true);
  undo.join();
  EXPECT_TRUE(OK(r));
  // The restore runs once the switch has let go of the change lock.
  EXPECT_TRUE(waitRecordedBy(*g, "router", "a Router change that was not confirmed"));
  // The switch recorded on and the restore wrote off after it, so the undo has the last word.
  EXPECT_FALSE(g->Enabled("router"));
}

// A restore handed to a task of its own still uses the gate; the gate must
// not go away under it, and the record it writes must land.
TEST_F(GateTest, GateWaitsForItsPendingRestoresWhenDestroyed) {
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "router", true)));
  g->RestoreLater("router", false, "a Router change that was not confirmed");
  // Blocks until the restore handed over just before has finished. That is why the file can be
  // read right after it, with no polling.
  g.reset();
  auto [disk, err] = modstate::Load(statePath());
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(disk.Modules.count("router"));
  EXPECT_FALSE(disk.Modules.at("router").Enabled);
  EXPECT_EQ(disk.Modules.at("router").By, "a Router change that was not confirmed");
}

// The same through a real commit manager: the hook commits while an undo of
// the manager's pending change, holding the manager's change lock, puts the
// gate's record back from its settlement. Waiting there for the gate's
// change lock would leave both tasks waiting for each other.
TEST_F(GateTest, SwitchWhoseHookCommitsWhileAnUndoSettles) {
  // Declared before the gate and the manager, so it ends after them. The manager comes last and so
  // ends first, because its OnSettled callback uses the gate and the promises.
  commit::testfamily::Family fam;
  auto g = make();
  std::promise<void> in_hook, in_settlement;
  std::shared_future<void> hooked = in_hook.get_future().share();
  std::shared_future<void> settling = in_settlement.get_future().share();
  commit::CommitConfig cfg = fam.Config();
  cfg.OnSettled = [&](const std::string&, bool kept) {
    // Only an undo counts here. A change that is kept must return early: setting the promise a
    // second time would throw, and the gate's record should stay as it is.
    if (kept) return;
    in_settlement.set_value();
    g->RestoreLater("router", false, "a Router change that was not confirmed");
  };
  auto mgr = commit::NewCommitManager(std::move(cfg));
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  commit::CommitOpts windowed;
  windowed.Actor = "alice";
  // The window leaves the first commit pending with a token, which gives Rollback something to
  // undo.
  windowed.Window = base::time::kMinute;
  auto first = (*mgr)->CommitWith("# generated by the zevra\na = 1\n", windowed);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(first->token.empty());

  std::string hook_commit = "not run";
  g->SetHooks("router", ModuleHooks{.Enable = [&](const Context&) {
                                      in_hook.set_value();  // with the gate's change lock held
                                      // Holds the commit back until the undo is inside OnSettled,
                                      // so the two locks are wanted in opposite orders at the same
                                      // moment.
                                      settling.wait();  // the undo holds the manager's change lock now
                                      commit::CommitOpts direct;
                                      direct.Actor = "alice";
                                      direct.NoConfirm = true;
                                      auto r = (*mgr)->CommitWith("# generated by the zevra\na = 2\n", direct);
                                      hook_commit = r.ok() ? "" : r.error().message();
                                      return std::string();
                                    }});
  std::thread undo([&] {
    // Rollback starts only once the hook is running with the gate's change lock held. Earlier, it
    // could settle before the switch began and the case would not arise.
    hooked.wait();
    EXPECT_TRUE((*mgr)->Rollback("put back").ok());
  });
  auto switched = std::async(std::launch::async, [&] { return set(*g, "router", true); });
  // A generous safety net: the two tasks waiting for each other never end,
  // and the test must fail rather than hang.
  if (switched.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the switch and the undo wait for each other";
    // Returning would not end the test: the future from std::async waits for its task when
    // destroyed, and that task is stuck. _Exit leaves without running destructors.
    std::_Exit(1);
  }
  undo.join();
  Result r = switched.get();
  EXPECT_TRUE(OK(r)) << ProblemOf(r);
  EXPECT_EQ(hook_commit, "");
  // The undo settles first and the hook's commit goes in after it, so the live text is the hook's
  // "a = 2" and not the text the undo put back.
  EXPECT_EQ(fam.LiveText(), "# generated by the zevra\na = 2\n");
  EXPECT_TRUE(waitRecordedBy(*g, "router", "a Router change that was not confirmed"));
  EXPECT_FALSE(g->Enabled("router"));
}

// Covers the three ways entries are written without a switch by a user. The name given as by is
// recorded in place of an actor.
TEST_F(GateTest, SeedAlignRestore) {
  auto g = make();
  g->SeedOnce({"router", "dns", "dhcp", "fw"}, true, "the 1.96.0 upgrade");
  modstate::File f = g->file();
  EXPECT_EQ(f.Modules.size(), 3u);  // fw is not known
  EXPECT_EQ(f.Modules.at("router").By, "the 1.96.0 upgrade");
  // SeedOnce decides by the first id alone: router has an entry, so the whole list is skipped and
  // vpn gets none, although vpn itself had not been seeded.
  g->SeedOnce({"router", "vpn"}, false, "again");
  EXPECT_EQ(g->file().Modules.count("vpn"), 0u);  // the first id has an entry: nothing

  // Restoring vpn also records the helper it needs, under the same name, so a restored module does
  // not come back without its requirement.
  g->Restore("vpn", true, "restored");
  f = g->file();
  EXPECT_EQ(f.Modules.at("helper").By, "restored");
  EXPECT_TRUE(f.Modules.at("vpn").Enabled);

  // dhcp's own entry says off while its group is on: aligned.
  std::filesystem::remove_all(dir_ + "/modules");
  std::filesystem::create_directories(dir_ + "/modules");
  std::ofstream(statePath()) << R"({"version":1,"modules":{"router":{"enabled":true},"dhcp":{"enabled":false}}})";
  auto h = make();
  // Before the call the file says router on and dhcp off. A part has to follow its group, so dhcp
  // is rewritten as on and the correction is logged.
  h->AlignParts("follow");
  EXPECT_TRUE(h->file().Modules.at("dhcp").Enabled);
  EXPECT_EQ(h->file().Modules.at("dhcp").By, "follow");
  EXPECT_NE(logText().find("module dhcp recorded on, as Router is"), std::string::npos);
}

// Separates what is registered from what is in force: PortModules names nas while it is off, but
// its ports and its Quiet entries are given only while it is on.
TEST_F(GateTest, PortsQuietAndStates) {
  auto g = make();
  g->SetHooks("nas", ModuleHooks{.Ports = [] { return std::vector<HostService>{{"SMB", "tcp", "445", "local", "nas"}}; },
                                 .Quiet = [] { return std::vector<HostQuiet>{{"nas", "zevra-nas", "990"}}; }});
  int effects = 0;
  g->SetHooks("router", ModuleHooks{.Effect =
                                        [&](const Context&) {
                                          ++effects;
                                          return std::string("the LAN stops");
                                        },
                                    .Notice = [] {
                                      json::Object o;
                                      o["lan"] = "eth1";
                                      return o;
                                    }});
  EXPECT_EQ(g->PortModules(), std::vector<std::string>{"nas"});
  EXPECT_TRUE(g->PortsOf("nas").empty());
  EXPECT_TRUE(g->QuietAll().empty());
  auto states = g->states(Background());
  // Effect describes what switching off would do, so it is not asked for a module that is off. The
  // one call counted later comes from the second states, with router on.
  EXPECT_EQ(effects, 0);  // off: no effect asked
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  EXPECT_EQ(g->PortsOf("nas").size(), 1u);
  EXPECT_EQ(g->QuietAll().size(), 1u);
  ASSERT_TRUE(OK(set(*g, "router", true)));
  g->SetSizeOf([](const std::string&) { return int64_t{0}; });
  states = g->states(Background());
  EXPECT_EQ(effects, 1);
  std::vector<std::string> ids;
  for (const ModuleState& s : states) ids.push_back(s.id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const ModuleState& s : states) {
    std::string text = *json::Marshal(json::Value(StateObject(s)));
    if (s.id == "router") {
      EXPECT_NE(text.find(R"("effect":"the LAN stops","notice":{"lan":"eth1"})"), std::string::npos) << text;
      // A module without packages gives an empty array, not a missing key. "changed" follows
      // because router now has an entry.
      EXPECT_NE(text.find(R"("packages":[],"changed":")"), std::string::npos) << text;
    }
    if (s.id == "sys") {
      // sys has no entry, so the object ends after the packages: changed, by, effect and notice
      // are left out, not written as empty values.
      EXPECT_EQ(text, R"({"id":"sys","name":"System","enabled":true,"why":"base","base":true,"forced_off":false,)"
                      R"("packages":[]})");
    }
  }
  // Absent gate: everything on, every list empty.
  EXPECT_TRUE(Enabled(nullptr, "nas"));
  EXPECT_TRUE(Enter(nullptr, "nas").first);
  EXPECT_TRUE(PortsOf(nullptr, "nas").empty());
  EXPECT_EQ(Rerun(nullptr, Background(), "nas"), "");
}

// The app units the gate reads: one this program wrote, one written by
// hand, one the environment's test directory holds instead.
TEST_F(GateTest, AppInstalledReadsTheUnitHeader) {
  // Builds its own gate, because the unit directory has to be set in the configuration. The
  // directory is made first, while cfg still holds the path, as cfg is moved from on the next
  // step.
  ModulesConfig cfg;
  cfg.StatePath = statePath();
  cfg.AppUnitDir = dir_ + "/units";
  cfg.Modules = {ModuleInfo{.ID = "apps", .Name = "Self-hosted"}};
  ASSERT_EQ(::mkdir(cfg.AppUnitDir.c_str(), 0755), 0);
  ModuleGate g(std::move(cfg));
  apps::App trek = *apps::Get("trek");
  apps::App plex = *apps::Get("plex");
  EXPECT_FALSE(g.AppInstalled(trek).first);
  // The header decides, not the file name: the first line marks a unit this program wrote and the
  // second gives the app and its version, here 4.0.
  std::ofstream(dir_ + "/units/zevra-trek.service") << "# Written by the zevra (the Apps module)\n"
                                                       "# zevra-app: trek 4.0 images.invalid/x/trek:4.0\n\n[Unit]\n";
  std::ofstream(dir_ + "/units/zevra-plex.service") << "[Unit]\nDescription=by hand\n";
  auto [ok, in] = g.AppInstalled(trek);
  EXPECT_TRUE(ok);
  EXPECT_EQ(in.Version, "4.0");
  // plex has a unit under the right name but without the header, so it does not count as installed
  // and the record returned stays empty.
  EXPECT_FALSE(g.AppInstalled(plex).first);
  EXPECT_TRUE(g.AppInstalled(plex).second.ID.empty());

  ::setenv("ZEVRA_TEST_APPS_UNIT_DIR", (dir_ + "/elsewhere").c_str(), 1);
  // The gate was built before the variable was set, so the directory is looked up at each call.
  // The one named does not exist, which reads as not installed.
  EXPECT_FALSE(g.AppInstalled(trek).first);
  ::unsetenv("ZEVRA_TEST_APPS_UNIT_DIR");

  EXPECT_TRUE(g.installedApps().empty());
  g.SetInstalledApps([] { return std::vector<std::string>{"trek"}; });
  std::vector<ModuleState> states = g.states(Background());
  ASSERT_EQ(states.size(), 1u);
  // The ids come from the function set just before and appear under the module with the id "apps".
  EXPECT_EQ(states[0].apps, std::vector<std::string>{"trek"});
}

// Through the verb server: a switched-off module's verbs answer
// ENOTENABLED, and a verb in flight finishes before the switch-off does.
TEST_F(GateTest, VerbServerAsksTheGate) {
  // Repeats the drain case with a real socket. One verb is held open by a promise, a second shows
  // the refusal, and Registry and Auditor outlive the server that holds pointers to them.
  auto g = make();
  ASSERT_TRUE(OK(set(*g, "nas", true)));
  server::Registry reg;
  std::promise<void> started, go;
  std::shared_future<void> go_f = go.get_future().share();
  ASSERT_TRUE(reg.Add(server::Verb{.Name = "nas.share.work",
                                    .Module = "nas",
                                    .Summary = "work",
                                    .Run = [&](const Context&, const proto::Request&)
                                        -> base::errors::Result<server::VerbResult> {
                                      started.set_value();
                                      go_f.wait();
                                      return server::VerbResult();
                                    }}).ok());
  ASSERT_TRUE(reg.Add(server::Verb{.Name = "nas.share.list",
                                    .Module = "nas",
                                    .Summary = "list",
                                    .Run = [](const Context&, const proto::Request&)
                                        -> base::errors::Result<server::VerbResult> { return server::VerbResult(); }}).ok());
  auto auditor = server::NewAuditor(dir_ + "/audit.log");
  ASSERT_TRUE(auditor.ok());
  server::Config cfg;
  cfg.SocketPath = dir_ + "/broker.sock";
  // The caller listed is the user this test runs as, since the calls below come from the same
  // process.
  cfg.Callers = {{static_cast<uint32_t>(::getuid()), "nas", ""}};
  cfg.Registry = &reg;
  cfg.Auditor = auditor->get();
  cfg.Enter = EnterSeam(g.get());
  cfg.Logger = base::log::Logger::Discard();
  auto srv = server::New(std::move(cfg));
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  ASSERT_TRUE((*srv)->Listen().ok());
  auto serving = std::async(std::launch::async, [&] { return (*srv)->Serve(); });
  // Each call opens its own connection, so the verb that is held open does not keep the next
  // request waiting. The answer is reduced to its error code, or "ok".
  auto call = [&](const std::string& verb) {
    auto c = base::net::Dial("unix", dir_ + "/broker.sock", 5 * base::time::kSecond);
    EXPECT_TRUE(c.ok());
    std::string body = R"({"id":"1","verb":")" + verb + R"(","actor":{"user":"a"}})";
    EXPECT_TRUE(proto::WriteFrameBody([&](std::string_view d) { return c->Write(d); }, body).ok());
    proto::Response resp;
    EXPECT_TRUE(proto::ReadFrame(*c, resp).ok());
    (void)c->Close();
    return resp.Error ? resp.Error->Code : std::string("ok");
  };
  auto busy = std::async(std::launch::async, [&] { return call("nas.share.work"); });
  // Waits until the verb is running, and so admitted. Without this the switch-off could come
  // first, the verb would be refused and nothing would be drained.
  started.get_future().wait();
  auto off = std::async(std::launch::async, [&] { return set(*g, "nas", false); });
  while (g->Enabled("nas")) std::this_thread::yield();
  // The refusal comes while the earlier verb still runs and the switch has not finished, so it
  // rests on the mark and not on the saved record.
  EXPECT_EQ(call("nas.share.list"), "ENOTENABLED");
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(busy.get(), "ok");
  EXPECT_TRUE(OK(off.get()));
  EXPECT_EQ(call("nas.share.list"), "ENOTENABLED");
  EXPECT_TRUE((*srv)->Close().ok());
  // Serve returns without an error once Close has been called. Waiting for it here ends the
  // serving task before the registry goes.
  EXPECT_TRUE(serving.get().ok());
}

// The names dpkg's status file lists as installed, stanza by stanza: a
// later status line wins, the name may come last, stanzas may be apart by
// several empty lines, and a line past the longest accepted fails the read
// with the stanzas before it given.
TEST(Dpkg, Stanzas) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> want;
    base::errors::Error want_err;  // none: the read succeeds
  };
  // In "states", b has a trailing space in its name and two Status lines; the second wins, so b is
  // listed, while held is not. In "edges", late is found although its Status comes before its
  // Package line. The overlong line has 4194304 characters: a was complete before it and is kept,
  // b is not.
  const Case cases[] = {
      {"states",
       "Package: a\nStatus: install ok installed\n\n"
       "Package: held\nStatus: hold ok installed\n\n"
       "Package: b \nStatus: deinstall ok config-files\nStatus:  install ok installed \n\n"
       "Package: last\nStatus: install ok installed",
       {"a", "b", "last"},
       {}},
      {"edges",
       "\n\nPackage: first\nStatus: install ok installed\n\n\n\n"
       "Package: nostatus\nVersion: 1\n\n"
       "Status: install ok installed\nPackage: late\n\n"
       "Package: unpacked\nStatus: install ok unpacked\n",
       {"first", "late"},
       {}},
      {"overlong line",
       "Package: a\nStatus: install ok installed\n\nPackage: b\nDescription: " + std::string(4 << 20, 'x') +
           "\n\n",
       {"a"},
       base::fs::ErrLineTooLong},
  };
  testsupport::TempDir tmp("modgate-dpkg");
  const std::string dir = tmp.Path();
  const std::string path = dir + "/status";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    auto [set, err] = dpkgInstalled(path);
    if (c.want_err.ok()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // Tested with Is, so the reader may add context such as the path to the error as long as
      // ErrLineTooLong can still be found in it.
      EXPECT_TRUE(base::errors::Is(err, c.want_err)) << err.message();
    }
    EXPECT_EQ(set, c.want);
  }
  // A missing file is an error with an empty set. Callers must look at the error first, since the
  // set alone would read as nothing installed.
  auto [none, missing] = dpkgInstalled(dir + "/nope");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(none.empty());
}

// Runs the verbs straight from the registry, without a socket, server or admission, so these tests
// see only the verbs' own checks and answers.
class VerbsTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    g_ = make();
    ASSERT_TRUE(RegisterModuleVerbs(reg_, {.Gate = g_.get()}).ok());
  }
  // Validate runs before Run and its error ends the call. A failed Result therefore means bad
  // arguments or a failing verb, while a declined switch is a successful Result carrying a
  // problem.
  base::errors::Result<server::VerbResult> call(const char* verb, const std::string& args) {
    const server::Verb* v = reg_.Lookup(verb);
    EXPECT_NE(v, nullptr);
    proto::Request req;
    req.Verb = verb;
    req.Args = json::Raw(args);
    req.Actor = admin();
    if (v->Validate) ZEVRA_RETURN_IF_ERROR(v->Validate(req.Args));
    return v->Run(Background(), req);
  }
  // A member of the derived class, so the gate ends before the log members of GateTest that its
  // logger writes to. reg_ comes after it and goes first, as its verbs use the gate.
  std::unique_ptr<ModuleGate> g_;
  server::Registry reg_;
};

// Checks form only. The ids show the limits: 1 and 17 characters are refused, 2 and 16 accepted.
// An interface name may have 15 characters but not 16, and may not begin with a digit. An IPv4
// address written in IPv6 form is refused.
TEST_F(VerbsTest, ModuleSetArguments) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "args must be an object"},
      {"[1]", "args must be an object"},
      {R"({"id":"nas","enabled":"true"})", "args must be an object"},
      {R"({"id":"n","enabled":true})", "id is not a module id"},
      {R"({"id":"abcdefghijklmnopq","enabled":true})", "id is not a module id"},
      {R"({"id":"a1","enabled":true})", nullptr},
      {R"({"id":"a1","enabled":true,"other":[1]})", nullptr},  // keys it does not name are ignored
      {R"({"id":"abcdefghijklmnop","enabled":true})", nullptr},
      {R"({"id":"nas"})", "enabled is required"},
      {R"({"id":"nas","enabled":null})", "enabled is required"},
      {R"({"id":"nas","enabled":false,"lan":"keep"})", nullptr},
      {R"({"id":"nas","enabled":true,"lan":"KEEP"})", "lan is keep or dhcp"},
      {R"({"id":"router","enabled":true,"lan_iface":"abcdefghijklmno"})", nullptr},
      {R"({"id":"router","enabled":true,"lan_iface":"abcdefghijklmnop"})", "lan_iface is not an interface name"},
      {R"({"id":"router","enabled":true,"lan_iface":"0eth"})", "lan_iface is not an interface name"},
      {R"({"id":"router","enabled":true,"lan_addr":"::ffff:192.168.1.1"})", "lan_addr is not an IPv4 address"},
      {R"({"id":"router","enabled":true,"lan_addr":"192.168.1.1"})", nullptr},
      {R"({"id":"router","enabled":false,"lan_iface":"eth1"})", "lan_iface and lan_addr are for switching Router on"},
  };
  const server::Verb* v = reg_.Lookup("core.modules.set");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->CoreOnly);
  for (const Case& c : cases) {
    // Only Validate is called, so an id such as "a1" passes although no such module exists.
    // Whether it does is answered when the verb runs.
    Error err = v->Validate(json::Raw(c.args));
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << c.args << ": " << err.message();
    } else {
      ASSERT_FALSE(err.ok()) << c.args;
      auto pe = base::errors::As<proto::Error>(err);
      ASSERT_NE(pe, nullptr) << err.message();
      EXPECT_EQ(pe->Code, "EBADARGS");
      EXPECT_EQ(pe->Message, c.error);
    }
  }
}

TEST_F(VerbsTest, ModuleSetRun) {
  // The arguments are well formed, so Validate lets them through. That a LAN port belongs to
  // Router alone is found in Run and comes back as a problem.
  auto r = call("core.modules.set", R"({"id":"nas","enabled":true,"lan_iface":"eth1"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->problem(), "a LAN port is chosen when Router is switched on");
  std::string seen_iface;
  g_->SetHooks("router", ModuleHooks{.EnableFirst = [&](const Context& ctx, const proto::Actor&) {
                                       seen_iface = OptionsOf(ctx)->LanIface + "/" + OptionsOf(ctx)->LanAddr;
                                       return Error();
                                     }});
  r = call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth1","lan_addr":"192.168.8.1"})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->declined());
  EXPECT_EQ(seen_iface, "eth1/192.168.8.1");
  // A plain repeat would be accepted as no change. With a LAN port given that would drop the
  // choice silently, so the verb declines instead.
  r = call("core.modules.set", R"({"id":"router","enabled":true,"lan_iface":"eth1"})");
  EXPECT_EQ(r->problem(), "Router is on already; switch it off first to choose another LAN port");

  // The busy text is put in front of "; wait for it to finish", so it has to read as the start of
  // a sentence. An empty text means not busy.
  g_->SetBusy([](const std::string& id) { return id == "nas" ? std::string("Shares is being installed") : ""; });
  r = call("core.modules.set", R"({"id":"nas","enabled":true})");
  EXPECT_EQ(r->problem(), "Shares is being installed; wait for it to finish");
  EXPECT_FALSE(g_->Enabled("nas"));

  r = call("core.modules.state", "");
  ASSERT_TRUE(r.ok());
  auto text = r->Encode();
  ASSERT_TRUE(text.ok());
  // States are sorted by id and dhcp is the first in the fixture. rfind from position 0 gives 0
  // only when the text begins with the pattern.
  EXPECT_EQ(text->text().rfind(R"({"modules":[{"id":"dhcp",)", 0), 0u) << text->text();
}

TEST_F(VerbsTest, ProfileAnsweredOnceAndRemembered) {
  g_->InitProfile(false);
  EXPECT_TRUE(g_->ProfilePending());
  // Apps, NAS or Router on answers the question by itself, while they are on.
  ASSERT_TRUE(OK(set(*g_, "nas", true)));
  EXPECT_FALSE(g_->ProfilePending());
  ASSERT_TRUE(OK(set(*g_, "nas", false)));
  // Switching nas on hid the question but did not store an answer, so it returns once nas is off.
  EXPECT_TRUE(g_->ProfilePending());

  auto bad = call("core.profile.answer", R"({"choice":"router"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::errors::As<proto::Error>(bad.error())->Message, "choice is \"later\"");
  ASSERT_TRUE(call("core.profile.answer", R"({"choice":"later"})").ok());
  EXPECT_FALSE(g_->ProfilePending());
  // Called on the gate, since the verb accepts only "later". The second answer reports success and
  // changes nothing, so a repeated request does no harm.
  ASSERT_TRUE(g_->answerProfile("router", "someone else").ok());  // a second answer keeps the first
  auto text = base::fs::ReadFile(dir_ + "/modules/profile.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind(R"({"state":"done","choice":"later","by":"alice","at":")", 0), 0u) << *text;

  // Remembered across a restart.
  auto again = make();
  // A second gate over the same directory reads the stored answer and no longer asks.
  again->InitProfile(false);
  EXPECT_FALSE(again->ProfilePending());
  auto st = call("core.profile.state", "");
  EXPECT_EQ(st->Encode()->text(), R"({"pending":false})");
}

// Decides what a first start finds: a new machine is asked, while a router or a machine with state
// entries is taken as answered and the reason is stored. A profile file that makes no sense is not
// asked about and is left as it was.
TEST_F(VerbsTest, ProfileStartCases) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    bool router;
    bool state_entries;
    bool pending;
    const char* by;
  } cases[] = {
      {"new machine", nullptr, false, false, true, ""},
      {"already a router", nullptr, true, false, false, "already a router when 1.98.0 was installed"},
      {"in use", nullptr, false, true, false, "already in use when 1.98.0 was installed"},
      {"unreadable", R"({"state":"maybe"})", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind. Otherwise its profile.json would be read as an
    // answer already given.
    std::filesystem::remove_all(dir_ + "/modules");
    std::filesystem::create_directories(dir_ + "/modules");
    if (c.file != nullptr) std::ofstream(dir_ + "/modules/profile.json") << c.file;
    // "fw" is not in the fixture's table, yet it makes the machine count as in use: what matters
    // is that the file has an entry, not that its module is known.
    if (c.state_entries) std::ofstream(statePath()) << R"({"modules":{"fw":{"enabled":true}}})";
    auto g = make();
    g->InitProfile(c.router);
    EXPECT_EQ(g->ProfilePending(), c.pending);
    auto text = base::fs::ReadFile(dir_ + "/modules/profile.json");
    ASSERT_TRUE(text.ok());
    if (c.file != nullptr) {
      // The bytes must be the same afterwards: writing over a file that could not be understood
      // would lose whatever it held.
      EXPECT_EQ(*text, c.file);  // not rewritten
    } else if (*c.by != '\0') {
      EXPECT_NE(text->find(c.by), std::string::npos) << *text;
    }
  }
}

}  // namespace
}  // namespace zevra::broker::modgate
