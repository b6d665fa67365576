// The back-channel logout receiver of one run: the provider's key set, the
// replay cache in the token storage, and the enforcer that ends the sessions.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/replay/replay.h"
#include "internal/revocation/enforcer.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::daemon {

// The enforcer as the receiver's session revoker: revocations with the
// back-channel logout as their source.
class EnforcerSessionRevoker final : public oauth2::backchannel::SessionRevoker {
 public:
  explicit EnforcerSessionRevoker(std::shared_ptr<revocation::Enforcer> enforcer) : enforcer_(std::move(enforcer)) {}
  oauth2::backchannel::RevokeOutcome RevokeSessions(const Context& ctx,
                                                    const sessionregistry::Identity& identity) override {
    auto r = enforcer_->Revoke(ctx, identity, revocation::Source::BackchannelLogout);
    return {r.revoked, r.status};
  }

 private:
  std::shared_ptr<revocation::Enforcer> enforcer_;
};

struct BackchannelDeps {
  std::shared_ptr<tokenstorage::Storage> storage;
  // The shared replay cache; null: one in storage.
  std::shared_ptr<replay::Cache> replay;
  // Ends the sessions (and shares the logout); null: the enforcer alone.
  std::shared_ptr<oauth2::backchannel::SessionRevoker> revoker;
  // The run's enforcer, the one the SSF receiver uses too.
  std::shared_ptr<revocation::Enforcer> enforcer;
  std::shared_ptr<oauth2::backchannel::Metrics> metrics;  // may be null
};

// The receiver for oauth2.backchannel-logout.enabled over the relying
// party's provider. Warns when discovery does not announce
// backchannel_logout_supported. Errors: a relying party without OpenID
// Connect discovery.
Result<std::shared_ptr<oauth2::backchannel::Receiver>> newBackchannelLogout(const platform::log::Logger& logger,
                                                                            const config::Config& cfg,
                                                                            const platform::oidc::RelyingParty& rp,
                                                                            BackchannelDeps deps);

}  // namespace lantora::daemon
