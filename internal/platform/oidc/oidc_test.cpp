/*
 * Drives the relying party through whole logins against a local provider whose answers can be
 * broken one way at a time, and checks the outcome kind, the error text and the sentinel behind
 * it. A login goes from AuthorizeRedirectFor through the provider's approval to HandleCallback,
 * with small helpers standing in for the browser's query and cookie handling. Faults are mostly
 * set after the relying party is built, since discovery has to succeed first. The key-set tests
 * count fetches and move a fake clock by hand, so a verification that waits runs on another thread
 * while the main thread advances time.
 */
#include "internal/platform/oidc/oidc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/jose/jose.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::platform::oidc {
namespace {

using namespace std::chrono_literals;
using lantora::testing::ErrorIs;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::OIDCFaults;
using testsupport::OIDCProvider;
using testsupport::OIDCProviderOptions;
using testsupport::TokenFault;
using Kind = CallbackOutcome::Kind;

// 32 characters, one of the key lengths CookieHandler::New takes. The test for a foreign secret
// uses another string of the same length, so that the refusal there comes from the key and not
// from its size.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// Registered with the fixture's provider and sent as redirect_uri. The tests read the query of the
// URL the provider sends the browser to and hand it to HandleCallback themselves.
constexpr std::string_view kRedirect = "https://vpn.example/oauth2/callback";

// Each call builds a transport of its own, so relying parties in one test share no client. The 10
// s default leaves slow machines room; the time-out test passes 300 ms instead.
httpclient::Client NewClient(std::chrono::nanoseconds timeout = 10s) {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};  // the test's environment must not route loopback elsewhere
  return httpclient::Client(httpclient::NewCurlTransport(settings), timeout);
}

// Decodes form encoding: "a%2Bb+c" becomes "a+b c". An escape cut short at the end of the text is
// copied as it stands, while two characters that are no hex number make std::stoi throw and so
// fail the test.
std::string Unescape(std::string_view s) {
  std::string out{};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment then steps past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits a URL's query into decoded names and values. A URL without "?" gives an empty map, a part
// without "=" gives an empty value, and because emplace does not overwrite, the first of several
// equal names wins, as CallbackRequest asks for.
std::map<std::string, std::string> Query(std::string_view url) {
  std::map<std::string, std::string> out{};
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // The last part has no "&" after it; rest must then become empty, or the loop would not end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = part.find('=');
    out.emplace(Unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
  }
  return out;
}

// The Cookie header a browser sends back for the given Set-Cookie values.
std::string CookieHeader(const std::vector<std::string>& set_cookies) {
  std::string out{};
  for (const auto& sc : set_cookies) {
    if (!out.empty()) out += "; ";
    // Keeps what stands before the first ";", so "state=abc; Path=/oauth2/" gives "state=abc".
    // Path, Domain and Max-Age are not acted on here, which lets a test send back cookies that a
    // real browser would have dropped.
    out += sc.substr(0, sc.find(';'));
  }
  return out;
}

// What a test may vary about the fixture's relying party. steady and clock both end up in the
// key-set options, so a test sets one of them. clock is a bare pointer, so the clock has to
// outlive the relying party that uses it.
struct RPSettings {
  AuthStyle style = AuthStyle::Auto;
  bool pkce = true;
  std::shared_ptr<const ClientAssertionSigner> signer{};
  std::function<std::chrono::steady_clock::time_point()> steady{};
  const lantora::Clock* clock = nullptr;
  std::chrono::nanoseconds timeout = 10s;
  std::string discovery_url{};
};

// Each test gets a provider of its own, so requests, faults and keys do not carry over from one
// test to the next.
class RelyingPartyTest : public ::testing::Test {
 protected:
  explicit RelyingPartyTest(OIDCProviderOptions options = Defaults()) : provider_(std::move(options)) {}

  static OIDCProviderOptions Defaults() {
    OIDCProviderOptions o;
    o.redirect_uris = {std::string(kRedirect)};
    return o;
  }

  // Builds a relying party for the fixture's provider. Every call runs discovery again and starts
  // with an empty key-set cache, which tests use to force a new read of the keys. It returns the
  // error rather than asserting, so that tests can expect discovery to fail.
  Result<std::shared_ptr<const RelyingParty>> NewRP(const RPSettings& s = {}) {
    RelyingPartyOptions opts;
    opts.http = NewClient(s.timeout);
    opts.auth_style = s.style;
    opts.pkce = s.pkce;
    opts.signer = s.signer;
    opts.discovery_url = s.discovery_url;
    opts.key_set.now = s.steady;
    opts.key_set.clock = s.clock;
    // The path covers kRedirect's "/oauth2/callback". The 185 s also bound the time stamp inside
    // the cookie value.
    auto cookies = CookieHandler::New(kSecret, CookieOptions{.max_age = 185s, .path = "/oauth2/"});
    if (!cookies) return Fail(cookies.error());
    opts.cookies = *cookies;
    return RelyingParty::NewOIDC(Context::Background(), provider_.Issuer(), provider_.Options().client_id,
                                 provider_.Options().client_secret, std::string(kRedirect), {"openid", "profile"},
                                 std::move(opts));
  }

  // One browser login: start, the provider's approval, the callback.
  CallbackOutcome Login(const RelyingParty& rp, const std::string& nonce = "n-123", bool user_info = true) {
    // The nonce travels as an extra authorization parameter, and the same value is later what
    // Callback expects in the ID token.
    std::vector<std::pair<std::string, std::string>> params = {{"nonce", nonce}};
    auto redirect = rp.AuthorizeRedirectFor("state-abc", params);
    EXPECT_THAT(redirect, IsOk());
    // An ASSERT macro cannot be used in a function that returns a value, so the failed case leaves
    // by hand. The empty outcome has kind Unauthorized, so a caller that expects Success fails as
    // well.
    if (!redirect) return {};
    return Callback(rp, provider_.Authorize(redirect->url), redirect->set_cookies, nonce, user_info);
  }

  // Plays the browser's return to the redirect URL. It is apart from Login so that a test can
  // inspect the redirect first, or send the same callback twice.
  CallbackOutcome Callback(const RelyingParty& rp, const std::string& callback_url,
                           const std::vector<std::string>& set_cookies, const std::string& nonce,
                           bool user_info = true) {
    auto q = Query(callback_url);
    // Values are given in the field order of CallbackRequest. The map's operator[] yields an empty
    // string for a parameter the provider did not send, so a successful callback has an empty
    // "error" and a refused one an empty "code".
    CallbackRequest req{q["state"], q["code"], q["error"], q["error_description"], {CookieHeader(set_cookies)}};
    return rp.HandleCallback(Context::Background(), req, CallbackOptions{nonce, user_info});
  }

  OIDCProvider provider_;
};

TEST_F(RelyingPartyTest, LoginExchangesTheCodeVerifiesTheTokenAndReadsUserInfo) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  auto redirect = (*rp)->AuthorizeRedirectFor(
      "state-abc", std::vector<std::pair<std::string, std::string>>{{"nonce", "n-123"}, {"prompt", "login"}});
  ASSERT_THAT(redirect, IsOk());
  EXPECT_THAT(redirect->url, StartsWith(provider_.URL("/authorize?")));
  // The order matters to this and other tests: the state cookie comes first and the PKCE cookie
  // second, and the removals in the outcome follow the same order.
  ASSERT_EQ(redirect->set_cookies.size(), 2u);
  EXPECT_THAT(redirect->set_cookies[0], StartsWith("state="));
  EXPECT_THAT(redirect->set_cookies[1], StartsWith("pkce="));

  std::string back = provider_.Authorize(redirect->url);
  auto sent = provider_.LastAuthorizeParams();
  EXPECT_EQ(sent["client_id"], "lantora");
  EXPECT_EQ(sent["redirect_uri"], kRedirect);
  EXPECT_EQ(sent["response_type"], "code");
  EXPECT_EQ(sent["scope"], "openid profile");
  EXPECT_EQ(sent["state"], "state-abc");
  EXPECT_EQ(sent["nonce"], "n-123");
  EXPECT_EQ(sent["prompt"], "login");
  EXPECT_EQ(sent["code_challenge_method"], "S256");
  // The challenge is the S256 of the verifier kept in the "pkce" cookie.
  std::vector<std::string> cookie{CookieHeader(redirect->set_cookies)};
  // Decoding goes through the relying party's own handler, since the cookie value is encrypted and
  // the verifier cannot be read from the header text.
  auto verifier = (*rp)->Cookies()->GetCookie(cookie, "pkce");
  ASSERT_THAT(verifier, IsOk());
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(sent["code_challenge"], CodeChallengeS256(*verifier));

  auto out = Callback(**rp, back, redirect->set_cookies, "n-123");
  // Stops the test here if the login failed, because the fields read below are filled in for a
  // success alone.
  ASSERT_EQ(out.kind, Kind::Success) << out.description;
  EXPECT_EQ(out.state, "state-abc");
  EXPECT_FALSE(out.tokens.AccessToken.empty());
  EXPECT_FALSE(out.tokens.RefreshToken.empty());
  EXPECT_EQ(out.tokens.TokenType, "Bearer");
  ASSERT_TRUE(out.tokens.Expiry.has_value());
  ASSERT_TRUE(out.tokens.Claims.has_value());
  EXPECT_EQ(out.tokens.Claims->Subject, "user-1");
  EXPECT_EQ(out.tokens.Claims->Nonce, "n-123");
  EXPECT_EQ(out.tokens.Claims->SignatureAlgorithm, "RS256");
  EXPECT_EQ(out.tokens.Claims->Raw.at("email").as_string(), "user1@example.com");
  ASSERT_TRUE(out.user_info.has_value());
  EXPECT_EQ(out.user_info->Claims.at("preferred_username").as_string(), "user1");
  // Both cookies are removed with the answer.
  ASSERT_EQ(out.set_cookies.size(), 2u);
  EXPECT_THAT(out.set_cookies[0], AllOf(StartsWith("state=;"), HasSubstr("Max-Age=0")));
  EXPECT_THAT(out.set_cookies[1], AllOf(StartsWith("pkce=;"), HasSubstr("Max-Age=0")));

  // The code is good for one exchange only.
  auto again = Callback(**rp, back, redirect->set_cookies, "n-123");
  EXPECT_EQ(again.kind, Kind::Unauthorized);
  EXPECT_THAT(again.description, StartsWith("failed to exchange token: "));
  ASSERT_TRUE(again.cause.has_value());
  // As looks for the payload in the error and returns a pointer into again.cause, or null when
  // there is none. The cookies were sent again unchanged, so the state and PKCE checks pass and
  // the refusal is the provider's own.
  const auto* te = As<TokenError>(*again.cause);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, "invalid_grant");
}

TEST_F(RelyingPartyTest, EachClientAuthenticationStyleReachesTheTokenEndpoint) {
  auto rsa = jose::PrivateKey::Generate(jose::Algorithm::RS256);
  ASSERT_THAT(rsa, IsOk());
  struct Case {
    const char* name;
    AuthStyle style;
    const char* want;
  };
  for (const Case& c : {Case{"auto picks Basic when listed", AuthStyle::Auto, "client_secret_basic"},
                        Case{"params", AuthStyle::InParams, "client_secret_post"},
                        Case{"header", AuthStyle::InHeader, "client_secret_basic"}}) {
    SCOPED_TRACE(c.name);
    auto rp = NewRP({.style = c.style});
    ASSERT_THAT(rp, IsOk());
    auto out = Login(**rp);
    EXPECT_EQ(out.kind, Kind::Success) << out.description;
    auto reqs = provider_.EndpointRequests();
    ASSERT_FALSE(reqs.empty());
    // The provider's record grows from case to case, so the last entry belongs to the login just
    // made.
    EXPECT_EQ(reqs.back().auth_method, c.want);
    EXPECT_EQ(reqs.back().error, "");
  }
}

TEST(RelyingParty, AutoStyleSendsTheSecretInTheBodyWhenTheProviderOnlyTakesThat) {
  OIDCProviderOptions o;
  // With this as the one listed method, Auto has to resolve to InParams; with Basic in the list it
  // picks InHeader, as the test above shows.
  o.auth_methods = {"client_secret_post"};
  OIDCProvider provider(o);
  RelyingPartyOptions opts;
  opts.http = NewClient();
  // Neither redirect URL, scopes nor cookies are set: the client-credentials grant involves no
  // browser and gets its scope with the call.
  auto rp = RelyingParty::NewOIDC(Context::Background(), provider.Issuer(), "lantora", o.client_secret, "", {},
                                  std::move(opts));
  ASSERT_THAT(rp, IsOk());
  EXPECT_EQ((*rp)->EffectiveAuthStyle(), AuthStyle::InParams);
  auto tokens = (*rp)->ClientCredentialsToken(Context::Background(), std::vector<std::string>{"ssf"});
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(provider.EndpointRequests().back().auth_method, "client_secret_post");
}

// A client registered with a public key authenticates with an RFC 7523
// assertion that the provider checks (signature, iss, sub, aud, exp, jti).
TEST(RelyingParty, PrivateKeyJWTAuthenticatesEveryGrant) {
  for (jose::Algorithm alg : {jose::Algorithm::RS256, jose::Algorithm::ES256, jose::Algorithm::EdDSA}) {
    SCOPED_TRACE(jose::AlgorithmName(alg));
    auto key = jose::PrivateKey::Generate(alg);
    ASSERT_THAT(key, IsOk());
    OIDCProviderOptions o;
    // The provider receives the public half and the signer the private PEM, so a passing request
    // shows that the signature was checked across the two.
    o.client_key = key->Public();
    OIDCProvider provider(o);
    auto signer = ClientAssertionSigner::FromPEM(key->ToPEM(), "client-key-1");
    ASSERT_THAT(signer, IsOk());
    EXPECT_EQ((*signer)->Algorithm(), jose::AlgorithmName(alg));

    RelyingPartyOptions opts;
    opts.http = NewClient();
    opts.signer = *signer;
    opts.cookies = *CookieHandler::New(kSecret, {.max_age = 60s});
    // The client secret is empty, so authentication can come from the signer's assertion alone.
    auto rp = RelyingParty::NewOIDC(Context::Background(), provider.Issuer(), "lantora", "", "https://rp/cb",
                                    {"openid"}, std::move(opts));
    ASSERT_THAT(rp, IsOk());
    EXPECT_EQ((*rp)->AssertionAudience(), provider.Issuer());

    auto redirect = (*rp)->AuthorizeRedirectFor("s1", {});
    ASSERT_THAT(redirect, IsOk());
    auto q = Query(provider.Authorize(redirect->url));
    // The empty options leave the nonce unchecked and skip user-info, which fits the request
    // above: it was started without a nonce parameter.
    auto out = (*rp)->HandleCallback(Context::Background(),
                                     {q["state"], q["code"], "", "", {CookieHeader(redirect->set_cookies)}}, {});
    ASSERT_EQ(out.kind, Kind::Success) << out.description;
    auto refreshed = (*rp)->RefreshTokens(Context::Background(), out.tokens.RefreshToken, std::nullopt);
    ASSERT_THAT(refreshed, IsOk());
    auto cc = (*rp)->ClientCredentialsToken(Context::Background(), {});
    ASSERT_THAT(cc, IsOk());
    // Revokes the token the refresh returned, not the one from the login, which the refresh has
    // already replaced.
    ASSERT_THAT((*rp)->RevokeToken(Context::Background(), refreshed->RefreshToken, "refresh_token"), IsOk());
    for (const auto& r : provider.EndpointRequests()) {
      EXPECT_EQ(r.auth_method, "private_key_jwt") << r.path << " " << r.grant_type;
      EXPECT_EQ(r.error, "") << r.path << " " << r.grant_type;
    }
    // One entry each for the code exchange, the refresh, the client-credentials grant and the
    // revocation. Discovery and the key set's fetch are not in this record.
    EXPECT_EQ(provider.EndpointRequests().size(), 4u);
  }
}

TEST(ClientAssertion, CarriesTheClaimsOfRFC7523) {
  auto key = jose::PrivateKey::Generate(jose::Algorithm::ES256);
  ASSERT_THAT(key, IsOk());
  auto signer = ClientAssertionSigner::FromPEM(key->ToPEM(), "kid-7");
  ASSERT_THAT(signer, IsOk());
  // A fixed time makes the claims exact: "iat" is 1700000000 and "exp" lies the default lifetime
  // of 60 s later, at 1700000060.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto a = (*signer)->Sign("client-x", "https://idp.example/token", now);
  auto b = (*signer)->Sign("client-x", "https://idp.example/token", now);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  auto jws = jose::JWS::Parse(*a);
  ASSERT_THAT(jws, IsOk());
  EXPECT_EQ(jws->ProtectedHeader().kid, "kid-7");
  ASSERT_THAT(jose::Verify(*jws, key->Public()), IsOk());
  auto claims = boost::json::parse(jws->Payload()).as_object();
  EXPECT_EQ(claims.at("iss").as_string(), "client-x");
  EXPECT_EQ(claims.at("sub").as_string(), "client-x");
  EXPECT_EQ(claims.at("aud").as_string(), "https://idp.example/token");
  EXPECT_EQ(claims.at("iat").as_int64(), 1'700'000'000);
  EXPECT_EQ(claims.at("exp").as_int64(), 1'700'000'060);
  auto other = boost::json::parse(jose::JWS::Parse(*b)->Payload()).as_object();
  // Both assertions have the same inputs, time included, so the random "jti" is what tells them
  // apart. A provider that accepts each "jti" once would refuse the second if it were derived from
  // the inputs.
  EXPECT_NE(claims.at("jti"), other.at("jti"));
}

// The relying-party scenarios of the OpenID certification, each through a
// whole login against a provider that breaks its ID token one way.
TEST(RelyingParty, RefusesEveryBrokenIDToken) {
  // One fault, the algorithm the provider signs with, and the sentinel the failure has to wrap.
  // want refers to the sentinel itself, since Is tests against that error and not against its
  // text.
  struct Case {
    TokenFault fault;
    jose::Algorithm alg;
    const Error& want;
  };
  const Case cases[] = {
      {TokenFault::WrongIssuer, jose::Algorithm::RS256, ErrIssuerMismatch()},
      {TokenFault::WrongAudience, jose::Algorithm::RS256, ErrAudienceMismatch()},
      {TokenFault::ExtraAudience, jose::Algorithm::RS256, ErrAudienceMismatch()},
      {TokenFault::WrongAuthorizedParty, jose::Algorithm::RS256, ErrAudienceMismatch()},
      {TokenFault::WrongNonce, jose::Algorithm::RS256, ErrNonceMismatch()},
      {TokenFault::NoNonce, jose::Algorithm::RS256, ErrNonceMismatch()},
      {TokenFault::UnknownKeyID, jose::Algorithm::RS256, ErrNoMatchingKey()},
      {TokenFault::AlgNone, jose::Algorithm::RS256, ErrUnsupportedAlgorithm()},
      {TokenFault::HS256WithPublicKey, jose::Algorithm::RS256, ErrUnsupportedAlgorithm()},
      {TokenFault::BadSignature, jose::Algorithm::RS256, ErrInvalidSignature()},
      {TokenFault::BadSignature, jose::Algorithm::ES256, ErrInvalidSignature()},
      {TokenFault::Expired, jose::Algorithm::RS256, ErrTokenExpired()},
      {TokenFault::IssuedAtStale, jose::Algorithm::RS256, ErrIssuedAt()},
      {TokenFault::IssuedAtFuture, jose::Algorithm::RS256, ErrIssuedAt()},
      {TokenFault::IssuedAtMissing, jose::Algorithm::RS256, ErrIssuedAt()},
      {TokenFault::SubjectMissing, jose::Algorithm::RS256, ErrClaimMissing()},
  };
  // One provider per signing algorithm, made when a case first needs it. The RS256 cases share one
  // and the ES256 case gets another; what changes between cases is the fault.
  std::map<jose::Algorithm, std::unique_ptr<OIDCProvider>> providers{};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << static_cast<int>(c.fault) << " " << jose::AlgorithmName(c.alg));
    auto& provider = providers[c.alg];
    if (!provider) {
      OIDCProviderOptions o;
      o.signing_alg = c.alg;
      provider = std::make_unique<OIDCProvider>(o);
    }
    OIDCFaults f;
    f.id_token = c.fault;
    // Replaces the fault of the case before. The relying party built next has an empty key cache,
    // so no case can pass or fail on keys that an earlier one fetched.
    provider->SetFaults(f);
    RelyingPartyOptions opts;
    opts.http = NewClient();
    opts.cookies = *CookieHandler::New(kSecret, {.max_age = 60s});
    auto rp = RelyingParty::NewOIDC(Context::Background(), provider->Issuer(), "lantora",
                                    provider->Options().client_secret, "https://rp/cb", {"openid"}, std::move(opts));
    ASSERT_THAT(rp, IsOk());
    auto redirect =
        (*rp)->AuthorizeRedirectFor("s1", std::vector<std::pair<std::string, std::string>>{{"nonce", "n1"}});
    ASSERT_THAT(redirect, IsOk());
    auto q = Query(provider->Authorize(redirect->url));
    auto out = (*rp)->HandleCallback(Context::Background(),
                                     {q["state"], q["code"], "", "", {CookieHeader(redirect->set_cookies)}},
                                     {.expected_nonce = "n1", .user_info = true});
    EXPECT_EQ(out.kind, Kind::Unauthorized);
    EXPECT_EQ(out.state, "s1");  // the client can be told
    // ID-token verification belongs to the exchange step, so its failures carry this prefix rather
    // than one of their own; the cause holds the precise sentinel.
    EXPECT_THAT(out.description, StartsWith("failed to exchange token: "));
    ASSERT_TRUE(out.cause.has_value());
    EXPECT_TRUE(Is(*out.cause, c.want)) << out.cause->Text();
  }
}

TEST_F(RelyingPartyTest, TokenAnswerWithoutIDTokenIsRefused) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  // Has to come after NewRP in the sense that the login is what it affects: the token answer
  // arrives with its tokens but without "id_token", which an OpenID Connect relying party
  // requires.
  provider_.SetFaults({.omit_id_token = true});
  auto out = Login(**rp);
  EXPECT_EQ(out.kind, Kind::Unauthorized);
  ASSERT_TRUE(out.cause.has_value());
  EXPECT_TRUE(Is(*out.cause, ErrIDTokenMissing())) << out.cause->Text();
}

TEST_F(RelyingPartyTest, TokenWithoutKeyIDNeedsExactlyOneFittingKey) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  provider_.SetFaults({.id_token = TokenFault::NoKeyID});
  auto one_key = Login(**rp);
  EXPECT_EQ(one_key.kind, Kind::Success) << one_key.description;

  // A second key of another type does not fit RS256: still one candidate.
  provider_.AddKey(jose::Algorithm::ES256);
  auto rp2 = NewRP();  // fresh key set cache: the new set is read
  ASSERT_THAT(rp2, IsOk());
  auto other_type = Login(**rp2);
  EXPECT_EQ(other_type.kind, Kind::Success) << other_type.description;

  // Now two keys fit RS256 and the token names neither. The relying party refuses with
  // ErrAmbiguousKey instead of trying one key after the other.
  provider_.AddKey(jose::Algorithm::RS256);
  auto rp3 = NewRP();
  ASSERT_THAT(rp3, IsOk());
  auto two_rsa = Login(**rp3);
  EXPECT_EQ(two_rsa.kind, Kind::Unauthorized);
  ASSERT_TRUE(two_rsa.cause.has_value());
  EXPECT_TRUE(Is(*two_rsa.cause, ErrAmbiguousKey())) << two_rsa.cause->Text();
}

TEST_F(RelyingPartyTest, UserInfoAboutAnotherSubjectIsRefused) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  provider_.SetFaults({.userinfo_other_subject = true});
  auto out = Login(**rp);
  EXPECT_EQ(out.kind, Kind::Unauthorized);
  EXPECT_THAT(out.description, StartsWith("userinfo failed: "));
  ASSERT_TRUE(out.cause.has_value());
  // The sentinel tells a mismatch from a failed call, which would have the same "userinfo failed:
  // " prefix.
  EXPECT_TRUE(Is(*out.cause, ErrSubjectMismatch()));
  // Without the user-info call the same login passes.
  EXPECT_EQ(Login(**rp, "n-1", false).kind, Kind::Success);
}

TEST_F(RelyingPartyTest, DiscoveryDocumentOfAnotherIssuerIsRefused) {
  provider_.SetFaults({.discovery_other_issuer = true});
  EXPECT_THAT(NewRP(), ErrorIs(ErrIssuerMismatch()));
}

TEST_F(RelyingPartyTest, IssuerMustMatchByteForByte) {
  RelyingPartyOptions opts;
  opts.http = NewClient();
  auto rp =
      RelyingParty::NewOIDC(Context::Background(), provider_.Issuer() + "/", "lantora", "", "", {}, std::move(opts));
  EXPECT_THAT(rp, ErrorIs(ErrIssuerMismatch()));
}

TEST_F(RelyingPartyTest, CustomDiscoveryURLIsReadInsteadOfTheWellKnownOne) {
  // The document lives elsewhere but describes the provider.
  std::string doc =
      fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/authorize","token_endpoint":"{0}/token",)"
                  R"("jwks_uri":"{0}/jwks","userinfo_endpoint":"{0}/userinfo"}})",
                  provider_.Issuer());
  // The handler holds doc by reference, so doc is declared first and outlives the server.
  testsupport::HTTPServer elsewhere([&](const testsupport::ServerRequest&) {
    testsupport::ServerResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = doc;
    return r;
  });
  auto rp = NewRP({.discovery_url = elsewhere.URL("/tenant/config")});
  ASSERT_THAT(rp, IsOk());
  // Counted before the login: building the relying party reads the document once, from the given
  // address and path.
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].target, "/tenant/config");
  // The document lists no signing algorithms. IDTokenVerifier then accepts RS256, which is what
  // the fixture's provider signs with, so the login still passes.
  EXPECT_EQ(Login(**rp).kind, Kind::Success);
}

TEST_F(RelyingPartyTest, ProviderErrorRedirectGoesToTheErrorOutcome) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  provider_.SetFaults({.authorize_error = "access_denied", .authorize_error_description = "user said no"});
  std::string error, description, state{};
  // These two flags show that the dispatch calls on_error alone and not a second handler as well.
  bool success = false, unauthorized = false;
  auto redirect = (*rp)->AuthorizeRedirectFor("state-xyz", {});
  ASSERT_THAT(redirect, IsOk());
  auto q = Query(provider_.Authorize(redirect->url));
  (*rp)->HandleCallback(
      Context::Background(),
      {q["state"], q["code"], q["error"], q["error_description"], {CookieHeader(redirect->set_cookies)}}, {},
      {.on_error =
           [&](const std::string& e, const std::string& d, const std::string& s) {
             error = e;
             description = d;
             state = s;
           },
       .on_unauthorized = [&](const std::string&, const std::string&) { unauthorized = true; },
       .on_success = [&](Tokens, std::optional<UserInfoResponse>, const std::string&) { success = true; }});
  EXPECT_EQ(error, "access_denied");
  EXPECT_EQ(description, "user said no");
  EXPECT_EQ(state, "state-xyz");
  EXPECT_FALSE(success);
  EXPECT_FALSE(unauthorized);
  EXPECT_TRUE(provider_.EndpointRequests().empty());  // nothing was exchanged
}

// Callbacks whose cookies do not belong to them end before the code is used.
TEST_F(RelyingPartyTest, ForeignMissingOrTamperedCookiesAreUnauthorized) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  // Starts a login and lets the provider approve it, but stops short of the callback. The result
  // pairs the redirect, with its cookies, and the callback's query, so that the cases below can
  // mix the parts of two logins.
  auto start = [&](const std::string& state) {
    auto r = (*rp)->AuthorizeRedirectFor(state, {});
    EXPECT_THAT(r, IsOk());
    return std::make_pair(*r, Query(provider_.Authorize(r->url)));
  };
  auto [a, qa] = start("state-a");
  auto [b, qb] = start("state-b");
  std::string cookies_a = CookieHeader(a.set_cookies);
  std::string tampered = cookies_a;
  // Flips the lowest bit of the sixth character of the value. The value consists of letters,
  // digits, "-" and "_", and none of them turns into ";" or "=" this way ("b" becomes "c", "-"
  // becomes ","), so the header still splits as before and the damage is confined to the value.
  tampered[std::string("state=").size() + 5] ^= 0x01;
  // The state cookie as a browser returns it, without attributes. It lets a case pass the state
  // check and fail at the PKCE step.
  std::string state_only = a.set_cookies[0].substr(0, a.set_cookies[0].find(';'));
  std::string pkce_b = b.set_cookies[1].substr(0, b.set_cookies[1].find(';'));

  // state is what the outcome reports: empty while the cookie check has failed, and the cookie's
  // value once that check has passed, even if a later step fails.
  struct Case {
    const char* name;
    std::map<std::string, std::string> query;
    std::string cookie;
    const char* description;
    std::string state;
  };
  // The cases get one step further down the list: the first three fail at the state cookie, the
  // fourth at the PKCE cookie, and the last passes both and fails at the provider. It can still
  // use the code of login a, because no earlier case has spent it.
  const Case cases[] = {
      {.name = "no cookie (another browser)",
       .query = qa,
       .cookie = "",
       .description = "failed to get state: ",
       .state = ""},
      {.name = "state and code of another login",
       .query = qb,
       .cookie = cookies_a,
       .description = "failed to get state: ",
       .state = ""},
      {.name = "tampered state cookie",
       .query = qa,
       .cookie = tampered,
       .description = "failed to get state: ",
       .state = ""},
      {.name = "no pkce cookie",
       .query = qa,
       .cookie = state_only,
       .description = "failed to get code verifier: ",
       .state = "state-a"},
      {.name = "pkce cookie of another login",
       .query = qa,
       .cookie = state_only + "; " + pkce_b,
       .description = "failed to exchange token: ",
       .state = "state-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because operator[] may insert and so cannot be called on the const case.
    auto q = c.query;
    auto out = (*rp)->HandleCallback(Context::Background(), {q["state"], q["code"], "", "", {c.cookie}},
                                     {.expected_nonce = std::nullopt, .user_info = false});
    EXPECT_EQ(out.kind, Kind::Unauthorized);
    EXPECT_THAT(out.description, StartsWith(c.description));
    EXPECT_EQ(out.state, c.state);
  }
  // The PKCE failure was the provider's refusal of the wrong verifier.
  auto reqs = provider_.EndpointRequests();
  // One request for five cases proves that the first four ended before the code was sent to the
  // token endpoint.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].error, "invalid_grant");
}

TEST(CookieHandler, WritesTheConfiguredAttributes) {
  auto plain =
      CookieHandler::New(kSecret, {.max_age = 185s, .path = "/base/oauth2/", .domain = "vpn.example", .secure = false});
  ASSERT_THAT(plain, IsOk());
  auto set = (*plain)->SetCookie("state", "v");
  ASSERT_THAT(set, IsOk());
  // MatchesRegex has to match the whole string, so this also proves that "Secure" is absent when
  // secure is false, and it fixes the order of the attributes.
  EXPECT_THAT(*set, ::testing::MatchesRegex(
                        "state=[A-Za-z0-9_-]+; Path=/base/oauth2/; Domain=vpn.example; Max-Age=185; HttpOnly; "
                        "SameSite=Lax"));
  // A browser replaces a cookie only if name, domain and path agree, so the removal repeats the
  // Path and Domain it was set with.
  EXPECT_EQ((*plain)->DeleteCookie("pkce"),
            "pkce=; Path=/base/oauth2/; Domain=vpn.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Lax");
  auto secure = CookieHandler::New(kSecret, {.max_age = 185s, .path = "/oauth2/", .domain = "vpn.example"});
  ASSERT_THAT(secure, IsOk());
  EXPECT_THAT(*(*secure)->SetCookie("state", "v"), HasSubstr("; HttpOnly; Secure; SameSite=Lax"));
}

TEST(CookieHandler, RefusesExpiredForeignAndMismatchedValues) {
  auto now = std::chrono::system_clock::now();
  // Shared between the test and the handler's clock function, which holds its own reference; the
  // test moves the time by storing a new value.
  auto clock = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(now);
  auto handler = *CookieHandler::New(kSecret, {.max_age = 185s, .now = [clock] { return clock->load(); }});
  auto set = handler->SetCookie("state", "abc");
  ASSERT_THAT(set, IsOk());
  // Puts the cookie between two others, so that finding it requires splitting the header and
  // comparing names.
  std::vector<std::string> headers{"other=1; " + set->substr(0, set->find(';')) + "; x=y"};
  EXPECT_EQ(*handler->GetCookie(headers, "state"), "abc");
  EXPECT_THAT(handler->CheckCookie(headers, "state", "abc"), IsOk());
  EXPECT_THAT(handler->CheckCookie(headers, "state", "abd"), ::testing::Not(IsOk()));
  // A prefix of the value must not pass either: the comparison covers the length and not just the
  // characters both have.
  EXPECT_THAT(handler->CheckCookie(headers, "state", "ab"), ::testing::Not(IsOk()));
  // A stale cookie of the same name (another path) does not hide ours.
  std::vector<std::string> two{"state=stale-value", headers[0]};
  EXPECT_THAT(handler->CheckCookie(two, "state", "abc"), IsOk());
  // The value is bound to its name: a "state" value is no "pkce" value.
  std::vector<std::string> renamed{"pkce=" + set->substr(6, set->find(';') - 6)};
  EXPECT_THAT(handler->GetCookie(renamed, "pkce"), ::testing::Not(IsOk()));
  // Another secret cannot read it.
  auto foreign = *CookieHandler::New("fedcba9876543210fedcba9876543210", {.max_age = 185s});
  EXPECT_THAT(foreign->GetCookie(headers, "state"), ::testing::Not(IsOk()));
  // One second beyond the 185 s. The header sent is the same as before, so it is the time stamp
  // inside the value that expires here, not the browser's Max-Age.
  clock->store(now + 186s);
  EXPECT_THAT(handler->GetCookie(headers, "state"), ::testing::Not(IsOk()));
}

TEST_F(RelyingPartyTest, ManualEndpointsExpectNoIDToken) {
  RelyingPartyOptions opts;
  opts.http = NewClient();
  opts.pkce = true;
  opts.cookies = *CookieHandler::New(kSecret, {.max_age = 60s});
  // The last member is the endpoint: authorization URL, no device URL, token URL, and a fixed
  // style, so that the secret goes into the body.
  OAuthConfig config{"lantora",
                     provider_.Options().client_secret,
                     std::string(kRedirect),
                     {"read"},
                     {provider_.URL("/authorize"), "", provider_.URL("/token"), AuthStyle::InParams}};
  auto rp = RelyingParty::NewOAuth(config, std::move(opts));
  ASSERT_THAT(rp, IsOk());
  EXPECT_FALSE((*rp)->IsOIDC());
  // A plain OAuth relying party has no issuer, so the token URL takes its place as the audience of
  // client assertions.
  EXPECT_EQ((*rp)->AssertionAudience(), provider_.URL("/token"));
  // The provider sends a broken ID token: nothing looks at it.
  provider_.SetFaults({.id_token = TokenFault::BadSignature});
  // A nonce is expected here and the login passes all the same, since the nonce is compared during
  // ID-token verification, which this kind of relying party does not do.
  auto out = Login(**rp, "n", false);
  ASSERT_EQ(out.kind, Kind::Success) << out.description;
  EXPECT_FALSE(out.tokens.Claims.has_value());
  EXPECT_TRUE(out.tokens.IDToken.empty());
  EXPECT_EQ(provider_.EndpointRequests().back().auth_method, "client_secret_post");
  // User-info needs the ID token's subject: such a login cannot pass.
  auto with_info = Login(**rp, "n", true);
  EXPECT_EQ(with_info.kind, Kind::Unauthorized);
  EXPECT_EQ(with_info.description, "userinfo failed: id_token missing");
}

// Some providers answer the token request form-encoded; a value with a
// broken escape is no token at all.
TEST_F(RelyingPartyTest, FormEncodedTokenAnswersAreDecodedOrRefused) {
  // The handler reads this string when a request arrives, so each answer is chosen by assigning it
  // before the call.
  std::string body;
  testsupport::HTTPServer tokens([&](const testsupport::ServerRequest&) {
    testsupport::ServerResponse r;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    r.body = body;
    return r;
  });
  RelyingPartyOptions opts;
  opts.http = NewClient();
  opts.cookies = *CookieHandler::New(kSecret, {.max_age = 60s});
  OAuthConfig config{"lantora",
                     provider_.Options().client_secret,
                     std::string(kRedirect),
                     {"read"},
                     {provider_.URL("/authorize"), "", tokens.URL("/token"), AuthStyle::InParams}};
  auto rp = RelyingParty::NewOAuth(config, std::move(opts));
  ASSERT_THAT(rp, IsOk());

  // Tests three rules at once: "%2B" is a plus while a bare "+" is a space, an escaped "=" belongs
  // to the value, and the first of two "access_token" fields counts.
  body = "access_token=a%2Bb+c&token_type=bearer&refresh_token=r%3D1&access_token=ignored";
  auto ok = (*rp)->RefreshTokens(Context::Background(), "r", std::nullopt);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->AccessToken, "a+b c");
  EXPECT_EQ(ok->RefreshToken, "r=1");

  // "%zz" is no hex escape. The whole answer is refused, and the error names the offending three
  // characters.
  body = "access_token=a%zzb&token_type=bearer";
  EXPECT_THAT((*rp)->RefreshTokens(Context::Background(), "r", std::nullopt),
              HasErrorText("decode token response: invalid URL escape \"%zz\""));
}

TEST_F(RelyingPartyTest, RefreshRotatesTheTokenAndRevocationEndsIt) {
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  auto login = Login(**rp, "n-9");
  ASSERT_EQ(login.kind, Kind::Success) << login.description;
  auto refreshed = (*rp)->RefreshTokens(Context::Background(), login.tokens.RefreshToken, std::string("n-9"));
  ASSERT_THAT(refreshed, IsOk());
  EXPECT_NE(refreshed->RefreshToken, login.tokens.RefreshToken);
  ASSERT_TRUE(refreshed->Claims.has_value());
  EXPECT_EQ(refreshed->Claims->Nonce, "n-9");
  // The refreshed ID token is verified like the first one.
  EXPECT_THAT((*rp)->RefreshTokens(Context::Background(), refreshed->RefreshToken, std::string("other")),
              ErrorIs(ErrNonceMismatch()));

  // This token was spent by the first refresh above, which replaced it; the provider answers the
  // second use with an OAuth error.
  auto again = (*rp)->RefreshTokens(Context::Background(), login.tokens.RefreshToken, std::nullopt);
  ASSERT_THAT(again, ErrorIs(ErrTokenEndpoint()));
  EXPECT_EQ(As<TokenError>(again.error())->Code, "invalid_grant");

  // A new login is needed: the refresh with the other nonce spent the current token at the
  // provider, and its replacement was lost with the failed result.
  auto fresh = Login(**rp, "n-10");
  ASSERT_EQ(fresh.kind, Kind::Success);
  ASSERT_THAT((*rp)->RevokeToken(Context::Background(), fresh.tokens.RefreshToken, "refresh_token"), IsOk());
  EXPECT_THAT(provider_.RevokedTokens(), ::testing::Contains(fresh.tokens.RefreshToken));
  EXPECT_THAT((*rp)->RefreshTokens(Context::Background(), fresh.tokens.RefreshToken, std::nullopt),
              ErrorIs(ErrTokenEndpoint()));
}

TEST_F(RelyingPartyTest, SlowAndOversizedAnswersFail) {
  auto rp = NewRP({.timeout = 300ms});
  ASSERT_THAT(rp, IsOk());
  // Set after discovery, which has to finish within the same 300 ms. The 5 s delay on the token
  // path is far beyond that limit.
  provider_.SetFaults({.delay = 5s, .slow_path = "/token"});
  auto slow = Login(**rp);
  EXPECT_EQ(slow.kind, Kind::Unauthorized);
  ASSERT_TRUE(slow.cause.has_value());
  EXPECT_TRUE(Is(*slow.cause, httpclient::ErrTimeout())) << slow.cause->Text();
  EXPECT_TRUE(Is(*slow.cause, httpclient::ErrUnavailable())) << slow.cause->Text();

  // The size limit, not the short time-out, must end this one.
  auto patient = NewRP();
  ASSERT_THAT(patient, IsOk());
  // 2 MiB against the default max_body_bytes of 1 MiB.
  provider_.SetFaults({.oversize_bytes = 2 << 20, .oversize_path = "/token"});
  auto big = Login(**patient);
  EXPECT_EQ(big.kind, Kind::Unauthorized);
  ASSERT_TRUE(big.cause.has_value());
  EXPECT_TRUE(Is(*big.cause, httpclient::ErrBodyTooLarge())) << big.cause->Text();
  // An answer over the limit is not reported as unavailable: callers use that sentinel for
  // failures that may pass with time.
  EXPECT_FALSE(Is(*big.cause, httpclient::ErrUnavailable())) << big.cause->Text();

  provider_.SetFaults({.oversize_bytes = 2 << 20, .oversize_path = "/jwks"});
  // Needs an empty key cache, or the oversized key set might not be fetched at all. The key set
  // has its own limit, 1 MiB as well, and reports the failure as keys it could not obtain.
  auto rp2 = NewRP();
  ASSERT_THAT(rp2, IsOk());
  auto keys = Login(**rp2);
  EXPECT_EQ(keys.kind, Kind::Unauthorized);
  ASSERT_TRUE(keys.cause.has_value());
  EXPECT_TRUE(Is(*keys.cause, ErrKeysUnavailable())) << keys.cause->Text();
}

// A provider that answers 5xx failed, and may work again later; one that
// answers with an OAuth error refused. Callers tell them apart by
// ErrUnavailable; the texts stay as they were.
TEST_F(RelyingPartyTest, ServerErrorsOfTheProviderAreUnavailable) {
  // also is a second sentinel the same error must match. It shows that marking a 5xx answer as
  // unavailable does not hide which step failed.
  struct Case {
    std::string path;
    std::string description;
    const Error& also;
  };
  const Case cases[] = {
      {"/token", "failed to exchange token: oauth2 error response: HTTP status 503", ErrTokenEndpoint()},
      {"/jwks",
       "failed to exchange token: verify id token: verify signature: fetch " + provider_.URL("/jwks") +
           ": unexpected HTTP status 503",
       ErrKeysUnavailable()},
      {"/userinfo", "userinfo failed: user-info: unexpected HTTP status 503", httpclient::ErrUnavailable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new relying party for each case, so that the "/jwks" case has no cached keys and really
    // fetches them during the login.
    auto rp = NewRP();
    ASSERT_THAT(rp, IsOk());
    provider_.SetFaults({.unavailable_path = c.path});
    auto out = Login(**rp);
    // Healthy again before the next case and before the refresh check after the loop.
    provider_.SetFaults({});
    EXPECT_EQ(out.kind, Kind::Unauthorized);
    EXPECT_EQ(out.description, c.description);
    ASSERT_TRUE(out.cause.has_value());
    EXPECT_TRUE(Is(*out.cause, httpclient::ErrUnavailable())) << out.cause->Text();
    EXPECT_TRUE(Is(*out.cause, c.also)) << out.cause->Text();
  }

  // A refresh token used once already: the provider's refusal is final.
  auto rp = NewRP();
  ASSERT_THAT(rp, IsOk());
  auto login = Login(**rp);
  ASSERT_EQ(login.kind, Kind::Success) << login.description;
  ASSERT_THAT((*rp)->RefreshTokens(Context::Background(), login.tokens.RefreshToken, std::nullopt), IsOk());
  auto reused = (*rp)->RefreshTokens(Context::Background(), login.tokens.RefreshToken, std::nullopt);
  ASSERT_THAT(reused, ErrorIs(ErrTokenEndpoint()));
  EXPECT_EQ(As<TokenError>(reused.error())->Code, "invalid_grant");
  // The counterpart to the loop: a refusal matches ErrTokenEndpoint without ErrUnavailable, so a
  // caller does not take it for something to retry.
  EXPECT_THAT(reused, ::testing::Not(ErrorIs(httpclient::ErrUnavailable())));
}

// A fake steady clock for the key set's refetch limit.
struct FakeSteady {
  // Held by shared pointer, so that this object and the functions it hands out see one time. It
  // starts at the real time and then moves by Advance alone.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> t =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  // Loads and stores in two steps, so one thread at a time may advance; in these tests that is the
  // main thread. Reading from other threads meanwhile is fine, as the value is atomic.
  void Advance(std::chrono::nanoseconds d) {
    t->store(t->load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    // Captures the pointer by value, which keeps the time alive for as long as the key set holds
    // the function.
    return [t = t] { return t->load(); };
  }
};

TEST_F(RelyingPartyTest, KeyRotationIsPickedUpWithoutRefetchingOnEveryLogin) {
  FakeSteady clock;
  auto rp = NewRP({.steady = clock.Fn()});
  ASSERT_THAT(rp, IsOk());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Login(**rp).kind, Kind::Success);
  EXPECT_EQ(provider_.JWKSRequests(), 1);

  // Beyond the 10 s refetch limit, so the unknown key leads to a fetch at once. It is also below
  // the 1 min lower bound of a set's lifetime, so the new fetch is due to the key and not to
  // expiry.
  clock.Advance(11s);
  provider_.RotateKey();
  auto rotated = Login(**rp);
  EXPECT_EQ(rotated.kind, Kind::Success) << rotated.description;
  EXPECT_EQ(provider_.JWKSRequests(), 2);
}

// A rotation without overlap a moment after the last fetch: the login waits
// for the next allowed fetch instead of being refused.
TEST_F(RelyingPartyTest, RotationRightAfterAFetchWaitsForTheNextOne) {
  ManualClock clock;
  auto rp = NewRP({.clock = &clock});
  ASSERT_THAT(rp, IsOk());
  ASSERT_EQ(Login(**rp).kind, Kind::Success);
  clock.Advance(1s);
  provider_.RotateKey();
  // Runs on its own thread because it blocks on the manual clock, which the main thread has to
  // move.
  auto login = std::async(std::launch::async, [&] { return Login(**rp); });
  // Waits until the login has parked on the clock. Advancing earlier would let the login find the
  // fetch allowed already, and the wait would go untested.
  ASSERT_TRUE(clock.WaitArmed(1, 10s));
  // 1 s has passed since the last fetch, so these 9 s bring the total to the 10 s limit exactly.
  clock.Advance(9s);
  auto rotated = login.get();
  EXPECT_EQ(rotated.kind, Kind::Success) << rotated.description;
  EXPECT_EQ(provider_.JWKSRequests(), 2);
}

TEST(IDTokenVerifier, IssuedAtLimitsAreInclusive) {
  OIDCProvider provider;
  auto keys = std::make_shared<const RemoteKeySet>(NewClient(), provider.URL("/jwks"));
  // Cut to whole seconds, the unit in which the claims are sent; with a fraction left in, the
  // cases right on a limit would be off by that fraction.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())));
  IDTokenVerifier verifier(keys, provider.Issuer(), "lantora", {"RS256"}, {.now = [now] { return now; }});
  auto unix = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  struct Case {
    // Offset from now of the claim under test: "iat" in the first loop, "nbf" in the second.
    std::chrono::seconds iat_offset;
    bool ok;
  };
  // The default limits are 30 min back, 1800 s, and 5 s ahead. Both edges pass, and one second
  // beyond either fails.
  for (const Case& c : {Case{-1800s, true}, Case{-1801s, false}, Case{5s, true}, Case{6s, false}}) {
    SCOPED_TRACE(c.iat_offset.count());
    auto claims = provider.IDTokenClaims("");
    claims["iat"] = unix(now + c.iat_offset);
    claims["exp"] = unix(now + 60s);
    auto got = verifier.Verify(Context::Background(), provider.SignIDToken(claims), std::nullopt);
    if (c.ok) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(ErrIssuedAt()));
    }
  }
  // "nbf" gets the allowance of "iat".
  for (const Case& c : {Case{-60s, true}, Case{5s, true}, Case{6s, false}, Case{3600s, false}}) {
    SCOPED_TRACE(c.iat_offset.count());
    auto claims = provider.IDTokenClaims("");
    claims["iat"] = unix(now);
    claims["nbf"] = unix(now + c.iat_offset);
    // Later than the largest "nbf" offset of 3600 s, and "iat" is now, so "nbf" alone decides each
    // case.
    claims["exp"] = unix(now + 7200s);
    auto got = verifier.Verify(Context::Background(), provider.SignIDToken(claims), std::nullopt);
    if (c.ok) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(ErrNotYetValid()));
    }
  }
  {
    auto claims = provider.IDTokenClaims("");
    // Present but not a number. A malformed value counts as a claim error and is not skipped as if
    // the claim were absent.
    claims["nbf"] = "soon";
    EXPECT_THAT(verifier.Verify(Context::Background(), provider.SignIDToken(claims), std::nullopt),
                ErrorIs(ErrClaimMissing()));
  }
  // "exp" equal to now has passed.
  auto claims = provider.IDTokenClaims("");
  claims["exp"] = unix(now);
  EXPECT_THAT(verifier.Verify(Context::Background(), provider.SignIDToken(claims), std::nullopt),
              ErrorIs(ErrTokenExpired()));
}

TEST(RemoteKeySet, VerifiesAnyCompactJWSAndTellsUnavailableKeysApart) {
  OIDCProvider provider;
  RemoteKeySet keys(NewClient(), provider.URL("/jwks"));
  // Not an ID token at all: there is no issuer, audience or expiry. The key set checks algorithm,
  // key and signature and leaves the claims to its callers.
  std::string token = provider.SignIDToken(boost::json::object{{"events", "x"}});
  std::vector<std::string> algs{"RS256", "ES256"};
  auto ok = keys.Verify(Context::Background(), token, algs);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Algorithm, "RS256");
  EXPECT_EQ(ok->KeyID, provider.SigningKeyID());
  EXPECT_EQ(ok->Payload, R"({"events":"x"})");
  // Algorithms outside the caller's list are refused, whatever the key.
  EXPECT_THAT(keys.Verify(Context::Background(), token, std::vector<std::string>{"ES256"}),
              ErrorIs(ErrUnsupportedAlgorithm()));
  EXPECT_THAT(keys.Verify(Context::Background(), token, std::vector<std::string>{"HS256", "none"}),
              ErrorIs(ErrUnsupportedAlgorithm()));

  RemoteKeySet missing(NewClient(), provider.URL("/no-such-keys"));
  EXPECT_THAT(missing.Verify(Context::Background(), token, algs), ErrorIs(ErrKeysUnavailable()));
}

// Many logins at once share one key set: one fetch serves them all, and a
// rotation in the middle is picked up once.
TEST(RemoteKeySet, ConcurrentVerificationsShareOneFetch) {
  OIDCProvider provider;
  FakeSteady clock;
  auto keys =
      std::make_shared<const RemoteKeySet>(NewClient(), provider.URL("/jwks"), RemoteKeySetOptions{.now = clock.Fn()});
  IDTokenVerifier verifier(keys, provider.Issuer(), "lantora", {"RS256"});
  std::string before = provider.SignIDToken(provider.IDTokenClaims("n"));
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  // Starts the threads and, because the jthread vector joins as it goes out of scope, returns
  // after the last one has finished. The token reference and the counts read afterwards are
  // therefore stable.
  auto run = [&](const std::string& token) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // Failures are counted instead of asserted on the worker threads, and the main thread
          // checks the sum after the join.
          if (!verifier.Verify(Context::Background(), token, std::string("n"))) failures.fetch_add(1);
        }
      });
    }
  };
  run(before);
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 25 rounds make 100 verifications, and those that find the cache empty at the
  // start share a single fetch.
  EXPECT_EQ(keys->Fetches(), 1);

  provider.RotateKey();
  // Past the refetch limit, so the threads need not wait in real time for the key they do not know
  // yet.
  clock.Advance(11s);
  run(provider.SignIDToken(provider.IDTokenClaims("n")));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keys->Fetches(), 2);
}

// A JWK Set endpoint whose keys rotate, vanish and fail on demand.
class KeySetServer {
 public:
  // The handler refers back to this object, so the object must stay where it was built.
  KeySetServer() : server_([this](const testsupport::ServerRequest&) { return serve(); }) {}

  // A new key that signs from now on; the old ones stay published when keep.
  std::string Rotate(bool keep = false) {
    auto key = jose::PrivateKey::Generate(jose::Algorithm::ES256);
    EXPECT_THAT(key, IsOk());
    std::lock_guard lock(mu_);
    if (!keep) keys_.clear();
    // Counts up and never reuses an ID ("k1", "k2"), so a cached set cannot match a newer key by
    // its ID.
    std::string kid = "k" + std::to_string(++next_);
    keys_.emplace_back(kid, *key);
    signing_ = {kid, *key};
    return kid;
  }
  // A token signed with the current signing key.
  std::string Sign() const {
    std::lock_guard lock(mu_);
    auto t = jose::SignCompact(jose::Algorithm::ES256, signing_.second, R"({"x":1})", signing_.first);
    EXPECT_THAT(t, IsOk());
    return t.value_or("");
  }
  // A token under a key ID the set has never held.
  std::string SignUnknown() const {
    auto key = jose::PrivateKey::Generate(jose::Algorithm::ES256);
    // Signed with a key that is never published, under an ID that differs each time and cannot
    // equal a "k" one. It takes no lock, since the one member it touches is an atomic counter.
    return jose::SignCompact(jose::Algorithm::ES256, *key, R"({"x":1})", "unknown-" + std::to_string(++unknown_))
        .value_or("");
  }
  // The next n requests get a 503 and still count in Requests; after that the server answers
  // normally again.
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  // Takes effect with the next fetch. A set that a client has cached already keeps the lifetime it
  // was given.
  void SetCacheControl(std::string value) {
    std::lock_guard lock(mu_);
    cacheControl_ = std::move(value);
  }
  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL() const { return server_.URL("/jwks"); }

 private:
  testsupport::ServerResponse serve() {
    // Requests arrive on the server's side while the test rotates keys, so the lock makes each
    // answer one consistent set.
    std::lock_guard lock(mu_);
    ++requests_;
    testsupport::ServerResponse r;
    if (failures_ > 0) {
      --failures_;
      r.status = 503;
      return r;
    }
    boost::json::array keys;
    for (const auto& [kid, key] : keys_) keys.emplace_back(key.Public(kid, jose::Algorithm::ES256).ToJWK());
    r.headers.emplace_back("Content-Type", "application/json");
    if (!cacheControl_.empty()) r.headers.emplace_back("Cache-Control", cacheControl_);
    r.body = boost::json::serialize(boost::json::object{{"keys", std::move(keys)}});
    return r;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, jose::PrivateKey>> keys_;
  // A placeholder until the first Rotate: its key is not in keys_, so a token signed with it would
  // not verify against the published set. The fixture below rotates in its constructor for that
  // reason.
  std::pair<std::string, jose::PrivateKey> signing_{"", jose::PrivateKey::Generate(jose::Algorithm::ES256).value()};
  int next_ = 0;
  mutable std::atomic<int> unknown_{0};
  int failures_ = 0;
  int requests_ = 0;
  std::string cacheControl_;
  // Declared last, so it starts after the members its handler uses exist and is destroyed before
  // they are.
  testsupport::HTTPServer server_;
};

class RemoteKeySetRules : public ::testing::Test {
 protected:
  RemoteKeySetRules() { server_.Rotate(); }

  Result<VerifiedJWS> Verify(const std::string& token, const Context& ctx = Context::Background()) {
    return keys_->Verify(ctx, token, algs_);
  }
  // Verifies on another thread; the main thread moves the clock.
  std::future<Result<VerifiedJWS>> VerifyAsync(std::string token) {
    // The token moves into the task, so the caller's string may go. A future from std::async waits
    // in its destructor, which keeps the fixture alive until the task is done.
    return std::async(std::launch::async, [this, token = std::move(token)] { return Verify(token); });
  }
  // Lets `waiting` callers (parked on the refetch limit) go after `d`.
  void Release(size_t waiting, std::chrono::nanoseconds d) {
    // Advances only after all the expected callers are parked. A failed ASSERT here leaves this
    // helper but not the calling test.
    ASSERT_TRUE(clock_.WaitArmed(waiting, 10s));
    clock_.Advance(std::chrono::duration_cast<Clock::Duration>(d));
  }

  KeySetServer server_;
  ManualClock clock_;
  // Built from server_ and clock_, so it has to be declared after both.
  std::shared_ptr<const RemoteKeySet> keys_ =
      std::make_shared<const RemoteKeySet>(NewClient(), server_.URL(), RemoteKeySetOptions{.clock = &clock_});
  std::vector<std::string> algs_{"ES256"};
};

// A rotation followed by one failed fetch: the first token finds the keys
// unavailable (never "no key"), the next one waits for the next allowed fetch
// and verifies; a second rotation within the limit is picked up the same way.
TEST_F(RemoteKeySetRules, RotationWithinTheRefetchLimitWaitsForTheNextFetch) {
  ASSERT_THAT(Verify(server_.Sign()), IsOk());
  EXPECT_EQ(server_.Requests(), 1);

  // In clock time: the first fetch is at 0 s, the failing one at 11 s. A failed fetch also counts
  // towards the limit, so the next is allowed at 21 s, which Release(1, 10s) reaches. After 2 s
  // more the second rotation has 8 s left to wait, until 31 s.
  clock_.Advance(11s);
  server_.Rotate();
  server_.FailNext(1);
  std::string rotated = server_.Sign();
  auto first = Verify(rotated);
  EXPECT_THAT(first, ErrorIs(ErrKeysUnavailable()));
  EXPECT_FALSE(Is(first.error(), ErrNoMatchingKey()));
  EXPECT_EQ(server_.Requests(), 2);

  auto second = VerifyAsync(rotated);
  Release(1, 10s);
  EXPECT_THAT(second.get(), IsOk());
  EXPECT_EQ(server_.Requests(), 3);

  clock_.Advance(2s);
  server_.Rotate();
  auto again = VerifyAsync(server_.Sign());
  Release(1, 8s);
  EXPECT_THAT(again.get(), IsOk());
  EXPECT_EQ(server_.Requests(), 4);
}

// Unknown key IDs, many at once or one after another, fetch at most once per
// 10 s; the answer after a successful fetch is a definite "no key", and a
// caller whose deadline comes before the next allowed fetch does not wait.
TEST_F(RemoteKeySetRules, FloodsOfUnknownKeyIDsFetchAtMostOncePerLimit) {
  ASSERT_THAT(Verify(server_.Sign()), IsOk());
  std::vector<std::future<Result<VerifiedJWS>>> flood;
  for (int i = 0; i < 5; ++i) flood.push_back(VerifyAsync(server_.SignUnknown()));
  // All five wait for the same moment, and one fetch then answers them all: the count goes from 1
  // to 2.
  Release(5, 10s);
  for (auto& f : flood) EXPECT_THAT(f.get(), ErrorIs(ErrNoMatchingKey()));
  EXPECT_EQ(server_.Requests(), 2);

  for (int i = 0; i < 2; ++i) {
    auto next = VerifyAsync(server_.SignUnknown());
    Release(1, 10s);
    EXPECT_THAT(next.get(), ErrorIs(ErrNoMatchingKey()));
  }
  // Each of the two later tokens waited its own 10 s and caused a fetch of its own, 2 + 2.
  EXPECT_EQ(server_.Requests(), 4);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  // The refetch is 10 s away and this caller has 1 s. No new set was read to confirm that the key
  // is missing, so the answer is unavailable keys, not a missing key.
  EXPECT_THAT(Verify(server_.SignUnknown(), ctx), ErrorIs(ErrKeysUnavailable()));
  cancel();
  EXPECT_EQ(server_.Requests(), 4);
  // Known keys never wait.
  EXPECT_THAT(Verify(server_.Sign()), IsOk());

  // A caller that may not wait at all is answered from the cache, also once
  // a fetch would be allowed.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  clock_.Advance(10s);
  EXPECT_THAT(Verify(server_.Sign(), ended), IsOk());
  EXPECT_THAT(Verify(server_.SignUnknown(), ended), ErrorIs(ErrKeysUnavailable()));
  // Still 4, although the limit had passed: the ended context stopped the fetch, and the known key
  // came from the cache.
  EXPECT_EQ(keys_->Fetches(), 4);
}

// The set lives as its Cache-Control says: a withdrawn key verifies until the
// set expires and never after; an expired set that cannot be fetched
// trusts nothing.
TEST_F(RemoteKeySetRules, AWithdrawnKeyStopsBeingTrustedWhenTheSetExpires) {
  // Set before the first verification, because the lifetime is taken from the answer that delivers
  // the set. 120 s lies within the bounds of 1 min and 24 h and is used as it is.
  server_.SetCacheControl("public, max-age=120");
  std::string old = server_.Sign();
  ASSERT_THAT(Verify(old), IsOk());
  server_.Rotate();
  // One second short of expiry: the server no longer publishes the old key, but the cached set
  // does, and no fetch is made.
  clock_.Advance(119s);
  EXPECT_THAT(Verify(old), IsOk());
  EXPECT_EQ(server_.Requests(), 1);

  // Now at 121 s, past the lifetime. The old key's ID is missing from the new set, so the caller
  // parks until the refetch limit allows another look before it gets a definite answer.
  clock_.Advance(2s);
  auto withdrawn = VerifyAsync(old);
  Release(1, 10s);
  EXPECT_THAT(withdrawn.get(), ErrorIs(ErrNoMatchingKey()));
  EXPECT_THAT(Verify(server_.Sign()), IsOk());

  server_.FailNext(1);
  clock_.Advance(121s);
  std::string current = server_.Sign();
  // The cached set still contains this key, but it has expired and the fetch meant to replace it
  // fails, so the key is not used.
  EXPECT_THAT(Verify(current), ErrorIs(ErrKeysUnavailable()));
  EXPECT_THAT(Verify(current), ErrorIs(ErrKeysUnavailable()));  // within the limit: no fetch, no trust
  // The limit has passed since the failed fetch, so the next call fetches at once and can run on
  // this thread without anyone moving the clock.
  clock_.Advance(10s);
  EXPECT_THAT(Verify(current), IsOk());
}

TEST(KeySetMaxAge, CacheControlWithinBounds) {
  constexpr auto kMin = std::chrono::nanoseconds(1min);
  constexpr auto kMax = std::chrono::nanoseconds(24h);
  constexpr auto kDefault = std::chrono::nanoseconds(15min);
  // Values are clamped: 5 s rises to 1 min and 999999999 s falls to 24 h, as does a number too
  // long for an integer. "no-store" counts as 0 even next to max-age=600 and so gives the minimum.
  // A negative or non-numeric age, or "s-maxage", names no usable max-age and leaves the fallback.
  struct Case {
    std::string header;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", kDefault},
      {"public", kDefault},
      {"max-age=600", 10min},
      {"public, MAX-AGE=\"3600\", must-revalidate", 1h},
      {"max-age=5", kMin},
      {"max-age=0", kMin},
      {"no-cache", kMin},
      {"no-store, max-age=600", kMin},
      {"max-age=999999999", kMax},
      {"max-age=99999999999999999999999", kMax},
      {"max-age=-1", kDefault},
      {"max-age=ten", kDefault},
      {"s-maxage=600", kDefault},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySetMaxAge(c.header, kDefault, kMin, kMax), c.want) << c.header;
}

}  // namespace
}  // namespace lantora::platform::oidc
