#include "internal/base/sync/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace zevra::base::sync {
namespace {

using context::Background;
using context::WithCancel;
using time::FakeClock;
using time::kHour;
using time::kMillisecond;
using time::kSecond;

// A context that has ended already.
Context Ended() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

TEST(ThreadSlot, OneOfItsOwnPerThreadKeptForGood) {
  const size_t mine = ThreadSlot();
  EXPECT_EQ(ThreadSlot(), mine);
  std::vector<size_t> slots(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < slots.size(); ++i) {
    threads.emplace_back([&slots, i] {
      slots[i] = ThreadSlot();
      if (ThreadSlot() != slots[i]) slots[i] = SIZE_MAX;
    });
  }
  for (std::thread& t : threads) t.join();
  slots.push_back(mine);
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end()) << "two threads share a slot";
  EXPECT_NE(slots.back(), SIZE_MAX) << "a thread's slot changed";
}

TEST(TaskGroup, WaitsForTasksAndTheTasksTheyStart) {
  std::atomic<int> done{0};
  TaskGroup group;
  // Each task starts two more down to depth 4: 1 + 2 + 4 + 8 + 16 tasks.
  std::function<void(int)> spawn = [&](int depth) {
    done++;
    if (depth == 0) return;
    group.Go([&, depth] { spawn(depth - 1); });
    group.Go([&, depth] { spawn(depth - 1); });
  };
  group.Go([&] { spawn(4); });
  group.Wait();
  EXPECT_EQ(done.load(), 31);
  EXPECT_EQ(group.Running(), 0u);
  group.Wait();  // nothing left: returns at once
}

// A long-lived group (a server starting a task per connection) must not
// keep every thread it ever ran: an unjoined thread keeps its stack mapped.
TEST(TaskGroup, JoinsFinishedTasksAsNewOnesStart) {
  auto mappedKiB = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
    }
    return 0LL;
  };
  TaskGroup group;
  std::atomic<int> done{0};
  group.Go([&] { done++; });
  while (group.Running() != 0) std::this_thread::yield();
  const long long before = mappedKiB();
  for (int i = 0; i < 300; i++) {
    group.Go([&] { done++; });
    while (group.Running() != 0) std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), 301);
  // 300 kept threads would hold 300 stacks (8 MiB each by default).
  EXPECT_LT(mappedKiB() - before, 256 * 1024);
  group.Wait();
}

// Tasks that come one after another run on the thread the one before
// left waiting, not on a new thread each.
TEST(TaskGroup, ATaskTakesTheThreadAnEarlierTaskLeftWaiting) {
  thread_local int ranHere = 0;  // tasks this thread has run
  std::atomic<int> most{0};
  TaskGroup group;
  for (int i = 0; i < 20; i++) {
    group.Go([&] {
      const int n = ++ranHere;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
    });
    while (group.Running() != 0) std::this_thread::yield();
  }
  group.Wait();
  EXPECT_GE(most.load(), 2);
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<bool> finished{false};
  auto [ctx, cancel] = WithCancel(Background());
  {
    TaskGroup group;
    group.Go([&, c = ctx] {
      c.Wait();
      finished = true;
    });
    cancel();
  }
  EXPECT_TRUE(finished.load());
}

TEST(Kick, HoldsAtMostOneSignal) {
  Kick k;
  EXPECT_FALSE(k.TryWait());
  k.Signal();
  k.Signal();
  k.Signal();
  EXPECT_TRUE(k.TryWait());
  EXPECT_FALSE(k.TryWait());
  k.Signal();
  // A pending signal is taken even from an ended context; then it is gone.
  EXPECT_TRUE(k.Wait(Ended()));
  EXPECT_FALSE(k.Wait(Ended()));
}

TEST(Kick, WaitEndsWithSignalOrContext) {
  Kick k;
  std::thread signaller([&] { k.Signal(); });
  EXPECT_TRUE(k.Wait(Background()));
  signaller.join();

  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> got{-1};
  std::thread waiter([&, c = ctx] { got = k.Wait(c) ? 1 : 0; });
  cancel();
  waiter.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(Channel, QueuesInOrderAndBoundsTheQueue) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(Channel<int>(0).Capacity(), 1u);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.Send(Background(), "a"));
  ASSERT_TRUE(ch.Send(Background(), "b"));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(Background(), "c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, BlockedCallsWakeOnRoomCloseAndContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  // A sender waits for room.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Background(), 2)); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();

  // A receiver waits for a value, and wakes empty-handed on close.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  ch.Close();
  receiver.join();

  // A full channel's sender and an empty one's receiver give up with ctx.
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread s([&, c = ctx] { EXPECT_FALSE(full.Send(c, 9)); });
  std::thread r([&, c = ctx] { EXPECT_EQ(empty.Recv(c), std::nullopt); });
  cancel();
  s.join();
  r.join();
  EXPECT_EQ(full.Size(), 1u);
  EXPECT_FALSE(full.Send(Ended(), 9));
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(3);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  TaskGroup consumers;
  for (int i = 0; i < 3; i++) {
    consumers.Go([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        count++;
      }
    });
  }
  {
    TaskGroup producers;
    for (int p = 0; p < 4; p++) {
      producers.Go([&, p] {
        for (int i = 1; i <= 250; i++) ch.Send(Background(), p * 1000 + i);
      });
    }
  }
  ch.Close();
  consumers.Wait();
  EXPECT_EQ(count.load(), 1000);
  long want = 0;
  for (int p = 0; p < 4; p++) want += p * 1000 * 250 + 250 * 251 / 2;
  EXPECT_EQ(sum.load(), want);
}

TEST(Ticker, TicksAtTheSamePhaseAndHoldsOneTick) {
  FakeClock clock;
  Ticker t(10 * kSecond, clock);
  EXPECT_FALSE(t.Wait(Ended()));  // nothing yet
  clock.Advance(9 * kSecond);
  EXPECT_FALSE(t.Wait(Ended()));
  clock.Advance(kSecond);
  EXPECT_TRUE(t.Wait(Ended()));
  // Five periods pass unread: one tick waits, not five.
  clock.Advance(50 * kSecond);
  EXPECT_TRUE(t.Wait(Ended()));
  EXPECT_FALSE(t.Wait(Ended()));
  // The phase holds: ticks stay on multiples of the period from the start.
  clock.Advance(5 * kSecond);
  EXPECT_FALSE(t.Wait(Ended()));
  clock.Advance(5 * kSecond);
  EXPECT_TRUE(t.Wait(Ended()));
  EXPECT_EQ(clock.Waiting(), 1u);  // one timer armed, no pile-up
}

TEST(Ticker, WaiterWakesOnTickAndOnStop) {
  FakeClock clock;
  Ticker t(time::kMinute, clock);
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = t.Wait(Background()) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(time::kMinute);
  waiter.join();
  EXPECT_EQ(got.load(), 1);

  std::thread stopped([&] { got = t.Wait(Background()) ? 1 : 0; });
  t.Stop();
  stopped.join();
  EXPECT_EQ(got.load(), 0);
  clock.Advance(10 * time::kMinute);
  EXPECT_FALSE(t.Wait(Ended()));
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST(Ticker, ResetStartsAgainWithTheNewPeriod) {
  FakeClock clock;
  Ticker t(10 * kSecond, clock);
  clock.Advance(8 * kSecond);
  t.Reset(3 * kSecond);
  clock.Advance(2 * kSecond);  // the old tick at 10 s is gone
  EXPECT_FALSE(t.Wait(Ended()));
  clock.Advance(kSecond);
  EXPECT_TRUE(t.Wait(Ended()));
  t.Stop();
  t.Reset(kSecond);  // a stopped ticker starts again
  clock.Advance(kSecond);
  EXPECT_TRUE(t.Wait(Ended()));
  EXPECT_EQ(clock.Waiting(), 1u);

  Ticker never(time::Duration(), clock);
  clock.Advance(kHour);
  EXPECT_FALSE(never.Wait(Background()));  // returns: it is stopped
}

TEST(Ticker, TicksOnTheSystemClock) {
  Ticker t(kMillisecond);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(t.Wait(Background()));
}

TEST(TimerService, CallsWhenDueUnlessStopped) {
  FakeClock clock;
  TimerService service(clock);
  std::atomic<int> a{0}, b{0};
  TimerHandle ha = service.AfterFunc(5 * kSecond, [&] { a++; });
  TimerHandle hb = service.AfterFunc(5 * kSecond, [&] { b++; });
  EXPECT_TRUE(ha.Pending());
  clock.Advance(4 * kSecond);
  service.Flush();
  EXPECT_EQ(a.load(), 0);
  EXPECT_TRUE(hb.Stop());
  EXPECT_FALSE(hb.Stop());
  clock.Advance(kSecond);
  service.Flush();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  EXPECT_FALSE(ha.Pending());
  EXPECT_FALSE(ha.Stop());  // it ran
  EXPECT_FALSE(TimerHandle().Stop());
}

TEST(TimerService, CloseStopsPendingCallsAndRefusesNewOnes) {
  FakeClock clock;
  std::atomic<int> runs{0};
  TimerHandle h;
  {
    TimerService service(clock);
    h = service.AfterFunc(kSecond, [&] { runs++; });
    service.Close();
    TimerHandle late = service.AfterFunc(kSecond, [&] { runs++; });
    EXPECT_FALSE(late.Pending());
    clock.Advance(kHour);
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(h.Stop());  // already stopped by Close
}

TEST(TimerService, StopRacingTheCallIsDecidedOnce) {
  TimerService service;
  constexpr int kCalls = 200;
  std::vector<std::atomic<int>> runs(kCalls);
  std::vector<TimerHandle> handles;
  for (int i = 0; i < kCalls; i++) {
    handles.push_back(service.AfterFunc(i % 3 == 0 ? time::Duration() : kMillisecond, [&, i] { runs[i]++; }));
  }
  std::vector<bool> stopped(kCalls);
  for (int i = 0; i < kCalls; i++) stopped[i] = handles[i].Stop();
  // Give every call that was not stopped time to be made.
  for (int i = 0; i < kCalls; i++) {
    while (!stopped[i] && runs[i].load() == 0) std::this_thread::yield();
  }
  service.Flush();
  for (int i = 0; i < kCalls; i++) EXPECT_EQ(runs[i].load(), stopped[i] ? 0 : 1) << i;
}

TEST(TimerService, SlowCallHoldsUpNoOtherTimer) {
  TimerService service;
  auto [ctx, cancel] = context::WithTimeout(Background(), kMillisecond);
  Kick done;
  // The call waits for a deadline kept by the clock's timer thread, which
  // would never come if calls ran on that thread.
  service.AfterFunc(time::Duration(), [&, c = ctx] {
    c.Wait();
    done.Signal();
  });
  EXPECT_TRUE(done.Wait(Background()));
  EXPECT_TRUE(Is(ctx.Err(), context::ErrDeadlineExceeded));
  cancel();
}

TEST(TimerService, ProcessWideAfterFunc) {
  Kick done;
  AfterFunc(kMillisecond, [&] { done.Signal(); });
  EXPECT_TRUE(done.Wait(Background()));
}

}  // namespace
}  // namespace zevra::base::sync
