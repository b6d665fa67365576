// The token endpoint's answer (see fuzz/support/answers.h) to a code
// exchange and a refresh, for a plain OAuth 2.0 relying party and an OpenID
// Connect one whose ID tokens must verify. Whatever the answer:
//   - a 2xx answer gives tokens with an access token, or an error; any
//     other status (but a redirect) an ErrTokenEndpoint error with the
//     status in its TokenError, marked unavailable exactly for 5xx;
//   - the code exchange and the refresh agree; a refresh without a new
//     refresh token keeps the old one; an expiry lies ahead;
//   - plain OAuth 2.0 hands on no ID token; OpenID Connect never accepts an
//     exchange with an ID token nobody signed, refuses one without an ID
//     token as ErrIDTokenMissing, and takes a refresh without one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fuzz/support/answers.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/oidc.h"

namespace {

using namespace lantora;
namespace httpclient = platform::httpclient;
namespace jose = platform::jose;
namespace oidc = platform::oidc;

constexpr std::string_view kIssuer = "https://idp.example";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797350400));

// The provider: its discovery document and key set fixed, the token
// endpoint answering with the input.
class Provider final : public httpclient::Transport {
 public:
  explicit Provider(fuzzsupport::Answer token) : token_(std::move(token)) {}
  Result<httpclient::Response> RoundTrip(const Context&, httpclient::Request& req,
                                         const httpclient::Options& opts) override {
    fuzzsupport::Answer a;
    if (req.url == std::string(kIssuer) + "/.well-known/openid-configuration") {
      a.body = boost::json::serialize(boost::json::object{{"issuer", kIssuer},
                                                          {"authorization_endpoint", "https://idp.example/auth"},
                                                          {"token_endpoint", "https://idp.example/token"},
                                                          {"jwks_uri", "https://idp.example/jwks"}});
    } else if (req.url == "https://idp.example/jwks") {
      a.body = Keys();
    } else if (req.url == "https://idp.example/token") {
      a = token_;
    } else {
      a.status = 404;
    }
    return fuzzsupport::Respond(a, req, opts);
  }

 private:
  static const std::string& Keys() {
    static const std::string keys = [] {
      auto key = jose::PrivateKey::Generate(jose::Algorithm::ES256).value();
      return boost::json::serialize(boost::json::object{{"keys", boost::json::array{key.Public("k").ToJWK()}}});
    }();
    return keys;
  }
  fuzzsupport::Answer token_;
};

oidc::RelyingPartyOptions optionsFor(const fuzzsupport::Answer& token) {
  oidc::RelyingPartyOptions o;
  o.http = httpclient::Client(std::make_shared<Provider>(token));
  o.now = [] { return kNow; };
  o.verifier.now = o.now;
  o.key_set.min_refetch = std::chrono::hours(1);
  return o;
}

// The rules every grant's outcome keeps; false when they are broken.
bool sound(const Result<oidc::Tokens>& t, int status) {
  if (status >= 300 && status < 400) return true;  // a redirect: whatever the client makes of it
  if (!t) {
    if (t.error().Text().empty()) return false;
    if (status >= 200 && status < 300) return true;
    const auto* te = As<oidc::TokenError>(t.error());
    return Is(t.error(), oidc::ErrTokenEndpoint()) && te != nullptr && te->Status == status &&
           Is(t.error(), httpclient::ErrUnavailable()) == (status >= 500 && status < 600);
  }
  if (status < 200 || status >= 300 || t->AccessToken.empty()) return false;
  return !t->Expiry || (*t->Expiry > kNow && *t->Expiry <= kNow + std::chrono::seconds(1000000000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzzsupport::Answer answer = fuzzsupport::ParseAnswers(input).front();
  const Context ctx = Context::Background();

  oidc::OAuthConfig config;
  config.ClientID = "lantora";
  config.ClientSecret = "secret";
  config.Endpoint.AuthURL = "https://idp.example/auth";
  config.Endpoint.TokenURL = "https://idp.example/token";
  auto plain = oidc::RelyingParty::NewOAuth(config, optionsFor(answer));
  auto connect =
      oidc::RelyingParty::NewOIDC(ctx, std::string(kIssuer), "lantora", "secret", "", {"openid"}, optionsFor(answer));
  if (!plain || !connect) __builtin_trap();

  auto exchanged = (*plain)->ExchangeCode(ctx, "code", "", std::nullopt);
  auto refreshed = (*plain)->RefreshTokens(ctx, "old-refresh", std::nullopt);
  if (!sound(exchanged, answer.status) || !sound(refreshed, answer.status)) __builtin_trap();
  if (static_cast<bool>(exchanged) != static_cast<bool>(refreshed)) __builtin_trap();
  if (exchanged) {
    if (!exchanged->IDToken.empty() || exchanged->Raw.contains("id_token") || exchanged->Claims) __builtin_trap();
    if (refreshed->AccessToken != exchanged->AccessToken) __builtin_trap();
    if (refreshed->RefreshToken != (exchanged->RefreshToken.empty() ? "old-refresh" : exchanged->RefreshToken))
      __builtin_trap();
  }

  auto idExchange = (*connect)->ExchangeCode(ctx, "code", "", std::nullopt);
  auto idRefresh = (*connect)->RefreshTokens(ctx, "old-refresh", std::nullopt);
  if (idExchange || !sound(idRefresh, answer.status)) __builtin_trap();
  if (idRefresh) {
    if (!exchanged || !idRefresh->IDToken.empty() || idRefresh->Claims) __builtin_trap();
    if (!Is(idExchange.error(), oidc::ErrIDTokenMissing())) __builtin_trap();
  } else if (exchanged && Is(idExchange.error(), oidc::ErrIDTokenMissing())) {
    __builtin_trap();
  }
  return 0;
}
