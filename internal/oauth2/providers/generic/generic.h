// The generic OpenID Connect provider: discovery from the issuer (or the
// operator's endpoints), the user from the verified ID-token claims, and the
// group check against oauth2.validate.groups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/oauth2/providers/provider.h"

namespace lantora::oauth2::providers::generic {

class Provider final : public providers::Provider {
 public:
  explicit Provider(config::Config conf) : conf_(std::move(conf)) {}

  Status CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                   const types::Tokens* tokens) const override;
  std::string GetName() const override { return "generic"; }
  Result<types::ProviderConfig> GetProviderConfig() const override;
  Result<std::string> GetRefreshToken(const types::Tokens* tokens) const override;
  Result<types::UserInfo> GetUser(const Context& ctx, const platform::log::Logger& logger, const types::Tokens* tokens,
                                  const types::UserInfo* given) const override;
  Result<types::Tokens> Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                const std::string& refreshToken, const std::string& nonce) const override;
  Status RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                            const std::string& refreshToken) const override;

  const config::Config& Config() const { return conf_; }

 private:
  config::Config conf_;
};

// CheckGroups is the group check every provider shares: no required groups
// pass; an absent list fails with "missing claim: groups"; otherwise one of
// the required groups must be among the user's.
Status CheckGroups(const std::vector<std::string>& required, const types::UserInfo& user);

using providers::ListClaim;

}  // namespace lantora::oauth2::providers::generic
