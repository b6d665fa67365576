// Shared user and token records of the login flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/oauth2/idtoken/claims.h"

namespace lantora::oauth2::types {

// How a login is being decided: in the browser or silently from a refresh token.
enum class AuthMode { Interactive, NonInteractive };

// "interactive" or "non-interactive".
std::string_view AuthModeText(AuthMode mode);

// The normalised user. An absent list (nullopt) differs from a present but
// empty one: the provider's group check tells the two apart.
struct UserInfo {
  std::string Subject;                             // "sub"
  std::string Email;                               // "email"
  std::string Username;                            // "preferred_username"
  std::optional<std::vector<std::string>> Groups;  // "groups"
  std::optional<std::vector<std::string>> Roles;   // "roles"
};

// The token set of one code exchange or refresh. IDTokenClaims is null when
// no ID token was verified (manual OAuth 2.0 endpoints, GitHub).
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::chrono::system_clock::time_point Expiry{};
  std::string IDToken;
  std::shared_ptr<const idtoken::Claims> IDTokenClaims;
};

// Where a provider's OAuth 2.0 endpoints are. All empty (and style 0) means
// that OpenID Connect discovery from the issuer is used.
struct Endpoint {
  std::string AuthURL;
  std::string DeviceAuthURL;
  std::string TokenURL;
  // Client authentication at the token endpoint: 0 auto, 1 request body,
  // 2 HTTP Basic header (the values of oauth2.auth-style).
  int64_t AuthStyle = 0;

  bool IsEmpty() const { return AuthURL.empty() && DeviceAuthURL.empty() && TokenURL.empty() && AuthStyle == 0; }
};

// What differs between identity providers at the relying party's set-up.
struct ProviderConfig {
  types::Endpoint Endpoint;
  // Extra parameters of every authorization request, in order.
  std::vector<std::pair<std::string, std::string>> AuthCodeOptions;
  // Used when oauth2.scopes is empty.
  std::vector<std::string> Scopes;
};

}  // namespace lantora::oauth2::types
