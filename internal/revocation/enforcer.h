// Turns a revoked identity into action on the OpenVPN side: every registered
// session of the identity loses its stored refresh state and, when its client
// is connected, is terminated through the management interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"
#include "internal/sessionregistry/registry.h"
#include "internal/ssf/receiver.h"

namespace lantora::revocation {

using platform::log::Logger;

// Time-out of one token revocation at the provider.
inline constexpr std::chrono::seconds kProviderRevocationTimeout{10};
// A session counts as authenticated after a revocation only this long after
// the revocation's time: event times have whole seconds, the transmitter's
// clock is not ours, and the provider may have authenticated the user a
// while before the login completed here. Ending a session too many is the
// lesser fault.
inline constexpr std::chrono::minutes kAuthenticatedAfterAllowance{1};
// Provider revocations queued at most; more are dropped (and logged): their
// records are deleted already.
inline constexpr std::size_t kMaxQueuedProviderRevocations = 10000;

// Deletes the refresh state stored for a session so that it cannot come back
// silently (the oauth2 client implements it).
class RefreshStateRevoker {
 public:
  // What is left to do at the identity provider once the local record is
  // gone (revoking its refresh token there); empty when nothing is.
  using ProviderRevocation = std::function<void(const Context&)>;

  virtual ~RefreshStateRevoker() = default;
  virtual Status RevokeRefreshState(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry) = 0;
  // Deletes the local record now and hands back the provider's part, which
  // the enforcer runs in the background. By default both happen now.
  virtual Result<ProviderRevocation> DeleteRefreshState(const Context& ctx, const Logger& logger,
                                                        const sessionregistry::Entry& entry) {
    if (auto st = RevokeRefreshState(ctx, logger, entry); !st) return Fail(st.error());
    return ProviderRevocation();
  }
};

// Terminates a connected OpenVPN client (the management client implements it).
class SessionKiller {
 public:
  virtual ~SessionKiller() = default;
  virtual Status KillClient(const Context& ctx, const Logger& logger, uint64_t cid) = 0;
};

// What asked for a revocation: a Shared Signals event or a back-channel
// logout of the OpenID provider.
enum class Source { SSF, BackchannelLogout };

// The metrics label of a source: "ssf" or "backchannel_logout".
std::string_view SourceLabel(Source source);

// Where revocations are counted; the metrics registry implements it.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // source is SourceLabel's text; scope is "session" or "user".
  virtual void SessionsRevoked(std::string_view source, std::string_view scope, uint64_t count) = 0;
};

// The number of sessions revoked, and the failures of the others joined (one
// per line). Both may be set: some sessions revoked while others failed.
using RevokeResult = ssf::HandleResult;

// Each session is ended first (the client killed, its record deleted); the
// revocation of its refresh token at the provider follows in the background,
// each with its own time-out, so that a slow provider delays no kill.
//
// Thread safety: the registry, revoker and killer guard themselves; the
// background queue has its own lock. Calls come one at a time from the
// receiver, but concurrent calls are safe as well.
class Enforcer final : public ssf::Handler {
 public:
  // metrics may be null.
  Enforcer(Logger logger, const config::Config& conf, std::shared_ptr<sessionregistry::Registry> sessions,
           std::shared_ptr<RefreshStateRevoker> refreshState, std::shared_ptr<SessionKiller> killer,
           std::shared_ptr<Metrics> metrics);
  // Cancels the provider revocations still queued or running.
  ~Enforcer() override;
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Revokes every session of identity. An identity with a session ID revokes
  // that session ("session" scope); one without revokes all sessions of the
  // user ("user" scope), for SSF events only when ssf.user-level-revocation
  // allows it (a back-channel logout names the user it logs out).
  // Errors: "revocation has no subject" for a zero identity.
  // With issued_at (when the revocation was decided), sessions authenticated
  // more than kAuthenticatedAfterAllowance after it are left alone: a late or
  // redelivered event must not end the session the user opened after it.
  RevokeResult Revoke(const Context& ctx, const sessionregistry::Identity& identity, Source source = Source::SSF,
                      std::optional<std::chrono::system_clock::time_point> issued_at = std::nullopt);

  // Revoke of the identity the event's subject names, as of the event's
  // "event_timestamp" (or its "iat" without one).
  ssf::HandleResult HandleEvent(const Context& ctx, const ssf::Event& event) override;

  // Waits until the background queue is empty (or the time-out passed);
  // for tests and an orderly stop.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

 private:
  struct MatchResult {
    int matched = 0;
    int revoked = 0;
    std::vector<Error> failures;
  };

  MatchResult revokeMatching(const Context& ctx, const Logger& logger, const sessionregistry::Identity& identity,
                             std::optional<std::chrono::system_clock::time_point> issued_at);
  Status revokeEntry(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry);

  void runInBackground(RefreshStateRevoker::ProviderRevocation job, const Logger& logger);
  void backgroundLoop(const std::stop_token& stop);

  Logger logger_;
  bool userLevel_;
  std::shared_ptr<sessionregistry::Registry> sessions_;
  std::shared_ptr<RefreshStateRevoker> refreshState_;
  std::shared_ptr<SessionKiller> killer_;
  std::shared_ptr<Metrics> metrics_;

  mutable platform::sync::Mutex bgMu_;
  mutable platform::sync::CondVar bgCV_;  // a job was queued or finished
  std::deque<RefreshStateRevoker::ProviderRevocation> bgQueue_ LANTORA_GUARDED_BY(bgMu_);
  bool bgBusy_ LANTORA_GUARDED_BY(bgMu_) = false;
  std::pair<Context, CancelFunc> bgStop_;
  std::jthread bg_;
};

}  // namespace lantora::revocation
