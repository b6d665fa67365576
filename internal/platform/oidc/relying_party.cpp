/*
 * Runs the client side of OAuth 2.0 and OpenID Connect: building the authorization URL, handling
 * the callback, redeeming grants for tokens, reading user info, revoking tokens and driving the
 * device flow. One of two factories fills an Impl. NewOIDC takes endpoints from discovery and sets
 * up an ID token verifier, while NewOAuth takes a ready config and leaves issuer, metadata and
 * verifier unset. Token requests go through Impl::grant, which authenticates the client, posts the
 * form and parses the answer; the code, refresh and device flows then pass the result to
 * verifyIDToken. AuthorizeRedirectFor and HandleCallback are two halves of one login, joined by
 * the state cookie and, with PKCE, the verifier cookie. The methods read Impl but assign none of
 * its fields once a factory has returned.
 */
#include <algorithm>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::oidc {

// A function-local static is built on first use, so other static initialisers can call this
// without depending on initialisation order. UserInfo reports it when the answer's "sub" differs
// from the expected subject.
const Error& ErrSubjectMismatch() {
  static const Error err = Error::New("subject does not match");
  return err;
}
// Covers both an empty URL in the config or argument and provider metadata that is absent or lacks
// the endpoint.
const Error& ErrNoEndpoint() {
  static const Error err = Error::New("endpoint not configured");
  return err;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// State shared by the public methods. Config, options and style are filled by both factories;
// issuer, metadata, keys and verifier only by NewOIDC.
struct RelyingParty::Impl {
  OAuthConfig config;
  // Empty for a client made by NewOAuth, which makes AssertionAudience fall back to the token URL.
  std::string issuer;
  // UserInfo and RevokeToken take their endpoints from here, not from config, so both return
  // ErrNoEndpoint on a NewOAuth client.
  std::optional<ProviderMetadata> metadata;
  RelyingPartyOptions options;
  std::shared_ptr<const RemoteKeySet> keys;
  // Its presence is what makes this an OpenID Connect client: IsOIDC reports it, and verifyIDToken
  // drops ID tokens when it is unset.
  std::optional<IDTokenVerifier> verifier;
  // The resolved style, which authenticate reads. The value kept in config.Endpoint.Style is only
  // the configured one and may still be Auto.
  AuthStyle style = AuthStyle::InHeader;

  // Client authentication for a token or revocation request.
  Status authenticate(httpclient::Request& req, Fields& fields) const {
    // A signer wins over the style: the signed assertion replaces the client secret, and no
    // Authorization header is set. The assertion is signed anew for each request, with the current
    // time.
    if (options.signer) {
      auto assertion = options.signer->Sign(config.ClientID, AssertionAudience(), detail::Now(options.now));
      if (!assertion) return Fail("sign client assertion: {}", assertion.error());
      fields.emplace_back("client_id", config.ClientID);
      fields.emplace_back("client_assertion_type", std::string(kClientAssertionType));
      fields.emplace_back("client_assertion", std::move(*assertion));
      return {};
    }
    if (style == AuthStyle::InParams) {
      fields.emplace_back("client_id", config.ClientID);
      // A client without a secret still identifies itself by client_id alone, so no empty
      // client_secret is sent.
      if (!config.ClientSecret.empty()) fields.emplace_back("client_secret", config.ClientSecret);
      return {};
    }
    // RFC 6749 section 2.3.1: both parts form-url-encoded before Basic.
    req.headers.Set("Authorization", httpclient::BasicAuth(httpclient::QueryEscape(config.ClientID),
                                                           httpclient::QueryEscape(config.ClientSecret)));
    return {};
  }

  // The issuer names the provider as a whole, so the same audience serves token, device and
  // revocation requests.
  std::string AssertionAudience() const { return issuer.empty() ? config.Endpoint.TokenURL : issuer; }

  // POSTs a grant to the token endpoint and reads the token response.
  Result<Tokens> grant(const Context& ctx, Fields fields) const {
    if (config.Endpoint.TokenURL.empty()) return Fail("{}: token URL is empty", ErrNoEndpoint());
    // Only collects headers. Authentication may also add form fields, so it has to run before the
    // body is encoded; the real request is then built from the finished fields and the headers are
    // copied over.
    httpclient::Request req;
    if (auto st = authenticate(req, fields); !st) return Fail(st.error());
    httpclient::Request post = httpclient::NewFormPost(config.Endpoint.TokenURL, fields);
    for (const auto& [k, v] : req.headers.All()) post.headers.Set(k, v);
    post.headers.Set("Accept", "application/json");
    auto resp = detail::Send(ctx, options.http, std::move(post), options.max_body_bytes);
    if (!resp) return Fail(resp.error());
    // The body is decoded before the status is looked at because error answers carry "error" and
    // "error_description" in it. The status is still judged first, so a 502 with an HTML page is
    // reported as HTTP status 502 and not as a decoding failure.
    auto body = decodeBody(*resp);
    if (resp->status < 200 || resp->status > 299) return Fail(tokenError(*resp, body));
    if (!body) return Fail("decode token response: {}", body.error());
    return parseTokens(std::move(*body));
  }

  // JSON, or form-encoded as some providers answer by default.
  static Result<boost::json::object> decodeBody(const httpclient::Response& resp) {
    std::string ct = detail::ContentType(resp);
    if (ct == "application/x-www-form-urlencoded" || ct == "text/plain") {
      auto fields = detail::FormDecode(resp.body);
      if (!fields) return std::unexpected(fields.error());
      boost::json::object obj;
      for (auto& [k, v] : *fields) {
        // The first value of a repeated name wins: "scope=a&scope=b" gives scope "a".
        if (!obj.contains(k)) obj[k] = v;
      }
      return obj;
    }
    // Any other content type, including a missing one, is tried as JSON.
    return detail::ParseObject(resp.body, "response");
  }

  // Turns a failed answer into an Error whose payload is a TokenError with status, code and
  // description. An unreadable body is tolerated: both strings then stay empty and the text gives
  // the status alone. The token, device and revocation requests all report through here.
  static Error tokenError(const httpclient::Response& resp, const Result<boost::json::object>& body) {
    TokenError te;
    te.Status = resp.status;
    if (body) {
      te.Code = detail::StringMember(*body, "error").value_or("");
      te.Description = detail::StringMember(*body, "error_description").value_or("");
    }
    std::string text = fmt::format("{}: HTTP status {}", ErrTokenEndpoint().Text(), resp.status);
    if (!te.Code.empty()) text += fmt::format(", error {}", text::Quote(te.Code));
    if (!te.Description.empty()) text += fmt::format(": {}", text::Quote(te.Description));
    std::vector<Error> causes{ErrTokenEndpoint()};
    // The provider failed, whatever its answer says: the grant may pass later.
    if (httpclient::ServerError(resp.status)) causes.push_back(httpclient::ErrUnavailable());
    return Error::WithPayload(std::move(text), te, std::move(causes));
  }

  // Takes the body by value because the whole object ends up in Raw. Only an empty access_token is
  // refused here; an empty ID token or refresh token is left for the calling flow to judge.
  Result<Tokens> parseTokens(boost::json::object body) const {
    Tokens t;
    auto access = detail::StringMember(body, "access_token");
    if (!access) return Fail("decode token response: {}", access.error());
    if (access->empty()) return Fail("server response missing access_token");
    t.AccessToken = std::move(*access);
    auto type = detail::StringMember(body, "token_type");
    if (!type) return Fail("decode token response: {}", type.error());
    t.TokenType = std::move(*type);
    auto refresh = detail::StringMember(body, "refresh_token");
    if (!refresh) return Fail("decode token response: {}", refresh.error());
    t.RefreshToken = std::move(*refresh);
    auto id = detail::StringMember(body, "id_token");
    if (!id) return Fail("decode token response: {}", id.error());
    t.IDToken = std::move(*id);
    // "expires_in" is a number, or a number in a string from some servers.
    std::optional<double> expires_in;
    if (auto it = body.find("expires_in"); it != body.end() && it->value().is_string()) {
      std::string s(it->value().as_string());
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole string must be a number: "3600" gives 3600, while "3600s" stops at the "s" and
      // leaves the lifetime unset without failing the response.
      if (!s.empty() && end == s.c_str() + s.size()) expires_in = d;
    } else {
      auto n = detail::NumberMember(body, "expires_in");
      if (!n) return Fail("decode token response: {}", n.error());
      expires_in = *n;
    }
    // Zero, negative, NaN and huge lifetimes leave Expiry at its default. The upper bound also
    // keeps the conversion to int64_t in range. Fractions are cut off, so 3599.9 adds 3599
    // seconds.
    if (expires_in && *expires_in > 0 && *expires_in < 1e9) {
      t.Expiry = detail::Now(options.now) + std::chrono::seconds(static_cast<int64_t>(*expires_in));
    }
    // Must come last, since the lookups above read from body.
    t.Raw = std::move(body);
    return t;
  }

  // Last step of the flows that can yield an ID token; fills Claims only after verification
  // succeeds. The verifier test comes first, so "required" has no effect on a plain OAuth client.
  // A token that is present but fails verification fails the whole call even when it was optional.
  Result<Tokens> verifyIDToken(const Context& ctx, Tokens t, const std::optional<std::string>& nonce,
                               bool required) const {
    if (!verifier) {
      // Plain OAuth 2.0: an ID token would be unverified, so none is handed on.
      t.IDToken.clear();
      // Raw holds a second copy of the response member, so clearing IDToken alone would still
      // expose it.
      t.Raw.erase("id_token");
      return t;
    }
    if (t.IDToken.empty()) {
      if (required) return Fail(ErrIDTokenMissing());
      return t;
    }
    auto claims = verifier->Verify(ctx, t.IDToken, nonce);
    if (!claims) return Fail("verify id token: {}", claims.error());
    t.Claims = std::move(*claims);
    return t;
  }
};

RelyingParty::RelyingParty(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
RelyingParty::~RelyingParty() = default;

namespace {

// Keeps, in order, the names that jose can parse. An empty result falls back to RS256, whether the
// list was empty or held only unknown names, so the verifier gets at least one algorithm.
std::vector<std::string> AcceptedAlgorithms(const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& name : wanted) {
    if (jose::ParseAlgorithm(name)) out.push_back(name);
  }
  if (out.empty()) out.emplace_back("RS256");  // every provider must offer it
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The caller's choice wins, then the endpoint's, then the provider's advertised methods.
// Parameters are picked only if the provider lists client_secret_post without client_secret_basic:
// a list of just "client_secret_post" gives InParams, while a list with both, or an empty one,
// gives InHeader. The result is never Auto.
AuthStyle ResolveStyle(AuthStyle configured, AuthStyle endpoint, const std::optional<ProviderMetadata>& md) {
  if (configured != AuthStyle::Auto) return configured;
  if (endpoint != AuthStyle::Auto) return endpoint;
  if (md && !md->TokenEndpointAuthMethodsSupported.empty() &&
      !Contains(md->TokenEndpointAuthMethodsSupported, "client_secret_basic") &&
      Contains(md->TokenEndpointAuthMethodsSupported, "client_secret_post")) {
    return AuthStyle::InParams;
  }
  return AuthStyle::InHeader;
}

}  // namespace

// Performs discovery over the network, so it can fail for transport reasons as well as for bad
// metadata. Arguments are moved into Impl piece by piece, which makes the order matter: issuer is
// moved after Discover has used it, and md and options are moved at the end, once their members
// have been read.
Result<std::shared_ptr<const RelyingParty>> RelyingParty::NewOIDC(const Context& ctx, std::string issuer,
                                                                  std::string client_id, std::string client_secret,
                                                                  std::string redirect_url,
                                                                  std::vector<std::string> scopes,
                                                                  RelyingPartyOptions options) {
  auto md = Discover(ctx, options.http, issuer, options.discovery_url);
  if (!md) return Fail(md.error());
  auto impl = std::make_unique<Impl>();
  impl->config.ClientID = std::move(client_id);
  impl->config.ClientSecret = std::move(client_secret);
  impl->config.RedirectURL = std::move(redirect_url);
  impl->config.Scopes = std::move(scopes);
  impl->config.Endpoint.AuthURL = md->AuthorizationEndpoint;
  impl->config.Endpoint.DeviceAuthURL = md->DeviceAuthorizationEndpoint;
  impl->config.Endpoint.TokenURL = md->TokenEndpoint;
  impl->config.Endpoint.Style = options.auth_style;
  impl->issuer = std::move(issuer);
  impl->style = ResolveStyle(options.auth_style, AuthStyle::Auto, *md);
  // Shared between the verifier and KeySet(), so both use the same key set object.
  impl->keys = std::make_shared<const RemoteKeySet>(options.http, md->JWKSURI, options.key_set);
  // Algorithms named by the caller replace the provider's advertised list; they are not
  // intersected with it.
  auto algs = AcceptedAlgorithms(options.id_token_algorithms.empty() ? md->IDTokenSigningAlgValuesSupported
                                                                     : options.id_token_algorithms);
  VerifierOptions vopts = options.verifier;
  // The verifier uses the client's clock unless it was given its own, so token expiry and ID token
  // checks agree on the time.
  if (!vopts.now) vopts.now = options.now;
  impl->verifier.emplace(impl->keys, impl->issuer, impl->config.ClientID, std::move(algs), std::move(vopts));
  impl->metadata = std::move(*md);
  impl->options = std::move(options);
  return std::shared_ptr<const RelyingParty>(new RelyingParty(std::move(impl)));
}

// Needs no network. DeviceAuthURL may be empty, since only the authorization and token URLs are
// checked.
Result<std::shared_ptr<const RelyingParty>> RelyingParty::NewOAuth(OAuthConfig config, RelyingPartyOptions options) {
  if (config.Endpoint.AuthURL.empty() || config.Endpoint.TokenURL.empty()) {
    return Fail("authorization URL and token URL are required");
  }
  auto impl = std::make_unique<Impl>();
  // Reads config and options, so it has to run before both are moved below. There is no metadata,
  // so two Auto settings resolve to InHeader.
  impl->style = ResolveStyle(options.auth_style, config.Endpoint.Style, std::nullopt);
  impl->config = std::move(config);
  impl->options = std::move(options);
  return std::shared_ptr<const RelyingParty>(new RelyingParty(std::move(impl)));
}

// The accessors that return references or pointers point into Impl, so those results are valid
// only as long as this RelyingParty lives.
const OAuthConfig& RelyingParty::GetOAuthConfig() const { return impl_->config; }
const std::string& RelyingParty::Issuer() const { return impl_->issuer; }
bool RelyingParty::IsOIDC() const { return impl_->verifier.has_value(); }
const std::optional<ProviderMetadata>& RelyingParty::Metadata() const { return impl_->metadata; }
const httpclient::Client& RelyingParty::HTTPClient() const { return impl_->options.http; }
const std::shared_ptr<const ClientAssertionSigner>& RelyingParty::Signer() const { return impl_->options.signer; }
const std::shared_ptr<const CookieHandler>& RelyingParty::Cookies() const { return impl_->options.cookies; }
// Null for a client made by NewOAuth.
const IDTokenVerifier* RelyingParty::Verifier() const { return impl_->verifier ? &*impl_->verifier : nullptr; }
const std::shared_ptr<const RemoteKeySet>& RelyingParty::KeySet() const { return impl_->keys; }
std::string RelyingParty::AssertionAudience() const { return impl_->AssertionAudience(); }
AuthStyle RelyingParty::EffectiveAuthStyle() const { return impl_->style; }

// Builds the login URL together with the cookies that HandleCallback will need. The caller has to
// send out.set_cookies with the redirect; without them the state check on return cannot succeed.
// Fails without a cookie handler, as there would be nowhere to keep the state.
Result<AuthorizeRedirect> RelyingParty::AuthorizeRedirectFor(
    std::string_view state, std::span<const std::pair<std::string, std::string>> params) const {
  const auto& cookies = impl_->options.cookies;
  if (!cookies) return Fail("failed to create state cookie: no cookie handler");
  AuthorizeRedirect out;
  auto state_cookie = cookies->SetCookie(kStateCookie, state);
  if (!state_cookie) return Fail("failed to create state cookie: {}", state_cookie.error());
  out.set_cookies.push_back(std::move(*state_cookie));

  const OAuthConfig& c = impl_->config;
  Fields q;
  q.emplace_back("client_id", c.ClientID);
  if (!c.RedirectURL.empty()) q.emplace_back("redirect_uri", c.RedirectURL);
  q.emplace_back("response_type", "code");
  if (!c.Scopes.empty()) {
    std::string scope;
    // Joins with single spaces, as OAuth requires: "openid" and "email" become "openid email".
    for (const auto& s : c.Scopes) scope += (scope.empty() ? "" : " ") + s;
    q.emplace_back("scope", std::move(scope));
  }
  q.emplace_back("state", std::string(state));
  // The verifier stays in a cookie and only its SHA-256 challenge goes into the URL.
  // HandleCallback later reads the cookie and sends the verifier with the code, which lets the
  // provider tie the two requests together.
  if (impl_->options.pkce) {
    std::string verifier = NewCodeVerifier();
    auto pkce_cookie = cookies->SetCookie(kPKCECookie, verifier);
    if (!pkce_cookie) return Fail("failed to create code challenge: {}", pkce_cookie.error());
    out.set_cookies.push_back(std::move(*pkce_cookie));
    q.emplace_back("code_challenge", CodeChallengeS256(verifier));
    q.emplace_back("code_challenge_method", "S256");
  }
  // Extra parameters are appended, not merged: one that repeats a name above adds a second pair
  // instead of replacing the first.
  for (const auto& p : params) q.push_back(p);

  out.url = c.Endpoint.AuthURL;
  // The configured URL may already have a query: "/auth?tenant=a" continues with "&client_id=...",
  // while "/auth" continues with "?client_id=...".
  out.url += out.url.find('?') == std::string::npos ? '?' : '&';
  out.url += httpclient::FormEncode(q);
  return out;
}

// Checks the state first, then the provider's error, then redeems the code and optionally fetches
// user info. The result is always an outcome, not an error: failures of the local checks or later
// requests become Unauthorized, and an error sent by the provider becomes ProviderError.
CallbackOutcome RelyingParty::HandleCallback(const Context& ctx, const CallbackRequest& req,
                                             const CallbackOptions& opts) const {
  CallbackOutcome out;
  // Returns a copy of out as filled so far, so a failure after the state check still carries the
  // state and the cookie deletions already queued.
  auto unauthorized = [&](std::string prefix, const Error& cause) {
    out.kind = CallbackOutcome::Kind::Unauthorized;
    out.description = prefix + cause.Text();
    out.cause = cause;
    return out;
  };
  const auto& cookies = impl_->options.cookies;
  if (!cookies) return unauthorized("failed to get state: ", Error::New("no cookie handler"));
  auto state = cookies->CheckCookie(req.cookie_headers, kStateCookie, req.state);
  if (!state) return unauthorized("failed to get state: ", state.error());
  out.state = std::move(*state);
  // Queued as soon as the state has matched, so every later outcome, good or bad, retires this
  // login's state cookie.
  out.set_cookies.push_back(cookies->DeleteCookie(kStateCookie));

  // Looked at only after the state check, so an error answer that does not belong to this
  // browser's login ends as Unauthorized. The verifier cookie is dropped too, as no code will be
  // redeemed.
  if (!req.error.empty()) {
    if (impl_->options.pkce) out.set_cookies.push_back(cookies->DeleteCookie(kPKCECookie));
    out.kind = CallbackOutcome::Kind::ProviderError;
    out.error = req.error;
    out.error_description = req.error_description;
    return out;
  }
  // Stays empty without PKCE, and ExchangeCode then leaves code_verifier out of the request.
  std::string verifier;
  if (impl_->options.pkce) {
    auto v = cookies->GetCookie(req.cookie_headers, kPKCECookie);
    if (!v) return unauthorized("failed to get code verifier: ", v.error());
    verifier = std::move(*v);
    out.set_cookies.push_back(cookies->DeleteCookie(kPKCECookie));
  }
  if (req.code.empty()) return unauthorized("failed to exchange token: ", Error::New("authorization code is empty"));
  auto tokens = ExchangeCode(ctx, req.code, verifier, opts.expected_nonce);
  if (!tokens) return unauthorized("failed to exchange token: ", tokens.error());
  if (opts.user_info) {
    // User info must be compared with a verified subject, so there have to be claims. A plain
    // OAuth client has none and ends here whenever user_info is requested.
    if (!tokens->Claims) return unauthorized("userinfo failed: ", ErrIDTokenMissing());
    auto info = UserInfo(ctx, tokens->AccessToken, tokens->TokenType, tokens->Claims->Subject);
    if (!info) return unauthorized("userinfo failed: ", info.error());
    out.user_info = std::move(*info);
  }
  out.kind = CallbackOutcome::Kind::Success;
  out.tokens = std::move(*tokens);
  return out;
}

// Runs the overload above and passes the outcome to one matching handler. Handlers that are not
// set are skipped silently.
void RelyingParty::HandleCallback(const Context& ctx, const CallbackRequest& req, const CallbackOptions& opts,
                                  const CallbackHandlers& handlers) const {
  CallbackOutcome out = HandleCallback(ctx, req, opts);
  switch (out.kind) {
    case CallbackOutcome::Kind::Success:
      if (handlers.on_success) handlers.on_success(std::move(out.tokens), std::move(out.user_info), out.state);
      return;
    case CallbackOutcome::Kind::ProviderError:
      if (handlers.on_error) handlers.on_error(out.error, out.error_description, out.state);
      return;
    case CallbackOutcome::Kind::Unauthorized:
      if (handlers.on_unauthorized) handlers.on_unauthorized(out.description, out.state);
      return;
  }
}

Result<Tokens> RelyingParty::ExchangeCode(const Context& ctx, std::string_view code, std::string_view code_verifier,
                                          const std::optional<std::string>& expected_nonce) const {
  Fields f;
  f.emplace_back("grant_type", "authorization_code");
  f.emplace_back("code", std::string(code));
  // OAuth requires the same redirect_uri here as in the authorization request; both are taken from
  // config and left out when it is empty.
  if (!impl_->config.RedirectURL.empty()) f.emplace_back("redirect_uri", impl_->config.RedirectURL);
  if (!code_verifier.empty()) f.emplace_back("code_verifier", std::string(code_verifier));
  auto t = impl_->grant(ctx, std::move(f));
  if (!t) return t;
  // An OpenID Connect provider must answer a code exchange with an ID token, so its absence is an
  // error unless this is a plain OAuth client.
  return impl_->verifyIDToken(ctx, std::move(*t), expected_nonce, true);
}

Result<Tokens> RelyingParty::RefreshTokens(const Context& ctx, std::string_view refresh_token,
                                           const std::optional<std::string>& expected_nonce) const {
  Fields f;
  f.emplace_back("grant_type", "refresh_token");
  f.emplace_back("refresh_token", std::string(refresh_token));
  auto t = impl_->grant(ctx, std::move(f));
  if (!t) return t;
  // Providers may leave out the refresh token when the old one stays valid. Carrying it over lets
  // callers store the result as it is, without losing the means to refresh again.
  if (t->RefreshToken.empty()) t->RefreshToken = std::string(refresh_token);
  // An ID token is optional in a refresh answer. Without one the call succeeds and Claims stays
  // unset.
  return impl_->verifyIDToken(ctx, std::move(*t), expected_nonce, false);
}

// The caller supplies the subject, normally from verified ID token claims as HandleCallback does,
// and gets claims back only if they are about that same subject.
Result<UserInfoResponse> RelyingParty::UserInfo(const Context& ctx, std::string_view access_token,
                                                std::string_view token_type, std::string_view subject) const {
  if (!impl_->metadata || impl_->metadata->UserinfoEndpoint.empty()) {
    return Fail("{}: no user-info endpoint", ErrNoEndpoint());
  }
  // Bearer unless the provider issued another type; "bearer" is the same.
  std::string type(token_type);
  // Normalises the spelling, so a token_type of "bearer" or "BEARER" is sent as "Bearer"; other
  // types go out as the provider wrote them.
  if (type.empty() || text::EqualFoldASCII(type, "bearer")) type = "Bearer";
  httpclient::Request req = httpclient::NewJSONGet(impl_->metadata->UserinfoEndpoint);
  req.headers.Set("Authorization", type + " " + std::string(access_token));
  auto resp = detail::Send(ctx, impl_->options.http, std::move(req), impl_->options.max_body_bytes);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(httpclient::StatusError(resp->status, Errorf("user-info: unexpected HTTP status {}", resp->status)));
  }
  // A signed answer is a JWT and not a JSON object, so it is refused with a clear message before
  // parsing.
  if (detail::ContentType(*resp) == "application/jwt") return Fail("user-info: signed answers are not supported");
  auto obj = detail::ParseObject(resp->body, "user-info");
  if (!obj) return Fail(obj.error());
  auto sub = detail::StringMember(*obj, "sub");
  if (!sub) return Fail("user-info: {}", sub.error());
  // OpenID Connect requires this comparison: without it, claims about another user could be
  // attached to this login.
  if (*sub != subject) {
    return Fail("{}: user-info is about {}, the ID token about {}", ErrSubjectMismatch(), text::Quote(*sub),
                text::Quote(subject));
  }
  UserInfoResponse out;
  out.Subject = std::move(*sub);
  out.Claims = std::move(*obj);
  return out;
}

// The hint only tells the provider which kind of token to look for first and is left out when
// empty. Success means status 200 exactly, and the body is then ignored.
Status RelyingParty::RevokeToken(const Context& ctx, std::string_view token, std::string_view token_type_hint) const {
  if (!impl_->metadata || impl_->metadata->RevocationEndpoint.empty()) {
    return Fail("{}: no revocation endpoint", ErrNoEndpoint());
  }
  Fields f;
  f.emplace_back("token", std::string(token));
  if (!token_type_hint.empty()) f.emplace_back("token_type_hint", std::string(token_type_hint));
  httpclient::Request req;
  // As in grant, authentication comes before the form is built, because it may add fields to f.
  if (auto st = impl_->authenticate(req, f); !st) return st;
  httpclient::Request post = httpclient::NewFormPost(impl_->metadata->RevocationEndpoint, f);
  for (const auto& [k, v] : req.headers.All()) post.headers.Set(k, v);
  auto resp = detail::Send(ctx, impl_->options.http, std::move(post), impl_->options.max_body_bytes);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Impl::tokenError(*resp, Impl::decodeBody(*resp)));
  return {};
}

// Requests only the scopes passed in; config.Scopes, meant for user logins, is not used. An empty
// list sends no scope parameter.
Result<Tokens> RelyingParty::ClientCredentialsToken(const Context& ctx, std::span<const std::string> scopes) const {
  Fields f;
  f.emplace_back("grant_type", "client_credentials");
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  if (!scope.empty()) f.emplace_back("scope", std::move(scope));
  return impl_->grant(ctx, std::move(f));
}

// First step of the device flow; the returned device_code goes to DeviceToken. The URL comes from
// the caller, so this works without provider metadata, and the configured scopes are requested.
Result<DeviceAuthorizationResponse> RelyingParty::DeviceAuthorization(const Context& ctx, std::string_view url) const {
  if (url.empty()) return Fail("{}: device authorization URL is empty", ErrNoEndpoint());
  Fields f;
  if (!impl_->config.Scopes.empty()) {
    std::string scope;
    for (const auto& s : impl_->config.Scopes) scope += (scope.empty() ? "" : " ") + s;
    f.emplace_back("scope", std::move(scope));
  }
  httpclient::Request req;
  if (auto st = impl_->authenticate(req, f); !st) return Fail(st.error());
  httpclient::Request post = httpclient::NewFormPost(std::string(url), f);
  for (const auto& [k, v] : req.headers.All()) post.headers.Set(k, v);
  post.headers.Set("Accept", "application/json");
  auto resp = detail::Send(ctx, impl_->options.http, std::move(post), impl_->options.max_body_bytes);
  if (!resp) return Fail(resp.error());
  auto body = Impl::decodeBody(*resp);
  if (resp->status < 200 || resp->status > 299) return Fail(Impl::tokenError(*resp, body));
  if (!body) return Fail("decode device authorization response: {}", body.error());
  DeviceAuthorizationResponse out;
  // Each member name is paired with the field it fills. Only the first entry spells out the pair
  // type; the others take theirs from it.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"device_code", &out.DeviceCode},
                             {"user_code", &out.UserCode},
                             {"verification_uri", &out.VerificationURI},
                             {"verification_uri_complete", &out.VerificationURIComplete}}) {
    auto v = detail::StringMember(*body, name);
    if (!v) return Fail("decode device authorization response: {}", v.error());
    *field = std::move(*v);
  }
  // Both fields are optional numbers, so a caller can tell a missing polling interval from one of
  // zero.
  for (auto [name, field] : {std::pair<std::string_view, std::optional<double>*>{"expires_in", &out.ExpiresIn},
                             {"interval", &out.Interval}}) {
    auto n = detail::NumberMember(*body, name);
    if (!n) return Fail("decode device authorization response: {}", n.error());
    *field = *n;
  }
  return out;
}

// Makes a single attempt and does not wait. While the user has not yet approved, the provider
// answers with an error such as "authorization_pending", which arrives as the Code of the
// TokenError payload; the caller does the polling.
Result<Tokens> RelyingParty::DeviceToken(const Context& ctx, std::string_view device_code) const {
  Fields f;
  f.emplace_back("grant_type", std::string(kDeviceCodeGrantType));
  f.emplace_back("device_code", std::string(device_code));
  auto t = impl_->grant(ctx, std::move(f));
  if (!t) return t;
  // No nonce is passed because the device authorization request did not send one.
  return impl_->verifyIDToken(ctx, std::move(*t), std::nullopt, true);
}

}  // namespace lantora::platform::oidc
