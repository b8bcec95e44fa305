// Apt jobs against the recording apt-get of tests/fixtures/bin, and the hold
// on services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/installer/local.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

using base::context::Background;
using testsupport::TempDir;

// The file's bytes; "" when it cannot be read.
std::string readFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// Each row is one request with the exact message Check gives for it. Where a request breaks two
// rules, the message shows which is tested first: a remove from a bundle is refused for its
// source, not for its packages.
TEST(AptRequest, CheckRefusals) {
  // One more than the 64 that CheckPackages allows. The names are all alike and valid, so only the
  // count can be the cause of the refusal.
  const std::vector<std::string> many(65, "curl");
  struct row {
    AptRequest req;
    std::string want;  // empty: accepted
  };
  const std::vector<row> rows = {
      {{.Kind = "install", .Packages = {"curl"}}, ""},
      {{.Kind = "install", .Source = "bundle", .Packages = {"curl", "g++"}}, ""},
      {{.Kind = "update"}, ""},
      {{.Kind = "update", .Source = "internet"}, ""},
      {{.Kind = "install", .Source = "usb", .Packages = {"curl"}}, "packages come from the internet or a bundle, not \"usb\""},
      {{.Kind = "update", .Packages = {"curl"}}, "an update names no packages"},
      {{.Kind = "update", .Simulate = true}, "an update names no packages"},
      {{.Kind = "remove", .Source = "bundle", .Packages = {"curl"}}, "nothing is removed through a bundle"},
      {{.Kind = "remove", .Source = "internet"}, "no packages named"},
      {{.Kind = "purge", .Packages = many}, "too many packages named"},
      {{.Kind = "install", .Packages = {"curl", "Curl"}}, "\"Curl\" is not a package name"},
      {{.Kind = "install", .Packages = {"c"}}, "\"c\" is not a package name"},
      {{.Kind = "install", .Packages = {std::string(101, 'a')}}, "\"" + std::string(101, 'a') + "\" is not a package name"},
      {{.Kind = "upgrade"}, "apt is not asked to \"upgrade\" here"},
  };
  for (const row& r : rows) {
    base::errors::Error err = Check(r.req);
    // An accepted request is compared as an empty string, so a row with an empty want also fails
    // when Check refuses, and the message is then printed.
    EXPECT_EQ(err.ok() ? "" : err.message(), r.want) << r.req.Kind << " " << r.req.Source;
  }
}

// Feeds readStatus from a string instead of a pipe. Seven lines go in and five messages come out:
// the pmerror line is of no known kind and "too:few:fields" has three fields, so both are dropped,
// while the unreadable percentage "lots" still reports 0%.
TEST(ReadStatus, ProgressLines) {
  base::fs::LineReader lines = base::fs::LineReader::FromString(
      "dlstatus:1:42.7:Retrieving file 1 of 2\n"
      "dlstatus:1:12.5:x\n"
      "pmstatus:curl:60:Installing curl...\n"
      "pmstatus:curl:70:Configuring curl: with a colon\n"
      "pmerror:curl:70:broken\n"
      "too:few:fields\n"
      "dlstatus:1:lots:y\n",
      64 << 10);
  std::vector<std::string> seen;
  readStatus(lines, [&](const std::string& l) { seen.push_back(l); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Downloading, 42%", "Downloading, 12%", "Installing curl",
                                            "Configuring curl: with a colon", "Downloading, 0%"}));
}

// Runs Local against scripts that record how they were called. The paths and the failures to play
// are handed to the scripts through environment variables, which belong to the whole process, so
// TearDown has to clear them for the next test.
class AptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    // A skip in SetUp keeps the test body from running, but TearDown still runs; unsetting
    // variables that were not set does no harm.
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin";
    ::setenv("ZEVRA_APT_LOG", log().c_str(), 1);
    ::setenv("ZEVRA_APT_HOLD", hold().c_str(), 1);
    ::setenv("ZEVRA_DPKG_LOG", dir_.File("dpkg.log").c_str(), 1);
    // The status lines that the recording apt-get plays back; ProgressFromTheStatusDescriptor
    // expects its two messages from them.
    std::ofstream(dir_.File("status")) << "dlstatus:1:42.7:Retrieving\npmstatus:curl:60:Installing curl...\n";
    ::setenv("ZEVRA_APT_STATUS", dir_.File("status").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"ZEVRA_APT_LOG", "ZEVRA_APT_HOLD", "ZEVRA_DPKG_LOG", "ZEVRA_APT_STATUS"}) ::unsetenv(v);
  }
  // PolicyRcd points into the temporary directory, so an install here does not touch the
  // policy-rc.d of the machine that runs the tests.
  Local local() {
    Config c{.WorkDir = dir_.File("work"), .PolicyRcd = hold(), .AptGet = bin_ + "/apt-get", .Dpkg = bin_ + "/dpkg"};
    c.defaults();
    return Local(c);
  }
  std::string log() const { return dir_.File("apt.log"); }
  std::string hold() const { return dir_.File("policy-rc.d"); }
  std::string bin_;
  TempDir dir_{"zevra-installer-apt"};
};

// Compares the whole recorded command line, so a change in the order of options fails here as well
// as a missing one.
TEST_F(AptTest, ArgumentsAndEnvironmentPerKind) {
  // The last variable is empty because none of these requests uses a bundle, and apt sets
  // APT_CONFIG only when it is given a configuration file.
  const std::string env =
      "env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 APT_LISTCHANGES_FRONTEND=none UCF_FORCE_CONFFOLD=1 APT_CONFIG=\n";
  const std::string base =
      "apt-get -q -o DPkg::Lock::Timeout=120 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 -o "
      "Acquire::Retries=2 ";
  const std::string install = "install -y --no-install-recommends --no-remove -o Dpkg::Options::=--force-confdef -o "
                              "Dpkg::Options::=--force-confold -- ";
  struct row {
    AptRequest req;
    std::string want;
  };
  const std::vector<row> rows = {
      {{.Kind = "update"}, base + "update\n"},
      {{.Kind = "install", .Packages = {"curl", "jq"}}, base + install + "curl jq\n"},
      {{.Kind = "install", .Simulate = true, .Packages = {"curl"}}, base + "-s " + install + "curl\n"},
      {{.Kind = "remove", .Packages = {"curl"}}, base + "-y remove -- curl\n"},
      {{.Kind = "purge", .Simulate = true, .Packages = {"curl"}}, base + "-s purge -- curl\n"},
  };
  Local l = local();
  for (const row& r : rows) {
    ::unlink(log().c_str());
    // Without a progress function the APT::Status-Fd option is left out, which is why the expected
    // lines do not hold it.
    auto [out, err] = l.Apt(Background(), r.req, nullptr);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(readFile(log()), r.want + env) << r.req.Kind;
  }
}

TEST_F(AptTest, ProgressFromTheStatusDescriptor) {
  Local l = local();
  // The callback may be called from another thread than the one that waits in Apt, so the list is
  // guarded.
  std::mutex mu;
  std::vector<std::string> seen;
  auto [out, err] = l.Apt(Background(), AptRequest{.Kind = "install", .Packages = {"curl"}}, [&](const std::string& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  EXPECT_TRUE(err.ok()) << err.message();
  // The result comes only after the last progress line.
  EXPECT_EQ(seen, (std::vector<std::string>{"Downloading, 42%", "Installing curl"}));
  // The option has to stand before the word install, since what follows "--" is read as package
  // names.
  EXPECT_NE(readFile(log()).find(" -o APT::Status-Fd=3 install "), std::string::npos) << readFile(log());
}

// The hold is gone by the time Apt returns, so it cannot be looked at directly. The recording
// apt-get leaves a copy beside its log while it runs, and the test reads text and mode from that
// copy.
TEST_F(AptTest, HoldOnlyWhileARealInstallRuns) {
  Local l = local();
  const std::string copy = log() + ".hold";
  auto [o1, e1] = l.Apt(Background(), AptRequest{.Kind = "install", .Packages = {"curl"}}, nullptr);
  EXPECT_TRUE(e1.ok()) << e1.message();
  EXPECT_EQ(readFile(copy), "#!/bin/sh\n# written by the zevra while installing a module's packages\nexit 101\n");
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mode is compared exactly: a script cut down by the umask would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(::access(hold().c_str(), F_OK), 0) << "the hold outlived the install";

  // A simulation, a removal and an update take no hold. The old copy is deleted before each run,
  // so a copy found afterwards can only come from that run.
  for (const AptRequest& r : {AptRequest{.Kind = "install", .Simulate = true, .Packages = {"curl"}},
                              AptRequest{.Kind = "remove", .Packages = {"curl"}}, AptRequest{.Kind = "update"}}) {
    ::unlink(copy.c_str());
    (void)l.Apt(Background(), r, nullptr);
    EXPECT_NE(::access(copy.c_str(), F_OK), 0) << r.Kind << " ran under a hold";
  }

  // Someone else's policy-rc.d stays as it was, byte for byte.
  const std::string foreign = "#!/bin/sh\n# the container runtime's\nexit 101\n";
  // This script also exits with 101 but lacks our marker line, and its mode 0700 differs from our
  // 0755, so a change to either its text or its mode would show.
  std::ofstream(hold()) << foreign;
  ::chmod(hold().c_str(), 0700);
  auto [o2, e2] = l.Apt(Background(), AptRequest{.Kind = "install", .Packages = {"curl"}}, nullptr);
  // An existing policy-rc.d is no error: the install goes ahead under it.
  EXPECT_TRUE(e2.ok()) << e2.message();
  EXPECT_EQ(readFile(hold()), foreign);
  ASSERT_EQ(::stat(hold().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(l.ReleaseServices());
  EXPECT_EQ(readFile(hold()), foreign);
}

// The first call finds no file and gives false; the second finds the marker line and removes the
// file. The text is written by hand, so a hold left behind by another process is recognised as
// well.
TEST_F(AptTest, ReleaseServicesRemovesOnlyOurs) {
  Local l = local();
  EXPECT_FALSE(l.ReleaseServices());
  std::ofstream(hold()) << "#!/bin/sh\n# written by the zevra while installing a module's packages\nexit 101\n";
  EXPECT_TRUE(l.ReleaseServices());
  EXPECT_NE(::access(hold().c_str(), F_OK), 0);
}

TEST_F(AptTest, FailuresGiveTheOutputAndStatus) {
  Local l = local();
  ::setenv("ZEVRA_APT_FAIL", "install", 1);
  auto [out, err] = l.Apt(Background(), AptRequest{.Kind = "install", .Packages = {"curl"}}, nullptr);
  ::unsetenv("ZEVRA_APT_FAIL");
  // The exit status is the error, while what the command printed comes back as the output beside
  // it.
  EXPECT_EQ(err.message(), "exit status 100");
  EXPECT_EQ(out, "E: the stand-in was told to fail install\n");
  EXPECT_NE(::access(hold().c_str(), F_OK), 0) << "a failed install kept the hold";

  // The request passes Check but no bundle has been opened, so it ends before apt runs, and the
  // same message is returned as output and as error.
  auto [bout, berr] = l.Apt(Background(), AptRequest{.Kind = "update", .Source = "bundle"}, nullptr);
  EXPECT_EQ(berr.message(), "there is no opened bundle to install from");
  EXPECT_EQ(bout, berr.message());

  ::setenv("ZEVRA_DPKG_FAIL", "dpkg: error: half-installed", 1);
  // Configure reports a failure in the same form as Apt; the log then shows the arguments dpkg was
  // given.
  auto [cout, cerr] = l.Configure(Background());
  ::unsetenv("ZEVRA_DPKG_FAIL");
  EXPECT_EQ(cerr.message(), "exit status 1");
  EXPECT_EQ(cout, "dpkg: error: half-installed\n");
  EXPECT_NE(readFile(dir_.File("dpkg.log")).find("dpkg --configure -a"), std::string::npos);
}

}  // namespace
}  // namespace zevra::installer
