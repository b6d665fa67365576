// What the management client is configured with: its own section, and the few
// settings of other sections that change what it sends OpenVPN.
#pragma once

#include "internal/config/config.h"

namespace lantora::openvpn {

struct Options {
  config::OpenVPN openvpn;
  // The login URL starts here (http.base-url).
  config::types::URL baseURL;
  // Silent re-authentication from a stored refresh token, keyed on the
  // session ID when refreshUseSessionID (oauth2.refresh.*).
  bool refresh = false;
  bool refreshUseSessionID = false;
  // The accepted username is pinned for the session (oauth2.refresh.validate-user).
  bool validateUser = false;
  // Clients without a browser get a text challenge (oauth2.device-authorization.enabled).
  bool deviceAuthorization = false;
  // The login state carries the client's address (something checks, shows or
  // logs it), and its port (log.vpn-client-ip).
  bool stateClientIP = false;
  bool stateClientPort = false;
  // Revocation through shared signals needs a real OpenVPN (ssf.enabled).
  bool ssf = false;
};

// The management client's view of a configuration.
Options OptionsFromConfig(const config::Config& conf);

}  // namespace lantora::openvpn
