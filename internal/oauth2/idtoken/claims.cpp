/*
 * Decodes the JSON claims of an ID token into typed members and a raw map. UnmarshalJSON fills a
 * fresh Claims through DecodeMembers, which hands each known member to a reader for its type, then
 * parses the text again for the map. The readers share one contract: an absent or null member is
 * success and leaves the target alone, while a wrong type is an error that ends the decoding.
 */
#include "internal/oauth2/idtoken/claims.h"

#include <boost/json/parse.hpp>
#include <cmath>

namespace lantora::oauth2::idtoken {
namespace {

namespace json = boost::json;

// A JSON null leaves the member at its zero value.
Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(Errorf("member {:?} is not a string", key));
  out = std::string(v->get_string());
  return {};
}

// Accepts whole and fractional numbers; a fraction is cut toward zero, so 1700000000.9 becomes
// 1700000000. A number in a string, such as "1700000000", is an error.
Status ReadTime(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    // The bound checked above keeps this cast from turning a huge value negative:
    // 9223372036854775808 is one past INT64_MAX and ends in the error.
    out = static_cast<int64_t>(v->get_uint64());
  } else if (v->is_double() && std::isfinite(v->get_double()) && std::fabs(v->get_double()) < 9.2e18) {
    // Converting a double outside the int64_t range is undefined behaviour, hence the limit of
    // 9.2e18, just under INT64_MAX (about 9.223e18).
    out = static_cast<int64_t>(v->get_double());
  } else {
    return std::unexpected(Errorf("member {:?} is not a numeric date", key));
  }
  return {};
}

Status ReadStrings(const json::object& o, std::string_view key, bool single_allowed, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (single_allowed && v->is_string()) {
    out = {std::string(v->get_string())};
    return {};
  }
  if (!v->is_array()) return std::unexpected(Errorf("member {:?} is not a list of strings", key));
  // Collected apart from out, so a list such as ["a", 1] fails without leaving "a" behind.
  std::vector<std::string> items;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return std::unexpected(Errorf("member {:?} is not a list of strings", key));
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail("{}", ec.message());
  if (!v.is_object()) return Fail("not a JSON object");
  return std::move(v.get_object());
}

Status DecodeMembers(std::string_view text, Claims& c) {
  LANTORA_ASSIGN_OR_RETURN(auto parsed, ParseObject(text));
  const json::object& o = parsed;
  // The first entry spells out the pair type because the braced entries after it give the compiler
  // nothing to deduce from.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"iss", &c.Issuer},
                          {"sub", &c.Subject},
                          {"nonce", &c.Nonce},
                          {"acr", &c.AuthenticationContextClassReference},
                          {"azp", &c.AuthorizedParty},
                          {"client_id", &c.ClientID},
                          {"jti", &c.JWTID},
                          {"preferred_username", &c.PreferredUsername},
                          {"at_hash", &c.AccessTokenHash},
                          {"ipaddr", &c.IPAddr},
                          {"email", &c.EMail}}) {
    if (auto st = ReadString(o, key, *out); !st) return st;
  }
  for (auto [key, out] : {std::pair<std::string_view, int64_t*>{"exp", &c.Expiration},
                          {"iat", &c.IssuedAt},
                          {"auth_time", &c.AuthTime}}) {
    if (auto st = ReadTime(o, key, *out); !st) return st;
  }
  // A lone string is accepted for "aud" and becomes a one-element list; for "amr" the same form is
  // an error.
  if (auto st = ReadStrings(o, "aud", true, c.Audience); !st) return st;
  return ReadStrings(o, "amr", false, c.AuthenticationMethodsReferences);
}

}  // namespace

Status Claims::UnmarshalJSON(std::string_view text) {
  Claims decoded;
  if (auto st = DecodeMembers(text, decoded); !st) return Fail("claims: {} into idtoken::Claims", st.error());
  auto map = ParseObject(text);
  if (!map) return Fail("claims: {} into boost::json::object", map.error());
  // The algorithm is not among the decoded members, so it is carried over before the assignment
  // below would blank it. Moving it only after both parses succeeded means a failed call leaves
  // this object as it was.
  decoded.SignatureAlgorithm = std::move(SignatureAlgorithm);
  decoded.ClaimsMap = std::move(*map);
  *this = std::move(decoded);
  return {};
}

}  // namespace lantora::oauth2::idtoken
