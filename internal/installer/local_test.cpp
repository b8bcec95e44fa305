// The installer's settings, its command runner with the gentle stop, and
// its one job lock.
#include "internal/installer/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/exec/exec.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::installer {
namespace {

using base::context::Background;
using base::time::kMillisecond;
using testsupport::TempDir;

// Takes the settings by value, so a test can pass a temporary with just the fields it cares about
// and get back a filled copy.
Config withDefaults(Config c) {
  c.defaults();
  return c;
}

// The paths and program names are pinned as literals, so a changed default has to be changed here
// as well. SbinDir and Version are expected to stay empty: defaults() leaves them for the caller
// to set.
TEST(Config, DefaultsFillOnlyEmptyFields) {
  Config c = withDefaults(Config{});
  EXPECT_EQ(c.WorkDir, "/var/cache/zevra/modules");
  EXPECT_EQ(c.SystemLists, "/var/lib/apt/lists");
  EXPECT_EQ(c.BundleSpool, "/var/db/zevra/upgrade/spool/bundle.tar.gz");
  EXPECT_EQ(c.UploadUID, 0);
  EXPECT_EQ(c.Keyring, "/usr/share/keyrings/debian-archive-keyring.gpg");
  EXPECT_EQ(c.OSRelease, "/etc/os-release");
  EXPECT_EQ(c.PolicyRcd, "/usr/sbin/policy-rc.d");
  EXPECT_EQ(c.AptGet, "apt-get");
  EXPECT_EQ(c.Dpkg, "dpkg");
  EXPECT_EQ(c.Upgrade.WorkDir, "/var/db/zevra/upgrade");
  EXPECT_EQ(c.Upgrade.SbinDir, "");
  EXPECT_EQ(c.Version, "");
  EXPECT_EQ(c.DoH.Toml, "/etc/dnscrypt-proxy/dnscrypt-proxy.toml");
  EXPECT_EQ(c.DoH.Systemctl, "systemctl");
  EXPECT_EQ(c.OS.Proc, "/proc");
  EXPECT_EQ(c.OS.Boot, "/boot");
  EXPECT_EQ(c.Machine.Zevractl, "/usr/local/sbin/zevractl");
  EXPECT_EQ(c.Machine.Conf, "/etc/zevra/zevra.conf");
  EXPECT_TRUE(c.Logger.has_value());

  // A field that already has a value survives while its empty neighbours are still filled: WorkDir
  // stays /srv/work and SystemLists gets its default.
  Config kept = withDefaults(Config{.WorkDir = "/srv/work"});
  EXPECT_EQ(kept.WorkDir, "/srv/work");
  EXPECT_EQ(kept.SystemLists, "/var/lib/apt/lists");
}

// Runs small shell scripts from a temporary directory as the tools, so each test decides exactly
// what the tool prints, how it ends and how it takes a signal.
class RunTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir_.File(name);
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it is made executable and run. A second script of the same name
    // replaces the first.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  Config cfg() {
    Config c = withDefaults(Config{.WorkDir = dir_.File("work"), .PolicyRcd = dir_.File("policy-rc.d")});
    // Set after the defaults so that these short waits win. KillAfter is the time between the
    // gentle stop and the kill, PipeWait the time allowed for output that something still holds
    // open after the tool has ended.
    c.KillAfter = 200 * kMillisecond;
    c.PipeWait = 200 * kMillisecond;
    return c;
  }
  TempDir dir_{"zevra-installer-run"};
};

TEST_F(RunTest, TrimmedMergedOutputAndExitStatus) {
  Local l(cfg());
  // The script prints an empty line, a padded "done" and another empty line. Only "done" comes
  // back, so blanks are cut from both ends of the output.
  auto [out, err] = l.run(Background(), script("done", "echo\necho '  done  '\necho\n"), {});
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "done");

  // The line written to standard error comes back between the two from standard output, so both
  // streams share one pipe and keep their order. The output is returned even though the run
  // failed.
  auto [merged, failed] = l.run(Background(), script("fail", "echo one\necho two >&2\necho three\nexit 3\n"), {"-x"});
  EXPECT_EQ(merged, "one\ntwo\nthree");
  EXPECT_EQ(failed.message(), "exit status 3");

  // A program that cannot be started gives an error and empty output, not a crash or an exit
  // status.
  auto [none, missing] = l.run(Background(), dir_.File("no-such-program"), {});
  EXPECT_EQ(none, "");
  EXPECT_FALSE(missing.ok());
}

TEST_F(RunTest, GentleStop) {
  const std::string started = dir_.File("started");
  // One that ends on SIGTERM, one that ignores it and is killed, one that
  // ends on SIGTERM with status 0.
  struct row {
    const char* name;
    std::string body;
    std::string want;
    base::time::Duration kill_after;  // only the one that ignores SIGTERM waits for it
  };
  const std::vector<row> rows = {
      {"obeys", "touch " + started + "\nexec sleep 600\n", "signal: terminated", 3600 * base::time::kSecond},
      {"ignores", "trap '' TERM\ntouch " + started + "\nwhile :; do sleep 0.05; done\n", "signal: killed",
       200 * kMillisecond},
      {"exits 0", "trap 'exit 0' TERM\ntouch " + started + "\nwhile :; do sleep 0.05; done\n", "context canceled",
       3600 * base::time::kSecond},
  };
  for (const row& r : rows) {
    Config c = cfg();
    // The two rows that end by themselves get an hour. If the stop did not reach them, the test
    // would hang instead of passing because of the kill.
    c.KillAfter = r.kill_after;
    Local l(c);
    ::unlink(started.c_str());
    auto [ctx, cancel] = base::context::WithCancel(Background());
    // run blocks until the tool has ended, so the cancel has to come from another thread. It waits
    // for the started file, which the scripts touch after setting their trap; an earlier cancel
    // could hit the shell before the trap is in place.
    std::thread canceller([&, cancel = cancel] {
      testsupport::WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; });
      cancel();
    });
    auto [out, err] = l.run(ctx, script(r.name, r.body), {});
    canceller.join();
    // The message tells how the tool ended, and the error still counts as a cancel underneath. A
    // tool that exits 0 after the stop has no failure of its own to report, so there the message
    // is the context's.
    EXPECT_EQ(err.message(), r.want) << r.name;
    EXPECT_TRUE(base::errors::Is(err, base::context::ErrCanceled)) << r.name;
  }
}

// A tool's own children get the stop too: what a job started ends with
// it, however the tool runs them.
TEST_F(RunTest, TheStopReachesTheToolsChildren) {
  Local l(cfg());
  const std::string started = dir_.File("started");
  const std::string pidfile = dir_.File("child.pid");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    testsupport::WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; });
    cancel();
  });
  // The child's number is written to a .part file and then renamed, so the pid file never appears
  // half written. The started file comes last, so the number is there before the cancel can
  // happen.
  auto [out, err] = l.run(ctx,
                          script("forks", "sleep 600 &\necho $! >" + pidfile + ".part\nmv " + pidfile + ".part " +
                                              pidfile + "\ntouch " + started + "\nwait\n"),
                          {});
  canceller.join();
  EXPECT_TRUE(base::errors::Is(err, base::context::ErrCanceled)) << err.message();
  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child && child > 0);
  // Gone, or a zombie nobody has collected yet.
  const bool gone = testsupport::WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the program name, which stands in parentheses and may itself contain one,
    // hence the search from the end. In "123 (sleep) Z 1" the last parenthesis is at index 10 and
    // the state at 12.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
  // Cleans up after a failure, so that no sleep stays behind for ten minutes.
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the tool's child outlived the job";
}

TEST_F(RunTest, ChildHoldingThePipeDoesNotKeepTheRun) {
  Local l(cfg());
  // The background child keeps standard output open for ten minutes.
  const std::string pidfile = dir_.File("child.pid");
  // The shell exits at once but its child still holds the output open. run must give up on the
  // pipe after PipeWait, 200 ms here, and still report success with all that was printed.
  auto [out, err] =
      l.run(Background(), script("leaves", "echo before\nsleep 600 &\necho $! >" + pidfile + "\necho after\n"), {});
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "before\nafter");
  std::ifstream in(pidfile);
  pid_t child = 0;
  // Nothing was cancelled, so the child is still running and is ended here. The check for a
  // positive number matters: kill with 0 would signal the test's own process group.
  if (in >> child && child > 0) ::kill(child, SIGKILL);
}

TEST(Lines, FirstAndLast) {
  const base::errors::Error err = base::errors::Error::New("exit status 1");
  // Blank lines are skipped and the chosen line is trimmed. When only blanks are left, the error's
  // message stands in, so a report always has something to say unless the error is empty too.
  EXPECT_EQ(firstLine("\n\n  one\ntwo  \n\n", err), "one");
  EXPECT_EQ(lastLineOf("\n\n  one\ntwo  \n\n", err), "two");
  EXPECT_EQ(firstLine(" \n \n", err), "exit status 1");
  EXPECT_EQ(lastLineOf(" \n \n", err), "exit status 1");
  EXPECT_EQ(lastLineOf("", base::errors::Error()), "");
}

TEST(Resolve, LinksInTheLongestPartThatExists) {
  TempDir dir;
  const std::string big = dir.File("mnt/big");
  std::filesystem::create_directories(big);
  std::filesystem::create_directories(dir.File("srv"));
  ::symlink(big.c_str(), dir.File("srv/media").c_str());
  char real[PATH_MAX];
  // The temporary directory may itself lie behind a link, so the expected paths are built from the
  // real one.
  ASSERT_NE(::realpath(big.c_str(), real), nullptr);
  // srv/media is a link to mnt/big, and new/films does not exist. The link is followed and the
  // part that does not exist is appended unchanged.
  auto got = resolve(dir.File("srv/media/new/films"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string(real) + "/new/films");
  auto whole = resolve(dir.File("srv/media"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, std::string(real));
  ::symlink("loop", dir.File("loop").c_str());
  // A link to itself is an error of its own; it must not pass for a part that does not exist yet.
  EXPECT_FALSE(resolve(dir.File("loop/x")).ok());
}

// The job lock: two jobs sent together run one after the other.
TEST(Lock, JobsNeverOverlap) {
  const char* src = std::getenv("ZEVRA_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
  TempDir dir;
  const std::string log = dir.File("dpkg.log");
  ::setenv("ZEVRA_DPKG_LOG", log.c_str(), 1);
  ::setenv("ZEVRA_DPKG_HOLD", dir.File("go").c_str(), 1);
  // The dpkg here is the fixture script, which logs the start and end of each run and is held
  // until the go file exists.
  Config c = withDefaults(Config{.PolicyRcd = dir.File("policy-rc.d"), .Dpkg = std::string(src) + "/tests/fixtures/bin/dpkg"});
  Local l(c);
  std::thread first([&] { (void)l.Configure(Background()); });
  std::thread second([&] { (void)l.Configure(Background()); });
  // Released once one of them runs: a second one that slipped past the
  // lock would be running by then too, and overlap it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ::access((log + ".started").c_str(), F_OK) == 0; }));
  std::ofstream(dir.File("go")) << "";
  first.join();
  second.join();
  ::unsetenv("ZEVRA_DPKG_HOLD");
  ::unsetenv("ZEVRA_DPKG_LOG");
  std::ifstream in(log);
  std::vector<std::pair<long long, long long>> spans;
  std::string line;
  while (std::getline(in, line)) {
    long long s = 0, e = 0;
    ASSERT_EQ(std::sscanf(line.substr(line.find("start=")).c_str(), "start=%lld end=%lld", &s, &e), 2) << line;
    EXPECT_EQ(line.rfind("dpkg --configure -a ", 0), 0u) << line;
    spans.emplace_back(s, e);
  }
  // Two lines show that both jobs ran; a second job that was refused or dropped would fail here.
  ASSERT_EQ(spans.size(), 2u);
  std::sort(spans.begin(), spans.end());
  // After sorting by start, the earlier run must have ended by the time the later one starts: 10
  // to 20 and 20 to 30 pass, 10 to 20 and 15 to 25 do not.
  EXPECT_LE(spans[0].second, spans[1].first);
}

}  // namespace
}  // namespace zevra::installer
