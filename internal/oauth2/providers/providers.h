// Chooses the identity provider named by oauth2.provider.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/oauth2/providers/provider.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::oauth2::providers {

// "generic", "github" or "google", by exact name; anything else:
// "unknown oauth2 provider: %s".
Result<std::shared_ptr<Provider>> New(const Context& ctx, const config::Config& conf,
                                      const platform::httpclient::Client& httpClient);

}  // namespace lantora::oauth2::providers
