/*
 * Holds what the identity providers share: the sentinel errors of their checks, the conversion of
 * the relying party's tokens into the login's, and the reading of list claims. ListClaim names the
 * offending JSON type through JSONType, so that a malformed claim can be told from its error text
 * without showing its value.
 */
#include "internal/oauth2/providers/provider.h"

#include <boost/json/serialize.hpp>

namespace lantora::oauth2::providers {

const Error& ErrNoRefreshToken() {
  static const Error err = Error::New("no refresh token received from provider");
  return err;
}

const Error& ErrMissingClaim() {
  static const Error err = Error::New("missing claim");
  return err;
}

const Error& ErrMissingRequiredGroup() {
  static const Error err = Error::New("missing required group");
  return err;
}

const Error& ErrInvalidClaimType() {
  static const Error err = Error::New("invalid claim type");
  return err;
}

Result<types::Tokens> TokensFromOIDC(const platform::oidc::Tokens& in) {
  types::Tokens out;
  out.AccessToken = in.AccessToken;
  out.RefreshToken = in.RefreshToken;
  out.TokenType = in.TokenType;
  // A token set without an expiry gets the clock's epoch, so a zero time here means "not stated",
  // not "expired long ago".
  out.Expiry = in.Expiry.value_or(std::chrono::system_clock::time_point{});
  out.IDToken = in.IDToken;
  if (in.Claims) {
    auto claims = std::make_shared<idtoken::Claims>();
    // The claims are serialised and parsed again so that the login's own claim type applies its
    // own rules; if it rejects them, the whole conversion fails.
    LANTORA_RETURN_IF_ERROR(claims->UnmarshalJSON(boost::json::serialize(in.Claims->Raw)));
    // The algorithm is not part of the claims' JSON and has to be carried over separately.
    claims->SetSignatureAlgorithm(in.Claims->SignatureAlgorithm);
    out.IDTokenClaims = std::move(claims);
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> ListClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  // Directory-backed providers send a multi-valued attribute with one value
  // as that value alone.
  if (v->is_string()) return std::optional<std::vector<std::string>>(std::in_place, 1, std::string(v->get_string()));
  if (!v->is_array()) return Fail("{}: {} claim: {}", ErrInvalidClaimType(), name, JSONType(*v));
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    // One bad element fails the whole claim: ["a", 5] gives an error naming "number", not the list
    // ["a"].
    if (!item.is_string()) {
      return Fail("{}: {} claim contains non-string element: {}", ErrInvalidClaimType(), name, JSONType(item));
    }
    out.emplace_back(item.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::string_view JSONType(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::null:
      return "null";
  }
  return "unknown";
}

}  // namespace lantora::oauth2::providers
