// The machine install verbs over fixture trees for /sys, /proc and /run,
// with a real job runner whose install daemon is an in-process one running
// the stand-in zevractl of tests/fixtures/bin: no disk is ever touched.
#include "internal/install/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/base/fs/file.h"
#include "internal/install/fixture_test.h"
#include "internal/installer/local.h"
#include "internal/testsupport/wait.h"

namespace zevra::install {
namespace {

using base::context::Background;

// The accented cases need the C.UTF-8 locale; with ASCII folding alone "éclair kelvin" would not
// match. Folding changes case only, so "eclair" without its accent must fail.
TEST(MachineWords, ConfirmingADisk) {
  const Disk padded{.Name = "sdb", .Model = "  EXAMPLE   DISK\t1 "};
  const Disk bare{.Name = "sdc"};
  const Disk accented{.Name = "sdd", .Model = "ÉCLAIR Kelvin"};
  EXPECT_EQ(machineWord(padded), "EXAMPLE DISK 1");
  EXPECT_EQ(machineWord(bare), "sdc");
  // Holds a reference to the disk, so the disks above must live as long as the table.
  struct Case {
    std::string typed;
    const Disk& disk;
    bool ok;
  } cases[] = {
      {"EXAMPLE DISK 1", padded, true}, {" example disk 1 ", padded, true}, {"Example\tDisk  1", padded, true},
      {"EXAMPLE DISK", padded, false},  {"EXAMPLEDISK1", padded, false},    {"", padded, false},
      {"sdc", bare, true},              {"SDC", bare, true},                {"sdb", bare, false},
      {"éclair kelvin", accented, true}, {"ÉCLAIR \u212Aelvin", accented, true}, {"eclair kelvin", accented, false},
  };
  for (const Case& c : cases) EXPECT_EQ(machineConfirmed(c.typed, c.disk), c.ok) << c.typed;
}

// Calls the verbs through a registry, as bound requests, against four disks and an optical drive.
// The verbs look again on each call, so a test can change what the machine boots from after SetUp.
class MachineVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    // Of the four disks sdb is the plain good target. The stick sdc has a partition to boot from,
    // and sdd is both too small and without a model, so its confirming word is its name.
    m_.disk({.name = "sda", .bytes = int64_t{238} << 30, .model = "INTERNAL SSD", .parts = {"sda1"}, .dev = "8:0"});
    // The odd size checks rounding, as 465.8 shows up as 466GB in the step's text. The model's
    // extra spaces check collapsing.
    m_.disk({.name = "sdb", .bytes = static_cast<int64_t>(465.8 * (1 << 30)), .model = " EXAMPLE  DISK 1 ",
             .dev = "8:16"});
    m_.disk({.name = "sdc", .bytes = int64_t{8} << 30, .model = "USB STICK", .removable = true, .parts = {"sdc1"},
             .dev = "8:32"});
    m_.disk({.name = "sdd", .bytes = int64_t{2} << 30, .dev = "8:48"});
    m_.device("sr0", "11:0");
    m_.write("zevra.conf", "# the live system's configuration\n");
    installer::Config lc;
    // The tool comes from the source tree, which is why the tests skip when ZEVRA_SOURCE_DIR is
    // unset.
    lc.Machine.Zevractl = std::string(src) + "/tests/fixtures/bin/zevractl";
    lc.Machine.Conf = m_.path("zevra.conf");
    lc.KillAfter = 5 * base::time::kSecond;
    lc.Logger = base::log::Logger::Discard();
    lc.defaults();
    broker::install::InstallConfig ic;
    ic.StateDir = m_.path("db");
    ic.Ops = std::make_shared<installer::Local>(std::move(lc));
    ic.Logger = base::log::Logger::Discard();
    in_ = broker::install::NewInstaller(std::move(ic), nullptr);
    ASSERT_TRUE(RegisterMachineVerbs(reg_, {.Roots = m_.roots(), .Installer = in_.get()}).ok());
    ::setenv("ZEVRA_ZEVRACTL_LOG", m_.path("zevractl.log").c_str(), 1);
  }
  // The installer goes first, so a job still running ends before its variables are removed. The
  // environment belongs to the whole process and would otherwise carry over into the next test.
  void TearDown() override {
    in_.reset();
    for (const char* v : {"ZEVRA_ZEVRACTL_LOG", "ZEVRA_ZEVRACTL_LINES", "ZEVRA_ZEVRACTL_EXIT", "ZEVRA_ZEVRACTL_HOLD"}) {
      ::unsetenv(v);
    }
  }
  // Gives one string for every outcome: "CODE: message" when the arguments do not bind, the bare
  // message when Run fails, and otherwise the answer's JSON. A declined call is an answer, not an
  // error. The verb must be registered in reg.
  std::string call(broker::server::Registry& reg, const std::string& verb, const std::string& args) {
    const broker::server::Verb* v = reg.Lookup(verb);
    broker::proto::Request req;
    req.Verb = verb;
    req.Args = base::json::Raw(args);
    req.Actor.User = "alice";
    base::errors::Result<broker::server::BoundCall> bound = v->Bind(req.Args);
    if (!bound.ok()) {
      const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(bound.error());
      return pe == nullptr ? bound.error().message() : pe->Code + ": " + pe->Message;
    }
    base::errors::Result<broker::server::VerbResult> r = bound->Run(Background(), req);
    return r.ok() ? r->Encode()->text() : r.error().message();
  }
  std::string call(const std::string& verb, const std::string& args) { return call(reg_, verb, args); }
  // Both values are pasted into the JSON unescaped, so they must not hold a bare quote or
  // backslash.
  std::string install(const std::string& disk, const std::string& confirm) {
    return call("core.machine.install", R"({"disk":")" + disk + R"(","confirm":")" + confirm + R"("})");
  }
  // The problem must be given as it looks inside JSON, with quotes already escaped.
  static std::string declined(const std::string& problem) { return R"({"ok":false,"problem":")" + problem + "\"}"; }
  // Needs a job to have been started, since it reads Current without a value to fall back on.
  broker::install::Job finished() {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::optional<broker::install::Job> j = in_->Current();
      return j && j->State != "running";
    }));
    return *in_->Current();
  }

  // Declared first and so destroyed last: the installer keeps its state in this temporary tree.
  FixtureMachine m_;
  std::unique_ptr<broker::install::Installer> in_;
  broker::server::Registry reg_;
};

// The root is on 8:1, which is sda1 because partitions count on from sda's 8:0, so the whole disk
// sda must come out as the one in use.
TEST_F(MachineVerbs, AnInstalledMachine) {
  m_.rootOn("8:1");
  // Even an empty object counts as arguments here; only an absent value is accepted.
  EXPECT_EQ(call("core.machine.state", "{ }"), "EBADARGS: takes no arguments");
  const std::string state = call("core.machine.state", "");
  // A find from the back limited to position 0 tests for a prefix. The byte count is 238 times
  // 2^30.
  EXPECT_EQ(state.rfind(R"({"live":false,"disks":[{"name":"sda","path":"/dev/sda","model":"INTERNAL SSD","size":"238GB",)"
                        R"("bytes":255550554112,"removable":false,"partitions":1,"confirm":"INTERNAL SSD",)"
                        R"("running_from":true,"refused":"This machine is running from it."},)",
                        0),
            0u)
      << state;
  EXPECT_NE(state.find(R"("name":"sdd","path":"/dev/sdd","model":"","size":"2GB","bytes":2147483648,"removable":false,)"
                       R"("partitions":0,"confirm":"sdd","running_from":false,)"
                       R"("refused":"It is too small: an install needs at least 4GB."})"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("marked":true)"), std::string::npos) << state;
  // The disk and the word are both right, so only the missing live image can be the reason.
  EXPECT_EQ(install("sdb", "EXAMPLE DISK 1"),
            declined("this machine is installed already; it runs the live image only from the USB stick"));
}

// Each call passes the checks before the one it is meant to meet, so a change in their order shows
// up as a different message.
TEST_F(MachineVerbs, RefusalsInOrder) {
  EXPECT_EQ(install("/dev/sda", ""), "EBADARGS: args must name a disk");
  EXPECT_EQ(install("SDA", ""), "EBADARGS: args must name a disk");
  EXPECT_EQ(call("core.machine.install", "[]"), "EBADARGS: args must name a disk");
  EXPECT_EQ(call("core.machine.install", R"({"confirm":"x"})"), "EBADARGS: args must name a disk");

  // Without an installer both verbs still register, and the install is declined before the disks
  // are read.
  broker::server::Registry none;
  ASSERT_TRUE(RegisterMachineVerbs(none, {.Roots = m_.roots()}).ok());
  EXPECT_EQ(call(none, "core.machine.install", R"({"disk":"sdb","confirm":"EXAMPLE DISK 1"})"),
            declined("the installer is not running"));
  broker::server::Registry broken;
  // The missing sys directory makes the look fail. The wrong word "x" does not matter, as it is
  // never compared.
  ASSERT_TRUE(RegisterMachineVerbs(broken, {.Roots = {.Proc = m_.path("proc"), .Sys = m_.path("nosys"), .Run = "x"},
                                            .Installer = in_.get()})
                  .ok());
  EXPECT_EQ(call(broken, "core.machine.install", R"({"disk":"sdb","confirm":"x"})")
                .rfind(R"({"ok":false,"problem":"the disks could not be read: )", 0),
            0u);
  EXPECT_EQ(call(broken, "core.machine.state", "").rfind(R"({"live":false,"problem":"the disks could not be read: )", 0),
            0u);

  // Running from an optical drive: the stick cannot be told apart.
  m_.liveFrom("/dev/sr0");
  EXPECT_NE(call("core.machine.state", "").find(R"("marked":false)"), std::string::npos);
  EXPECT_EQ(install("sdb", "EXAMPLE DISK 1"),
            declined("the USB stick this machine runs from could not be told apart from the other disks, so nothing is "
                     "installed from here; use `zevractl install` on its console"));

  m_.liveFrom("/dev/sdc1");
  // The word is right, yet the stick is refused: booting from the partition sdc1 protects all of
  // sdc.
  EXPECT_EQ(install("sdc", "USB STICK"),
            declined("/dev/sdc is the device this machine booted from. Installing onto it would destroy the installer "
                     "part way through and leave nothing that boots"));
  // The empty word would fail too, but the unknown disk is reported first. The backslashes stand
  // for the escaped quotes in the JSON answer.
  EXPECT_EQ(install("sdx", ""), declined("there is no disk called \\\"sdx\\\" here"));
  EXPECT_EQ(install("sdd", "sdd"), declined("/dev/sdd is 2GB, and an install needs at least 4GB"));
  EXPECT_EQ(install("sdb", ""), declined("type EXAMPLE DISK 1 to confirm the disk; nothing was done"));
  // Another disk's model does not confirm this one.
  EXPECT_EQ(install("sdb", "INTERNAL SSD"), declined("type EXAMPLE DISK 1 to confirm the disk; nothing was done"));
  // None of the refusals above may have started a job or run the tool.
  EXPECT_FALSE(in_->Current().has_value());
  EXPECT_FALSE(std::filesystem::exists(m_.path("zevractl.log")));
}

TEST_F(MachineVerbs, TheInstallJob) {
  m_.liveFrom("/dev/sdc1");
  ::setenv("ZEVRA_ZEVRACTL_LINES", "30", 1);
  // A leading space and lower case are enough to confirm, which carries the folding rules through
  // the whole verb.
  const std::string started = install("sdb", " example disk 1");
  EXPECT_EQ(started.rfind(R"({"ok":true,"job":{)", 0), 0u) << started;
  const broker::install::Job j = finished();
  EXPECT_EQ(j.State, "done");
  EXPECT_EQ(j.Module, "machine");
  EXPECT_EQ(j.Disk, "sdb");
  EXPECT_EQ(j.Name, "This machine");
  EXPECT_EQ(j.By, "alice");
  ASSERT_EQ(j.Steps.size(), 1u);
  EXPECT_EQ(j.Steps[0].Text, "Installing onto EXAMPLE DISK 1 (/dev/sdb, 466GB)");
  EXPECT_EQ(j.Steps[0].Detail, "step 30 of 30 onto /dev/sdb");
  // Comparing the whole log proves a single run, and that the tool was given the disk's name to
  // confirm, not the typed model.
  EXPECT_EQ(base::fs::ReadFile(m_.path("zevractl.log")).value_or(""),
            "zevractl -f " + m_.path("zevra.conf") + " install /dev/sdb --confirm sdb\n");
  // A finished job is still reported.
  EXPECT_NE(call("core.machine.state", "").find(R"("job":{)"), std::string::npos);

  ::setenv("ZEVRA_ZEVRACTL_LINES", "0", 1);
  ::setenv("ZEVRA_ZEVRACTL_EXIT", "3", 1);
  // A finished job does not block another install onto the same disk.
  ASSERT_NE(install("sdb", "EXAMPLE DISK 1").find(R"("ok":true)"), std::string::npos);
  // Current must already show the new job here; the earlier one, being done, would end the wait at
  // once.
  const broker::install::Job failed = finished();
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Problem, "the install did not finish: exit status 3");
  EXPECT_EQ(failed.Steps[0].State, "failed");
}

TEST_F(MachineVerbs, TheToolStopsWithTheJob) {
  m_.liveFrom("/dev/sdc1");
  ::setenv("ZEVRA_ZEVRACTL_HOLD", "1", 1);
  ASSERT_NE(install("sdb", "EXAMPLE DISK 1").find(R"("ok":true)"), std::string::npos);
  // Waits for the tool's own output, so the second install and the stop below meet a tool that is
  // really running.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::optional<broker::install::Job> j = in_->Current();
    return j && j->Steps[0].Detail == "waiting to be stopped";
  }));
  EXPECT_EQ(install("sdb", "EXAMPLE DISK 1"), declined("This machine is already being installed; wait for it to finish"));
  // The broker stops: the job's context ends, and the tool gets SIGTERM.
  in_.reset();
  // The log is read without waiting, so destroying the installer must not return before the tool
  // has noted its stop.
  EXPECT_NE(base::fs::ReadFile(m_.path("zevractl.log")).value_or("").find("\nstopped\n"), std::string::npos);
}

}  // namespace
}  // namespace zevra::install
