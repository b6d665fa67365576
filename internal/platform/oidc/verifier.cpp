/*
 * Checks an ID token and turns it into typed claims. Verify first turns away unsigned and
 * shared-secret tokens, then has the key set check the signature, and only after that reads the
 * payload: issuer, subject, audience, times and nonce, stopping at the first fault. Claim failures
 * wrap one of the sentinel errors defined at the top, so a caller can tell the kinds apart while
 * the text gives the details. The verifier's members are only read during Verify.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/chrono.h>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::oidc {

// The sentinels are function-local statics, built on the first call, so code that runs during
// static initialisation can use them too.
const Error& ErrIssuerMismatch() {
  static const Error err = Error::New("issuer does not match");
  return err;
}
const Error& ErrAudienceMismatch() {
  static const Error err = Error::New("audience does not match");
  return err;
}
const Error& ErrTokenExpired() {
  static const Error err = Error::New("token has expired");
  return err;
}
// Covers an "iat" that is missing, too old or too far ahead.
const Error& ErrIssuedAt() {
  static const Error err = Error::New("issued-at out of range");
  return err;
}
const Error& ErrNonceMismatch() {
  static const Error err = Error::New("nonce does not match");
  return err;
}
const Error& ErrNotYetValid() {
  static const Error err = Error::New("token is not valid yet");
  return err;
}
// Covers more than absence: a claim of the wrong type or out of range and a payload that is not a
// JSON object wrap it as well.
const Error& ErrClaimMissing() {
  static const Error err = Error::New("invalid claims");
  return err;
}

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Fractions of a second survive down to the clock's tick: 1.5 becomes 1500 milliseconds after the
// epoch. The caller must check the range first, since converting a double that does not fit is
// undefined.
TimePoint FromSeconds(double s) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(s)));
}

std::string RFC3339(TimePoint t) {
  // floor drops the fraction, so 1.9 seconds prints as 1970-01-01T00:00:01Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", secs);
}

// The text is for the reader, the wrapped sentinel for code that tests the kind of failure.
Error Claim(const Error& sentinel, std::string text) { return Error::Wrapping(std::move(text), {sentinel}); }

// A number claim (seconds since the epoch) that must be present.
Result<TimePoint> RequiredTime(const boost::json::object& claims, std::string_view name, const Error& sentinel) {
  // The sentinel passed in is used only when the claim is absent; a wrong type or range is
  // reported as ErrClaimMissing.
  auto n = detail::NumberMember(claims, name);
  if (!n) return Fail(Claim(ErrClaimMissing(), n.error().Text()));
  if (!*n) return Fail(Claim(sentinel, fmt::format("{} claim is missing", text::Quote(name))));
  // Far beyond any real date: keeps the conversion in range.
  if (**n < 0 || **n > 9.2e9)
    return Fail(Claim(ErrClaimMissing(), fmt::format("{} is out of range", text::Quote(name))));
  return FromSeconds(**n);
}

// The "alg" of a compact JWS whose header names an HMAC algorithm or "none";
// nothing for any other token (whose faults the signature check reports).
std::optional<std::string> SymmetricOrUnsigned(std::string_view compact) {
  // Reads the header before its signature is checked, which is acceptable because the result can
  // only lead to a refusal. Without a '.' the whole text is tried as the header.
  auto header = jose::Base64URLDecode(compact.substr(0, compact.find('.')));
  if (!header) return std::nullopt;
  auto obj = detail::ParseObject(*header, "JWS header");
  if (!obj) return std::nullopt;
  auto alg = detail::StringMember(*obj, "alg");
  if (!alg) return std::nullopt;
  // Lower case is only for the comparison, so "None" and "HS256" both match and the message still
  // shows the name as the token wrote it. A missing "alg" is empty and matches neither.
  std::string lower = text::ToLowerASCII(*alg);
  if (lower == "none" || lower.starts_with("hs")) return *alg;
  return std::nullopt;
}

}  // namespace

const std::string_view kAsymmetricAlgorithmsNeeded =
    "ID tokens must be signed with an asymmetric algorithm (RS*, PS*, ES*, EdDSA); set it at the provider";
Status CheckNotBefore(const boost::json::object& claims, TimePoint now, std::chrono::nanoseconds skew) {
  auto n = detail::NumberMember(claims, "nbf");
  if (!n) return Fail(Claim(ErrClaimMissing(), n.error().Text()));
  // "nbf" is optional: without it the token has no lower limit.
  if (!*n) return {};
  // Same bound as in RequiredTime: 9.2e9 seconds is 9.2e18 nanoseconds, just under the signed
  // 64-bit maximum of about 9.22e18.
  if (**n < 0 || **n > 9.2e9) return Fail(Claim(ErrClaimMissing(), "\"nbf\" is out of range"));
  TimePoint nbf = FromSeconds(**n);
  // With a skew of 60 seconds, an "nbf" 60 seconds ahead still passes and one 61 seconds ahead
  // fails.
  if (nbf > now + skew) {
    return Fail(Claim(ErrNotYetValid(), fmt::format("token is not valid before {}, more than {} from now", RFC3339(nbf),
                                                    text::FormatDuration(skew))));
  }
  return {};
}

IDTokenVerifier::IDTokenVerifier(std::shared_ptr<const RemoteKeySet> keys, std::string issuer, std::string client_id,
                                 std::vector<std::string> algorithms, VerifierOptions options)
    : keys_(std::move(keys)),
      issuer_(std::move(issuer)),
      clientID_(std::move(client_id)),
      algorithms_(std::move(algorithms)),
      options_(std::move(options)) {
  // An empty list means RS256 alone, not that any algorithm will do.
  if (algorithms_.empty()) algorithms_.push_back("RS256");
}

Result<IDTokenClaims> IDTokenVerifier::Verify(const Context& ctx, std::string_view raw,
                                              const std::optional<std::string>& expected_nonce) const {
  // A shared-secret or missing signature is a provider setting to change,
  // not a broken token: the text says so.
  if (auto alg = SymmetricOrUnsigned(raw)) {
    return Fail("verify signature: {}",
                Error::Wrapping(fmt::format("ID token signed with alg {}: {}", *alg, kAsymmetricAlgorithmsNeeded),
                                {ErrUnsupportedAlgorithm()}));
  }
  // Nothing in the payload is read before this succeeds. algorithms_ limits what the token's own
  // header may ask for.
  auto jws = keys_->Verify(ctx, raw, algorithms_);
  if (!jws) return Fail("verify signature: {}", jws.error());
  auto obj = detail::ParseObject(jws->Payload, "claims");
  if (!obj) return Fail(Claim(ErrClaimMissing(), obj.error().Text()));

  IDTokenClaims c;
  c.SignatureAlgorithm = jws->Algorithm;
  auto iss = detail::StringMember(*obj, "iss");
  if (!iss) return Fail(Claim(ErrClaimMissing(), iss.error().Text()));
  c.Issuer = *iss;
  // The comparison is exact: a different case or a trailing slash is a mismatch.
  if (c.Issuer != issuer_) {
    return Fail(Claim(ErrIssuerMismatch(),
                      fmt::format("issuer {} does not match {}", text::Quote(c.Issuer), text::Quote(issuer_))));
  }

  auto sub = detail::StringMember(*obj, "sub");
  if (!sub) return Fail(Claim(ErrClaimMissing(), sub.error().Text()));
  if (sub->empty()) return Fail(Claim(ErrClaimMissing(), "\"sub\" claim is missing"));
  c.Subject = *sub;

  // "aud" is one string or a list of strings.
  if (auto it = obj->find("aud"); it != obj->end() && it->value().is_string()) {
    c.Audience.emplace_back(it->value().as_string());
  } else {
    // A missing or null "aud" gives an empty list here and then fails the client ID search below.
    auto aud = detail::StringListMember(*obj, "aud");
    if (!aud) return Fail(Claim(ErrAudienceMismatch(), aud.error().Text()));
    c.Audience = std::move(*aud);
  }
  if (std::find(c.Audience.begin(), c.Audience.end(), clientID_) == c.Audience.end()) {
    return Fail(Claim(ErrAudienceMismatch(), fmt::format("audience {} does not contain the client ID {}",
                                                         text::QuoteList(c.Audience), text::Quote(clientID_))));
  }
  auto azp = detail::StringMember(*obj, "azp");
  if (!azp) return Fail(Claim(ErrAudienceMismatch(), azp.error().Text()));
  c.AuthorizedParty = *azp;
  // An "azp" that is present must name this client even when the token has a single audience.
  if (!c.AuthorizedParty.empty() && c.AuthorizedParty != clientID_) {
    return Fail(Claim(ErrAudienceMismatch(), fmt::format("authorized party {} is not the client ID {}",
                                                         text::Quote(c.AuthorizedParty), text::Quote(clientID_))));
  }
  if (c.Audience.size() > 1 && c.AuthorizedParty.empty()) {
    // With several audiences only "azp" says the token was issued to us.
    return Fail(Claim(ErrAudienceMismatch(), "token has several audiences but no authorized party"));
  }

  // The clock is read once, so the time checks below judge the token at the same instant.
  TimePoint now = detail::Now(options_.now);
  auto exp = RequiredTime(*obj, "exp", ErrClaimMissing());
  if (!exp) return Fail(exp.error());
  c.Expiry = *exp;
  // Expiry gets no leeway: a token with "exp" 1000 is already refused when now is 1000.
  if (now >= c.Expiry) {
    return Fail(Claim(ErrTokenExpired(), fmt::format("token has expired at {}", RFC3339(c.Expiry))));
  }
  auto iat = RequiredTime(*obj, "iat", ErrIssuedAt());
  if (!iat) return Fail(iat.error());
  c.IssuedAt = *iat;
  // With a max_age of 3600 seconds and now at 10000, an "iat" of 6400 passes and 6399 fails.
  if (c.IssuedAt < now - options_.max_age) {
    return Fail(Claim(ErrIssuedAt(), fmt::format("token issued at {} is more than {} ago", RFC3339(c.IssuedAt),
                                                 text::FormatDuration(options_.max_age))));
  }
  if (c.IssuedAt > now + options_.max_future) {
    return Fail(Claim(ErrIssuedAt(), fmt::format("token issued at {} is more than {} in the future",
                                                 RFC3339(c.IssuedAt), text::FormatDuration(options_.max_future))));
  }

  // max_future is the tolerance for a fast provider clock, used for "iat" and "nbf" alike.
  if (auto st = CheckNotBefore(*obj, now, options_.max_future); !st) return Fail(st.error());

  auto nonce = detail::StringMember(*obj, "nonce");
  if (!nonce) return Fail(Claim(ErrNonceMismatch(), nonce.error().Text()));
  c.Nonce = *nonce;
  // Without an expected nonce the claim is only copied out. With one, a token that lacks the claim
  // compares as an empty string.
  if (expected_nonce && !detail::ConstantTimeEqual(c.Nonce, *expected_nonce)) {
    return Fail(Claim(ErrNonceMismatch(), "nonce does not match"));
  }
  // Moved last, because the checks above still read from obj; the fields of c hold their own
  // copies.
  c.Raw = std::move(*obj);
  return c;
}

}  // namespace lantora::platform::oidc
