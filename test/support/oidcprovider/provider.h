// An OpenID provider for tests, on a loopback port: discovery, JWK Set,
// authorization (approves one configured user at once), token endpoint
// (authorization code with PKCE, refresh token, client credentials, device
// code after a device authorization request; client
// secret in the body or by HTTP Basic, or a private-key JWT assertion),
// user-info and revocation. It signs real tokens with the jose library and
// misbehaves on demand (see Faults).
//
// Thread-safe: its endpoints run on the server's connection threads while
// tests change faults, users and keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/platform/jose/jose.h"
#include "test/support/httpserver/server.h"

namespace lantora::testsupport {

namespace jose = platform::jose;

struct OIDCUser {
  std::string subject = "user-1";
  std::string email = "user1@example.com";
  std::string preferred_username = "user1";
  std::vector<std::string> groups = {"vpn-users"};
  // The claim that carries the groups, and whether the ID token has it (a
  // provider that keeps large claims out of its tokens sends them only in
  // user-info).
  std::string groups_claim = "groups";
  bool groups_in_id_token = true;
  // More claims for the ID token and user-info (e.g. "sid", "roles").
  boost::json::object extra{};
};

// How the ID token of the next answers is broken.
enum class TokenFault {
  None,
  WrongIssuer,           // "iss" of another provider
  WrongAudience,         // "aud" another client
  ExtraAudience,         // "aud" the client and another, no "azp"
  WrongAuthorizedParty,  // "azp" another client
  WrongNonce,            // "nonce" not the one of the authorization request
  NoNonce,               // no "nonce" claim
  NoKeyID,               // no "kid" header
  UnknownKeyID,          // a "kid" the key set does not have
  AlgNone,               // "alg": "none", no signature
  HS256WithPublicKey,    // HMAC with the PEM of the RSA public key as secret
  BadSignature,          // a valid signature with one byte changed
  Expired,               // "exp" in the past
  IssuedAtStale,         // "iat" an hour ago
  IssuedAtFuture,        // "iat" a minute ahead
  IssuedAtMissing,       // no "iat"
  SubjectMissing,        // no "sub"
};

struct OIDCFaults {
  TokenFault id_token = TokenFault::None;
  // Token responses without "id_token".
  bool omit_id_token = false;
  // User-info answers about another subject.
  bool userinfo_other_subject = false;
  // The discovery document names another issuer.
  bool discovery_other_issuer = false;
  // Token responses without "refresh_token".
  bool omit_refresh_token = false;
  // Refresh grants are answered "invalid_grant" (the user's grant was
  // withdrawn); the refresh tokens stay known.
  bool refuse_refresh = false;
  // The authorization endpoint redirects back with this "error".
  std::string authorize_error{};
  std::string authorize_error_description{};
  // Answers of paths starting with slow_path (all when empty) wait this long.
  std::chrono::milliseconds delay{0};
  std::string slow_path{};
  // Answers of paths starting with hold_path (none when empty) are held
  // until ReleaseHeld (or the provider's end): a request in flight for as
  // long as the test wants.
  std::string hold_path{};
  // Answers of token requests of this grant type (none when empty) are held
  // the same way, after the grant took effect (a refresh token is rotated
  // already).
  std::string hold_grant{};
  // Requests of paths starting with unavailable_path (none when empty) are
  // answered 503 with an HTML page and not looked at, as the proxy in front of
  // a provider that is down answers them.
  std::string unavailable_path{};
  // Answers of paths starting with oversize_path carry this many bytes of
  // padding.
  std::size_t oversize_bytes = 0;
  std::string oversize_path{};
  // Device authorization answers: these members replace (or join) the usual
  // ones, and these are left out.
  boost::json::object device_answer_patch{};
  std::vector<std::string> device_answer_drop{};
  // Device-code grants the user approved are answered with this body (status
  // 200) instead of tokens, when not empty.
  std::string device_token_body{};
};

// Where the user stands with one device authorization.
enum class DeviceDecision { Pending, Approved, Denied, Expired };

struct OIDCProviderOptions {
  std::string client_id = "lantora";
  // Characters that HTTP Basic needs form-encoded first.
  std::string client_secret = "s3cret:&+ %";
  // Public key of the client's private-key JWT; absent: not allowed.
  std::optional<jose::PublicKey> client_key{};
  // Accepted redirect URIs; empty: any.
  std::vector<std::string> redirect_uris;
  jose::Algorithm signing_alg = jose::Algorithm::RS256;
  OIDCUser user;
  // As published in discovery.
  std::vector<std::string> auth_methods = {"client_secret_basic", "client_secret_post", "private_key_jwt"};
  // id_token_signing_alg_values_supported as published; empty: the signing
  // key's algorithm.
  std::vector<std::string> published_algs{};
  // Publishes a revocation endpoint in discovery.
  bool revocation = true;
  // Refuse authorization requests without a PKCE challenge.
  bool require_pkce = false;
  // Refreshed ID tokens carry the nonce of the login (else none).
  bool refresh_keeps_nonce = true;
  // Refresh grants accept any refresh token (load generators that store
  // records of their own).
  bool accept_any_refresh_token = false;
  std::chrono::seconds token_lifetime{300};
  bool tls = false;
  // Discovery says "backchannel_logout_supported": true.
  bool backchannel_logout_supported = true;
  // Discovery names a device authorization endpoint, /device/authorize.
  bool device_authorization = true;
  std::chrono::seconds device_expires_in{600};
  std::chrono::seconds device_interval{5};
};

class OIDCProvider {
 public:
  // How the client authenticated at the token or revocation endpoint.
  struct EndpointRequest {
    std::string path;
    std::string grant_type;
    std::string auth_method;  // client_secret_basic, client_secret_post, private_key_jwt, none
    std::vector<std::pair<std::string, std::string>> form;
    std::string error;  // the "error" answered, empty on success
  };

  explicit OIDCProvider(OIDCProviderOptions options = {});
  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  // "http://127.0.0.1:<port>" (https with tls).
  std::string Issuer() const;
  std::string URL(std::string_view path) const;
  std::string CAFile() const;
  const OIDCProviderOptions& Options() const { return options_; }

  void SetFaults(OIDCFaults faults);
  // Waits until n answers are held (OIDCFaults::hold_path, hold_grant), at
  // most timeout.
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout) const;
  // Sends every held answer, and no longer holds new ones.
  void ReleaseHeld();
  OIDCFaults Faults() const;
  // Changes the user at run time (groups removed, ...); later tokens and
  // user-info answers describe the new user.
  void SetUser(OIDCUser user);

  // A new signing key with a new "kid"; the old one stays published when
  // keep_old.
  std::string RotateKey(bool keep_old = false);
  // Publishes one more key (not used for signing); returns its "kid".
  std::string AddKey(jose::Algorithm alg);
  std::string SigningKeyID() const;
  // The JWK Set as published.
  std::string JWKS() const;
  int JWKSRequests() const;

  // The claims the token endpoint would put into an ID token now.
  boost::json::object IDTokenClaims(std::string_view nonce) const;
  // Signs claims as the token endpoint does, breaking them by fault.
  std::string SignIDToken(boost::json::object claims, TokenFault fault = TokenFault::None) const;

  // The claims of a back-channel logout token for the client as a provider
  // sends it: iss, aud, iat (now), exp (2 min), a fresh jti, the logout
  // event, and "sub" and "sid" when not empty.
  boost::json::object LogoutTokenClaims(std::string_view subject, std::string_view sid) const;
  // Signs claims with the current signing key and its "kid", with the "typ"
  // header typ (none when empty).
  std::string SignLogoutToken(const boost::json::object& claims, std::string_view typ = "logout+jwt") const;

  // What a browser gets from the authorization URL: the Location of the
  // redirect back to the client (with code and state, or error), or the
  // text of a refusal prefixed with "refused: ".
  std::string Authorize(std::string_view authorization_url);

  // An access token the user-info endpoint accepts for the configured user.
  std::string IssueAccessToken();

  // The user codes of the device authorizations so far, in order.
  std::vector<std::string> DeviceUserCodes() const;
  // What the user does at the verification page: later polls of that device
  // code see it (an approval gives tokens once).
  void DecideDevice(std::string_view user_code, DeviceDecision decision);
  // The next n polls of a pending device code are answered "slow_down".
  void SlowDownNext(int n);
  // Waits until n requests with this grant_type (or, when empty, to this
  // path) reached the provider, at most timeout.
  bool WaitRequests(std::string_view grant_type, std::string_view path, size_t n,
                    std::chrono::milliseconds timeout) const;

  std::vector<EndpointRequest> EndpointRequests() const;
  std::vector<std::string> RevokedTokens() const;
  // The query parameters of the last authorization request.
  std::map<std::string, std::string> LastAuthorizeParams() const;

  struct State;

 private:
  ServerResponse serve(const ServerRequest& req);

  OIDCProviderOptions options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace lantora::testsupport
