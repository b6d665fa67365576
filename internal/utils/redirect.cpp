/*
 * Decides whether a provider redirect may be followed, by comparing its target with the first
 * request of the chain and then limiting the chain's length.
 */
#include "internal/utils/redirect.h"

namespace lantora::utils {

namespace httpclient = platform::httpclient;

const Error& ErrRedirectChangesHost() {
  static const Error err = Error::New("oauth2 provider redirect changes host");
  return err;
}

const Error& ErrRedirectDowngradesHTTPS() {
  static const Error err = Error::New("oauth2 provider redirect downgrades HTTPS");
  return err;
}

Status CheckOAuth2ProviderRedirect(const httpclient::Request& next, std::span<const httpclient::Request> previous) {
  if (previous.empty()) return {};
  LANTORA_ASSIGN_OR_RETURN(auto first, httpclient::ParseURL(previous.front().url));
  LANTORA_ASSIGN_OR_RETURN(auto to, httpclient::ParseURL(next.url));
  // Measured against the first request, not the latest hop, so several small steps cannot add up
  // to another host.
  if (to.host != first.host) return Fail("{}: {} to {}", ErrRedirectChangesHost(), first.host, to.host);
  if (first.scheme == "https" && to.scheme != "https") {
    return Fail("{}: {} to {}", ErrRedirectDowngradesHTTPS(), first.scheme, to.scheme);
  }
  // Ten earlier requests are the limit: the eleventh is refused.
  if (previous.size() >= 10) return std::unexpected(httpclient::ErrTooManyRedirects());
  return {};
}

}  // namespace lantora::utils
