// The GitHub provider: GitHub's OAuth app endpoints (no ID token) and the
// user, organizations and teams from its REST API.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/oauth2/providers/provider.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::oauth2::providers::github {

// The fixed hosts: every API request and pagination link must name exactly
// kAPIHost over https without a port.
inline constexpr std::string_view kAPIHost = "api.github.com";
inline constexpr std::string_view kWebHost = "github.com";

// More pages than this in one list ends the walk with an error.
inline constexpr int kMaxPages = 1000;

class Provider final : public providers::Provider {
 public:
  Provider(config::Config conf, platform::httpclient::Client client)
      : generic_(std::move(conf)), client_(std::move(client)) {}

  Status CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                   const types::Tokens* tokens) const override;
  std::string GetName() const override { return "github"; }
  Result<types::ProviderConfig> GetProviderConfig() const override;
  // The access token: GitHub issues no refresh tokens.
  Result<std::string> GetRefreshToken(const types::Tokens* tokens) const override;
  // From the REST API; a given user-info record is ignored.
  Result<types::UserInfo> GetUser(const Context& ctx, const platform::log::Logger& logger, const types::Tokens* tokens,
                                  const types::UserInfo* given) const override;
  // No request: the stored access token comes back for GetUser to revalidate.
  Result<types::Tokens> Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                const std::string& refreshToken, const std::string& nonce) const override;
  Status RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                            const std::string& refreshToken) const override;

 private:
  generic::Provider generic_;
  platform::httpclient::Client client_;
};

// The URL check of every request and pagination link.
Status CheckAPIURL(std::string_view url);

struct PageLinks {
  std::string next;
  std::string last;
};

// The "next" and "last" URLs of a "Link" header (empty when absent).
PageLinks ParseLinkHeader(std::string_view header);

// The URL of the page after `current` ("" when there is none), from the
// answer's "Link" header.
Result<std::string> NextPageURL(std::string_view current, std::string_view linkHeader);

}  // namespace lantora::oauth2::providers::github
