// Turns a revoked identity into action on the OpenVPN side: every registered
// session of the identity loses its stored refresh state and, when its client
// is connected, is terminated through the management interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/sessionregistry/registry.h"
#include "internal/ssf/receiver.h"

namespace lantora::revocation {

using platform::log::Logger;

// Deletes the refresh state stored for a session so that it cannot come back
// silently (the oauth2 client implements it).
class RefreshStateRevoker {
 public:
  virtual ~RefreshStateRevoker() = default;
  virtual Status RevokeRefreshState(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry) = 0;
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

// Thread safety: holds no state of its own between calls; the registry,
// revoker and killer guard themselves. Calls come one at a time from the
// receiver, but concurrent calls are safe as well.
class Enforcer final : public ssf::Handler {
 public:
  // metrics may be null.
  Enforcer(Logger logger, const config::Config& conf, std::shared_ptr<sessionregistry::Registry> sessions,
           std::shared_ptr<RefreshStateRevoker> refreshState, std::shared_ptr<SessionKiller> killer,
           std::shared_ptr<Metrics> metrics);

  // Revokes every session of identity. An identity with a session ID revokes
  // that session ("session" scope); one without revokes all sessions of the
  // user ("user" scope), for SSF events only when ssf.user-level-revocation
  // allows it (a back-channel logout names the user it logs out).
  // Errors: "revocation has no subject" for a zero identity.
  RevokeResult Revoke(const Context& ctx, const sessionregistry::Identity& identity, Source source = Source::SSF);

  // Revoke of the identity the event's subject names.
  ssf::HandleResult HandleEvent(const Context& ctx, const ssf::Event& event) override;

 private:
  struct MatchResult {
    int matched = 0;
    int revoked = 0;
    std::vector<Error> failures;
  };

  MatchResult revokeMatching(const Context& ctx, const Logger& logger, const sessionregistry::Identity& identity);
  Status revokeEntry(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry);

  Logger logger_;
  bool userLevel_;
  std::shared_ptr<sessionregistry::Registry> sessions_;
  std::shared_ptr<RefreshStateRevoker> refreshState_;
  std::shared_ptr<SessionKiller> killer_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace lantora::revocation
