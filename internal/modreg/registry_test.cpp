/*
 * Tests the registry, its proxies and its pumps against real Unix sockets, with manifests written
 * to a temporary directory and small HTTP servers in the place of the module daemons. The fixture
 * holds the hub, the captured log and a fake clock, and load() joins them to a fresh Registry, so
 * manifests must be on disk before that call. The pump tests drive time by hand: they wait until
 * the pump sleeps on the fake clock and only then advance it. What other threads do is awaited in
 * real time, with a generous limit.
 */
#include "internal/modreg/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/fs/line_reader.h"
#include "internal/base/http/server.h"
#include "internal/httpx/httpx.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::modreg {
namespace {

namespace fsys = std::filesystem;
namespace http = base::http;
using base::time::kMillisecond;
using base::time::kSecond;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a test waits for what another thread does before giving up: a
// safety net on a busy machine, never a measurement.
constexpr base::time::Duration kWaitLimit = 20 * kSecond;

// Log lines, safe to add from any thread.
class Lines {
 public:
  // The logger's callback keeps a pointer to this object, so the Lines must outlive whatever logs
  // through it.
  base::log::Logger logger() {
    return base::log::Logger("", [this](std::string_view l) {
      // A prefix such as "2026/01/02 03:04:05 " is 20 characters long, and one more is dropped at
      // the end for the line feed, which makes the 21. A text shorter than the prefix would make
      // substr throw.
      std::lock_guard<std::mutex> lock(mu_);
      // Drop the date and time in front.
      lines_.emplace_back(l.substr(20, l.size() - 21));
      cv_.notify_all();
    });
  }
  // Gives a copy, so callers can walk the lines while other threads go on logging.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count(const std::string& part) {
    size_t n = 0;
    // Adds 0 or 1 per line, so a line holding part twice still counts once. The lock is left to
    // all(), because this mutex cannot be taken twice by one thread.
    for (const std::string& l : all()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits, up to kWaitLimit, for a line holding part.
  bool waitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before the first wait, so a line logged earlier is found at once.
    return cv_.wait_for(lock, kWaitLimit.Chrono(), [&] {
      for (const std::string& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  // Guards lines_, which the logging threads fill while the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits until pred holds; gives up after kWaitLimit of real time.
bool eventually(const std::function<bool()>& pred) {
  return testsupport::WaitFor(pred, std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit.Chrono()));
}

// An HTTP server on a listener of its own, serving from a thread.
class TestServer {
 public:
  // Takes a listener that is already open, so a client can connect as soon as the constructor
  // returns, even if the thread has not reached Serve yet. The handler is set before the thread
  // starts, since the thread reads it.
  TestServer(http::ListenerPtr l, http::Handler h) : listener_(std::move(l)) {
    server_.handler = std::move(h);
    thread_ = std::thread([this] { (void)server_.Serve(listener_); });
  }
  ~TestServer() {
    (void)server_.Close();
    // The thread uses server_ and listener_, so it must be over before they are destroyed. A
    // std::thread destroyed while still joinable would end the whole program.
    thread_.join();
  }
  std::string address() const { return listener_->Address().address; }

 private:
  http::ListenerPtr listener_;
  http::Server server_;
  std::thread thread_;
};

// Records a failure and returns null when the socket cannot be opened. The ASSERT macros are no
// use here, as they need a function that returns void.
std::unique_ptr<TestServer> serveUnix(const std::string& path, http::Handler h) {
  auto l = http::Listen("unix", path);
  if (!l.ok()) {
    ADD_FAILURE() << l.error().message();
    return nullptr;
  }
  return std::make_unique<TestServer>(*l, std::move(h));
}

// A socket file nobody listens on: connecting is refused.
void deadSocket(const std::string& path) {
  // Binding creates the file, and closing the descriptor without ever calling listen leaves it
  // behind with nobody to accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // copy writes no terminator; the zeroed struct supplies it, so the path must be shorter than
  // sun_path.
  path.copy(a.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// A failed read comes back as text, so that a comparison in a test prints the reason.
std::string readBody(http::Body& b) {
  auto all = b.ReadAll();
  return all.ok() ? *all : "read failed: " + all.error().message();
}

// Gives each test its own directory, hub, log and clock. The registry itself is made by load() and
// belongs to the test, so it is gone before the members it refers to.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(root_ / "modules");
    // A channel that belongs to no module. Tests use it to show that a module's failed load does
    // not remove it and that a module's stream cannot publish on it.
    ASSERT_TRUE(hub_.Register(events::Channel{"core.audit", "core.audit.read", "", events::kLossless, 0}).ok());
  }

  std::string dir() const { return (root_ / "modules").string(); }
  std::string sock(const std::string& id) const { return (root_ / (id + ".sock")).string(); }

  // extra is raw JSON put in before the closing brace, so it has to begin with a comma. Only the
  // manifest is written; the socket it names exists only if the test creates it.
  void manifest(const std::string& id, const std::string& extra = "") {
    fsys::create_directories(root_ / "modules" / id);
    std::ofstream(root_ / "modules" / id / "module.json")
        << R"({"id":")" << id << R"(","name":")" << id << R"(","api_version":1,"socket":")" << sock(id) << "\""
        << extra << "}";
  }
  // A group's manifest names no socket; other modules join it through their "part_of".
  void group(const std::string& id) {
    fsys::create_directories(root_ / "modules" / id);
    std::ofstream(root_ / "modules" / id / "module.json")
        << R"({"id":")" << id << R"(","name":"G","api_version":1,"group":true})";
  }

  // Sets the fake clock before Load and adds the problems to problems_ without clearing it, so a
  // test that loads twice clears it in between.
  std::unique_ptr<Registry> load() {
    auto r = std::make_unique<Registry>(hub_, log_.logger());
    r->Clock = &clock_;
    std::vector<Error> problems = r->Load(dir());
    for (const Error& e : problems) problems_.push_back(e.message());
    return r;
  }

  // Must stand before root_, which is initialised from it; members are set up in the order of
  // their declaration.
  testsupport::TempDir tmp_{"modreg"};
  const fsys::path root_ = tmp_.Path();
  events::Hub hub_;
  Lines log_;
  base::time::FakeClock clock_;
  std::vector<std::string> problems_;
};

// Three modules, three outcomes: "aa" loads, "bb" declares one channel name twice and fails at the
// second registration, and "cc" is already turned down by discovery.
TEST_F(RegistryTest, LoadRegistersChannelsAndLeavesOutFailures) {
  manifest("aa", R"(,"channels":[{"name":"aa.x","perm":"aa.read","desc":"X","delivery":"LossLess","replay":5},)"
                 R"({"name":"aa.y","perm":"aa.read","desc":"","delivery":"lossy","replay":-1}]})");
  manifest("bb", R"(,"channels":[{"name":"bb.one","perm":"bb.read","desc":"","delivery":"","replay":0},)"
                 R"({"name":"bb.one","perm":"bb.read","desc":"","delivery":"","replay":0}]})");
  manifest("cc", R"(,"requires":["nothere"]})");
  auto reg = load();
  // Discovery's problems come first and the failed registrations after them, although "bb" sorts
  // before "cc".
  EXPECT_EQ(problems_, (std::vector<std::string>{
                           (root_ / "modules/cc/module.json").string() + ": requires \"nothere\", which is not installed",
                           "events: channel already registered: bb.one",
                       }));
  std::vector<std::string> ids;
  for (const Module& m : reg->List()) ids.push_back(m.ID);
  EXPECT_EQ(ids, std::vector<std::string>{"aa"});
  EXPECT_FALSE(reg->Get("bb"));
  EXPECT_EQ(reg->Proxy("bb"), nullptr);
  EXPECT_NE(reg->Proxy("aa"), nullptr);

  auto [x, has_x] = hub_.Lookup("aa.x");
  ASSERT_TRUE(has_x);
  // The manifest spells it "LossLess", so this also covers the comparison without regard to case.
  EXPECT_EQ(x.Delivery, events::kLossless);
  EXPECT_EQ(x.Replay, 5);
  EXPECT_EQ(x.Perm, "aa.read");
  EXPECT_EQ(hub_.Lookup("aa.y").first.Delivery, events::kLossy);
  EXPECT_FALSE(hub_.Lookup("bb.one").second);  // the failed module's channels are gone
  EXPECT_TRUE(hub_.Lookup("core.audit").second);

  // A second load takes in nothing it holds already.
  problems_.clear();
  // "cc" and "bb" were never taken in and fail again, while "aa" is passed over before its
  // channels could clash with themselves.
  EXPECT_FALSE(reg->Load(dir()).empty());
  EXPECT_EQ(reg->List().size(), 1u);
}

// Covers a socket file with no listener, a live daemon, a group with one of its two parts running
// and a group without parts, first through Recheck and then one by one through RecheckOne.
TEST_F(RegistryTest, RecheckFollowsTheDaemons) {
  manifest("down");
  deadSocket(sock("down"));
  manifest("up");
  // The server lives as long as this variable, so it has to be kept although nothing reads it.
  auto up = serveUnix(sock("up"), [](http::ResponseWriter&, http::Request&) {});
  group("grp");
  manifest("part1", R"(,"part_of":"grp"})");
  manifest("part2", R"(,"part_of":"grp"})");
  auto p1 = serveUnix(sock("part1"), [](http::ResponseWriter&, http::Request&) {});
  group("empty");
  auto reg = load();
  ASSERT_TRUE(problems_.empty()) << problems_[0];

  // Discovery only saw a socket file; the re-test finds nobody behind it.
  EXPECT_TRUE(reg->Get("down")->Available);
  reg->Recheck();
  EXPECT_FALSE(reg->Get("down")->Available);
  EXPECT_EQ(reg->Get("down")->Problem, "module daemon is not running");
  EXPECT_TRUE(reg->Get("up")->Available);
  // Recheck marks groups as available without asking their parts, so this holds although "part2"
  // has no socket at all.
  EXPECT_TRUE(reg->Get("grp")->Available);
  EXPECT_TRUE(reg->Get("empty")->Available);

  // Binding a Unix socket fails on a path that exists, so the dead file has to go before a server
  // can take its place.
  fsys::remove(sock("down"));
  auto revived = serveUnix(sock("down"), [](http::ResponseWriter&, http::Request&) {});
  EXPECT_TRUE(reg->RecheckOne("down"));
  EXPECT_TRUE(reg->Get("down")->Available);
  EXPECT_EQ(reg->Get("down")->Problem, "");

  EXPECT_FALSE(reg->RecheckOne("nosuch"));
  // A group without parts does not answer when asked directly, although Recheck has just left its
  // record available.
  EXPECT_FALSE(reg->RecheckOne("empty"));
  // One part down: false, and both parts were tested.
  EXPECT_FALSE(reg->RecheckOne("grp"));
  EXPECT_TRUE(reg->Get("part1")->Available);
  EXPECT_FALSE(reg->Get("part2")->Available);
  EXPECT_TRUE(reg->Get("grp")->Available);  // a group's own record is not changed
  // With the second part listening, every part answers and the group does too.
  auto p2 = serveUnix(sock("part2"), [](http::ResponseWriter&, http::Request&) {});
  EXPECT_TRUE(reg->RecheckOne("grp"));
}

// A module slow to answer its re-test holds nobody else up: the look-ups
// that every proxied request makes go on while its socket is dialled.
TEST_F(RegistryTest, RecheckDialsOutsideTheLock) {
  manifest("slow");
  auto up = serveUnix(sock("slow"), [](http::ResponseWriter&, http::Request&) {});
  auto reg = load();
  // Two signals in opposite directions: dialling tells the test that the probe has begun, and
  // release lets the probe finish. Between them the re-test is held in the middle of its dial.
  std::promise<void> dialling, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  reg->Probe = [&](const std::string&) {
    // A promise can be fulfilled only once, so only the first call signals and waits; a second
    // set_value would throw.
    if (std::exchange(first, false)) {
      dialling.set_value();
      released.wait();
    }
    return false;
  };
  std::thread recheck([&] { reg->Recheck(); });
  dialling.get_future().wait();
  // Runs on a thread of its own, so that a look-up blocked by the lock shows as a timeout here and
  // does not hang the test.
  auto looked = std::async(std::launch::async, [&] { return reg->Get("slow").has_value() && !reg->List().empty(); });
  const bool in_time = looked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Comes before the assertion: returning early would leave the probe waiting and destroy a thread
  // that was never joined.
  release.set_value();
  recheck.join();
  ASSERT_TRUE(in_time) << "the look-up waited for the re-test's dial";
  EXPECT_TRUE(looked.get());
  // The probe's false is stored even though a real server listens on the socket, so Probe replaces
  // the dial.
  EXPECT_FALSE(reg->Get("slow")->Available);
}

// "apps" needs a hidden module, "podman", and a visible one, "helper"; only the hidden one's
// packages may be added to its own.
TEST_F(RegistryTest, SetStatesAndHiddenRequirements) {
  manifest("apps", R"(,"requires":["podman","helper"],"packages":["zevra-apps"]})");
  manifest("podman", R"(,"hidden":true,"packages":["podman"]})");
  manifest("helper", R"(,"packages":["jq"]})");
  auto reg = load();
  ASSERT_TRUE(problems_.empty()) << problems_[0];

  std::vector<State> states = *base::json::Decode<std::vector<State>>(
      R"([{"id":"apps","enabled":true,"why":"on","changed":"2026-01-02T03:04:05.25Z","by":"admin",)"
      R"("notice":{"n":1},"apps":["jellyfin"],"unknown_key":1,)"
      R"("packages":[{"name":"zevra-apps","installed":false,"size":100},{"name":"curl","installed":true,"size":7}]},)"
      R"({"id":"podman","enabled":false,"forced_off":true,"packages":[{"name":"podman","installed":false,"size":5000}]},)"
      R"({"id":"helper","packages":[{"name":"jq","installed":false,"size":3}]},)"
      R"({"id":"stranger","enabled":true}])");
  // The same report is applied three times, because a total that grew on the old one would still
  // be right in the first round.
  for (int round = 0; round < 3; ++round) {
    reg->SetStates(states);
    Module apps = *reg->Get("apps");
    EXPECT_TRUE(apps.Enabled);
    EXPECT_EQ(apps.Why, "on");
    EXPECT_EQ(apps.By, "admin");
    EXPECT_EQ(apps.Notice.text(), R"({"n":1})");
    EXPECT_EQ(apps.Apps, std::vector<std::string>{"jellyfin"});
    ASSERT_TRUE(apps.Changed);
    EXPECT_EQ(apps.Changed->FormatRFC3339Nano(), "2026-01-02T03:04:05.25Z");
    // Its own missing package, then the hidden requirement's; the visible
    // requirement's are its own business.
    EXPECT_EQ(apps.Missing, (std::vector<std::string>{"zevra-apps", "podman"})) << "round " << round;
    // 100 for zevra-apps and 5000 for podman. The 7 of curl is left out because it is installed,
    // and the 3 of jq because "helper" is visible.
    EXPECT_EQ(apps.DownloadSize, 5100) << "round " << round;
    EXPECT_TRUE(reg->Get("podman")->ForcedOff);
    // A report on an id the registry does not hold must not create a record.
    EXPECT_FALSE(reg->Get("stranger"));
  }

  // A report that leaves a module out keeps its earlier values, and its
  // totals do not grow with every report.
  std::vector<State> partial = {states[1]};
  partial[0].Packages[0].Size = 6000;
  for (int round = 0; round < 3; ++round) reg->SetStates(partial);
  Module apps = *reg->Get("apps");
  EXPECT_TRUE(apps.Enabled);
  EXPECT_EQ(apps.Missing, (std::vector<std::string>{"zevra-apps", "podman"}));
  // The 100 remembered from the earlier report and podman's new 6000, even after three rounds.
  EXPECT_EQ(apps.DownloadSize, 6100);

  // A null notice is no notice.
  State quiet = states[0];
  quiet.Notice = base::json::Raw("null");
  // The earlier reports gave "apps" a notice, so this also shows that a null clears an old one.
  reg->SetStates({quiet});
  EXPECT_TRUE(reg->Get("apps")->Notice.empty());
}

// Whoever keeps something worked out from the records learns of every
// write from the generation: loads, re-tests and the broker's reports.
TEST_F(RegistryTest, EveryWriteChangesTheGeneration) {
  manifest("one");
  auto up = serveUnix(sock("one"), [](http::ResponseWriter&, http::Request&) {});
  // Built without load(), so that the generation can be read before the first Load.
  Registry reg(hub_, log_.logger());
  uint64_t seen = reg.Generation();
  // Compares with the number seen at the previous call and remembers the new one, so each check
  // covers just the steps since the last check.
  auto changed = [&] {
    const uint64_t now = reg.Generation();
    return std::exchange(seen, now) != now;
  };
  (void)reg.List();
  (void)reg.Get("one");
  EXPECT_FALSE(changed()) << "a read";
  EXPECT_TRUE(reg.Load(dir()).empty());
  EXPECT_TRUE(changed()) << "Load";
  reg.Recheck();
  EXPECT_TRUE(changed()) << "Recheck";
  EXPECT_TRUE(reg.RecheckOne("one"));
  EXPECT_TRUE(changed()) << "RecheckOne";
  // Every other field keeps its default, which makes this a report that the module is off.
  State off;
  off.ID = "one";
  reg.SetStates({off});
  EXPECT_TRUE(changed()) << "SetStates";
  EXPECT_FALSE(reg.List()[0].Enabled);
}

TEST(ModulePath, Rewrite) {
  EXPECT_EQ(modulePath("net", "/api/m/net/clients"), "/clients");
  EXPECT_EQ(modulePath("net", "/api/m/net/"), "/");
  EXPECT_EQ(modulePath("net", "/api/m/net"), "/");
  EXPECT_EQ(modulePath("net", "/api/m/net/a/b/"), "/a/b/");
  // A path without the prefix keeps its text: its one leading slash is taken off and put back.
  EXPECT_EQ(modulePath("net", "/other"), "/other");
  EXPECT_EQ(modulePath("net", "/api/m/network/x"), "/work/x");  // a prefix of the text, as the rule says
}

// zevra-api's side of the proxy in small: the incoming identity headers
// are stripped, then the route sets its own.
http::Handler apiFront(Registry& reg, const std::string& id) {
  return httpx::Chain(
      [&reg, id](http::ResponseWriter& w, http::Request& r) {
        r.header.Set("X-Zevra-User", "alice");
        r.header.Set("X-Zevra-User-Id", "7");
        r.header.Set("X-Zevra-Grants", "net.** core.system.read");
        r.header.Set("X-Zevra-Remote", "203.0.113.9");
        r.header.Set("X-Zevra-Request-Id", "0123456789abcdef");
        // Looked up for each request. The result is not checked, so id must be a module that reg
        // has loaded, and reg must outlive the handler.
        reg.Proxy(id)->Serve(w, r);
      },
      {httpx::StripActorHeaders()});
}

// zevra-api's front for the module id, on a loopback port.
std::unique_ptr<TestServer> frontFor(Registry& reg, const std::string& id) {
  // Port 0 lets the system choose a free one, which address() then reports, so tests running side
  // by side do not collide.
  return std::make_unique<TestServer>(*http::Listen("tcp", "127.0.0.1:0"), apiFront(reg, id));
}

TEST_F(RegistryTest, ProxyRewritesAndSetsTheHeaders) {
  manifest("net");
  // The module's handler runs on the server's thread, so the recorded requests need a lock.
  std::mutex mu;
  std::vector<http::Request> seen;
  auto module = serveUnix(sock("net"), [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    w.header().Set("X-Module", "net");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(r.url.path == "/missing" ? 404 : 200);
    (void)w.Write(R"({"path":")" + r.url.path + "\"}");
  });
  auto reg = load();
  auto front_l = *http::Listen("tcp", "127.0.0.1:0");
  TestServer front(front_l, apiFront(*reg, "net"));

  http::Client client;
  const std::string base = "http://" + front.address();
  auto req = *http::NewRequest(base::context::Background(), "GET", base + "/api/m/net/clients?b=2&a=1");
  // Differs from the address that is dialled, so the check of X-Forwarded-Host below can tell that
  // it carries the host the client asked for.
  req.host = "zevra.local";
  // From here the client claims an identity and a forwarding history that are not its own. The
  // second name is in lower case, to show that headers are matched without regard to case.
  req.header.Set("X-Zevra-User", "mallory");
  req.header.Set("x-zevra-grants", "**");
  req.header.Set("Cookie", "zevra_session=secret; theme=dark");
  req.header.Set("X-CSRF-Token", "csrf-secret");
  req.header.Set("X-Forwarded-For", "6.6.6.6");
  req.header.Set("X-Forwarded-Host", "evil.example");
  req.header.Set("Accept-Encoding", "gzip");
  req.header.Set("X-Custom", "kept");
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->header.Get("X-Module"), "net");
  EXPECT_EQ(readBody(resp->body), R"({"path":"/clients"})");

  // Both forms of the module's root have to arrive as "/", with or without the closing slash.
  for (const char* bare : {"/api/m/net", "/api/m/net/"}) {
    auto r = *http::NewRequest(base::context::Background(), "POST", base + bare, http::Body::FromString("{}"));
    auto rr = client.Do(r);
    ASSERT_TRUE(rr.ok()) << rr.error().message();
    EXPECT_EQ(readBody(rr->body), R"({"path":"/"})") << bare;
  }
  auto nf = client.Get(base::context::Background(), base + "/api/m/net/missing");
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->status_code, 404);  // the module's own status passes through
  (void)readBody(nf->body);

  std::lock_guard<std::mutex> lock(mu);
  // The first GET, the two POSTs to the root and the request for "/missing", in that order.
  ASSERT_EQ(seen.size(), 4u);
  // Refers into seen, which is fine while the lock above is held to the end of the test.
  const http::Request& m = seen[0];
  EXPECT_EQ(m.method, "GET");
  EXPECT_EQ(m.url.path, "/clients");
  EXPECT_EQ(m.url.raw_query, "b=2&a=1");
  EXPECT_EQ(m.host, "module");
  EXPECT_EQ(m.header.Get("X-Zevra-User"), "alice");
  EXPECT_EQ(m.header.Values("X-Zevra-Grants"), std::vector<std::string>{"net.** core.system.read"});
  EXPECT_EQ(m.header.Get("X-Zevra-User-Id"), "7");
  EXPECT_EQ(m.header.Get("X-Zevra-Remote"), "203.0.113.9");
  EXPECT_EQ(m.header.Get("X-Zevra-Request-Id"), "0123456789abcdef");
  // The session cookie is gone and its neighbour in the same header field is kept, without a
  // leftover separator.
  EXPECT_EQ(m.header.Values("Cookie"), std::vector<std::string>{"theme=dark"});
  EXPECT_FALSE(m.header.Has("X-CSRF-Token"));
  // Exactly one value, the address of the real connection; the client's own claim is replaced, not
  // extended.
  EXPECT_EQ(m.header.Values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(m.header.Get("X-Forwarded-Host"), "zevra.local");
  EXPECT_EQ(m.header.Get("X-Forwarded-Proto"), "http");
  EXPECT_EQ(m.header.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(m.header.Get("X-Custom"), "kept");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].url.path, "/");
}

// No server is started, so the dial fails and the proxy's error handler writes the answer.
TEST_F(RegistryTest, ProxyAnswers502WhenTheSocketIsMissing) {
  manifest("ghost");
  auto reg = load();
  auto front = frontFor(*reg, "ghost");
  http::Client client;
  auto resp = client.Get(base::context::Background(), "http://" + front->address() + "/api/m/ghost/x");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status_code, 502);
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
  const std::string body = readBody(resp->body);
  EXPECT_EQ(body,
            "{\"error\":{\"code\":\"module_unavailable\",\"message\":\"The module is installed but not responding. "
            "Check that its daemon is running.\"}}");
  EXPECT_EQ(body.size(), 129u);
  // One failed request leaves one log line, which names the module.
  EXPECT_EQ(log_.count("module ghost proxy: "), 1u);
}

TEST_F(RegistryTest, ProxyStreamsNDJSONLineByLine) {
  manifest("net");
  // Ties the two sides together: the module waits after each of the first two lines until the test
  // has read it. A proxy that collected the answer before passing it on would never get past the
  // first line.
  base::sync::Kick next;
  auto module = serveUnix(sock("net"), [&](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/x-ndjson");
    for (int i = 1; i <= 3; ++i) {
      (void)w.Write("{\"n\":" + std::to_string(i) + "}\n");
      (void)w.Flush();
      // The next line is written only once the test has read this one.
      if (i < 3 && !next.Wait(base::context::Background())) return;
    }
  });
  auto reg = load();
  auto front = frontFor(*reg, "net");
  http::Client client;
  auto resp = client.Get(base::context::Background(), "http://" + front->address() + "/api/m/net/events");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  base::fs::LineReader lines([&](char* b, size_t n) { return resp->body.Read(b, n); }, 1024);
  for (int i = 1; i <= 3; ++i) {
    auto line = lines.ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, "{\"n\":" + std::to_string(i) + "}");
    next.Signal();
  }
  // After the third line the handler returns, and the end of the body must reach the client as
  // well.
  EXPECT_FALSE(lines.ReadLine().ok());
}

// A module that serves its channel stream from a script of lines, one
// connection at a time.
struct StreamModule {
  // Guards all the fields below. The handler reads them on the server's thread, and a test may
  // change the script between two connections.
  std::mutex mu;
  int connections = 0;
  std::vector<std::string> script;  // each connection serves it and ends
  int status = 200;
  bool hold = false;  // keep the stream open until the client goes

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::vector<std::string> lines;
      int st;
      bool keep;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++connections;
        EXPECT_EQ(r.url.path, "/_events");
        EXPECT_EQ(r.header.Get("Accept"), "application/x-ndjson");
        // The settings are copied so that the lock is free while the stream is written. A held
        // stream would otherwise block count() until its client went away.
        lines = script;
        st = status;
        keep = hold;
      }
      w.WriteHeader(st);
      for (const std::string& l : lines) {
        (void)w.Write(l);
        (void)w.Flush();
      }
      if (keep) r.ctx().Wait();
    };
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return connections;
  }
};

// One stream mixes good events, a blank line, a CRLF ending and events for a channel that belongs
// to someone else. Only the good ones may come out of the hub, and none of the others may end the
// stream.
TEST_F(RegistryTest, PumpRepublishesDeclaredChannelsOnly) {
  manifest("pm", R"(,"channels":[{"name":"pm.ev","perm":"pm.read","desc":"","delivery":"","replay":10}]})");
  StreamModule mod;
  mod.script = {
      "{\"channel\":\"pm.ev\",\"type\":\"a\",\"data\":{\"x\":1}}\n",
      "\n",
      "{\"channel\":\"pm.ev\",\"type\":\"b\",\"data\":[1, 2]}\r\n",
  };
  // Five refusals against a limit of three log lines, so the check below can tell that the limit
  // works.
  for (int i = 0; i < 5; ++i) mod.script.push_back("{\"channel\":\"core.audit\",\"type\":\"forged\",\"data\":null}\n");
  mod.script.push_back("{\"channel\":\"pm.ev\",\"type\":\"c\",\"data\":\"\xff\xfe\"}\n");
  auto server = serveUnix(sock("pm"), mod.handler());
  auto reg = load();
  // Subscribed before the pump starts, so that no event can be published ahead of the
  // subscription.
  auto sub = *hub_.Subscribe({"pm.ev", "core.audit"});

  base::sync::TaskGroup tasks;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  reg->StartPumps(ctx, tasks);

  std::vector<std::string> types;
  // Two events are certain, "a" and "b"; whether "c" follows depends on the hub, so it is not
  // awaited here.
  while (types.size() < 2) {
    auto [wait_ctx, stop] = base::context::WithTimeout(base::context::Background(), kWaitLimit);
    auto ev = sub->Events().Recv(wait_ctx);
    stop();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)->Channel, "pm.ev");
    types.push_back((*ev)->Type);
    // The second event was sent as "[1, 2]" and arrives without the space.
    EXPECT_EQ((*ev)->Data.text(), (*ev)->Type == "a" ? R"({"x":1})" : "[1,2]");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(log_.waitFor("module pm: event stream ended after"));
  // The line with bytes that are not UTF-8 was either published or refused
  // by the hub with a log line; either way the pump went on to the end.
  while (auto ev = sub->Events().TryRecv()) EXPECT_EQ((*ev)->Type, "c");
  EXPECT_EQ(log_.count("refusing to publish on \"core.audit\", which it did not declare"), 3u);
  // Two events if the hub refused the third, three if it took it.
  EXPECT_THAT(log_.all().back(), testing::MatchesRegex("module pm: event stream ended after [23] events: EOF"));

  // Events were delivered, so the next try comes after one second.
  ASSERT_TRUE(clock_.BlockUntil(1, kWaitLimit));
  EXPECT_EQ(mod.count(), 1);
  // One millisecond short of the delay the pump must still be asleep; the next one wakes it and
  // brings the second connection.
  clock_.Advance(999 * kMillisecond);
  EXPECT_EQ(clock_.Waiting(), 1u);
  clock_.Advance(1 * kMillisecond);
  ASSERT_TRUE(eventually([&] { return mod.count() == 2; }));
  // The pump runs until its context ends, so without this the Wait below would not return. Wait in
  // turn makes sure the pump is done before the registry it uses is destroyed.
  cancel();
  tasks.Wait();
}

// A module that answers 404 each time is tried less and less often and is mentioned in the log
// only at the start.
TEST_F(RegistryTest, PumpBacksOffQuietly) {
  manifest("pm", R"(,"channels":[{"name":"pm.ev","perm":"pm.read","desc":"","delivery":"","replay":0}]})");
  StreamModule mod;
  mod.status = 404;  // as the ten module programs answer
  auto server = serveUnix(sock("pm"), mod.handler());
  auto reg = load();
  base::sync::TaskGroup tasks;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  reg->StartPumps(ctx, tasks);

  // Seconds before each new try. 16 is still below the 30 second mark and doubles to 32; 32 is
  // not, so it repeats.
  const int waits[] = {1, 2, 4, 8, 16, 32, 32, 32};
  int tries = 1;
  for (int w : waits) {
    // Both conditions are needed before the clock moves: the try has reached the module, and the
    // pump has gone to sleep after it.
    ASSERT_TRUE(eventually([&] { return mod.count() == tries; })) << "try " << tries;
    ASSERT_TRUE(clock_.BlockUntil(1, kWaitLimit));
    clock_.Advance(w * kSecond - kMillisecond);
    EXPECT_EQ(clock_.Waiting(), 1u) << "woke before " << w << " s";
    clock_.Advance(kMillisecond);
    ++tries;
  }
  ASSERT_TRUE(eventually([&] { return mod.count() == tries; }));
  cancel();
  tasks.Wait();
  // Nine tries, but two lines: only the failures followed by waits of 1 and 2 seconds are logged.
  EXPECT_EQ(log_.count("module pm: event stream unavailable: module answered 404 Not Found"), 2u);
  EXPECT_EQ(log_.all().size(), 2u);
}

// Checks the line limit at its edge, with one line that just fits and one that is a single byte
// longer.
TEST_F(RegistryTest, PumpLineLimits) {
  manifest("pm", R"(,"channels":[{"name":"pm.ev","perm":"pm.read","desc":"","delivery":"","replay":0}]})");
  const std::string head = "{\"channel\":\"pm.ev\",\"type\":\"t\",\"data\":";
  const std::string tail = "}\n";
  // The data of a whole line of total bytes, line feed included.
  auto data = [&](size_t total) { return "\"" + std::string(total - head.size() - tail.size() - 2, 'x') + "\""; };
  // With total 100, the head takes 37 bytes, the tail 2 and the quotes 2, which leaves 59 for the
  // filling.
  auto line = [&](size_t total) { return head + data(total) + tail; };
  StreamModule mod;
  // 262144 bytes pass and 262145 end the connection, so the short third line is not read any more.
  mod.script = {line(256 * 1024), line(256 * 1024 + 1), line(100)};
  auto server = serveUnix(sock("pm"), mod.handler());
  auto reg = load();
  auto sub = *hub_.Subscribe({"pm.ev"});
  base::sync::TaskGroup tasks;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  reg->StartPumps(ctx, tasks);
  ASSERT_TRUE(log_.waitFor("module pm: event stream ended after 1 events: "));
  EXPECT_THAT(log_.all().back(), HasSubstr("line too long"));
  auto ev = sub->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->Data.text(), data(256 * 1024));
  // Nothing of the long line or of the one after it has reached the hub.
  EXPECT_FALSE(sub->Events().TryRecv().has_value());
  cancel();
  tasks.Wait();
}

// Ends a stream in two ways, by a line that does not decode and by cancelling the context, and
// expects a log line only for the first.
TEST_F(RegistryTest, PumpEndsOnMalformedLinesAndWithItsContext) {
  manifest("pm", R"(,"channels":[{"name":"pm.ev","perm":"pm.read","desc":"","delivery":"","replay":0}]})");
  StreamModule mod;
  // The second line is valid JSON but a list, not an object, so decoding it into an event fails
  // after one event has been published.
  mod.script = {"{\"channel\":\"pm.ev\",\"type\":\"t\",\"data\":1}\n", "[1,2]\n"};
  auto server = serveUnix(sock("pm"), mod.handler());
  auto reg = load();
  base::sync::TaskGroup tasks;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  reg->StartPumps(ctx, tasks);
  ASSERT_TRUE(log_.waitFor("module pm: event stream ended after 1 events: malformed event: "));

  // A stream that stays open ends with the context, without a log line.
  {
    std::lock_guard<std::mutex> lock(mod.mu);
    mod.script = {"{\"channel\":\"pm.ev\",\"type\":\"t\",\"data\":1}\n"};
    mod.hold = true;
  }
  // The pump is asleep after the failed stream. One event got through, so its delay is back at one
  // second, and that is how far the clock moves.
  ASSERT_TRUE(clock_.BlockUntil(1, kWaitLimit));
  clock_.Advance(kSecond);
  ASSERT_TRUE(eventually([&] { return mod.count() == 2; }));
  // Taken while the second stream is open and compared after the pump has ended, so a line logged
  // during the stop would show.
  const size_t lines = log_.all().size();
  cancel();
  tasks.Wait();
  EXPECT_EQ(log_.all().size(), lines);
}

}  // namespace
}  // namespace zevra::modreg
