/*
 * Checks the ways a context ends (cancel, parent, scope exit, deadline) and that blocked waiters
 * notice. Tests that count timers use a ManualClock, whose time moves only through Advance, so the
 * number of armed timers is exact at each step. Waits that should be cut short get a generous
 * limit, which is there to turn a missed wake-up into a failed check.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lantora {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenWithCauseAndKeepsFirst) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());

  // Kept in a variable because Is compares identity: a second Error::New("reload") would not
  // match.
  Error reload = Error::New("reload");
  cancelParent(reload);
  cancelParent(Error::New("second"));
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(*parent.Cause(), reload));
  EXPECT_TRUE(Is(*child.Cause(), reload));
  EXPECT_FALSE(Context::Background().Done());
}

// The return value is computed before release is destroyed, so leave(false) reports a running
// context, while kept, which shares the same node, shows it ended after the call.
TEST(ContextTest, CancelScopeEndsTheContextOnEveryWayOut) {
  Context kept = Context::Background();
  auto leave = [&](bool early) -> bool {
    auto [ctx, cancel] = WithCancel(Context::Background());
    CancelScope release(cancel);
    kept = ctx;
    if (early) return true;
    return ctx.Done();
  };
  EXPECT_FALSE(leave(false));  // still running inside the scope
  EXPECT_TRUE(kept.Done());
  // Puts a fresh context into kept before returning early, so the next checks are not answered by
  // the one from the first call.
  leave(true);
  EXPECT_TRUE(kept.Done());
  EXPECT_TRUE(Is(*kept.Err(), ErrCanceled()));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
  std::atomic<bool> woke{false};
  // The hour is real time and the clock is manual, so within the test only the context's end can
  // make WaitFor return true.
  std::jthread waiter([&, c = ctx] { woke = c.WaitFor(1h); });
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());  // ended by the clock's callback, before Advance returned
  // Needed before reading woke: the waiter may have been released but not yet have stored its
  // result.
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));

  // One hour lies beyond the parent's 30s deadline, so the child keeps the parent's, and it is
  // already ended when it is returned.
  auto [child, c2] = WithTimeout(ctx, 1h, clock);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // A deadline equal to the present counts as passed.
  auto [past, c3] = WithDeadline(Context::Background(), clock.Now(), clock);
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, DeadlinesFireInTimeOrderAndCancelDisarms) {
  ManualClock clock;
  auto [slow, cancelSlow] = WithTimeout(Context::Background(), 1h, clock);
  auto [fast, cancelFast] = WithTimeout(Context::Background(), 20ms, clock);
  auto [gone, cancelGone] = WithTimeout(Context::Background(), 10ms, clock);
  EXPECT_EQ(clock.Armed(), 3u);
  cancelGone();
  EXPECT_EQ(clock.Armed(), 2u) << "an ended context leaves no timer behind";
  clock.Advance(20ms);
  EXPECT_TRUE(Is(*fast.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(*gone.Err(), ErrCanceled()));
  EXPECT_FALSE(slow.Done());
  { auto [dropped, unused] = WithTimeout(Context::Background(), 1s, clock); }
  // The one left is slow's. The dropped context lost both its handles at the closing brace, and
  // its node's destructor stopped the timer.
  EXPECT_EQ(clock.Armed(), 1u) << "a dropped context leaves no timer behind";
}

// The real clock's timer thread: an earlier deadline armed after a later one
// still fires first.
TEST(ContextTest, RealClockEarlierDeadlineArmedLaterFiresFirst) {
  auto [slow, cancelSlow] = WithTimeout(Context::Background(), 1h);
  auto [fast, cancelFast] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(fast.WaitFor(5s));
  EXPECT_TRUE(Is(*fast.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(slow.Done());
}

// Contexts with deadlines created, cancelled, dropped and expiring from
// several threads at once: every expiring one ends with the deadline error and
// nothing deadlocks (cancel and destruction take entries out of the timer
// while it is firing others).
TEST(ContextTest, DeadlinesRaceWithCancelAndDestruction) {
  std::vector<std::jthread> threads;
  std::atomic<int> expired{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Timeouts run from 0 to 499 microseconds. With i and t both 0 the deadline has passed
        // before WithTimeout returns, so the path that arms no timer is raced as well.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds((i * 7 + t) % 500));
        switch (i % 3) {
          case 0:
            cancel();
            // The deadline may win against cancel, so only Done is certain here, not which error
            // was recorded.
            EXPECT_TRUE(ctx.Done());
            break;
          case 1:
            if (ctx.WaitFor(5s) && Is(*ctx.Err(), ErrDeadlineExceeded())) ++expired;
            break;
          default:
            break;  // dropped while armed
        }
      }
    });
  }
  // Destroying the jthreads joins them, so expired is final when it is read.
  threads.clear();
  // The values of i with i % 3 == 1 are 1, 4, ... 1999, which is 667 for each of the 4 threads.
  EXPECT_EQ(expired.load(), 4 * 667);
}

// The passing of (real) time is what this test is about.
TEST(ContextTest, WaitUntilTimesOutWhenNotEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // The two results are opposites: WaitFor is true when the context ended, SleepFor when the full
  // time passed.
  EXPECT_TRUE(SleepFor(ctx, 1ms));
}

TEST(ContextTest, StopTokenWakesConditionVariableWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool waiting = false, woke = false;
  std::jthread waiter([&, token = ctx.StopToken()] {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, token, [] { return false; });
    woke = true;
  });
  {
    // Cancel only once the waiter is inside its wait (it released mu there).
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting; }));
  }
  cancel();
  // woke is a plain bool; the join orders the waiter's write before the read below.
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace lantora
