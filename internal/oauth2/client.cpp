/*
 * Builds the login client from the configuration at start-up and supplies the helpers that logins
 * use later. Client::New sets up storage, cookies, the relying party, device grants and the
 * compiled expressions in turn, and returns an error instead of a client when a step fails;
 * settings that merely limit a feature are logged. Afterwards EncryptState seals a login's state
 * with a nonce if configured, requestAuthorizeParams sends that nonce to the provider, and
 * ResolveClientConfigNames turns the user's data into checked configuration names.
 */
#include "internal/oauth2/client.h"
#include "internal/oauth2/client_internal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "internal/platform/htmltemplate/template.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2 {

namespace oidc = platform::oidc;
namespace log = platform::log;

namespace {

// Strips slashes at the two ends only: "//a//b/" becomes "a//b".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The base URL's path joined with elem, cleaned of repeated slashes.
std::string joinBasePath(const config::Config& conf, std::string_view elem) {
  // A base path "/vpn/" and elem "/oauth2/callback" give "/vpn/oauth2/callback"; with no base path
  // the result is "/oauth2/callback". A trailing slash of elem is lost, so cookieOptions adds its
  // own.
  std::string base = trimSlashes(conf.HTTP.BaseURL.Path());
  std::string out = "/";
  if (!base.empty()) out += base + "/";
  out += trimSlashes(elem);
  return out;
}

// Whether the page template renders the confirmation page's form.
bool templateConfirms(const config::Config& conf) {
  using platform::htmltemplate::Value;
  std::string page;
  Value data(Value::Map{{"title", "t"},
                        {"message", "m"},
                        {"confirmCommonName", "cn"},
                        {"confirmAddress", "192.0.2.1"},
                        {"confirmTime", "2000-01-01T00:00:00Z"},
                        {"confirmState", "s"},
                        {"confirmToken", "c"}});
  // A template that cannot be rendered with these sample values counts as having no form.
  if (!conf.HTTP.Template.Execute(page, data)) return false;
  // Looks for literal text, so the form must spell the action "./confirm" and put its name
  // attributes in double quotes to be found.
  return page.find("./confirm") != std::string::npos && page.find("name=\"state\"") != std::string::npos &&
         page.find("name=\"confirm\"") != std::string::npos;
}

// Names joined for a log message, where quotes would be escaped.
std::string joined(const std::vector<std::string>& names) {
  // {"a", "b"} gives "a, b". An empty list gives "", so callers put in their own word for none.
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// What the provider's discovery document says about settings that cannot
// work, told once at start.
void warnAboutProvider(const Logger& logger, const config::Config& conf, const oidc::ProviderMetadata& md) {
  const auto& algs = md.IDTokenSigningAlgValuesSupported;
  // One usable algorithm is enough to stay quiet, and so is an empty list, which says nothing
  // about what the provider signs with.
  if (!algs.empty() && std::none_of(algs.begin(), algs.end(), [](const std::string& a) {
        return platform::jose::ParseAlgorithm(a).has_value();
      })) {
    logger.Warn(fmt::format("the provider lists only {} in id_token_signing_alg_values_supported: {}", joined(algs),
                            oidc::kAsymmetricAlgorithmsNeeded));
  }
  const auto& methods = md.TokenEndpointAuthMethodsSupported;
  // An empty method list warns too, because listed finds nothing in it.
  if (!conf.OAuth2.Client.PrivateKey.IsEmpty() && !listed(methods, "private_key_jwt")) {
    // Without the member the provider's default is client_secret_basic.
    logger.Warn(fmt::format(
        "oauth2.client.private-key is set, but the provider does not list private_key_jwt in "
        "token_endpoint_auth_methods_supported ({}): allow private_key_jwt for this client at the provider, or "
        "use oauth2.client.secret",
        methods.empty() ? std::string("none listed, so client_secret_basic only") : joined(methods)));
  }
}

}  // namespace

// Without metadata the answer is no, just as for a discovery document that names no endpoint.
bool hasRevocationEndpoint(const oidc::RelyingParty& rp) {
  const auto& md = rp.Metadata();
  return md && !md->RevocationEndpoint.empty();
}

// Logs the names of claims and fields but none of their values, so an administrator sees what an
// expression could use without personal data entering the log.
void warnEmptyUsername(const Logger& logger, const config::Config& conf, const types::Tokens* tokens,
                       const types::UserInfo& user) {
  std::vector<std::string> claims;
  if (tokens != nullptr && tokens->IDTokenClaims) {
    for (const auto& kv : tokens->IDTokenClaims->ClaimsMap) claims.emplace_back(kv.key());
  }
  std::vector<std::string> fields;
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"subject", &user.Subject},
                             {"email", &user.Email},
                             {"username", &user.Username}}) {
    if (!value->empty()) fields.emplace_back(name);
  }
  // Asks whether the list is present, not whether it has entries, so an empty group list is still
  // named.
  if (user.Groups) fields.emplace_back("groups");
  if (user.Roles) fields.emplace_back("roles");
  logger.Warn(fmt::format(
      "the username is empty: oauth2.openvpn-username ({}) resolved to an empty string; set it to an expression over "
      "what the provider sent: ID-token claims {}; user fields {}",
      conf.OAuth2.OpenVPNUsername, claims.empty() ? "none" : joined(claims), fields.empty() ? "none" : joined(fields)));
}

// Splits a query string into pairs and keeps their order. The first value of a repeated key wins:
// "prompt=login&prompt=none" yields just prompt=login. Empty text gives an empty list.
Result<AuthorizeParams> getAuthorizeParams(std::string_view text) {
  AuthorizeParams out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Tested before unescaping, so a raw semicolon is an error while an escaped %3B passes as part
    // of a value.
    if (pair.find(';') != std::string_view::npos) {
      return Fail("unable to parse '{}': {}", text, Error::New("invalid semicolon separator in query"));
    }
    // Skips the gaps left by doubled, leading or trailing ampersands, as in "a=1&&b=2".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = platform::text::QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail("unable to parse '{}': {}", text, key.error());
    // A key without "=" is kept with an empty value.
    auto value = platform::text::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail("unable to parse '{}': {}", text, value.error());
    bool seen = false;
    for (const auto& [k, v] : out) seen = seen || k == *key;
    if (!seen) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Gives 16 random bytes as 32 lower-case hex characters. Client::New also uses it to make the
// secret of its own link storage.
Result<std::string> newNonce() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success with 1 alone; 0 and -1 both mean the buffer must not be used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("generate nonce: {}", Error::New(ERR_error_string(ERR_get_error(), nullptr)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

oidc::CookieOptions cookieOptions(const config::Config& conf, std::chrono::nanoseconds pendingTimeout) {
  oidc::CookieOptions o;
  // The cast drops fractions of a second; the five extra seconds let the cookies outlast the
  // pending login. A time-out of 180 s gives 185 s.
  o.max_age = std::chrono::duration_cast<std::chrono::seconds>(pendingTimeout) + std::chrono::seconds(5);
  // The trailing slash is put back here: base path "/vpn" gives "/vpn/oauth2/", which keeps the
  // cookies to the login endpoints.
  o.path = "/" + trimSlashes(joinBasePath(conf, "/oauth2/")) + "/";
  // Browsers drop a Domain attribute that names an IP address (Domain=::1
  // above all): such a base URL gets host-only cookies.
  const boost::urls::url* base = conf.HTTP.BaseURL.Get();
  if (base != nullptr && base->host_type() == boost::urls::host_type::name) o.domain = conf.HTTP.BaseURL.Hostname();
  o.http_only = true;
  // The provider sends the browser back by a cross-site navigation. Lax still sends the cookies on
  // such a top-level GET, whereas Strict would hold them back.
  o.same_site = oidc::SameSite::Lax;
  // Plain http is the one scheme that turns Secure off, since browsers do not generally return
  // Secure cookies over it.
  o.secure = conf.HTTP.BaseURL.Scheme() != "http";
  return o;
}

std::string redirectURL(const config::Config& conf) {
  const boost::urls::url* base = conf.HTTP.BaseURL.Get();
  // Without a base URL the result is a bare path, not an absolute URL.
  if (base == nullptr) return "/oauth2/callback";
  // Works on a copy, because set_path would otherwise alter the configuration.
  boost::urls::url u = *base;
  u.set_path(joinBasePath(conf, "/oauth2/callback"));
  // buffer() is a view into the local u, so it has to be copied before u is destroyed.
  return std::string(u.buffer());
}

Result<std::shared_ptr<crypto::Cipher>> NewStateCipher(const config::Config& conf, crypto::NowFunc now) {
  const std::string& secret = conf.HTTP.Secret.Value();
  // With the redis backend the node name becomes part of the cipher's context: a node called "a"
  // uses "lantora state node a". Renaming a node therefore changes the context its states are
  // sealed under. Other backends use the secret without a context.
  if (conf.Storage.Backend != "redis") {
    return crypto::Cipher::NewWithMaxAge(secret, conf.OpenVPN.AuthPendingTimeout, std::move(now));
  }
  return crypto::Cipher::NewInContext(secret, "lantora state node " + conf.Storage.NodeName(),
                                      conf.OpenVPN.AuthPendingTimeout, std::move(now));
}

OpenVPNOptions OpenVPNOptionsFromConfig(const config::OpenVPN& conf) {
  return {.authPendingTimeout = conf.AuthPendingTimeout,
          .commandTimeout = conf.CommandTimeout,
          .enforceUniqueUser = conf.EnforceUniqueUser,
          .clientConfig = conf.ClientConfig};
}

// The provider is dereferenced at once and must not be null, while storage may be. On an early
// return the shared pointer destroys the partly built client, so callers see a complete one or an
// error.
Result<std::shared_ptr<Client>> Client::New(const Context& ctx, Logger logger, const config::Config& conf,
                                            OpenVPNOptions openvpnOptions, platform::httpclient::Client httpClient,
                                            std::shared_ptr<tokenstorage::Storage> storage,
                                            std::shared_ptr<const crypto::Cipher> stateCrypto,
                                            std::shared_ptr<const providers::Provider> provider,
                                            std::shared_ptr<OpenVPNManagementClient> openvpn) {
  auto pc = provider->GetProviderConfig();
  if (!pc) return Fail("error fetch configuration for provider {}: {}", provider->GetName(), pc.error());

  std::shared_ptr<Client> c(new Client());
  // The limit is raised to at least 1 before the cast; a negative setting cast to size_t would
  // become a huge limit.
  c->gate_ =
      std::make_unique<RequestGate>(static_cast<size_t>(std::max<int64_t>(conf.OAuth2.MaxConcurrentRequests, 1)));
  c->refreshFlights_ = newRefreshFlights();
  c->sessions_ = std::make_shared<sessionregistry::Registry>();
  c->openvpn_ = std::move(openvpn);
  c->storage_ = std::move(storage);
  // Login links share the token storage when there is one. Otherwise the block below creates a
  // separate in-memory store for them, and storage_ itself stays null.
  c->linkStorage_ = c->storage_;
  if (!c->linkStorage_) {
    // A state lives at most the pending time-out (and the clock skew the
    // cipher allows); what its link remembers need not outlive it by much.
    auto secret = newNonce();
    if (!secret) return Fail("error creating login link storage: {}", secret.error());
    auto own = tokenstorage::NewInMemory(*secret, openvpnOptions.authPendingTimeout + std::chrono::minutes(1));
    if (!own) return Fail("error creating login link storage: {}", own.error());
    c->linkStorage_ = std::move(*own);
  } else if (conf.OAuth2.Refresh.Expires < openvpnOptions.authPendingTimeout + crypto::kFutureSkew) {
    // Login links keep their decision mark and their short form in the
    // token storage, whose items live oauth2.refresh.expires.
    logger.Warn(
        fmt::format("oauth2.refresh.expires ({}) is shorter than openvpn.auth-pending-timeout ({}): a used "
                    "login link is remembered, and a short one resolves, only for oauth2.refresh.expires",
                    platform::text::FormatDuration(conf.OAuth2.Refresh.Expires),
                    platform::text::FormatDuration(openvpnOptions.authPendingTimeout)));
  }
  // With Never the template is not rendered at all. A missing form is just logged, since users who
  // need no confirmation can still log in.
  if (conf.HTTP.ConfirmLogin != config::types::ConfirmLogin::Never && !templateConfirms(conf)) {
    logger.Warn(
        "http.template renders no login confirmation form (action=\"./confirm\" with the fields state and confirm): "
        "users whose browser is not on the VPN client's address cannot continue; add the form or set "
        "http.confirm-login: never");
  }
  c->provider_ = provider;
  c->logger_ = logger;
  c->stateCrypto_ = std::move(stateCrypto);
  c->conf_ = conf;
  // openvpnOptions is moved from here, so the code further down has to read c->openvpnOptions_
  // instead of the parameter.
  c->openvpnOptions_ = std::move(openvpnOptions);
  auto params = getAuthorizeParams(conf.OAuth2.AuthorizeParams);
  if (!params) return Fail("error parsing authorize params: {}", params.error());
  c->authorizeParams_ = std::move(*params);
  // The provider's own options follow the configured ones. The duplicate check in
  // getAuthorizeParams covers the configured text alone.
  for (const auto& option : pc->AuthCodeOptions) c->authorizeParams_.push_back(option);

  // Relying-party options.
  oidc::RelyingPartyOptions options;
  options.http = httpClient;
  options.auth_style = static_cast<oidc::AuthStyle>(config::types::AuthStyle(conf.OAuth2.AuthStyle));
  auto cookies =
      oidc::CookieHandler::New(conf.HTTP.Secret.Value(), cookieOptions(conf, c->openvpnOptions_.authPendingTimeout));
  if (!cookies) return Fail("error creating cookie handler: {}", cookies.error());
  options.cookies = *cookies;
  options.verifier.max_age = std::chrono::minutes(30);
  options.verifier.max_future = std::chrono::seconds(5);
  options.pkce = conf.OAuth2.PKCE;
  if (!conf.OAuth2.Client.PrivateKey.IsEmpty()) {
    // The key is read at start-up, so an unusable one stops the program here instead of failing
    // the first login.
    auto signer =
        oidc::ClientAssertionSigner::FromPEM(conf.OAuth2.Client.PrivateKey.Value(), conf.OAuth2.Client.PrivateKeyID);
    if (!signer) return Fail("error reading oauth2.client.private-key: {}", signer.error());
    options.signer = *signer;
  }

  // Configured scopes replace the provider's defaults altogether; the two lists are not merged.
  std::vector<std::string> scopes =
      conf.OAuth2.Scopes.empty() ? pc->Scopes : std::vector<std::string>(conf.OAuth2.Scopes);
  const std::string redirect = redirectURL(conf);
  const std::string name = provider->GetName();
  // An empty endpoint from the provider means its addresses come from discovery. Otherwise the
  // endpoints are taken as given and no discovery document is asked for.
  if (pc->Endpoint.IsEmpty()) {
    if (conf.OAuth2.Endpoints.Discovery.IsEmpty()) {
      logger.Info(fmt::format("discover oidc auto configuration with provider {} for issuer {}", name,
                              conf.OAuth2.Issuer.String()));
    } else {
      // Must be set before NewOIDC, which takes options by move.
      options.discovery_url = conf.OAuth2.Endpoints.Discovery.String();
      logger.Info(
          fmt::format("discover oidc auto configuration with provider {} for issuer {} with custom "
                      "discovery url {}",
                      name, conf.OAuth2.Issuer.String(), options.discovery_url));
    }
    auto rp = oidc::RelyingParty::NewOIDC(ctx, conf.OAuth2.Issuer.String(), conf.OAuth2.Client.ID,
                                          conf.OAuth2.Client.Secret.Value(), redirect, scopes, std::move(options));
    if (!rp) return Fail("error OIDC provider: {}", rp.error());
    c->relyingParty_ = *rp;
    if (const auto& md = c->relyingParty_->Metadata()) warnAboutProvider(logger, conf, *md);
  } else {
    logger.Info(fmt::format("manually configure oauth2 provider with provider {} and providerConfig {} and {}", name,
                            pc->Endpoint.AuthURL, pc->Endpoint.TokenURL));
    if (name == "generic") {
      logger.Warn("generic provider with manual configuration is used. Validation of user data is not possible.");
    }
    oidc::OAuthConfig oc;
    oc.ClientID = conf.OAuth2.Client.ID;
    oc.ClientSecret = conf.OAuth2.Client.Secret.Value();
    oc.RedirectURL = redirect;
    oc.Scopes = scopes;
    // Filled by position, so the order matters: authorization, device authorization, token, then
    // the style. Swapping two of the URLs would still compile.
    oc.Endpoint = {pc->Endpoint.AuthURL, pc->Endpoint.DeviceAuthURL, pc->Endpoint.TokenURL,
                   static_cast<oidc::AuthStyle>(pc->Endpoint.AuthStyle)};
    auto rp = oidc::RelyingParty::NewOAuth(std::move(oc), std::move(options));
    if (!rp) return Fail("error oauth2 provider: {}", rp.error());
    c->relyingParty_ = *rp;
  }

  if (conf.OAuth2.DeviceAuthorization.Enabled) {
    // The address set in the configuration takes precedence over the one the relying party knows
    // from discovery or from the manual endpoints.
    c->deviceAuthURL_ = conf.OAuth2.Endpoints.DeviceAuthorization.IsEmpty()
                            ? c->relyingParty_->GetOAuthConfig().Endpoint.DeviceAuthURL
                            : conf.OAuth2.Endpoints.DeviceAuthorization.String();
    // Fails at start-up, since an enabled device flow without an address could not serve a single
    // login.
    if (c->deviceAuthURL_.empty()) {
      return Fail(
          "oauth2.device-authorization.enabled: the provider has no device authorization endpoint (no "
          "device_authorization_endpoint in its discovery document); set oauth2.endpoint.device-authorization or "
          "turn oauth2.device-authorization.enabled off");
    }
    c->deviceGrants_.reset(newDeviceGrants());
  }

  if (conf.OAuth2.Refresh.Enabled && conf.OAuth2.Refresh.ValidateUser && !hasRevocationEndpoint(*c->relyingParty_)) {
    logger.Info(
        "the provider has no revocation endpoint: refresh tokens are not revoked at disconnect and stay valid at "
        "the provider until they expire");
  }

  // A broken expression keeps the client from being created, so later logins do not meet a compile
  // error.
  if (auto st = c->cel_.initializeCELPrograms(conf); !st) return std::unexpected(st.error());
  return c;
}

// Adds the nonce to a copy, so one login's nonce does not end up in the shared list. st should be
// the decrypted state: EncryptState stores the nonce in its sealed copy and not in the state it
// was given.
AuthorizeParams Client::requestAuthorizeParams(const state::State& st) const {
  AuthorizeParams params = authorizeParams_;
  if (conf_.OAuth2.Nonce) params.emplace_back("nonce", st.Nonce);
  return params;
}

// With nonces on, each call draws a new one, so sealing the same state twice gives two different
// nonces. With nonces off, st is sealed as it stands.
Result<std::string> Client::EncryptState(const state::State& st) {
  if (!conf_.OAuth2.Nonce) return state::Encrypt(stateCrypto_.get(), st);
  auto nonce = newNonce();
  if (!nonce) return std::unexpected(nonce.error());
  state::State sealed = st;
  sealed.Nonce = std::move(*nonce);
  return state::Encrypt(stateCrypto_.get(), sealed);
}

Result<oidc::Tokens> Client::ClientCredentialsToken(const Context& ctx, std::span<const std::string> scopes) const {
  auto tokens = relyingParty_->ClientCredentialsToken(ctx, scopes);
  if (!tokens) return Fail("client credentials grant: {}", tokens.error());
  return tokens;
}

void Client::RegisterClient(const Context& /*ctx*/, const Logger& logger, const state::ClientIdentifier& client,
                            const std::string& username, const sessionregistry::Identity& identity) {
  if (!sessions_) return;
  // A client without an identity would have nothing for a later logout to match, so it is not
  // stored. That is normal and logged at debug level only.
  if (identity.IsZero()) {
    logger.Debug("client has no OIDC identity; not adding it to the session registry");
    return;
  }
  sessionregistry::Entry e;
  e.AuthenticatedAt = now_();
  e.Identity = identity;
  e.OpenVPNSessionID = client.SessionID;
  e.CID = client.CID;
  e.Username = username;
  sessions_->Add(std::move(e));
}

// Scans bytes instead of characters. That works for the ASCII checks because in valid UTF-8 no
// byte of a multi-byte character is below 0x80.
bool clientConfigNameUnsafe(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '&' || c == '`') return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      // C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes and "é", C3 A9, does not enter this
      // branch. The length test above prevents reading past a final C2.
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// One bad name refuses the whole list. Accepted names come back unchanged, with order and
// duplicates kept, and an empty list is valid.
Result<std::vector<std::string>> validateClientConfigNames(std::vector<std::string> names) {
  for (const auto& name : names) {
    // An empty name would otherwise turn into a file called just ".conf".
    if (name.empty()) return Fail("{}: client config name is empty", ErrInvalidClaimType());
    // Overlong forms, surrogates and code points above U+10FFFF included: a
    // name that is not UTF-8 cannot be written into a stored record.
    for (size_t i = 0, n = 0; i < name.size(); i += n) {
      // DecodeRune stores the length of the character in n and the loop advances by it, so i is
      // the byte offset of the faulty sequence. For "Jöa" it visits 0, 1 and 3.
      if (platform::text::DecodeRune(name, i, n) < 0) {
        return Fail("{}: client config name {} is not valid UTF-8 at byte offset {}", ErrInvalidClaimType(),
                    platform::text::Quote(name), i);
      }
    }
    std::string file = name + ".conf";
    // The path check sees the name with its suffix, the form in which it names a file.
    if (!platform::text::ValidRelativePath(file)) {
      return Fail("{}: invalid client config path {}", ErrInvalidClaimType(), platform::text::Quote(file));
    }
    if (clientConfigNameUnsafe(name)) {
      return Fail("{}: unsafe client config name {}", ErrInvalidClaimType(), platform::text::Quote(name));
    }
  }
  return names;
}

Result<std::vector<std::string>> Client::ResolveClientConfigNames(types::AuthMode mode, const state::State& st,
                                                                  const types::Tokens* tokens,
                                                                  const types::UserInfo& user) {
  // A switched-off feature gives an empty list, not an error. Once it is on, a missing expression
  // or program is an error, so a misconfiguration does not pass as "no configurations".
  if (!openvpnOptions_.clientConfig.Enabled) return std::vector<std::string>{};
  if (openvpnOptions_.clientConfig.Expression.empty()) return Fail("client config expression is not configured");
  if (!cel_.configsCELPrg) return Fail("client config CEL expression is not initialized");
  auto value = CELPrograms::evalCEL(*cel_.configsCELPrg, mode, tokens, st, user);
  if (!value) return Fail("failed to evaluate CEL expression for client configs: {}", value.error());
  // Needed although the expression was checked when compiled: a dyn result passes there and shows
  // its real type only now.
  if (value->kind() != cel::Kind::List) {
    return Fail("{}: CEL expression for client configs did not evaluate to a string list: {}", ErrInvalidClaimType(),
                value->RuntimeType().Name());
  }
  std::vector<std::string> names;
  const auto& list = value->ListValue();
  names.reserve(list.Size());
  for (size_t i = 0; i < list.Size(); ++i) {
    cel::Value item = list.Get(i);
    // Elements are tested one by one, because a list taken from claims can mix types: ["staff", 3]
    // is refused at its second element.
    if (item.kind() != cel::Kind::String) {
      return Fail("{}: CEL expression for client configs did not evaluate to a string list", ErrInvalidClaimType());
    }
    names.emplace_back(item.StringValue());
  }
  return validateClientConfigNames(std::move(names));
}

// Absent and null text members leave their field empty, whereas a member of the wrong type fails
// the conversion. The first failure is returned and names the member.
Result<types::UserInfo> userInfoFromClaims(const boost::json::object& claims, std::string_view groupsClaim) {
  types::UserInfo u;
  // Writes to out only after the type check, so a refused member leaves the field as it was.
  auto str = [&](std::string_view key, std::string& out) -> Status {
    const auto* v = claims.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Fail("user-info member {} is not a string", key);
    out = std::string(v->get_string());
    return {};
  };
  auto list = [&](std::string_view key, std::optional<std::vector<std::string>>& out) -> Status {
    auto values = providers::ListClaim(claims, key);
    if (!values) return Fail("user-info member {}: {}", key, values.error());
    out = std::move(*values);
    return {};
  };
  if (auto st = str("sub", u.Subject); !st) return std::unexpected(st.error());
  if (auto st = str("email", u.Email); !st) return std::unexpected(st.error());
  if (auto st = str("preferred_username", u.Username); !st) return std::unexpected(st.error());
  // The groups member has a configurable name, unlike the other members, which are looked up under
  // fixed ones.
  if (auto st = list(groupsClaim, u.Groups); !st) return std::unexpected(st.error());
  if (auto st = list("roles", u.Roles); !st) return std::unexpected(st.error());
  return u;
}

}  // namespace lantora::oauth2
