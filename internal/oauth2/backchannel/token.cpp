/*
 * Turns the form body of a back-channel logout request into the identity whose sessions are to
 * end. LogoutTokenFromForm extracts the token, Verifier::Verify parses it, checks the signature
 * and then the claims, and LogoutIdentity converts the result for the session registry. Failures
 * are built by refuse, which attaches the failed Check, so callers can tell a bad token from
 * unreachable keys without reading the message. No jti is remembered here; Verify just hands it on
 * in the LogoutToken.
 */
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/text/casefold.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2::backchannel {

namespace json = boost::json;
namespace jose = platform::jose;
namespace oidc = platform::oidc;
using platform::text::Quote;

std::string_view CheckName(Check check) {
  switch (check) {
    case Check::Body:
      return "body";
    case Check::Parse:
      return "parse";
    case Check::Typ:
      return "typ";
    case Check::Signature:
      return "signature";
    case Check::KeysUnavailable:
      return "keys_unavailable";
    case Check::Claims:
      return "claims";
    case Check::Issuer:
      return "iss";
    case Check::Audience:
      return "aud";
    case Check::IssuedAt:
      return "iat";
    case Check::Expired:
      return "exp";
    case Check::NotBefore:
      return "nbf";
    case Check::JTI:
      return "jti";
    case Check::Events:
      return "events";
    case Check::Subject:
      return "sub_sid";
    case Check::Nonce:
      return "nonce";
    case Check::Replay:
      return "replay";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler
  // warning can point to an enumerator without a name.
  return "unknown";
}

namespace {

// The returned std::unexpected converts to a Result of whatever value type the caller has, so one
// helper serves them all. The format string is checked against its arguments at compile time.
template <typename... Args>
std::unexpected<Error> refuse(Check check, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::WithPayload(fmt::format(format, std::forward<Args>(args)...), Refusal{check}));
}

// The largest NumericDate whose nanoseconds fit a signed 64-bit count.
constexpr double kMaxNumericDate = 9223372036;

// A present NumericDate member; none when absent.
Result<std::optional<TimePoint>> numericDate(const json::object& claims, std::string_view name, Check check) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::optional<TimePoint>{};
  if (!v->is_number()) return refuse(check, "{} is not a number", name);
  const double d = v->to_number<double>();
  // This range check has to come before the casts below: converting NaN, infinity or an oversized
  // double to int64_t is undefined behaviour.
  if (std::isnan(d) || std::isinf(d) || d < 0 || d > kMaxNumericDate) {
    return refuse(check, "{} is not a valid NumericDate", name);
  }
  // Whole seconds and fraction are converted apart, because a double cannot hold a present-day
  // nanosecond count exactly. 1700000000.5 becomes 1700000000 s plus 500000000 ns.
  const double whole = std::trunc(d);
  auto nanos = std::chrono::seconds(static_cast<int64_t>(whole)) +
               std::chrono::nanoseconds(static_cast<int64_t>((d - whole) * 1e9));
  return std::optional<TimePoint>{TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanos))};
}

// A member that must be a string when present ("" when absent).
Result<std::string> optionalString(const json::object& claims, std::string_view name, Check check) {
  // Absent and "" look alike to the caller, which is why Verify tests for empty values. A JSON
  // null is present but not a string, so it is refused.
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return refuse(check, "{} is not a string", name);
  return std::string(v->get_string());
}

// Accepts both forms of aud, a single string or an array. One exact, case-sensitive match is
// enough; array elements that are not strings are skipped.
bool audienceContains(const json::value& aud, std::string_view clientID) {
  if (aud.is_string()) return aud.get_string() == clientID;
  if (!aud.is_array()) return false;
  for (const json::value& a : aud.get_array()) {
    if (a.is_string() && a.get_string() == clientID) return true;
  }
  return false;
}

const jose::ParseOptions& parseOptions() {
  static const jose::ParseOptions options = [] {
    jose::ParseOptions o;
    o.algorithms.assign(jose::kAllAlgorithms.begin(), jose::kAllAlgorithms.end());
    return o;
  }();
  return options;
}

}  // namespace

// An empty NowFunc falls back to the system clock, so Verify can call now_ without testing it.
Verifier::Verifier(VerifierConfig conf, NowFunc now)
    : conf_(std::move(conf)), now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

// The first failing check decides the reported Check. The result is filled in as claims pass but
// returned only at the end, so a caller gets no half-checked token.
Result<LogoutToken> Verifier::Verify(const Context& ctx, std::string_view token) const {
  // Only asymmetric algorithms exist for the jose library: "none" and HMAC
  // fail here.
  auto jws = jose::JWS::Parse(token, parseOptions());
  if (!jws) return refuse(Check::Parse, "parse logout token: {}", jws.error());
  // A missing typ header is accepted. One that is present must match, in any letter case, so a
  // plain "JWT" is refused.
  if (const json::value* typ = jws->ProtectedHeader().raw.if_contains("typ")) {
    const bool ok = typ->is_string() && (platform::text::EqualFold(typ->get_string(), "logout+jwt") ||
                                         platform::text::EqualFold(typ->get_string(), "application/logout+jwt"));
    if (!ok) return refuse(Check::Typ, "typ header {} is not \"logout+jwt\"", json::serialize(*typ));
  }
  if (!conf_.KeySet) return refuse(Check::KeysUnavailable, "no key set");
  auto verified = conf_.KeySet->Verify(ctx, *jws);
  if (!verified) {
    const Error& err = verified.error();
    // These errors are verdicts on the token or its key. Whatever else goes wrong is reported as
    // KeysUnavailable, so an outage at the provider does not look like a forged signature.
    const bool definite = Is(err, oidc::ErrNoMatchingKey()) || Is(err, oidc::ErrAmbiguousKey()) ||
                          Is(err, oidc::ErrInvalidSignature()) || Is(err, jose::ErrKeyMismatch()) ||
                          Is(err, oidc::ErrUnsupportedAlgorithm());
    if (!definite) return refuse(Check::KeysUnavailable, "keys of the OpenID provider are unavailable: {}", err);
    return refuse(Check::Signature, "verify signature: {}", err);
  }

  boost::system::error_code ec;
  json::value parsed = json::parse(verified->Payload, ec);
  if (ec) return refuse(Check::Claims, "decode claims: {}", ec.message());
  const json::object* claims = parsed.if_object();
  if (claims == nullptr) return refuse(Check::Claims, "claims are not a JSON object");

  LogoutToken out;
  LANTORA_ASSIGN_OR_RETURN(auto iss, optionalString(*claims, "iss", Check::Issuer));
  if (iss != conf_.Issuer) return refuse(Check::Issuer, "issuer {} is not {}", Quote(iss), Quote(conf_.Issuer));
  out.Issuer = std::move(iss);

  const json::value* aud = claims->if_contains("aud");
  if (aud == nullptr || !audienceContains(*aud, conf_.ClientID)) {
    return refuse(Check::Audience, "audience {} does not contain {}", aud ? json::serialize(*aud) : "none",
                  Quote(conf_.ClientID));
  }

  // The clock is read once, so iat, exp and nbf are judged against the same instant.
  const TimePoint now = now_();
  LANTORA_ASSIGN_OR_RETURN(auto iat, numericDate(*claims, "iat", Check::IssuedAt));
  if (!iat) return refuse(Check::IssuedAt, "iat claim is missing");
  // Both bounds are inclusive. With MaxAge 120 s and now at 1000, an iat of 880 passes and 879 is
  // refused.
  if (*iat < now - conf_.MaxAge) return refuse(Check::IssuedAt, "iat is too old");
  if (*iat > now + conf_.MaxFuture) return refuse(Check::IssuedAt, "iat is in the future; check the clocks");
  out.IssuedAt = *iat;

  LANTORA_ASSIGN_OR_RETURN(auto exp, numericDate(*claims, "exp", Check::Expired));
  // A token expires at exp itself, with no allowance for clock skew. An absent exp passes, and the
  // iat bound above then limits the token's age.
  if (exp && *exp <= now) return refuse(Check::Expired, "token has expired");
  out.Expiry = exp;

  LANTORA_ASSIGN_OR_RETURN(auto nbf, numericDate(*claims, "nbf", Check::NotBefore));
  if (nbf && *nbf > now + conf_.MaxFuture) return refuse(Check::NotBefore, "token is not valid yet");

  LANTORA_ASSIGN_OR_RETURN(auto jti, optionalString(*claims, "jti", Check::JTI));
  if (jti.empty()) return refuse(Check::JTI, "jti claim is missing");
  out.JTI = std::move(jti);

  const json::value* events = claims->if_contains("events");
  // A missing events claim, one that is not an object and a missing member all end in a null
  // logout, so one test covers them. The event's value may be an empty object.
  const json::object* eventsObj = events ? events->if_object() : nullptr;
  const json::value* logout = eventsObj ? eventsObj->if_contains(kLogoutEventType) : nullptr;
  if (logout == nullptr || !logout->is_object()) {
    return refuse(Check::Events, "events claim has no {} object", Quote(kLogoutEventType));
  }

  LANTORA_ASSIGN_OR_RETURN(auto sub, optionalString(*claims, "sub", Check::Subject));
  LANTORA_ASSIGN_OR_RETURN(auto sid, optionalString(*claims, "sid", Check::Subject));
  if (sub.empty() && sid.empty()) return refuse(Check::Subject, "neither sub nor sid is present");
  out.Subject = std::move(sub);
  out.SessionID = std::move(sid);

  // Tests for presence alone, so even a null nonce is refused. An ID token that carries a nonce
  // therefore cannot pass as a logout token.
  if (claims->contains("nonce")) return refuse(Check::Nonce, "nonce claim is not allowed in a logout token");
  return out;
}

Result<std::string> LogoutTokenFromForm(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return refuse(Check::Body, "body is larger than {} bytes", kMaxBodyBytes);
  std::optional<std::string> token;
  size_t start = 0;
  // The bound includes body.size(), where substr still works and gives an empty pair. In
  // "a=1&logout_token=x", 18 bytes long, start goes 0, 4, 19, and 19 ends the loop.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = platform::text::QueryUnescape(pair.substr(0, eq));
    auto value = platform::text::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Bad escaping in an unrelated parameter refuses the whole body too, since names are compared
    // only after unescaping.
    if (!name || !value) return refuse(Check::Body, "malformed form body");
    if (*name != "logout_token") continue;
    // A repeated parameter is refused instead of picking one of the two values.
    if (token) return refuse(Check::Body, "more than one logout_token");
    token = std::move(*value);
  }
  if (!token || token->empty()) return refuse(Check::Body, "no logout_token");
  return std::move(*token);
}

sessionregistry::Identity LogoutIdentity(const LogoutToken& token) {
  return {.Issuer = token.Issuer, .Subject = token.Subject, .SessionID = token.SessionID, .Email = ""};
}

}  // namespace lantora::oauth2::backchannel
