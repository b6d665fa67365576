// The identity-provider strategy of the login: default endpoints and scopes,
// how the normalised user is built from the tokens, the group check, and how
// refresh tokens are kept, used and revoked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/oauth2/types/types.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/state/state.h"

namespace lantora::oauth2::providers {

// Sentinels of the user checks, tested with Is().
const Error& ErrMissingClaim();          // "missing claim"
const Error& ErrMissingRequiredGroup();  // "missing required group"
const Error& ErrInvalidClaimType();      // "invalid claim type"
const Error& ErrNoRefreshToken();        // "no refresh token received from provider"

// TokensFromOIDC turns the relying party's token set into the login's, with
// the verified ID-token claims when there are some.
Result<types::Tokens> TokensFromOIDC(const platform::oidc::Tokens& tokens);

// ListClaim reads a claim that must be a list of strings or a single string
// (a list of that one value), from an ID token or a user-info answer. A
// missing claim or null gives nullopt. Errors wrap ErrInvalidClaimType.
Result<std::optional<std::vector<std::string>>> ListClaim(const boost::json::object& claims, std::string_view name);

// The JSON type of a value ("string", "number", ...), for error texts.
std::string_view JSONType(const boost::json::value& v);

// Providers hold no mutable state; every operation may run concurrently.
class Provider {
 public:
  virtual ~Provider() = default;

  // The admission check of the provider (the required groups).
  virtual Status CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                           const types::Tokens* tokens) const = 0;
  virtual std::string GetName() const = 0;
  virtual Result<types::ProviderConfig> GetProviderConfig() const = 0;
  // The token to store for silent re-authentication.
  virtual Result<std::string> GetRefreshToken(const types::Tokens* tokens) const = 0;
  // The normalised user; given is the answer of the user-info endpoint, if
  // it was asked.
  virtual Result<types::UserInfo> GetUser(const Context& ctx, const platform::log::Logger& logger,
                                          const types::Tokens* tokens, const types::UserInfo* given) const = 0;
  // The expected ID-token nonce travels in `nonce` (empty: none expected).
  virtual Result<types::Tokens> Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                        const std::string& refreshToken, const std::string& nonce) const = 0;
  virtual Status RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                    const std::string& refreshToken) const = 0;
};

}  // namespace lantora::oauth2::providers
