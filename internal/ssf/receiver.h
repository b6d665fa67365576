// The poll receiver (RFC 8936): fetches security events from the SSF
// transmitter, verifies each, hands session-revoked events to the handler
// and reports back which events were processed (acknowledged) and which were
// refused (with a SET error code). Events that failed for a passing reason
// stay unacknowledged, so the transmitter delivers them again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/log/logger.h"
#include "internal/ssf/discovery.h"
#include "internal/ssf/verifier.h"

namespace lantora::ssf {

// Deadline of one regular poll, its answer included.
inline constexpr std::chrono::seconds kPollTimeout{120};
// Longest poll answer read.
inline constexpr std::size_t kMaxPollResponseBytes = 16 << 20;
// Longest error answer read before the connection is closed.
inline constexpr std::size_t kMaxPollErrorBytes = 1 << 20;
// Caps of the back-off and of a transmitter's Retry-After.
inline constexpr std::chrono::minutes kMaxBackoff{5};
inline constexpr std::chrono::hours kMaxRetryAfter{1};
inline constexpr int kMaxBackoffExponent = 16;
// Refused and ignored event IDs remembered, to tell redeliveries.
inline constexpr std::size_t kRememberedSettledIDs = 10000;
// Deadline of the last acknowledging poll when the receiver stops.
inline constexpr std::chrono::seconds kFlushTimeout{5};

// The number of sessions an event revoked, and a failure (which leaves the
// event for redelivery). Both may be set.
struct HandleResult {
  int revoked = 0;
  Status status;
};

// Applies session-revoked events (the revocation enforcer).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual HandleResult HandleEvent(const Context& ctx, const Event& event) = 0;
};

// Counters of the receiver; outcome labels of SSFEvent: "revoked",
// "no_match", "replay", "ignored", "invalid", "error".
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void SSFEvent(std::string_view outcome) = 0;
  virtual void SSFPollError() = 0;
  virtual void SSFPollSucceeded(std::chrono::system_clock::time_point at) = 0;
};

// A refusal reported in "setErrs".
struct SetErr {
  std::string err;
  std::string description;

  bool operator==(const SetErr&) const = default;
};

struct ReceiverConfig {
  platform::httpclient::Client Client{nullptr};
  std::shared_ptr<ssf::Verifier> Verifier;
  std::shared_ptr<ssf::Handler> Handler;
  // May be null: nothing is counted.
  std::shared_ptr<ssf::Metrics> Metrics;
  std::shared_ptr<ssf::TokenSource> TokenSource;
  std::string Endpoint;
  std::chrono::nanoseconds Interval{std::chrono::seconds(30)};
  int64_t MaxEvents = 100;
  // The clock of the waits and deadlines, and the wall clock that
  // Retry-After dates are read against; tests replace them.
  const lantora::Clock* Clock = &lantora::Clock::Real();
  NowFunc Now;
};

// The answer to one poll.
struct PollResult {
  // Event ID to the SET text, in ascending ID order.
  std::map<std::string, std::string> sets;
  // Members of "sets" that are no SET text (not a JSON string): refused
  // one by one, with what is wrong with each.
  std::map<std::string, std::string> malformed;
  bool more_available = false;
};

// Event IDs already refused or ignored by this receiver, the most recent
// `capacity` of them: a transmitter that delivers them again is neither
// polled again at once nor logged at length every time.
class SettledIDs {
 public:
  explicit SettledIDs(std::size_t capacity) : capacity_(capacity) {}
  // True when id was not known yet (and is remembered now).
  bool Remember(const std::string& id);

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// Thread safety: Run executes on one thread, which alone touches the pending
// acknowledgements and refusals.
class Receiver {
 public:
  Receiver(platform::log::Logger logger, ReceiverConfig conf);

  // Polls, processes and waits until ctx ends, then sends what is still to
  // acknowledge or refuse. Always succeeds.
  Status Run(const Context& ctx);

 private:
  struct SETOutcome {
    bool settled = false;
    // Settled before: a replay of an applied event, or a refused or ignored
    // one delivered again.
    bool replay = false;
  };
  struct BatchOutcome {
    bool unsettled = false;
    int fresh = 0;
  };

  Result<PollResult> pollOnce(const Context& ctx);
  std::chrono::nanoseconds backoff(const lantora::Error& err, int failures);
  bool sleep(const Context& ctx, std::chrono::nanoseconds delay) const;
  BatchOutcome process(const Context& ctx, const std::map<std::string, std::string>& sets);
  SETOutcome processSET(const Context& ctx, const std::string& id, const std::string& set);
  // Refuses (or ignores) id; `again` when it was refused or ignored before,
  // which is then logged at debug level only.
  SETOutcome reject(const platform::log::Logger& logger, const std::string& id, const lantora::Error& err);
  SETOutcome ignore(const platform::log::Logger& logger, const std::string& id, std::string_view message,
                    const std::vector<platform::log::Attr>& attrs);
  SETOutcome handle(const Context& ctx, const platform::log::Logger& logger, const Event& event);
  void settle(const std::string& id, std::string_view outcome);
  void flush();
  std::chrono::system_clock::time_point now() const;

  platform::log::Logger logger_;
  std::map<std::string, SetErr> setErrs_;
  std::vector<std::string> ack_;
  SettledIDs settledBefore_{kRememberedSettledIDs};
  ReceiverConfig conf_;
};

}  // namespace lantora::ssf
