// Time as a dependency. Code that waits for time to pass (deadlines, time-outs)
// takes a Clock, so that a test can move time with a ManualClock instead of
// waiting for it. Clock::Real() is the monotonic clock, with one shared timer
// thread that runs the callbacks armed on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lantora {

// A callback armed on a clock. Stopping it keeps it from running if it has
// not started yet; it never waits for a running callback, so callbacks must
// reach their objects through weak references (or otherwise outlive them).
// Thread safety: Stop may be called from any thread, also from the callback.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<bool()> stop) : stop_(std::move(stop)) {}
  // True when the callback will not run because of this call.
  bool Stop();

 private:
  std::function<bool()> stop_;
};

// Thread safety: every member may be called from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once when Now() reaches at (on a thread of the clock's choosing);
  // fn must be short and must not block.
  virtual Timer AfterFunc(TimePoint at, std::function<void()> fn) const = 0;

  // The monotonic clock; never destroyed.
  static const Clock& Real();
};

// A clock that moves only when told to. Callbacks run on the thread that calls
// Advance, in the order they fall due; callbacks armed at or before Now() run
// at the next Advance (also Advance(0)).
// Thread safety: every member may be called from any thread.
class ManualClock : public Clock {
 public:
  ManualClock();
  TimePoint Now() const override;
  Timer AfterFunc(TimePoint at, std::function<void()> fn) const override;

  void Advance(Duration d);
  // Callbacks armed and not yet run or stopped.
  size_t Armed() const;
  // Waits in real time until at least n callbacks are armed: lets a test move
  // time only after the code under test has armed its timer.
  bool WaitArmed(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lantora
