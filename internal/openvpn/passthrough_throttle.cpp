/*
 * Rate-limits repeated log events and failed logins. LoginThrottle keeps the same failures twice
 * under one mutex: a time-ordered deque that ages them out, and per-peer counts that spare Allowed
 * a scan. Wherever a deque entry is removed its count drops too, so the two agree. Allowed records
 * nothing; an attempt counts only once Failed is called.
 */
#include "internal/openvpn/passthrough_throttle.h"

#include <memory>
#include <utility>

#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

uint64_t BurstLog::Note(Clock::TimePoint now) {
  ++unlogged_;
  // With a 10 s interval, events at 0, 3, 5 and 12 s return 1, 0, 0 and 3.
  if (lastLogged_ && now - *lastLogged_ < interval_) return 0;
  lastLogged_ = now;
  return std::exchange(unlogged_, 0);
}

uint64_t BurstLog::TakeUnlogged() { return std::exchange(unlogged_, 0); }

void LoginThrottle::pruneLocked(Clock::TimePoint now) {
  while (!failures_.empty() && now - failures_.front().first >= limits_.window) {
    auto it = perPeer_.find(failures_.front().second);
    // Erasing a count at zero keeps the map from holding peers with no remembered failure.
    if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
    failures_.pop_front();
  }
}

bool LoginThrottle::Allowed(std::string_view peer) {
  platform::sync::MutexLock lock(mu_);
  pruneLocked(clock_->Now());
  if (failures_.size() >= limits_.total) return false;
  auto it = perPeer_.find(peer);
  return it == perPeer_.end() || it->second < limits_.perPeer;
}

void LoginThrottle::Failed(std::string_view peer) {
  platform::sync::MutexLock lock(mu_);
  const auto now = clock_->Now();
  pruneLocked(now);
  if (failures_.size() >= limits_.total) {
    // Forget the oldest: the memory stays bounded, the lock-out holds.
    auto it = perPeer_.find(failures_.front().second);
    if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
    failures_.pop_front();
  }
  failures_.emplace_back(now, std::string(peer));
  ++perPeer_[std::string(peer)];
}

void LoginThrottle::Delay(const Context& ctx) const {
  if (limits_.delay <= Clock::Duration::zero()) return;
  struct Wait {
    platform::sync::Mutex mu;
    platform::sync::CondVar cv;
    bool due LANTORA_GUARDED_BY(mu) = false;
  };
  auto wait = std::make_shared<Wait>();
  // The callback holds the state weakly, so a timer that fires after Delay has returned finds
  // nothing to touch.
  Timer timer = clock_->AfterFunc(clock_->Now() + limits_.delay, [weak = std::weak_ptr<Wait>(wait)] {
    if (auto w = weak.lock()) {
      {
        platform::sync::MutexLock lock(w->mu);
        w->due = true;
      }
      w->cv.NotifyAll();
    }
  });
  platform::sync::MutexLock lock(wait->mu);
  wait->cv.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(wait->mu) { return wait->due; });
  timer.Stop();
}

}  // namespace lantora::openvpn
