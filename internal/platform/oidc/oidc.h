// The relying-party side of OAuth 2.0 and OpenID Connect: discovery, the
// authorization redirect with its state and PKCE cookies, the callback (code
// exchange, ID-token verification, user-info), refresh, revocation, the
// client-credentials grant, and verification of a compact JWS against a
// remote JWK Set. Every answer of the provider is read through a size limit
// and the HTTP client's deadline; redirects follow the client's rules.
//
// All types here are safe for concurrent use once built.
//
//   auto meta = oidc::Discover(ctx, http, "https://idp.example.com");   // Result<ProviderMetadata>
//   if (!meta) return Fail("discovery: {}", meta.error());
//   auto keys = std::make_shared<const oidc::RemoteKeySet>(http, meta->JWKSURI);
//   oidc::IDTokenVerifier verifier(keys, meta->Issuer, client_id, {"RS256"});
//   auto claims = verifier.Verify(ctx, raw_id_token, expected_nonce);    // Result<IDTokenClaims>
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::platform::jose {
class JWS;
}  // namespace lantora::platform::jose

namespace lantora::platform::oidc {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// ---------------------------------------------------------------------------
// Distinguished errors (test with Is()). The key-choice and signature ones
// are the jose library's own sentinels.

// A token response without "id_token" where one is required, or a user-info
// call without ID-token claims to take the subject from.
const Error& ErrIDTokenMissing();
// The key set could not be obtained (fetch, status, size or parse failure).
const Error& ErrKeysUnavailable();
// No key of the set fits the token's "kid" and "alg".
const Error& ErrNoMatchingKey();
// More than one key fits a token that names no "kid".
const Error& ErrAmbiguousKey();
// The signature does not verify with the chosen key.
const Error& ErrInvalidSignature();
// The token's "alg" is not accepted ("none", HMAC, or not in the list).
const Error& ErrUnsupportedAlgorithm();
// What an ID token signed with HMAC or not at all is refused with (wrapping
// ErrUnsupportedAlgorithm), and what a start-up warning tells the operator.
extern const std::string_view kAsymmetricAlgorithmsNeeded;
// The provider answered a grant or revocation with an OAuth error; the
// error's payload is a TokenError.
const Error& ErrTokenEndpoint();

// ID-token claim checks.
const Error& ErrIssuerMismatch();    // "iss" is not the issuer
const Error& ErrAudienceMismatch();  // "aud" lacks the client, or "azp" is wrong or missing
const Error& ErrTokenExpired();      // "exp" has passed
const Error& ErrIssuedAt();          // "iat" missing, too old or too far in the future
const Error& ErrNonceMismatch();     // "nonce" differs from the expected value
const Error& ErrNotYetValid();       // "nbf" lies beyond the allowed clock skew
const Error& ErrClaimMissing();      // "sub" or "exp" missing, or a claim of the wrong type
// The user-info answer is about another subject.
const Error& ErrSubjectMismatch();
// The relying party has no endpoint for the call (user-info, revocation).
const Error& ErrNoEndpoint();

struct TokenError {
  int Status = 0;
  std::string Code;         // "error"
  std::string Description;  // "error_description"
};

// ---------------------------------------------------------------------------
// Discovery.

struct ProviderMetadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;
  std::string JWKSURI;
  std::string RevocationEndpoint;
  std::string EndSessionEndpoint;
  std::string DeviceAuthorizationEndpoint;
  std::vector<std::string> IDTokenSigningAlgValuesSupported;
  std::vector<std::string> TokenEndpointAuthMethodsSupported;
  std::vector<std::string> CodeChallengeMethodsSupported;
  std::vector<std::string> ScopesSupported;
  // "backchannel_logout_supported"; false when absent or not true.
  bool BackchannelLogoutSupported = false;
};

// Reads the discovery document from discovery_url, or from
// issuer + "/.well-known/openid-configuration" when it is empty. The
// document's "issuer" must equal `issuer` byte for byte.
Result<ProviderMetadata> Discover(const Context& ctx, const httpclient::Client& client, std::string_view issuer,
                                  std::string_view discovery_url = {});

// ---------------------------------------------------------------------------
// Remote JWK Set: fetched on first use and cached for as long as its
// Cache-Control max-age says (15 min without one, clamped to 1 min..24 h),
// so that a key withdrawn from the set stops being trusted. A token whose key
// is not in the set makes it fetch again, at most once per min_refetch: a
// caller that comes too early waits (within its context) for the next
// allowed fetch instead of taking the old set as the answer. A set that could
// not be fetched answers ErrKeysUnavailable, never ErrNoMatchingKey. A
// caller whose context has ended neither waits nor fetches: it is answered
// from the cached set or with ErrKeysUnavailable.

struct RemoteKeySetOptions {
  std::chrono::nanoseconds min_refetch = std::chrono::seconds(10);
  std::size_t max_body_bytes = 1 << 20;
  // Steady time for the refetch limit; tests replace it. Prefer clock, which
  // also times the wait for the next allowed fetch.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // Lifetime of a set whose answer names none, and the bounds of a named one.
  std::chrono::nanoseconds default_max_age = std::chrono::minutes(15);
  std::chrono::nanoseconds min_max_age = std::chrono::minutes(1);
  std::chrono::nanoseconds max_max_age = std::chrono::hours(24);
  // The clock of the refetch limit, the set's lifetime and the waits; null:
  // `now` (waiting in real time) or the real clock.
  const lantora::Clock* clock = nullptr;
};

// The lifetime a Cache-Control header value gives a key set: its max-age
// (no-cache and no-store count as 0), clamped to [min, max]; fallback when
// the header names none.
std::chrono::nanoseconds KeySetMaxAge(std::string_view cache_control, std::chrono::nanoseconds fallback,
                                      std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// A verified compact JWS.
struct VerifiedJWS {
  std::string Algorithm;
  std::string KeyID;           // the header's "kid", empty when absent
  boost::json::object Header;  // the protected header
  std::string Payload;         // the decoded payload bytes
};

class RemoteKeySet {
 public:
  RemoteKeySet(httpclient::Client client, std::string jwks_url, RemoteKeySetOptions options = {});
  ~RemoteKeySet();
  RemoteKeySet(const RemoteKeySet&) = delete;
  RemoteKeySet& operator=(const RemoteKeySet&) = delete;

  // Verifies a compact JWS whose "alg" is one of `algorithms` ("none" and
  // HMAC are refused whatever the list says). Key choice: by "kid" when the
  // header has one; without "kid", the one key that fits "alg". Errors wrap
  // ErrKeysUnavailable, ErrNoMatchingKey, ErrAmbiguousKey,
  // ErrInvalidSignature or ErrUnsupportedAlgorithm, or name a malformed token.
  Result<VerifiedJWS> Verify(const Context& ctx, std::string_view compact,
                             std::span<const std::string> algorithms) const;
  // The same for a token the caller has parsed already (and so has limited
  // its algorithms itself), to spare parsing it twice.
  Result<VerifiedJWS> Verify(const Context& ctx, const jose::JWS& jws) const;

  const std::string& URL() const;
  // Number of completed fetches of the key set (successful or not).
  int Fetches() const;
  // When the cached set stops being trusted; absent before the first
  // successful fetch.
  std::optional<std::chrono::steady_clock::time_point> Expiry() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// ID tokens.

struct IDTokenClaims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::string AuthorizedParty;  // "azp"
  std::string Nonce;
  std::chrono::system_clock::time_point Expiry;
  std::chrono::system_clock::time_point IssuedAt;
  std::string SignatureAlgorithm;
  boost::json::object Raw;  // every claim as sent
};

struct VerifierOptions {
  // "iat" may be at most this old ...
  std::chrono::nanoseconds max_age = std::chrono::minutes(30);
  // ... and at most this far in the future.
  std::chrono::nanoseconds max_future = std::chrono::seconds(5);
  SystemClock now{};  // system clock when empty
};

class IDTokenVerifier {
 public:
  // algorithms: the accepted "alg" values (RS256 when empty).
  IDTokenVerifier(std::shared_ptr<const RemoteKeySet> keys, std::string issuer, std::string client_id,
                  std::vector<std::string> algorithms, VerifierOptions options = {});

  // Signature, then "iss" (exact), "aud" contains the client ID (and "azp",
  // when present or when there are several audiences, is the client ID),
  // "exp" in the future, "iat" present and within the limits, "nbf" (when
  // present) no later than max_future from now, "sub" present,
  // and with expected_nonce set, "nonce" equal to it (absent counts as "").
  Result<IDTokenClaims> Verify(const Context& ctx, std::string_view raw,
                               const std::optional<std::string>& expected_nonce) const;

  const std::vector<std::string>& Algorithms() const { return algorithms_; }

 private:
  std::shared_ptr<const RemoteKeySet> keys_;
  std::string issuer_;
  std::string clientID_;
  std::vector<std::string> algorithms_;
  VerifierOptions options_;
};

// The "nbf" rule of RFC 7519 for any signed token (ID, logout and event
// tokens): a present "nbf" must be a NumericDate no later than now + skew,
// the allowance its "iat" gets. Errors wrap ErrNotYetValid, or
// ErrClaimMissing for a malformed value.
Status CheckNotBefore(const boost::json::object& claims, std::chrono::system_clock::time_point now,
                      std::chrono::nanoseconds skew);

// ---------------------------------------------------------------------------
// Cookies: values signed and encrypted with the secure-cookie codec, whose
// time stamp is bounded by max_age, written with fixed attributes.

enum class SameSite { Lax, Strict, None };

struct CookieOptions {
  std::chrono::seconds max_age{0};
  std::string path = "/";
  std::string domain{};  // a host name, no port; empty: host-only cookie
  bool http_only = true;
  bool secure = true;
  SameSite same_site = SameSite::Lax;
  SystemClock now{};  // system clock when empty
};

class CookieHandler {
 public:
  // One secret of 16, 24 or 32 bytes keys both the signature and the
  // encryption; options.max_age also bounds the value's time stamp.
  static Result<std::shared_ptr<const CookieHandler>> New(std::string_view secret, CookieOptions options);

  // A Set-Cookie header value that stores the encoded value.
  Result<std::string> SetCookie(std::string_view name, std::string_view value) const;
  // A Set-Cookie header value that removes the cookie.
  std::string DeleteCookie(std::string_view name) const;
  // Finds `name` in the request's Cookie header values and decodes it.
  // Missing, tampered, foreign or expired values fail.
  Result<std::string> GetCookie(std::span<const std::string> cookie_headers, std::string_view name) const;
  // GetCookie, then the value must equal `expected` (constant time).
  Result<std::string> CheckCookie(std::span<const std::string> cookie_headers, std::string_view name,
                                  std::string_view expected) const;

  const CookieOptions& Options() const { return options_; }

  struct Codec;  // implementation detail

 private:
  CookieHandler(std::shared_ptr<const Codec> codec, CookieOptions options);
  std::shared_ptr<const Codec> codec_;
  CookieOptions options_;
};

// Cookie names used by the authorization flow.
inline constexpr std::string_view kStateCookie = "state";
inline constexpr std::string_view kPKCECookie = "pkce";

// ---------------------------------------------------------------------------
// Client authentication at the token endpoint.

// 0 auto, 1 client ID and secret in the request body, 2 HTTP Basic header
// (ID and secret form-url-encoded first). Auto takes the method from the
// discovery document's "token_endpoint_auth_methods_supported"
// (client_secret_basic when listed or when the list is absent,
// client_secret_post when only that is listed) and HTTP Basic for manually
// configured endpoints, which every server must accept.
enum class AuthStyle : int { Auto = 0, InParams = 1, InHeader = 2 };

// Signs RFC 7523 client assertions with a private key.
class ClientAssertionSigner {
 public:
  // PEM: PKCS#1 or PKCS#8 RSA (RS256), PKCS#8 EC P-256 (ES256), PKCS#8
  // Ed25519 (EdDSA). key_id goes into the "kid" header when not empty.
  static Result<std::shared_ptr<const ClientAssertionSigner>> FromPEM(std::string_view pem, std::string key_id);
  ~ClientAssertionSigner();

  // iss = sub = client_id, aud = audience, a random "jti", "iat" now and
  // "exp" `lifetime` later.
  Result<std::string> Sign(std::string_view client_id, std::string_view audience,
                           std::chrono::system_clock::time_point now,
                           std::chrono::seconds lifetime = std::chrono::seconds(60)) const;

  const std::string& Algorithm() const;
  const std::string& KeyID() const;

  struct Key;  // implementation detail

 private:
  explicit ClientAssertionSigner(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

inline constexpr std::string_view kClientAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// ---------------------------------------------------------------------------
// The relying party.

struct Endpoint {
  std::string AuthURL;
  std::string DeviceAuthURL;
  std::string TokenURL;
  AuthStyle Style = AuthStyle::Auto;
};

struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  oidc::Endpoint Endpoint;
};

// The token set of one code exchange, refresh or client-credentials grant.
struct Tokens {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // Absent when the provider sent no "expires_in".
  std::optional<std::chrono::system_clock::time_point> Expiry;
  std::string IDToken;                  // raw, empty when none was sent
  std::optional<IDTokenClaims> Claims;  // verified claims of IDToken
  boost::json::object Raw;              // the whole token response
};

// The user-info answer, its "sub" checked.
struct UserInfoResponse {
  std::string Subject;
  boost::json::object Claims;
};

struct RelyingPartyOptions {
  httpclient::Client http{nullptr};
  AuthStyle auth_style = AuthStyle::Auto;
  // Needed for AuthorizeRedirect and HandleCallback.
  std::shared_ptr<const CookieHandler> cookies{};
  bool pkce = false;
  // Private-key JWT client authentication instead of the client secret.
  std::shared_ptr<const ClientAssertionSigner> signer{};
  VerifierOptions verifier;
  // Accepted ID-token algorithms; empty: the discovery document's list.
  std::vector<std::string> id_token_algorithms{};
  // Read the discovery document here instead of the well-known location.
  std::string discovery_url{};
  // Largest answer read from the token, user-info and revocation endpoints.
  std::size_t max_body_bytes = 1 << 20;
  RemoteKeySetOptions key_set;
  SystemClock now{};  // system clock when empty
};

// What the start of a login answers: a 302 to url, with the cookies set.
struct AuthorizeRedirect {
  std::string url;
  std::vector<std::string> set_cookies;  // Set-Cookie header values
};

// The parts of the callback request the flow reads.
struct CallbackRequest {
  // The first values of the "state", "code", "error" and "error_description"
  // query parameters.
  std::string state;
  std::string code;
  std::string error;
  std::string error_description;
  std::vector<std::string> cookie_headers;  // every Cookie header value
};

struct CallbackOptions {
  // Check the ID token's nonce against this value.
  std::optional<std::string> expected_nonce{};
  // Call the user-info endpoint with the access token and the subject.
  bool user_info = false;
};

struct CallbackOutcome {
  enum class Kind {
    Success,        // tokens (and user_info when asked) are set
    ProviderError,  // the provider redirected back with "error"
    Unauthorized,   // cookie, PKCE, exchange, verification or user-info failure
  };
  Kind kind = Kind::Unauthorized;
  // The state value from the cookie; empty when the cookie check failed.
  std::string state;
  // ProviderError: the provider's "error" and "error_description".
  std::string error;
  std::string error_description;
  // Unauthorized: "failed to get state: ...", "failed to get code verifier:
  // ...", "failed to exchange token: ..." or "userinfo failed: ...".
  std::string description;
  std::optional<Error> cause;
  // Set-Cookie header values the answer must carry (removing the cookies).
  std::vector<std::string> set_cookies;
  Tokens tokens;
  std::optional<UserInfoResponse> user_info;
};

// The callback flow with handlers instead of an outcome value.
struct CallbackHandlers {
  std::function<void(const std::string& error, const std::string& description, const std::string& state)> on_error{};
  std::function<void(const std::string& description, const std::string& state)> on_unauthorized{};
  std::function<void(Tokens tokens, std::optional<UserInfoResponse> user_info, const std::string& state)> on_success{};
};

// The answer of a device authorization endpoint as sent; absent numbers
// stay absent.
struct DeviceAuthorizationResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // empty when not sent
  std::optional<double> ExpiresIn;      // seconds
  std::optional<double> Interval;       // seconds
};

inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

class RelyingParty {
 public:
  // OpenID Connect: discovers the provider (errors as Discover) and sets up
  // the ID-token verifier over the provider's remote key set.
  static Result<std::shared_ptr<const RelyingParty>> NewOIDC(const Context& ctx, std::string issuer,
                                                             std::string client_id, std::string client_secret,
                                                             std::string redirect_url, std::vector<std::string> scopes,
                                                             RelyingPartyOptions options);
  // Plain OAuth 2.0 from manually given endpoints: no ID token is expected
  // and nothing is verified.
  static Result<std::shared_ptr<const RelyingParty>> NewOAuth(OAuthConfig config, RelyingPartyOptions options);

  ~RelyingParty();

  const OAuthConfig& GetOAuthConfig() const;
  // Empty for a plain OAuth 2.0 relying party.
  const std::string& Issuer() const;
  bool IsOIDC() const;
  const std::optional<ProviderMetadata>& Metadata() const;
  const httpclient::Client& HTTPClient() const;
  const std::shared_ptr<const ClientAssertionSigner>& Signer() const;
  const std::shared_ptr<const CookieHandler>& Cookies() const;
  // Absent for a plain OAuth 2.0 relying party.
  const IDTokenVerifier* Verifier() const;
  // The key set that verifies ID tokens (absent like the verifier), for
  // other tokens the provider signs with the same keys.
  const std::shared_ptr<const RemoteKeySet>& KeySet() const;
  // The audience of client assertions: the issuer, else the token URL.
  std::string AssertionAudience() const;
  // The auth style used for the client secret after resolving Auto.
  AuthStyle EffectiveAuthStyle() const;

  // Sets the "state" cookie to `state`, with PKCE a fresh verifier in the
  // "pkce" cookie, and builds the authorization URL (client_id,
  // redirect_uri, response_type=code, scope, state, code_challenge and
  // code_challenge_method=S256, then `params` in their order). Errors read
  // "failed to create state cookie: ..." or "failed to create code
  // challenge: ...".
  Result<AuthorizeRedirect> AuthorizeRedirectFor(std::string_view state,
                                                 std::span<const std::pair<std::string, std::string>> params) const;

  // The callback: state cookie against the state query value, the
  // provider's error, PKCE verifier, code exchange, ID-token verification,
  // user-info.
  CallbackOutcome HandleCallback(const Context& ctx, const CallbackRequest& req, const CallbackOptions& opts) const;
  // The same, dispatched to handlers (the cookie removals are in the outcome
  // only, so callers that need them use the form above).
  void HandleCallback(const Context& ctx, const CallbackRequest& req, const CallbackOptions& opts,
                      const CallbackHandlers& handlers) const;

  // The authorization-code grant alone (verifier empty without PKCE); the ID
  // token is verified for an OpenID Connect relying party.
  Result<Tokens> ExchangeCode(const Context& ctx, std::string_view code, std::string_view code_verifier,
                              const std::optional<std::string>& expected_nonce) const;

  // The refresh-token grant; an ID token in the answer is verified (with the
  // nonce when expected_nonce is set). A new refresh token replaces the old
  // one; without one the old one is kept in the result.
  Result<Tokens> RefreshTokens(const Context& ctx, std::string_view refresh_token,
                               const std::optional<std::string>& expected_nonce) const;

  // GET user-info with the access token; "sub" must equal subject.
  Result<UserInfoResponse> UserInfo(const Context& ctx, std::string_view access_token, std::string_view token_type,
                                    std::string_view subject) const;

  // RFC 7009 revocation; hint may be empty ("refresh_token", "access_token").
  Status RevokeToken(const Context& ctx, std::string_view token, std::string_view token_type_hint) const;

  // The client-credentials grant, with a client assertion when a signer is
  // set.
  Result<Tokens> ClientCredentialsToken(const Context& ctx, std::span<const std::string> scopes) const;

  // RFC 8628: asks `url` for a device code (client authentication as at the
  // token endpoint, the configured scopes). The answer is decoded, not judged:
  // the caller checks its values.
  Result<DeviceAuthorizationResponse> DeviceAuthorization(const Context& ctx, std::string_view url) const;
  // One poll of the device-code grant. The provider's "authorization_pending",
  // "slow_down" and the rest arrive as ErrTokenEndpoint errors carrying a
  // TokenError. An ID token is required and verified (no nonce in this grant)
  // for an OpenID Connect relying party.
  Result<Tokens> DeviceToken(const Context& ctx, std::string_view device_code) const;

  struct Impl;  // implementation detail

 private:
  explicit RelyingParty(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// PKCE (RFC 7636): a verifier of 43 characters and its S256 challenge.
std::string NewCodeVerifier();
std::string CodeChallengeS256(std::string_view verifier);

}  // namespace lantora::platform::oidc
