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

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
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

// Without the variable the path is relative, so the test then has to run from the top of the
// source tree.
std::string bin() {
  const char* d = std::getenv("ZEVRA_BIN_DIR");
  return std::string(d ? d : "build/default/bin") + "/zevra-mod-net-linux";
}
std::string source() {
  const char* d = std::getenv("ZEVRA_SOURCE_DIR");
  return d ? d : ".";
}
// A child killed by a signal gives -1, which equals none of the exit codes the tests expect.
int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Bad JSON marks the test as failed but does not stop it; the caller goes on with a null value.
json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value(nullptr);
}

// lstat does not follow links, so even a dangling symlink counts as existing. The mode keeps the
// setuid, setgid and sticky bits, so comparing it with 0600 also rules those out.
bool exists(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

// Reads one field of /proc/<pid>/status: the line "NoNewPrivs:\t1" gives "1". The result is empty
// when the process or the field is not there.
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a field whose name merely begins with the wanted one is
    // not taken.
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
  // Connects and sends the request but reads nothing. ok() is true only if the connection was made
  // and the whole request was written, so check it before Await.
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
    // Resetting the descriptor lets the destructor run after an explicit Close without closing a
    // number that may have been reused since.
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  // Reads until the text has come.
  bool Await(const std::string& want, std::chrono::milliseconds deadline = testsupport::kDeadline) {
    // Text that arrived during an earlier Await counts too, so successive calls show that each
    // text came, not in which order.
    if (text_.find(want) != std::string::npos) return true;
    testsupport::Seen s = testsupport::WaitForInStream(fd_, want, Match::kSubstring, deadline);
    text_ += s.text;
    // Searching the joined text also finds a match whose beginning was read by an earlier call.
    return text_.find(want) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // All that has been read so far, with the HTTP headers and chunk sizes; lines() takes those out.
  std::string text_;
};

// One run of the module with a stand-in broker, inside a namespace.
class NetModule {
 public:
  // With no namespace name the object makes and owns one; otherwise it runs in the caller's, which
  // has to outlive it. If its own cannot be made, the constructor returns early and child_ stays
  // null, so tests call skip() before Ready(), Do() or Log().
  explicit NetModule(std::vector<std::string> extra = {}, bool with_broker = true,
                     testsupport::ChildOptions opts = {}, const std::string& netns = "")
      : own_ns_(netns.empty() ? std::make_unique<testsupport::NetNamespace>("znetm") : nullptr) {
    ns_name_ = netns.empty() ? own_ns_->Name() : netns;
    if (own_ns_ && !own_ns_->ok()) return;
    if (own_ns_) own_ns_->Exec("ip link set lo up");
    // The broker is created before the child, so its socket is there when the module first turns
    // to it.
    if (with_broker) broker_ = std::make_unique<testsupport::StandinBroker>(dir_.File("broker.sock"));
    std::vector<std::string> argv = {bin(), "-socket", socket_, "-leases", dir_.File("leases")};
    if (with_broker) argv.insert(argv.end(), {"-broker", dir_.File("broker.sock")});
    // The caller's options come last, after the socket, leases and broker ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    opts.netns = ns_name_;
    child_ = std::make_unique<testsupport::Child>(argv, dir_.File("module.log"), opts);
  }
  // Fills in the reason only when it returns true. For a borrowed namespace it is false, since the
  // caller has checked that one itself.
  bool skip(std::string* why) const {
    if (own_ns_ && !own_ns_->ok()) {
      *why = own_ns_->Why();
      return true;
    }
    return false;
  }
  // The module's own log line is the signal that its socket accepts requests; asking earlier could
  // find no socket.
  bool Ready() {
    return testsupport::WaitForInFile(child_->OutputPath(), "listening on", Match::kSubstring).found;
  }
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& grants = "net.*",
               const std::string* body = nullptr) {
    return testsupport::UnixHTTP(socket_, method, target, as(grants), body);
  }
  std::string Log() const { return child_->Output(); }

  // The order of these members matters. dir_ comes before socket_, whose initializer uses it, and
  // destruction runs in reverse: the child goes first, then the broker, the directory and the
  // namespace they used.
  std::unique_ptr<testsupport::NetNamespace> own_ns_;
  std::string ns_name_;
  testsupport::TempDir dir_{"zevra-netmod"};
  std::string socket_ = dir_.File("run/net.sock");
  std::unique_ptr<testsupport::StandinBroker> broker_;
  std::unique_ptr<testsupport::Child> child_;
};

TEST(NetModuleProgram, StartUpFailures) {
  // For status 1 the output must equal the text exactly; for the other statuses it need only
  // contain it.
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
  // Each case makes the program exit by itself, so Wait() returns without a signal, and no
  // namespace is needed.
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
  // Discover is given the parent directory and finds the manifest in the subdirectory named after
  // the module's id.
  std::ofstream(dir.File("net/module.json")) << in.rdbuf();
  modreg::Discovered found = modreg::Discover(dir.Path());
  // Each problem is reported by its own message before the count is checked, so a rejected
  // manifest shows why.
  for (const auto& p : found.Problems) ADD_FAILURE() << p.message();
  ASSERT_EQ(found.Modules.size(), 1u);
  const modreg::Manifest& m = found.Modules[0];
  EXPECT_EQ(m.ID, "net");
  EXPECT_EQ(m.Exec, "/usr/local/libexec/zevra/zevra-mod-net-linux");
  // These are capability bits 12 and 13: (1 << 12) | (1 << 13) = 0x3000, the CapEff value that
  // RoutesAgainstTheBroker expects of the running process.
  EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"net_admin", "net_raw"}));
  EXPECT_TRUE(m.Events);
  // A manifest wanting any of these would have to be started with -memory, -state or -zevra-port,
  // which StartUpFailures shows the program rejecting with status 2.
  EXPECT_FALSE(m.WantsMemory || m.WantsState || m.WantsZevraPort);
  std::vector<std::string> args = m.Args;
  // The system's lease file is swapped for one in the temporary directory, so the run does not
  // depend on the machine's dnsmasq.
  for (std::string& a : args) {
    if (a == "/var/lib/misc/dnsmasq.leases") a = dir.File("leases");
  }
  NetModule mod(args, false);
  std::string why;
  if (mod.skip(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(mod.Ready()) << mod.Log();
}

TEST(NetModuleProgram, RoutesAgainstTheBroker) {
  // Nothing listens on port 1 in the new namespace, so the probe is refused at once. The
  // /reachability check below relies on that.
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
  // HEAD gives the status and content type of GET with an empty body.
  r = m.Do("HEAD", "/health", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.header["content-type"].find("application/json"), std::string::npos);
  r = m.Do("POST", "/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header["allow"].find("GET") != std::string::npos, true) << r.header["allow"];

  r = m.Do("GET", "/cards", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"forbidden\",\"message\":\"Your account does not have permission for that.\","
            "\"hint\":\"Required permission: net.access\"}}\n");
  // The grants header is split at runs of spaces, and net.* covers the net.access that /cards asks
  // for.
  EXPECT_EQ(m.Do("GET", "/cards", "core.user.read  net.*").status, 200);
  EXPECT_EQ(m.Do("GET", "/overview", "").status, 200) << "answered without a grant";

  // ENOTENABLED is read as an answer: with the firewall module off there is no sharing. Other
  // broker errors come back as "unavailable", as the next request shows.
  r = m.Do("GET", "/sharing", "");
  EXPECT_EQ(r.body, "{\"router\":false,\"sharing\":false}\n");
  r = m.Do("GET", "/interfaces", "net.access");
  EXPECT_EQ(r.body, "{\"unavailable\":\"ENOVERB: no such verb: net.iface.list\"}\n") << r.body;

  std::string body = R"({"body":"auto lo\n"})";
  r = m.Do("POST", "/interfaces/apply", "net.write", &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"EFAILED: x\"}\n");
  // The reply and the log line reach the test by different ways, so the line is waited for and not
  // read at once.
  ASSERT_TRUE(testsupport::WaitForInFile(m.child_->OutputPath(), "net: net.iface.commit: EFAILED: x",
                                         Match::kSubstring)
                  .found);
  std::string log = m.Log();
  // When the first and the last occurrence are at the same place, there is exactly one.
  EXPECT_EQ(log.find("net.iface.commit: EFAILED: x"), log.rfind("net.iface.commit: EFAILED: x")) << "one line";

  std::string empty;
  // An empty body is refused before the broker is asked, so the list of received calls stays
  // empty.
  r = m.Do("POST", "/confirm", "net.write", &empty);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"bad_request\""), std::string::npos);
  EXPECT_TRUE(m.broker_->receivedOf("net.iface.confirm").empty());
  // The body is valid JSON here; net.access alone does not allow a write.
  r = m.Do("POST", "/confirm", "net.access", &body);
  EXPECT_EQ(r.status, 403);

  // Only the first JSON value of the body is used. The trailing text is dropped and the broker
  // gets exactly the object.
  std::string token = R"({"token":"t1"} trailing)";
  // Do() would send the fixed user id 3, so the headers are given by hand. Of "12abc" the leading
  // digits count, and the broker sees user 12.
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
  // A slash cannot occur in a Linux interface name, so the request is refused as malformed and not
  // answered as an unknown interface.
  r = m.Do("GET", "/counters?interface=a/b");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"bad_interface\""), std::string::npos);
  r = m.Do("GET", "/counters?interface=lo");
  EXPECT_NE(r.body.find("\"interface\":\"lo\",\"bytes_in\":"), std::string::npos) << r.body;
  // A refused connection proves that the host answered, so the target counts as reachable although
  // the port is closed.
  r = m.Do("GET", "/reachability", "");
  EXPECT_EQ(r.body,
            "{\"reachable\":true,\"target\":\"127.0.0.1:1\",\"detail\":\"the host answered but is not listening on "
            "that port\"}\n");
  // The first reading is taken at start, on the pulse's own task.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // r is the outer variable, so the message after the wait shows the last reply when the
    // deadline passes.
    r = m.Do("GET", "/pulse", "net.access");
    return r.body.find("\"every\":10") != std::string::npos;
  })) << r.body;

  // Confined, with the two capabilities, while it had one thread.
  EXPECT_EQ(statusField(m.child_->pid(), "CapEff"), "0000000000003000");
  EXPECT_EQ(statusField(m.child_->pid(), "NoNewPrivs"), "1");
  EXPECT_NE(m.Log().find("net: sandbox: landlock abi "), std::string::npos) << m.Log();
  EXPECT_NE(m.Log().find("no_new_privs on 1 of 1 threads, 2 capabilities"), std::string::npos) << m.Log();

  // SIGTERM with a stream open: the stream ends and so does the program.
  Stream s(m.socket_, "net.access");
  ASSERT_TRUE(s.ok());
  // The epoch shows that the module is serving the stream; without this wait the signal could
  // arrive before the stream was open.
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
  // Reads still answer without a broker and name the reason, while the write further down is
  // refused with 503.
  EXPECT_EQ(m.Do("GET", "/sharing").body, "{\"unavailable\":\"no broker connection\"}\n");
  EXPECT_EQ(m.Do("GET", "/interfaces").body, "{\"unavailable\":\"the privileged helper is not running\"}\n");
  EXPECT_EQ(m.Do("GET", "/pending").body, "{\"pending\":null}\n");
  std::string body = "{}";
  EXPECT_EQ(m.Do("POST", "/sharing", "net.write", &body).status, 503);
  // The module was started without -accounting, so its log has nothing to say on that subject.
  EXPECT_EQ(m.Log().find("per-device traffic accounting"), std::string::npos);
}

// Under the master: the listener is descriptor 3, named "sock"; no socket
// file is made or removed.
TEST(NetModuleProgram, InheritedListener) {
  testsupport::NetNamespace ns("znetl");
  if (!ns.ok()) GTEST_SKIP() << ns.Why();
  testsupport::TempDir dir("zevra-netmod");
  const std::string socket = dir.File("net.sock");
  // The test plays the master: it makes the listening socket itself and keeps ln alive while the
  // child serves on the inherited descriptor.
  auto ln = base::net::ListenUnix(socket, 0660);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  testsupport::ChildOptions opts;
  opts.env = {{"ZEVRA_LISTEN_FDS", "sock"}};
  opts.fd3 = ln->fd();
  opts.netns = ns.Name();
  // This path is still passed, because -socket is required, and the log names it, but no file
  // appears there. Requests go to the inherited socket's path.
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

// Moves the calling thread (and the sockets it opens from then on) into a
// namespace; the rest of the process stays where it is.
bool enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The thread stays in the namespace once it has joined it, so the descriptor is not needed
  // afterwards.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// The port is given in host order and converted here; addr must be a dotted IPv4 literal, as the
// result of the conversion is not checked.
sockaddr_in v4(const char* addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

// High byte first, as DNS puts numbers on the wire: 0x8180 becomes the bytes 81 80.
std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A DNS answer: far.example is 198.51.100.1.
std::string farAnswer() {
  // The 12-byte header: id 0x4242, flags 0x8180 for a response without error, one question, one
  // answer and no further records.
  std::string m = be16(0x4242) + be16(0x8180) + be16(1) + be16(1) + be16(0) + be16(0);
  // The length is explicit because the name ends in a zero byte: 1 + 3 + 1 + 7 + 1 = 13. Type 1
  // and class 1 follow, an IPv4 address on the Internet.
  m += std::string("\3far\7example\0", 13) + be16(1) + be16(1);
  // The bytes c0 0c point back to offset 12, where the question's name starts right after the
  // header. The time to live is 0x3c, 60 seconds, and the data is 4 bytes long.
  m += std::string("\xc0\x0c", 2) + be16(1) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(4);
  // The address itself: c6 33 64 01 is 198.51.100.1.
  m += std::string("\xc6\x33\x64\x01", 4);
  return m;
}

// Turns the raw text of a stream into its JSON objects, in order of arrival. The headers are
// skipped up to the blank line, and anything before the first brace of a line is cut off.
std::vector<json::Value> lines(const std::string& text) {
  std::vector<json::Value> out;
  std::istringstream in(text.substr(text.find("\r\n\r\n") == std::string::npos ? 0 : text.find("\r\n\r\n") + 4));
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find('{');
    if (b == std::string::npos) continue;  // a chunk size
    auto v = json::Parse(line.substr(b));
    // A line that does not parse is dropped, such as an event of which only the first part has
    // been read.
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// The module in its own namespace between a household device's namespace
// and a far one, watched as the test changes the module's network.
TEST(NetModuleLive, ThreeNamespaces) {
  testsupport::NetNamespace client("znc"), mod("znm"), far("znf");
  // No namespace for the module means the machine cannot run this test. Once one could be made,
  // failing to make the others is an error.
  if (!mod.ok()) GTEST_SKIP() << mod.Why();
  ASSERT_TRUE(client.ok() && far.ok());
  std::string out;
  // The module's ends are renamed: interfaces called veth... give no
  // moments.
  ASSERT_EQ(mod.Exec("ip link set lo up && "
                     "ip link add veth-ml type veth peer name veth-cl netns " + client.Name() + " && "
                     "ip link set veth-ml name lan0 && "
                     "ip link add veth-mw type veth peer name veth-fw netns " + far.Name() + " && "
                     "ip link set veth-mw name wan0 && "
                     "ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up && "
                     "ip addr add 198.51.100.2/24 dev wan0 && ip link set wan0 up && "
                     "ip route add default via 198.51.100.1", &out), 0) << out;
  ASSERT_EQ(client.Exec("ip link set lo up && ip addr add 192.168.50.10/24 dev veth-cl && ip link set veth-cl up && "
                        "ip route add default via 192.168.50.1", &out), 0) << out;
  ASSERT_EQ(far.Exec("ip link set lo up && ip addr add 198.51.100.1/24 dev veth-fw && ip link set veth-fw up", &out),
            0) << out;
  // The kernel tracks connections in a namespace only once a ruleset there
  // uses them.
  ASSERT_EQ(mod.Exec("nft add table inet ztest && "
                     "nft 'add chain inet ztest out { type filter hook output priority 0; policy accept; }' && "
                     "nft add rule inet ztest out ct state established accept", &out), 0) << out;

  // The module joins the prepared namespace and has no broker. Nothing listens on port 9 of the
  // far address, so the probe there is refused.
  NetModule m({"-accounting", "-probe", "198.51.100.1:9"}, false, {}, mod.Name());
  ASSERT_TRUE(m.Ready()) << m.Log();

  Stream events(m.socket_, "net.access");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events.Await("\"epoch\"")) << events.text();
  // Nothing tells when the netlink watcher has subscribed, so an address
  // is added until its moment arrives; from then on every change is seen.
  bool watching = false;
  for (int i = 0; i < 60 && !watching; ++i) {
    const std::string addr = "10.9.9." + std::to_string(i + 1);
    ASSERT_EQ(mod.Exec("ip addr add " + addr + "/32 dev lan0", &out), 0) << out;
    watching = events.Await("lan0 has the address " + addr + "/32", std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(watching) << events.text();
  // Taking the link down also removes the default route through it, so a single command leads to
  // both moments.
  ASSERT_EQ(mod.Exec("ip link set wan0 down", &out), 0) << out;
  // The ends are veth links, which the roles count as the kernel's own,
  // so no uplink is known and the cable-out is not "bad".
  ASSERT_TRUE(events.Await("\"level\":\"warn\",\"text\":\"Cable out on wan0\"")) << events.text();
  ASSERT_TRUE(events.Await("No way out: the route through wan0 (gateway 198.51.100.1) is gone")) << events.text();
  ASSERT_TRUE(events.Await("{\"cards\":[\"internet\",\"traffic\"]}")) << events.text();
  // Bringing the link up does not restore the default route, so it is set again.
  ASSERT_EQ(mod.Exec("ip link set wan0 up && ip route replace default via 198.51.100.1", &out), 0) << out;
  ASSERT_TRUE(events.Await("A way out again, through wan0 (gateway 198.51.100.1)")) << events.text();
  ASSERT_EQ(mod.Exec("ip addr add 169.254.7.9/16 dev lan0", &out), 0) << out;
  ASSERT_TRUE(events.Await("\"detail\":\"It gave itself 169.254.7.9, which reaches only this cable.\"")) << events.text();
  {
    std::vector<json::Value> got = lines(events.text());
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].as_object().contains("epoch"));
    // Zero means that no moment has been seen yet, so the first may have any number. From there
    // each must be one higher: after 5 only 6 passes, and a gap or a repeat fails.
    int64_t last = 0;
    bool dhcp = false;
    for (const json::Value& ev : got) {
      // The epoch and the card notices carry no moment and are left out of the count.
      if (!ev.as_object().contains("moment")) continue;
      int64_t seq = ev.at("seq").to_number<int64_t>();
      if (last != 0) {
        EXPECT_EQ(seq, last + 1) << events.text();
      }
      last = seq;
      const json::Value& mo = ev.at("moment");
      EXPECT_EQ(std::string(mo.at("text").as_string()).find("veth"), std::string::npos);
      if (mo.at("text").as_string() == "lan0 got no answer from DHCP") {
        dhcp = true;
        EXPECT_EQ(mo.at("level").as_string(), "warn");
      }
    }
    EXPECT_TRUE(dhcp) << events.text();
  }
  events.Close();

  // A TCP connection from the module's namespace to the far one, and a
  // DNS answer the far namespace sends for its address.
  base::context::Context ctx;
  base::context::CancelFunc cancel;
  // One context ends all the helper threads: they wait on it and leave when cancel() is called.
  std::tie(ctx, cancel) = base::context::WithCancel(base::context::Background());
  // Each helper thread enters its namespace itself, so the test's own thread stays where it was. A
  // thread that cannot set itself up just returns, and the waits below then fail.
  std::thread server([&, ctx = ctx] {
    if (!enter(far.Name())) return;
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = v4("198.51.100.1", 8080);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) return;
    int c = ::accept(l, nullptr, nullptr);
    // The accepted connection is held open until the cancel, so that it is still ESTABLISHED when
    // /flows is read.
    ctx.Wait();
    if (c >= 0) ::close(c);
    ::close(l);
  });
  std::thread conn([&, ctx = ctx] {
    if (!enter(mod.Name())) return;
    sockaddr_in a = v4("198.51.100.1", 8080);
    int s = -1;
    // The server thread may not be listening yet, so the connect is repeated every 50 ms, each
    // time with a new socket.
    while (!ctx.Done()) {
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(s);
      s = -1;
      ctx.WaitFor(50 * base::time::kMillisecond);
    }
    if (s >= 0) (void)::write(s, "hello", 5);
    ctx.Wait();
    if (s >= 0) ::close(s);
  });
  // Set once the module has learned the name; it ends the DNS sender before the context does.
  std::atomic<bool> named{false};
  std::thread dns([&, ctx = ctx] {
    if (!enter(far.Name())) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The datagram goes from port 53 to the module's wan0 address, so it looks like a name
    // server's reply. The test opens no socket on port 40053: the module has to notice the answer
    // as it passes.
    sockaddr_in from = v4("198.51.100.1", 53), to = v4("198.51.100.2", 40053);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    const std::string msg = farAnswer();
    // The answer is repeated every 100 ms, because one sent before the module was watching would
    // be lost.
    while (!ctx.Done() && !named) {
      (void)::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ctx.WaitFor(100 * base::time::kMillisecond);
    }
    ::close(s);
  });
  // Runs on every way out of the test, a failed ASSERT included. Destroying a thread that has not
  // been joined ends the process, so this must be declared after the threads. The cancel comes
  // first, as the joins would otherwise wait for threads that are still waiting.
  struct joiner {
    std::function<void()> f;
    ~joiner() { f(); }
  } join{[&] {
    cancel();
    server.join();
    conn.join();
    dns.join();
  }};

  HTTPReply r;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // The name is looked up without regard to case or the final dot: "Far.Example." finds the
    // entry far.example.
    r = m.Do("GET", "/names?name=Far.Example.");
    return r.body == "{\"names\":{\"far.example\":[\"198.51.100.1\"]}}\n";
  })) << r.body;
  named = true;
  json::Value row;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    r = m.Do("GET", "/flows");
    json::Value v = parse(r.body);
    // A reply without flows is not yet a failure; the request is simply repeated until the
    // deadline.
    if (!v.is_object() || !v.as_object().contains("flows")) return false;
    for (const json::Value& f : v.at("flows").as_array()) {
      // far_port is tested for before it is read, since a flow may come without one.
      if (f.at("far").as_string() == "198.51.100.1" && f.as_object().contains("far_port") &&
          f.at("far_port").to_number<int>() == 8080) {
        row = f;
        return true;
      }
    }
    return false;
  })) << r.body;
  // If no row was found the wait has already failed the test and row is still null, so its fields
  // must not be read.
  if (row.is_object()) {
    // "self" marks a connection that the module's own machine opened. The name comes from the DNS
    // answer, which is why /names was waited for before /flows.
    EXPECT_EQ(row.at("dir").as_string(), "self");
    EXPECT_EQ(row.at("state").as_string(), "ESTABLISHED");
    EXPECT_EQ(row.at("name").as_string(), "far.example");
    EXPECT_EQ(row.at("proto").as_string(), "tcp");
  }
  // r still holds the last /flows reply from the wait above.
  json::Value flows = parse(r.body);
  EXPECT_EQ(flows.at("names").as_string(), "on");

  r = m.Do("GET", "/connections");
  json::Value c = parse(r.body);
  ASSERT_TRUE(c.as_object().contains("count")) << r.body;
  // At least the connection held open by the threads is counted; the ct rule added earlier is what
  // makes the kernel track it.
  EXPECT_GE(c.at("count").to_number<int>(), 1);
  EXPECT_GT(c.at("max").to_number<int>(), 0);

  r = m.Do("GET", "/reachability", "");
  EXPECT_NE(r.body.find("\"detail\":\"the host answered but is not listening on that port\""), std::string::npos)
      << r.body;
  r = m.Do("GET", "/counters?interface=wan0", "");
  EXPECT_NE(r.body.find("{\"interface\":\"wan0\",\"bytes_in\":"), std::string::npos) << r.body;
  EXPECT_EQ(m.Do("GET", "/counters?interface=a/b", "").status, 400);
  r = m.Do("GET", "/cards");
  json::Value cards = parse(r.body);
  for (const char* id : {"traffic", "connections", "internet"}) {
    EXPECT_TRUE(cards.at("cards").as_object().contains(id)) << id << ": " << r.body;
  }
  // Loopback is not offered as a choice, though it is up in this namespace.
  EXPECT_NE(r.body.find("\"choices\":[\"lan0\",\"wan0\"]"), std::string::npos) << r.body;
  r = m.Do("GET", "/cards?ids=internet");
  EXPECT_EQ(parse(r.body).at("cards").as_object().size(), 1u) << r.body;
  r = m.Do("GET", "/line");
  EXPECT_NE(r.body.find("\"every_seconds\":10"), std::string::npos) << r.body;
  // The veth ends do not count as lines to be measured, so the list stays empty.
  EXPECT_NE(r.body.find("\"links\":[]"), std::string::npos) << r.body;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    r = m.Do("GET", "/pulse");
    return r.body.find("\"every\":10") != std::string::npos;
  })) << r.body;
  r = m.Do("GET", "/overview", "");
  EXPECT_NE(r.body.find("\"lan0\""), std::string::npos) << r.body;
  r = m.Do("GET", "/connections/hosts");
  EXPECT_NE(r.body.find("\"scope\":\"network\""), std::string::npos) << r.body;
  EXPECT_EQ(m.Do("GET", "/clients", "").status, 200);

  // The table comes from -accounting. nft exits with an error when there is no such table, so the
  // status alone shows that the module made it.
  ASSERT_EQ(mod.Exec("nft list table inet zevra_acct", &out), 0) << out;
  EXPECT_NE(out.find("table inet zevra_acct"), std::string::npos) << out;
}

}  // namespace
}  // namespace zevra
