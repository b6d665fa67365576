// The Google provider: Google's OpenID Connect login, with the required
// groups resolved through the Cloud Identity API (direct or transitive
// membership).
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/oauth2/providers/provider.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::oauth2::providers::google {

inline constexpr std::string_view kAPIHost = "cloudidentity.googleapis.com";
inline constexpr std::string_view kGroupsReadOnlyScope =
    "https://www.googleapis.com/auth/cloud-identity.groups.readonly";

// More membership pages than this for one group ends the check with an error.
inline constexpr int kMaxPages = 1000;

class Provider final : public providers::Provider {
 public:
  Provider(config::Config conf, platform::httpclient::Client client)
      : generic_(std::move(conf)), client_(std::move(client)) {}

  Status CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                   const types::Tokens* tokens) const override;
  std::string GetName() const override { return "google"; }
  Result<types::ProviderConfig> GetProviderConfig() const override;
  Result<std::string> GetRefreshToken(const types::Tokens* tokens) const override;
  // The generic user; with required groups, Groups becomes the required
  // groups the user is a member of.
  Result<types::UserInfo> GetUser(const Context& ctx, const platform::log::Logger& logger, const types::Tokens* tokens,
                                  const types::UserInfo* given) const override;
  Result<types::Tokens> Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                const std::string& refreshToken, const std::string& nonce) const override;
  Status RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                            const std::string& refreshToken) const override;

 private:
  Result<bool> isMember(const Context& ctx, const std::string& token, const std::string& group,
                        const types::UserInfo& user) const;

  generic::Provider generic_;
  platform::httpclient::Client client_;
};

}  // namespace lantora::oauth2::providers::google
