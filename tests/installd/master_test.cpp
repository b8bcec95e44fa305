// zevra-installd started on demand by the real zevra-masterd: the broker
// is a small program of the test's own that the master starts as
// "brokerd", so the master's who-is answer admits it, and it sends one job
// to the installer socket. Everything runs in a network and a mount
// namespace of its own with every path in the test's prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/exec/exec.h"
#include "internal/base/fs/file.h"
#include "internal/testsupport/hostguard.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace {

namespace base = zevra::base;
namespace exec = base::exec;
using namespace std::chrono_literals;

using zevra::testsupport::BinDir;
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
// A file that is missing or cannot be read gives an empty string, so a wait on its text just tries
// again.
std::string readFile(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }
// A failed ASSERT here returns from this helper alone: the failure is recorded, but the calling
// test goes on.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::fs::WriteFile(path, data, mode).ok()) << path;
}

// The broker's stand-in: one job on the installer socket, every line it
// got written to a file, then it waits as a broker would.
const char* kBroker = R"(#!/bin/sh
exec perl -e '
use Socket;
my ($at, $out) = @ARGV;
for (1..100) { last if -S $at; select(undef, undef, undef, 0.1); }
socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_un($at)) or die "connect: $!";
syswrite($s, qq({"op":"upgrade","upgrade":"discard","by":"e2e"}\n));
my $all = "";
while (sysread($s, my $part, 4096)) { $all .= $part; }
open(my $f, ">", "$out.tmp") or die "$out.tmp: $!";
print $f $all;
close($f);
rename("$out.tmp", $out);
exec("sleep", "1000");
' "$ZEVRA_E2E_INSTALLER" "$ZEVRA_E2E_OUT"
)";

// The answer file proves that the job ran, the log that the installer then ended, and the stat
// calls at the end what ownership was left on disk.
TEST(InstalldOnDemand, TheMasterStartsItForTheBrokerAndItLeavesWhenIdle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the master runs as root, and so does this test";
  // Only these two must come from the build, since the broker and zevra-api are scripts written
  // below.
  for (const char* prog : {"zevra-masterd", "zevra-installd"}) {
    if (!exists(BinDir() + "/" + prog)) GTEST_SKIP() << prog << " is not built in " << BinDir();
  }
  // Tries the same two namespaces the master is started in, as being root is not enough for them
  // in some containers. A missing unshare gives a nonzero status too, and so a skip.
  if (std::system("unshare --net --mount true 2>/dev/null") != 0) GTEST_SKIP() << "cannot make namespaces";
  if (std::system("perl -e 1 2>/dev/null") != 0) GTEST_SKIP() << "the test's broker needs perl";

  zevra::testsupport::HostGuard guard;
  zevra::testsupport::TempDir tmp("zevra-e2e-installd-master");
  const std::string p = tmp.Path();
  auto path = [&p](const std::string& name) { return p + "/" + name; };
  ::chmod(p.c_str(), 0755);
  // The configuration also names run and db/upgrade, which are left out here: the started programs
  // make them, and the owner and mode of db/upgrade are checked at the end.
  for (const char* d : {"etc", "sbin", "libexec", "modules", "db", "web", "cache", "out"}) {
    std::filesystem::create_directories(path(d));
  }
  // The script replaces its shell with perl through exec, so the process that connects to the
  // installer socket keeps the pid the master started.
  writeFile(path("sbin/zevra-brokerd"), kBroker, 0755);
  // It only has to stay alive. With exec the sleep takes the shell's own pid, so no second process
  // is left behind when that pid is killed.
  writeFile(path("sbin/zevra-api"), "#!/bin/sh\nexec sleep 1000\n", 0755);
  ASSERT_EQ(::symlink((BinDir() + "/zevra-installd").c_str(), path("sbin/zevra-installd").c_str()), 0);
  // Every path of the master's and the broker's keys in the tree first;
  // the lines after them put some where this test looks.
  writeFile(path("etc/zevra.conf"), zevra::testsupport::RootPathLines(path("tree")) +
                                        "zevra_user = nobody\n"
                                        "zevra_group = nogroup\n"
                                        "module_group = nogroup\n"
                                        "sbin_dir = " +
                                        path("sbin") +
                                        "\n"
                                        "libexec_dir = " +
                                        path("libexec") +
                                        "\n"
                                        "module_dir = " +
                                        path("modules") +
                                        "\n"
                                        "broker_socket = " +
                                        path("run/broker.sock") +
                                        "\n"
                                        "db = " +
                                        path("db/api/zevra.db") +
                                        "\n"
                                        "web_dir = " +
                                        path("web") +
                                        "\n"
                                        "dmi_tables = " +
                                        path("no-dmi") +
                                        "\n"
                                        "acme_cert_dir = " +
                                        path("etc/acme") +
                                        "\n"
                                        "module_state_dir = " +
                                        path("db/mod") +
                                        "\n"
                                        "upgrade_dir = " +
                                        path("db/upgrade") +
                                        "\n"
                                        "modules_state = " +
                                        path("db/modules/state.json") +
                                        "\n"
                                        "tls_self_signed = yes\n"
                                        "tls_cert = " +
                                        path("etc/tls/zevra.crt") +
                                        "\n"
                                        "tls_key = " +
                                        path("etc/tls/zevra.key") +
                                        "\n"
                                        "listen = 127.0.0.1:8443\n"
                                        "policy_rcd = " +
                                        path("policy-rc.d") +
                                        "\n"
                                        "shutdown_grace = 5s\n");

  // One open file takes both output streams, so they share an offset and do not overwrite each
  // other.
  const int log = ::open(path("master.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  exec::Command cmd;
  cmd.argv = {"unshare", "--net", "--mount", "--", "/bin/sh", "-c",
              "mount --bind \"$2\" /var/cache && ip link set lo up && exec \"$0\" -f \"$1\"",
              BinDir() + "/zevra-masterd", path("etc/zevra.conf"), path("cache")};
  // The broker script takes the first two as its arguments: the socket, which it looks for up to
  // 100 times at 0.1 s, so about 10 seconds, and the file for the answer.
  cmd.env_add = {"ZEVRA_E2E_INSTALLER=" + path("run/installer.sock"), "ZEVRA_E2E_OUT=" + path("out/job"),
                 "ZEVRA_TEST_INSTALLD_IDLE=500ms"};
  cmd.stdout_to = exec::Stream::kFile;
  cmd.stdout_file = log;
  cmd.stderr_to = exec::Stream::kFile;
  cmd.stderr_file = log;
  base::errors::Result<exec::Process> master = exec::Start(cmd);
  ::close(log);
  ASSERT_TRUE(master.ok()) << master.error().message();
  // Declared after the temporary directory and the process, so it is destroyed before them, also
  // when an ASSERT leaves the test early. The negative pid ends the whole process group; the
  // second kill still reaches the master if it leads no group. Wait then collects it.
  struct reaper {
    exec::Process& p;
    ~reaper() {
      ::kill(-p.Pid(), SIGKILL);
      ::kill(p.Pid(), SIGKILL);
      p.Wait();
    }
  } reap{*master};
  // Each try reads the whole log again, so text written before the call counts, and two calls in a
  // row do not prove the order of their lines.
  auto waitLog = [&](const std::string& text) {
    return zevra::testsupport::WaitFor([&] { return readFile(path("master.log")).find(text) != std::string::npos; },
                                       60s);
  };

  // The script writes out/job.tmp and renames it once the installer has closed the connection, so
  // the file holds the full answer as soon as it exists.
  ASSERT_TRUE(zevra::testsupport::WaitFor([&] { return exists(path("out/job")); }, 60s))
      << readFile(path("master.log"));
  // The whole text is compared, so an extra line, or the two in the other order, fails the test.
  EXPECT_EQ(readFile(path("out/job")), "{\"ready\":true}\n{\"done\":true,\"result\":{\"ok\":true}}\n");
  EXPECT_TRUE(waitLog("installd: upgrade discard: done\n")) << readFile(path("master.log"));
  // The broker script is still in its long sleep and the test has sent no signal, so the installer
  // ended without either of them stopping it.
  EXPECT_TRUE(waitLog("installd finished after ")) << readFile(path("master.log"));

  // The upload spool is the web tier's account's; the folder holding it,
  // where staged and saved releases live, is not.
  struct stat st;
  ASSERT_EQ(::stat(path("db/upgrade").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // With 0751, other accounts can walk through to the spool but cannot list the folder. The mask
  // keeps the setuid, setgid and sticky bits, so those must be off as well.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(::stat(path("db/upgrade/spool").c_str(), &st), 0);
  // The configuration names the account nobody, which is expected to have uid 65534 here.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(guard.Changes(), "");
}

}  // namespace
