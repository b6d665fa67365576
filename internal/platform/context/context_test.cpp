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
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 4s);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(ContextTest, EarlierDeadlineArmedLaterStillFiresFirst) {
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
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds((i * 7 + t) % 500));
        switch (i % 3) {
          case 0:
            cancel();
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
  threads.clear();
  EXPECT_EQ(expired.load(), 4 * 667);
}

TEST(ContextTest, WaitUntilTimesOutWhenNotEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_TRUE(SleepFor(ctx, 1ms));
}

TEST(ContextTest, StopTokenWakesConditionVariableWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  bool woke = false;
  std::jthread waiter([&, token = ctx.StopToken()] {
    std::unique_lock lock(mu);
    cv.wait(lock, token, [] { return false; });
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace lantora
