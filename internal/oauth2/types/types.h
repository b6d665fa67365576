// Shared user and token records of the login flow.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace lantora::oauth2::types
