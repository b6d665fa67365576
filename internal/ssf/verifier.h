// Verification of security event tokens (RFC 8417) from the SSF transmitter:
// signature against the transmitter's JWK Set, issuer, audience, the claim
// rules of SSF events, and for CAEP session-revoked events the body and the
// subject. Refusals carry the SET error code reported back to the
// transmitter. The verifier also remembers applied events so that a
// redelivered one is not applied twice.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/replay/replay.h"
#include "internal/ssf/discovery.h"
#include "internal/ssf/subject.h"

namespace lantora::ssf {

inline constexpr std::string_view kSessionRevokedEventType =
    "https://schemas.openid.net/secevent/caep/event-type/session-revoked";

// The signature algorithms an event token may use.
inline constexpr std::array<std::string_view, 10> kSignatureAlgorithms = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                                          "PS512", "ES256", "ES384", "ES512", "EdDSA"};
// How far ahead of our clock an "iat" may be.
inline constexpr std::chrono::minutes kMaxFutureSkew{5};

// SET error codes (RFC 8935, RFC 8936).
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeInvalidKey = "invalid_key";
inline constexpr std::string_view kCodeInvalidIssuer = "invalid_issuer";
inline constexpr std::string_view kCodeInvalidAudience = "invalid_audience";

// Distinguished causes, tested with Is() (ErrUnsupportedSubject is in
// subject.h): "security event token was already processed" and "signing keys
// of the SSF transmitter are unavailable".
const lantora::Error& ErrReplay();
const lantora::Error& ErrKeysUnavailable();

// The payload of a refusal with a SET error code; reach it with
// As<ssf::Error>(err). The error's text is "<code>: <cause>", and it wraps
// the cause.
struct Error {
  std::string Code;
  // The cause's text alone.
  std::string Description;
};
lantora::Error newError(const lantora::Error& cause, std::string_view code);

using TimePoint = std::chrono::system_clock::time_point;

struct Event {
  TimePoint IssuedAt;                              // "iat"
  TimePoint EventTimestamp;                        // "event_timestamp"; zero when absent
  std::map<std::string, std::string> ReasonAdmin;  // "reason_admin", language tag to text
  std::string ID;                                  // "jti"
  std::string Type;                                // the one member of "events"
  std::string TransactionID;                       // "txn"
  std::string InitiatingEntity;                    // "initiating_entity"
  ssf::Subject Subject;                            // "sub_id"; empty for other event types

  bool operator==(const Event&) const = default;
};

// The replay scope of SSF event IDs.
inline constexpr std::string_view kReplayScope = "ssf";

struct VerifierConfig {
  // The transmitter's JWK Set ("jwks_uri"), fetched and cached.
  std::shared_ptr<const platform::oidc::RemoteKeySet> KeySet;
  std::string Issuer;
  ssf::Audience Audience;
  std::vector<std::string> CriticalSubjectMembers;
  std::chrono::nanoseconds MaxAge{0};
  bool AllowEmail = false;
  // Where applied events are remembered (scope kReplayScope); null: in
  // memory, for this verifier alone. A cache that fails counts as not seen:
  // an event applied twice ends no session authenticated after it.
  std::shared_ptr<replay::Cache> Replay;
};

class Verifier {
 public:
  // now: the clock (the system clock when empty).
  explicit Verifier(VerifierConfig conf, NowFunc now = {});

  // The verified event, or the refusal: errors with an ssf::Error payload
  // are refusals to report; ErrReplay, ErrUnsupportedSubject and
  // ErrKeysUnavailable come without a code.
  Result<Event> Verify(const Context& ctx, std::string_view token) const;
  // Remembers an applied event until IssuedAt + MaxAge.
  void Processed(const Event& event);

  const VerifierConfig& Config() const { return conf_; }

 private:
  Result<std::string> verifySignature(const Context& ctx, std::string_view token) const;

  std::shared_ptr<replay::Cache> replay_;
  NowFunc now_;
  SubjectParser subject_;
  VerifierConfig conf_;
};

std::shared_ptr<Verifier> NewVerifier(VerifierConfig conf);

}  // namespace lantora::ssf
