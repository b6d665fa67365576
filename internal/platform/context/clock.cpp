#include "internal/platform/context/clock.h"

#include <map>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/platform/sync/mutex.h"

namespace lantora {

bool Timer::Stop() { return stop_ ? stop_() : false; }

namespace {

// Due time, then a sequence number that keeps equal times apart.
using TimerKey = std::pair<Clock::TimePoint, uint64_t>;

// One thread runs the callbacks of the real clock. Stopped timers take their
// entry out, so short operations with long time-outs leave nothing behind.
// The thread is woken only for a callback due before the time it already
// sleeps until; when its entries are gone it keeps sleeping until the time it
// had planned, so a stream of operations that each arm and stop a time-out of
// the same length costs no wake-up at all.
class TimerThread {
 public:
  // Never destroyed: timers may be stopped during static destruction.
  static TimerThread& instance() {
    static TimerThread* timer = new TimerThread();
    return *timer;
  }

  TimerKey add(Clock::TimePoint at, std::function<void()> fn) {
    bool wake = false;
    TimerKey key;
    {
      platform::sync::MutexLock lock(mu_);
      key = TimerKey{at, next_++};
      due_.emplace(key, std::move(fn));
      wake = at < wakeAt_;
    }
    if (wake) cv_.NotifyOne();
    return key;
  }

  bool remove(const TimerKey& key) {
    platform::sync::MutexLock lock(mu_);
    return due_.erase(key) > 0;
  }

 private:
  TimerThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  void loop(std::stop_token stop) {
    platform::sync::MutexLock lock(mu_);
    Clock::TimePoint planned = Clock::TimePoint::max();
    while (!stop.stop_requested()) {
      auto now = std::chrono::steady_clock::now();
      if (!due_.empty() && due_.begin()->first.first <= now) {
        auto fn = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        lock.Unlock();
        fn();
        fn = nullptr;  // may release objects whose destructors stop timers
        lock.Lock();
        continue;
      }
      if (!due_.empty()) planned = due_.begin()->first.first;
      if (planned <= now) planned = Clock::TimePoint::max();
      wakeAt_ = planned;
      auto earlier = [&]() LANTORA_REQUIRES(mu_) { return !due_.empty() && due_.begin()->first.first < wakeAt_; };
      if (planned == Clock::TimePoint::max()) {
        cv_.Wait(lock, stop, earlier);
      } else {
        cv_.WaitUntil(lock, stop, planned, earlier);
      }
      wakeAt_ = Clock::TimePoint::min();  // awake: Add need not wake it
    }
  }

  platform::sync::Mutex mu_;
  platform::sync::CondVar cv_;  // an entry due before wakeAt_ was added
  std::map<TimerKey, std::function<void()>> due_ LANTORA_GUARDED_BY(mu_);
  uint64_t next_ LANTORA_GUARDED_BY(mu_) = 0;
  Clock::TimePoint wakeAt_ LANTORA_GUARDED_BY(mu_) = Clock::TimePoint::min();
  std::jthread thread_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Timer AfterFunc(TimePoint at, std::function<void()> fn) const override {
    TimerKey key = TimerThread::instance().add(at, std::move(fn));
    return Timer([key] { return TimerThread::instance().remove(key); });
  }
};

}  // namespace

const Clock& Clock::Real() {
  static const RealClock* clock = new RealClock();
  return *clock;
}

struct ManualClock::State {
  mutable platform::sync::Mutex mu;
  mutable platform::sync::CondVar cv;  // a callback was armed
  TimePoint now LANTORA_GUARDED_BY(mu);
  uint64_t next LANTORA_GUARDED_BY(mu) = 0;
  std::map<TimerKey, std::function<void()>> due LANTORA_GUARDED_BY(mu);
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) { state_->now = std::chrono::steady_clock::now(); }

Clock::TimePoint ManualClock::Now() const {
  platform::sync::MutexLock lock(state_->mu);
  return state_->now;
}

Timer ManualClock::AfterFunc(TimePoint at, std::function<void()> fn) const {
  TimerKey key;
  {
    platform::sync::MutexLock lock(state_->mu);
    key = TimerKey{at, state_->next++};
    state_->due.emplace(key, std::move(fn));
  }
  state_->cv.NotifyAll();
  return Timer([weak = std::weak_ptr<State>(state_), key] {
    auto state = weak.lock();
    if (!state) return false;
    platform::sync::MutexLock lock(state->mu);
    return state->due.erase(key) > 0;
  });
}

void ManualClock::Advance(Duration d) {
  TimePoint until;
  {
    platform::sync::MutexLock lock(state_->mu);
    state_->now += d;
    until = state_->now;
  }
  for (;;) {
    std::function<void()> fn;
    {
      platform::sync::MutexLock lock(state_->mu);
      if (state_->due.empty() || state_->due.begin()->first.first > until) return;
      fn = std::move(state_->due.begin()->second);
      state_->due.erase(state_->due.begin());
    }
    fn();
  }
}

size_t ManualClock::Armed() const {
  platform::sync::MutexLock lock(state_->mu);
  return state_->due.size();
}

bool ManualClock::WaitArmed(size_t n, std::chrono::milliseconds timeout) const {
  platform::sync::MutexLock lock(state_->mu);
  return state_->cv.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(state_->mu) { return state_->due.size() >= n; });
}

}  // namespace lantora
