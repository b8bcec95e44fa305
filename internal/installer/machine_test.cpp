// The machine install with the stand-in zevractl of tests/fixtures/bin,
// which touches no disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "internal/base/fs/file.h"
#include "internal/installer/local.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::installer {
namespace {

using base::context::Background;

// An empty problem means the request is accepted. The rows with a bad disk name repeat it as the
// confirmation, so only the name check can refuse them; 33 letters is one over the limit, and
// "SDB" shows that the confirmation is compared case by case.
TEST(MachineRequest, Check) {
  struct Case {
    MachineRequest r;
    const char* problem;
  } cases[] = {
      {{"install", "sdb", "sdb"}, ""},
      {{"install", "nvme0n1", "nvme0n1"}, ""},
      {{"erase", "sdb", "sdb"}, "the installer does not \"erase\" a machine"},
      {{"", "sdb", "sdb"}, "the installer does not \"\" a machine"},
      {{"install", "/dev/sdb", "/dev/sdb"}, "that is not a disk's name"},
      {{"install", "sd-b", "sd-b"}, "that is not a disk's name"},
      {{"install", "s", "s"}, "that is not a disk's name"},
      {{"install", "1sda", "1sda"}, "that is not a disk's name"},
      {{"install", std::string(33, 'a'), std::string(33, 'a')}, "that is not a disk's name"},
      {{"install", "sdb", "SDB"}, "the disk named to confirm is not the one chosen"},
      {{"install", "sdb", ""}, "the disk named to confirm is not the one chosen"},
  };
  for (const Case& c : cases) {
    const Error err = Check(c.r);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem) << c.r.Op << " " << c.r.Disk;
  }
}

// Gives each test its own Local around the fixture zevractl. Environment variables tell the tool
// how many lines to print, how to exit and whether to wait, and where to log its calls.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    std::ofstream(tmp_.File("zevra.conf")) << "# the machine's configuration\n";
    Config c;
    c.Machine.Zevractl = std::string(src) + "/tests/fixtures/bin/zevractl";
    c.Machine.Conf = tmp_.File("zevra.conf");
    // Leaves the tool time to act on the stop and log it before it would be killed.
    c.KillAfter = 5 * base::time::kSecond;
    c.Logger = base::log::Logger::Discard();
    // Comes after the fields above, since it fills only those still empty.
    c.defaults();
    local_ = std::make_unique<Local>(std::move(c));
    ::setenv("ZEVRA_ZEVRACTL_LOG", tmp_.File("zevractl.log").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left set would steer the tests
    // that run later.
    for (const char* v : {"ZEVRA_ZEVRACTL_LOG", "ZEVRA_ZEVRACTL_LINES", "ZEVRA_ZEVRACTL_EXIT", "ZEVRA_ZEVRACTL_HOLD"}) {
      ::unsetenv(v);
    }
  }
  // The lines are stored while the install runs, and the stop test reads them from another thread
  // at the same time. Both sides therefore take mu_, and progress() hands out a copy.
  Progress recorder() {
    return [this](const std::string& line) {
      std::lock_guard l(mu_);
      progress_.push_back(line);
    };
  }
  std::vector<std::string> progress() {
    std::lock_guard l(mu_);
    return progress_;
  }

  testsupport::TempDir tmp_{"zevra-machine"};
  std::unique_ptr<Local> local_;
  std::mutex mu_;
  std::vector<std::string> progress_;
};

TEST_F(MachineTest, ProgressAndTheLastTwelveLines) {
  ::setenv("ZEVRA_ZEVRACTL_LINES", "30", 1);
  auto [out, err] = local_->Machine(Background(), {"install", "sdb", "sdb"}, recorder());
  ASSERT_TRUE(err.ok()) << err.message();
  const std::vector<std::string> seen = progress();
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen[0], "step 1 of 30 onto /dev/sdb");
  EXPECT_EQ(seen[1], "step 2 of 30 onto /dev/sdb");
  std::string want;
  // Progress sees all 30 lines, but the answer keeps the last 12, which are steps 19 to 30.
  for (int i = 19; i <= 30; ++i) want += (i > 19 ? "\n" : "") + std::string("step ") + std::to_string(i) + " of 30 onto /dev/sdb";
  EXPECT_EQ(out, want);
  // Comparing the whole log checks the exact arguments and also that the tool ran just once.
  EXPECT_EQ(base::fs::ReadFile(tmp_.File("zevractl.log")).value_or(""),
            "zevractl -f " + tmp_.File("zevra.conf") + " install /dev/sdb --confirm sdb\n");
}

TEST_F(MachineTest, Failures) {
  ::setenv("ZEVRA_ZEVRACTL_LINES", "0", 1);
  ::setenv("ZEVRA_ZEVRACTL_EXIT", "3", 1);
  // With no output there is no last line to quote, so the message falls back to the exit status.
  // The null progress shows that a caller need not listen.
  auto [out, err] = local_->Machine(Background(), {"install", "sdb", "sdb"}, nullptr);
  EXPECT_EQ(err.message(), "the install did not finish: exit status 3");
  EXPECT_EQ(out, "");

  ::setenv("ZEVRA_ZEVRACTL_LINES", "2", 1);
  std::tie(out, err) = local_->Machine(Background(), {"install", "sdb", "sdb"}, nullptr);
  EXPECT_EQ(err.message(), "the install did not finish: the install onto /dev/sdb failed (a stand-in told to fail)");

  // A bad request runs nothing.
  std::tie(out, err) = local_->Machine(Background(), {"install", "sdb", "sdc"}, nullptr);
  EXPECT_EQ(err.message(), "the disk named to confirm is not the one chosen");
  // A refused request returns its reason as the output as well as the error.
  EXPECT_EQ(out, err.message());
  EXPECT_EQ(base::fs::ReadFile(tmp_.File("zevractl.log")).value_or("").find("sdc"), std::string::npos);
}

TEST_F(MachineTest, AnEndedContextStopsTheTool) {
  ::setenv("ZEVRA_ZEVRACTL_HOLD", "1", 1);
  base::context::Scoped ctx(base::context::WithCancel(Background()));
  std::thread stopper([&] {
    // Waits until the tool itself says it is waiting, so the cancel meets a running install and
    // not one that has yet to start.
    EXPECT_TRUE(testsupport::WaitFor([&] {
      const std::vector<std::string> p = progress();
      return !p.empty() && p.back() == "waiting to be stopped";
    }));
    ctx.Cancel();
  });
  auto [out, err] = local_->Machine(ctx, {"install", "sdb", "sdb"}, recorder());
  stopper.join();
  // The tool's last line, not the context's error, ends up in the message. The log entry below
  // shows that the tool handled the stop itself and was not simply killed.
  EXPECT_EQ(err.message(), "the install did not finish: install stopped");
  EXPECT_NE(base::fs::ReadFile(tmp_.File("zevractl.log")).value_or("").find("\nstopped\n"), std::string::npos);
}

}  // namespace
}  // namespace zevra::installer
