// The verified claims of an OpenID Connect ID token.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::oauth2::idtoken {

struct Claims {
  // Standard token claims; times are seconds since the Unix epoch (0 when absent).
  std::string Issuer;                                        // "iss"
  std::string Subject;                                       // "sub"
  std::vector<std::string> Audience;                         // "aud": one string or a list
  int64_t Expiration = 0;                                    // "exp"
  int64_t IssuedAt = 0;                                      // "iat"
  int64_t AuthTime = 0;                                      // "auth_time"
  std::string Nonce;                                         // "nonce"
  std::string AuthenticationContextClassReference;           // "acr"
  std::vector<std::string> AuthenticationMethodsReferences;  // "amr"
  std::string AuthorizedParty;                               // "azp"
  std::string ClientID;                                      // "client_id"
  std::string JWTID;                                         // "jti"
  std::string SignatureAlgorithm;                            // from the token header, set by the verifier

  // Every claim of the token by name, values as decoded JSON.
  boost::json::object ClaimsMap;

  std::string PreferredUsername;  // "preferred_username"
  std::string AccessTokenHash;    // "at_hash"
  std::string IPAddr;             // "ipaddr"
  std::string EMail;              // "email"

  // UnmarshalJSON decodes a JSON object twice: into the members above and into
  // ClaimsMap. Errors: "claims: %w into %T".
  Status UnmarshalJSON(std::string_view json);

  // Accessors of the token verifier.
  const std::vector<std::string>& GetAudience() const { return Audience; }
  int64_t GetAuthTime() const { return AuthTime; }
  const std::string& GetAuthenticationContextClassReference() const { return AuthenticationContextClassReference; }
  const std::string& GetAuthorizedParty() const { return AuthorizedParty; }
  int64_t GetExpiration() const { return Expiration; }
  int64_t GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetNonce() const { return Nonce; }
  const std::string& GetSignatureAlgorithm() const { return SignatureAlgorithm; }
  void SetSignatureAlgorithm(std::string alg) { SignatureAlgorithm = std::move(alg); }
  const std::string& GetSubject() const { return Subject; }
  const std::string& GetAccessTokenHash() const { return AccessTokenHash; }
};

}  // namespace lantora::oauth2::idtoken
