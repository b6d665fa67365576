/*
 * Fetches a provider's OpenID Connect discovery document and turns it into ProviderMetadata.
 * Discover works out the URL, sends the request and parses the body, and ParseMetadata copies the
 * known members. Only then are the issuer and the required endpoints checked, so a caller gets
 * either complete metadata or an error.
 */
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::oidc {

namespace {

// 1 MiB, passed to Send as the limit on the response body.
constexpr size_t kMaxDiscoveryBytes = 1 << 20;

Result<ProviderMetadata> ParseMetadata(const boost::json::object& obj) {
  ProviderMetadata m;
  struct StringField {
    const char* name;
    std::string* out;
  };
  // Pairs each member name with the field it fills; the pointers refer to the local m and are used
  // only while it lives. An absent member gives an empty string and no error here, so required
  // members are left to Discover.
  const StringField strings[] = {
      {"issuer", &m.Issuer},
      {"authorization_endpoint", &m.AuthorizationEndpoint},
      {"token_endpoint", &m.TokenEndpoint},
      {"userinfo_endpoint", &m.UserinfoEndpoint},
      {"jwks_uri", &m.JWKSURI},
      {"revocation_endpoint", &m.RevocationEndpoint},
      {"end_session_endpoint", &m.EndSessionEndpoint},
      {"device_authorization_endpoint", &m.DeviceAuthorizationEndpoint},
  };
  for (const auto& f : strings) {
    auto v = detail::StringMember(obj, f.name);
    // A member of the wrong type fails the whole document, even one that Discover does not
    // require.
    if (!v) return Fail(v.error());
    *f.out = std::move(*v);
  }
  struct ListField {
    const char* name;
    std::vector<std::string>* out;
  };
  const ListField lists[] = {
      {"id_token_signing_alg_values_supported", &m.IDTokenSigningAlgValuesSupported},
      {"token_endpoint_auth_methods_supported", &m.TokenEndpointAuthMethodsSupported},
      {"code_challenge_methods_supported", &m.CodeChallengeMethodsSupported},
      {"scopes_supported", &m.ScopesSupported},
  };
  for (const auto& f : lists) {
    auto v = detail::StringListMember(obj, f.name);
    if (!v) return Fail(v.error());
    *f.out = std::move(*v);
  }
  if (const boost::json::value* bcl = obj.if_contains("backchannel_logout_supported")) {
    // More lenient than the members above: a value that is not a boolean counts as false.
    m.BackchannelLogoutSupported = bcl->is_bool() && bcl->get_bool();
  }
  return m;
}

}  // namespace

Result<ProviderMetadata> Discover(const Context& ctx, const httpclient::Client& client, std::string_view issuer,
                                  std::string_view discovery_url) {
  std::string url(discovery_url);
  // A given discovery_url replaces only the address; the issuer check below still applies.
  if (url.empty()) {
    std::string_view base = issuer;
    // Avoids a double slash: an issuer ending in /tenant/ gives
    // /tenant/.well-known/openid-configuration. Only the copy is shortened, so the comparison
    // below sees the issuer as it was passed.
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    url = std::string(base) + "/.well-known/openid-configuration";
  }
  auto resp = detail::Send(ctx, client, httpclient::NewJSONGet(url), kMaxDiscoveryBytes);
  if (!resp) return Fail(resp.error());
  // Send already fails on statuses outside 2xx, so this catches the other successes, such as 204.
  if (resp->status != 200) {
    return Fail(httpclient::StatusError(
        resp->status, Errorf("discovery {}: unexpected HTTP status {}", httpclient::RedactURL(url), resp->status)));
  }
  auto obj = detail::ParseObject(resp->body, "discovery document");
  if (!obj) return Fail(obj.error());
  auto m = ParseMetadata(*obj);
  if (!m) return Fail("decode discovery document: {}", m.error());
  // An exact comparison: issuers that differ only in case or in a trailing slash do not match.
  if (m->Issuer != issuer) {
    return Fail("{}: {} in the discovery document, {} expected", ErrIssuerMismatch(), text::Quote(m->Issuer),
                text::Quote(issuer));
  }
  // These three are required; the userinfo, revocation, end-session and device endpoints may stay
  // empty.
  if (m->AuthorizationEndpoint.empty() || m->TokenEndpoint.empty() || m->JWKSURI.empty()) {
    return Fail("discovery document lacks authorization_endpoint, token_endpoint or jwks_uri");
  }
  return m;
}

}  // namespace lantora::platform::oidc
