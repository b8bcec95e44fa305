#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/json/json.h"
#include "internal/base/log/log.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/supervise/group.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::supervise {
namespace {

namespace context = base::context;
namespace errors = base::errors;
namespace net = base::net;
namespace time = base::time;
using namespace std::chrono_literals;

// The lines a group logs, without their date and time.
class Lines {
 public:
  base::log::Logger logger() {
    return base::log::Logger("", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // "2006/01/02 15:04:05 " comes first.
      lines_.push_back(l.size() > 20 ? l.substr(20) : l);
    });
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits until n lines hold part. The limit is a safety net for broken
  // code, not a measurement.
  bool WaitFor(const std::string& part, int n = 1) {
    return testsupport::WaitFor([&] { return Count(part) >= n; }, 30s);
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForFile(const std::string& path) {
  return testsupport::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; }, 30s);
}

// The descriptors a process has open, by number, with what they point at.
std::map<int, std::string> fdsOf(int pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  }
  ::closedir(d);
  return out;
}

std::string socketLink(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  return "socket:[" + std::to_string(st.st_ino) + "]";
}

// Runs the group on a thread of its own until the test cancels it.
class Running {
 public:
  Running(Group& g, time::Duration grace) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&g, ctx = ctx, grace, this] {
      result_ = g.Run(ctx, grace);
      done_ = true;
    });
  }
  ~Running() { Stop(); }
  void Cancel() { cancel_(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  const Error& result() const { return result_; }

 private:
  context::CancelFunc cancel_;
  std::thread thread_;
  Error result_;
  std::atomic<bool> done_{false};
};

class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children running as another account write their reports here.
    ::chmod(dir_.c_str(), 0777);
    // Reports what a child was given, then waits to be stopped.
    script("report",
           "out=\"$1\"\n"
           "{\n"
           "  echo \"fds=${ZEVRA_LISTEN_FDS-unset}\"\n"
           "  echo \"env=${ZEVRA_TEST_VALUE-unset}\"\n"
           "  echo \"ids=$(id -u) $(id -g) $(id -G)\"\n"
           "  grep '^CapAmb:' /proc/self/status\n"
           "  if [ -e /proc/self/fd/5 ]; then read -r line <&5; echo \"pair=$line\"; fi\n"
           "} > \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n"
           "exec sleep 1000\n");
    script("fail", "exit 1\n");
    script("clean", "exit 0\n");
    // Ignores SIGTERM (sleep inherits the ignored signal).
    // It and polite write their pid (kept by the exec) once ready.
    script("stubborn", "trap '' TERM\necho $$ > \"$1\"\nexec sleep 1000\n");
    script("polite", "echo $$ > \"$1\"\nexec sleep 1000\n");
    // Fails at once, except at its third start, which runs until killed.
    script("third-runs",
           "n=$(cat \"$1\" 2>/dev/null || echo 0)\n"
           "n=$((n + 1))\n"
           "echo $n > \"$1\"\n"
           "if [ $n -eq 3 ]; then echo $$ > \"$1.pid.new\"; mv \"$1.pid.new\" \"$1.pid\"; exec sleep 1000; fi\n"
           "exit 1\n");
    // Serves the one client waiting on descriptor 3, then finishes.
    script("serve-one",
           "echo start >> \"$1\"\n"
           "exec perl -e 'use Socket; open(my $l, \"+<&=3\") or die; accept(my $c, $l) or die \"accept: $!\";"
           " syswrite($c, \"served\\n\"); close($c); exit 0'\n");
  }
  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  Child child(const std::string& name, const std::string& prog, std::vector<std::string> args = {}) {
    Child c;
    c.Name = name;
    c.Path = dir_ + "/" + prog;
    c.Args = std::move(args);
    return c;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  testsupport::TempDir tmp_{"zevra-supervise"};
  const std::string dir_ = tmp_.Path();
  Lines lines_;
};

TEST_F(SuperviseTest, ChildSeesListenersPairsAndItsAccount) {
  const bool root = ::geteuid() == 0;
  Group g(lines_.logger());
  Child c = child("reporter", "report", {path("report.out")});
  c.Listeners.emplace_back("a", "unix", path("run/a.sock"));
  c.Listeners.emplace_back("b", "unix", path("run/b.sock"));
  c.Pairs.push_back(Pair{"whois", [](net::Conn conn) { (void)conn.Write("hello\n"); }});
  c.Env = {"ZEVRA_TEST_VALUE=from-env"};
  if (root) {
    c.User = "nobody";
    c.Ambient = {13};  // CAP_NET_RAW
  }
  ::setenv("ZEVRA_TEST_VALUE", "from-master", 1);
  g.Add(std::move(c));
  ASSERT_TRUE(g.Open().ok());
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(waitForFile(path("report.out"))) << lines_.All();
  ::unsetenv("ZEVRA_TEST_VALUE");

  const std::string report = readFile(path("report.out"));
  EXPECT_NE(report.find("fds=a,b,whois\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env=from-env\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pair=hello\n"), std::string::npos) << report;
  if (root) {
    // nobody's only group is its primary one: no supplementary groups.
    EXPECT_NE(report.find("ids=65534 65534 65534\n"), std::string::npos) << report;
    EXPECT_NE(report.find("CapAmb:\t0000000000002000\n"), std::string::npos) << report;
    EXPECT_EQ(lines_.Count("started reporter as nobody (pid "), 1) << lines_.All();
  } else {
    EXPECT_NE(report.find("CapAmb:\t0000000000000000\n"), std::string::npos) << report;
  }

  // The very listening sockets at 3 and 4, a socket at 5, and nothing else.
  std::vector<Status> st = g.Status();
  ASSERT_EQ(st.size(), 1u);
  ASSERT_TRUE(st[0].Running);
  // Once the script has become sleep, only what the master gave is open.
  testsupport::WaitFor([&] { return readFile("/proc/" + std::to_string(st[0].PID) + "/comm") == "sleep\n"; }, 30s);
  // The loader of the new image briefly holds its libraries open after the
  // name changes; a leaked descriptor stays, so wait for the passing ones.
  std::map<int, std::string> fds = fdsOf(st[0].PID);
  testsupport::WaitFor(
      [&] {
        if (fds.empty() || fds.rbegin()->first <= 5) return true;
        fds = fdsOf(st[0].PID);
        return false;
      },
      5s);
  std::shared_ptr<Child> held = g.Children()[0];
  EXPECT_EQ(fds[3], socketLink(held->Listeners[0].fd()));
  EXPECT_EQ(fds[4], socketLink(held->Listeners[1].fd()));
  EXPECT_EQ(fds[5].rfind("socket:[", 0), 0u) << fds[5];
  std::set<int> numbers;
  for (const auto& [n, target] : fds) numbers.insert(n);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3, 4, 5}));

  // The status as JSON: no "since" before a start, here there is one.
  EXPECT_EQ(st[0].Restarts, 0);
  EXPECT_TRUE(st[0].Since.has_value());
  run.Stop();
  EXPECT_TRUE(run.result().ok());
  // The socket files stay at shutdown; the listeners are closed.
  EXPECT_EQ(::access(path("run/a.sock").c_str(), F_OK), 0);
  EXPECT_FALSE(held->Listeners[0].IsOpen());
  EXPECT_EQ(lines_.Count("exited after"), 0) << lines_.All();
}

TEST_F(SuperviseTest, NoDescriptorsNoVariable) {
  Group g(lines_.logger());
  g.Add(child("bare", "report", {path("report.out")}));
  ASSERT_TRUE(g.Open().ok());
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(waitForFile(path("report.out"))) << lines_.All();
  EXPECT_NE(readFile(path("report.out")).find("fds=unset\n"), std::string::npos);
}

TEST_F(SuperviseTest, StatusJSON) {
  Status never;
  never.Name = "api";
  EXPECT_EQ(base::json::Marshal(never).value(), R"({"name":"api","running":false,"restarts":0})");
  Status on;
  on.Name = "brokerd";
  on.PID = 42;
  on.Running = true;
  on.Restarts = 2;
  on.Since = time::Unix(1767225600);
  EXPECT_EQ(base::json::Marshal(on).value(),
            R"({"name":"brokerd","pid":42,"running":true,"restarts":2,"since":"2026-01-01T00:00:00Z"})");
}

// Advances the clock to just before the next restart, checks that nothing
// started, then to the restart, and waits for the loop to sleep again.
class Backoff {
 public:
  Backoff(time::FakeClock& clock, Lines& lines, std::string started) : clock_(clock), lines_(lines),
        started_(std::move(started)) {}
  // True when the next start came exactly delay after the last one.
  ::testing::AssertionResult Next(time::Duration delay) {
    if (!clock_.BlockUntil(1)) return ::testing::AssertionFailure() << "the loop never slept";
    const int before = lines_.Count(started_);
    clock_.Advance(delay - time::kMillisecond);
    if (lines_.Count(started_) != before) return ::testing::AssertionFailure() << "started before " << delay.String();
    clock_.Advance(time::kMillisecond);
    if (!lines_.WaitFor(started_, before + 1)) {
      return ::testing::AssertionFailure() << "not started after " << delay.String();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  time::FakeClock& clock_;
  Lines& lines_;
  std::string started_;
};

TEST_F(SuperviseTest, RestartDelaysDoubleUpToThirtySeconds) {
  time::FakeClock clock;
  Group g(lines_.logger(), clock);
  g.Add(child("crash", "fail"));
  g.Add(child("quits", "clean"));
  g.Add(child("missing", "no-such-program"));
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(lines_.WaitFor("started crash as root"));
  ASSERT_TRUE(lines_.WaitFor("started quits as root"));
  ASSERT_TRUE(lines_.WaitFor("missing: cannot start: fork/exec " + path("no-such-program") +
                             ": no such file or directory"));
  ASSERT_TRUE(clock.BlockUntil(3));
  EXPECT_EQ(lines_.Count("crash exited after 0s: exit status 1"), 1) << lines_.All();
  EXPECT_EQ(lines_.Count("quits exited cleanly after 0s; restarting"), 1) << lines_.All();
  EXPECT_TRUE(g.Stop("quits", time::kSecond).ok());
  EXPECT_TRUE(g.Stop("missing", time::kSecond).ok());

  Backoff b(clock, lines_, "started crash as root");
  for (int seconds : {1, 2, 4, 8, 16, 30, 30}) ASSERT_TRUE(b.Next(seconds * time::kSecond));
  // Eight starts, seven of them restarts.
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(g.Status()[0].Restarts, 7);
}

// A run of more than a minute sets the next delay back to 1 s; a run of
// exactly a minute keeps the delay that the failures before it reached.
TEST_F(SuperviseTest, LongRunResetsTheDelay) {
  struct Case {
    int ran;
    const char* logged;
    int next, after;
  };
  for (const Case& c : {Case{61, "1m1s", 1, 2}, Case{60, "1m0s", 4, 8}}) {
    SCOPED_TRACE(c.logged);
    Lines lines;
    time::FakeClock clock;
    Group g(lines.logger(), clock);
    const std::string count = path("count-" + std::to_string(c.ran));
    g.Add(child("worker", "third-runs", {count}));
    Running run(g, 10 * time::kSecond);
    ASSERT_TRUE(lines.WaitFor("started worker"));
    Backoff b(clock, lines, "started worker");
    ASSERT_TRUE(b.Next(time::kSecond));
    ASSERT_TRUE(b.Next(2 * time::kSecond));
    ASSERT_TRUE(waitForFile(count + ".pid"));
    clock.Advance(c.ran * time::kSecond);
    // A pid of 0 would kill this test's whole process group, ctest with it.
    const int pid = std::atoi(readFile(count + ".pid").c_str());
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(lines.WaitFor(std::string("worker exited after ") + c.logged + ": signal: killed")) << lines.All();
    ASSERT_TRUE(b.Next(c.next * time::kSecond));
    ASSERT_TRUE(b.Next(c.after * time::kSecond));
  }
}

TEST_F(SuperviseTest, OnDemandStartsWhenAClientConnects) {
  Group g(lines_.logger());
  Child c = child("installd", "serve-one", {path("starts")});
  c.Listeners.emplace_back("installer", "unix", path("installer.sock"), "", "", 0600);
  c.OnDemand = true;
  g.Add(std::move(c));
  Child idle = child("idle", "clean");
  idle.OnDemand = true;
  g.Add(std::move(idle));
  ASSERT_TRUE(g.Open().ok());
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(lines_.WaitFor("idle: started on demand, but has no listener to wait on"));
  EXPECT_EQ(::access(path("starts").c_str(), F_OK), -1) << "started before anyone asked";
  EXPECT_FALSE(g.Status()[0].Running);

  for (int i = 1; i <= 2; ++i) {
    errors::Result<net::Conn> conn = net::Dial("unix", path("installer.sock"));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn->SetReadTimeout(30 * time::kSecond);
    char buf[16] = {};
    errors::Result<size_t> n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message() << "\n" << lines_.All();
    EXPECT_EQ(std::string(buf, *n), "served\n");
    // How long it ran depends on the machine's load; only the form counts.
    ASSERT_TRUE(lines_.WaitFor("s; started again when next wanted", i)) << lines_.All();
    EXPECT_EQ(lines_.Count("installd finished after "), i) << lines_.All();
  }
  // Every start came from a client: no restart is counted.
  EXPECT_EQ(readFile(path("starts")), "start\nstart\n");
  EXPECT_EQ(g.Status()[0].Restarts, 0);
  EXPECT_EQ(lines_.Count("started idle"), 0);
}

TEST(WaitReadable, BeyondSelectsSetOrEnded) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  EXPECT_TRUE(waitReadable(ctx, 1500));
  cancel();
  EXPECT_FALSE(waitReadable(ctx, 1500));
  EXPECT_FALSE(waitReadable(ctx, 0));
}

TEST_F(SuperviseTest, StopKillsAChildThatIgnoresSIGTERM) {
  time::FakeClock clock;
  Group g(lines_.logger(), clock);
  Child c = child("mod-dns", "stubborn", {path("ready")});
  c.Listeners.emplace_back("sock", "unix", path("mod/dns.sock"));
  g.Add(std::move(c));
  ASSERT_TRUE(g.Open().ok());
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(waitForFile(path("ready")));

  std::thread stop([&] { EXPECT_TRUE(g.Stop("mod-dns", 5 * time::kSecond).ok()); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5 * time::kSecond);
  stop.join();
  EXPECT_EQ(lines_.Count("mod-dns did not stop within 5s; killing it"), 1) << lines_.All();
  EXPECT_EQ(lines_.Count("stopped mod-dns"), 1);
  EXPECT_FALSE(g.Has("mod-dns"));
  EXPECT_EQ(::access(path("mod/dns.sock").c_str(), F_OK), -1);
  EXPECT_EQ(g.Stop("mod-dns", time::kSecond).message(), "supervise: no child named mod-dns");
}

// A stop's signal lands on a process the supervisor has spawned but not
// yet recorded: the SIGTERM that ends a polite child, and the kill after
// the grace for one that ignores it. The stop then still ends rather than
// waiting for ever.
TEST_F(SuperviseTest, StopReachesAChildCaughtBetweenItsSpawnAndItsRecord) {
  struct Case {
    const char* name;
    const char* program;
    bool ignores_term;
  };
  for (const Case& c : {Case{"mod-dns", "stubborn", true}, Case{"mod-net", "polite", false}}) {
    SCOPED_TRACE(c.name);
    const std::string ready = path(std::string("ready-") + c.name);
    const std::string killing = std::string(c.name) + " did not stop within 5s; killing it";
    time::FakeClock clock;
    Group g(lines_.logger(), clock);
    g.Add(child(c.name, c.program, {ready}));
    std::atomic<bool> first{true};
    SetSpawnedHookForTest([&] {
      if (!first.exchange(false)) return;
      // Held until the stop has sent the signal that ends the child: the
      // kill, or the SIGTERM before the grace's timer. The pause lets the
      // call land first; should it not, the signal finds the process
      // recorded and the case passes without showing anything.
      waitForFile(ready);
      if (c.ignores_term) {
        lines_.WaitFor(killing);
      } else {
        clock.BlockUntil(1);
      }
      std::this_thread::sleep_for(200ms);
    });
    struct Unhook {
      ~Unhook() { SetSpawnedHookForTest(nullptr); }
    } unhook;
    ASSERT_TRUE(g.Open().ok());
    Running run(g, 10 * time::kSecond);
    ASSERT_TRUE(waitForFile(ready));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !readFile(ready).empty(); }, 30s));
    const int pid = std::atoi(readFile(ready).c_str());
    ASSERT_GT(pid, 0);

    std::thread stop([&] { EXPECT_TRUE(g.Stop(c.name, 5 * time::kSecond).ok()); });
    if (c.ignores_term) {
      ASSERT_TRUE(clock.BlockUntil(1));
      clock.Advance(5 * time::kSecond);
    }
    const bool stopped = lines_.WaitFor(std::string("stopped ") + c.name);
    if (!stopped) ::kill(pid, SIGKILL);  // the signal was lost: end the wait
    stop.join();
    EXPECT_TRUE(stopped) << lines_.All();
    EXPECT_EQ(lines_.Count(killing), c.ignores_term ? 1 : 0) << lines_.All();
    EXPECT_FALSE(g.Has(c.name));
  }
}

TEST_F(SuperviseTest, ShutdownKillsWhatIgnoresSIGTERMAfterTheGrace) {
  time::FakeClock clock;
  Group g(lines_.logger(), clock);
  g.Add(child("brokerd", "polite", {path("ready-1")}));
  g.Add(child("api", "stubborn", {path("ready-2")}));
  ASSERT_TRUE(g.Open().ok());
  Running run(g, 10 * time::kSecond);
  ASSERT_TRUE(waitForFile(path("ready-1")));
  ASSERT_TRUE(waitForFile(path("ready-2")));
  run.Cancel();
  ASSERT_TRUE(lines_.WaitFor("shutting down"));
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_FALSE(run.Done());
  clock.Advance(10 * time::kSecond);
  run.Stop();
  EXPECT_TRUE(run.result().ok());
  EXPECT_EQ(lines_.Count("grace period elapsed; killing what is left"), 1) << lines_.All();
  EXPECT_EQ(lines_.Count("exited"), 0) << lines_.All();
  for (const Status& s : g.Status()) EXPECT_FALSE(s.Running) << s.Name;
}

TEST_F(SuperviseTest, StartAndRunRefusals) {
  Group g(lines_.logger());
  Child early = child("mod-a", "polite", {path("a")});
  early.Listeners.emplace_back("sock", "unix", path("a.sock"));
  EXPECT_EQ(g.Start(std::move(early)).message(), "supervise: the group is not running yet");
  EXPECT_FALSE(::access(path("a.sock").c_str(), F_OK) == 0);

  // A child stopped before Run reaches it is never launched.
  g.Add(child("gone", "polite", {path("gone")}));
  g.Add(child("kept", "polite", {path("kept")}));
  EXPECT_TRUE(g.Stop("gone", time::kSecond).ok());

  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread runner([&, ctx = ctx] { EXPECT_TRUE(g.Run(ctx, 10 * time::kSecond).ok()); });
  ASSERT_TRUE(waitForFile(path("kept")));
  EXPECT_TRUE(errors::Is(g.Run(ctx, time::kSecond), errAlreadyRunning));
  EXPECT_EQ(g.Start(child("kept", "polite")).message(), "supervise: kept is already running");

  Child late = child("mod-b", "polite", {path("b")});
  late.Listeners.emplace_back("sock", "unix", path("b.sock"));
  EXPECT_TRUE(g.Start(std::move(late)).ok());
  ASSERT_TRUE(waitForFile(path("b")));
  EXPECT_TRUE(g.Has("mod-b"));
  EXPECT_EQ(lines_.Count("listening on unix " + path("b.sock") + " for mod-b"), 1);

  cancel();
  runner.join();
  Child after = child("mod-c", "polite");
  after.Listeners.emplace_back("sock", "unix", path("c.sock"));
  EXPECT_TRUE(errors::Is(g.Start(std::move(after)), errShuttingDown));
  EXPECT_FALSE(::access(path("c.sock").c_str(), F_OK) == 0);
  EXPECT_EQ(lines_.Count("started gone"), 0);
  EXPECT_EQ(::access(path("gone").c_str(), F_OK), -1);
}

TEST_F(SuperviseTest, StartFailsForAListenerNeverOpened) {
  time::FakeClock clock;
  Group g(lines_.logger(), clock);
  Child c = child("api", "polite", {path("ready")});
  c.Listeners.emplace_back("api-0", "tcp", "127.0.0.1:0");
  g.Add(std::move(c));
  Running run(g, time::kSecond);
  ASSERT_TRUE(lines_.WaitFor("api: cannot start: listener \"api-0\" was never opened")) << lines_.All();
}

class ListenerTest : public SuperviseTest {};

TEST_F(ListenerTest, UnixSocketFile) {
  std::ofstream(path("stale.sock")) << "left over";
  Listener l("broker", "unix", path("stale.sock"));
  ASSERT_TRUE(l.Open().ok());
  struct stat st;
  ASSERT_EQ(::stat(path("stale.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(l.Open().ok());  // already open: nothing changes
  l.Close();
  EXPECT_EQ(::stat(path("stale.sock").c_str(), &st), 0) << "the file outlives Close";

  const mode_t old = ::umask(0);
  Listener deep("sock", "unix", path("new/dir/x.sock"), "", "", 0600);
  ASSERT_TRUE(deep.Open().ok());
  ::umask(old);
  ASSERT_EQ(::stat(path("new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(path("new/dir/x.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (::geteuid() == 0) {
    Listener owned("broker", "unix", path("owned.sock"), "root", "nogroup", 0660);
    ASSERT_TRUE(owned.Open().ok());
    ASSERT_EQ(::stat(path("owned.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(ListenerTest, Refusals) {
  struct Case {
    Listener l;
    std::string want;
    std::string left;  // a file that must not be there afterwards
  };
  std::vector<Case> cases;
  cases.push_back({Listener("sock", "unix", path("o.sock"), "no-such-user-zv"),
                   "socket owner \"no-such-user-zv\": user: unknown user no-such-user-zv", path("o.sock")});
  cases.push_back({Listener("sock", "unix", path("g.sock"), "", "no-such-group-zv"),
                   "socket group \"no-such-group-zv\": group: unknown group no-such-group-zv", path("g.sock")});
  cases.push_back({Listener("x", "udp", "127.0.0.1:1"), "supervise: unknown network \"udp\"", ""});
  for (Case& c : cases) {
    EXPECT_EQ(c.l.Open().message(), c.want);
    EXPECT_FALSE(c.l.IsOpen());
    if (!c.left.empty()) {
      EXPECT_EQ(::access(c.left.c_str(), F_OK), -1) << c.left;
      EXPECT_EQ(::access((c.left + ".new").c_str(), F_OK), -1) << c.left;
    }
  }
}

TEST_F(ListenerTest, OpenFailureClosesEverything) {
  errors::Result<net::Listener> taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = taken->Address().address;
  Group g(lines_.logger());
  Child first = child("brokerd", "polite");
  first.Listeners.emplace_back("broker", "unix", path("broker.sock"));
  g.Add(std::move(first));
  Child api = child("api", "polite");
  api.Listeners.emplace_back("api-0", "tcp", busy);
  g.Add(std::move(api));
  Error err = g.Open();
  EXPECT_EQ(err.message(), "listen tcp " + busy + ": bind: address already in use");
  for (const std::shared_ptr<Child>& c : g.Children()) {
    for (const Listener& l : c->Listeners) EXPECT_FALSE(l.IsOpen()) << l.Name;
  }
  EXPECT_EQ(lines_.Count("listening on unix " + path("broker.sock") + " for brokerd"), 1);
}

}  // namespace
}  // namespace zevra::supervise
