/*
 * Runs an OpenID Connect provider for tests on top of HTTPServer, with its codes, tokens, keys and
 * records held in memory in State. A login runs from Authorize, which stores a CodeGrant under a
 * random code, through the token endpoint, which uses the code up and issues tokens, to userinfo,
 * which looks the access token up. Tests steer it from their own threads by changing user, keys
 * and faults; serve copies the faults once per request. State::mu guards this data and is not
 * recursive, so a method that locks it, such as Issuer, URL or SignIDToken, must be called without
 * it.
 */
#include "test/support/oidcprovider/provider.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace lantora::testsupport {

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;
namespace json = boost::json;

// Returns -1 for a character that is not a hex digit, which Unescape uses as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "+" becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A "%"
// without two hex digits behind it is kept as it is, not refused.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A space becomes "%20", never "+". The loop variable is unsigned because isalnum must not get a
// negative value, and because the shift has to give an index from 0 to 15.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps the order and duplicates of the fields. "a=1&&b" gives a with "1" and b with an empty
// value; the empty part between the ampersands is skipped.
Form ParseForm(std::string_view text) {
  Form out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // The last part needs its own case: npos + 1 wraps to 0, and the loop would read the same text
    // for ever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Split first and unescaped afterwards, so an encoded "&" or "=" stays part of its name or
    // value.
    out.emplace_back(Unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
  }
  return out;
}

// The first field of that name wins. A missing field and an empty one both give an empty string;
// FormHas tells them apart.
std::string FormValue(const Form& form, std::string_view name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return {};
}

bool FormHas(const Form& form, std::string_view name) {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == name; });
}

// The default 24 random bytes become 32 characters of base64url, without any need for padding.
std::string RandomToken(size_t n = 24) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return jose::Base64URLEncode(bytes);
}

// Returns the 32 raw digest bytes, not hex, because the PKCE check encodes them itself.
std::string Sha256(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), n);
}

std::string PublicPEM(evp_pkey_st* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

ServerResponse JSONResponse(int status, const json::object& body) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = json::serialize(body);
  return r;
}

// Leaves out error_description when there is none, instead of sending it empty.
ServerResponse OAuthError(int status, std::string_view error, std::string_view description = {}) {
  json::object body{{"error", error}};
  if (!description.empty()) body["error_description"] = description;
  return JSONResponse(status, body);
}

struct Key {
  std::string kid;
  jose::Algorithm alg;
  jose::PrivateKey key;
};

// The serial makes the key ID, "key-1" for the first. A failed generation throws, as the provider
// cannot work without a key.
Key NewKey(jose::Algorithm alg, int serial) {
  auto k = jose::PrivateKey::Generate(alg);
  if (!k) throw std::runtime_error("generate key: " + k.error().Text());
  return Key{"key-" + std::to_string(serial), alg, std::move(*k)};
}

// What a code has to remember from the authorization request until it is exchanged: the token
// endpoint compares the redirect_uri and the challenge and passes the nonce on.
struct CodeGrant {
  std::string client_id;
  std::string redirect_uri;
  std::string nonce;
  std::string challenge;
  std::string challenge_method;
  std::string scope;
};

}  // namespace

struct OIDCProvider::State {
  mutable std::mutex mu;
  OIDCFaults faults;
  OIDCUser user;
  std::vector<Key> published;  // published[signing] signs
  size_t signing = 0;
  int serial = 0;
  // Atomic, so it is counted and read without mu.
  std::atomic<int> jwks_requests{0};
  std::map<std::string, CodeGrant> codes;
  std::map<std::string, std::string> refresh_tokens;  // token -> nonce of the login
  std::set<std::string> access_tokens;
  // The jti values of client assertions already accepted as new; a second use is refused.
  std::set<std::string> assertion_ids;
  std::vector<EndpointRequest> requests;
  mutable std::condition_variable requestsCV;
  struct DeviceGrant {
    std::string user_code;
    DeviceDecision decision = DeviceDecision::Pending;
  };
  std::map<std::string, DeviceGrant> devices;  // by device code
  // In the order issued and never shortened, as its size numbers the next code.
  std::vector<std::string> user_codes;
  // How many more polls of a pending device grant get slow_down.
  int slow_downs = 0;
  std::vector<std::string> revoked;
  std::map<std::string, std::string> last_authorize;
  std::optional<jose::PublicKey> client_key;
  std::string issuer;
  // Set once the constructor has finished: the server's threads may start
  // serving before it has, and wait for it.
  bool ready = false;
  std::condition_variable readyCV;
  // Answers held by OIDCFaults::hold_path and hold_grant.
  size_t held = 0;
  // Never reset: after ReleaseHeld, later answers are not held either.
  bool released = false;
  mutable std::condition_variable heldCV;
};

// User, key and client key are in place before the server starts. The issuer comes from the
// server's own URL, so it can only be filled in afterwards, and requests that arrive in between
// wait for ready.
OIDCProvider::OIDCProvider(OIDCProviderOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->user = options_.user;
  state_->published.push_back(NewKey(options_.signing_alg, ++state_->serial));
  state_->client_key = options_.client_key;
  ServerOptions so;
  so.tls = options_.tls;
  server_ = std::make_unique<HTTPServer>([this](const ServerRequest& req) { return serve(req); }, so);
  std::lock_guard lock(state_->mu);  // the server's threads read it
  state_->issuer = server_->URL();
  state_->ready = true;
  state_->readyCV.notify_all();
}

OIDCProvider::~OIDCProvider() {
  ReleaseHeld();  // a held answer must not keep a server thread
  // Ends the server while State still exists, since its handler works on State.
  server_.reset();
}

// held counts the answers that have reached the hold so far and does not go down on release, so
// this can be true after they have left.
bool OIDCProvider::WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->heldCV.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

void OIDCProvider::ReleaseHeld() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->heldCV.notify_all();
}

std::string OIDCProvider::Issuer() const {
  std::lock_guard lock(state_->mu);
  return state_->issuer;
}
// Takes mu through Issuer, so it must not be called with the lock held.
std::string OIDCProvider::URL(std::string_view path) const { return Issuer() + std::string(path); }
std::string OIDCProvider::CAFile() const { return server_->CAFile(); }

// Replaces the whole set. A request that has already taken its copy in serve finishes with the old
// faults.
void OIDCProvider::SetFaults(OIDCFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->faults = std::move(faults);
}

OIDCFaults OIDCProvider::Faults() const {
  std::lock_guard lock(state_->mu);
  return state_->faults;
}

// Userinfo reads the user at the time of the request, so access tokens issued earlier also show
// the new one.
void OIDCProvider::SetUser(OIDCUser user) {
  std::lock_guard lock(state_->mu);
  state_->user = std::move(user);
}

// The new key signs from now on. With key-1 and key-2 published and key-2 signing, keep_old leaves
// three keys; without it key-2 goes, key-1 stays and key-3 signs at index 1. Keys other than the
// signing one are not removed.
std::string OIDCProvider::RotateKey(bool keep_old) {
  std::lock_guard lock(state_->mu);
  // Generated before the old key is erased, so a throw leaves the published keys as they were.
  Key k = NewKey(options_.signing_alg, ++state_->serial);
  std::string kid = k.kid;
  if (!keep_old) state_->published.erase(state_->published.begin() + static_cast<long>(state_->signing));
  state_->published.push_back(std::move(k));
  state_->signing = state_->published.size() - 1;
  return kid;
}

// Publishes a further key without touching signing, so tokens go on being signed by the same key
// as before.
std::string OIDCProvider::AddKey(jose::Algorithm alg) {
  std::lock_guard lock(state_->mu);
  Key k = NewKey(alg, ++state_->serial);
  std::string kid = k.kid;
  state_->published.push_back(std::move(k));
  return kid;
}

std::string OIDCProvider::SigningKeyID() const {
  std::lock_guard lock(state_->mu);
  return state_->published[state_->signing].kid;
}

std::string OIDCProvider::JWKS() const {
  std::lock_guard lock(state_->mu);
  json::array keys;
  for (const Key& k : state_->published) {
    // Only the public half goes into the document, under the kid that tokens name in their header.
    json::object jwk = k.key.Public(k.kid, k.alg).ToJWK();
    jwk["use"] = "sig";
    keys.push_back(std::move(jwk));
  }
  return json::serialize(json::object{{"keys", std::move(keys)}});
}

int OIDCProvider::JWKSRequests() const { return state_->jwks_requests.load(); }

// Builds the claims of a correct token for the current user. Tests may change them before they
// pass them to SignIDToken.
json::object OIDCProvider::IDTokenClaims(std::string_view nonce) const {
  std::lock_guard lock(state_->mu);
  auto now = std::chrono::system_clock::now();
  const OIDCUser& u = state_->user;
  json::object c;
  c["iss"] = state_->issuer;
  c["sub"] = u.subject;
  c["aud"] = options_.client_id;
  c["exp"] = Unix(now + options_.token_lifetime);
  c["iat"] = Unix(now);
  // Left out rather than sent empty, as for a login or refresh without a nonce.
  if (!nonce.empty()) c["nonce"] = nonce;
  c["email"] = u.email;
  c["preferred_username"] = u.preferred_username;
  if (u.groups_in_id_token) {
    json::array groups;
    for (const auto& g : u.groups) groups.emplace_back(g);
    c[u.groups_claim] = std::move(groups);
  }
  // Copied last, so an extra claim replaces a standard one of the same name, such as "sub" or
  // "exp".
  for (const auto& kv : u.extra) c[kv.key()] = kv.value();
  return c;
}

json::object OIDCProvider::LogoutTokenClaims(std::string_view subject, std::string_view sid) const {
  // Shared by the providers of the process, so the number behind the random part keeps each jti
  // different.
  static std::atomic<uint64_t> serial{0};
  auto now = std::chrono::system_clock::now();
  json::object c;
  c["iss"] = Issuer();
  c["aud"] = options_.client_id;
  c["iat"] = Unix(now);
  c["exp"] = Unix(now + std::chrono::minutes(2));
  unsigned char random[12];
  RAND_bytes(random, sizeof random);
  c["jti"] =
      jose::Base64URLEncode(std::string_view(reinterpret_cast<char*>(random), 12)) + "-" + std::to_string(++serial);
  c["events"] = json::object{{"http://schemas.openid.net/event/backchannel-logout", json::object{}}};
  // Subject and session are each left out when empty, so a test can build a token with one, both
  // or neither.
  if (!subject.empty()) c["sub"] = subject;
  if (!sid.empty()) c["sid"] = sid;
  return c;
}

// Signs the claims just as given, so a test can break them first. With an empty typ no typ is put
// in the header passed to SignCompact.
std::string OIDCProvider::SignLogoutToken(const json::object& claims, std::string_view typ) const {
  std::lock_guard lock(state_->mu);
  const Key& key = state_->published[state_->signing];
  json::object header;
  if (!typ.empty()) header["typ"] = typ;
  auto token = jose::SignCompact(key.alg, key.key, json::serialize(claims), key.kid, header);
  if (!token) throw std::runtime_error("sign logout token: " + token.error().Text());
  return *token;
}

// Applies a fault in one of two places: those about claims change the payload before it is
// serialized, those about the key or signature act on the header or the finished token. claims is
// a copy, so the caller's object stays unchanged.
std::string OIDCProvider::SignIDToken(json::object claims, TokenFault fault) const {
  auto now = std::chrono::system_clock::now();
  switch (fault) {
    case TokenFault::WrongIssuer:
      claims["iss"] = "https://other-issuer.example";
      break;
    case TokenFault::WrongAudience:
      claims["aud"] = "another-client";
      break;
    case TokenFault::ExtraAudience:
      claims["aud"] = json::array{json::value(options_.client_id), json::value("another-client")};
      // A token for several audiences should name its authorized party; without azp the verifier
      // has to judge the audience list alone.
      claims.erase("azp");
      break;
    case TokenFault::WrongAuthorizedParty:
      claims["azp"] = "another-client";
      break;
    case TokenFault::WrongNonce:
      // Also adds a nonce where the claims had none.
      claims["nonce"] = "not-the-nonce";
      break;
    case TokenFault::NoNonce:
      claims.erase("nonce");
      break;
    case TokenFault::Expired:
      // Issued 120 seconds ago and expired 60 seconds ago, so the two times stay in order and only
      // the expiry is wrong.
      claims["exp"] = Unix(now - std::chrono::seconds(60));
      claims["iat"] = Unix(now - std::chrono::seconds(120));
      break;
    case TokenFault::IssuedAtStale:
      // Only iat moves and exp stays, so the token is old without being expired.
      claims["iat"] = Unix(now - std::chrono::hours(1));
      break;
    case TokenFault::IssuedAtFuture:
      claims["iat"] = Unix(now + std::chrono::minutes(1));
      break;
    case TokenFault::IssuedAtMissing:
      claims.erase("iat");
      break;
    case TokenFault::SubjectMissing:
      claims.erase("sub");
      break;
    // No fault, or one that is applied after the payload has been serialized.
    default:
      break;
  }
  std::string payload = json::serialize(claims);

  std::lock_guard lock(state_->mu);
  const Key& key = state_->published[state_->signing];
  if (fault == TokenFault::AlgNone) {
    // The token ends with a dot: the signature part is there but empty.
    return jose::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + jose::Base64URLEncode(payload) + ".";
  }
  if (fault == TokenFault::HS256WithPublicKey) {
    // The old confusion attack: the verifier's public key used as an HMAC secret.
    std::string secret = PublicPEM(key.key.Native());
    // The header names the real key's ID, so a verifier finds the RSA or EC key and has to notice
    // that the algorithm does not fit it.
    std::string input =
        jose::Base64URLEncode(json::serialize(json::object{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", key.kid}})) + "." +
        jose::Base64URLEncode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
    return input + "." + jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), n));
  }
  std::string kid = key.kid;
  // These two faults change only the kid; the signature is still made by the right key.
  if (fault == TokenFault::NoKeyID) kid.clear();
  if (fault == TokenFault::UnknownKeyID) kid = "unknown-kid";
  auto token = jose::SignCompact(key.alg, key.key, payload, kid, json::object{{"typ", "JWT"}});
  if (!token) throw std::runtime_error("sign id token: " + token.error().Text());
  if (fault == TokenFault::BadSignature) {
    size_t dot = token->rfind('.');
    auto sig = jose::Base64URLDecode(std::string_view(*token).substr(dot + 1));
    std::string bad = *sig;
    // Flips the lowest bit of the middle byte of the decoded signature. Length and encoding stay
    // valid, so only the signature check can fail; a change to the last base64 character might
    // touch nothing but unused bits.
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x01);
    return token->substr(0, dot + 1) + jose::Base64URLEncode(bad);
  }
  return *token;
}

// Gives a token that userinfo accepts without a login. It stays known until it is revoked.
std::string OIDCProvider::IssueAccessToken() {
  std::string at = "at-" + RandomToken();
  std::lock_guard lock(state_->mu);
  state_->access_tokens.insert(at);
  return at;
}

std::vector<std::string> OIDCProvider::DeviceUserCodes() const {
  std::lock_guard lock(state_->mu);
  return state_->user_codes;
}

// A user code that is unknown, or whose tokens were already collected, changes nothing. The
// decision takes effect on the next poll.
void OIDCProvider::DecideDevice(std::string_view user_code, DeviceDecision decision) {
  std::lock_guard lock(state_->mu);
  for (auto& [code, g] : state_->devices) {
    if (g.user_code == user_code) g.decision = decision;
  }
}

// Sets the number, it does not add to it, and the count is shared by the pending device grants.
void OIDCProvider::SlowDownNext(int n) {
  std::lock_guard lock(state_->mu);
  state_->slow_downs = n;
}

// Counts from the provider's start, not from this call. A non-empty grant_type decides alone and
// path is then ignored.
bool OIDCProvider::WaitRequests(std::string_view grant_type, std::string_view path, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->requestsCV.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : state_->requests) {
      seen += (grant_type.empty() ? r.path == path : r.grant_type == grant_type) ? 1 : 0;
    }
    return seen >= n;
  });
}

std::vector<OIDCProvider::EndpointRequest> OIDCProvider::EndpointRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> OIDCProvider::RevokedTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->revoked;
}

std::map<std::string, std::string> OIDCProvider::LastAuthorizeParams() const {
  std::lock_guard lock(state_->mu);
  return state_->last_authorize;
}

// Plays the user who consents at once: returns the URL the browser would be sent to, or a text
// starting with "refused: ". Tests can call it directly; the /authorize endpoint goes through it
// too.
std::string OIDCProvider::Authorize(std::string_view url) {
  size_t q = url.find('?');
  Form form = ParseForm(q == std::string_view::npos ? std::string_view() : url.substr(q + 1));
  std::string client_id = FormValue(form, "client_id");
  std::string redirect_uri = FormValue(form, "redirect_uri");
  std::string state = FormValue(form, "state");
  std::lock_guard lock(state_->mu);
  // Recorded before the checks, so a refused request can be inspected as well. emplace keeps the
  // first of duplicate fields, in line with FormValue.
  state_->last_authorize.clear();
  for (const auto& [k, v] : form) state_->last_authorize.emplace(k, v);
  if (client_id != options_.client_id) return "refused: unknown client_id";
  const auto& uris = options_.redirect_uris;
  // Without registered URIs any non-empty one is accepted. This check and the one before it cannot
  // answer by redirect, since the target itself is in doubt.
  if (redirect_uri.empty() || (!uris.empty() && std::find(uris.begin(), uris.end(), redirect_uri) == uris.end())) {
    return "refused: redirect_uri not registered";
  }
  // A redirect_uri that already has a query is continued with "&".
  std::string back = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
  auto error = [&](std::string_view code, std::string_view description) {
    std::string out = back + "error=" + Escape(code);
    if (!description.empty()) out += "&error_description=" + Escape(description);
    return out + "&state=" + Escape(state);
  };
  // Comes after the redirect_uri check, so the error travels back to the client as a redirect,
  // with its state.
  if (!state_->faults.authorize_error.empty()) {
    return error(state_->faults.authorize_error, state_->faults.authorize_error_description);
  }
  if (FormValue(form, "response_type") != "code") return error("unsupported_response_type", "");
  CodeGrant g{client_id,
              redirect_uri,
              FormValue(form, "nonce"),
              FormValue(form, "code_challenge"),
              FormValue(form, "code_challenge_method"),
              FormValue(form, "scope")};
  // A challenge without a method is refused here too, since the missing method reads as an empty
  // string.
  if (!g.challenge.empty() && g.challenge_method != "S256") {
    return error("invalid_request", "code_challenge_method must be S256");
  }
  if (options_.require_pkce && g.challenge.empty()) return error("invalid_request", "code_challenge required");
  std::string code = "code-" + RandomToken();
  state_->codes.emplace(code, std::move(g));
  return back + "code=" + Escape(code) + "&state=" + Escape(state);
}

// Handles one request on a server thread: builds the answer by path, records requests to the POST
// endpoints, and applies delay, hold and padding last. The unavailable fault is the exception and
// returns before all that.
ServerResponse OIDCProvider::serve(const ServerRequest& req) {
  {
    std::unique_lock lock(state_->mu);
    state_->readyCV.wait(lock, [&] { return state_->ready; });
  }
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
  // One copy serves the whole request, so a SetFaults in the middle cannot mix two sets, and the
  // faults can be read without the lock.
  OIDCFaults faults = Faults();
  ServerResponse resp;
  std::string grant;  // of a token request
  auto now = std::chrono::system_clock::now();
  // rfind with position 0 tests for a prefix: "/device" would also cut off "/device/authorize".
  if (!faults.unavailable_path.empty() && path.rfind(faults.unavailable_path, 0) == 0) {
    resp.status = 503;
    resp.headers.emplace_back("Content-Type", "text/html");
    resp.body = "<html><body><h1>503 Service Unavailable</h1></body></html>";
    return resp;
  }

  // Client authentication of the token and revocation endpoints: returns
  // the method, or an error response.
  Form form = ParseForm(req.body);
  // Writes the method found to rec and returns nothing when the client is accepted; otherwise
  // returns the error to send. The caller must not hold mu, as the assertion case takes it.
  auto authenticate = [&](EndpointRequest& rec) -> std::optional<ServerResponse> {
    std::string authz = req.Header("Authorization");
    bool has_secret = FormHas(form, "client_secret");
    bool has_assertion = FormHas(form, "client_assertion");
    if (int(!authz.empty()) + int(has_secret) + int(has_assertion) > 1) {
      return OAuthError(400, "invalid_request", "more than one client authentication method");
    }
    if (authz.rfind("Basic ", 0) == 0) {
      rec.auth_method = "client_secret_basic";
      auto decoded = [&]() -> std::optional<std::string> {
        // Standard base64, as Basic uses.
        std::string in = authz.substr(6);
        // Four characters decode to at most three bytes, so the input's size is enough room.
        std::string out(in.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
        if (n < 0) return std::nullopt;
        // EVP_DecodeBlock counts padding as zero bytes. "YTo=" reports 3 bytes, and one "=" taken
        // off leaves the 2 of "a:". Otherwise the secret would end in a NUL and never compare
        // equal.
        size_t pad = std::count(in.end() - std::min<size_t>(2, in.size()), in.end(), '=');
        out.resize(static_cast<size_t>(n) - pad);
        return out;
      }();
      size_t colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos) return OAuthError(401, "invalid_client", "malformed Basic credentials");
      // ID and secret are form-encoded inside the Basic value, so they are unescaped after the
      // split. A colon in the ID comes as "%3A" and does not move the split.
      if (Unescape(decoded->substr(0, colon)) != options_.client_id ||
          Unescape(decoded->substr(colon + 1)) != options_.client_secret) {
        return OAuthError(401, "invalid_client", "wrong client credentials");
      }
      return std::nullopt;
    }
    if (has_secret) {
      rec.auth_method = "client_secret_post";
      if (FormValue(form, "client_id") != options_.client_id ||
          FormValue(form, "client_secret") != options_.client_secret) {
        return OAuthError(401, "invalid_client", "wrong client credentials");
      }
      return std::nullopt;
    }
    if (has_assertion) {
      rec.auth_method = "private_key_jwt";
      if (FormValue(form, "client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
        return OAuthError(400, "invalid_request", "wrong client_assertion_type");
      }
      // Held to the end of this branch for the key, the issuer and the used IDs. For that reason
      // the code reads state_->issuer; Issuer() would lock again and hang.
      std::lock_guard lock(state_->mu);
      if (!state_->client_key) return OAuthError(401, "invalid_client", "no key registered for the client");
      auto jws = jose::JWS::Parse(FormValue(form, "client_assertion"));
      if (!jws) return OAuthError(401, "invalid_client", "assertion: " + jws.error().Text());
      if (auto st = jose::Verify(*jws, *state_->client_key); !st) {
        return OAuthError(401, "invalid_client", "assertion: " + st.error().Text());
      }
      boost::system::error_code ec;
      json::value claims = json::parse(jws->Payload(), ec);
      if (ec || !claims.is_object()) return OAuthError(401, "invalid_client", "assertion claims");
      const json::object& c = claims.as_object();
      auto str = [&](const char* n) -> std::string {
        auto it = c.find(n);
        return it != c.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
      };
      // Gives -1 for a claim that is missing or not an integer, which fails both the exp and the
      // iat check below.
      auto num = [&](const char* n) -> int64_t {
        auto it = c.find(n);
        return it != c.end() && it->value().is_int64() ? it->value().as_int64() : -1;
      };
      std::string aud = str("aud");
      int64_t exp = num("exp");
      int64_t iat = num("iat");
      if (str("iss") != options_.client_id || str("sub") != options_.client_id) {
        return OAuthError(401, "invalid_client", "assertion iss/sub");
      }
      // Either the issuer or the token endpoint is accepted, also at the other endpoints. An aud
      // given as an array reads as empty and is refused.
      if (aud != state_->issuer && aud != state_->issuer + "/token") {
        return OAuthError(401, "invalid_client", "assertion aud");
      }
      // At most 300 seconds of life: with iat at now, exp at now + 300 passes and now + 301 is
      // refused.
      if (exp <= Unix(now) || iat < 0 || exp - iat > 300) return OAuthError(401, "invalid_client", "assertion exp");
      std::string jti = str("jti");
      // insert reports false for an ID seen before. The ID is spent even if the client_id check
      // below refuses the request.
      if (jti.empty() || !state_->assertion_ids.insert(jti).second) {
        return OAuthError(401, "invalid_client", "assertion jti missing or reused");
      }
      if (FormHas(form, "client_id") && FormValue(form, "client_id") != options_.client_id) {
        return OAuthError(401, "invalid_client", "client_id differs from the assertion");
      }
      return std::nullopt;
    }
    // Also reached with an Authorization header of another scheme, such as Bearer.
    rec.auth_method = "none";
    return OAuthError(401, "invalid_client", "client authentication required");
  };

  // Issues the tokens of a successful grant. A refresh token is stored with the login's nonce, so
  // a later refresh can repeat it in its ID token.
  auto tokenResponse = [&](const std::string& nonce, bool with_id, bool with_refresh) {
    json::object body;
    std::string at = "at-" + RandomToken();
    body["access_token"] = at;
    body["token_type"] = "Bearer";
    body["expires_in"] = options_.token_lifetime.count();
    {
      std::lock_guard lock(state_->mu);
      state_->access_tokens.insert(at);
      if (with_refresh && !faults.omit_refresh_token) {
        std::string rt = "rt-" + RandomToken();
        state_->refresh_tokens.emplace(rt, nonce);
        body["refresh_token"] = rt;
      }
    }
    // Done after the lock is released, because IDTokenClaims and SignIDToken both take mu.
    if (with_id && !faults.omit_id_token) body["id_token"] = SignIDToken(IDTokenClaims(nonce), faults.id_token);
    return JSONResponse(200, body);
  };

  if (path == "/.well-known/openid-configuration") {
    std::string iss = faults.discovery_other_issuer ? "https://other-issuer.example" : Issuer();
    json::array auth_methods;
    for (const auto& m : options_.auth_methods) auth_methods.emplace_back(m);
    json::array algs;
    {
      // Locked for this one read only; the URL calls further down lock again.
      std::lock_guard lock(state_->mu);
      algs.emplace_back(jose::AlgorithmName(state_->published[state_->signing].alg));
    }
    // Replaces the real signing algorithm, so a test can announce algorithms that differ from the
    // one in use.
    if (!options_.published_algs.empty())
      algs = json::array(options_.published_algs.begin(), options_.published_algs.end());
    json::object doc{
        {"issuer", iss},
        {"authorization_endpoint", URL("/authorize")},
        {"token_endpoint", URL("/token")},
        {"userinfo_endpoint", URL("/userinfo")},
        {"jwks_uri", URL("/jwks")},
        {"revocation_endpoint", URL("/revoke")},
        {"response_types_supported", json::array{"code"}},
        {"subject_types_supported", json::array{"public"}},
        {"id_token_signing_alg_values_supported", std::move(algs)},
        {"token_endpoint_auth_methods_supported", std::move(auth_methods)},
        {"code_challenge_methods_supported", json::array{"S256"}},
        {"grant_types_supported", json::array{"authorization_code", "refresh_token", "client_credentials"}},
        {"scopes_supported", json::array{"openid", "profile", "email", "groups"}},
    };
    if (options_.backchannel_logout_supported) {
      doc["backchannel_logout_supported"] = true;
      doc["backchannel_logout_session_supported"] = true;
    }
    // Removes only the announcement; the /revoke path below still answers.
    if (!options_.revocation) doc.erase("revocation_endpoint");
    if (options_.device_authorization) doc["device_authorization_endpoint"] = URL("/device/authorize");
    resp = JSONResponse(200, doc);
  } else if (path == "/jwks") {
    state_->jwks_requests.fetch_add(1);
    resp.headers.emplace_back("Content-Type", "application/json");
    resp.body = JWKS();
  } else if (path == "/authorize") {
    // Authorize looks only behind the "?", so the path is not needed.
    std::string loc = Authorize("?" + query);
    // A refusal is shown as a page with status 400; anything else is a redirect target, including
    // errors meant for the client.
    if (loc.rfind("refused: ", 0) == 0) {
      resp.status = 400;
      resp.body = loc;
    } else {
      resp = ServerResponse::Redirect(302, loc);
    }
  } else if (path == "/token" && req.method == "POST") {
    EndpointRequest rec;
    rec.path = path;
    rec.grant_type = FormValue(form, "grant_type");
    grant = rec.grant_type;
    rec.form = form;
    if (auto err = authenticate(rec)) {
      resp = *err;
    } else if (rec.grant_type == "authorization_code") {
      std::optional<CodeGrant> g;
      {
        std::lock_guard lock(state_->mu);
        // Single use: the code is gone whether this exchange succeeds or not.
        auto it = state_->codes.find(FormValue(form, "code"));
        if (it != state_->codes.end()) {
          // Copied out, so the checks below and tokenResponse, which locks mu itself, run without
          // the lock.
          g = it->second;
          state_->codes.erase(it);
        }
      }
      std::string verifier = FormValue(form, "code_verifier");
      if (!g) {
        resp = OAuthError(400, "invalid_grant", "unknown or used code");
      } else if (g->redirect_uri != FormValue(form, "redirect_uri")) {
        resp = OAuthError(400, "invalid_grant", "redirect_uri differs");
      } else if (!g->challenge.empty() && jose::Base64URLEncode(Sha256(verifier)) != g->challenge) {
        resp = OAuthError(400, "invalid_grant", "PKCE verification failed");
      } else if (g->challenge.empty() && !verifier.empty()) {
        resp = OAuthError(400, "invalid_grant", "code_verifier without a challenge");
      } else {
        resp = tokenResponse(g->nonce, true, true);
      }
    } else if (rec.grant_type == "refresh_token") {
      // No value means the token is unknown; an empty string means accepted, but without a nonce.
      std::optional<std::string> nonce;
      if (!faults.refuse_refresh) {
        std::lock_guard lock(state_->mu);
        auto it = state_->refresh_tokens.find(FormValue(form, "refresh_token"));
        if (it != state_->refresh_tokens.end()) {
          nonce = it->second;
          state_->refresh_tokens.erase(it);  // rotated
        } else if (options_.accept_any_refresh_token) {
          // A token this provider never issued is accepted. It is not stored, so it can be used
          // again.
          nonce = std::string();
        }
      }
      // The lookup was skipped, so a refused token stays stored and works again once the fault is
      // cleared.
      if (faults.refuse_refresh) {
        resp = OAuthError(400, "invalid_grant", "grant revoked");
      } else if (!nonce) {
        resp = OAuthError(400, "invalid_grant", "unknown refresh token");
      } else {
        resp = tokenResponse(options_.refresh_keeps_nonce ? *nonce : "", true, true);
      }
    } else if (rec.grant_type == "client_credentials") {
      // No user is involved, so there is neither an ID token nor a refresh token.
      resp = tokenResponse("", false, false);
    } else if (rec.grant_type == "urn:ietf:params:oauth:grant-type:device_code") {
      std::optional<DeviceDecision> decision;
      bool slow = false;
      {
        std::lock_guard lock(state_->mu);
        auto it = state_->devices.find(FormValue(form, "device_code"));
        if (it != state_->devices.end()) {
          decision = it->second.decision;
          // Only a pending grant is slowed down; an approved one gets its tokens even if
          // slow_downs is above 0.
          if (*decision == DeviceDecision::Pending && state_->slow_downs > 0) {
            --state_->slow_downs;
            slow = true;
          }
          // Denied and expired grants stay, so polling again gives the same error.
          if (*decision == DeviceDecision::Approved) state_->devices.erase(it);  // tokens once
        }
      }
      if (!decision) {
        resp = OAuthError(400, "invalid_grant", "unknown device code");
      } else if (slow) {
        resp = OAuthError(400, "slow_down");
      } else if (*decision == DeviceDecision::Pending) {
        resp = OAuthError(400, "authorization_pending");
      } else if (*decision == DeviceDecision::Denied) {
        resp = OAuthError(400, "access_denied");
      } else if (*decision == DeviceDecision::Expired) {
        // The grant is already used up here, so a scripted body is sent once; the next poll finds
        // an unknown device code.
        resp = OAuthError(400, "expired_token");
      } else if (!faults.device_token_body.empty()) {
        resp.status = 200;
        resp.headers.emplace_back("Content-Type", "application/json");
        resp.body = faults.device_token_body;
      } else {
        resp = tokenResponse("", true, true);
      }
    } else {
      resp = OAuthError(400, "unsupported_grant_type");
    }
    // Takes the error code back out of the finished answer, so the record shows what the client
    // gets, whichever branch produced it.
    if (resp.status != 200) {
      boost::system::error_code ec;
      json::value v = json::parse(resp.body, ec);
      if (!ec && v.is_object() && v.as_object().contains("error")) rec.error = v.as_object()["error"].as_string();
    }
    // Recorded once the answer is built but before a hold below, so WaitRequests can return while
    // the client is still waiting.
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(std::move(rec));
    state_->requestsCV.notify_all();
  } else if (path == "/device/authorize" && req.method == "POST" && options_.device_authorization) {
    EndpointRequest rec;
    rec.path = path;
    rec.form = form;
    if (auto err = authenticate(rec)) {
      resp = *err;
    } else {
      std::string device_code = "dc-" + RandomToken();
      std::string user_code;
      {
        std::lock_guard lock(state_->mu);
        // Numbered by the count so far: "WDJB-0001", then "WDJB-0002". The lock covers both the
        // count and the append, so two requests cannot get the same code.
        user_code = fmt::format("WDJB-{:04d}", state_->user_codes.size() + 1);
        state_->devices[device_code] = {user_code, DeviceDecision::Pending};
        state_->user_codes.push_back(user_code);
      }
      json::object body{{"device_code", device_code},
                        {"user_code", user_code},
                        {"verification_uri", URL("/device")},
                        {"verification_uri_complete", URL("/device?user_code=" + user_code)},
                        {"expires_in", options_.device_expires_in.count()},
                        {"interval", options_.device_interval.count()}};
      // Patched first and dropped second, so a field named in both is missing from the answer.
      for (const auto& kv : faults.device_answer_patch) body[kv.key()] = kv.value();
      for (const auto& name : faults.device_answer_drop) body.erase(name);
      resp = JSONResponse(200, body);
    }
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(std::move(rec));
    state_->requestsCV.notify_all();
  } else if (path == "/revoke" && req.method == "POST") {
    EndpointRequest rec;
    rec.path = path;
    rec.form = form;
    if (auto err = authenticate(rec)) {
      resp = *err;
    } else {
      // This lock ends with the else block; the one for the record below would hang if it were
      // still held.
      std::lock_guard lock(state_->mu);
      std::string token = FormValue(form, "token");
      // Noted whether or not the token is known, and an unknown one also gets status 200.
      state_->revoked.push_back(token);
      state_->refresh_tokens.erase(token);
      state_->access_tokens.erase(token);
      resp.status = 200;
    }
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(std::move(rec));
    state_->requestsCV.notify_all();
  } else if (path == "/userinfo") {
    std::string authz = req.Header("Authorization");
    // Without a Bearer header the token is empty, which is never among the stored ones, as those
    // start with "at-".
    std::string token = authz.rfind("Bearer ", 0) == 0 ? authz.substr(7) : "";
    bool known = false;
    OIDCUser u;
    {
      std::lock_guard lock(state_->mu);
      known = state_->access_tokens.count(token) > 0;
      // Copied together with the lookup, so the answer is built from one user even if SetUser runs
      // meanwhile.
      u = state_->user;
    }
    if (!known) {
      resp = OAuthError(401, "invalid_token");
    } else {
      json::array groups;
      for (const auto& g : u.groups) groups.emplace_back(g);
      json::object body{{"sub", faults.userinfo_other_subject ? "someone-else" : u.subject},
                        {"email", u.email},
                        {"preferred_username", u.preferred_username},
                        {u.groups_claim, std::move(groups)}};
      // Last again, so an extra value also replaces the changed "sub" of the other-subject fault.
      for (const auto& kv : u.extra) body[kv.key()] = kv.value();
      resp = JSONResponse(200, body);
    }
  } else {
    // A known path with the wrong method ends here too, such as a GET of /token.
    resp.status = 404;
    resp.body = "not found";
  }

  // Only noted on the answer; serve itself does not wait here. An empty slow_path is a prefix of
  // any path and so delays each answer.
  if (faults.delay.count() > 0 && path.rfind(faults.slow_path, 0) == 0) resp.delay = faults.delay;
  if ((!faults.hold_path.empty() && path.rfind(faults.hold_path, 0) == 0) ||
      (!faults.hold_grant.empty() && grant == faults.hold_grant)) {
    // The request has had its effect by now: codes are spent and tokens stored, only the answer
    // waits. The wait gives up mu, so other requests and the test go on.
    std::unique_lock lock(state_->mu);
    ++state_->held;
    state_->heldCV.notify_all();
    state_->heldCV.wait(lock, [&] { return state_->released; });
  }
  if (faults.oversize_bytes > 0 && path.rfind(faults.oversize_path, 0) == 0) {
    // Spaces after a JSON document are still valid JSON, so the answer is wrong only in its size.
    resp.body += std::string(faults.oversize_bytes, ' ');
  }
  return resp;
}

}  // namespace lantora::testsupport
