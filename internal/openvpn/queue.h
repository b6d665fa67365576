// A bounded FIFO between tasks: pushes wait for room, pops wait for an item,
// both give up when the given context ends or the queue is aborted/closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include "internal/platform/context/context.h"

namespace lantora::openvpn {

// Like std::condition_variable_any::wait(lock, stop, pred), on a plain
// condition variable: a notify after the notifier released the lock wakes
// the waiter without making it wait for a second, internal lock (which the
// _any variant holds while notifying). The stop callback takes the waiter's
// lock, so a stop cannot fall between the waiter's check and its sleep; the
// lock is released around registering and removing the callback, which may
// run at once or still be running.
template <typename Pred>
bool WaitUnlessStopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                       Pred pred) {
  if (pred()) return true;
  if (stop.stop_requested()) return false;
  std::mutex* mu = lock.mutex();
  lock.unlock();
  {
    std::stop_callback onStop(stop, [&] {
      std::lock_guard guard(*mu);
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !stop.stop_requested()) cv.wait(lock);
    lock.unlock();
  }
  lock.lock();
  return pred();
}

enum class QueueStatus { Ok, Closed, Canceled };

// Thread safety: every member may be called from any thread.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room. Closed when the queue was closed or aborted, Canceled
  // once ctx has ended.
  QueueStatus Push(T item, const Context& ctx) {
    std::unique_lock lock(mu_);
    auto stop = ctx.StopToken();
    bool ok = WaitUnlessStopped(cv_, lock, stop, [&] { return closed_ || aborted_ || items_.size() < capacity_; });
    if (closed_ || aborted_) return QueueStatus::Closed;
    // Also with room: a consumer that found the queue empty after the end of
    // ctx has left, and would never take the item.
    if (!ok || stop.stop_requested()) return QueueStatus::Canceled;
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_all();
    return QueueStatus::Ok;
  }

  // Adds the item only when there is room now; false otherwise (item kept).
  // A waiting Pop wakes only at the next Wake (or any other change): the
  // producer wakes consumers once for a whole batch.
  bool TryPushQuiet(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || aborted_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    return true;
  }
  void Wake() { cv_.notify_all(); }

  // Adds the item beyond the bound (work that must not wait, such as the
  // rest of one already taken); false once the queue is closed or aborted.
  bool PushAlways(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || aborted_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for an item; Closed once the queue is closed and drained.
  QueueStatus Pop(T& out, const Context& ctx) {
    std::unique_lock lock(mu_);
    bool ok = WaitUnlessStopped(cv_, lock, ctx.StopToken(), [&] { return closed_ || !items_.empty(); });
    if (!items_.empty() && ok) {
      out = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      cv_.notify_all();
      return QueueStatus::Ok;
    }
    return ok ? QueueStatus::Closed : QueueStatus::Canceled;
  }

  // No more items; pops drain what is left.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Pushes fail from now on; pops still drain.
  void Abort() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_all();
  }

 private:
  size_t capacity_;
  std::mutex mu_;  // guards items_, closed_ and aborted_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace lantora::openvpn
