// zevra-brokerd started as the real program: in development mode on a
// socket of its own, and under a stand-in master that hands it the
// "broker" listener and the "whois" line.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/sandbox/sandbox.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "internal/whois/testsupport/testsupport.h"

namespace {

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
using base::context::Background;

// ZEVRA_BIN_DIR decides when it is set. The fallback is a relative path, so it depends on the
// directory the tests are run from.
std::string binDir() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return d ? d : "build/default/bin";
}
std::string brokerd() { return binDir() + "/zevra-brokerd"; }
// The recording stand-ins for apt-get, apt-cache and dpkg.
std::string fixtures() {
  // Without ZEVRA_SOURCE_DIR the path starts at the current directory.
  const char* src = std::getenv("ZEVRA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/bin";
}

// A file that does not exist reads as an empty string and not as an error. The waits rely on this
// when they poll a log that has not been created yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// readlink leaves out the terminating null, so its result gives the length. A link that cannot be
// read yields an empty string.
std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A temporary directory holding a configuration file, the socket and the
// logs of one broker.
class Scratch {
 public:
  // Mode 0755 lets a broker that runs under another account, such as 65534, pass through the
  // directory to its configuration.
  Scratch() {
    ::chmod(dir_.c_str(), 0755);
    // The kernel's own range admits no group; the broker started here
    // rewrites this stand-in, never the machine's.
    ::mkdir(path("proc").c_str(), 0755);
    std::ofstream(pingRange()) << "1\t0\n";
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string socket() const { return path("run/broker.sock"); }
  std::string audit() const { return path("log/broker-audit.log"); }
  std::string pingRange() const { return path("proc/ping_group_range"); }
  // Lies in the sysctl_dir that conf() sets. It does not exist at first, so a test can tell from
  // it whether the broker wrote the range down.
  std::string pingDropIn() const { return path("etc/sysctl.d/90-zevra-ping.conf"); }
  // A configuration for a broker on this directory's socket and log.
  std::string conf(const std::string& extra = "") const {
    // The path is the same for each call and opening it truncates the file, so calling conf()
    // again replaces the whole configuration rather than adding to it.
    const std::string p = path("zevra.conf");
    // Every directory the broker makes or writes lies in here, so that a
    // broker under test never touches the machine's own.
    // The shared list first: the lines below put some of them elsewhere.
    std::ofstream(p) << zevra::testsupport::BrokerPathLines(path("db/tree")) << "allow_unprivileged_broker = yes\n"
                     << "broker_socket = " << socket() << "\n"
                     << "broker_audit_log = " << audit() << "\n"
                     << "module_dir = " << path("modules") << "\n"
                     << "modules_state = " << path("db/modules/state.json") << "\n"
                     << "dpkg_status = " << path("dpkg-status") << "\n"
                     << "log_dir = " << path("logs") << "\n"
                     << "dnsmasq_log = " << path("logs/dnsmasq") << "\n"
                     << "dnsmasq_conf = " << path("etc/dnsmasq.d/zevra.conf") << "\n"
                     << "wg_dir = " << path("etc/wireguard") << "\n"
                     << "fw_conf = " << path("etc/zevra/nftables.conf") << "\n"
                     << "interfaces_conf = " << path("etc/network/interfaces") << "\n"
                     << "hostapd_conf = " << path("etc/hostapd/hostapd.conf") << "\n"
                     << "ssh_accounts = no\n"
                     // No nightly Debian upgrade of the machine itself.
                     << "os_updates = no\n"
                     // The firewall is rendered and kept in here, and its nft
                     // loads nothing: this broker runs in the machine's own
                     // network.
                     << "nft_path = /bin/true\n"
                     // With that nft, line sharing would take the uplink's
                     // queues for its own and remove them: its tools do
                     // nothing either.
                     << "tc_path = /bin/true\n"
                     << "ip_path = /bin/true\n"
                     << "ip_forward_proc = " << path("ip_forward") << "\n"
                     << "sysctl_dir = " << path("etc/sysctl.d") << "\n"
                     // No installs from the internet a minute after start.
                     << "modules_catch_up = no\n"
                     << "policy_rcd = " << path("policy-rc.d") << "\n"
                     << "modules_work_dir = " << path("modules-work") << "\n"
                     << "os_release = " << path("os-release") << "\n"
                     << "apt_lists_dir = " << path("apt-lists") << "\n"
                     << "apt_get = " << fixtures() << "/apt-get\n"
                     << "apt_cache = " << fixtures() << "/apt-cache\n"
                     << "dpkg = " << fixtures() << "/dpkg\n"
                     << "ping_group_range = " << pingRange() << "\n"
                     << "nas_smb_conf = " << path("etc/samba/smb.conf") << "\n"
                     << "nas_units = " << path("etc/systemd/system") << "\n";
    // Appended last, because a later line for the same key wins: a test that passes "broker_socket
    // = ..." here overrides the one written above.
    std::ofstream(p, std::ios::app) << extra;
    ::chmod(p.c_str(), 0644);
    return p;
  }

 private:
  // Has to stay ahead of dir_, which is initialised from it; members are initialised in the order
  // of their declaration.
  zevra::testsupport::TempDir tmp_{"zevra-e2e-broker"};
  std::string dir_ = tmp_.Path();
};

// One broker process. Its standard error goes to a file; descriptors
// handed to it become 3, 4, ... as the master hands them down.
class Brokerd {
 public:
  // The number of descriptors and the names in listen_fds belong together by position: the first
  // name stands for descriptor 3, the second for 4. With as left at 0 the broker keeps the account
  // of the test.
  Brokerd(const Scratch& s, std::vector<std::string> args, std::vector<int> fds = {}, std::string listen_fds = "",
          uid_t as = 0)
      : log_(s.path("brokerd.log")) {
    std::vector<std::string> argv = {brokerd()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // A ZEVRA_LISTEN_FDS in the test's own environment is dropped, or the broker would look for
      // descriptors that this test did not hand it. The variable is set again below if the caller
      // gave names.
      if (std::string(*e).rfind("ZEVRA_LISTEN_FDS=", 0) != 0) env.emplace_back(*e);
    }
    if (!listen_fds.empty()) env.push_back("ZEVRA_LISTEN_FDS=" + listen_fds);
    // These arrays point into the strings of argv and env, so neither vector may change between
    // here and the execve. Both end with the null pointer that execve requires.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Moved above every number the child is to get, so that placing one
    // cannot overwrite another.
    std::vector<int> high;
    for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    // Truncating matters for tests that start a second broker in the same directory: waitLog then
    // cannot be satisfied by a line the earlier process wrote. The descriptor closes on exec,
    // while its copy at 2 stays open.
    const int err_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    // Strings and arrays are built before this point, so the child makes nothing but system calls.
    // Allocating memory after a fork can hang when another thread of the test held the allocator's
    // lock.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err_fd, 2);
      // For descriptors 5 and 3, copying 5 straight to 3 would destroy the second before its turn;
      // from the high copies they land on 3 and 4. dup2 also clears close-on-exec on the new
      // number, so these survive the execve.
      for (size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
      // Groups go first and the uid last, because a process that has given up root can no longer
      // change its groups. Exit status 126 marks a failure here and 127 a program that could not
      // be started.
      if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0)) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(err_fd);
    // Closes just the high copies. The descriptors passed in still belong to the caller.
    for (int fd : high) ::close(fd);
  }
  // Ends a broker that a failed ASSERT left running. After stop() pid_ is -1 and there is nothing
  // to do.
  ~Brokerd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return readFile(log_); }
  // Waits for text in the log; false when the process ended first or it
  // did not come within a generous limit (a safety net, not a measure).
  bool waitLog(const std::string& text) {
    zevra::testsupport::WaitFor([&] {
      if (log().find(text) != std::string::npos) return true;
      // A successful waitpid collects the child, and that works once. The status is therefore kept
      // in status_ and the fact in exited_, so that stop() can still report how the process ended.
      if (exited_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      return exited_;
    });
    // Searched once more, because the broker may write the text and exit between the search and
    // the waitpid above.
    return log().find(text) != std::string::npos;
  }
  // Sends sig and returns the exit status (-1 when a signal ended it).
  int stop(int sig) {
    // When waitLog has already seen the process end, no signal is sent and the status it kept is
    // used. Otherwise this blocks until the broker is gone, so its log is complete afterwards.
    if (!exited_) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status_, 0);
    }
    // Tells the destructor that no process is left to kill.
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// This is what a call says about its user and plays no part in whether the program may call: the
// test under the master sends the same actor in the accepted and in the refused ping.
broker::proto::Actor actor() {
  broker::proto::Actor a;
  a.User = "e2e";
  a.UserID = 7;
  return a;
}

// The audit records whose result is "refused".
std::vector<json::Value> refusals(const std::string& audit_path) {
  std::vector<json::Value> out;
  std::istringstream lines(readFile(audit_path));
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Decode<json::Value>(line);
    // A line that does not parse is passed over. One that does is taken to be an object with a
    // "result", so the audit file must hold nothing else.
    if (v.ok() && v->as_object().at("result").as_string() == "refused") out.push_back(*v);
  }
  return out;
}

// A result that is ok means the program ran, not that it succeeded: an exit status of 2 still
// arrives as output, and the tests check it themselves. If running it failed, the caller gets an
// empty output after the recorded failure.
base::exec::Output runOnce(const std::vector<std::string>& argv, std::optional<base::exec::Credential> cred = {}) {
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.credential = std::move(cred);
  auto out = base::exec::Run(Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : base::exec::Output();
}

TEST(Brokerd, VersionWithoutReadingTheConfiguration) {
  // The path does not exist, so a broker that opened its configuration before looking at -v would
  // fail here.
  base::exec::Output out = runOnce({brokerd(), "-f", "/nonexistent/zevra.conf", "-v"});
  EXPECT_EQ(out.stdout_data, "zevra-brokerd 1.179.0\n");
  EXPECT_TRUE(out.exit.Success()) << out.exit.String();
}

TEST(Brokerd, UnknownOptionPrintsTheUsage) {
  base::exec::Output out = runOnce({brokerd(), "-bogus"});
  // A usage error has a status of its own, 2, apart from the 1 of a fatal error at start-up.
  EXPECT_EQ(out.exit.code, 2);
  EXPECT_NE(out.stderr_data.find("flag provided but not defined: -bogus"), std::string::npos) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("-caller user:module"), std::string::npos) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("print version and exit"), std::string::npos) << out.stderr_data;
}

TEST(Brokerd, NonRootNeedsTheDevelopmentSetting) {
  Scratch s;
  const std::string conf = s.path("zevra.conf");
  // Written by hand because Scratch::conf() always sets allow_unprivileged_broker, the very line
  // that has to be absent here.
  std::ofstream(conf) << "broker_socket = " << s.socket() << "\nbroker_callers = 1000:core\n";
  ::chmod(conf.c_str(), 0644);
  std::optional<base::exec::Credential> nobody;
  // Run as root, the broker would pass the check under test, so it is started as 65534. Any other
  // account is already unprivileged and is used as it is.
  if (::geteuid() == 0) nobody = base::exec::Credential{65534, 65534, {}};
  base::exec::Output out = runOnce({brokerd(), "-f", conf}, nobody);
  EXPECT_EQ(out.exit.code, 1);
  EXPECT_NE(out.stderr_data.find("brokerd: fatal: must run as root; set allow_unprivileged_broker for development\n"),
            std::string::npos)
      << out.stderr_data;
}

TEST(Brokerd, DevelopmentModeServesAndRefuses) {
  Scratch s;
  const std::string uid = std::to_string(::getuid());
  // This test program may act as "core"; python3 running the verb caller
  // script is nobody the broker knows.
  Brokerd b(s, {"-f", s.conf(), "-caller", uid + ":core:" + selfExe(), "-caller", uid + ":net:/bin/sh"});
  ASSERT_TRUE(b.waitLog("listening on " + s.socket())) << b.log();
  // This line and the verb count are looked for without waiting, so the broker has to log them
  // before it reports that it is listening.
  EXPECT_NE(b.log().find("callers: identified by their binaries (no master to ask)"), std::string::npos);
  // The number has to agree with the list further down, which names the same 146 verbs.
  // Registering or dropping a verb means changing both.
  EXPECT_NE(b.log().find("verb table: 146 verbs registered"), std::string::npos) << b.log();
  struct stat st {};
  ASSERT_EQ(::stat(s.socket().c_str(), &st), 0);
  // The mask strips the file type from st_mode. 0660 lets the owner and the group connect and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  {
    broker::Client client(s.socket(), base::time::Duration());
    auto pong = client.Ping(Background(), actor());
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(pong->at("pong").as_bool(), true);
    EXPECT_EQ(pong->at("broker").as_string(), "1.179.0");
    EXPECT_EQ(pong->at("actor").as_string(), "e2e");

    json::Value version;
    ASSERT_TRUE(client.Call(Background(), "core.version", std::nullopt, &version, actor()).ok());
    EXPECT_EQ(version.at("version").as_string(), "1.179.0");
    // Started by hand, with no master to ask who is calling, the broker does not confine itself.
    EXPECT_EQ(version.at("sandboxed").as_bool(), false);

    json::Value verbs;
    ASSERT_TRUE(client.Call(Background(), "core.verbs", std::nullopt, &verbs, actor()).ok());
    std::vector<std::string> names;
    for (const json::Value& v : verbs.at("verbs").as_array()) names.emplace_back(v.at("name").as_string());
    // The whole list is compared, order included, so an extra verb fails as surely as a missing
    // one. The core.ssh verbs are absent because the configuration says ssh_accounts = no.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "apps.catalogue",
                         "apps.drop",
                         "apps.folders",
                         "apps.install",
                         "apps.jellyfin.command",
                         "apps.jellyfin.connect",
                         "apps.jellyfin.disconnect",
                         "apps.jellyfin.sessions",
                         "apps.move",
                         "apps.plex.claim",
                         "apps.remove",
                         "apps.start",
                         "apps.stop",
                         "apps.syncthing.account",
                         "apps.update",
                         "containers.action",
                         "containers.state",
                         "core.audit.state",
                         "core.backup.create",
                         "core.backup.preview",
                         "core.backup.restore",
                         "core.backup.restore.accounts",
                         "core.backup.restore.confirm",
                         "core.backup.restore.state",
                         "core.backup.restore.undo",
                         "core.block.clear",
                         "core.block.learn",
                         "core.block.set",
                         "core.block.state",
                         "core.cert.remove",
                         "core.cert.renew",
                         "core.cert.set",
                         "core.cert.state",
                         "core.firewall.open",
                         "core.hostname.set",
                         "core.logs.list",
                         "core.logs.read",
                         "core.machine.install",
                         "core.machine.state",
                         "core.modules.install",
                         "core.modules.job",
                         "core.modules.remove",
                         "core.modules.set",
                         "core.modules.state",
                         "core.named.set",
                         "core.os.install",
                         "core.os.set",
                         "core.os.state",
                         "core.pause.clear",
                         "core.pause.set",
                         "core.pause.state",
                         "core.ping",
                         "core.profile.answer",
                         "core.profile.state",
                         "core.router.lan",
                         "core.router.wan-access",
                         "core.settled.wait",
                         "core.shaping.measure",
                         "core.shaping.priority",
                         "core.shaping.set",
                         "core.shaping.state",
                         "core.system.reboot",
                         "core.upgrade.apply",
                         "core.upgrade.confirm",
                         "core.upgrade.discard",
                         "core.upgrade.restart",
                         "core.upgrade.revert",
                         "core.upgrade.rollback",
                         "core.upgrade.stage",
                         "core.upgrade.state",
                         "core.uplink.restart",
                         "core.usage.read",
                         "core.verbs",
                         "core.version",
                         "dns.blocklist.reload",
                         "dns.conf.check",
                         "dns.conf.commit",
                         "dns.conf.confirm",
                         "dns.conf.default",
                         "dns.conf.extend",
                         "dns.conf.model",
                         "dns.conf.pending",
                         "dns.conf.render",
                         "dns.conf.rollback",
                         "dns.encrypted.install",
                         "dns.encrypted.status",
                         "dns.querylog.set",
                         "dns.service.restart",
                         "fw.ruleset.check",
                         "fw.ruleset.commit",
                         "fw.ruleset.confirm",
                         "fw.ruleset.default",
                         "fw.ruleset.extend",
                         "fw.ruleset.hits",
                         "fw.ruleset.live",
                         "fw.ruleset.model",
                         "fw.ruleset.pending",
                         "fw.ruleset.render",
                         "fw.ruleset.rollback",
                         "fw.sharing.get",
                         "fw.sharing.set",
                         "nas.eject",
                         "nas.format",
                         "nas.logins",
                         "nas.mirror",
                         "nas.mount",
                         "nas.replace",
                         "nas.sessions",
                         "nas.share.remove",
                         "nas.share.set",
                         "nas.state",
                         "nas.tryagain",
                         "nas.unhold",
                         "nas.unmirror",
                         "net.iface.check",
                         "net.iface.commit",
                         "net.iface.confirm",
                         "net.iface.extend",
                         "net.iface.list",
                         "net.iface.pending",
                         "net.iface.render",
                         "net.iface.rollback",
                         "vpn.conf.check",
                         "vpn.conf.commit",
                         "vpn.conf.confirm",
                         "vpn.conf.create",
                         "vpn.conf.extend",
                         "vpn.conf.import",
                         "vpn.conf.model",
                         "vpn.conf.pending",
                         "vpn.conf.render",
                         "vpn.conf.rollback",
                         "vpn.peer.create",
                         "vpn.peer.set",
                         "vpn.split.get",
                         "vpn.split.set",
                         "vpn.state",
                         "vpn.tunnel.delete",
                         "vpn.tunnel.set",
                         "wifi.conf.check",
                         "wifi.conf.commit",
                         "wifi.conf.confirm",
                         "wifi.conf.extend",
                         "wifi.conf.pending",
                         "wifi.conf.rollback",
                         "wifi.state",
                     }));

    json::Value settled;
    ASSERT_TRUE(client.Call(Background(), "core.settled.wait", std::nullopt, &settled, actor()).ok());
    // No change has been committed through this broker, so there is nothing to settle and the call
    // must come back with an empty list.
    EXPECT_TRUE(settled.at("items").as_array().empty());
    (void)client.Close();
  }

  // An unregistered program: the connection is closed unanswered and the
  // audit log says why.
  base::exec::Output py = runOnce({"/bin/sh", "-c", "command -v python3"});
  // On a machine without python3 just this part is left out; the checks around it still run.
  if (py.exit.Success()) {
    const std::string script = std::string(std::getenv("ZEVRA_SOURCE_DIR")) + "/scripts/broker-call";
    base::exec::Output call = runOnce({"python3", script, "-s", s.socket(), "core.ping"});
    EXPECT_EQ(call.exit.code, 1);
    EXPECT_NE(call.stderr_data.find("closed the connection without an answer"), std::string::npos)
        << call.stderr_data;
    // Exactly one: the calls made by this test program were accepted and leave no refusal behind.
    std::vector<json::Value> refused = refusals(s.audit());
    ASSERT_EQ(refused.size(), 1u) << readFile(s.audit());
    const std::string detail(refused[0].at("detail").as_string());
    // The caller is named by the absolute path of its binary. That is the interpreter and not the
    // script, and its file name may carry a version, so the next check looks for "python" alone.
    EXPECT_EQ(detail.rfind("binary /", 0), 0u) << detail;
    EXPECT_NE(detail.find("python"), std::string::npos) << detail;
    EXPECT_NE(b.log().find("not a registered caller"), std::string::npos) << b.log();
  }

  // stop() gives 0 only for a broker that handled the signal and exited by itself; one killed by
  // SIGTERM would give -1.
  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
  EXPECT_NE(b.log().find("caught terminated, shutting down"), std::string::npos) << b.log();
}

// The ping range is rewritten for the net caller's group before the
// broker serves; a range it cannot read is a warning and start-up goes on.
TEST(Brokerd, StartAdmitsTheNetModuleToPings) {
  if (::geteuid() != 0) GTEST_SKIP() << "-caller root:net names group 0 only when the broker runs as root";
  struct Case {
    const char* name;
    std::string range;
    // May hold "{range}", which stands for the path of the range file. That path differs for each
    // Scratch and is filled in inside the loop.
    std::string want_log;
    std::string want_range;  // empty: as it was
  };
  // The first case has a range that can be read and is too narrow, the second one that is no
  // range. The log shows the tab of "1\t0" as a space, and the new range is 0 0 because root:net
  // names group 0.
  const Case cases[] = {
      {"kernel default", "1\t0\n",
       "net.ipv4.ping_group_range was 1 0: set to 0 0, the net module's group, for its echoes\n", "0 0\n"},
      {"words", "some words\n", "WARNING: pings for the line checks: {range} reads \"some words\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // Overwrites the default that Scratch wrote, and must do so before the broker starts, since
    // the range is read during start-up.
    std::ofstream(s.pingRange()) << c.range;
    std::string want_log = c.want_log;
    // Seven is the length of "{range}". The first case has no placeholder and keeps its text.
    if (size_t at = want_log.find("{range}"); at != std::string::npos) want_log.replace(at, 7, s.pingRange());
    Brokerd b(s, {"-f", s.conf(), "-caller", "root:core", "-caller", "root:net"});
    ASSERT_TRUE(b.waitLog(want_log)) << b.log();
    ASSERT_TRUE(b.waitLog("listening on " + s.socket())) << b.log();
    // An empty want_range means the broker must leave the file exactly as it found it, which the
    // unreadable range calls for.
    EXPECT_EQ(readFile(s.pingRange()), c.want_range.empty() ? c.range : c.want_range);
    if (c.want_range.empty()) {
      // A range that was not changed must not be made permanent either, so no drop-in may appear.
      EXPECT_NE(::access(s.pingDropIn().c_str(), F_OK), 0);
    } else {
      // The newline in front pins the setting to the start of a line, so a mention inside a
      // comment does not count.
      EXPECT_NE(readFile(s.pingDropIn()).find("\nnet.ipv4.ping_group_range = 0 0\n"), std::string::npos)
          << readFile(s.pingDropIn());
    }
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
  }
}

TEST(Brokerd, UnderTheMasterAsksWhoCalls) {
  Scratch s;
  std::atomic<const char*> answer{"api"};
  const int32_t me = static_cast<int32_t>(::getpid());
  zevra::whois::testsupport::Master master([&](int32_t pid) -> std::pair<std::string, bool> {
    if (pid != me) return {"", false};
    return {answer.load(), true};
  });
  // The test opens the socket itself, as the master would, and the broker is to adopt it instead
  // of opening its own.
  auto ln = base::net::Listen("unix", s.path("broker.sock"));
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  base::net::Conn whois_end = master.Child();
  const std::string sock = s.path("broker.sock");

  // The order of the descriptors has to match the names: 3 is "broker" and 4 is "whois". The
  // caller entry has no binary part, since the master says who is calling, and the added
  // broker_socket line overrides the one conf() wrote.
  Brokerd b(s, {"-f", s.conf("broker_socket = " + sock + "\n"), "-caller", std::to_string(::getuid()) + ":core"},
            {ln->fd(), whois_end.fd()}, "broker,whois");
  // ln and whois_end stay open until the broker has stopped: closing them
  // here would shut the sockets down for the broker's copies too.
  ASSERT_TRUE(b.waitLog("adopted the listener on " + sock + " from the master")) << b.log();
  EXPECT_NE(b.log().find("callers: identified by the master"), std::string::npos) << b.log();

  {
    broker::Client client(sock, base::time::Duration());
    auto pong = client.Ping(Background(), actor());
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    // Shows that the broker really asked the master before it let the call through.
    EXPECT_GE(master.Questions(), 1);
    (void)client.Close();
  }

  // The master now names a child that is no registered caller.
  answer.store("mod-net");
  {
    broker::Client client(sock, base::time::Duration());
    auto refused = client.Ping(Background(), actor());
    // A new client has to be identified afresh, so the name accepted a moment ago does not help
    // it. The refusal reaches the client as an unavailable broker, not as an error answer; the
    // reason is in the audit log.
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(broker::IsUnavailable(refused.error())) << refused.error().message();
    (void)client.Close();
  }
  std::vector<json::Value> records = refusals(s.audit());
  ASSERT_EQ(records.size(), 1u) << readFile(s.audit());
  // The uid is registered, but for core. It takes the name as well as the uid to be let in.
  EXPECT_EQ(records[0].at("detail").as_string(), "mod-net is not a registered caller as this uid");

  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
  EXPECT_NE(b.log().find("caught terminated, shutting down"), std::string::npos) << b.log();
  // The socket was the master's: the broker leaves it in place.
  struct stat st {};
  // The file must outlive the broker, because the listener belongs to whoever handed it down.
  EXPECT_EQ(::stat(sock.c_str(), &st), 0);
}

TEST(Brokerd, InheritedNamesWithoutTheBrokerListener) {
  Scratch s;
  // The variable names a listener but not the one the broker needs, and no descriptor is passed.
  // The broker has to give up rather than open a socket of its own.
  Brokerd b(s, {"-f", s.conf(), "-caller", "0:core"}, {}, "api-0");
  // Returns as soon as the process ends, without using up the limit of the wait.
  EXPECT_FALSE(b.waitLog("listening on"));
  // The 1 is the broker's own exit status. Had SIGKILL ended the process, stop() would have
  // returned -1.
  EXPECT_EQ(b.stop(SIGKILL), 1);
  EXPECT_NE(b.log().find("fatal: inherit: no descriptor named \"broker\" was passed (got [api-0])"), std::string::npos)
      << b.log();
}

// The fixture module tree: one module that is off until switched on.
void writeModules(const Scratch& s) {
  ::mkdir(s.path("modules").c_str(), 0755);
  ::mkdir(s.path("modules/nas").c_str(), 0755);
  // Both tests that use this call it before they start the broker. The default_off member is why
  // the log then says the module is disabled by default.
  std::ofstream(s.path("modules/nas/module.json"))
      << R"({"id":"nas","name":"Shares","api_version":1,"socket":"/run/zevra/nas.sock","default_off":true})";
}

// The text has to be valid JSON, because the result is taken without a check. The tests pass
// literals.
json::Value args(const std::string& text) { return *json::Decode<json::Value>(text); }

// Started by hand and as an unprivileged account: nothing is confined, and
// the module, profile and log verbs work from the scratch directory.
TEST(Brokerd, DevelopmentModeUnprivilegedWithModulesProfileAndLogs) {
  Scratch s;
  writeModules(s);
  ::mkdir(s.path("logs").c_str(), 0755);
  // Two of the three lines contain "sshd", so the filtered read below has to drop the middle one
  // and keep the order of the others.
  std::ofstream(s.path("logs/authlog")) << "sshd[1]: accepted alice\ncron: ran\nsshd[2]: closed\n";
  uid_t as = 0;
  if (::geteuid() == 0) {
    as = 65534;
    // The broker creates its run, log and db directories in here, so the account it runs as has to
    // own the tree. The configuration is written afterwards and stays readable through its mode of
    // 0644.
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + s.dir() + "'").c_str()), 0);
  }
  const std::string conf = s.conf();
  // The caller entry names the account of this test, which makes the calls, and not the account
  // the broker is started as.
  Brokerd b(s, {"-f", conf, "-caller", std::to_string(::getuid()) + ":core"}, {}, "", as);
  ASSERT_TRUE(b.waitLog("listening on " + s.socket())) << b.log();
  // The confinement decision is logged after the socket is up.
  EXPECT_TRUE(b.waitLog("sandbox: not applied: the master cannot be asked who is calling")) << b.log();
  EXPECT_NE(b.log().find("module nas is disabled (default)"), std::string::npos) << b.log();

  broker::Client client(s.socket(), base::time::Duration());
  json::Value v;
  ASSERT_TRUE(client.Call(Background(), "core.version", std::nullopt, &v, actor()).ok());
  EXPECT_FALSE(v.at("sandboxed").as_bool());
  ASSERT_TRUE(client.Call(Background(), "core.profile.state", std::nullopt, &v, actor()).ok());
  // The profile question is open until it is answered. The answer "later" counts as one too, and
  // the state file then says "done".
  EXPECT_TRUE(v.at("pending").as_bool());

  ASSERT_TRUE(client.Call(Background(), "core.modules.set", args(R"({"id":"nas","enabled":true})"), &v, actor()).ok());
  EXPECT_TRUE(v.at("ok").as_bool()) << json::Marshal(v).value();
  EXPECT_NE(readFile(s.path("db/modules/state.json")).find("\"nas\""), std::string::npos);
  ASSERT_TRUE(client.Call(Background(), "core.profile.answer", args(R"({"choice":"later"})"), &v, actor()).ok());
  EXPECT_NE(readFile(s.path("db/modules/profile.json")).find("\"state\":\"done\""), std::string::npos);

  ASSERT_TRUE(client.Call(Background(), "core.logs.read", args(R"({"id":"authlog","match":"sshd"})"), &v, actor()).ok());
  // A reference into v, so v must not be reused for another call while lines is still read.
  const json::Array& lines = v.at("lines").as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].as_string(), "sshd[2]: closed");
  (void)client.Close();
  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

// Under the master the broker confines itself: it still writes its state
// and audit files, and cannot write where its allow-list does not reach.
TEST(Brokerd, ConfinedUnderTheMaster) {
  // Unconfined, the broker's writability probes would reach the machine's
  // own /etc.
  if (!zevra::sandbox::Available()) GTEST_SKIP() << "no Landlock in this kernel";
  Scratch s;
  writeModules(s);
  // /tmp is on the allow-list as a whole; the paths to prove the limits lie
  // outside it.
  zevra::testsupport::TempDir confine("zevra-e2e-confine", "/var/tmp");
  const std::string outside = confine.Path();
  // "/db" comes before "/db/modules" because mkdir makes one level at a time.
  for (const char* d : {"/sbin", "/upgrade", "/db", "/db/modules"}) ::mkdir((outside + d).c_str(), 0755);

  // Whoever asks is told "api", so callers are not what this test is about.
  zevra::whois::testsupport::Master master([](int32_t) -> std::pair<std::string, bool> { return {"api", true}; });
  const std::string sock = s.path("broker.sock");
  auto ln = base::net::Listen("unix", sock);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  base::net::Conn whois_end = master.Child();
  // Three settings move out of the scratch directory. The directory of modules_state is one the
  // broker must still be able to write, while sbin and upgrade are the two it must be refused.
  const std::string conf = s.conf("broker_socket = " + sock + "\nmodules_state = " + outside +
                                  "/db/modules/state.json\nsbin_dir = " + outside + "/sbin\nupgrade_dir = " +
                                  outside + "/upgrade\n");
  Brokerd b(s, {"-f", conf, "-caller", std::to_string(::getuid()) + ":core"}, {ln->fd(), whois_end.fd()},
            "broker,whois");
  ASSERT_TRUE(b.waitLog("adopted the listener on " + sock)) << b.log();
  // The probes are logged one by one after confinement, the upgrade
  // directory's after the sbin one: wait for that line ("... is refused"
  // or "... is writable"), not merely for the first probe.
  ASSERT_TRUE(b.waitLog(outside + "/upgrade is ")) << b.log();
  // One copy of the log is taken after the last probe has been reported, and the checks below work
  // on it.
  const std::string log = b.log();
  EXPECT_NE(log.find(" paths (0 failed)"), std::string::npos) << log;
  EXPECT_NE(log.find("unveiled "), std::string::npos) << log;
  // The broker's own report is asked as well: if it found no Landlock, nothing was confined and
  // the checks below have no meaning.
  if (log.find("no landlock in this kernel") != std::string::npos) GTEST_SKIP() << "no Landlock in this kernel";
  EXPECT_NE(log.find("sandbox: checked: writing " + outside + "/sbin is refused"), std::string::npos) << log;
  EXPECT_NE(log.find("sandbox: checked: writing " + outside + "/upgrade is refused"), std::string::npos) << log;

  broker::Client client(sock, base::time::Duration());
  json::Value v;
  ASSERT_TRUE(client.Call(Background(), "core.version", std::nullopt, &v, actor()).ok());
  // The counterpart to development mode, where the same member is false.
  EXPECT_TRUE(v.at("sandboxed").as_bool());
  // The state directory is on the list: the switch is recorded.
  ASSERT_TRUE(client.Call(Background(), "core.modules.set", args(R"({"id":"nas","enabled":true})"), &v, actor()).ok());
  EXPECT_TRUE(v.at("ok").as_bool()) << json::Marshal(v).value();
  EXPECT_NE(readFile(outside + "/db/modules/state.json").find("\"nas\""), std::string::npos);

  // A new directory put where the state directory was is not the one the
  // list admitted: writing there is refused, and the switch is declined.
  ASSERT_EQ(::rename((outside + "/db/modules").c_str(), (outside + "/db/modules-old").c_str()), 0);
  // Landlock ties its rule to the directory that was opened, not to its name. The renamed
  // directory keeps the permission and this new one has none, although its mode alone would let
  // the broker write.
  ASSERT_EQ(::mkdir((outside + "/db/modules").c_str(), 0755), 0);
  // The call itself succeeds and the answer says ok: false. A change that was declined is an
  // ordinary result, not a failed call.
  ASSERT_TRUE(client.Call(Background(), "core.modules.set", args(R"({"id":"nas","enabled":false})"), &v, actor()).ok());
  EXPECT_FALSE(v.at("ok").as_bool());
  const std::string problem(v.at("problem").as_string());
  EXPECT_EQ(problem.rfind("could not record the change, so Shares was put back: ", 0), 0u) << problem;
  // The first letter is left out so that both "Permission denied" and "permission denied" match.
  EXPECT_NE(problem.find("ermission denied"), std::string::npos) << problem;
  struct stat st {};
  // The failed write must not leave a state file behind in the new directory.
  EXPECT_NE(::stat((outside + "/db/modules/state.json").c_str(), &st), 0);
  (void)client.Close();

  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
  // The audit log, on the list too, holds the calls made while confined.
  const std::string audit = readFile(s.audit());
  // "ok" and "declined" are both outcomes of calls that were let in, unlike the "refused" records
  // that refusals() collects.
  EXPECT_NE(audit.find(R"("result":"ok","detail":"enabled module nas")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("result":"declined","detail":"could not record the change)"), std::string::npos) << audit;
}

// scripts/broker-call writes the frames of internal/broker/proto by hand;
// this holds it to them. A stand-in broker reads the script's request with
// the product's own decoder and answers it, once with a result and once
// with an error.
TEST(BrokerCall, RoundTripsTheWireFormat) {
  // The script needs the interpreter, and the whole test is about the script, so there is nothing
  // left to check without it.
  if (!runOnce({"/bin/sh", "-c", "command -v python3"}).exit.Success()) GTEST_SKIP() << "python3 is missing";
  const std::string script = std::string(std::getenv("ZEVRA_SOURCE_DIR")) + "/scripts/broker-call";
  broker::proto::Response result;
  result.OK = true;
  result.Result = json::Raw(R"({"pong":"hello"})");
  broker::proto::Response refused;
  // OK is not set here, in contrast to the answer above, and the error takes the place of a
  // result.
  refused.Error = broker::proto::Error{std::string(broker::proto::kEBADARGS), "note: too long"};
  struct Case {
    const char* name;
    // Refers to result or refused above, which outlive the table. The thread copies the answer
    // before changing it, so both stay as they are.
    const broker::proto::Response& answer;
    int exit_code;
    // The space after the colon belongs to the script's own printing; the answer was sent without
    // it. The error case is expected on standard output too.
    const char* printed;
  };
  const Case cases[] = {
      {"result", result, 0, R"("pong": "hello")"},
      {"error", refused, 1, R"("message": "note: too long")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string sock = s.path("broker.sock");
    base::errors::Result<base::net::Listener> ln = base::net::Listen("unix", sock);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    broker::proto::Request got;
    // Starts out as an error, so a script that never connects fails the check below with this
    // message instead of passing with an empty request.
    base::errors::Error read_err = base::errors::New("no connection");
    // Has to run beside the script, which waits for its answer while runOnce waits for the script.
    // The socket is already listening, so the script may connect before the thread reaches Accept.
    std::thread standin([&] {
      base::errors::Result<base::net::Conn> conn = ln->Accept();
      if (!conn.ok()) return;
      read_err = broker::proto::ReadFrame(*conn, got);
      if (!read_err.ok()) return;
      broker::proto::Response answer = c.answer;
      // The answer carries the ID of the request it belongs to, which is known only after the
      // frame has been read.
      answer.ID = got.ID;
      (void)broker::proto::WriteFrame(*conn, answer);
    });
    base::exec::Output call = runOnce({"python3", script, "-s", sock, "core.ping", R"({"note": "hello"})"});
    (void)ln->Close();  // wakes the stand-in if the script never came
    // got and read_err are written by the thread without a lock, so they may be read only after
    // this join.
    standin.join();

    ASSERT_TRUE(read_err.ok()) << read_err.message() << "\n" << call.stderr_data;
    EXPECT_EQ(got.Verb, "core.ping");
    EXPECT_FALSE(got.ID.empty());
    // Compacted first, because the white space the script puts into its JSON is of no interest;
    // names and values are.
    EXPECT_EQ(json::Compact(got.Args.view()).value_or(""), R"({"note":"hello"})");
    // The test gave no user, so the script has to supply one by itself.
    EXPECT_FALSE(got.Actor.User.empty());
    EXPECT_EQ(call.exit.code, c.exit_code) << call.stderr_data;
    EXPECT_NE(call.stdout_data.find(c.printed), std::string::npos) << call.stdout_data;
  }
}

}  // namespace

// Module installs and removals through the real broker in development
// mode: the jobs run in the broker's own process, with the recording
// apt-get, apt-cache and dpkg against the scratch dpkg status file.
class BrokerdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZEVRA_SOURCE_DIR") == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    // Site requires web, so installing Site has to bring in nginx first. The tests use the pair to
    // check the order of the steps and the refusal to remove Web.
    module("web", R"("name":"Web","packages":["nginx"])");
    module("site", R"("name":"Site","packages":["php"],"requires":["web"])");
    std::string big;
    // Builds "lib0" to "lib19" as quoted names, with a comma in front of each but the first.
    for (int i = 0; i < 20; ++i) big += std::string(i ? "," : "") + "\"lib" + std::to_string(i) + "\"";
    module("big", R"("name":"Big","packages":[)" + big + "]");
    // A single installed package. None of the packages the modules name is present, so each has to
    // be installed.
    std::ofstream(s_.path("dpkg-status")) << "Package: base-files\nStatus: install ok installed\n\n";
    std::ofstream(s_.path("os-release")) << "VERSION_CODENAME=bookworm\n";
    // Only lib3 is described, with a size of 4242, which the test of the sizes looks for in the
    // module listing.
    std::ofstream(s_.path("show")) << "Package: lib3\nSize: 4242\n";
    env_ = {{"ZEVRA_APT_LOG", s_.path("apt.log")},
            {"ZEVRA_DPKG_STATUS", s_.path("dpkg-status")},
            {"ZEVRA_DPKG_LOG", s_.path("dpkg.log")},
            {"ZEVRA_APT_CACHE_LOG", s_.path("apt-cache.log")},
            {"ZEVRA_APT_CACHE_SHOW", s_.path("show")}};
    conf_ = s_.conf();
    if (::geteuid() == 0) {
      as_ = 65534;
      // The broker runs as 65534 when the test is root and has to be able to write here, the dpkg
      // status file included. The files above must exist by now to change hands with the rest.
      ASSERT_EQ(std::system(("chown -R 65534:65534 '" + s_.dir() + "'").c_str()), 0);
    }
  }
  void TearDown() override {
    // Tests take their extra entries out of env_ again while the variable may still be set, so
    // those two are also removed by name below. Otherwise they would reach the next test's broker.
    for (const auto& [k, v] : env_) ::unsetenv(k.c_str());
    ::unsetenv("ZEVRA_DPKG_HOLD");
    ::unsetenv("ZEVRA_APT_OUTPUT");
  }
  void module(const std::string& id, const std::string& fields) {
    ::mkdir(s_.path("modules").c_str(), 0755);
    ::mkdir(s_.path("modules/" + id).c_str(), 0755);
    // The fields are raw JSON members without braces, placed behind the common ones. The id also
    // serves as the directory name and in the socket path.
    std::ofstream(s_.path("modules/" + id + "/module.json"))
        << R"({"id":")" << id << R"(","api_version":1,"socket":"/run/zevra/)" << id
        << R"(.sock","default_off":true,)" << fields << "}";
  }
  std::unique_ptr<Brokerd> start() {
    // Set in this process because Brokerd copies its environment. Dropping an entry from env_ does
    // not unset the variable; a test that needs it gone has to call unsetenv.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    auto b = std::make_unique<Brokerd>(s_, std::vector<std::string>{"-f", conf_, "-caller", std::to_string(::getuid()) + ":core"},
                                       std::vector<int>{}, "", as_);
    // The log was truncated for this process, so after a restart the line can only come from the
    // new broker.
    EXPECT_TRUE(b->waitLog("listening on " + s_.socket())) << b->log();
    return b;
  }
  json::Value call(const std::string& verb, const std::string& a = "") {
    broker::Client client(s_.socket(), base::time::Duration());
    json::Value v;
    // An empty string means that no arguments are sent at all, which is not the same as sending an
    // empty object.
    base::errors::Error err = a.empty() ? client.Call(Background(), verb, std::nullopt, &v, actor())
                                        : client.Call(Background(), verb, args(a), &v, actor());
    // An error becomes a JSON string with its message, where an answer is an object. Tests can
    // therefore compare an error directly or use is_string() and is_object() to tell the two
    // apart.
    if (!err.ok()) return json::Value(err.message());
    return v;
  }
  // The job once it has ended.
  json::Value finished() {
    json::Value job;
    zevra::testsupport::WaitFor([&] {
      json::Value v = call("core.modules.job");
      // An error message or a job that is still null counts as not finished, and the question is
      // asked again.
      if (!v.is_object() || !v.at("job").is_object()) return false;
      job = v.at("job");
      return job.at("state").as_string() != "running";
    });
    // If the wait gives up, this is the last job seen, still "running", or null if none was, and
    // the caller's check of the state fails on it.
    return job;
  }
  static std::vector<std::string> steps(const json::Value& job, const char* member) {
    std::vector<std::string> out;
    for (const json::Value& s : job.at("steps").as_array()) {
      // A step without the member yields an empty string, so the position in the result stays the
      // position of the step.
      out.emplace_back(s.as_object().contains(member) ? s.at(member).as_string() : "");
    }
    return out;
  }
  Scratch s_;
  std::string conf_;
  uid_t as_ = 0;
  // Order matters at the end: tests add one entry at the back and take it off with pop_back().
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(BrokerdInstall, JobsOneAtATimeAndARestartInTheMiddle) {
  // dpkg, finishing earlier installs, waits until the test lets it go.
  env_.emplace_back("ZEVRA_DPKG_HOLD", s_.path("dpkg-go"));
  std::unique_ptr<Brokerd> b = start();
  EXPECT_NE(b->log().find("installing and upgrading: done here (no master, so no installer)"), std::string::npos);
  EXPECT_EQ(json::Marshal(call("core.modules.job")).value(), "{\"job\":null}");
  // The id is "web", and the capital letter alone makes the name invalid. Bad arguments come back
  // as an error, unlike the refusals below, which are answers with ok: false.
  EXPECT_EQ(call("core.modules.install", R"({"id":"Web","source":"internet"})"),
            json::Value("EBADARGS: args must name a module"));
  EXPECT_EQ(call("core.modules.install", R"({"id":"web","source":"internet","lan":"off"})"),
            json::Value("EBADARGS: lan is keep or dhcp"));

  json::Value v = call("core.modules.install", R"({"id":"site","source":"internet"})");
  ASSERT_TRUE(v.is_object()) << json::Marshal(v).value();
  ASSERT_TRUE(v.at("ok").as_bool()) << json::Marshal(v).value();
  // Asking for Site plans six steps. The package of the required module comes before Site's own,
  // and its step says whom it is for.
  EXPECT_EQ(steps(v.at("job"), "text"),
            (std::vector<std::string>{"Checking what is needed", "Finishing anything left half-installed",
                                      "Updating the package lists", "Installing nginx (for Web)", "Installing php",
                                      "Enabling Site"}));
  // dpkg's start time, a whole line: an empty wait would pass before the
  // file exists.
  ASSERT_TRUE(
      zevra::testsupport::WaitForInFile(s_.path("dpkg.log.started"), "\n", zevra::testsupport::Match::kSubstring).found);
  // The job is now held inside dpkg, so a second install is sure to meet one that is running. Even
  // a module the job is already bringing in is refused.
  json::Value busy = call("core.modules.install", R"({"id":"web","source":"internet"})");
  EXPECT_EQ(json::Marshal(busy).value(),
            R"({"ok":false,"problem":"Site is already being installed; wait for it to finish"})");
  // Switching the module on is refused too, because the last step of the job does that.
  EXPECT_EQ(json::Marshal(call("core.modules.set", R"({"id":"site","enabled":true})")).value(),
            R"({"ok":false,"problem":"Site is being installed; wait for it to finish"})");

  // Killed in the middle: started again, the job shows it was cut short.
  b->stop(SIGKILL);
  std::ofstream(s_.path("dpkg-go")) << "";
  env_.pop_back();
  b = start();
  const json::Value answer = call("core.modules.job");
  const json::Value job = answer.at("job");
  EXPECT_EQ(job.at("state").as_string(), "failed");
  EXPECT_EQ(job.at("problem").as_string(), "the zevra restarted while this was running; Retry finishes it");
  // The kill came during the second step, so that one is reported as failed. The first had ended
  // and the remaining four had not begun.
  EXPECT_EQ(steps(job, "state"), (std::vector<std::string>{"done", "failed", "pending", "pending", "pending", "pending"}));
  EXPECT_TRUE(job.as_object().contains("finished"));
}

TEST_F(BrokerdInstall, InstallRecordThenRemove) {
  std::unique_ptr<Brokerd> b = start();
  ASSERT_TRUE(call("core.modules.install", R"({"id":"site","source":"internet"})").at("ok").as_bool());
  json::Value job = finished();
  EXPECT_EQ(job.at("state").as_string(), "done") << json::Marshal(job).value();
  // The details line up with the six steps. The first sums up what is missing, the two installs
  // report one package each, and steps without a detail give an empty string.
  EXPECT_EQ(steps(job, "detail"), (std::vector<std::string>{"nginx, php to install", "", "",
                                                            "1 package(s) installed", "1 package(s) installed", ""}));
  // Packages are recorded under the module that needs them: nginx belongs to web, although the
  // request was for site. Removing a module later goes by this record.
  EXPECT_EQ(readFile(s_.path("db/modules/installed.json")),
            "{\n  \"site\": [\n    \"php\"\n  ],\n  \"web\": [\n    \"nginx\"\n  ]\n}");
  EXPECT_EQ(readFile(s_.path("db/modules/planned.json")), "{}");
  bool site_on = false;
  const json::Value listing = call("core.modules.state");
  for (const json::Value& m : listing.at("modules").as_array()) {
    if (m.at("id").as_string() == "site") site_on = m.at("enabled").as_bool();
  }
  EXPECT_TRUE(site_on);

  // Everything there: the work is skipped, the module switched on again.
  ASSERT_TRUE(call("core.modules.install", R"({"id":"site","source":"internet"})").at("ok").as_bool());
  job = finished();
  // With the packages in place the plan is five steps long, against six before. The first finds
  // nothing to do, three are skipped and the last still switches the module on.
  EXPECT_EQ(steps(job, "state"), (std::vector<std::string>{"done", "skipped", "skipped", "skipped", "done"}));
  EXPECT_EQ(steps(job, "detail")[0], "everything is already installed");

  // Web is needed by Site, which has packages of its own.
  EXPECT_EQ(json::Marshal(call("core.modules.remove", R"({"id":"web","confirm":"web"})")).value(),
            R"({"ok":false,"problem":"Site is installed and needs Web; remove Site first"})");
  // The confirmation is compared letter by letter, so "SITE" does not confirm "site".
  EXPECT_EQ(json::Marshal(call("core.modules.remove", R"({"id":"site","confirm":"SITE"})")).value(),
            R"({"ok":false,"problem":"type the module's name (site) to remove it"})");

  // apt would take away more than Site's own: nothing is changed.
  b->stop(SIGTERM);
  env_.emplace_back("ZEVRA_APT_OUTPUT", "Remv libc6 [2.36]");
  b = start();
  ASSERT_TRUE(call("core.modules.remove", R"({"id":"site","confirm":"site"})").at("ok").as_bool());
  // The request was accepted, since what apt would remove is found out inside the job. The refusal
  // therefore appears as the job's problem.
  job = finished();
  EXPECT_EQ(job.at("problem").as_string(),
            "removing would also remove libc6, which the zevra did not install; nothing was changed");
  // Site's record has to survive the refused removal, or a later attempt would not know what to
  // take away.
  EXPECT_NE(readFile(s_.path("db/modules/installed.json")).find("php"), std::string::npos);
  // Taking the entry off the list is not enough, because start() has already set the variable in
  // this process; hence the unsetenv as well.
  env_.pop_back();
  ::unsetenv("ZEVRA_APT_OUTPUT");
  b->stop(SIGTERM);
  b = start();
  ASSERT_TRUE(call("core.modules.remove", R"({"id":"site","confirm":"site"})").at("ok").as_bool());
  job = finished();
  EXPECT_EQ(job.at("state").as_string(), "done") << json::Marshal(job).value();
  EXPECT_EQ(steps(job, "detail").back(), "php removed");
  // Web stays recorded although it came in through Site: removing a module does not take away the
  // one it required.
  EXPECT_EQ(readFile(s_.path("db/modules/installed.json")), "{\n  \"web\": [\n    \"nginx\"\n  ]\n}");
}

TEST_F(BrokerdInstall, SizesOfABurstInOneLookUp) {
  std::unique_ptr<Brokerd> b = start();
  // One state listing asks for the twenty missing packages of Big.
  (void)call("core.modules.state");
  std::string logged;
  // The look-up runs on after the listing has been answered, so the log is polled until names from
  // the burst turn up.
  ASSERT_TRUE(zevra::testsupport::WaitFor([&] {
    logged = readFile(s_.path("apt-cache.log"));
    return logged.find(" lib9") != std::string::npos && logged.find(" lib19") != std::string::npos &&
           logged.find(" lib0") != std::string::npos;
  })) << logged;
  for (int i = 0; i < 20; ++i) {
    const std::string name = " lib" + std::to_string(i);
    // The name must be followed by a space or by the end of the line. Without that, " lib1" would
    // also be found inside " lib10".
    size_t first = logged.find(name + " ");
    if (first == std::string::npos) first = logged.find(name + "\n");
    ASSERT_NE(first, std::string::npos) << name;
  }
  // One line is logged for each run of apt-cache. Twenty packages may take two runs at most, not
  // one each.
  EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_NE(logged.find("apt-cache -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= show --no-all-versions -- lib"),
            std::string::npos);
  std::string state;
  // The listing does not wait for sizes, so it is asked again until the size of lib3 has arrived.
  ASSERT_TRUE(zevra::testsupport::WaitFor([&] {
    state = json::Marshal(call("core.modules.state")).value();
    return state.find(R"({"name":"lib3","installed":false,"size":4242})") != std::string::npos;
  })) << state;
}

TEST_F(BrokerdInstall, TheSystemFamiliesAsConfigured) {
  std::unique_ptr<Brokerd> b = start();
  // ssh_accounts = no: the verbs do not exist, which zevra-api reads as
  // SSH accounts turned off.
  for (const char* verb : {"core.ssh.state", "core.ssh.reconcile", "core.ssh.adopt", "core.ssh.password",
                           "core.ssh.password.lock", "core.ssh.keys"}) {
    const json::Value said = call(verb, "{}");
    // call() returns a string for an error, and ENOVERB is the error for a verb that is not
    // registered.
    ASSERT_TRUE(said.is_string()) << verb;
    EXPECT_NE(said.as_string().find("ENOVERB"), std::string::npos) << verb << ": " << said.as_string();
  }
  // Debian's updates are there with os_updates = no; only the nightly run
  // is not.
  const json::Value os = call("core.os.state");
  ASSERT_TRUE(os.is_object()) << json::Marshal(os).value();
  EXPECT_TRUE(os.at("auto").as_bool());
  EXPECT_EQ(os.at("slot").as_string().size(), 5u);
  EXPECT_TRUE(call("core.machine.state").as_object().contains("live"));
  // Stopped before the configuration is replaced, since the next broker uses the same socket and
  // log file.
  b->stop(SIGTERM);

  // SSH accounts on, with every account file and tool in here.
  std::ofstream(s_.path("passwd")) << "root:x:0:0:root:/root:/bin/bash\n";
  std::ofstream(s_.path("group")) << "root:x:0:\n";
  std::ofstream(s_.path("shadow")) << "root:*:20000:0:99999:7:::\n";
  std::string ssh = "ssh_accounts = yes\n";
  for (const auto& [key, file] : std::vector<std::pair<std::string, std::string>>{
           {"ssh_state_dir", s_.path("db/ssh")}, {"ssh_keys_dir", s_.path("etc/ssh/zevra_keys")},
           {"ssh_dropin", s_.path("etc/ssh/sshd_config.d/10-zevra-accounts.conf")}, {"ssh_passwd", s_.path("passwd")},
           {"ssh_group_file", s_.path("group")}, {"ssh_shadow", s_.path("shadow")},
           {"ssh_login_defs", s_.path("login.defs")}, {"ssh_useradd", fixtures() + "/useradd"},
           {"ssh_usermod", fixtures() + "/usermod"}, {"ssh_groupadd", fixtures() + "/groupadd"},
           {"ssh_gpasswd", fixtures() + "/gpasswd"}, {"ssh_chpasswd", fixtures() + "/chpasswd"},
           {"ssh_sshd", fixtures() + "/sshd"}, {"ssh_loginctl", fixtures() + "/loginctl"},
           {"ssh_systemctl", fixtures() + "/systemctl"}, {"ssh_sudo", s_.path("no-sudo")}}) {
    ssh += key + " = " + file + "\n";
  }
  // Writes the whole file anew with these lines at the end, where "ssh_accounts = yes" overrides
  // the "no" that conf() puts in.
  conf_ = s_.conf(ssh);
  b = start();
  // An empty list of accounts is valid input: nothing is created, and the state below still shows
  // no drop-in file.
  EXPECT_EQ(json::Marshal(call("core.ssh.reconcile", R"({"accounts":[]})")).value(), R"({"accounts":[],"ok":true})");
  EXPECT_EQ(json::Marshal(call("core.ssh.state", R"({"usernames":["nobody"]})")).value(),
            R"({"accounts":{"nobody":{"linux":false,"managed":false}},"machine":{"sshd":true,"sudo":false,"dropin":false}})");
}
