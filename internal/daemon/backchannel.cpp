#include "internal/daemon/backchannel.h"

#include <algorithm>

namespace lantora::daemon {

namespace log = platform::log;
namespace backchannel = oauth2::backchannel;

Result<std::shared_ptr<backchannel::Receiver>> newBackchannelLogout(const log::Logger& logger,
                                                                    const config::Config& cfg,
                                                                    const platform::oidc::RelyingParty& rp,
                                                                    BackchannelDeps deps) {
  const auto& metadata = rp.Metadata();
  if (!rp.IsOIDC() || !metadata || !rp.KeySet()) {
    return Fail("oauth2.backchannel-logout.enabled requires an OpenID Connect provider found by discovery");
  }
  if (!metadata->BackchannelLogoutSupported) {
    logger.Warn(
        "the OpenID provider does not announce backchannel_logout_supported in its discovery document; logout "
        "tokens are received all the same",
        log::String("issuer", rp.Issuer()));
  }
  backchannel::VerifierConfig vc;
  // The ID tokens' own key set: one cache and one fetch schedule for the
  // provider's keys, whichever token meets a rotation first.
  vc.KeySet = rp.KeySet();
  vc.Issuer = rp.Issuer();
  vc.ClientID = cfg.OAuth2.Client.ID;
  // A jti must stay in the storage as long as its token passes the age
  // check, and the storage keeps nothing longer than oauth2.refresh.expires.
  vc.MaxAge = std::min<std::chrono::nanoseconds>(vc.MaxAge, cfg.OAuth2.Refresh.Expires);

  backchannel::ReceiverConfig rc;
  rc.Verifier = std::make_shared<backchannel::Verifier>(std::move(vc));
  rc.Replay = deps.replay ? std::move(deps.replay) : std::make_shared<replay::StorageCache>(std::move(deps.storage));
  rc.Revoker =
      deps.revoker ? std::move(deps.revoker) : std::make_shared<EnforcerSessionRevoker>(std::move(deps.enforcer));
  rc.Metrics = std::move(deps.metrics);
  logger.Info("back-channel logout receiver enabled", log::String("issuer", rp.Issuer()),
              log::String("path", "/oauth2/backchannel-logout"));
  return std::make_shared<backchannel::Receiver>(logger, std::move(rc));
}

}  // namespace lantora::daemon
