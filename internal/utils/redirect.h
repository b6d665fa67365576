// The redirect rule of the outgoing client that talks to the identity provider
// and the other services the daemon fetches from.
#pragma once

#include <span>

#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::utils {

const Error& ErrRedirectChangesHost();
const Error& ErrRedirectDowngradesHTTPS();

// Allows a redirect only to the host (port included) of the first request of
// the chain, never from https to anything else, and at most nine of them.
// previous lists the requests already made, oldest first.
Status CheckOAuth2ProviderRedirect(const platform::httpclient::Request& next,
                                   std::span<const platform::httpclient::Request> previous);

}  // namespace lantora::utils
