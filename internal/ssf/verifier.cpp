/*
 * Checks a signed security event token and turns it into an Event. Verify works from the outside
 * in: verifySignature checks form, type and signature, the payload is decoded into SETClaims,
 * issuer and audience are compared with the configuration, and verifyClaims checks times, replay
 * and the event itself. Rejections of the token carry a code through newError, while trouble
 * getting at the keys is reported as ErrKeysUnavailable without one. Verify only looks the token
 * up in the replay store, so the caller has to call Processed once the event has been handled.
 */
#include "internal/ssf/verifier.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "internal/platform/jose/jose.h"
#include "internal/platform/text/casefold.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"
#include "internal/ssf/discovery_impl.h"

namespace lantora::ssf {

namespace json = boost::json;
namespace jose = platform::jose;
namespace oidc = platform::oidc;
using platform::text::FormatDuration;
using platform::text::Quote;
using platform::text::QuoteList;

const lantora::Error& ErrReplay() {
  static const lantora::Error err = lantora::Error::New("security event token was already processed");
  return err;
}

const lantora::Error& ErrKeysUnavailable() {
  static const lantora::Error err = lantora::Error::New("signing keys of the SSF transmitter are unavailable");
  return err;
}

lantora::Error newError(const lantora::Error& cause, std::string_view code) {
  return lantora::Error::WithPayload(fmt::format("{}: {}", code, cause.Text()),
                                     Error{.Code = std::string(code), .Description = cause.Text()}, {cause});
}

namespace {

constexpr std::string_view kTypSET = "secevent+jwt";
constexpr std::string_view kTypSETMedia = "application/secevent+jwt";
// The largest NumericDate whose nanoseconds fit a signed 64-bit count.
constexpr double kMaxNumericDate = 9223372036;

// The claims of an event token as sent.
struct SETClaims {
  // Events and SubjectID point into the parsed JSON document, which Verify keeps alive for as long
  // as it uses the claims.
  const json::object* Events = nullptr;
  std::optional<double> IssuedAt;
  std::optional<double> NotBefore;
  std::string Issuer;
  std::string JTI;
  std::string TXN;
  const json::value* SubjectID = nullptr;
  bool Sub = false;
  bool Exp = false;
  ssf::Audience Audience;
};

// An absent or null member leaves out as it was, so callers see an unsent claim and an empty one
// alike.
Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("{} is not a string", Quote(name));
  out = std::string(v->get_string());
  return {};
}

// The result has two levels: a failure for a value of the wrong type, an empty optional for an
// absent or null one.
Result<std::optional<double>> readNumber(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return Fail("{} is not a number", Quote(name));
  return std::optional<double>{v->to_number<double>()};
}

Result<SETClaims> decodeClaims(const json::object& obj) {
  SETClaims c;
  if (const json::value* events = obj.if_contains("events"); events != nullptr && !events->is_null()) {
    c.Events = events->if_object();
    if (c.Events == nullptr) return Fail("\"events\" is not a JSON object");
  }
  auto iat = readNumber(obj, "iat");
  if (!iat) return Fail(iat.error());
  c.IssuedAt = *iat;
  auto nbf = readNumber(obj, "nbf");
  if (!nbf) return Fail(nbf.error());
  c.NotBefore = *nbf;
  for (auto st : {readString(obj, "iss", c.Issuer), readString(obj, "jti", c.JTI), readString(obj, "txn", c.TXN)}) {
    if (!st) return Fail(st.error());
  }
  c.SubjectID = obj.if_contains("sub_id");
  c.Sub = obj.contains("sub");
  c.Exp = obj.contains("exp");
  // Without "aud" the audience stays empty, which anyIn never matches, so Verify rejects the
  // token.
  if (const json::value* aud = obj.if_contains("aud"); aud != nullptr && !aud->is_null()) {
    auto decoded = DecodeAudience(*aud);
    if (!decoded) return Fail(decoded.error());
    c.Audience = std::move(*decoded);
  }
  return c;
}

Result<TimePoint> numericDate(double v) {
  // NaN needs its own test because the comparisons with it are false. The range must hold before
  // the cast to int64_t below, which is undefined for values that do not fit. 9223372036 passes,
  // 9223372036.5 does not.
  if (std::isnan(v) || std::isinf(v) || v < 0 || v > kMaxNumericDate) return Fail("invalid NumericDate {}", v);
  // Splitting off the whole seconds keeps the product small enough for a double to hold the
  // nanoseconds: 1700000000.25 becomes 1700000000 s plus 250000000 ns.
  double whole = std::trunc(v);
  auto nanos = static_cast<int64_t>((v - whole) * 1e9);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(static_cast<int64_t>(whole)) +
                                                                   std::chrono::nanoseconds(nanos)));
}

// RFC 3339 in UTC to the second.
std::string formatTime(TimePoint t) {
  // The floor fixes the rounding, since to_time_t may round or truncate: 10.9 s prints as second
  // 10.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// One shared entry is enough: {a, b} against {b, c} passes. An empty list on either side gives
// false.
bool anyIn(const ssf::Audience& have, const ssf::Audience& want) {
  for (const auto& a : have) {
    if (std::ranges::find(want, a) != want.end()) return true;
  }
  return false;
}

// Both limits are inclusive, and out is written only on success. With now at 1000 s and max_age
// 300 s, an iat of 700 passes and 699 fails.
Status verifyIssuedAt(std::optional<double> iat, TimePoint now, std::chrono::nanoseconds max_age, TimePoint& out) {
  if (!iat) return Fail("iat claim is missing");
  auto t = numericDate(*iat);
  if (!t) return Fail("iat: {}", t.error());
  if (*t < now - max_age) return Fail("iat {} is more than {} ago", formatTime(*t), FormatDuration(max_age));
  if (*t > now + kMaxFutureSkew) {
    return Fail("iat {} is more than {} in the future; check the clocks", formatTime(*t),
                FormatDuration(kMaxFutureSkew));
  }
  out = *t;
  return {};
}

// Holds references, so it must not outlive the call it is built for. The clock is read once into
// now, so iat and nbf are judged against the same instant.
struct ClaimRules {
  TimePoint now;
  std::chrono::nanoseconds max_age;
  replay::Cache& replay;
  const SubjectParser& subject;
  const Context& ctx;
};

Status verifyRegisteredClaims(const SETClaims& c, const ClaimRules& rules, TimePoint& issued_at) {
  if (c.Sub) return Fail("sub claim is not allowed in an SSF event");
  if (c.Exp) return Fail("exp claim is not allowed in an SSF event");
  if (c.JTI.empty()) return Fail("jti claim is missing");
  if (auto st = verifyIssuedAt(c.IssuedAt, rules.now, rules.max_age, issued_at); !st) return st;
  // "nbf" gets the allowance "iat" gets (RFC 7519 section 4.1.5).
  if (c.NotBefore) {
    auto nbf = numericDate(*c.NotBefore);
    if (!nbf) return Fail("nbf: {}", nbf.error());
    if (*nbf > rules.now + kMaxFutureSkew) {
      return Fail("nbf {} is more than {} in the future; check the clocks", formatTime(*nbf),
                  FormatDuration(kMaxFutureSkew));
    }
  }
  // Comes last, so a token without a jti or with a stale iat never reaches the store. This only
  // looks: adding the ID here would make a redelivery fail when the event was verified but not
  // applied.
  auto seen = rules.replay.Seen(rules.ctx, kReplayScope, c.JTI);
  if (seen && *seen) return Fail("jti {}: {}", Quote(c.JTI), ErrReplay());
  return {};
}

// The body of a CAEP event into event.
Status decodeCAEP(Event& event, const json::value& body) {
  // The message quotes event.Type, so the caller must have set it before.
  auto fail = [&](auto&& cause) { return Fail("decode {} event: {}", event.Type, cause); };
  if (body.is_null()) return {};
  const json::object* obj = body.if_object();
  if (obj == nullptr) return fail("not a JSON object");
  auto ts = readNumber(*obj, "event_timestamp");
  if (!ts) return fail(ts.error());
  std::string initiating;
  if (auto st = readString(*obj, "initiating_entity", initiating); !st) return fail(st.error());
  std::map<std::string, std::string> reasons;
  if (const json::value* ra = obj->if_contains("reason_admin"); ra != nullptr && !ra->is_null()) {
    const json::object* texts = ra->if_object();
    if (texts == nullptr) return fail("\"reason_admin\" is not a JSON object");
    for (const auto& [lang, text] : *texts) {
      if (!text.is_string()) return fail("\"reason_admin\" is not a map of strings");
      reasons[std::string(lang)] = std::string(text.get_string());
    }
  }
  // The event is written only from here on, after the other members have been checked, so a failed
  // decode leaves it unchanged. The first * opens the Result, the second the optional.
  if (*ts) {
    auto t = numericDate(**ts);
    if (!t) return Fail("event_timestamp: {}", t.error());
    event.EventTimestamp = *t;
  }
  event.InitiatingEntity = std::move(initiating);
  event.ReasonAdmin = std::move(reasons);
  return {};
}

Result<Event> verifyClaims(const SETClaims& c, const ClaimRules& rules) {
  Event event;
  if (auto st = verifyRegisteredClaims(c, rules, event.IssuedAt); !st) return Fail(st.error());
  size_t count = c.Events == nullptr ? 0 : c.Events->size();
  if (count != 1) return Fail("events claim must contain exactly one event, got {}", count);
  const auto& member = *c.Events->begin();
  // Filled in before the type is looked at, so that an event returned without action still has the
  // ID and IssuedAt that Processed needs.
  event.ID = c.JTI;
  event.TransactionID = c.TXN;
  event.Type = std::string(member.key());
  // Other event types are acknowledged without action: their bodies are
  // none of our business.
  if (event.Type != kSessionRevokedEventType) return event;
  if (auto st = decodeCAEP(event, member.value()); !st) return Fail(st.error());
  // Required only for the type handled here. A JSON null gets past this pointer test and fails in
  // Parse as not being an object.
  if (c.SubjectID == nullptr) return Fail("sub_id claim is missing");
  auto subject = rules.subject.Parse(*c.SubjectID);
  if (!subject) return Fail("sub_id: {}", subject.error());
  event.Subject = std::move(*subject);
  return event;
}

}  // namespace

// subject_ reads conf and conf_ moves from it. Members are initialised in declaration order, so
// subject_ has to be declared ahead of conf_. The fallback cache gets the same clock as the age
// checks.
Verifier::Verifier(VerifierConfig conf, NowFunc now)
    : now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })),
      subject_(conf.CriticalSubjectMembers, conf.AllowEmail),
      conf_(std::move(conf)) {
  replay_ = conf_.Replay ? conf_.Replay : std::make_shared<replay::MemoryCache>(now_);
}

std::shared_ptr<Verifier> NewVerifier(VerifierConfig conf) { return std::make_shared<Verifier>(std::move(conf)); }

Result<std::string> Verifier::verifySignature(const Context& ctx, std::string_view token) const {
  static const jose::ParseOptions parse_options = [] {
    jose::ParseOptions o;
    for (std::string_view name : kSignatureAlgorithms) o.algorithms.push_back(jose::ParseAlgorithm(name).value());
    return o;
  }();
  // The compact form holds exactly one signature; any other serialization
  // (a JSON one with several signatures, say) fails here.
  auto jws = jose::JWS::Parse(token, parse_options);
  if (!jws) return Fail(newError(Errorf("parse SET: {}", jws.error()), kCodeInvalidRequest));

  const std::string& typ = jws->ProtectedHeader().typ;
  // Checked before the key set is used, so a token of another type costs no key lookup. The short
  // form and the full media type are both accepted, in any letter case.
  if (!platform::text::EqualFold(typ, kTypSET) && !platform::text::EqualFold(typ, kTypSETMedia)) {
    return Fail(newError(Errorf("typ header {} is not {}", Quote(typ), Quote(kTypSET)), kCodeInvalidRequest));
  }

  if (!conf_.KeySet) return Fail("{}: no key set", ErrKeysUnavailable());
  auto verified = conf_.KeySet->Verify(ctx, *jws);
  if (!verified) {
    const lantora::Error& err = verified.error();
    bool definite = Is(err, oidc::ErrNoMatchingKey()) || Is(err, oidc::ErrAmbiguousKey()) ||
                    Is(err, oidc::ErrInvalidSignature()) || Is(err, jose::ErrKeyMismatch());
    // Anything else means we could not get at the keys: not the sender's
    // fault, and worth another try later.
    if (!definite) return Fail("{}: {}", ErrKeysUnavailable(), err);
    return Fail(newError(Errorf("verify signature: {}", err), kCodeInvalidKey));
  }
  return std::move(verified->Payload);
}

Result<Event> Verifier::Verify(const Context& ctx, std::string_view token) const {
  auto payload = verifySignature(ctx, token);
  if (!payload) return Fail(payload.error());

  boost::system::error_code ec;
  json::value parsed = json::parse(*payload, ec);
  // Valid JSON such as [] is reported the same way as a syntax error, since get_object() below
  // needs an object.
  if (!ec && !parsed.is_object()) ec = json::make_error_code(json::error::not_object);
  if (ec) return Fail(newError(Errorf("decode SET claims: {}", ec.message()), kCodeInvalidRequest));
  auto claims = decodeClaims(parsed.get_object());
  if (!claims) return Fail(newError(Errorf("decode SET claims: {}", claims.error()), kCodeInvalidRequest));

  // Issuer and audience are compared here rather than in verifyClaims because they have codes of
  // their own; failures from verifyClaims share kCodeInvalidRequest, replays included. A missing
  // iss arrives as an empty string.
  if (claims->Issuer != conf_.Issuer) {
    return Fail(newError(Errorf("issuer {} does not match {}", Quote(claims->Issuer), Quote(conf_.Issuer)),
                         kCodeInvalidIssuer));
  }
  if (!anyIn(claims->Audience, conf_.Audience)) {
    return Fail(
        newError(Errorf("audience {} does not contain {}", QuoteList(claims->Audience), QuoteList(conf_.Audience)),
                 kCodeInvalidAudience));
  }
  auto event = verifyClaims(
      *claims, ClaimRules{.now = now_(), .max_age = conf_.MaxAge, .replay = *replay_, .subject = subject_, .ctx = ctx});
  if (!event) return Fail(newError(event.error(), kCodeInvalidRequest));
  return event;
}

// Call this after the event has been applied. The entry expires at IssuedAt + MaxAge because
// verifyIssuedAt rejects the token by age after that: issued at 1000 s with a MaxAge of 300 s, it
// is kept until 1300 s, and at 1301 s the token is too old anyway.
void Verifier::Processed(const Event& event) {
  // A failure leaves the event unknown: applied again on redelivery.
  (void)replay_->CheckAndAdd(Context::Background(), kReplayScope, event.ID, event.IssuedAt + conf_.MaxAge);
}

}  // namespace lantora::ssf
