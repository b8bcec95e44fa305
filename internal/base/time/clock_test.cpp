#include "internal/base/time/clock.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/time/timers.h"
#include "internal/testsupport/wait.h"

namespace zevra::base::time {
namespace {

TEST(FakeClock, AdvanceFiresDueTimersInOrderAtTheirTimes) {
  FakeClock clock;
  const SteadyTime start = clock.Steady();
  const Time wall = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.Since(start)); }; };
  clock.After(3 * kSecond, record(3));
  clock.After(1 * kSecond, record(1));
  clock.After(2 * kSecond, record(2));
  clock.After(10 * kSecond, record(10));
  EXPECT_EQ(clock.Waiting(), 4u);

  clock.Advance(2500 * kMillisecond);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, kSecond));
  EXPECT_EQ(fired[1], std::make_pair(2, 2 * kSecond));
  EXPECT_EQ(clock.Since(start), 2500 * kMillisecond);
  EXPECT_EQ(clock.Now().Sub(wall), 2500 * kMillisecond);

  clock.Advance(kSecond);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2], std::make_pair(3, 3 * kSecond));
  EXPECT_EQ(clock.Waiting(), 1u);
}

TEST(FakeClock, StopKeepsTheCallbackFromRunning) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.After(kSecond, [&] { runs++; });
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Pending());
  EXPECT_EQ(clock.Waiting(), 0u);
  clock.Advance(2 * kSecond);
  EXPECT_EQ(runs, 0);

  Timer u = clock.After(kSecond, [&] { runs++; });
  clock.Advance(kSecond);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(u.Stop());  // too late: it ran
  EXPECT_FALSE(Timer().Stop());
}

TEST(FakeClock, PastTimesFireAtOnceAndRearmingTimersRepeat) {
  FakeClock clock;
  int now_runs = 0;
  clock.At(clock.Steady() - kSecond, [&] { now_runs++; });
  EXPECT_EQ(now_runs, 1);

  // A callback that arms the next one, as a ticker does, fires every period
  // that one Advance passes over.
  std::vector<Duration> ticks;
  const SteadyTime start = clock.Steady();
  std::function<void()> tick = [&] {
    ticks.push_back(clock.Since(start));
    if (ticks.size() < 5) clock.After(kSecond, tick);
  };
  clock.After(kSecond, tick);
  clock.Advance(3500 * kMillisecond);
  EXPECT_EQ(ticks, (std::vector<Duration>{kSecond, 2 * kSecond, 3 * kSecond}));
  clock.Advance(10 * kSecond);
  EXPECT_EQ(ticks.size(), 5u);
}

TEST(FakeClock, BlockUntilWaitsForAnotherThreadToArm) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(5 * kSecond);
    woke = true;
  });
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_FALSE(woke.load());
  clock.Advance(5 * kSecond);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, SetWallMovesOnlyTheWallClock) {
  FakeClock clock;
  SteadyTime s = clock.Steady();
  clock.SetWall(DateUTC(2030, 1, 1));
  EXPECT_EQ(clock.Now(), DateUTC(2030, 1, 1));
  EXPECT_EQ(clock.Steady(), s);
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A program that must have no thread before it confines itself still arms
// timers then; they wait for the release.
TEST(SystemClock, HeldTimersWaitForTheThread) {
  if (threadsOfThisProcess() != 1) GTEST_SKIP() << "another thread runs already (an earlier case's)";
  HoldTimerThread();
  std::atomic<bool> fired{false};
  SystemClock().After(kMillisecond, [&] { fired = true; });
  // No thread exists to fire it.
  EXPECT_EQ(threadsOfThisProcess(), 1u);
  EXPECT_FALSE(fired.load());
  ReleaseTimerThread();
  SystemClock().Sleep(kMillisecond);
  EXPECT_TRUE(fired.load());
}

TEST(SystemClock, TimersFireAndStop) {
  Clock& clock = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  // Armed out of order; they run in order of their due times. Both due
  // times come from one reading, so a slow arm cannot change the order owed.
  const SteadyTime base = clock.Steady();
  clock.At(base + 500 * kMillisecond, [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
    cv.notify_all();
  });
  clock.At(base + kMillisecond, [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(1);
    cv.notify_all();
  });
  std::atomic<bool> stopped_ran{false};
  Timer never = clock.After(kHour, [&] { stopped_ran = true; });
  EXPECT_TRUE(never.Stop());
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return order.size() == 2; });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(stopped_ran.load());

  EXPECT_GT(clock.Now().Year(), 2020);
  const SteadyTime s = clock.Steady();
  clock.Sleep(2 * kMillisecond);
  EXPECT_GE(clock.Since(s), 2 * kMillisecond);
}

// A process arms and stops a timer for every call it makes (the call's
// deadline); stopped timers leave the heap then, not when their time comes.
TEST(SystemClock, StoppedTimersLeaveTheHeap) {
  Clock& clock = SystemClock();
  const size_t before = QueuedSystemTimers();
  std::vector<Timer> timers;
  for (int i = 0; i < 5000; i++) timers.push_back(clock.After(kHour + i * kMillisecond, [] {}));
  EXPECT_GE(QueuedSystemTimers(), 5000u);
  // Stopped out of order, so entries leave from the middle of the heap.
  for (size_t i = 0; i < timers.size(); i += 2) EXPECT_TRUE(timers[i].Stop());
  for (size_t i = 1; i < timers.size(); i += 2) EXPECT_TRUE(timers[i].Stop());
  EXPECT_LE(QueuedSystemTimers(), before);

  // The heap keeps its order across removals: of timers armed in one order
  // and partly stopped, the rest run in order of their due times.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  bool go = false;
  const SteadyTime base = clock.Steady();
  // The first due holds the timer thread until every timer is armed and
  // the stops are done, so none of them can fire early.
  clock.At(base, [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  std::vector<Timer> mixed;
  for (int i = 0; i < 40; i++) {
    const int at = (i * 17) % 40;
    mixed.push_back(clock.At(base + (at + 1) * kMillisecond, [&, at] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(at);
      cv.notify_all();
    }));
  }
  std::vector<int> want;
  for (int i = 0; i < 40; i++) {
    if ((i * 17) % 40 % 3 == 0) {
      EXPECT_TRUE(mixed[static_cast<size_t>(i)].Stop());
    }
  }
  for (int at = 0; at < 40; at++) {
    if (at % 3 != 0) want.push_back(at);
  }
  std::unique_lock<std::mutex> lock(mu);
  go = true;
  cv.notify_all();
  cv.wait(lock, [&] { return order.size() == want.size(); });
  EXPECT_EQ(order, want);
}

// The timer thread is woken only for a timer due before its own next
// wake-up, and that is never more than a second away while timers wait: a
// timer due later than it fires in time all the same, and one due earlier
// is never left to wait for it.
TEST(SystemClock, EveryTimerFiresWhateverTheThreadSleepsFor) {
  Clock& clock = SystemClock();
  // Waits until the thread sleeps for the given time, or for any time
  // (which *at is then).
  auto sleepsFor = [](SteadyTime when) {
    return testsupport::WaitFor([&] { return SystemTimerThreadWakesAt() == when; });
  };
  auto asleep = [](SteadyTime* at) {
    return testsupport::WaitFor([&] {
      *at = SystemTimerThreadWakesAt();
      return *at != SteadyTime::min() && *at != SteadyTime::max();
    });
  };
  // Arms a timer and waits for it to fire; the limit is a safety net for
  // a timer that never would, not a measurement.
  auto fires = [&clock](SteadyTime when) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fired = done->get_future();
    Timer t = clock.At(when, [done] { done->set_value(); });
    return fired.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };

  // Asleep while a timer an hour off waits: it looks again within a second.
  Timer kept = clock.At(clock.Steady() + kHour, [] {});
  SteadyTime wakes;
  ASSERT_TRUE(asleep(&wakes));
  EXPECT_LE(wakes, clock.Steady() + kSecond);
  // Due after that wake-up, so armed without waking the thread.
  EXPECT_TRUE(fires(wakes + 200 * kMillisecond));
  // Due before it.
  ASSERT_TRUE(asleep(&wakes));
  EXPECT_TRUE(fires(clock.Steady() + kMillisecond));

  // Asleep for a timer that was stopped meanwhile, with nothing queued.
  ASSERT_TRUE(asleep(&wakes));
  EXPECT_TRUE(kept.Stop());
  EXPECT_TRUE(fires(clock.Steady() + kMillisecond));

  // Asleep with nothing queued and no time to wake at.
  ASSERT_TRUE(sleepsFor(SteadyTime::max()));
  EXPECT_TRUE(fires(clock.Steady() + kMillisecond));
}

}  // namespace
}  // namespace zevra::base::time
