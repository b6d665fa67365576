// Chooses the identity provider named by oauth2.provider.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/oauth2/providers/provider.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::oauth2::providers {

// Errors: "unknown oauth2 provider: %s"; "github" and "google" are known
// names that this build does not offer yet: "oauth2 provider %s is not
// available in this build".
Result<std::shared_ptr<Provider>> New(const Context& ctx, const config::Config& conf,
                                      const platform::httpclient::Client& httpClient);

}  // namespace lantora::oauth2::providers
