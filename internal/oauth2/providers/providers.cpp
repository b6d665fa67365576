/*
 * Maps the configured provider name to an implementation by exact, case-sensitive comparison; the
 * context and HTTP client play no part in the choice.
 */
#include "internal/oauth2/providers/providers.h"

#include "internal/oauth2/providers/generic/generic.h"

namespace lantora::oauth2::providers {

Result<std::shared_ptr<Provider>> New(const Context& /*ctx*/, const config::Config& conf,
                                      const platform::httpclient::Client& /*httpClient*/) {
  const std::string& name = conf.OAuth2.Provider;
  if (name == "generic") return std::make_shared<generic::Provider>(conf);
  // Known names get their own error, distinct from a misspelt one.
  if (name == "github" || name == "google") return Fail("oauth2 provider {} is not available in this build", name);
  return Fail("unknown oauth2 provider: {}", name);
}

}  // namespace lantora::oauth2::providers
