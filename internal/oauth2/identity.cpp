// The identity a session is registered, stored and revoked under: a login,
// its profile choice and every silent re-authentication take it from here.
#include "internal/oauth2/client.h"

namespace lantora::oauth2 {

sessionregistry::Identity sessionIdentity(const types::Tokens& tokens, const types::UserInfo& user) {
  sessionregistry::Identity identity;
  if (const auto& claims = tokens.IDTokenClaims) {
    identity.Issuer = claims->Issuer;
    identity.Subject = claims->Subject;
    identity.Email = !claims->EMail.empty() ? claims->EMail : user.Email;
    if (const auto* sid = claims->ClaimsMap.if_contains("sid"); sid != nullptr && sid->is_string()) {
      identity.SessionID = std::string(sid->get_string());
    }
  } else {
    identity.Email = user.Email;
  }
  return identity;
}

}  // namespace lantora::oauth2
