// Cancellation and deadlines for blocking work. A Context is a cheap handle;
// derived contexts end when their parent ends. Blocking waits take a Context
// and return when it ends (see StopToken for condition-variable waits).
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   platform::sync::MutexLock lock(mu_);                                // internal/platform/sync
//   if (!cv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(mu_) { return ready_; })) {
//     return Fail("wait for the answer: {}", *ctx.Err());              // ErrDeadlineExceeded / ErrCanceled
//   }
//   cancel();  // when done: ends ctx and its descendants, frees its timer
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/platform/context/clock.h"
#include "internal/platform/errors/error.h"

namespace lantora {

// The errors a context ends with: cancelled, or its deadline passed.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Thread safety: a Context is a value; copies may be used from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background never ends.
  static Context Background();

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once the context has ended.
  std::optional<Error> Err() const;
  // The cause given to the cancel function, else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Stops when the context ends: use with condition_variable_any::wait(lock,
  // token, pred) or std::stop_callback.
  std::stop_token StopToken() const;

  // Blocks until the context ends or `until` passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const;

  struct Node;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline,
                                                     const lantora::Clock& clock);
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Ends the context it came from (and its descendants). Calling it again does
// nothing; the first cause is kept.
// Thread safety: may be called from any thread, also concurrently.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                                     const lantora::Clock& clock);
  explicit CancelFunc(std::shared_ptr<Context::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Context::Node> node_;
};

// Ends a context when the scope that made it ends, on every path out:
//   auto [ctx, cancel] = WithTimeout(parent, kTimeout);
//   CancelScope release(cancel);
class CancelScope {
 public:
  explicit CancelScope(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelScope() { cancel_(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelFunc cancel_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is read on clock (the real clock unless a test moves time);
// a tree of contexts keeps to one clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            const lantora::Clock& clock = lantora::Clock::Real());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout,
                                           const lantora::Clock& clock = lantora::Clock::Real());

// Sleeps for d unless ctx ends first; returns false when ctx ended.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace lantora
