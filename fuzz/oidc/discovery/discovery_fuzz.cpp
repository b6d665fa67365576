// The provider's discovery answer, from the body (or a whole answer, see
// fuzz/support/answers.h, when the input starts with a status line) to the
// relying party built on it. Any answer is refused with an error or gives
// metadata of our issuer with the three endpoints a login needs; the
// metadata written out as a document again discovers as the same, and a
// relying party is built from exactly the documents that discover.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fuzz/support/answers.h"
#include "internal/platform/oidc/oidc.h"

namespace {

using namespace lantora;
namespace httpclient = platform::httpclient;
namespace oidc = platform::oidc;

constexpr std::string_view kIssuer = "https://idp.example";

// Gives the same answer to each request and traps on any URL but the issuer's discovery document.
// Building the relying party over this transport therefore must not fetch the key set or any other
// endpoint.
class AnswerTransport final : public httpclient::Transport {
 public:
  explicit AnswerTransport(fuzzsupport::Answer answer) : answer_(std::move(answer)) {}
  Result<httpclient::Response> RoundTrip(const Context&, httpclient::Request& req,
                                         const httpclient::Options& opts) override {
    if (req.url != std::string(kIssuer) + "/.well-known/openid-configuration") __builtin_trap();
    return fuzzsupport::Respond(answer_, req, opts);
  }

 private:
  fuzzsupport::Answer answer_;
};

// Each call gets its own client and transport, so nothing a client holds passes from the first
// discovery to the second.
Result<oidc::ProviderMetadata> discover(fuzzsupport::Answer answer) {
  httpclient::Client client(std::make_shared<AnswerTransport>(std::move(answer)));
  return oidc::Discover(Context::Background(), client, kIssuer);
}

boost::json::array list(const std::vector<std::string>& v) { return boost::json::array(v.begin(), v.end()); }

// Writes the same fields that same() compares; a field added to one belongs in the other too.
// Absent endpoints go out as empty strings and absent lists as empty arrays, so discovery has to
// accept those and return them empty.
std::string document(const oidc::ProviderMetadata& m) {
  boost::json::object o{
      {"issuer", m.Issuer},
      {"authorization_endpoint", m.AuthorizationEndpoint},
      {"token_endpoint", m.TokenEndpoint},
      {"userinfo_endpoint", m.UserinfoEndpoint},
      {"jwks_uri", m.JWKSURI},
      {"revocation_endpoint", m.RevocationEndpoint},
      {"end_session_endpoint", m.EndSessionEndpoint},
      {"device_authorization_endpoint", m.DeviceAuthorizationEndpoint},
      {"id_token_signing_alg_values_supported", list(m.IDTokenSigningAlgValuesSupported)},
      {"token_endpoint_auth_methods_supported", list(m.TokenEndpointAuthMethodsSupported)},
      {"code_challenge_methods_supported", list(m.CodeChallengeMethodsSupported)},
      {"scopes_supported", list(m.ScopesSupported)},
      {"backchannel_logout_supported", m.BackchannelLogoutSupported},
  };
  return boost::json::serialize(o);
}

// Lists compare element by element, so a changed order or a dropped duplicate counts as a
// difference.
bool same(const oidc::ProviderMetadata& a, const oidc::ProviderMetadata& b) {
  return a.Issuer == b.Issuer && a.AuthorizationEndpoint == b.AuthorizationEndpoint &&
         a.TokenEndpoint == b.TokenEndpoint && a.UserinfoEndpoint == b.UserinfoEndpoint && a.JWKSURI == b.JWKSURI &&
         a.RevocationEndpoint == b.RevocationEndpoint && a.EndSessionEndpoint == b.EndSessionEndpoint &&
         a.DeviceAuthorizationEndpoint == b.DeviceAuthorizationEndpoint &&
         a.IDTokenSigningAlgValuesSupported == b.IDTokenSigningAlgValuesSupported &&
         a.TokenEndpointAuthMethodsSupported == b.TokenEndpointAuthMethodsSupported &&
         a.CodeChallengeMethodsSupported == b.CodeChallengeMethodsSupported && a.ScopesSupported == b.ScopesSupported &&
         a.BackchannelLogoutSupported == b.BackchannelLogoutSupported;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzsupport::Answer answer;
  // The length test comes first because the digits are read by index. "200" at the start selects a
  // whole answer, of which only the first is used, while "{" or "099" makes the input a plain
  // body.
  if (input.size() >= 3 && input[0] >= '1' && input[0] <= '9' && input[1] >= '0' && input[1] <= '9' &&
      input[2] >= '0' && input[2] <= '9') {
    answer = fuzzsupport::ParseAnswers(input).front();
  } else {
    // The status keeps the default of Answer here.
    answer.body = std::string(input);
  }
  const int status = answer.status;
  // Passes a copy, since the relying party below needs the same answer.
  auto meta = discover(answer);

  oidc::RelyingPartyOptions options;
  options.http = httpclient::Client(std::make_shared<AnswerTransport>(answer));
  auto rp = oidc::RelyingParty::NewOIDC(Context::Background(), std::string(kIssuer), "lantora", "secret",
                                        "https://vpn.example/oauth2/callback", {"openid"}, std::move(options));
  // Both sides saw identical bytes, so they must agree. This also lets the code below dereference
  // rp after testing only meta.
  if (static_cast<bool>(rp) != static_cast<bool>(meta)) __builtin_trap();

  if (!meta) {
    if (meta.error().Text().empty()) __builtin_trap();
    return 0;
  }
  // Metadata from any status but 200, even another success such as 204, is a failure.
  if (status != 200 || meta->Issuer != kIssuer || meta->AuthorizationEndpoint.empty() || meta->TokenEndpoint.empty() ||
      meta->JWKSURI.empty()) {
    __builtin_trap();
  }
  // The relying party ran its own discovery, so its endpoints are compared with those found
  // separately above.
  const auto& c = (*rp)->GetOAuthConfig();
  if (c.Endpoint.AuthURL != meta->AuthorizationEndpoint || c.Endpoint.TokenURL != meta->TokenEndpoint ||
      (*rp)->Issuer() != kIssuer || !(*rp)->IsOIDC()) {
    __builtin_trap();
  }
  // A fresh answer carries only the rewritten body, with default status, so nothing else of the
  // input can influence the second discovery.
  fuzzsupport::Answer again;
  again.body = document(*meta);
  auto second = discover(std::move(again));
  // The second result is tested before it is dereferenced; a refusal of the rewritten document
  // traps just like a changed field.
  if (!second || !same(*meta, *second)) __builtin_trap();
  return 0;
}
