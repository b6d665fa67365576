// A bounded FIFO between tasks: pushes wait for room, pops wait for an item,
// both give up when the given context ends or the queue is aborted/closed.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "internal/platform/context/context.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

enum class QueueStatus { Ok, Closed, Canceled };

// Thread safety: every member may be called from any thread.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room. Closed when the queue was closed or aborted, Canceled
  // once ctx has ended.
  QueueStatus Push(T item, const Context& ctx) {
    platform::sync::MutexLock lock(mu_);
    auto stop = ctx.StopToken();
    bool ok =
        cv_.Wait(lock, stop, [&]() LANTORA_REQUIRES(mu_) { return closed_ || aborted_ || items_.size() < capacity_; });
    if (closed_ || aborted_) return QueueStatus::Closed;
    // Also with room: a consumer that found the queue empty after the end of
    // ctx has left, and would never take the item.
    if (!ok || stop.stop_requested()) return QueueStatus::Canceled;
    items_.push_back(std::move(item));
    lock.Unlock();
    cv_.NotifyAll();
    return QueueStatus::Ok;
  }

  // Adds the item only when there is room now; false otherwise (item kept).
  // A waiting Pop wakes only at the next Wake (or any other change): the
  // producer wakes consumers once for a whole batch.
  bool TryPushQuiet(T& item) {
    platform::sync::MutexLock lock(mu_);
    if (closed_ || aborted_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    return true;
  }
  void Wake() { cv_.NotifyAll(); }

  // Adds the item beyond the bound (work that must not wait, such as the
  // rest of one already taken); false once the queue is closed or aborted.
  bool PushAlways(T item) {
    {
      platform::sync::MutexLock lock(mu_);
      if (closed_ || aborted_) return false;
      items_.push_back(std::move(item));
    }
    cv_.NotifyAll();
    return true;
  }

  // Waits for an item; Closed once the queue is closed and drained.
  QueueStatus Pop(T& out, const Context& ctx) {
    platform::sync::MutexLock lock(mu_);
    bool ok = cv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (!items_.empty() && ok) {
      out = std::move(items_.front());
      items_.pop_front();
      lock.Unlock();
      cv_.NotifyAll();
      return QueueStatus::Ok;
    }
    return ok ? QueueStatus::Closed : QueueStatus::Canceled;
  }

  // No more items; pops drain what is left.
  void Close() {
    {
      platform::sync::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  // Pushes fail from now on; pops still drain.
  void Abort() {
    {
      platform::sync::MutexLock lock(mu_);
      aborted_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  size_t capacity_;
  platform::sync::Mutex mu_;  // guards items_, closed_ and aborted_
  // An item, room, the close or the abort. Plain: a consumer woken after the
  // producer released mu_ need not wait for a second lock.
  platform::sync::PlainCondVar cv_;
  std::deque<T> items_ LANTORA_GUARDED_BY(mu_);
  bool closed_ LANTORA_GUARDED_BY(mu_) = false;
  bool aborted_ LANTORA_GUARDED_BY(mu_) = false;
};

}  // namespace lantora::openvpn
