// The restore switcher over a real module gate and an in-process
// installer that runs the recording apt-get and dpkg of tests/fixtures/bin.
#include "internal/broker/backup/switcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::broker::backup {
namespace {

using base::context::Background;
using modgate::ModuleInfo;
using zevra::backup::ModulePlan;
using Modules = std::map<std::string, bool>;

// app needs lib and keeper needs held, for refusals and for switches that bring another module
// along; web is the one with a package; x and y stand alone; old is forced off.
std::vector<ModuleInfo> fixtureModules() {
  return {
      {.ID = "base", .Base = true},
      {.ID = "lib", .Name = "Library", .DefaultOff = true},
      {.ID = "app", .Name = "App", .Requires = {"lib"}, .DefaultOff = true},
      {.ID = "keeper", .Name = "Keeper", .Requires = {"held"}, .DefaultOff = true},
      {.ID = "held", .Name = "Held", .DefaultOff = true},
      {.ID = "web", .Name = "Web", .Packages = {"nginx"}, .DefaultOff = true},
      {.ID = "x", .Name = "X", .DefaultOff = true},
      {.ID = "y", .Name = "Y", .DefaultOff = true},
      {.ID = "old", .Name = "Old", .ForcedOff = true},
  };
}

class SwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    // A skip here leaves the three pointers null; TearDown still runs, and its resets do nothing
    // then.
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin";
    // The status file lists one package, other, so web's nginx counts as missing.
    std::ofstream(tmp_.File("status")) << "Package: other\nStatus: install ok installed\n";
    ::setenv("ZEVRA_APT_LOG", tmp_.File("apt.log").c_str(), 1);
    ::setenv("ZEVRA_DPKG_STATUS", tmp_.File("status").c_str(), 1);
    ::setenv("ZEVRA_DPKG_LOG", tmp_.File("dpkg.log").c_str(), 1);
    modgate::ModulesConfig mc;
    mc.StatePath = tmp_.File("db/state.json");
    mc.Modules = fixtureModules();
    mc.DpkgStatus = tmp_.File("status");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    ::mkdir(rc_.WorkDir.c_str(), 0700);
    ::mkdir(rc_.snapshotDir().c_str(), 0700);
    sw_ = std::make_unique<RestoreModules>(gate_.get(), rc_, base::log::Logger("", [this](std::string_view line) {
                                             // The last test logs from the thread of Run while the
                                             // test reads, hence the lock here and in logText.
                                             std::lock_guard l(mu_);
                                             log_ += line;
                                           }));
    // Shortens the pause in waitIdle from a second, so that install jobs do not slow the tests.
    sw_->Wait = 10 * base::time::kMillisecond;
  }
  void TearDown() override {
    // Users go before what they point to: the switcher holds bare pointers to the installer and
    // the gate, and the installer is built on the gate.
    sw_.reset();
    inst_.reset();
    gate_.reset();
    for (const char* v : {"ZEVRA_APT_LOG", "ZEVRA_DPKG_STATUS", "ZEVRA_DPKG_LOG", "ZEVRA_APT_FAIL"}) ::unsetenv(v);
  }
  // Kept out of SetUp, so that a test can first run a pass with no installer.
  void withInstaller() {
    install::InstallConfig c;
    c.StateDir = tmp_.File("db");
    c.WorkDir = tmp_.File("work");
    c.Spool = tmp_.File("spool/bundle.tar.gz");
    c.PolicyRcd = tmp_.File("policy-rc.d");
    c.OSRelease = tmp_.File("os-release");
    c.AptGet = bin_ + "/apt-get";
    c.AptCache = bin_ + "/apt-cache";
    c.Dpkg = bin_ + "/dpkg";
    c.Logger = base::log::Logger::Discard();
    inst_ = install::NewInstaller(std::move(c), gate_.get());
    sw_->SetInstaller(inst_.get());
  }
  // Goes through the gate directly, with no plan, to set the state a restore starts from.
  void on(const std::string& id) { ASSERT_TRUE(modgate::OK(gate_->setWith(Background(), id, true, {}, {}))); }
  // Writes the plan file as a restore would, replacing the one before.
  void plan(Modules want, Modules before, const std::string& state = "apply") {
    ModulePlan p{.Want = std::move(want), .Before = std::move(before), .State = state};
    ASSERT_TRUE(zevra::backup::SaveModulePlan(rc_, &p).ok());
  }
  ModulePlan saved() { return zevra::backup::LoadModulePlan(rc_).value().value(); }
  std::string logText() {
    std::lock_guard l(mu_);
    return log_;
  }

  testsupport::TempDir tmp_{"zevra-switcher"};
  // Built from tmp_, so it has to stay declared after it.
  zevra::backup::RestoreConfig rc_{.WorkDir = tmp_.File("restore")};
  std::string bin_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<install::Installer> inst_;
  std::unique_ptr<RestoreModules> sw_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(SwitcherTest, SweepsSwitchOffWhatOthersNeedLast) {
  on("app");  // and lib with it
  on("keeper");
  ASSERT_TRUE(gate_->Enabled("lib"));
  // The ids go in sorted order: app goes off, held is refused because keeper is on, then lib can
  // go since app is off. The second sweep has held alone, and as 1 < 1 is false the refusal is
  // recorded.
  plan({{"lib", false}, {"app", false}, {"held", false}, {"old", true}},
       {{"lib", true}, {"app", true}, {"held", true}, {"keeper", true}, {"old", false}});
  sw_->Pass(Background());
  EXPECT_FALSE(gate_->Enabled("lib"));
  EXPECT_FALSE(gate_->Enabled("app"));
  // Keeper stays on, so Held cannot go; the forced-off module is passed over.
  EXPECT_TRUE(gate_->Enabled("held"));
  ModulePlan p = saved();
  EXPECT_EQ(p.State, "applied");
  ASSERT_EQ(p.Problems.size(), 1u) << json::Marshal(p.Problems).value_or("");
  EXPECT_EQ(p.Problems.at("held").rfind("not switched: Held is needed by Keeper", 0), 0u) << p.Problems.at("held");
  EXPECT_NE(logText().find("restore: the modules are as the backup has them; held: not switched: Held is needed by "),
            std::string::npos)
      << logText();
  // Old is under on although it stayed off, since State compares Want with Before and does not ask
  // the gate; keeper is not in Want and so is not listed.
  const std::string report = json::Marshal(*sw_->State()).value_or("");
  // The report tells the plan by display names, whatever came of it.
  EXPECT_EQ(report.rfind(
                R"({"state":"applied","on":["Old"],"off":["App","Held","Library"],"problems":{"Held":"not switched: )", 0),
            0u)
      << report;
}

TEST_F(SwitcherTest, AnUndoDuringSwitchingIsTakenUpBeforeTheNextModule) {
  // Switching x on undoes the restore, as the undo verb would meanwhile.
  gate_->SetHooks("x", {.EnableFirst = [this](const base::context::Context&, const proto::Actor&) {
                    return zevra::backup::planUndo(rc_);
                  }});
  // x comes before y, so the hook writes "undo" during the first switch and planChanged sees it
  // before y. switchTo returns true, Pass reloads the plan and goes to Before: x off, y as it is,
  // and app on.
  plan({{"x", true}, {"y", true}}, {{"x", false}, {"y", false}, {"app", true}});
  sw_->Pass(Background());
  EXPECT_FALSE(gate_->Enabled("x"));
  EXPECT_FALSE(gate_->Enabled("y"));  // never switched on
  EXPECT_EQ(saved().State, "undone");
  EXPECT_NE(logText().find("restore undone: the modules are as they were before it"), std::string::npos) << logText();
  // Going back lists what was on before, switched back on or never named.
  EXPECT_EQ(json::Marshal(*sw_->State()).value_or(""), R"({"state":"undone","on":["App"],"off":["X","Y"],"problems":{}})");
}

TEST_F(SwitcherTest, InstallsWhatAModuleLacks) {
  plan({{"web", true}}, {{"web", false}});
  sw_->Pass(Background());  // no installer yet
  EXPECT_EQ(saved().Problems.at("web"), "not switched: its packages (nginx) cannot be installed from here");

  withInstaller();
  ::setenv("ZEVRA_APT_FAIL", "install", 1);
  // Written anew for each round, because the pass before left the plan "applied" and Pass leaves
  // such a plan alone.
  plan({{"web", true}}, {{"web", false}});
  sw_->Pass(Background());
  EXPECT_FALSE(gate_->Enabled("web"));
  EXPECT_EQ(saved().Problems.at("web"),
            "not switched: installing failed: the stand-in was told to fail install (the Modules page has the steps, "
            "and Retry)");
  EXPECT_NE(logText().find("restore: installing nginx for web"), std::string::npos);

  ::unsetenv("ZEVRA_APT_FAIL");
  plan({{"web", true}}, {{"web", false}});
  sw_->Pass(Background());
  // The install job turned web on; switchTo makes no switch of its own for a module that lacks
  // packages.
  EXPECT_TRUE(gate_->Enabled("web"));
  EXPECT_TRUE(saved().Problems.empty());
  EXPECT_EQ(saved().State, "applied");
}

TEST_F(SwitcherTest, RunTakesAKickAfterItsFirstPass) {
  plan({{"x", true}}, {{"x", false}});
  base::context::Scoped ctx{base::context::WithCancel(Background())};
  std::thread run([&] { sw_->Run(ctx.ctx(), base::time::Duration()); });
  // Waits for the log line, not for the gate: Pass logs after saving "applied", so the undo
  // written below cannot be overwritten by that save.
  EXPECT_TRUE(testsupport::WaitFor([&] { return logText().find("as the backup has them") != std::string::npos; }));
  EXPECT_TRUE(gate_->Enabled("x"));
  ASSERT_TRUE(zevra::backup::planUndo(rc_).ok());
  // The kick follows the saved undo, or the pass it starts could find the plan still "applied" and
  // do nothing.
  sw_->Kick();
  EXPECT_TRUE(testsupport::WaitFor([&] { return logText().find("restore undone") != std::string::npos; }));
  EXPECT_FALSE(gate_->Enabled("x"));
  // Run returns only when its context ends, so join would hang without this.
  ctx.Cancel();
  run.join();
  // No plan: no report; a damaged one reports its error.
  std::ofstream(rc_.planPath()) << "{";
  EXPECT_NE(json::Marshal(*sw_->State()).value_or("").find(R"({"problem":"the restore's module plan)"),
            std::string::npos);
  ::unlink(rc_.planPath().c_str());
  EXPECT_FALSE(sw_->State().has_value());
}

}  // namespace
}  // namespace zevra::broker::backup
