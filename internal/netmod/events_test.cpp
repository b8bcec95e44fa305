/*
 * Checks the wording of moments, the flap limiter's windows and the netEvents wiring without real
 * interfaces changing. The first tests call momentFor and ifaceKind directly, and the limiter
 * tests step a fake clock. The netEvents tests use the wiring fixture, which answers topology
 * reads with fixed JSON and stores each published event as text. Tasks still run on their own
 * threads, so those tests wait for a sign of progress before they step the clock or check a
 * result.
 */
#include "internal/netmod/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "internal/netmod/testlog_test.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::netmod {
namespace {

namespace context = base::context;
using base::time::kSecond;
using modevents::Event;
using modevents::Moment;
using netwatch::Change;

// The empty kind makes up and down changes take the cable wording, whatever the interface is
// called.
std::string noKind(const std::string&) { return ""; }

Change link(std::string iface, bool up, bool isNew = false, bool gone = false) {
  Change c;
  c.Kind = "link";
  c.Iface = std::move(iface);
  c.Up = up;
  c.New = isNew;
  c.Gone = gone;
  return c;
}
Change address(std::string iface, int family, std::string addr, int prefix, bool added) {
  Change c;
  c.Kind = "address";
  c.Iface = std::move(iface);
  c.Family = family;
  c.Addr = std::move(addr);
  c.Prefix = prefix;
  c.Added = added;
  return c;
}
// remaining is the number of routes left after the change, so a removal with 0 means the last one
// went.
Change route(std::string iface, int family, std::string gw, bool added, int remaining) {
  Change c;
  c.Kind = "route";
  c.Iface = std::move(iface);
  c.Family = family;
  c.Addr = std::move(gw);
  c.Added = added;
  c.Remaining = remaining;
  return c;
}

// Flattens a moment to kind|level|text, with |detail only when there is one, so a whole moment
// compares as one string.
std::string show(const std::optional<Moment>& m) {
  if (!m) return "none";
  return m->kind + "|" + m->level + "|" + m->text + (m->detail.empty() ? "" : "|" + m->detail);
}

TEST(Moments, Table) {
  auto kinds = [](const std::string& n) -> std::string {
    if (n == "wlan0") return "wireless";
    if (n == "br0") return "bridge";
    if (n == "eth0.7") return "vlan";
    return "";
  };
  struct Case {
    Change c;
    std::string want;
  };
  // All cases run with eth0 as the uplink, which is why the same lost cable is "bad" on eth0 and
  // "warn" on eth1. br0 appears twice: its down change is dropped for its kind, while its arrival
  // is told because New is tested first. The route cases sit on both sides of the limits: 0 and 1
  // left after a removal, 1 and 2 after an addition.
  const std::vector<Case> cases = {
      {link("eth0", false), "link|bad|Cable out on eth0, the uplink"},
      {link("eth1", false), "link|warn|Cable out on eth1"},
      {link("eth0", true), "link|good|Cable in on eth0"},
      {link("eth2", true, true), "link|good|New interface: eth2"},
      {link("eth2", false, false, true), "link|warn|Interface removed: eth2"},
      {link("docker0", true, true), "none"},
      {link("veth1a2b", true, true), "none"},
      {link("lo", false), "none"},
      {link("wg0", false), "none"},
      {link("wlan0", true), "link|good|wlan0 is up"},
      {link("wlan0", false), "link|warn|wlan0 went down"},
      {link("br0", false), "none"},
      {link("eth0.7", true), "none"},
      {link("br0", true, true), "link|good|New interface: br0"},
      {address("eth1", 2, "169.254.7.9", 16, true),
       "address|warn|eth1 got no answer from DHCP|It gave itself 169.254.7.9, which reaches only this cable."},
      {address("eth1", 2, "192.168.1.2", 24, true), "address|good|eth1 has the address 192.168.1.2/24"},
      {address("eth1", 2, "192.168.1.2", 24, false), "address|warn|eth1 lost 192.168.1.2"},
      {address("eth1", 10, "fd00::2", 64, true), "none"},
      {route("eth0", 2, "192.168.1.1", false, 0), "route|bad|No way out: the route through eth0 (gateway 192.168.1.1) is gone"},
      {route("ppp0", 2, "", true, 1), "route|good|A way out again, through ppp0"},
      {route("eth0", 2, "192.168.1.1", true, 2), "none"},
      {route("eth0", 2, "192.168.1.1", false, 1), "none"},
      {route("eth0", 10, "fe80::1", true, 1), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(momentFor(c.c, "eth0", kinds)), c.want) << c.c.Kind << " " << c.c.Iface;
  // Without a known uplink no cable-out is "bad".
  EXPECT_EQ(show(momentFor(link("eth0", false), "", noKind)), "link|warn|Cable out on eth0");
}

TEST(Moments, IfaceKind) {
  testsupport::TempDir dir("ifkind");
  std::filesystem::create_directories(dir.File("sys/wlan0/wireless"));
  std::filesystem::create_directories(dir.File("sys/br0/bridge"));
  std::filesystem::create_directories(dir.File("vlan"));
  // lan7 has no dot and eth0.7 gets no entry here, so each of the two vlan signs is proved alone.
  std::ofstream(dir.File("vlan/lan7")) << "x";
  const std::string sys = dir.File("sys"), vlan = dir.File("vlan");
  EXPECT_EQ(ifaceKind("wlan0", sys, vlan), "wireless");
  EXPECT_EQ(ifaceKind("br0", sys, vlan), "bridge");
  EXPECT_EQ(ifaceKind("lan7", sys, vlan), "vlan");
  EXPECT_EQ(ifaceKind("eth0.7", sys, vlan), "vlan");
  EXPECT_EQ(ifaceKind("eth0", sys, vlan), "");
}

// What the limiter says, in order.
struct said {
  // Guards lines because summaries arrive from the timer service as well as from the test's own
  // offers.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const Moment& m) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(show(m));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

TEST(FlapLimiter, SumsUpWithinTheWindow) {
  Moment out = *momentFor(link("eth0", false), "eth0", noKind);
  Moment in = *momentFor(link("eth0", true), "eth0", noKind);
  struct Case {
    const char* name;
    // The first change is the one reported at once. Two entries end in the other state and keep
    // the last moment's text; three entries return to the first state and get the "again" wording.
    std::vector<bool> ups;  // one offer every 5 s
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"out then in", {false, true},
       {"link|bad|Cable out on eth0, the uplink", "link|good|Cable in on eth0|It changed 2 times in 30s."}},
      {"out, in, out", {false, true, false},
       {"link|bad|Cable out on eth0, the uplink", "link|warn|eth0 went up and down again|It changed 3 times in 30s."}},
      {"in, out, in", {true, false, true},
       {"link|good|Cable in on eth0", "link|warn|eth0 went down and up again|It changed 3 times in 30s."}},
  };
  for (const Case& c : cases) {
    base::time::FakeClock clock;
    base::sync::TimerService timers(clock);
    said s;
    {
      // The inner block destroys the limiter while timers still exists, since its destructor stops
      // the handles it holds.
      flapLimiter f(30 * kSecond, [&](const Moment& m) { s.add(m); }, timers, clock);
      for (size_t i = 0; i < c.ups.size(); ++i) {
        if (i > 0) clock.Advance(5 * kSecond);
        f.offer("eth0", c.ups[i], c.ups[i] ? in : out);
      }
      timers.Flush();
      EXPECT_EQ(s.get().size(), 1u) << c.name;  // the rest waits for the window
      // Stops 1 ns short of the window's end. With three offers the clock stands at 10 s, so the
      // step is 30 - 10 = 20 s less 1 ns; the next step of 1 ns then makes the summary due exactly
      // at 30 s.
      clock.Advance(30 * kSecond - 5 * kSecond * static_cast<int64_t>(c.ups.size() - 1) - base::time::kNanosecond);
      timers.Flush();
      EXPECT_EQ(s.get().size(), 1u) << c.name;
      clock.Advance(base::time::kNanosecond);
      timers.Flush();
      EXPECT_EQ(s.get(), c.want) << c.name;
      // The summary restarted the window: a change now is held again, and
      // one after the window passes at once.
      f.offer("eth0", false, out);
      timers.Flush();
      EXPECT_EQ(s.get().size(), 2u) << c.name;
      // The change held at 30 s is due at 60 s, and this step reaches 61 s. Its summary opens
      // another window, so a second step of 31 s is needed before an offer passes at once.
      clock.Advance(31 * kSecond);
      timers.Flush();
      EXPECT_EQ(s.get().size(), 3u) << c.name;
      clock.Advance(31 * kSecond);
      f.offer("eth0", true, in);
      EXPECT_EQ(s.get().size(), 4u) << c.name;
    }
    timers.Close();
  }
}

// The clock never moves, so eth1's first change falls inside eth0's window and still passes:
// windows are kept per interface.
TEST(FlapLimiter, InterfacesAreApart) {
  base::time::FakeClock clock;
  base::sync::TimerService timers(clock);
  said s;
  flapLimiter f(30 * kSecond, [&](const Moment& m) { s.add(m); }, timers, clock);
  f.offer("eth0", false, *momentFor(link("eth0", false), "", noKind));
  f.offer("eth1", false, *momentFor(link("eth1", false), "", noKind));
  EXPECT_EQ(s.get().size(), 2u);
  timers.Close();
}

// A netEvents whose watchers are the test's and whose events are kept.
struct wiring {
  base::time::FakeClock clock;
  modevents::Hub hub;
  // Counts the "-d" queries, which shows whether the topology came from the cache or was read
  // again.
  std::atomic<int> reads{0};
  homeCards cards{[this](const context::Context&, const std::vector<std::string>& args) -> Result<std::string> {
                    if (args[0] == "-d") {
                      ++reads;
                      return std::string(
                          R"([{"ifindex":2,"ifname":"eth0","flags":["UP","LOWER_UP"],"operstate":"UP","addr_info":[]}])");
                    }
                    // Any other query gets a default route through eth0, which makes eth0 the
                    // uplink in these tests.
                    return std::string(R"([{"dst":"default","dev":"eth0"}])");
                  },
                  clock};
  Log log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  context::Context ctx;
  context::CancelFunc cancel;
  std::unique_ptr<netEvents> w;

  // The clock, kind and publish of a given cfg are replaced; a test can choose only the watchers
  // and the durations.
  explicit wiring(EventsConfig cfg = {}, std::string leases = "") {
    std::tie(ctx, cancel) = context::WithCancel(context::Background());
    cfg.clock = &clock;
    cfg.kind = noKind;
    // Takes the hub's place, so events are recorded in publishing order and can be compared as
    // JSON.
    cfg.publish = [this](Event ev) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(modevents::Marshal(ev));
      cv.notify_all();
    };
    if (!cfg.watch) cfg.watch = blocked2;
    w = std::make_unique<netEvents>(ctx, hub, cards, leases, log.logger(), cfg);
  }
  ~wiring() {
    // Must come before the reset: the destructor of netEvents waits for tasks that end only with
    // this context. Resetting here also ends them while the members they use still exist.
    cancel();
    w.reset();
  }
  static Error blocked2(const context::Context& ctx, const std::function<void(const std::vector<Change>&)>&) {
    ctx.Wait();
    return Error();
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  bool waitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The 10 s are real time, a limit for a failing test, and have nothing to do with the fake
    // clock.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

TEST(NetEvents, BatchPublishesMomentsThenCards) {
  wiring t;
  // docker0 is a quiet name and yields no moment, yet it counts as a change for the cards. Two
  // changes thus give one moment and a single cards event, in that order.
  t.w->batch({link("docker0", true, true), address("eth0", 2, "192.168.1.2", 24, true)});
  EXPECT_EQ(t.got(), (std::vector<std::string>{
                         R"({"moment":{"at":0,"kind":"address","level":"good","text":"eth0 has the address 192.168.1.2/24"}})",
                         R"({"cards":["internet","traffic"]})"}));
}

TEST(NetEvents, NeighboursOnlyKeepTheTopology) {
  wiring t;
  Change n;
  n.Kind = "neighbour";
  n.MAC = "aa:bb:cc:dd:ee:ff";
  n.Added = true;
  t.w->batch({n});
  t.w->batch({n});
  EXPECT_EQ(t.got(), (std::vector<std::string>{R"({"topics":["neighbours"]})", R"({"topics":["neighbours"]})"}));
  EXPECT_EQ(t.reads, 1);  // read once, then cached
  // Any other change drops the cache, so the batch after it reads afresh.
  t.w->batch({link("docker0", true, true)});
  // Still 1, because batch asks for the uplink first and forgets the topology afterwards.
  EXPECT_EQ(t.reads, 1);
  t.w->batch({n});
  EXPECT_EQ(t.reads, 2);
}

TEST(NetEvents, TheUplinkIsTheOneKnownBeforeTheChange) {
  wiring t;
  // The first down change passes the flap limiter at once, so the moment is event 0 and the clock
  // need not move.
  t.w->batch({link("eth0", false)});
  ASSERT_GE(t.got().size(), 1u);
  EXPECT_NE(t.got()[0].find("Cable out on eth0, the uplink"), std::string::npos) << t.got()[0];
}

TEST(NetEvents, WatcherFailuresAreLoggedOncePerText) {
  std::atomic<int> runs{0};
  EventsConfig cfg;
  cfg.watch = [&](const context::Context&, const std::function<void(const std::vector<Change>&)>&) -> Error {
    int n = ++runs;
    // Runs 1 and 2 fail with the same text and later ones with another, so two log lines are
    // expected however many runs follow.
    return base::errors::New(n < 3 ? "socket: permission denied" : "bind: address in use");
  };
  wiring t(cfg);
  t.w->start();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return runs.load() >= i; }));
    // The watcher must already be in its retry sleep when the clock moves; a sleep that began
    // after the step would count its 10 s from the new time and not end.
    ASSERT_TRUE(t.clock.BlockUntil(1));
    t.clock.Advance(10 * kSecond);
  }
  // The run counter rises before the error is logged, so seeing the third run does not yet mean
  // its line is there.
  ASSERT_TRUE(testsupport::WaitFor([&] { return t.log.has("bind: address in use"); }));
  std::lock_guard<std::mutex> lock(t.log.mu);
  EXPECT_NE(t.log.text.find("rtnetlink: socket: permission denied; trying again every 10s\n"), std::string::npos);
  EXPECT_EQ(std::count(t.log.text.begin(), t.log.text.end(), '\n'), 2) << t.log.text;
}

TEST(NetEvents, LeasesWatcherOnlyWithAPath) {
  std::atomic<int> watched{0};
  EventsConfig cfg;
  cfg.watchFile = [&](const context::Context& ctx, const std::string& path, const std::function<void()>& fn) {
    EXPECT_EQ(path, "/leases");
    ++watched;
    // Calling back straight away gives one "leases" event without touching a file; the wait then
    // keeps the watcher from returning and being run again.
    fn();
    ctx.Wait();
    return Error();
  };
  {
    // Without a path start launches no leases task. Leaving the block joins the other tasks, so
    // the count checked after it is final.
    wiring none(cfg);
    none.w->start();
  }
  EXPECT_EQ(watched, 0);
  wiring t(cfg, "/leases");
  t.w->start();
  ASSERT_TRUE(t.waitEvents(1));
  EXPECT_EQ(t.got()[0], R"({"topics":["leases"]})");
}

// A conntrack watcher the test drives: nudge() calls its callback, fail()
// makes it return an error.
struct fakeConntrack {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, ended = 0;
  std::function<void(int)> fn;
  // Makes one run fail: run clears it on the way out, so the next watcher starts healthy.
  bool failing = false;
  Error run(const context::Context& ctx, const std::function<void(int)>& f) {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    fn = f;
    cv.notify_all();
    // The condition variable does not notice a context ending, so this callback wakes it. Taking
    // mu first keeps the wakeup from falling between the check of the condition and the wait.
    context::AfterFuncHandle h = context::AfterFunc(ctx, [this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return ctx.Done() || failing; });
    h.Stop();
    ++ended;
    cv.notify_all();
    // The callback belongs to the run that is ending; once it is cleared, a later nudge does
    // nothing.
    fn = nullptr;
    if (failing) {
      failing = false;
      return base::errors::New("netlink: no buffer space");
    }
    return Error();
  }
  // Calls the watcher's callback on the test's thread, so a nudge that is not held has been
  // published by the time this returns.
  void nudge() {
    std::lock_guard<std::mutex> lock(mu);
    if (fn) fn(1);
  }
  void fail() {
    std::lock_guard<std::mutex> lock(mu);
    failing = true;
    cv.notify_all();
  }
  // field must point to started or ended, which change only under mu.
  bool waitFor(int* field, int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return *field >= n; });
  }
};

TEST(NetEvents, ConntrackWantStartsOneWatcher) {
  fakeConntrack ct;
  EventsConfig cfg;
  cfg.watchConntrack = [&](const context::Context& ctx, const std::function<void(int)>& fn) { return ct.run(ctx, fn); };
  wiring t(cfg);
  t.w->wantConntrack(true);
  // The want is already on, so this must not start a second watcher; the final count of 1 proves
  // it.
  t.w->wantConntrack(true);
  ASSERT_TRUE(ct.waitFor(&ct.started, 1));
  t.w->wantConntrack(false);
  ASSERT_TRUE(ct.waitFor(&ct.ended, 1));
  // Needs no waiting, as wantConntrack(false) drops the record itself before it returns.
  EXPECT_FALSE(t.w->conntrackRunning());
  t.w->wantConntrack(false);  // nothing to stop
  std::lock_guard<std::mutex> lock(ct.mu);
  EXPECT_EQ(ct.started, 1);
}

TEST(NetEvents, AFailingWatcherLeavesANewerOneRecorded) {
  fakeConntrack ct;
  EventsConfig cfg;
  cfg.watchConntrack = [&](const context::Context& ctx, const std::function<void(int)>& fn) { return ct.run(ctx, fn); };
  wiring t(cfg);
  t.w->wantConntrack(true);
  ASSERT_TRUE(ct.waitFor(&ct.started, 1));
  ct.fail();
  ASSERT_TRUE(ct.waitFor(&ct.ended, 1));
  // ended rises inside the fake, before runConntrack has handled the error, so the record may
  // remain for a moment. The log line is written before the record goes and can be checked right
  // after this.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !t.w->conntrackRunning(); }));
  EXPECT_TRUE(t.log.has("conntrack events: netlink: no buffer space (the Connections card keeps its pace)"));
  // Not retried until the want is lost and gained again.
  t.w->wantConntrack(true);
  ASSERT_TRUE(ct.waitFor(&ct.started, 2));
  EXPECT_TRUE(t.w->conntrackRunning());
  t.w->wantConntrack(false);
  ASSERT_TRUE(ct.waitFor(&ct.ended, 2));
}

TEST(NetEvents, PacerNudgesAtMostEveryTwoSeconds) {
  fakeConntrack ct;
  EventsConfig cfg;
  cfg.watchConntrack = [&](const context::Context& ctx, const std::function<void(int)>& fn) { return ct.run(ctx, fn); };
  wiring t(cfg);
  t.w->wantConntrack(true);
  ASSERT_TRUE(ct.waitFor(&ct.started, 1));
  ct.nudge();  // at once
  ASSERT_EQ(t.got().size(), 1u);
  ct.nudge();  // held for the rest of the 2 s
  ct.nudge();  // merged into the held one
  t.clock.Advance(1 * kSecond);
  EXPECT_EQ(t.got().size(), 1u);
  t.clock.Advance(1 * kSecond);
  // The timer records its time before it publishes, so once the second event is seen the next
  // nudge is measured from 2 s. It is then held until 4 s, and the 3 s step to 5 s releases it.
  ASSERT_TRUE(t.waitEvents(2));
  ct.nudge();  // 0 s after the held one went out: held again
  t.clock.Advance(3 * kSecond);
  ASSERT_TRUE(t.waitEvents(3));
  t.clock.Advance(3 * kSecond);
  ct.nudge();  // a quiet spell: at once
  // The clock is at 8 s, at least 3 s after the last event, so the fourth nudge is published
  // inside the call and needs no wait. Six nudges have made four events.
  EXPECT_EQ(t.got(), std::vector<std::string>(4, R"({"cards":["connections"]})"));
  t.w->wantConntrack(false);
}

}  // namespace
}  // namespace zevra::netmod
