// zevra-mod-net-linux started for real inside network namespaces of the
// test's own, talked to over its socket as zevra-api does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/modreg/manifest.h"
#include "internal/testsupport/child.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra {
namespace {

namespace json = base::json;
using testsupport::HTTPReply;
using testsupport::Match;

std::string bin() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d ? d : "build/default/bin") + "/zevra-mod-net-linux";
}
std::string source() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return d ? d : ".";
}
int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

[[maybe_unused]] json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value(nullptr);
}

bool exists(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

// The modules' callers: the identity headers zevra-api sets.
std::map<std::string, std::string> as(const std::string& grants) {
  return {{"X-Zevra-Grants", grants}, {"X-Zevra-User", "ann"}, {"X-Zevra-User-Id", "3"}};
}

// An open event stream: the request written by hand, its lines kept as
// they arrive.
class Stream {
 public:
  Stream(const std::string& socket, const std::string& grants) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const std::string req =
        "GET /events HTTP/1.1\r\nHost: net\r\nX-Zevra-Grants: " + grants + "\r\n\r\n";
    ok_ = ok_ && ::write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  ~Stream() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  // Reads until the text has come.
  bool Await(const std::string& want) {
    if (text_.find(want) != std::string::npos) return true;
    testsupport::Seen s = testsupport::WaitForInStream(fd_, want, Match::kSubstring);
    text_ += s.text;
    return text_.find(want) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string text_;
};

// One run of the module with a stand-in broker, inside a namespace.
class NetModule {
 public:
  explicit NetModule(std::vector<std::string> extra = {}, bool with_broker = true,
                     testsupport::ChildOptions opts = {}, const std::string& netns = "")
      : own_ns_(netns.empty() ? std::make_unique<testsupport::NetNamespace>("znetm") : nullptr) {
    ns_name_ = netns.empty() ? own_ns_->Name() : netns;
    if (own_ns_ && !own_ns_->ok()) return;
    if (own_ns_) own_ns_->Exec("ip link set lo up");
    if (with_broker) broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
    std::vector<std::string> argv = {bin(), "-socket", socket_, "-leases", dir_.File("leases")};
    if (with_broker) argv.insert(argv.end(), {"-broker", dir_.File("broker.sock")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    opts.netns = ns_name_;
    child_ = std::make_unique<testsupport::Child>(argv, dir_.File("module.log"), opts);
  }
  bool skip(std::string* why) const {
    if (own_ns_ && !own_ns_->ok()) {
      *why = own_ns_->Why();
      return true;
    }
    return false;
  }
  bool Ready() {
    return testsupport::WaitForInFile(child_->OutputPath(), "listening on", Match::kSubstring).found;
  }
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& grants = "net.*",
               const std::string* body = nullptr) {
    return testsupport::UnixHTTP(socket_, method, target, as(grants), body);
  }
  std::string Log() const { return child_->Output(); }

  std::unique_ptr<testsupport::NetNamespace> own_ns_;
  std::string ns_name_;
  testsupport::TempDir dir_{"zevra-netmod"};
  std::string socket_ = dir_.File("run/net.sock");
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<testsupport::Child> child_;
};

TEST(NetModuleProgram, StartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  testsupport::TempDir dir("zevra-netmod");
  const std::string sock = dir.File("s/net.sock");
  const std::vector<Case> cases = {
      {"no -socket", {}, 1, "zevra-mod-net-linux: -socket is required\n"},
      {"-h", {"-h"}, 0, "unix socket to listen on"},
      {"an unknown option", {"-socket", sock, "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {"-memory", {"-socket", sock, "-memory", "1G"}, 2, "flag provided but not defined: -memory"},
      {"-zevra-port", {"-socket", sock, "-zevra-port", "8080"}, 2, "-zevra-port"},
      {"-state", {"-socket", sock, "-state", "/x"}, 2, "-state"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Child child(argv, dir.File("out.log"));
    EXPECT_EQ(exitCode(child.Wait()), c.status) << c.name << ": " << child.Output();
    if (c.status == 1) {
      EXPECT_EQ(child.Output(), c.output) << c.name;
    } else {
      EXPECT_NE(child.Output().find(c.output), std::string::npos) << c.name << ": " << child.Output();
    }
    EXPECT_FALSE(exists(sock)) << c.name << ": nothing is opened";
  }
}

// The manifest is valid, asks for none of the options the program refuses,
// and its arguments start the program.
TEST(NetModuleProgram, Manifest) {
  testsupport::TempDir dir("zevra-netmanifest");
  ASSERT_EQ(::mkdir(dir.File("net").c_str(), 0755), 0);
  std::ifstream in(source() + "/cmd/zevra-mod-net-linux/module.json");
  ASSERT_TRUE(in.good());
  std::ofstream(dir.File("net/module.json")) << in.rdbuf();
  modreg::Discovered found = modreg::Discover(dir.Path());
  for (const auto& p : found.Problems) ADD_FAILURE() << p.message();
  ASSERT_EQ(found.Modules.size(), 1u);
  const modreg::Manifest& m = found.Modules[0];
  EXPECT_EQ(m.ID, "net");
  EXPECT_EQ(m.Exec, "/usr/local/libexec/zevra/zevra-mod-net-linux");
  EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"net_admin", "net_raw"}));
  EXPECT_TRUE(m.Events);
  EXPECT_FALSE(m.WantsMemory || m.WantsState || m.WantsZevraPort);
  std::vector<std::string> args = m.Args;
  for (std::string& a : args) {
    if (a == "/var/lib/misc/dnsmasq.leases") a = dir.File("leases");
  }
  NetModule mod(args, false);
  std::string why;
  if (mod.skip(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(mod.Ready()) << mod.Log();
}

TEST(NetModuleProgram, RoutesAgainstTheBroker) {
  NetModule m({"-probe", "127.0.0.1:1"});
  std::string why;
  if (m.skip(&why)) GTEST_SKIP() << why;
  m.broker_->fail("fw.sharing.get", "ENOTENABLED", "the firewall module is off");
  m.broker_->fail("net.iface.commit", "EFAILED", "x");
  m.broker_->result("net.iface.confirm", R"({"ok":true})");
  ASSERT_TRUE(m.Ready()) << m.Log();

  mode_t mode = 0;
  ASSERT_TRUE(exists(m.socket_, &mode));
  EXPECT_EQ(mode, 0600u) << "its own socket admits its owner alone";

  HTTPReply r = m.Do("GET", "/health", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"1.179.0\"}\n");
  EXPECT_EQ(m.Do("GET", "/nowhere").status, 404);
  r = m.Do("POST", "/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header["allow"].find("GET") != std::string::npos, true) << r.header["allow"];

  r = m.Do("GET", "/cards", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"forbidden\",\"message\":\"Your account does not have permission for that.\","
            "\"hint\":\"Required permission: net.access\"}}\n");
  EXPECT_EQ(m.Do("GET", "/cards", "core.user.read  net.*").status, 200);
  EXPECT_EQ(m.Do("GET", "/overview", "").status, 200) << "answered without a grant";

  r = m.Do("GET", "/sharing", "");
  EXPECT_EQ(r.body, "{\"router\":false,\"sharing\":false}\n");
  r = m.Do("GET", "/interfaces", "net.access");
  EXPECT_EQ(r.body, "{\"unavailable\":\"ENOVERB: no such verb: net.iface.list\"}\n") << r.body;

  std::string body = R"({"body":"auto lo\n"})";
  r = m.Do("POST", "/interfaces/apply", "net.write", &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"EFAILED: x\"}\n");
  ASSERT_TRUE(testsupport::WaitForInFile(m.child_->OutputPath(), "net: net.iface.commit: EFAILED: x",
                                         Match::kSubstring)
                  .found);
  std::string log = m.Log();
  EXPECT_EQ(log.find("net.iface.commit: EFAILED: x"), log.rfind("net.iface.commit: EFAILED: x")) << "one line";

  std::string empty;
  r = m.Do("POST", "/confirm", "net.write", &empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"bad_request\""), std::string::npos);
  EXPECT_TRUE(m.broker_->receivedOf("net.iface.confirm").empty());
  r = m.Do("POST", "/confirm", "net.access", &body);
  EXPECT_EQ(r.status, 403);

  std::string token = R"({"token":"t1"} trailing)";
  r = testsupport::UnixHTTP(m.socket_, "POST", "/confirm",
                            {{"X-Zevra-Grants", "net.write"}, {"X-Zevra-User", "ann"}, {"X-Zevra-User-Id", "12abc"}},
                            &token);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto got = m.broker_->receivedOf("net.iface.confirm");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Actor.UserID, 12);
  EXPECT_EQ(got[0].Actor.User, "ann");
  EXPECT_EQ(got[0].Args.view(), R"({"token":"t1"})");

  r = m.Do("GET", "/pending", "net.access");
  EXPECT_EQ(r.body, "{\"pending\":null}\n");
  r = m.Do("GET", "/counters?interface=a/b");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"bad_interface\""), std::string::npos);
  r = m.Do("GET", "/counters?interface=lo");
  EXPECT_NE(r.body.find("\"interface\":\"lo\",\"bytes_in\":"), std::string::npos) << r.body;
  r = m.Do("GET", "/reachability", "");
  EXPECT_EQ(r.body,
            "{\"reachable\":true,\"target\":\"127.0.0.1:1\",\"detail\":\"the host answered but is not listening on "
            "that port\"}\n");
  r = m.Do("GET", "/pulse", "net.access");
  EXPECT_NE(r.body.find("\"every\":10"), std::string::npos) << r.body;

  // Confined, with the two capabilities, while it had one thread.
  EXPECT_EQ(statusField(m.child_->pid(), "CapEff"), "0000000000003000");
  EXPECT_EQ(statusField(m.child_->pid(), "NoNewPrivs"), "1");
  EXPECT_NE(m.Log().find("net: sandbox: landlock abi "), std::string::npos) << m.Log();
  EXPECT_NE(m.Log().find("no_new_privs on 1 of 1 threads, 2 capabilities"), std::string::npos) << m.Log();

  // SIGTERM with a stream open: the stream ends and so does the program.
  Stream s(m.socket_, "net.access");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Await("\"epoch\""));
  m.child_->Signal(SIGTERM);
  EXPECT_EQ(exitCode(m.child_->Wait()), 0) << m.Log();
  EXPECT_FALSE(exists(m.socket_)) << "its own socket file is removed";
}

TEST(NetModuleProgram, NoBroker) {
  NetModule m({}, false);
  std::string why;
  if (m.skip(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(m.Ready()) << m.Log();
  EXPECT_NE(m.Log().find("net: no -broker: connection sharing will not be readable"), std::string::npos);
  EXPECT_EQ(m.Do("GET", "/sharing").body, "{\"unavailable\":\"no broker connection\"}\n");
  EXPECT_EQ(m.Do("GET", "/interfaces").body, "{\"unavailable\":\"the privileged helper is not running\"}\n");
  EXPECT_EQ(m.Do("GET", "/pending").body, "{\"pending\":null}\n");
  std::string body = "{}";
  EXPECT_EQ(m.Do("POST", "/sharing", "net.write", &body).status, 503);
  EXPECT_EQ(m.Log().find("per-device traffic accounting"), std::string::npos);
}

// Under the master: the listener is descriptor 3, named "sock"; no socket
// file is made or removed.
TEST(NetModuleProgram, InheritedListener) {
  testsupport::NetNamespace ns("znetl");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  testsupport::TempDir dir("zevra-netmod");
  const std::string socket = dir.File("net.sock");
  auto ln = base::net::ListenUnix(socket, 0660);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  testsupport::ChildOptions opts;
  opts.env = {{"ZEVRA_LISTEN_FDS", "sock"}};
  opts.fd3 = ln->fd();
  opts.netns = ns.Name();
  const std::string unused = dir.File("other/net.sock");
  testsupport::Child child({bin(), "-socket", unused, "-leases", dir.File("leases")}, dir.File("out.log"), opts);
  ASSERT_TRUE(testsupport::WaitForInFile(child.OutputPath(), "listening on " + unused, Match::kSubstring).found)
      << child.Output();
  EXPECT_EQ(testsupport::UnixHTTP(socket, "GET", "/health").status, 200);
  EXPECT_FALSE(exists(unused));
  child.Signal(SIGTERM);
  EXPECT_EQ(exitCode(child.Wait()), 0) << child.Output();
  EXPECT_TRUE(exists(socket)) << "the master's socket file stays";
}

}  // namespace
}  // namespace zevra
