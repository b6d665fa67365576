// OpenID Connect Back-Channel Logout: the OpenID provider POSTs a signed
// logout token when a user signs out (or an administrator ends the user's
// sessions), and the VPN sessions of that provider session ("sid") or of
// that user ("sub") end. This package verifies the token, checks its "jti"
// against the replay cache and answers the provider; the
// sessions are ended through the revocation enforcer behind SessionRevoker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/replay/replay.h"
#include "internal/sessionregistry/registry.h"

namespace lantora::oauth2::backchannel {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// The member of "events" that makes a JWT a logout token.
inline constexpr std::string_view kLogoutEventType = "http://schemas.openid.net/event/backchannel-logout";
// The largest request body read.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// How long one request may wait for the provider's key set. Anyone may post,
// and a made-up "kid" while the set may not be fetched again yet would
// otherwise hold a handler thread until the refetch limit passes: within
// this time it is answered as keys unavailable.
inline constexpr std::chrono::seconds kVerifyTimeout{3};
// Requests that wait for the key set at once (a token whose key is cached
// waits for nothing); more are answered 503 with Retry-After, so that posts
// never take more handler threads than this from browser logins.
inline constexpr int kMaxVerifying = 4;

// Which rule refused a request: the "reason" of its log record.
enum class Check {
  Body,             // not one logout_token in a form body of at most 64 KiB
  Parse,            // not a compact JWS with an asymmetric algorithm
  Typ,              // "typ" present and not logout+jwt
  Signature,        // no key of the provider's set verifies it
  KeysUnavailable,  // the key set could not be obtained
  Claims,           // the payload is not a JSON object
  Issuer,           // "iss" is not oauth2.issuer
  Audience,         // "aud" lacks the client ID
  IssuedAt,         // "iat" missing, too old or too far ahead
  Expired,          // "exp" has passed
  NotBefore,        // "nbf" in the future
  JTI,              // "jti" missing
  Events,           // no back-channel logout member object in "events"
  Subject,          // neither "sub" nor "sid"
  Nonce,            // "nonce" present
  Replay,           // "jti" seen before
};
std::string_view CheckName(Check check);

// The payload of a refusal; reach it with As<Refusal>(err).
struct Refusal {
  backchannel::Check Check;
};

// A verified logout token.
struct LogoutToken {
  std::string Issuer;
  std::string Subject;    // "sub", may be empty
  std::string SessionID;  // "sid", may be empty
  std::string JTI;
  TimePoint IssuedAt;
  std::optional<TimePoint> Expiry;  // "exp" when present
};

struct VerifierConfig {
  // The provider's JWK Set, the one whose keys sign its ID tokens.
  std::shared_ptr<const platform::oidc::RemoteKeySet> KeySet;
  std::string Issuer;
  std::string ClientID;
  // How old an "iat" may be, and how far ahead of our clock "iat" and "nbf"
  // may be (the ID-token limits).
  std::chrono::nanoseconds MaxAge = std::chrono::minutes(30);
  std::chrono::nanoseconds MaxFuture = std::chrono::seconds(5);
};

// Thread-safe once built.
class Verifier {
 public:
  // now: the clock (the system clock when empty).
  explicit Verifier(VerifierConfig conf, NowFunc now = {});

  // Every rule of the token but the replay check. Refusals carry a Refusal
  // payload; a key set that cannot be obtained is Check::KeysUnavailable.
  Result<LogoutToken> Verify(const Context& ctx, std::string_view token) const;

  const VerifierConfig& Config() const { return conf_; }
  TimePoint Now() const { return now_(); }

 private:
  VerifierConfig conf_;
  NowFunc now_;
};

// The replay scope of the logout tokens of one issuer.
std::string ReplayScope(std::string_view issuer);

// What ending the sessions of one logout did.
struct RevokeOutcome {
  int revoked = 0;
  Status status;
};

// Ends the sessions of an identity (the revocation enforcer, with the
// back-channel logout as its source).
class SessionRevoker {
 public:
  virtual ~SessionRevoker() = default;
  virtual RevokeOutcome RevokeSessions(const Context& ctx, const sessionregistry::Identity& identity) = 0;
};

// Counts requests by outcome: "revoked", "no_match", "invalid", "replay",
// "method_not_allowed", "unsupported_media_type", "busy", "error".
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void BackchannelLogout(std::string_view outcome) = 0;
};

struct ReceiverConfig {
  std::shared_ptr<const backchannel::Verifier> Verifier;
  std::shared_ptr<replay::Cache> Replay;  // scope ReplayScope(issuer)
  std::shared_ptr<SessionRevoker> Revoker;
  std::shared_ptr<backchannel::Metrics> Metrics;  // may be null
  // The clock of the verification deadline, the key set's own (the real
  // clock when null).
  const ::lantora::Clock* Clock = nullptr;
};

// "POST {base}/oauth2/backchannel-logout": 200 with Cache-Control no-store
// when the token is valid (also when no session matched), 400 with a JSON
// error and a fixed description for any refusal, 405 for another method,
// 415 for another content type, 503 with Retry-After while kMaxVerifying
// requests wait for the key set. Each refusal is logged once, at warning
// level, with its reason, and counted. Thread-safe.
class Receiver final : public httpserver::Handler {
 public:
  Receiver(platform::log::Logger logger, ReceiverConfig conf);
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override;
  // It may wait for the key set and for the management interface.
  bool MayBlock(const httpserver::Request&) const override { return true; }

 private:
  platform::log::Logger logger_;
  ReceiverConfig conf_;
  std::atomic<int> verifying_{0};
};

// The one "logout_token" of an application/x-www-form-urlencoded body;
// refused (Check::Body) when the body is malformed, has none, or has more
// than one.
Result<std::string> LogoutTokenFromForm(std::string_view body);

// The identity whose sessions a logout ends: with "sid" that provider
// session (and its "sub" when given), else every session of "sub".
sessionregistry::Identity LogoutIdentity(const LogoutToken& token);

}  // namespace lantora::oauth2::backchannel
