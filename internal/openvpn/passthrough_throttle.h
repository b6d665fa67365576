// Limits for the pass-through socket's noisy or hostile peers: failed
// password exchanges, and log lines for events that repeat by the thousand.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

// Says when to log an event that may repeat many times: the first at once,
// then at most one line per interval, carrying the count since the last line.
// Thread safety: none; callers guard it.
class BurstLog {
 public:
  explicit BurstLog(Clock::Duration interval) : interval_(interval) {}
  // Counts one event at now; returns the count to log now, 0 to stay quiet.
  uint64_t Note(Clock::TimePoint now);
  // The events counted but not logged yet; they count as logged afterwards.
  uint64_t TakeUnlogged();

 private:
  Clock::Duration interval_;
  std::optional<Clock::TimePoint> lastLogged_;
  uint64_t unlogged_ = 0;
};

// Failed password exchanges. Each failure is answered only after a delay, and
// a peer with perPeer failures within the window, or all peers together with
// total failures, is turned away without a prompt until enough of them have
// left the window. At most `total` failures are remembered.
// Thread safety: every member may be called from any thread.
class LoginThrottle {
 public:
  struct Limits {
    Clock::Duration delay = std::chrono::seconds(1);
    size_t perPeer = 5;
    size_t total = 20;
    Clock::Duration window = std::chrono::minutes(1);
  };

  LoginThrottle(Limits limits, const Clock& clock) : limits_(limits), clock_(&clock) {}

  // Whether peer may try a password now.
  bool Allowed(std::string_view peer);
  // Counts a failure of peer.
  void Failed(std::string_view peer);
  // Waits the delay of one failure, or until ctx ends.
  void Delay(const Context& ctx) const;

  const Limits& limits() const { return limits_; }

 private:
  void pruneLocked(Clock::TimePoint now) LANTORA_REQUIRES(mu_);

  Limits limits_;
  const Clock* clock_;
  platform::sync::Mutex mu_;
  std::deque<std::pair<Clock::TimePoint, std::string>> failures_ LANTORA_GUARDED_BY(mu_);  // oldest first
  std::map<std::string, size_t, std::less<>> perPeer_ LANTORA_GUARDED_BY(mu_);
};

}  // namespace lantora::openvpn
