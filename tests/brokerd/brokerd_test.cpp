// zevra-brokerd as it starts on the machine: development mode, as root,
// with every verb family wired. A broker like that loads rulesets, writes
// sysctl files and runs service tools while it starts, so it runs only
// inside a network namespace of the test's own and a mount namespace where
// the machine's /etc, /usr, /var, /boot and /proc/sys are read-only; every
// path key points into the test's tree and every tool key at a recording
// stand-in. After each test the machine's own firewall and /etc must be as
// they were.
#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/base/time/time.h"
#include "internal/broker/client.h"
#include "internal/broker/proto/proto.h"
#include "internal/sandbox/sandbox.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/firewall_args.h"
#include "internal/testsupport/hostguard.h"
#include "internal/testsupport/loopdisk.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "internal/whois/testsupport/testsupport.h"

namespace {

// Run as a wrapper of the broker, this program stops it at a system call
// of the test's choosing: every fsync and fdatasync of the broker (and of
// whatever it starts) waits, through a seccomp filter, for this program to
// let it go on. The first one of the audit log named by
// ZEVRA_TEST_STOP_AT_AUDIT_SYNC, once the log holds the text
// ZEVRA_TEST_STOP_MARK, is never let go: the broker is killed there, after
// it read the request and did its work, and before its answer.
constexpr const char* kStopAtAuditSync = "ZEVRA_TEST_STOP_AT_AUDIT_SYNC";
constexpr const char* kStopMark = "ZEVRA_TEST_STOP_MARK";

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

std::string linkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One byte and room for one descriptor beside it.
struct fdMessage {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  fdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
  }
  fdMessage(const fdMessage&) = delete;
};

int stopAtAuditSync(const std::string& audit, const std::string& mark) {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  }
  if (args.size() < 2) return 126;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 126;
  const pid_t child = ::fork();
  if (child < 0) return 126;
  if (child == 0) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    const int listener =
        static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener < 0) ::_exit(125);
    // The listener goes to the wrapper, which must hold it before the
    // first watched call: without a listener such calls fail.
    fdMessage out;
    struct cmsghdr* c = CMSG_FIRSTHDR(&out.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
    if (::sendmsg(sv[1], &out.msg, 0) != 1 || ::read(sv[1], &out.byte, 1) != 1) ::_exit(125);
    ::close(listener);
    std::vector<char*> argv;
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  fdMessage in;
  if (::recvmsg(sv[0], &in.msg, 0) != 1 || CMSG_FIRSTHDR(&in.msg) == nullptr) return 125;
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&in.msg)), sizeof(int));
  if (::write(sv[0], &in.byte, 1) != 1) return 125;
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    struct pollfd p = {listener, POLLIN, 0};
    // The wait is bounded only so that a broker that ended is seen.
    if (::poll(&p, 1, 200) <= 0 || (p.revents & POLLIN) == 0) continue;
    struct seccomp_notif req {};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
    const std::string fd = "/proc/" + std::to_string(req.pid) + "/fd/" + std::to_string(req.data.args[0]);
    if (linkOf(fd) == audit && zevra::base::fs::ReadFile(audit).value_or("").find(mark) != std::string::npos) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    struct seccomp_notif_resp resp {};
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Before any test runs: this program started as that wrapper does only that.
const bool kWrapping = [] {
  const char* audit = std::getenv(kStopAtAuditSync);
  const char* mark = std::getenv(kStopMark);
  if (audit != nullptr && mark != nullptr) ::_exit(stopAtAuditSync(audit, mark));
  return false;
}();

namespace base = zevra::base;
namespace broker = zevra::broker;
namespace json = base::json;
namespace testsupport = zevra::testsupport;
using base::context::Background;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }
std::string text(const json::Value& v) { return json::Marshal(v).value_or(""); }

// The audit records of one verb, in the order written.
std::vector<json::Object> auditOf(const std::string& audit, const std::string& verb) {
  std::vector<json::Object> out;
  std::istringstream lines(read(audit));
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Decode<json::Value>(line);
    if (v.ok() && v->is_object() && v->as_object().at("verb").as_string() == verb) out.push_back(v->as_object());
  }
  return out;
}

class BrokerdE2E : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts the broker as root";
    if (!tree_.ok()) GTEST_SKIP() << "needs a network namespace of its own: " << tree_.Why();
    if (std::string why = testsupport::ReadOnlyMountsWhyNot(); !why.empty()) GTEST_SKIP() << why;
    guard_ = std::make_unique<testsupport::HostGuard>();
  }
  void TearDown() override {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait();
      broker_.reset();
    }
    if (guard_) {
      EXPECT_EQ(guard_->Changes(), "") << "the machine itself changed while the test ran (by this broker, or by "
                                          "anything else running on it)";
    }
  }

  // Starts the broker on the whole configuration and extra lines, this
  // test program acting as module "core"; waits for the log's text.
  void Start(const std::string& extra = "", const std::string& until = "listening on",
             const testsupport::ChildOptions& more = {}, const std::vector<std::string>& callers = {"0:core"}) {
    conf_ = tree_.WholeBrokerConf(extra);
    broker_ = tree_.StartSealedBroker(conf_, callers, more);
    ASSERT_TRUE(WaitLog(until)) << Log();
  }
  // Waits for text in the broker's log; false when it ended first.
  bool WaitLog(const std::string& want) {
    testsupport::WaitFor([&] {
      if (Log().find(want) != std::string::npos) return true;
      return broker_ == nullptr || exited();
    });
    return Log().find(want) != std::string::npos;
  }
  // Ends the broker with sig; the wait status.
  int Stop(int sig) {
    broker_->Signal(sig);
    const int st = broker_->Wait();
    broker_.reset();
    return st;
  }
  base::errors::Result<json::Value> Call(const std::string& verb, const std::string& args = "{}") {
    broker::Client client(tree_.BrokerSocket(), 30 * base::time::kSecond);
    broker::proto::Actor a;
    a.User = "e2e";
    a.UserID = 7;
    json::Value out;
    base::errors::Error err = client.Call(Background(), verb, json::Raw(args), &out, a);
    if (!err.ok()) return err;
    return out;
  }
  std::vector<std::string> Verbs() {
    std::vector<std::string> names;
    auto listed = Call("core.verbs");
    if (!listed.ok()) return names;
    for (const json::Value& v : listed->at("verbs").as_array()) names.emplace_back(v.at("name").as_string());
    return names;
  }
  std::string Log() const { return read(tree_.BrokerLog()); }
  // The ruleset in force in the test's namespace.
  std::string Live() const {
    std::string out;
    tree_.NftCmd("list ruleset", &out);
    return out;
  }
  // Starts the broker as the master does: the broker's listener and the
  // who-is line handed down, this program's calls named as child_ says
  // ("api" for zevra-api, "mod-<id>" for a module program).
  void StartUnderMaster(const std::string& extra = "", const testsupport::ChildOptions& given = {},
                        const std::vector<std::string>& callers = {"0:core", "0:net", "0:probe"}) {
    const int32_t self = ::getpid();
    master_ = std::make_unique<zevra::whois::testsupport::Master>(
        [this, self](int32_t pid) -> std::pair<std::string, bool> {
          if (pid != self) return {"", false};
          return {child_.load(), true};
        });
    auto ln = base::net::Listen("unix", tree_.BrokerSocket());
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    listener_ = std::move(*ln);
    whois_ = master_->Child();
    RestartUnderMaster(extra, given, callers);
  }
  // Starts the broker again on the master's listener and who-is line, as
  // the master does after the broker died: calls made meanwhile wait in
  // the listener's queue.
  void RestartUnderMaster(const std::string& extra = "", const testsupport::ChildOptions& given = {},
                          const std::vector<std::string>& callers = {"0:core", "0:net", "0:probe"}) {
    testsupport::ChildOptions more = given;
    more.fd3 = listener_.fd();
    more.fd4 = whois_.fd();
    more.env.emplace("ZEVRA_LISTEN_FDS", "broker,whois");
    Start(extra, "adopted the listener on ", more, callers);
  }

 protected:
  // Whether the broker has ended (reaping it is Wait's).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(broker_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == broker_->pid();
  }

  testsupport::NetTree tree_{"zbd"};
  std::unique_ptr<testsupport::HostGuard> guard_;
  std::string conf_;
  std::unique_ptr<testsupport::Child> broker_;
  // The master's side, kept open while the broker runs: closing them would
  // shut the sockets down for the broker's copies too.
  std::atomic<const char*> child_{"api"};
  std::unique_ptr<zevra::whois::testsupport::Master> master_;
  base::net::Listener listener_;
  base::net::Conn whois_;
};

// The verbs each family registers, as the wiring names them; the commit
// verbs under a prefix are the six every commit family has.
std::vector<std::string> commitVerbs(const std::string& prefix) {
  std::vector<std::string> out;
  for (const char* v : {"check", "commit", "confirm", "extend", "pending", "rollback"}) out.push_back(prefix + "." + v);
  return out;
}

struct Family {
  std::string name;
  std::vector<std::string> verbs;
};

std::vector<Family> families() {
  auto with = [](std::vector<std::string> named, const std::string& prefix) {
    for (std::string& v : commitVerbs(prefix)) named.push_back(v);
    return named;
  };
  return {
      {"start-up's own",
       {"core.ping", "core.version", "core.verbs", "core.audit.state", "core.settled.wait", "core.hostname.set",
        "core.logs.list", "core.logs.read"}},
      {"household", {"core.system.reboot", "core.uplink.restart"}},
      {"pauses", {"core.pause.set", "core.pause.clear", "core.pause.state"}},
      {"blocks", {"core.block.state", "core.block.set", "core.block.clear", "core.block.learn"}},
      {"firewall",
       with({"fw.ruleset.render", "fw.ruleset.model", "fw.ruleset.default", "fw.ruleset.hits", "fw.ruleset.live",
             "fw.sharing.get", "fw.sharing.set", "core.firewall.open", "core.router.lan", "core.router.wan-access"},
            "fw.ruleset")},
      {"line sharing", {"core.shaping.state", "core.shaping.set", "core.shaping.priority", "core.shaping.measure"}},
      {"certificates", {"core.cert.state", "core.cert.set", "core.cert.renew", "core.cert.remove"}},
      {"usage counting", {"core.usage.read"}},
      {"DHCP and DNS",
       with({"dns.conf.render", "dns.conf.model", "dns.conf.default", "dns.querylog.set", "dns.service.restart",
             "core.named.set"},
            "dns.conf")},
      {"release upgrades",
       {"core.upgrade.stage", "core.upgrade.apply", "core.upgrade.confirm", "core.upgrade.discard",
        "core.upgrade.rollback", "core.upgrade.revert", "core.upgrade.restart", "core.upgrade.state"}},
      {"backup and restore",
       {"core.backup.create", "core.backup.preview", "core.backup.restore", "core.backup.restore.accounts",
        "core.backup.restore.confirm",
        "core.backup.restore.undo", "core.backup.restore.state"}},
      {"interfaces", with({"net.iface.list", "net.iface.render"}, "net.iface")},
      {"Wi-Fi", with({"wifi.state"}, "wifi.conf")},
      {"WireGuard", with({"vpn.conf.render", "vpn.conf.model", "vpn.conf.create", "vpn.conf.import", "vpn.peer.create",
                          "vpn.peer.set", "vpn.state", "vpn.tunnel.set", "vpn.tunnel.delete"},
                         "vpn.conf")},
      {"split tunnelling", {"vpn.split.get", "vpn.split.set"}},
      {"blocklists", {"dns.blocklist.reload"}},
      {"containers", {"containers.state", "containers.action"}},
      {"modules and profile", {"core.modules.state", "core.modules.set", "core.profile.state", "core.profile.answer"}},
      {"module installer", {"core.modules.install", "core.modules.remove", "core.modules.job"}},
      {"machine install", {"core.machine.install", "core.machine.state"}},
      {"encrypted DNS", {"dns.encrypted.install", "dns.encrypted.status"}},
      {"OS updates", {"core.os.state", "core.os.set", "core.os.install"}},
      {"SSH accounts",
       {"core.ssh.state", "core.ssh.keys", "core.ssh.password", "core.ssh.password.lock", "core.ssh.reconcile",
        "core.ssh.adopt"}},
  };
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      if (de->d_name[0] != '.') out.emplace_back(de->d_name);
    }
    ::closedir(d);
  }
  return out;
}

bool hasPrefix(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(BrokerdE2E, ServesWithEveryFamilyWired) {
  Start("ssh_accounts = yes\n");
  auto pong = Call("core.ping");
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->at("pong"), json::Value(true));

  const std::vector<std::string> verbs = Verbs();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("verb table: " + std::to_string(verbs.size()) + " verbs registered\n"));
  // The table is counted once every family is in: after the firewall's
  // ruleset at start, the install operations and the ping group, and
  // before the socket.
  size_t at = 0;
  for (const char* step : {"no firewall was configured; installed the default ruleset",
                           "installing and upgrading: done here (no master, so no installer)",
                           "net.ipv4.ping_group_range was 1 0: set to 0 0", "verb table: ", "listening on "}) {
    const size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << "not after the step before: " << step << "\n" << log;
    if (found != std::string::npos) at = found;
  }

  const std::set<std::string> listed(verbs.begin(), verbs.end());
  std::set<std::string> named;
  for (const Family& f : families()) {
    for (const std::string& v : f.verbs) {
      EXPECT_EQ(listed.count(v), 1u) << f.name << ": " << v;
      named.insert(v);
    }
  }
  // The apps and NAS families own their prefixes; every other verb is one
  // a family above names.
  std::vector<std::string> unnamed;
  int apps = 0, nas = 0;
  for (const std::string& v : verbs) {
    if (hasPrefix(v, "apps.")) {
      ++apps;
    } else if (hasPrefix(v, "nas.")) {
      ++nas;
    } else if (named.count(v) == 0) {
      unnamed.push_back(v);
    }
  }
  EXPECT_GT(apps, 0);
  EXPECT_GT(nas, 0);
  EXPECT_THAT(unnamed, ::testing::IsEmpty());
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("caught terminated, shutting down"));
}

// ssh_accounts and os_updates, each off and on: the SSH account verbs
// exist only when on; the update verbs always, their nightly task only
// when on. Every task that was started has run its first round by the time
// a SIGTERM has ended the broker, so what the task leaves is looked for
// then.
// The restart runs the configured command and answers once it has ended:
// a restart that could not be started (the unit does not exist) is a
// failure, in the answer and in the audit trail.
TEST_F(BrokerdE2E, TheRestartSaysWhetherItStarted) {
  Start();
  auto started = Call("core.upgrade.restart");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(text(*started), R"({"in_seconds":1,"ok":true})");
  EXPECT_THAT(tree_.StandinCalls(), ::testing::Contains("systemctl restart zevra"));

  tree_.Answer("systemctl", "restart", 5, "Failed to restart zevra.service: Unit zevra.service not found.");
  auto refused = Call("core.upgrade.restart");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(text(*refused), R"({"ok":false,"problem":"the zevra could not be restarted: Failed to restart )"
                            R"(zevra.service: Unit zevra.service not found."})");
  std::vector<json::Object> audited = auditOf(tree_.BrokerAudit(), "core.upgrade.restart");
  ASSERT_EQ(audited.size(), 2u) << read(tree_.BrokerAudit());
  EXPECT_EQ(audited[0].at("result").as_string(), "ok");
  EXPECT_NE(audited[1].at("result").as_string(), "ok") << text(json::Value(audited[1]));
}

TEST_F(BrokerdE2E, TheSwitchesOfTheConfiguration) {
  struct Case {
    const char* name;
    std::string lines;
    bool ssh;
    bool updates;
  };
  const Case cases[] = {
      {"both off", "ssh_accounts = no\nos_updates = no\n", false, false},
      {"both on", "ssh_accounts = yes\nos_updates = yes\n", true, true},
  };
  const std::string updates_state = tree_.Db("zevra/modules/os-updates.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(updates_state.c_str());
    Start(c.lines);
    int ssh = 0;
    for (const std::string& v : Verbs()) ssh += hasPrefix(v, "core.ssh.") ? 1 : 0;
    EXPECT_EQ(ssh, c.ssh ? 6 : 0);
    auto state = Call("core.ssh.state", R"({"usernames":[]})");
    EXPECT_EQ(state.ok(), c.ssh) << (state.ok() ? text(*state) : state.error().message());
    if (!c.ssh && !state.ok()) {
      EXPECT_THAT(state.error().message(), HasSubstr("ENOVERB"));
    }
    auto os = Call("core.os.state");
    ASSERT_TRUE(os.ok()) << os.error().message();
    EXPECT_TRUE(os->as_object().contains("auto")) << text(*os);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    const bool ran = ::access(updates_state.c_str(), F_OK) == 0 || Log().find("debian updates: ") != std::string::npos;
    EXPECT_EQ(ran, c.updates) << Log();
  }
}

// With log_dir set, every log is a file there, even on a machine with the
// journal; without it, the logs that have no file come from the journal.
TEST_F(BrokerdE2E, LogsComeFromTheLogDirectoryWhenItIsSet) {
  const bool journal = testsupport::Sh("command -v journalctl >/dev/null") == 0;
  struct Case {
    const char* name;
    std::string lines;
    bool from_journal;
  };
  const Case cases[] = {
      {"log_dir set", "", false},
      {"log_dir empty", "log_dir =\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from_journal && !journal) continue;  // nothing to compare with here
    Start(c.lines);
    auto listed = Call("core.logs.list");
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    int journals = 0;
    for (const json::Value& l : listed->at("logs").as_array()) {
      const json::Object& o = l.as_object();
      if (o.contains("from") && o.at("from") == json::Value("journal")) ++journals;
      auto read_one = Call("core.logs.read", R"({"id":")" + std::string(o.at("id").as_string()) + R"("})");
      ASSERT_TRUE(read_one.ok()) << read_one.error().message();
      const json::Object& r = read_one->as_object();
      if (!c.from_journal) {
        EXPECT_FALSE(r.contains("from")) << text(*read_one);
      }
    }
    if (c.from_journal) {
      EXPECT_GT(journals, 0) << text(*listed);
    } else {
      EXPECT_EQ(journals, 0) << text(*listed);
    }
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  }
}

// A family whose registration is fatal ends the start with its error
// unchanged and status 1, before anything serves: the firewall, and the
// DHCP family after the firewall is up.
TEST_F(BrokerdE2E, AFatalRegistrationEndsTheStart) {
  for (const char* key : {"fw_state_dir", "dhcp_state_dir"}) {
    SCOPED_TRACE(key);
    const std::string file = tree_.Path(std::string("plain-") + key);
    std::ofstream(file) << "a file, not a directory\n";
    conf_ = tree_.WholeBrokerConf(std::string(key) + " = " + file + "\n");
    broker_ = tree_.StartSealedBroker(conf_, {"0:core"});
    const int st = broker_->Wait();
    broker_.reset();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1) << Log();
    EXPECT_THAT(Log(), HasSubstr("brokerd: fatal: mkdir " + file + ": not a directory\n"));
    EXPECT_THAT(Log(), Not(HasSubstr("verb table: ")));
    EXPECT_THAT(Log(), Not(HasSubstr("listening on ")));
  }
}

// The ping group: admitted, the change is said; a range that cannot be
// read is a warning, and the broker serves all the same.
TEST_F(BrokerdE2E, APingGroupThatCannotBeSetOnlyWarns) {
  struct Case {
    const char* name;
    std::string range;
    std::string want;
  };
  const Case cases[] = {
      {"kernel default", "1\t0\n",
       "net.ipv4.ping_group_range was 1 0: set to 0 0, the net module's group, for its echoes\n"},
      {"words", "some words\n",
       "WARNING: pings for the line checks: " + tree_.Path("proc/ping_group_range") + " reads \"some words\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(tree_.Path("proc").c_str(), 0755);
    std::ofstream(tree_.Path("proc/ping_group_range")) << c.range;
    Start();
    EXPECT_THAT(Log(), HasSubstr(c.want));
    auto pong = Call("core.ping");
    EXPECT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
  }
}

// The secrets the sensitive verbs carry stay out of the audit log whichever
// way a call ends: refused for its arguments, refused because the module
// is off, declined, failed or done. Each line of such a verb says the
// arguments were withheld and has no hash of them.
TEST_F(BrokerdE2E, SensitiveVerbsWithholdTheirArguments) {
  // The NAS module on, the apps module off (no manifest).
  ::mkdir(tree_.Path("modules").c_str(), 0755);
  ::mkdir(tree_.Path("modules/nas").c_str(), 0755);
  std::ofstream(tree_.Path("modules/nas/module.json"))
      << R"({"id":"nas","name":"Shares","api_version":1,"socket":"/run/zevra/nas.sock"})";
  Start("ssh_accounts = yes\n");
  const std::string secret = "Zz-secret-4711";
  const std::string q = "\"" + secret + "\"";

  auto made = Call("core.backup.create", R"({"passphrase":)" + q + "}");
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(made->as_object().contains("archive")) << text(*made).substr(0, 400);
  const std::string archive = text(made->at("archive"));

  struct Case {
    std::string verb;
    std::vector<std::string> calls;  // argument texts, each carrying the secret
    bool runs;                       // one of the calls gets past the argument check
  };
  const std::string wrong = "[" + q + "]";
  const std::vector<Case> cases = {
      {"core.backup.create", {R"({"passphrase":)" + wrong + "}"}, true},
      {"core.backup.preview",
       {R"({"archive":)" + wrong + "}",
        R"({"archive":)" + archive + R"(,"passphrase":)" + q + R"(,"current_accounts":[]})"},
       true},
      {"core.backup.restore",
       {R"({"archive":)" + wrong + "}",
        R"({"archive":)" + archive + R"(,"passphrase":)" + q + R"(,"current_accounts":[]})"},
       true},
      {"core.ssh.password", {R"({"username":)" + wrong + "}", R"({"username":"nobody-here","password":)" + q + "}"}, true},
      {"core.cert.set",
       {R"({"name":)" + wrong + "}", R"({"name":"box.example.com","email":"a@example.com","token":)" + q + "}"},
       true},
      {"nas.logins", {R"({"accounts":)" + q + "}", R"({"accounts":[{"username":"alice","nt_hash":)" + q + "}]}"}, true},
      {"nas.format", {R"({"disk":)" + wrong + "}"}, false},
      {"nas.mirror", {R"({"name":)" + wrong + "}"}, false},
      {"nas.replace", {R"({"name":)" + wrong + "}"}, false},
      {"nas.unmirror", {R"({"name":)" + wrong + "}"}, false},
      {"nas.unhold", {R"({"name":)" + wrong + "}"}, false},
      {"apps.install", {R"({"id":"x","account":{"password":)" + q + "}}"}, false},
      {"apps.jellyfin.connect", {R"({"username":"a","password":)" + q + "}"}, false},
      {"apps.plex.claim", {R"({"claim":)" + q + "}"}, false},
      {"apps.syncthing.account", {R"({"username":"a","password":)" + q + "}"}, false},
      // The access point's and the tunnel's models hold a passphrase or
      // keys; an import, a wg-quick text with the private key.
      {"wifi.conf.check", {R"({"model":)" + wrong + "}"}, false},
      {"wifi.conf.commit", {R"({"model":)" + wrong + "}"}, false},
      {"vpn.conf.check", {R"({"model":)" + wrong + "}"}, false},
      {"vpn.conf.commit", {R"({"model":)" + wrong + "}"}, false},
      {"vpn.conf.render", {R"({"interface":{"private_key":)" + q + "}}"}, false},
      {"vpn.conf.import", {R"({"body":)" + wrong + "}"}, false},
  };
  for (const Case& c : cases) {
    for (const std::string& args : c.calls) (void)Call(c.verb, args);
  }
  // Successes of high-volume verbs are counted into summaries, written
  // when the audit log closes.
  ASSERT_EQ(Stop(SIGTERM), 0) << Log();

  // A refusal: for the arguments (some verbs check them as they run, and
  // fail), for the caller or for the module.
  const std::set<std::string> refusals = {"bad-args", "error", "denied", "not-enabled"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const std::vector<json::Object> lines = auditOf(tree_.BrokerAudit(), c.verb);
    ASSERT_FALSE(lines.empty());
    bool refused = false, ran = false;
    std::string results;
    for (const json::Object& line : lines) {
      results += text(json::Value(line)) + "\n";
      EXPECT_FALSE(line.contains("args_sha256")) << text(json::Value(line));
      if (line.contains("calls")) {  // a summary of successes
        ran = true;
        continue;
      }
      EXPECT_EQ(line.contains("args_withheld") ? line.at("args_withheld") : json::Value(false), json::Value(true))
          << text(json::Value(line));
      (refusals.count(std::string(line.at("result").as_string())) ? refused : ran) = true;
    }
    EXPECT_TRUE(refused) << results;
    EXPECT_EQ(ran, c.runs) << results;
  }
  EXPECT_THAT(read(tree_.BrokerAudit()), Not(HasSubstr(secret)));
  EXPECT_THAT(Log(), Not(HasSubstr(secret)));
}

// zevra-api's account may make a family's state directory before the
// broker first does (it may write the directory they lie in): the broker
// leaves it alone, keeps nothing of the family's there, and the family's
// changes answer why, where the household sees it.
TEST_F(BrokerdE2E, AStateDirectoryOfAnotherAccountIsNotUsed) {
  struct Family {
    const char* dir;   // below var/db/zevra
    const char* verb;  // a change of the family's
    const char* args;
  };
  const Family families[] = {
      {"fw_state_dir", "fw.ruleset.check", R"({"model":{}})"},
      {"dhcp_state_dir", "dns.conf.check", R"({"model":{}})"},
      {"interfaces_state_dir", "net.iface.check", R"({"model":{}})"},
      {"wifi_state_dir", "wifi.conf.check", R"({"model":{}})"},
      {"wg_state_dir", "vpn.conf.check", R"({"model":{}})"},
      {"split_state_dir", "vpn.split.set", R"({"enabled":false})"},
      {"acme_state_dir", "core.cert.set", R"({"name":"box.example.com","email":"a@example.com"})"},
      {"restore_dir", "core.backup.restore", R"({"archive":"x","passphrase":"y","current_accounts":[]})"},
      {"modules", "core.modules.set", R"({"id":"dns","enabled":false})"},
  };
  for (const Family& f : families) {
    const std::string dir = tree_.Path(std::string("var/db/zevra/") + f.dir);
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0) << dir;
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  // And pipes where the families that read at start keep their files:
  // the broker must not wait on them.
  const char* const pipes[] = {"fw_state_dir/shaping.json", "fw_state_dir/shaping-port.json",
                               "fw_state_dir/router-on.json", "split_state_dir/split.json",
                               "acme_state_dir/state.json",  "modules/caught-up.json",
                               "modules/job.json",           "modules/profile.json",
                               "modules/state.json"};
  for (const char* p : pipes) ASSERT_EQ(::mkfifo(tree_.Path(std::string("var/db/zevra/") + p).c_str(), 0600), 0) << p;
  Start("", "listening on", {}, {"0:core", "0:fw", "0:dns", "0:net", "0:wifi", "0:vpn"});
  for (const Family& f : families) {
    SCOPED_TRACE(f.verb);
    const std::string dir = tree_.Path(std::string("var/db/zevra/") + f.dir);
    EXPECT_THAT(Log(), HasSubstr("WARNING: state directory: refused " + dir + ": it belongs to uid 65534"));
    auto answer = Call(f.verb, f.args);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_THAT(text(*answer), HasSubstr("the state directory " + dir + " is not used"));
    // Nothing of root's was kept there, and the directory is as it was.
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat planted;
      ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &planted), 0);
      EXPECT_TRUE(S_ISFIFO(planted.st_mode)) << name << " was kept there";
    }
    ::closedir(d);
  }
}

// The commit verbs of the access point and the tunnel carry a passphrase
// or a private key in their model: their audit lines hold no hash of the
// arguments, whose digest could be guessed back offline, and the text
// itself appears nowhere.
TEST_F(BrokerdE2E, CommitVerbsKeepTheirSecretsOutOfTheLogs) {
  Start("", "listening on", {}, {"0:core", "0:wifi", "0:vpn"});
  const std::string secret = "Zz-passphrase-4711";
  (void)Call("wifi.conf.commit", R"({"model":{"ssid":"Home","passphrase":")" + secret +
                                     R"(","band":"2.4","channel":6,"country":"GB"},"window_sec":60})");
  (void)Call("vpn.conf.commit", R"({"model":{"interface":{"private_key":")" + secret + R"("}},"window_sec":60})");
  ASSERT_EQ(Stop(SIGTERM), 0) << Log();
  for (const char* verb : {"wifi.conf.commit", "vpn.conf.commit"}) {
    SCOPED_TRACE(verb);
    const std::vector<json::Object> lines = auditOf(tree_.BrokerAudit(), verb);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].contains("args_sha256")) << text(json::Value(lines[0]));
    EXPECT_TRUE(lines[0].contains("args_withheld")) << text(json::Value(lines[0]));
  }
  EXPECT_THAT(read(tree_.BrokerAudit()), Not(HasSubstr(secret)));
  EXPECT_THAT(Log(), Not(HasSubstr(secret)));
}

// The "core." verbs a module program may call. Any registered caller may
// call a core verb that is not core-only, so this list is held here and a
// change to it must be made on purpose. Renaming the machine, reading the
// logs, the backups and the release upgrades are closed to module programs
// on purpose, though their families would leave them open: each changes
// the machine as root or reads who signed in and what they changed.
TEST_F(BrokerdE2E, CoreVerbsOpenToModulePrograms) {
  StartUnderMaster("ssh_accounts = yes\n");
  std::vector<std::string> core;
  for (const std::string& v : Verbs()) {
    if (hasPrefix(v, "core.")) core.push_back(v);
  }
  ASSERT_THAT(core, ::testing::Contains("core.ssh.password"));
  const std::vector<std::string> for_every_module = {"core.logs.list", "core.modules.state", "core.ping", "core.verbs",
                                                     "core.version"};
  struct Case {
    const char* child;
    std::vector<std::string> open;
  };
  std::vector<std::string> for_net = for_every_module;
  for_net.insert(for_net.begin(), "core.firewall.open");
  const Case cases[] = {{"mod-probe", for_every_module}, {"mod-net", for_net}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    child_ = c.child;
    std::vector<std::string> open;
    for (const std::string& v : core) {
      // Arguments no verb takes: an open verb answers with its own refusal
      // or runs as a reader; a closed one is refused before either.
      auto r = Call(v, "[]");
      if (!r.ok() && r.error().message().find("EDENIED") != std::string::npos) continue;
      open.push_back(v);
    }
    EXPECT_EQ(open, c.open);
  }
  child_ = "api";
}

// Started by the master, the broker confines itself before any thread of
// its own exists: the sandbox's report counts the threads there are then,
// all with no_new_privs, and every thread started afterwards (the tasks,
// the server's) has it too.
TEST_F(BrokerdE2E, ConfinedEveryThreadHasNoNewPrivs) {
  if (!zevra::sandbox::Available()) GTEST_SKIP() << "no Landlock in this kernel";
  StartUnderMaster();
  ASSERT_TRUE(WaitLog("sandbox: landlock abi ")) << Log();
  const std::string log = Log();
  const size_t at = log.find("no_new_privs on ", log.find("sandbox: landlock abi "));
  ASSERT_NE(at, std::string::npos) << log;
  int nnp = -1, threads = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "no_new_privs on %d of %d threads", &nnp, &threads), 2) << log;
  EXPECT_EQ(nnp, threads);
  EXPECT_GE(threads, 1);

  auto version = Call("core.version");
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(version->at("sandboxed"), json::Value(true));
  // Serving, so every task has been started.
  const std::string task_dir = "/proc/" + std::to_string(broker_->pid()) + "/task";
  EXPECT_THAT(read("/proc/" + std::to_string(broker_->pid()) + "/comm"), HasSubstr("zevra-brokerd"));
  int seen = 0;
  for (const std::string& tid : listDir(task_dir)) {
    const std::string status = read(task_dir + "/" + tid + "/status");
    if (status.empty()) continue;  // a thread that has just ended
    ++seen;
    EXPECT_THAT(status, HasSubstr("\nNoNewPrivs:\t1\n")) << "thread " << tid;
  }
  EXPECT_GT(seen, threads) << "the tasks start after the confinement";
}

// The real broker with its audit log on a file system that fills up: a
// change it makes is answered with the failure to record it, saying the
// change was made, a question is answered as ever, the log says so once,
// and the health page's verb tells of it until the lines are kept again.
TEST_F(BrokerdE2E, AChangeWhoseAuditLineCannotBeKeptIsAnsweredWithThatFailure) {
  const std::string small = tree_.Path("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  testsupport::Mount tmpfs("tmpfs", "tmpfs", small, "size=64k");
  if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.Why();
  const std::string audit = small + "/broker-audit.log";
  Start("broker_audit_log = " + audit + "\n");
  testsupport::FillUp(small + "/filler");

  auto changed = Call("core.profile.answer", R"({"choice":"later"})");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(),
            "EFAILED: the change was made, but the broker's audit log could not record it: write " + audit +
                ": no space left on device");
  EXPECT_TRUE(Call("core.ping").ok());
  auto state = Call("core.audit.state");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->at("ok"), json::Value(false)) << text(*state);
  EXPECT_THAT(std::string(state->at("error").as_string()), HasSubstr("no space left on device"));
  const std::string log = Log();
  const size_t first = log.find("cannot be kept");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot be kept", first + 1), std::string::npos) << log;

  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
  EXPECT_TRUE(Call("core.profile.answer", R"({"choice":"later"})").ok());
  state = Call("core.audit.state");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->at("ok"), json::Value(true)) << text(*state);
  EXPECT_THAT(Log(), HasSubstr("is kept again"));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The broker killed after it read a changing call and did it, at the
// fsync of the call's audit line, and started again at once on the
// master's listener, as the master does: the client does not send the
// call again on a fresh connection (which the new broker would answer, the
// change then run twice or refused as waiting on itself), but says that the
// broker may have done it; the change was made once and waits to be
// confirmed.
TEST_F(BrokerdE2E, AChangeWhoseAnswerWasLostIsNotSentAgain) {
  ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
  const std::string lan = "lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n";
  const std::string mark = "lost-answer-" + std::to_string(::getpid());
  testsupport::ChildOptions stopping;
  stopping.wrapper = {linkOf("/proc/self/exe")};
  stopping.env = {{kStopAtAuditSync, tree_.BrokerAudit()}, {kStopMark, mark}};
  child_.store("mod-fw");
  StartUnderMaster(lan, stopping, {"0:core", "0:fw"});

  broker::Client client(tree_.BrokerSocket(), 60 * base::time::kSecond);
  broker::proto::Actor a;
  a.User = "e2e";
  a.UserID = 7;
  // A connection in the pool, as a running program has.
  ASSERT_TRUE(client.Ping(Background(), a).ok());
  a.RequestID = mark;
  base::errors::Error err;
  json::Raw result;
  std::thread call([&] {
    err = client.CallRaw(Background(), "fw.ruleset.commit",
                         json::Raw(testsupport::FirewallCommitArgs("e2e", "8089", 600)), &result, a);
  });
  // The wrapper ends with the broker it killed.
  broker_->Wait();
  broker_.reset();
  RestartUnderMaster(lan, {}, {"0:core", "0:fw"});
  call.join();
  ASSERT_FALSE(err.ok()) << result.text();
  EXPECT_TRUE(broker::MayHaveBeenDone(err)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("the broker may have done it: fw.ruleset.commit was sent"));

  std::vector<json::Object> commits = auditOf(tree_.BrokerAudit(), "fw.ruleset.commit");
  ASSERT_EQ(commits.size(), 1u) << read(tree_.BrokerAudit());
  EXPECT_EQ(commits[0].at("result").as_string(), "ok");
  auto pending = Call("fw.ruleset.pending");
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_NE(pending->at("pending"), json::Value(nullptr)) << text(*pending);
  EXPECT_THAT(Live(), HasSubstr("zevra_rule_e2e"));
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The broker's state directory full (a small tmpfs), then read-only (a
// bind mount), each laid in this test's own mount namespace before the
// broker starts: a commit, a confirm, a restore and a setting are each
// refused with the reason, nothing of them is half made, and once there is
// room again and the broker has started again the state is the one the
// answers said. The confirm refused leaves its change pending, kept by a
// later confirm; nothing refused is in force or waiting.
class StateDirE2E : public BrokerdE2E {
 public:
  void SetUp() override {
    BrokerdE2E::SetUp();
    if (IsSkipped()) return;
    // Mounts made from here on are this test's alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
    }
    ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
    state_ = tree_.Db("zevra");
    ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", state_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0) << std::strerror(errno);
  }

  void StartHere() {
    testsupport::ChildOptions more;
    if (readonly_) more.readonly_within = {state_};
    Start(kLan, "listening on", more, {"0:core", "0:fw"});
  }
  void Restart() {
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    StartHere();
  }
  void Fill() { testsupport::FillUp(state_ + "/filler"); }
  void Room() { ASSERT_EQ(::unlink((state_ + "/filler").c_str()), 0); }
  // The state directory bound read-only over itself in the broker's own
  // mount namespace, laid before it starts.
  void ReadOnly() { readonly_ = true; }
  void Writable() { readonly_ = false; }

  // The refusal of a call: the broker's failure, or the problem of an
  // answer that says ok false; empty when it was done.
  std::string Refusal(const base::errors::Result<json::Value>& r) {
    if (!r.ok()) return r.error().message();
    if (r->is_object() && r->as_object().contains("ok") && r->at("ok") == json::Value(false)) {
      return std::string(r->at("problem").as_string());
    }
    return "";
  }
  std::string Commit(const std::string& id) {
    return Refusal(Call("fw.ruleset.commit", testsupport::FirewallCommitArgs(id, "8089", 600)));
  }
  std::string Token() {
    auto p = Call("fw.ruleset.pending");
    if (!p.ok() || p->at("pending").is_null()) return "";
    return std::string(p->at("pending").at("token").as_string());
  }
  std::string Confirm(const std::string& token) {
    return Refusal(Call("fw.ruleset.confirm", R"({"token":")" + token + "\"}"));
  }
  std::string Restore() {
    return Refusal(Call("core.backup.restore", R"({"archive":")" + archive_ +
                                                   R"(","passphrase":"a long passphrase","current_accounts":)"
                                                   R"([{"username":"bob"}]})"));
  }
  std::string Setting(bool on) {
    return Refusal(Call("core.os.set", std::string(R"({"auto":)") + (on ? "true" : "false") + "}"));
  }
  // The rules of this test in force, by name, in order.
  std::string Rules() {
    const std::string live = Live();
    std::set<std::string> ids;
    for (size_t at = live.find("zevra_rule_"); at != std::string::npos; at = live.find("zevra_rule_", at + 1)) {
      size_t end = at + 11;
      while (end < live.size() && std::isalnum(static_cast<unsigned char>(live[end])) != 0) ++end;
      ids.insert(live.substr(at + 11, end - at - 11));
    }
    std::string out;
    for (const char* id : {"keptfull", "keptro", "refused"}) {
      if (ids.count(id) != 0) out += (out.empty() ? "" : ",") + std::string(id);
    }
    return out.empty() ? "-" : out;
  }
  // What a refused call could have left: the rules in force, the change
  // waiting, the restore waiting, the configuration file and the setting.
  std::string What() {
    auto restore = Call("core.backup.restore.state");
    auto os = Call("core.os.state");
    return "live " + Rules() + "; pending " + (Token().empty() ? "-" : "yes") + "; restore " +
           (restore.ok() && restore->at("pending").is_null() ? "-" : "yes") + "; conf " +
           (read(conf_) == conf_text_ ? "as it was" : "changed") + "; auto " + (os.ok() ? text(os->at("auto")) : "?");
  }

  static constexpr const char* kLan = "lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n";
  std::string state_;
  bool readonly_ = false;
  std::string archive_;
  std::string conf_text_;
};

TEST_F(StateDirE2E, AFullOrReadOnlyStateDirectoryRefusesEachChangeWithItsReason) {
  StartHere();
  auto made = Call("core.backup.create", R"({"passphrase":"a long passphrase","accounts":[{"username":"alice"}]})");
  ASSERT_TRUE(made.ok()) << made.error().message();
  archive_ = std::string(made->at("archive").as_string());
  conf_text_ = read(conf_);
  EXPECT_EQ(What(), "live -; pending -; restore -; conf as it was; auto true");

  struct Phase {
    const char* name;
    std::function<void()> lay, lift;
    const char* reason;
    // The rule of the change whose confirm is refused, then kept, and the
    // rules in force once it is.
    const char* rule;
    const char* kept;
  };
  const Phase phases[] = {
      {"full", [&] { Fill(); }, [&] { Room(); }, "no space left on device", "keptfull", "keptfull"},
      {"read-only",
       [&] {
         EXPECT_EQ(Stop(SIGTERM), 0) << Log();
         ReadOnly();
         StartHere();
       },
       [&] {
         EXPECT_EQ(Stop(SIGTERM), 0) << Log();
         Writable();
         StartHere();
       },
       "read-only file system", "keptro", "keptro"},
  };
  for (const Phase& ph : phases) {
    SCOPED_TRACE(ph.name);
    // Nothing waits: a commit, a restore and a setting.
    const std::string before = What();
    ph.lay();
    EXPECT_THAT(Commit("refused"), HasSubstr(ph.reason));
    EXPECT_THAT(Restore(), HasSubstr(ph.reason));
    EXPECT_THAT(Setting(false), HasSubstr(ph.reason));
    EXPECT_EQ(What(), before);
    ph.lift();
    Restart();
    EXPECT_EQ(What(), before);

    // A change waits, and its confirm cannot be kept.
    ASSERT_EQ(Commit(ph.rule), "");
    const std::string token = Token();
    ASSERT_NE(token, "");
    ph.lay();
    const std::string refused = Confirm(token);
    EXPECT_THAT(refused, HasSubstr("the change could not be kept and is still waiting for confirmation"));
    EXPECT_THAT(refused, HasSubstr(ph.reason));
    EXPECT_EQ(Token(), token);
    ph.lift();
    Restart();
    // Still waiting, as the answer said, and kept by a confirm now.
    EXPECT_EQ(Token(), token) << Log();
    EXPECT_EQ(Confirm(token), "");
    Restart();
    EXPECT_EQ(What(), std::string("live ") + ph.kept + "; pending -; restore -; conf as it was; auto true") << Log();
    auto model = Call("fw.ruleset.model");
    ASSERT_TRUE(model.ok());
    EXPECT_THAT(text(*model), HasSubstr(std::string("\"") + ph.rule + "\""));
  }
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A firewall change made with a confirm window and left pending by a
// broker killed outright: once its window has ended, the next start undoes
// it while the firewall family is wired, before the verb table is counted,
// and then serves.
TEST_F(BrokerdE2E, AFirewallChangeLeftPendingIsUndoneAtTheNextStart) {
  ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
  const std::string lan = "lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n";
  Start(lan, "listening on", {}, {"0:core", "0:fw"});
  auto pending = Call("fw.ruleset.commit", testsupport::FirewallCommitArgs("e2e", "8089", 600));
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
  EXPECT_THAT(Live(), HasSubstr("zevra_rule_e2e"));
  const int killed = Stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(killed)) << killed;

  // Its window ends while the broker is down.
  const std::string record = tree_.Db("zevra/fw_state_dir/pending.json");
  std::string kept = read(record);
  ASSERT_THAT(kept, HasSubstr("\"deadline\":\""));
  const size_t from = kept.find("\"deadline\":\"") + 12;
  kept.replace(from, kept.find('"', from) - from, "2020-01-01T00:00:00Z");
  ASSERT_TRUE(base::fs::WriteFile(record, kept, 0600).ok());

  Start(lan, "listening on", {}, {"0:core", "0:fw"});
  const std::string log = Log();
  const size_t undone = log.find("a commit from e2e was never confirmed; rolling back");
  ASSERT_NE(undone, std::string::npos) << log;
  EXPECT_LT(undone, log.find("verb table: ")) << log;
  EXPECT_THAT(Live(), Not(HasSubstr("zevra_rule_e2e")));
  auto now = Call("fw.ruleset.pending");
  ASSERT_TRUE(now.ok()) << now.error().message();
  EXPECT_EQ(now->at("pending"), json::Value(nullptr)) << text(*now);
  EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}
// Threads made before the socket is open, as strace saw the start: the
// thread-making clones written before the broker said it listens. No
// thread may exist before the second wiring point, where the broker
// confines itself when the master started it: the kernel confines only the
// threads that exist then, and each later one from them. Tools a family
// runs while it is wired are processes, not threads, and neither they nor
// their threads count.
class StartTrace : public BrokerdE2E {
 public:
  void SetUp() override {
    BrokerdE2E::SetUp();
    if (IsSkipped()) return;
    if (testsupport::Sh("[ -x /usr/bin/strace ]") != 0) GTEST_SKIP() << "strace is missing";
  }
  // Starts the broker under strace and stops it once it listens.
  std::vector<std::string> threadsBeforeListening(const std::string& extra, const std::vector<std::string>& callers) {
    const std::string trace = tree_.Path("strace.out");
    ::unlink(trace.c_str());
    testsupport::ChildOptions more;
    more.wrapper = {"/usr/bin/strace", "-f", "-qq", "-s", "120", "-e", "trace=clone,clone3,write", "-o", trace};
    Start(extra, "listening on", more, callers);
    // strace leaves its tracee running when it is told to end: the
    // broker itself is ended, and strace goes with it.
    const pid_t traced = static_cast<pid_t>(std::atoi(read(trace).c_str()));
    EXPECT_GT(traced, 0) << read(trace).substr(0, 400);
    if (traced > 0) ::kill(traced, SIGTERM);
    (void)broker_->Wait();
    broker_.reset();
    // Only the broker's own clones count: its first thread can only come
    // from its first one. A tool it runs is a process of its own, whose
    // threads (a sanitizer's, say) are not the broker's.
    const std::string own = std::to_string(traced) + " ";
    std::vector<std::string> made;
    std::istringstream lines(read(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("brokerd: listening on ") != std::string::npos) return made;
      if (line.rfind(own, 0) == 0 && line.find("CLONE_THREAD") != std::string::npos) made.push_back(line);
    }
    ADD_FAILURE() << "the trace never shows the broker listening";
    return made;
  }
  // On the running broker: a change committed with a confirm window, left
  // pending by a kill, and its window ended while the broker was down; the
  // next start undoes it.
  void LeavePending(const std::string& verb, const std::string& args, const std::string& state_dir) {
    auto pending = Call(verb, args);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_TRUE(pending->as_object().contains("token")) << text(*pending);
    Stop(SIGKILL);
    const std::string record = tree_.Db("zevra/" + state_dir + "/pending.json");
    std::string kept = read(record);
    const size_t from = kept.find("\"deadline\":\"");
    ASSERT_NE(from, std::string::npos) << kept;
    kept.replace(from + 12, kept.find('"', from + 12) - from - 12, "2020-01-01T00:00:00Z");
    ASSERT_TRUE(base::fs::WriteFile(record, kept, 0600).ok());
  }
};

TEST_F(StartTrace, NoThreadBeforeTheSocketIsOpen) {
  EXPECT_THAT(threadsBeforeListening("", {"0:core"}), ::testing::IsEmpty()) << Log();
}

// The firewall family takes up a change left from before while it is
// wired; the follow-up of the undo waits for the family's start-up.
TEST_F(StartTrace, NoThreadBeforeTheSocketIsOpenWhenAFirewallChangeIsUndone) {
  ASSERT_TRUE(tree_.AddPort("lan0", "192.168.77.1/24"));
  const std::string lan = "lan_iface = lan0\nlan_addr = 192.168.77.1\nwan_iface = wan0\n";
  Start(lan, "listening on", {}, {"0:core", "0:fw"});
  LeavePending("fw.ruleset.commit", testsupport::FirewallCommitArgs("e2e", "8089", 600), "fw_state_dir");
  EXPECT_THAT(threadsBeforeListening(lan, {"0:core", "0:fw"}), ::testing::IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("a commit from e2e was never confirmed; rolling back"));
}

// The same for the tunnel, whose undo tells the module gate of the change
// from a follow-up task: that task too waits for the confinement.
TEST_F(StartTrace, NoThreadBeforeTheSocketIsOpenWhenATunnelChangeIsUndone) {
  const std::string bin = testsupport::SourceDir() + "/tests/fixtures/bin/";
  const std::string tunnel =
      "wg_path = " + bin + "wgtunnel\nwg_quick_path = " + bin + "wgtunnel-quick\nvpn_up_at_start = no\n";
  testsupport::Sh("mkdir -p '" + tree_.Etc("wireguard") + "'");
  Start(tunnel, "listening on", {}, {"0:core", "0:vpn"});
  auto created = Call("vpn.conf.create", R"({"dns":""})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  LeavePending("vpn.conf.commit", R"({"model":)" + text(created->at("model")) + R"(,"window_sec":600})",
               "wg_state_dir");
  EXPECT_THAT(threadsBeforeListening(tunnel, {"0:core", "0:vpn"}), ::testing::IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("wg: a commit from e2e was never confirmed; rolling back"));
}

// The last words of the names of verbs that only read; every other word
// names a change, so a verb added later is held to its name.
const std::set<std::string> kReadingWords = {"get",     "state", "list", "render", "model",     "default",  "check",
                                             "pending", "hits",  "live", "read",   "preview",   "status",   "ping",
                                             "version", "verbs", "wait", "job",    "catalogue", "sessions", "import"};
// Readers whose last word is a noun.
const std::set<std::string> kReadingVerbs = {"core.firewall.open", "core.router.lan"};

// Every verb that changes something says so in the verb table.
TEST_F(BrokerdE2E, VerbsThatChangeSomethingAreMarked) {
  Start("ssh_accounts = yes\n");
  auto listed = Call("core.verbs");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  for (const json::Value& v : listed->at("verbs").as_array()) {
    const std::string name(v.at("name").as_string());
    const std::string word = name.substr(name.rfind('.') + 1);
    const bool mutates = v.at("mutates").as_bool();
    EXPECT_EQ(mutates, !kReadingWords.contains(word) && !kReadingVerbs.contains(name)) << name;
  }
}

// The NAS disk jobs of a broker without the master, run by its in-process
// installer, on disks of the test's own: a loop device shown in the tree
// as sdc and a second one as its first partition sdc1 (the stand-in
// partitioning tools change nothing, so the tree names that device for
// it), wiped, formatted and read by the real wipefs, mkfs.btrfs and
// blkid. The mount unit's systemctl is the stand-in, which notes the
// mount in the tree's mount table.
class NASDisksE2E : public BrokerdE2E {
 public:
  void SetUp() override {
    BrokerdE2E::SetUp();
    if (IsSkipped()) return;
    if (testsupport::Sh("command -v wipefs mkfs.btrfs mkfs.ext4 blkid >/dev/null") != 0) {
      GTEST_SKIP() << "wipefs, mkfs.btrfs, mkfs.ext4 or blkid is missing";
    }
    disk_ = std::make_unique<testsupport::LoopDisk>(tree_.Path("sdc.img"), int64_t{1} << 30);
    if (!disk_->ok()) GTEST_SKIP() << disk_->Why();
    part_ = std::make_unique<testsupport::LoopDisk>(tree_.Path("sdc1.img"), int64_t{1} << 30);
    if (!part_->ok()) GTEST_SKIP() << part_->Why();
    // What was on the disk before: the wipe must take it off.
    ASSERT_EQ(testsupport::Sh("mkfs.ext4 -q -F " + disk_->Dev()), 0);
    ASSERT_EQ(disk_->ShowAs(tree_.Root(), "sdc"), "");
    ASSERT_EQ(::symlink(part_->Dev().c_str(), tree_.Path("dev/sdc1").c_str()), 0);
    const std::string fixtures = std::string(std::getenv("ZEVRA_SOURCE_DIR")) + "/tests/fixtures/bin/";
    for (const char* tool : {"sgdisk", "partprobe", "udevadm"}) {
      (void)::symlink((fixtures + tool).c_str(), (tree_.StandinDir() + "/" + tool).c_str());
    }
    ASSERT_EQ(testsupport::Sh("mkdir -p " + tree_.Path("proc/self")), 0);
    std::ofstream(tree_.Path("proc/self/mountinfo"));
    systemctl_ = fixtures + "systemctl";
    more_.env = {{"ZEVRA_STANDIN_MOUNTINFO", tree_.Path("proc/self/mountinfo")},
                 {"ZEVRA_STANDIN_UNITS", tree_.Path("etc/systemd/system")}};
  }

  // The configuration's lines of the disk jobs' systemctl, which notes
  // the mounts of the units it starts.
  std::string Lines() const { return "nas_job_systemctl = " + systemctl_ + "\n"; }
  // The job of the verb once it has ended.
  json::Object Finished() {
    json::Object job;
    testsupport::WaitFor([&] {
      auto state = Call("core.modules.job");
      if (!state.ok() || !state->is_object() || !state->as_object().contains("job")) return false;
      job = state->as_object().at("job").as_object();
      return job.at("state").as_string() != "running";
    });
    return job;
  }

 protected:
  std::unique_ptr<testsupport::LoopDisk> disk_, part_;
  std::string systemctl_;
  testsupport::ChildOptions more_;
};

// The format of the tree's disk, once failing at its last step and once
// done: the disk the check passed is the one wiped and formatted, and the
// audit log says how each job ended after the line of the verb that
// started it.
TEST_F(NASDisksE2E, AFormatChangesTheDiskItCheckedAndItsEndIsAudited) {
  Start(Lines(), "listening on", more_, {"0:core", "0:nas"});
  struct Case {
    const char* name;
    bool fail_mount;
    std::string state, result, detail;
  };
  const Case cases[] = {
      {"the mount fails", true, "failed", "error",
       "the job on the disk photos failed: it did not mount: Job for srv-photos.mount failed."},
      {"done", false, "done", "ok", "the job on the disk photos is done"},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.ClearAnswers();
    if (c.fail_mount) tree_.Answer("systemctl", "enable", 1, "Job for srv-photos.mount failed.");
    auto started = Call("nas.format", R"({"disk":"sdc","typed":"sdc","name":"photos"})");
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_EQ(started->at("ok"), json::Value(true)) << text(*started);
    const json::Object job = Finished();
    EXPECT_EQ(job.at("state").as_string(), c.state) << text(json::Value(job)) << Log();
    // The tree's disk: the old filesystem wiped, its partition formatted.
    std::string sig;
    EXPECT_NE(testsupport::Sh("blkid -p " + disk_->Dev(), &sig), 0) << sig;
    const std::string uuid = part_->UUID();
    EXPECT_FALSE(uuid.empty());
    const std::vector<json::Object> audit = auditOf(tree_.BrokerAudit(), "nas.format");
    ASSERT_EQ(audit.size(), lines + 2) << read(tree_.BrokerAudit());
    EXPECT_EQ(audit[lines].at("result").as_string(), "ok");
    EXPECT_EQ(audit[lines].at("detail").as_string(), "formatting /dev/sdc as photos");
    EXPECT_EQ(audit[lines + 1].at("result").as_string(), c.result);
    EXPECT_EQ(audit[lines + 1].at("detail").as_string(), c.detail);
    EXPECT_EQ(audit[lines + 1].at("actor").as_string(), "e2e");
    lines += 2;
    if (c.fail_mount) {
      EXPECT_NE(::access(tree_.Path("etc/systemd/system/srv-photos.mount").c_str(), F_OK), 0);
      continue;
    }
    // Mounted by a unit in the tree, named by its new UUID.
    EXPECT_THAT(read(tree_.Path("etc/systemd/system/srv-photos.mount")),
                HasSubstr("What=/dev/disk/by-uuid/" + uuid + "\nWhere=" + tree_.Path("srv/photos") + "\n"));
    EXPECT_THAT(read(tree_.Path("proc/self/mountinfo")), HasSubstr(tree_.Path("srv/photos")));
  }
  EXPECT_NE(::access("/etc/systemd/system/srv-photos.mount", F_OK), 0);
}

// A tool of a disk job that does not return: it notes its process number
// and sleeps, once it has done what the stand-in does, on the call whose
// first argument is first.
std::string blockingTool(const testsupport::NetTree& tree, const std::string& tool, const std::string& first,
                         const std::string& standin) {
  const std::string path = tree.Path("blocking-" + tool);
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = " << first << " ]; then\n"
                      << "  " << standin << " \"$@\"\n"
                      << "  echo $$ >" << tree.Path("blocked.pid") << ".part && mv " << tree.Path("blocked.pid")
                      << ".part " << tree.Path("blocked.pid") << "\n"
                      << "  exec sleep 600\n"
                      << "fi\n"
                      << "exec " << standin << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Whether the process is gone: ended and collected, or ended and only a
// zombie left of it.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The broker killed (SIGKILL) while a format's tool runs: the tool dies
// with it, and the next start's record says what the format left, so that
// a job that had got to its end is done and one that had not is finished
// by a retry.
TEST_F(NASDisksE2E, AFormatCutShortByAKilledBrokerSaysWhatItLeft) {
  const std::string fixtures = std::string(std::getenv("ZEVRA_SOURCE_DIR")) + "/tests/fixtures/bin/";
  struct Case {
    const char* name;
    std::string lines;
    std::string state, problem, last_detail, result;
  };
  const std::string at = tree_.Path("srv/photos");
  const Case cases[] = {
      {"killed while partitioning", "nas_job_systemctl = " + systemctl_ + "\n", "failed",
       "the zevra restarted while this was running: /dev/sdc holds no filesystem, not mounted; Retry finishes it", "",
       "error"},
      {"killed while mounting, once mounted",
       "nas_job_systemctl = " + blockingTool(tree_, "systemctl", "enable", systemctl_) + "\n", "done", "",
       "the zevra restarted while this ran, after it was done: it is mounted at " + at, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The partitioning stand-in blocks in the first case only.
    ::unlink((tree_.StandinDir() + "/sgdisk").c_str());
    const bool partitioning = std::string(c.name) == "killed while partitioning";
    const std::string sgdisk =
        partitioning ? blockingTool(tree_, "sgdisk", "--zap-all", fixtures + "sgdisk") : fixtures + "sgdisk";
    ASSERT_EQ(::symlink(sgdisk.c_str(), (tree_.StandinDir() + "/sgdisk").c_str()), 0);
    ::unlink(tree_.Path("blocked.pid").c_str());
    Start(c.lines, "listening on", more_, {"0:core", "0:nas"});
    auto started = Call("nas.format", R"({"disk":"sdc","typed":"sdc","name":"photos"})");
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE(testsupport::WaitFor([&] { return ::access(tree_.Path("blocked.pid").c_str(), F_OK) == 0; })) << Log();
    const pid_t tool = std::stoi(read(tree_.Path("blocked.pid")));
    broker_->Signal(SIGKILL);
    broker_->Wait();
    broker_.reset();
    const bool tool_gone = testsupport::WaitFor([&] { return gone(tool); });
    if (!tool_gone) ::kill(tool, SIGKILL);
    EXPECT_TRUE(tool_gone) << "the job's tool outlived the broker";

    // What udev would have noted of the tools' changes.
    ASSERT_EQ(disk_->WriteFacts(tree_.Root()), "");
    const size_t audited = auditOf(tree_.BrokerAudit(), "nas.format").size();
    Start(c.lines, "listening on", more_, {"0:core", "0:nas"});
    const json::Object job = Finished();
    EXPECT_EQ(job.at("state").as_string(), c.state) << text(json::Value(job));
    EXPECT_EQ(std::string(job.contains("problem") ? job.at("problem").as_string() : ""), c.problem);
    const json::Array& steps = job.at("steps").as_array();
    ASSERT_FALSE(steps.empty());
    const json::Object& last = steps.back().as_object();
    EXPECT_EQ(std::string(last.contains("detail") ? last.at("detail").as_string() : ""), c.last_detail);
    const std::vector<json::Object> audit = auditOf(tree_.BrokerAudit(), "nas.format");
    ASSERT_EQ(audit.size(), audited + 1) << read(tree_.BrokerAudit());
    EXPECT_EQ(audit.back().at("result").as_string(), c.result);
    EXPECT_THAT(std::string(audit.back().at("detail").as_string()),
                HasSubstr("the job on the disk photos was cut short by a restart: "));
    if (partitioning) {
      // What was left, a retry finishes.
      ::unlink((tree_.StandinDir() + "/sgdisk").c_str());
      ASSERT_EQ(::symlink((fixtures + "sgdisk").c_str(), (tree_.StandinDir() + "/sgdisk").c_str()), 0);
      auto again = Call("nas.format", R"({"disk":"sdc","typed":"sdc","name":"photos"})");
      ASSERT_TRUE(again.ok()) << again.error().message();
      ASSERT_EQ(again->at("ok"), json::Value(true)) << text(*again);
      EXPECT_EQ(Finished().at("state").as_string(), "done");
    }
    broker_->Signal(SIGTERM);
    broker_->Wait();
    broker_.reset();
    // The next case formats the disk afresh.
    ::unlink(tree_.Path("etc/systemd/system/srv-photos.mount").c_str());
    std::ofstream(tree_.Path("proc/self/mountinfo"), std::ios::trunc);
  }
}

// The development run (make run) as root, from a copy of its scripts: the
// broker it starts keeps the ping range it sets under ./run, and the
// range of the network it runs in stays the kernel's own. It runs in a
// network namespace of its own, so that a range it did set is that
// namespace's and not the machine's.
TEST(DevelopmentRun, TheMachinesPingRangeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "make run as root is what is checked";
  if (testsupport::Sh("unshare --net true 2>/dev/null && nsenter --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs unshare and nsenter";
  }
  testsupport::HostGuard guard;
  testsupport::TempDir tmp("zevra-e2e-makerun");
  const std::string top = tmp.Path();
  const std::string src = testsupport::SourceDir() + "/scripts/";
  ASSERT_EQ(testsupport::Sh("mkdir -p " + testsupport::ShellQuote(top + "/scripts") + " " +
                            testsupport::ShellQuote(top + "/build/bin") + " && cp " +
                            testsupport::ShellQuote(src + "run") + " " + testsupport::ShellQuote(src + "broker-paths") +
                            " " + testsupport::ShellQuote(src + "broker-paths.list") + " " +
                            testsupport::ShellQuote(top + "/scripts/")),
            0);
  // The broker alone: the script then runs it in the foreground.
  ASSERT_EQ(::symlink((testsupport::BinDir() + "/zevra-brokerd").c_str(), (top + "/build/bin/zevra-brokerd").c_str()),
            0);
  testsupport::Child run({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                          "ip link set lo up && exec /bin/sh \"$0\" \"$1\"", top + "/scripts/run", top + "/build"},
                         top + "/run.log");
  EXPECT_TRUE(testsupport::WaitForInFile(top + "/run.log", "listening on", testsupport::Match::kSubstring).found)
      << read(top + "/run.log");
  std::string range;
  testsupport::Sh("nsenter --net=/proc/" + std::to_string(run.pid()) + "/ns/net cat /proc/sys/net/ipv4/ping_group_range",
                  &range);
  run.Signal(SIGTERM);
  run.Wait();
  EXPECT_EQ(range, "1\t0\n") << read(top + "/run.log");
  EXPECT_THAT(read(top + "/run/zevra.conf"), HasSubstr("ping_group_range = " + top + "/run/"));
  EXPECT_EQ(guard.Changes(), "");
}

}  // namespace
