/*
 * Checks the start-up helpers against real files in a temporary directory: the fixture writes the
 * configuration, the manifests and a make-believe process table there, and gathers log lines in a
 * string the tests search. The signalling tests fork children that wait for SIGUSR2 and read the
 * outcome from their wait status. A derived fixture skips where Landlock or the thread sanitizer
 * rules the test out, and only a forked child is confined, because a process cannot leave a
 * Landlock domain again. The last tests cover the paths a confined broker keeps, the writability
 * probe and the cases where confinement is not applied.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/broker/startup/confine.h"
#include "internal/broker/startup/facts.h"
#include "internal/installer/client.h"
#include "internal/base/fs/file.h"
#include "internal/sandbox/sandbox.h"
#include "internal/testsupport/sanitizer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::startup {
namespace {

// GoogleTest builds a new fixture for each test, so the directory and log_ start empty, but log_
// grows through a test: a search also finds text logged by that test's earlier calls.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }
  // Makes the parent directories first and truncates an existing file, so a second write to the
  // same name replaces the text. Returns the full path.
  std::string write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  // Each call overwrites the same zevra.conf. The check is EXPECT because ASSERT needs a function
  // returning void, so a failed load still hands back a Conf.
  conf::Conf load(const std::string& text) {
    auto [c, err] = conf::Load(write("zevra.conf", text));
    EXPECT_TRUE(err.ok()) << err.message();
    return c;
  }
  // The callback holds this fixture's address, so the logger must not outlive the test.
  base::log::Logger logger() {
    return base::log::Logger("", [this](std::string_view l) { log_ += l; });
  }
  testsupport::TempDir tmp_{"startup-test"};
  std::string dir_;
  std::string log_;
};

TEST_F(StartupTest, ModuleFactsAndServicesFromManifests) {
  write("modules/router/module.json",
        R"({"id":"router","name":"Router","api_version":1,"group":true,"default_off":true})");
  write("modules/dns/module.json",
        R"({"id":"dns","name":"DNS","api_version":1,"socket":"/y","part_of":"router",)"
        R"("provides":[{"name":"DNS","proto":"udp","port":"53","scope":"local"}]})");
  write("modules/apps/module.json",
        R"({"id":"apps","name":"Apps","api_version":1,"socket":"/x","requires":["router"],"packages":["podman"],)"
        R"("provides":[{"name":"Web","proto":"tcp","port":"8080","scope":"anywhere"}]})");
  // The manifests hold no module called "media"; the disabled name has to be mapped to "apps".
  conf::Conf c = load("module_dir = " + dir_ + "/modules\nmodules_disabled = media\n");

  std::vector<OpenService> open = moduleServices(c);
  // Three manifests give two services because router provides nothing. The checks search instead
  // of indexing, so they do not depend on the order of the manifests.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(std::find(open.begin(), open.end(), OpenService{"DNS", "udp", 53}), open.end());
  std::vector<nftconf::HostService> host = moduleHostServices(c);
  ASSERT_EQ(host.size(), 2u);
  for (const auto& h : host) EXPECT_EQ(h.Module, h.Name == "DNS" ? "dns" : "apps");

  std::vector<modgate::ModuleInfo> info = moduleInfo(c);
  ASSERT_EQ(info.size(), 3u);
  for (const modgate::ModuleInfo& m : info) {
    if (m.ID == "dns") {
      EXPECT_EQ(m.PartOf, "router");
    } else if (m.ID == "apps") {
      EXPECT_TRUE(m.ForcedOff);  // the old id "media" forces off its successor
      EXPECT_EQ(m.Requires, std::vector<std::string>{"router"});
      EXPECT_EQ(m.Packages, std::vector<std::string>{"podman"});
    } else {
      EXPECT_FALSE(m.ForcedOff);
      EXPECT_TRUE(m.Group);
      EXPECT_TRUE(m.DefaultOff);
    }
  }
}

TEST_F(StartupTest, SmallHelpers) {
  // The blanks around ":8443" are ignored, and the first usable port ends the search.
  EXPECT_EQ(firstListenPort({" :8443 ", "x"}, 443), 8443);
  // Port 0 is a number but not above 0, so the second address decides.
  EXPECT_EQ(firstListenPort({"[::1]:0", "[::1]:9000"}, 443), 9000);
  // One entry has no port and the other's is not a number, which leaves the fallback.
  EXPECT_EQ(firstListenPort({"host", "a:b"}, 443), 443);

  // The split is at the first "=", so "b= x=y" gives b the value "x=y"; "a=2" replaces the earlier
  // 1.
  auto p = pairs({" a = 1 ", "=skipped", "noequals", "a=2", "b= x=y"});
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}}));

  conf::Conf c = load("dnsmasq_off = /bin/true, off\n");
  EXPECT_EQ(dnsmasqRestart(c, "systemd"), (Command{"systemctl", "restart", "dnsmasq"}));
  EXPECT_TRUE(dnsmasqRestart(c, "unknown").empty());
  // With --no-block systemctl returns once the job is queued. Waiting would not work, as the
  // restart stops the broker that runs the command.
  EXPECT_EQ(serviceCmd(c, "systemd"), (Command{"systemctl", "--no-block", "restart", "zevra-masterd.service"}));
  EXPECT_TRUE(serviceCmd(c, "unknown").empty());
  EXPECT_EQ(serviceCmd(load("zevra_service_cmd = /x/restart, now\n"), "systemd"), (Command{"/x/restart", "now"}));
  // The configured value is one command split at its comma, and it replaces the init system's
  // commands instead of adding to them.
  EXPECT_EQ(dnsmasqSwitch(c, "dnsmasq_off", {{"systemctl", "disable", "--now", "dnsmasq"}}),
            (std::vector<Command>{{"/bin/true", "off"}}));
  // dnsmasq_on is not configured here, so the init system's own commands come back.
  EXPECT_EQ(dnsmasqSwitch(c, "dnsmasq_on", initsystem::OnCmds("systemd", "dnsmasq")).size(), 1u);

  // The installer's socket lies beside the broker's: /run/zevra/broker.sock leads to
  // /run/zevra/installer.sock.
  std::shared_ptr<installer::Ops> ops = installerOps(c, "/run/zevra/broker.sock", true, logger());
  auto* client = dynamic_cast<installer::Client*>(ops.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Path, "/run/zevra/installer.sock");
  EXPECT_NE(log_.find("installing and upgrading: by zevra-installd, on /run/zevra/installer.sock"), std::string::npos);
  EXPECT_EQ(installerOps(c, "/run/zevra/broker.sock", false, logger()), nullptr);
  EXPECT_NE(log_.find("installing and upgrading: done here (no master, so no installer)"), std::string::npos);
}

TEST_F(StartupTest, DnsmasqConfPath) {
  conf::Conf c = load("");
  // Without a defaults file the drop-in directory is used. In the second case the quotes are
  // stripped and the suffixes after the first comma are no part of the directory. The third has
  // its only setting commented out, and in the fourth the later assignment wins and points
  // elsewhere; both fall back to the main file with a warning.
  struct Case {
    const char* defaults;  // nullptr: no file
    const char* path;
    bool warns;
  } cases[] = {
      {nullptr, "/etc/dnsmasq.d/zevra.conf", false},
      {"CONFIG_DIR='/etc/dnsmasq.d/,.dpkg-dist,.dpkg-old'\n", "/etc/dnsmasq.d/zevra.conf", false},
      {"#CONFIG_DIR=/etc/dnsmasq.d,.dpkg-dist\n", "/etc/dnsmasq.conf", true},
      {"CONFIG_DIR=/etc/dnsmasq.d\nCONFIG_DIR=/elsewhere\n", "/etc/dnsmasq.conf", true},
  };
  for (const Case& k : cases) {
    std::string file = dir_ + "/default-dnsmasq";
    // Clears the previous case's file, so that a nullptr case really sees none.
    std::filesystem::remove(file);
    if (k.defaults != nullptr) write("default-dnsmasq", k.defaults);
    dnsmasqPath got = dnsmasqConfPath(c, file);
    EXPECT_EQ(got.path, k.path) << (k.defaults ? k.defaults : "none");
    EXPECT_TRUE(got.chosen);
    EXPECT_EQ(!got.why.empty(), k.warns);
  }
  EXPECT_EQ(dnsmasqConfPath(load("dnsmasq_conf = /x/y.conf\n")).path, "/x/y.conf");
}

TEST_F(StartupTest, EtcDirsAndTheirCreation) {
  conf::Conf c = load("wg_dir = " + dir_ + "/wg\nssh_dropin = " + dir_ + "/ssh/d/10.conf\nssh_keys_dir = " + dir_ +
                      "/ssh/keys\n");
  std::vector<etcDir> dirs = etcDirs(c, "/etc/dnsmasq.conf");
  // A settings file directly in /etc adds no directory, and the ssh entries stay out while their
  // parent is missing.
  EXPECT_EQ(dirs.size(), 2u);  // no ssh parent, no dnsmasq directory
  std::filesystem::create_directories(dir_ + "/ssh");
  dirs = etcDirs(c, "/etc/dnsmasq.d/zevra.conf");
  // The two from before, plus /etc/dnsmasq.d and, now that ssh exists, its drop-in and keys
  // directories.
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[1], (etcDir{dir_ + "/wg", 0700}));
  EXPECT_EQ(dirs[2], (etcDir{"/etc/dnsmasq.d", 0755}));
  EXPECT_EQ(dirs[3], (etcDir{dir_ + "/ssh/d", 0755}));
  // dirs[2] is the machine's real /etc/dnsmasq.d, so the test must not pass it on; these three lie
  // in the temporary directory.
  prepareDirs({dirs[1], dirs[3], dirs[4]}, logger());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/ssh/keys"));
  EXPECT_EQ(std::filesystem::status(dir_ + "/wg").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A regular file as parent makes the creation fail even for root, which a permission bit would
  // not. prepareDirs returns nothing, so the log is the only evidence.
  std::ofstream(dir_ + "/blocker") << "";
  prepareDirs({{dir_ + "/blocker/x", 0755}}, logger());
  EXPECT_NE(log_.find("WARNING: could not make " + dir_ + "/blocker/x: "), std::string::npos);
}

TEST_F(StartupTest, DnsmasqReopenSignalsOnlyDnsmasq) {
  // A stand-in /proc: the pid's comm file says which program it is.
  std::string proc = dir_ + "/proc";
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGUSR2, SIG_DFL);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  std::string pidfile = write("dnsmasq.pid", std::to_string(child) + "\n");
  write("proc/" + std::to_string(child) + "/comm", "sshd\n");
  // The process runs the configured program; another one named dnsmasq
  // would be any account's process.
  const std::string program = write("sbin/dnsmasq", "");
  // Same file name in another directory, so only the whole path tells the two programs apart.
  const std::string other = write("home/dnsmasq", "");
  const std::string exe = proc + "/" + std::to_string(child) + "/exe";
  ASSERT_EQ(::symlink(other.c_str(), exe.c_str()), 0);
  // Built once and called through the whole test: each call must read the pid file and the process
  // table afresh.
  auto reopen = dnsmasqReopen(pidfile, proc, program);
  const std::string refused = pidfile + " names process " + std::to_string(child) + ", which is not dnsmasq";
  base::errors::Error err = reopen();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), refused);

  write("proc/" + std::to_string(child) + "/comm", "dnsmasq\n");
  EXPECT_EQ(reopen().message(), refused);  // the name alone is not enough
  // symlink does not replace an existing name, so the old link goes first.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  ASSERT_EQ(::symlink(program.c_str(), exe.c_str()), 0);
  // Only the description of the process is made up; the pid is real, and the signal reaches the
  // child.
  EXPECT_TRUE(reopen().ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR2);

  // The process has ended (its pid gone from /proc): no failure.
  std::filesystem::remove_all(proc);
  EXPECT_TRUE(reopen().ok());
  // To kill, pid 0 means the caller's whole process group, so it must be refused before any signal
  // is sent.
  write("dnsmasq.pid", "0\n");
  EXPECT_EQ(reopen().message(), pidfile + " does not hold a process id");
  std::filesystem::remove(pidfile);
  EXPECT_TRUE(reopen().ok());  // no pid file: nothing to do
}

// Confined, the broker may not look at the program of a process outside its
// domain, as the dnsmasq the init system starts is: the pid file and the
// command name still find it.
class ConfinedStartupTest : public StartupTest {
 protected:
  // GTEST_SKIP returns from SetUp, and the test body then does not run.
  void SetUp() override {
    if (testsupport::kThreadSanitizer) GTEST_SKIP() << testsupport::kThreadSanitizerSkip;
    if (!sandbox::Available()) GTEST_SKIP() << "this kernel has no Landlock";
    StartupTest::SetUp();
  }
};

TEST_F(ConfinedStartupTest, DnsmasqReopenReachesADnsmasqOutsideTheDomain) {
  const pid_t dnsmasq = ::fork();
  if (dnsmasq == 0) {
    ::signal(SIGUSR2, SIG_DFL);
    ::prctl(PR_SET_NAME, "dnsmasq");
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(dnsmasq, 0);
  const std::string comm = "/proc/" + std::to_string(dnsmasq) + "/comm";
  // The child sets its name after the fork; until then comm still shows the test program's name,
  // and the lookup would refuse it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return base::fs::ReadFile(comm).value_or("") == "dnsmasq\n"; }));
  const std::string pidfile = write("run/dnsmasq.pid", std::to_string(dnsmasq) + "\n");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A second child takes on the confinement, so the test process stays free to signal and clean
  // up.
  const pid_t broker = ::fork();
  if (broker == 0) {
    ::close(p[0]);
    // Carries a failure to the parent through the pipe; empty means that every step succeeded.
    std::string said;
    if (Error err = sandbox::Unveil(dir_, "r"); !err.ok()) said = err.message();
    if (Error err = sandbox::Unveil("/proc", "r"); !err.ok()) said = err.message();
    if (said.empty()) {
      if (Error err = sandbox::UnveilBlock(); !err.ok()) said = "confining: " + err.message();
    }
    if (said.empty()) {
      if (Error err = dnsmasqReopen(pidfile)(); !err.ok()) said = err.message();
    }
    (void)!::write(p[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string said;
  char buf[512];
  // Ends when the last write end closes. The dnsmasq child was forked before the pipe was made, so
  // it holds none open.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(broker, &status, 0), broker);
  EXPECT_EQ(said, "");
  // After a failure the child may never have been signalled, and the waitpid below would then
  // block for good.
  if (!said.empty()) ::kill(dnsmasq, SIGKILL);
  ASSERT_EQ(::waitpid(dnsmasq, &status, 0), dnsmasq);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2) << status;
}

TEST_F(StartupTest, BrokerPaths) {
  conf::Conf c = load("ssh_dropin = " + dir_ + "/nossh/d/x.conf\n");
  auto paths = brokerPaths(c, "/var/log/zevra/broker-audit.log", "/etc/dnsmasq.conf");
  // Holds paths by reference, so it also looks at the list assigned further down. Path and
  // permissions must both match exactly.
  auto has = [&](const std::string& p, const std::string& perms) {
    for (const auto& u : paths) {
      if (u.Path == p && u.Perms == perms) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("/etc", "rwc"));  // the broker writes /etc/dnsmasq.conf
  EXPECT_TRUE(has("/var/log/zevra", "rwc"));
  EXPECT_TRUE(has("/var/db/zevra/modules", "rwc"));
  EXPECT_TRUE(has(dir_, "rwc"));  // the configuration file's directory
  EXPECT_EQ(has("/dev/dri", "r"), std::filesystem::exists("/dev/dri"));
  for (const auto& u : paths) EXPECT_EQ(u.Path.find(dir_ + "/nossh"), std::string::npos);  // no ssh parent
  paths = brokerPaths(c, "/var/log/zevra/broker-audit.log", "/etc/dnsmasq.d/zevra.conf");
  EXPECT_TRUE(has("/etc/dnsmasq.d", "rwc"));
  // With the settings in their own directory, write access to the whole of /etc is no longer asked
  // for.
  EXPECT_FALSE(has("/etc", "rwc"));
}

TEST_F(StartupTest, ProbeRemovesAStaleProbeAndReportsWritable) {
  write(std::string("probe/") + kProbeName, "stale");
  // The leftover file must be gone afterwards, and the missing directory must only produce a log
  // line.
  probeSandbox(logger(), {dir_ + "/probe", dir_ + "/missing"});
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/probe/" + kProbeName));
  EXPECT_NE(log_.find(dir_ + "/probe"), std::string::npos);
  EXPECT_NE(log_.find("sandbox: could not check " + dir_ + "/missing: "), std::string::npos);
}

TEST_F(StartupTest, UnconfinedWhenNotStartedByTheMaster) {
  conf::Conf c = load("");
  server::Registry reg;
  // Both calls run in the test process itself, so they must return before confining anything;
  // otherwise later tests would inherit the limits.
  EXPECT_TRUE(applySandbox(c, "/var/log/zevra/broker-audit.log", "/etc/dnsmasq.conf", reg, false, logger()).ok());
  EXPECT_NE(log_.find("sandbox: not applied: the master cannot be asked"), std::string::npos);
  c = load("broker_unveil = no\n");
  EXPECT_TRUE(applySandbox(c, "/var/log/zevra/broker-audit.log", "/etc/dnsmasq.conf", reg, true, logger()).ok());
  EXPECT_NE(log_.find("WARNING: broker_unveil = no; the broker is not confined"), std::string::npos);
}

}  // namespace
}  // namespace zevra::broker::startup
