#include "internal/oauth2/providers/generic/generic.h"

namespace lantora::oauth2::providers::generic {

Status CheckGroups(const std::vector<std::string>& required, const types::UserInfo& user) {
  if (required.empty()) return {};
  if (!user.Groups) return Fail("{}: groups", ErrMissingClaim());
  // One match is enough, and strings are compared exactly. With {"x","c"} required and {"B","c"}
  // present, "x" finds nothing and "c" passes. A present but empty list falls through to the error
  // below.
  for (const auto& want : required) {
    for (const auto& have : *user.Groups) {
      if (have == want) return {};
    }
  }
  return std::unexpected(ErrMissingRequiredGroup());
}

Status Provider::CheckUser(const Context& /*ctx*/, const state::State& /*state*/, const types::UserInfo& user,
                           const types::Tokens* /*tokens*/) const {
  return CheckGroups(conf_.OAuth2.Validate.Groups, user);
}

Result<types::ProviderConfig> Provider::GetProviderConfig() const {
  types::ProviderConfig pc;
  pc.Scopes = {"openid", "profile", "offline_access"};
  const bool auth = !conf_.OAuth2.Endpoints.Auth.IsEmpty();
  const bool token = !conf_.OAuth2.Endpoints.Token.IsEmpty();
  // The two flags differ when exactly one endpoint is configured. With neither set, pc.Endpoint
  // keeps its default value, which a caller can recognise as empty.
  if (auth != token) return Fail("both oauth2.endpoints.tokenUrl and oauth2.endpoints.authUrl are required");
  if (auth) {
    pc.Endpoint.AuthURL = conf_.OAuth2.Endpoints.Auth.String();
    pc.Endpoint.TokenURL = conf_.OAuth2.Endpoints.Token.String();
  }
  return pc;
}

Result<std::string> Provider::GetRefreshToken(const types::Tokens* tokens) const {
  if (tokens == nullptr) return Fail("no tokens provided");
  if (tokens->RefreshToken.empty()) return Fail(ErrNoRefreshToken());
  return tokens->RefreshToken;
}

Result<types::UserInfo> Provider::GetUser(const Context& /*ctx*/, const platform::log::Logger& logger,
                                          const types::Tokens* tokens, const types::UserInfo* given) const {
  types::UserInfo user = given != nullptr ? *given : types::UserInfo{};
  if (tokens == nullptr) return user;
  if (!tokens->IDTokenClaims) {
    if (given == nullptr) {
      if (!tokens->IDToken.empty()) {
        logger.Warn(
            "provider returned an ID token, but it was not parsed correctly. Validation of user data is not "
            "possible.");
      } else {
        logger.Warn("provider did not return an ID token. validation of user data is not possible.");
      }
    }
    return user;
  }
  const idtoken::Claims& claims = *tokens->IDTokenClaims;
  if (user.Subject.empty()) user.Subject = claims.Subject;
  if (user.Email.empty()) user.Email = claims.EMail;
  if (user.Username.empty()) user.Username = claims.PreferredUsername;
  if (!user.Groups) {
    LANTORA_ASSIGN_OR_RETURN(auto groups, ListClaim(claims.ClaimsMap, conf_.OAuth2.GroupsClaim));
    if (!groups && !conf_.OAuth2.Validate.Groups.empty()) {
      logger.Warn("provider did not return a groups claim. validation of groups is not possible.");
    }
    user.Groups = std::move(groups);
  }
  if (!user.Roles) {
    LANTORA_ASSIGN_OR_RETURN(auto roles, ListClaim(claims.ClaimsMap, "roles"));
    user.Roles = std::move(roles);
  }
  return user;
}

Result<types::Tokens> Provider::Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                        const std::string& refreshToken, const std::string& nonce) const {
  const auto mode = conf_.OAuth2.RefreshNonce;
  if (nonce.empty() || mode == config::types::OAuth2RefreshNonce::Empty) {
    auto tokens = rp.RefreshTokens(ctx, refreshToken, std::nullopt);
    if (!tokens) return Fail("error from token exchange via refresh token: {}", tokens.error());
    return TokensFromOIDC(*tokens);
  }
  if (mode == config::types::OAuth2RefreshNonce::Equal) {
    auto tokens = rp.RefreshTokens(ctx, refreshToken, nonce);
    if (!tokens) return Fail("error from token exchange via refresh token: {}", tokens.error());
    return TokensFromOIDC(*tokens);
  }
  // Auto: the login's nonce, or none (some providers put no nonce into
  // refreshed ID tokens). Decided on the one answer: a second exchange would
  // present a refresh token that a rotating provider has already replaced.
  auto tokens = rp.RefreshTokens(ctx, refreshToken, std::nullopt);
  if (!tokens) return Fail("error from token exchange via refresh token: {}", tokens.error());
  auto out = TokensFromOIDC(*tokens);
  if (!out) return out;
  if (out->IDTokenClaims && !out->IDTokenClaims->Nonce.empty() && out->IDTokenClaims->Nonce != nonce) {
    return Fail("error from token exchange via refresh token: {}: the refreshed ID token names another nonce",
                platform::oidc::ErrNonceMismatch());
  }
  return out;
}

Status Provider::RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                    const std::string& refreshToken) const {
  auto st = rp.RevokeToken(ctx, refreshToken, "refresh_token");
  // A provider without a revocation endpoint counts as success, since there is nothing to call.
  if (!st && !Is(st.error(), platform::oidc::ErrNoEndpoint()))
    return Fail("error revoke refresh token: {}", st.error());
  return {};
}

}  // namespace lantora::oauth2::providers::generic
