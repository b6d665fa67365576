/*
 * Checks the lock types and condition variables from the outside: a second thread tries to take a
 * mutex, and its failure shows that the mutex is still held. The condition variable tests let a
 * helper thread set the condition or request a stop while the test waits, then check the wait's
 * result and that the lock is held again. The other tests probe a mutex within a lock's scope and
 * after its end.
 */
#include "internal/platform/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace lantora::platform::sync {
namespace {

using namespace std::chrono_literals;

// True when another thread cannot take mu now.
template <typename M>
bool HeldElsewhere(M& mu) {
  // The attempt needs a thread of its own, because try_lock on a std::mutex that the calling
  // thread already owns is undefined. join() comes before the read of taken, so the plain bool is
  // no data race.
  bool taken = false;
  std::jthread([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return !taken;
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set LANTORA_GUARDED_BY(mu) = false;
};

TEST(CondVarTest, WaitReturnsOnceThePredicateHoldsWithTheLockHeld) {
  Flag f;
  // May run before the wait starts. No wake-up is lost then, since Wait tests the predicate before
  // it sleeps.
  std::jthread setter([&] {
    MutexLock lock(f.mu);
    f.set = true;
    f.cv.NotifyAll();
  });
  MutexLock lock(f.mu);
  f.cv.Wait(lock, [&]() LANTORA_REQUIRES(f.mu) { return f.set; });
  EXPECT_TRUE(f.set);
  EXPECT_TRUE(HeldElsewhere(f.mu));
}

TEST(CondVarTest, WaitsEndOnStopOrDeadlineWithTheConditionUnmet) {
  Flag f;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });  // before or during the wait: both end it
  MutexLock lock(f.mu);
  EXPECT_FALSE(f.cv.Wait(lock, stop.get_token(), [&]() LANTORA_REQUIRES(f.mu) { return f.set; }));
  EXPECT_FALSE(f.cv.WaitFor(lock, 1ms, [&]() LANTORA_REQUIRES(f.mu) { return f.set; }));
  // A default-constructed token has no stop state and can never be stopped, so the deadline alone
  // ends this wait.
  EXPECT_FALSE(f.cv.WaitUntil(lock, std::stop_token(), std::chrono::steady_clock::now() + 1ms,
                              [&]() LANTORA_REQUIRES(f.mu) { return f.set; }));
  EXPECT_TRUE(HeldElsewhere(f.mu));
}

TEST(PlainCondVarTest, WaitsEndOnTheConditionOrOnStopWithTheLockHeld) {
  Mutex mu;
  PlainCondVar cv;
  bool set = false;
  std::stop_source stop;
  {
    std::jthread stopper([&] { stop.request_stop(); });  // before or during the wait: both end it
    MutexLock lock(mu);
    EXPECT_FALSE(cv.Wait(lock, stop.get_token(), [&] { return set; }));
    EXPECT_TRUE(HeldElsewhere(mu));
  }
  std::jthread setter([&] {
    MutexLock lock(mu);
    set = true;
    cv.NotifyOne();
  });
  MutexLock lock(mu);
  // The temporary source lives until the whole expression ends and nobody requests its stop, so
  // only set can end this wait.
  EXPECT_TRUE(cv.Wait(lock, std::stop_source().get_token(), [&] { return set; }));
  EXPECT_TRUE(HeldElsewhere(mu));
}

TEST(MutexLockTest, UnlockAndLockWithinTheScopeAndReleaseAtItsEnd) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.Unlock();
    EXPECT_FALSE(HeldElsewhere(mu));
    lock.Lock();
    EXPECT_TRUE(HeldElsewhere(mu));
  }
  EXPECT_FALSE(HeldElsewhere(mu));
  {
    if (!mu.try_lock()) FAIL() << "a free mutex was not taken";
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_TRUE(HeldElsewhere(mu));
  }
  EXPECT_FALSE(HeldElsewhere(mu));
}

TEST(SharedMutexTest, ReadersShareAWriterExcludes) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    std::jthread([&] { ReaderLock second(mu); }).join();  // hangs if readers excluded each other
    EXPECT_TRUE(HeldElsewhere(mu));                       // no writer while a reader holds it
  }
  {
    WriterLock writer(mu);
    EXPECT_TRUE(HeldElsewhere(mu));
  }
  EXPECT_FALSE(HeldElsewhere(mu));
}

}  // namespace
}  // namespace lantora::platform::sync
