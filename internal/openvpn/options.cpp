/*
 * Narrows the whole configuration to the management client's settings, each held by value in the
 * returned Options.
 */
#include "internal/openvpn/options.h"

namespace lantora::openvpn {

Options OptionsFromConfig(const config::Config& conf) {
  // Four settings feed stateClientIP: with VPNClientIP off, a non-empty Expression alone sets it,
  // while stateClientPort stays false.
  return {
      .openvpn = conf.OpenVPN,
      .baseURL = conf.HTTP.BaseURL,
      .refresh = conf.OAuth2.Refresh.Enabled,
      .refreshUseSessionID = conf.OAuth2.Refresh.UseSessionID,
      .validateUser = conf.OAuth2.Refresh.ValidateUser,
      .deviceAuthorization = conf.OAuth2.DeviceAuthorization.Enabled,
      .stateClientIP = conf.Log.VPNClientIP || conf.HTTP.Check.IPAddr || !conf.OAuth2.Validate.Expression.empty() ||
                       conf.HTTP.ConfirmLogin != config::types::ConfirmLogin::Never,
      .stateClientPort = conf.Log.VPNClientIP,
      .ssf = conf.SSF.Enabled,
  };
}

}  // namespace lantora::openvpn
