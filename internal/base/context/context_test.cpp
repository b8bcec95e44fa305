#include "internal/base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/time/timers.h"

namespace zevra::base::context {
namespace {

using time::FakeClock;
using time::kHour;
using time::kMillisecond;
using time::kSecond;

inline const Key<std::string> kName("name");
inline const Key<int> kCount("count");
inline const Key<std::string> kOther("other");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(kMillisecond));
  EXPECT_FALSE(Context().Done());
  AfterFuncHandle h = AfterFunc(bg, [] { FAIL() << "background ran an AfterFunc"; });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kName, std::string("x")));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(parent.Err().ok());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_late();
  cancel_late();  // twice is harmless
  cancel_sibling();
  cancel_grandchild();
}

TEST(Context, ChildWhoseHandlesAreGoneStillEndsWithItsParent) {
  auto [parent, cancel] = WithCancel(Background());
  std::atomic<int> ran{0};
  {
    auto [child, drop] = WithCancel(parent);
    AfterFunc(child, [&] { ran++; });
  }
  cancel();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&, c = ctx] {
      c.Wait();
      woke++;
    });
  }
  std::thread canceller([c = cancel] { c(); });
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(ctx.WaitFor(kHour));  // returns at once: already ended
}

TEST(Context, DeadlineFiresOnTheClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now().Add(5 * kSecond));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock.Advance(4 * kSecond);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(kSecond);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  // Cancelling afterwards does not change why it ended.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel_child();
}

TEST(Context, CancelBeforeDeadlineStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), kHour, clock);
  EXPECT_EQ(clock.Waiting(), 1u);
  cancel();
  EXPECT_EQ(clock.Waiting(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  clock.Advance(2 * kHour);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 10 * kSecond, clock);
  auto [later, cancel_later] = WithTimeout(parent, kHour, clock);
  auto [sooner, cancel_sooner] = WithTimeout(parent, 2 * kSecond, clock);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(*sooner.Deadline(), clock.Now().Add(2 * kSecond));

  clock.Advance(2 * kSecond);
  EXPECT_TRUE(Is(sooner.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(later.Done());
  clock.Advance(8 * kSecond);
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  cancel_parent();
  cancel_later();
  cancel_sooner();
}

TEST(Context, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.Now().Add(-kSecond), clock);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  auto [zero, cancel_zero] = WithTimeout(Background(), time::Duration(), clock);
  EXPECT_TRUE(zero.Done());
  cancel();
  cancel_zero();
}

TEST(Context, SystemClockDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond);
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

// A deadline of the system clock is seen by every way of looking at the
// context and at those below it, the parent's deciding for a child whose
// own is later; an AfterFunc runs at it without anyone looking, and one
// registered after it runs at once. Cancelling afterwards does not change
// why they ended.
TEST(Context, SystemClockDeadlineSeenWhereverItIsLookedAt) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond);
  auto [child, cancel_child] = WithCancel(ctx);
  auto [later, cancel_later] = WithTimeout(ctx, kHour);
  Context value = WithValue(later, kName, std::string("x"));
  auto [watcher, cancel_watcher] = WithCancel(ctx);
  std::promise<void> fired;
  AfterFunc(watcher, [&] { fired.set_value(); });
  // Bounded, so that a deadline nobody times fails here instead of hanging.
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(watcher.Done());

  EXPECT_TRUE(value.WaitFor(60 * kSecond));
  for (const Context* c : {&ctx, &child, &later, &value}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrDeadlineExceeded));
  }
  int late = 0;
  AfterFuncHandle h = AfterFunc(later, [&] { late++; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(h.Stop());
  auto [born_late, cancel_born_late] = WithCancel(child);
  EXPECT_TRUE(Is(born_late.Err(), ErrDeadlineExceeded));

  cancel_born_late();
  cancel_later();
  cancel_child();
  cancel();
  cancel_watcher();
  for (const Context* c : {&ctx, &child, &later, &value, &born_late}) EXPECT_TRUE(Is(c->Err(), ErrDeadlineExceeded));
}

// A deadline of the system clock that nothing is to run at takes no place
// on the timer thread; the first AfterFunc gives it one, and the cancel
// takes it away.
TEST(Context, SystemClockDeadlineTimedOnlyForAnAfterFunc) {
  const size_t before = time::QueuedSystemTimers();
  auto [ctx, cancel] = WithTimeout(Background(), kHour);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(time::QueuedSystemTimers(), before);
  AfterFunc(ctx, [] {});
  AfterFunc(ctx, [] {});
  EXPECT_EQ(time::QueuedSystemTimers(), before + 1);
  cancel();
  EXPECT_EQ(time::QueuedSystemTimers(), before);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  cancel_child();
}

TEST(Context, ValuesAreTypedAndScoped) {
  Context a = WithValue(Background(), kName, std::string("alice"));
  Context b = WithValue(a, kCount, 3);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kName, std::string("bob"));

  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "alice");
  EXPECT_EQ(*c.Value(kCount), 3);
  EXPECT_EQ(*d.Value(kName), "bob");   // the nearest wins
  EXPECT_EQ(*a.Value(kName), "alice");  // the parent is untouched
  EXPECT_EQ(a.Value(kCount), nullptr);
  EXPECT_EQ(d.Value(kOther), nullptr);  // another key of the same type
  EXPECT_EQ(Background().Value(kName), nullptr);

  // Value contexts end with the context they stand on.
  cancel();
  EXPECT_TRUE(d.Done());
  EXPECT_FALSE(a.Done());
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  FakeClock clock;
  auto [timed, stop] = WithTimeout(WithValue(Background(), kName, std::string("alice")), kSecond, clock);
  Context kept = WithoutCancel(timed);
  Context below = WithValue(kept, kCount, 3);
  stop();
  ASSERT_TRUE(timed.Done());
  EXPECT_FALSE(kept.Done());
  EXPECT_FALSE(below.Done());
  EXPECT_TRUE(kept.Err().ok());
  EXPECT_FALSE(kept.Deadline().has_value());
  ASSERT_NE(below.Value(kName), nullptr);
  EXPECT_EQ(*below.Value(kName), "alice");
  // A child of it ends on its own cancel as any other.
  auto [child, cancel] = WithCancel(kept);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(kept.Done());
}

TEST(Context, AfterFuncRunsOnceWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0}, stopped_runs{0};
  AfterFuncHandle h = AfterFunc(ctx, [&] { runs++; });
  AfterFuncHandle s = AfterFunc(ctx, [&] { stopped_runs++; });
  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(s.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stopped_runs.load(), 0);
  EXPECT_FALSE(h.Stop());  // it ran

  // On an ended context it runs at once.
  int late = 0;
  AfterFuncHandle l = AfterFunc(ctx, [&] { late++; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(l.Stop());
  EXPECT_FALSE(AfterFuncHandle().Stop());
}

TEST(Context, AfterFuncMayCancelAndRegisterWhileRunning) {
  auto [a, cancel_a] = WithCancel(Background());
  auto [b, cancel_b] = WithCancel(Background());
  std::atomic<int> inner{0};
  // fn ends another context and registers on it: no lock is held.
  AfterFunc(a, [&, cb = cancel_b, bb = b] {
    cb();
    AfterFunc(bb, [&] { inner++; });
  });
  cancel_a();
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(inner.load(), 1);
}

TEST(Context, ConcurrentCancelsRunAfterFuncOnce) {
  for (int round = 0; round < 50; round++) {
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [ctx, cancel] = WithCancel(parent);
    std::atomic<int> runs{0};
    AfterFunc(ctx, [&] { runs++; });
    std::thread t1([c = cancel] { c(); });
    std::thread t2([c = cancel_parent] { c(); });
    t1.join();
    t2.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(Context, SleepFollowsTheClockAndTheContext) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = Sleep(Background(), 30 * kSecond, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(30 * kSecond);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread interrupted([&, c = ctx] { result = Sleep(c, kHour, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  interrupted.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.Waiting(), 0u);  // its timer went with it
  EXPECT_FALSE(Sleep(ctx, kSecond, clock));
}

// The guard ends its child on the way out of the block, early returns
// included, and never reaches up to the parent.
TEST(Context, ScopedEndsItsChildWithTheBlock) {
  auto [parent, cancel_parent] = WithCancel(Background());
  Context seen;
  // A copy: a lambda may not name a structured binding under clang 14.
  auto leave = [&, parent = parent](bool early) {
    Scoped child(WithCancel(parent));
    seen = child;
    EXPECT_FALSE(seen.Done());
    if (early) return;
    child.Cancel();
    EXPECT_TRUE(child.ctx().Done());
  };
  leave(true);
  EXPECT_TRUE(seen.Done());
  EXPECT_TRUE(errors::Is(seen.Err(), ErrCanceled));
  leave(false);
  EXPECT_TRUE(seen.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, ErrorsWrapLikeAnyOther) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error wrapped = format::Errorf("read frame: %w", ctx.Err());
  EXPECT_TRUE(Is(wrapped, ErrCanceled));
  EXPECT_FALSE(Is(wrapped, ErrDeadlineExceeded));
  EXPECT_EQ(wrapped.message(), "read frame: context canceled");
}

}  // namespace
}  // namespace zevra::base::context
