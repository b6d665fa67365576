/*
 * Runs browser logins against a test OpenID provider and checks what reaches the browser, the log
 * and a recording management side. The LoginTest fixture owns configuration, provider, log sink
 * and client; a test adjusts conf, calls build(), then start() and callback(), or login() for the
 * whole round. The sealed state and the cookies of the start answer have to travel with the
 * callback, because they tie it to one VPN client and one browser. Table tests create a Scenario
 * per row, so rows share no log lines or denials. The plain TESTs call the helpers of
 * client_internal.h and similar functions directly, with known inputs and expected results.
 */
#include "internal/oauth2/client.h"
#include "internal/oauth2/client_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "internal/oauth2/providers/generic/generic.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::oauth2 {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace httpclient = platform::httpclient;
namespace log = platform::log;
namespace jose = platform::jose;
using testsupport::OIDCFaults;
using testsupport::OIDCProvider;
using testsupport::TokenFault;

// Serves both as http.secret and as the key of ciphers the tests build themselves. The two must
// stay equal: a state sealed by a test has to open in the client, so that it is refused for the
// property under test and not for a wrong key.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// The management side as the login sees it: it records what it was told and
// answers AcceptClient with a scripted error.
class FakeManagement : public OpenVPNManagementClient {
 public:
  // Added after the acceptError check, so an entry means the client was really admitted.
  struct Accepted {
    state::ClientIdentifier client;
    std::string username;
    std::vector<std::string> names;
  };
  struct Denied {
    state::ClientIdentifier client;
    deny::Reason reason;
    deny::Retry retry;
  };

  // Tests acceptError before recording, so a scripted failure leaves accepted empty, which the
  // refusal table relies on. The error is copied out and stays set, so later calls fail with it
  // too.
  Status AcceptClient(const Context&, const Logger&, const state::ClientIdentifier& client, const std::string& username,
                      const std::vector<std::string>& names, const sessionregistry::Identity&) override {
    // Callbacks can arrive on two threads at once: OneCallbackOfAStateInFlight runs one of them
    // through std::async.
    std::lock_guard lock(mu);
    if (acceptError) return std::unexpected(*acceptError);
    accepted.push_back({client, username, names});
    return {};
  }
  void DenyClient(const Context& ctx, const Logger&, const state::ClientIdentifier& client, deny::Reason reason,
                  deny::Retry retry) override {
    std::lock_guard lock(mu);
    denied.push_back({client, reason, retry});
    // Sampled during the call, because what counts is whether the context had already ended when
    // the denial was sent, not whether it ends later.
    deniedWithEndedContext += ctx.Done() ? 1 : 0;
  }

  // Guards the members below while callbacks run. Tests read them without the lock, which holds as
  // long as they do so after the callbacks have returned.
  std::mutex mu;
  // Unset means AcceptClient succeeds. Tests set it before the login starts.
  std::optional<Error> acceptError;
  std::vector<Accepted> accepted;
  std::vector<Denied> denied;
  int deniedWithEndedContext = 0;  // such a command would never reach OpenVPN
};

// The timeout bounds one outgoing request. SlowProviderEndsTheCallbackAtTheClientsDeadline lowers
// it to 1 s so that a token endpoint delayed by 3 s exceeds it; the other tests keep 10 s, well
// above their delays of 1.5 s.
httpclient::Client testHTTPClient(std::chrono::nanoseconds timeout = 10s) {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  return utils::NewHTTPClient(settings, timeout);
}

// Parses with the server's own request type, so values come back unescaped and must go through
// urlEscape again before they enter a new URL. A URL without '?' gives an empty map, and a
// parameter that is absent gets no entry.
std::map<std::string, std::string> queryOf(std::string_view url) {
  httpserver::Request r;
  size_t q = url.find('?');
  r.rawQuery = q == std::string_view::npos ? "" : std::string(url.substr(q + 1));
  std::map<std::string, std::string> out;
  for (const char* k : {"state", "code", "error", "error_description"}) {
    if (auto v = r.QueryValue(k)) out[k] = *v;
  }
  return out;
}

// Turns Set-Cookie values into the one Cookie header a browser would send: "state=a; Path=/x" and
// "pkce=b; Max-Age=185" become "state=a; pkce=b". The cut at the first ';' drops the attributes; a
// value without ';' is kept whole.
std::string cookieHeader(const std::vector<std::string>& setCookies) {
  std::string out;
  for (const auto& c : setCookies) {
    std::string pair = c.substr(0, c.find(';'));
    // A removal (empty value) is not sent back by a browser.
    if (pair.back() == '=') continue;
    out += (out.empty() ? "" : "; ") + pair;
  }
  return out;
}

// Builds the request in memory, without a socket. The default remote address has the same IP as
// the fixture's st.IPAddr, so a request made with it counts as coming from the VPN client's own
// machine and needs no confirmation under the default setting.
httpserver::Request get(std::string_view target, std::string remote = "10.0.0.1:40000") {
  httpserver::Request r;
  r.method = "GET";
  r.target = std::string(target);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that has a result.
  EXPECT_TRUE(httpserver::ParseTarget(target, r));
  r.remoteAddr = std::move(remote);
  return r;
}

std::string urlEscape(std::string_view s) { return httpclient::QueryEscape(s); }

// What start() hands to the later steps. providerURL is empty unless the answer was a 302, so
// tests that go on to the provider check start.Status() first.
struct Login {
  std::string rawState;
  std::string providerURL;
  std::vector<std::string> cookies;  // Set-Cookie values of the start answer
  httpserver::BufferedResponse start;
};

class LoginTest : public ::testing::Test {
 public:
  // Configuration, state and provider are set to agree, so an unchanged fixture logs in
  // successfully and a test needs to alter just the one thing it is about. EXPECT is used because
  // ASSERT cannot return from a constructor.
  LoginTest() {
    conf = config::Default();
    // The path /vpn is part of the request targets, the cookie path and the redirect URI that the
    // tests spell out; a change here has to be made there too.
    EXPECT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/vpn"), IsOk());
    conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
    EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
    conf.OAuth2.Validate.Groups = {"vpn-users"};
    st.IPAddr = "10.0.0.1";
    st.IPPort = "1194";
    st.SessionState = "Initial";
    // CID identifies the VPN client in the assertions. Tests with several logins change it to 8 or
    // 9 between start() calls, so a recorded denial or acceptance shows which login it belongs to.
    st.Client = {.SessionID = "", .CommonName = "alice", .CID = 7, .KID = 2, .UsernameIsDefined = 0};
  }

  // Creates a client from the current conf and storage, so changes to either must come before the
  // call. It may be called again; the previous client then lives on only if the test holds its own
  // pointer. A failed ASSERT leaves build() but not the calling test, and client keeps its earlier
  // value.
  void build(std::chrono::nanoseconds timeout = 10s) {
    auto cipher = NewStateCipher(conf);
    ASSERT_THAT(cipher, IsOk());
    auto c = Client::New(Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN),
                         testHTTPClient(timeout), storage, *cipher,
                         std::make_shared<providers::generic::Provider>(conf), mgmt);
    ASSERT_THAT(c, IsOk());
    client = *c;
  }

  // The start request of a login and the provider's approval.
  Login start(std::string_view remote = "10.0.0.1:40000") {
    Login l;
    // Goes through the client and not through state::Encrypt, because the client adds the nonce. A
    // state sealed without one is refused, as StateWithoutNonceIsRefusedWhileNoncesAreOn shows.
    auto raw = client->EncryptState(st);
    EXPECT_THAT(raw, IsOk());
    // The EXPECT above records a failure but does not stop; value_or keeps the helper from reading
    // a value that is not there.
    l.rawState = raw.value_or("");
    client->OAuth2Start(l.start, get("/vpn/oauth2/start?state=" + urlEscape(l.rawState), std::string(remote)));
    l.cookies = l.start.Headers().Values("Set-Cookie");
    // A confirmation page (200) or a refusal carries no provider address, so providerURL stays
    // empty for those.
    if (l.start.Status() == 302) l.providerURL = l.start.Headers().Get("Location");
    return l;
  }

  // Takes just the query from callbackURL and puts it behind the real callback path. Tests can
  // therefore pass the provider's redirect as it is, or a short "/cb?state=...&code=..." of their
  // own.
  httpserver::BufferedResponse callback(const std::string& callbackURL, const std::string& cookies) {
    httpserver::BufferedResponse w;
    size_t q = callbackURL.find('?');
    auto r = get("/vpn/oauth2/callback" + (q == std::string::npos ? std::string() : callbackURL.substr(q)));
    // Empty cookies mean no Cookie header at all, as from a browser that did not start the login.
    if (!cookies.empty()) r.header.Add("Cookie", cookies);
    client->OAuth2Callback(w, r);
    return w;
  }

  // A whole login as a browser runs it.
  httpserver::BufferedResponse login() {
    Login l = start();
    EXPECT_EQ(l.start.Status(), 302);
    // Authorize stands for the user's approval and returns the address the provider would redirect
    // to. The cookies must be those of the same start answer, or the callback cannot be tied to
    // this login.
    return callback(idp.Authorize(l.providerURL), cookieHeader(l.cookies));
  }

  std::string logText() const { return sink->Text(); }

  OIDCProvider idp;
  config::Config conf;
  state::State st;
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  // Must stay declared after sink: members are initialised in declaration order, and the logger
  // takes the pointer.
  Logger logger{log::Format::Console, log::Level::Debug, sink};
  std::shared_ptr<FakeManagement> mgmt = std::make_shared<FakeManagement>();
  std::shared_ptr<tokenstorage::Storage> storage;  // none: the client keeps its own
  // Declared last, so the fixture lets go of the client before the provider, the log sink and the
  // management side are destroyed.
  std::shared_ptr<Client> client;
};

// One more login set-up inside a test (a row of a table).
struct Scenario : LoginTest {
  // ::testing::Test leaves TestBody pure virtual. The empty override makes Scenario a concrete
  // type that a test can create as a local variable; the set-up happens in the inherited
  // constructor.
  void TestBody() override {}
};

TEST_F(LoginTest, BrowserLoginAcceptsTheClientAndShowsTheSuccessPage) {
  build();
  auto registry = std::make_shared<sessionregistry::Registry>();
  // Attached after build(), because build() replaces the client and with it whatever was set on
  // the old one.
  client->SetSessionRegistry(registry);
  Login l = start();
  ASSERT_EQ(l.start.Status(), 302);
  EXPECT_THAT(l.providerURL, StartsWith(idp.URL("/authorize?")));
  ASSERT_EQ(l.cookies.size(), 2u);
  EXPECT_THAT(l.cookies[0], StartsWith("state="));
  EXPECT_THAT(l.cookies[0], HasSubstr("Path=/vpn/oauth2/"));
  // The lifetime follows from the default pending timeout; CookieAttributes checks the same 185 s
  // on the options themselves.
  EXPECT_THAT(l.cookies[0], HasSubstr("Max-Age=185"));
  EXPECT_THAT(l.cookies[1], StartsWith("pkce="));
  // Has to run before LastAuthorizeParams, which reports the parameters of this request.
  std::string back = idp.Authorize(l.providerURL);
  auto sent = idp.LastAuthorizeParams();
  EXPECT_EQ(sent["redirect_uri"], "http://127.0.0.1:9000/vpn/oauth2/callback");
  // The length newNonce gives: 16 bytes at two hexadecimal digits each.
  EXPECT_EQ(sent["nonce"].size(), 32u);
  EXPECT_EQ(sent["code_challenge_method"], "S256");

  auto w = callback(back, cookieHeader(l.cookies));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("Access granted"));
  EXPECT_THAT(w.Body(), ::testing::Not(HasSubstr("errorID")));
  ASSERT_EQ(mgmt->accepted.size(), 1u);
  EXPECT_EQ(mgmt->accepted[0].client, st.Client);
  EXPECT_EQ(mgmt->accepted[0].username, "user1");
  // Without client configuration the one name is the username.
  EXPECT_THAT(mgmt->accepted[0].names, ElementsAre("user1"));
  EXPECT_THAT(mgmt->denied, IsEmpty());
  EXPECT_THAT(logText(), HasSubstr("successful authorization via oauth2"));
  // Looks the session up by issuer and subject alone, with session ID and email left empty; the
  // login must have been registered so that this pair finds it.
  auto entries = registry->Lookup({.Issuer = idp.Issuer(), .Subject = "user-1", .SessionID = "", .Email = ""});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].CID, 7u);
  EXPECT_EQ(entries[0].Username, "user1");
}

TEST_F(LoginTest, UserInfoAndClientConfigNamesFromTheExpression) {
  conf.OAuth2.UserInfo = true;
  conf.OpenVPN.ClientConfig.Enabled = true;
  // With the expression the names are its results and the username is no longer used: the
  // provider's user has the one group vpn-users, which becomes group-vpn-users.
  conf.OpenVPN.ClientConfig.Expression = R"(user.groups.map(g, "group-" + g))";
  build();
  auto w = login();
  EXPECT_EQ(w.Status(), 200) << logText();
  ASSERT_EQ(mgmt->accepted.size(), 1u);
  EXPECT_THAT(mgmt->accepted[0].names, ElementsAre("group-vpn-users"));
}

// Groups under another name and only in the user-info answer: the configured
// claim name is read there too (with one group as a single string as well).
TEST_F(LoginTest, GroupsClaimIsReadFromTheUserInfoAnswer) {
  testsupport::OIDCUser u;
  u.groups_claim = "memberOf";
  u.groups_in_id_token = false;
  idp.SetUser(u);
  conf.OAuth2.GroupsClaim = "memberOf";
  conf.OAuth2.UserInfo = true;
  build();
  auto w = login();
  EXPECT_EQ(w.Status(), 200) << logText();
  EXPECT_EQ(mgmt->accepted.size(), 1u) << logText();

  // Without user-info the ID token has no such claim.
  Scenario without;
  // A Scenario has its own provider, so the user has to be set there as well. The configuration
  // differs from the first run in UserInfo, which is not switched on here.
  without.idp.SetUser(u);
  without.conf.OAuth2.GroupsClaim = "memberOf";
  without.build();
  EXPECT_EQ(without.login().Status(), 403);
  // The message speaks of groups, although the configured claim name is memberOf.
  EXPECT_THAT(without.logText(), HasSubstr("missing claim: groups"));
}

TEST(UserInfoClaims, GroupsUnderTheConfiguredNameAsListOrOneString) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string json;
    // An absent or null claim gives nullopt, while [] gives a list that is present but empty. The
    // comparison of optionals below keeps the two apart.
    std::optional<Strings> groups;
    std::optional<Strings> roles;
    std::string error;  // empty: decoded
  };
  // The first and third rows show that the configured name replaces "groups" and does not fall
  // back to it: with memberOf present the list ["x"] is ignored, and with "groups" alone the
  // result has no groups. Rows with an error leave both lists at {}, since the loop does not
  // compare them.
  const Case cases[] = {
      {R"({"sub":"s","memberOf":["vpn","ops"],"groups":["x"]})", Strings{"vpn", "ops"}, std::nullopt, ""},
      {R"({"sub":"s","memberOf":"vpn","roles":"admin"})", Strings{"vpn"}, Strings{"admin"}, ""},
      {R"({"sub":"s","groups":["vpn"]})", std::nullopt, std::nullopt, ""},
      {R"({"sub":"s","memberOf":null,"roles":[]})", std::nullopt, Strings{}, ""},
      {R"({"sub":"s","memberOf":{"a":1}})",
       {},
       {},
       "user-info member memberOf: invalid claim type: memberOf claim: object"},
      {R"({"sub":"s","memberOf":["a",2]})",
       {},
       {},
       "user-info member memberOf: invalid claim type: memberOf claim contains non-string element: number"},
      {R"({"sub":"s","roles":false})", {}, {}, "user-info member roles: invalid claim type: roles claim: bool"},
      {R"({"sub":3})", {}, {}, "user-info member sub is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto user = userInfoFromClaims(boost::json::parse(c.json).as_object(), "memberOf");
    if (!c.error.empty()) {
      EXPECT_THAT(user, HasErrorText(c.error));
      continue;
    }
    ASSERT_THAT(user, IsOk());
    EXPECT_EQ(user->Subject, "s");
    EXPECT_EQ(user->Groups, c.groups);
    EXPECT_EQ(user->Roles, c.roles);
  }
}

// Settings the provider cannot serve are told at start, once, with what to
// change; a provider that serves them gets no such line.
TEST(StartUpWarnings, NameWhatToChangeAtTheProvider) {
  // These fragments are used in both logged and notLogged. If a message is reworded, the rows that
  // expect it fail, so the rows that expect its absence cannot go on passing for the wrong reason.
  const std::string kPrivateKeyJWT = "oauth2.client.private-key is set, but the provider does not list private_key_jwt";
  const std::string kSymmetric =
      "in id_token_signing_alg_values_supported: ID tokens must be signed with an asymmetric";
  const std::string kNoRevocation = "the provider has no revocation endpoint: refresh tokens are not revoked";
  struct Case {
    std::string name;
    testsupport::OIDCProviderOptions idp;
    bool privateKey;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  };
  testsupport::OIDCProviderOptions secretOnly;
  secretOnly.auth_methods = {"client_secret_basic", "client_secret_post"};
  testsupport::OIDCProviderOptions noMethods;
  // An empty list is a case of its own: the warning then has to say that client_secret_basic is
  // what remains, instead of printing an empty pair of brackets.
  noMethods.auth_methods = {};
  testsupport::OIDCProviderOptions hmacOnly;
  hmacOnly.published_algs = {"none", "HS256", "HS512"};
  testsupport::OIDCProviderOptions mixed;
  // One asymmetric algorithm is enough to silence the signing warning, even beside none and HS256.
  // The row also switches revocation off, so it checks that one warning appears without the other.
  mixed.published_algs = {"none", "HS256", "RS256"};
  mixed.revocation = false;
  const Case cases[] = {
      {"served as configured", {}, true, {}, {kPrivateKeyJWT, kSymmetric, kNoRevocation}},
      {"private key, secrets only",
       secretOnly,
       true,
       {kPrivateKeyJWT + " in token_endpoint_auth_methods_supported (client_secret_basic, client_secret_post)"},
       {}},
      {"private key, no methods listed", noMethods, true, {"(none listed, so client_secret_basic only)"}, {}},
      {"secret, secrets only", secretOnly, false, {}, {kPrivateKeyJWT}},
      {"HMAC and none only", hmacOnly, false, {"lists only none, HS256, HS512 " + kSymmetric}, {}},
      {"an asymmetric one among them, no revocation", mixed, false, {kNoRevocation}, {kSymmetric}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OIDCProvider idp(c.idp);
    auto key = jose::PrivateKey::Generate(jose::Algorithm::ES256);
    ASSERT_THAT(key, IsOk());
    config::Config conf = config::Default();
    ASSERT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/vpn"), IsOk());
    conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
    ASSERT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
    if (c.privateKey) conf.OAuth2.Client.PrivateKey = config::types::Secret(key->ToPEM());
    // Refresh is on in all rows because the revocation warning is about refresh tokens that will
    // not be revoked.
    conf.OAuth2.Refresh.Enabled = true;
    // A sink per row, as notLogged would otherwise see the warnings of earlier rows.
    auto sink = std::make_shared<log::StringSink>();
    Logger logger{log::Format::Console, log::Level::Debug, sink};
    auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
    ASSERT_THAT(cipher, IsOk());
    // No login follows: the warnings must already be in the log when New returns.
    auto client = Client::New(Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN),
                              testHTTPClient(), nullptr, *cipher, std::make_shared<providers::generic::Provider>(conf),
                              std::make_shared<FakeManagement>());
    ASSERT_THAT(client, IsOk());
    for (const auto& text : c.logged) EXPECT_THAT(sink->Text(), HasSubstr(text));
    for (const auto& text : c.notLogged) EXPECT_THAT(sink->Text(), ::testing::Not(HasSubstr(text)));
  }
}

// A username that resolves to nothing is told with the expression and the
// names of what the provider sent.
TEST_F(LoginTest, EmptyUsernameWarnsWithTheExpressionAndTheClaims) {
  testsupport::OIDCUser u;
  u.preferred_username = "";
  idp.SetUser(u);
  build();
  (void)login();  // whatever OpenVPN then makes of it: the warning is the point
  // The expected text shows a difference worth keeping: preferred_username is listed among the
  // ID-token claims although its value is empty, while the user fields leave the username out.
  EXPECT_THAT(logText(), HasSubstr("the username is empty: oauth2.openvpn-username (user.username) resolved to an "
                                   "empty string; set it to an expression over what the provider sent: ID-token "
                                   "claims iss, sub, aud, exp, iat, nonce, email, preferred_username, groups; user "
                                   "fields subject, email, groups"));
}

// A first login without a refresh token while oauth2.refresh is on names
// the likely causes.
TEST_F(LoginTest, FirstLoginWithoutRefreshTokenWarnsWithTheLikelyCause) {
  idp.SetFaults({.omit_refresh_token = true});
  conf.OAuth2.Refresh.Enabled = true;
  build();
  // The missing refresh token costs a warning and nothing else; the login itself still has to
  // succeed.
  EXPECT_EQ(login().Status(), 200) << logText();
  EXPECT_THAT(logText(), HasSubstr("oauth2.refresh is enabled, but no refresh token received from provider"));
  EXPECT_THAT(logText(), HasSubstr("oauth2.authorize-params=prompt=consent"));
}

// Each way a callback can go wrong, with what the client and the browser get.
TEST_F(LoginTest, RefusedLoginsDenyWithTheirReasonAndShowAnErrorPageWithItsID) {
  struct Case {
    std::string name;
    // Runs before build(), so a row can change the configuration as well as the provider and the
    // management side.
    std::function<void(Scenario&)> setup;
    int status;
    std::optional<deny::Reason> reason;  // none: the client stays pending
    std::string logged;
  };
  // The status separates the kinds of failure: 403 where the tokens, the user or the client config
  // name are refused, 500 for an error the provider redirects back with, for user data that cannot
  // be read and for a failed acceptance. The logged text is matched as a fragment.
  const Case cases[] = {
      {"provider error redirect",
       [](Scenario& t) {
         OIDCFaults f;
         f.authorize_error = "access_denied";
         f.authorize_error_description = "user said no";
         t.idp.SetFaults(f);
       },
       500, deny::Reason::ClientRejected, "access_denied: user said no"},
      {"redirect URI the provider does not know",
       [](Scenario& t) {
         OIDCFaults f;
         f.authorize_error = "invalid_request";
         // invalid_request together with a description naming redirect_uri is what
         // redirectURIRefused recognises. The log must then give the exact URI to register, not
         // just repeat the provider's words.
         f.authorize_error_description = "redirect_uri did not match any of the client's registered redirect_uris";
         t.idp.SetFaults(f);
       },
       500, deny::Reason::ClientRejected,
       "the identity provider refused the redirect URI: register http://127.0.0.1:9000/vpn/oauth2/callback as a "
       "redirect URI of client"},
      {"alg none", [](Scenario& t) { t.idp.SetFaults({.id_token = TokenFault::AlgNone}); }, 403,
       deny::Reason::ClientRejected,
       "ID token signed with alg none: ID tokens must be signed with an asymmetric algorithm (RS*, PS*, ES*, "
       "EdDSA); set it at the provider"},
      {"HS256 with the public key as secret",
       [](Scenario& t) { t.idp.SetFaults({.id_token = TokenFault::HS256WithPublicKey}); }, 403,
       deny::Reason::ClientRejected,
       "ID token signed with alg HS256: ID tokens must be signed with an asymmetric algorithm"},
      {"wrong nonce", [](Scenario& t) { t.idp.SetFaults({.id_token = TokenFault::WrongNonce}); }, 403,
       deny::Reason::ClientRejected, "Unauthorized: failed to exchange token"},
      {"oversized token answer",
       [](Scenario& t) { t.idp.SetFaults({.oversize_bytes = 2 << 20, .oversize_path = "/token"}); }, 403,
       deny::Reason::ClientRejected, "Unauthorized: failed to exchange token"},
      {"user outside the required groups", [](Scenario& t) { t.conf.OAuth2.Validate.Groups = {"admins"}; }, 403,
       deny::Reason::ClientRejected, "user validation: missing required group"},
      {"validation expression false",
       [](Scenario& t) { t.conf.OAuth2.Validate.Expression = R"(user.email.endsWith("@corp.example"))"; }, 403,
       deny::Reason::ClientRejected, "user validation: cel validation failed"},
      {"groups claim of the wrong type",
       [](Scenario& t) {
         testsupport::OIDCUser u;
         u.groups.clear();
         // A number is neither a list nor a string, so reading the configured claim fails on its
         // type. That is reported as UserDataUnavailable with 500, unlike a user who was read
         // properly and then lacks a group.
         u.extra["grp"] = 7;
         t.idp.SetUser(u);
         t.conf.OAuth2.GroupsClaim = "grp";
       },
       500, deny::Reason::UserDataUnavailable, "fetchUser: get user from provider: invalid claim type"},
      {"unsafe client config name",
       [](Scenario& t) {
         t.conf.OpenVPN.ClientConfig.Enabled = true;
         // The name must be refused before the management side is asked. acceptError is unset in
         // this row, so a call to AcceptClient would be recorded and the check for an empty
         // accepted list would fail.
         t.conf.OpenVPN.ClientConfig.Expression = R"(["../etc/passwd"])";
       },
       403, deny::Reason::InvalidClientConfig, "client config: invalid claim type: invalid client config path"},
      {"acceptance refused with a reason",
       [](Scenario& t) {
         // The error carries its own deny reason, and that reason has to reach DenyClient. The
         // next row returns a plain error without one, for which AcceptFailed is used.
         t.mgmt->acceptError = deny::NewError(Error::New("no DEFAULT.conf"), deny::Reason::ClientConfigNotFound);
       },
       500, deny::Reason::ClientConfigNotFound, "OpenVPN: no DEFAULT.conf"},
      {"acceptance failed", [](Scenario& t) { t.mgmt->acceptError = Error::New("ERROR: client-auth failed"); }, 500,
       deny::Reason::AcceptFailed, "OpenVPN: ERROR: client-auth failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    c.setup(t);
    t.build();
    auto w = t.login();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_THAT(w.Body(), HasSubstr("Access denied"));
    EXPECT_THAT(w.Body(), HasSubstr("Please contact your administrator."));
    EXPECT_THAT(t.mgmt->accepted, IsEmpty());
    if (c.reason) {
      ASSERT_EQ(t.mgmt->denied.size(), 1u);
      EXPECT_EQ(t.mgmt->denied[0].reason, *c.reason);
      EXPECT_EQ(t.mgmt->denied[0].client, t.st.Client);
      // Refusals all: the VPN client is not asked to come back.
      EXPECT_EQ(t.mgmt->denied[0].retry, deny::Retry::No);
    } else {
      EXPECT_THAT(t.mgmt->denied, IsEmpty());
    }
    // The page's error ID is the one of the log line that explains it.
    EXPECT_THAT(t.logText(), HasSubstr(c.logged));
    auto pos = w.Body().find("<code>");
    ASSERT_NE(pos, std::string::npos);
    // Skips the 6 characters of "<code>" and takes the 64 hexadecimal digits of a SHA-256, the
    // form errorID produces.
    std::string id(w.Body().substr(pos + 6, 64));
    EXPECT_THAT(t.logText(), HasSubstr("error_id=" + id));
  }
}

// The provider failing (its own error codes, 5xx answers of the token, key
// set or user-info endpoints) denies with the same reason, but tells the VPN
// client to come back after the back-off.
TEST_F(LoginTest, ProviderFailuresDenyWithARetry) {
  struct Case {
    std::string name;
    OIDCFaults faults;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {"redirect with temporarily_unavailable",
       {.authorize_error = "temporarily_unavailable", .authorize_error_description = "maintenance"},
       500,
       "temporarily_unavailable: maintenance"},
      {"redirect with server_error", {.authorize_error = "server_error"}, 500, "server_error: "},
      {"token endpoint 503",
       {.unavailable_path = "/token"},
       403,
       "failed to exchange token: oauth2 error response: HTTP status 503"},
      {"key set 503", {.unavailable_path = "/jwks"}, 403, "/jwks: unexpected HTTP status 503"},
      {"user-info 503",
       {.unavailable_path = "/userinfo"},
       403,
       "userinfo failed: user-info: unexpected HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    // On for the whole table because the last row fails at /userinfo; the other rows end before
    // that request matters.
    t.conf.OAuth2.UserInfo = true;
    t.build();
    Login l = t.start();
    ASSERT_EQ(l.start.Status(), 302);
    // Set after build() and start(), so both succeed and the fault falls on the redirect or on the
    // requests the callback makes.
    t.idp.SetFaults(c.faults);
    auto w = t.callback(t.idp.Authorize(l.providerURL), cookieHeader(l.cookies));
    EXPECT_EQ(w.Status(), c.status);
    ASSERT_EQ(t.mgmt->denied.size(), 1u) << t.logText();
    EXPECT_EQ(t.mgmt->denied[0].reason, deny::Reason::ClientRejected);
    // The refusals in the table above give the same reason with Retry::No. The retry value alone
    // tells the VPN client whether the failure may pass.
    EXPECT_EQ(t.mgmt->denied[0].retry, deny::Retry::Later);
    EXPECT_THAT(t.logText(), HasSubstr(c.logged));
  }
}

// The code exchange is timed when the tokens (and user-info) came back
// verified, whatever the checks after it decide; failed exchanges are not.
TEST_F(LoginTest, CodeExchangeIsTimedOnlyWhenTheTokensCameBack) {
  struct Recorder : Metrics {
    void ObserveCodeExchange(std::chrono::nanoseconds took) override { observed.push_back(took); }
    std::vector<std::chrono::nanoseconds> observed;
  };
  const struct {
    std::string name;
    std::function<void(Scenario&)> setup;
    size_t observed;
  } cases[] = {
      {"accepted", [](Scenario&) {}, 1},
      {"accepted with user-info", [](Scenario& t) { t.conf.OAuth2.UserInfo = true; }, 1},
      {"refused by the group check", [](Scenario& t) { t.conf.OAuth2.Validate.Groups = {"admins"}; }, 1},
      {"ID token signed with alg none", [](Scenario& t) { t.idp.SetFaults({.id_token = TokenFault::AlgNone}); }, 0},
      {"user-info of another subject",
       [](Scenario& t) {
         t.conf.OAuth2.UserInfo = true;
         // The token endpoint answers properly here, but the user-info subject does not match the
         // ID token's. That counts as a failed exchange, so no duration is recorded.
         t.idp.SetFaults({.userinfo_other_subject = true});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    c.setup(t);
    t.build();
    auto recorder = std::make_shared<Recorder>();
    // Must follow build(), which creates the client the recorder is attached to.
    t.client->SetMetrics(recorder);
    (void)t.login();
    ASSERT_EQ(recorder->observed.size(), c.observed) << t.logText();
    for (auto took : recorder->observed) EXPECT_GT(took, 0ns);
  }
}

TEST_F(LoginTest, CallbacksThatCannotBeTiedToTheLoginLeaveTheClientPending) {
  build();
  Login a = start();
  std::string backA = idp.Authorize(a.providerURL);
  // Login A has already been sealed with CID 7, so this affects B alone. The later checks on CID
  // depend on it.
  st.Client.CID = 8;
  Login b = start();

  // No cookie (the login ended in another browser), a forged cookie, and the
  // cookie of another login: nobody can be told apart, nobody is denied.
  for (const std::string& cookies :
       {std::string(), std::string("state=forged; pkce=forged"), cookieHeader(b.cookies)}) {
    auto w = callback(backA, cookies);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_THAT(w.Body(), HasSubstr("Access denied"));
  }
  // The three attempts must not use the state up either: A's own callback is still expected to
  // succeed below.
  EXPECT_THAT(mgmt->denied, IsEmpty());
  EXPECT_THAT(logText(), HasSubstr("failed to get state"));

  // A's own callback succeeds once; its replay decides nothing more.
  auto w = callback(backA, cookieHeader(a.cookies));
  EXPECT_EQ(w.Status(), 200) << logText();
  w = callback(backA, cookieHeader(a.cookies));
  // 400, because the state has been decided. It is no longer the 403 of a callback without
  // matching cookies.
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(mgmt->accepted.size(), 1u);
  EXPECT_THAT(mgmt->denied, IsEmpty());

  // State and cookies of login B with the code of login C: B's PKCE verifier
  // and nonce do not fit C's code, so B is refused.
  st.Client.CID = 9;
  Login c = start();
  auto qb = queryOf(idp.Authorize(b.providerURL));
  auto qc = queryOf(idp.Authorize(c.providerURL));
  // State and cookies both belong to B, so the callback can be tied to that login and, unlike the
  // attempts above, leads to a denial. It names CID 8, the client of the state, and not CID 9, for
  // which the code was issued.
  w = callback("/cb?state=" + urlEscape(qb["state"]) + "&code=" + urlEscape(qc["code"]), cookieHeader(b.cookies));
  EXPECT_EQ(w.Status(), 403);
  ASSERT_EQ(mgmt->denied.size(), 1u);
  EXPECT_EQ(mgmt->denied[0].client.CID, 8u);

  // States that do not decrypt, or none at all.
  w = callback("/cb?state=AAAA&code=x", cookieHeader(a.cookies));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_THAT(logText(), HasSubstr("Invalid State: decrypt state"));
  w = callback("/cb?code=x", "");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_THAT(logText(), HasSubstr("Bad Request: state is empty"));
  // Still the one denial of login B. A state that cannot be read names no client, so there is
  // nobody to deny.
  EXPECT_EQ(mgmt->denied.size(), 1u);
}

// The memory of decided states lives in the token storage, which a
// configuration reload hands to the next run's client.
TEST_F(LoginTest, DecidedStatesStayDecidedAcrossAReload) {
  auto shared = tokenstorage::NewInMemoryWithGC(kSecret, 1h, 0s);
  ASSERT_THAT(shared, IsOk());
  // Set before both build() calls so that the two clients share it. With a null pointer each
  // client would keep a memory of its own, and the second would not know that the state was
  // decided.
  storage = std::move(*shared);
  build();
  Login l = start();
  std::string back = idp.Authorize(l.providerURL);
  EXPECT_EQ(callback(back, cookieHeader(l.cookies)).Status(), 200);

  build();  // the next run
  httpserver::BufferedResponse w;
  client->OAuth2Start(w, get("/vpn/oauth2/start?state=" + urlEscape(l.rawState)));
  EXPECT_EQ(w.Status(), 400);
  // Both entry points have to consult the shared memory: the login link above and this replayed
  // callback are each answered with 400.
  EXPECT_EQ(callback(back, cookieHeader(l.cookies)).Status(), 400);
  EXPECT_EQ(mgmt->accepted.size(), 1u);
  EXPECT_THAT(mgmt->denied, IsEmpty());
}

TEST_F(LoginTest, StartRefusesBadStatesAndForeignBrowsers) {
  conf.HTTP.Check.IPAddr = true;
  build();
  // Missing, damaged and expired links: the page says what to do, and its
  // error ID leads to the log line with the cause.
  auto past = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout,
                                            [] { return std::chrono::system_clock::now() - 10min; });
  ASSERT_THAT(past, IsOk());
  // The key is the client's, but the clock runs ten minutes behind. The state therefore decrypts
  // and fails on its age, which the third row tells apart from the forged one.
  auto expired = state::Encrypt(past->get(), st);
  ASSERT_THAT(expired, IsOk());
  const struct {
    std::string target, cause;
  } invalid[] = {
      {"/vpn/oauth2/start", "invalid state: state is empty"},
      {"/vpn/oauth2/start?state=forged", "invalid state: decrypt state: "},
      {"/vpn/oauth2/start?state=" + urlEscape(*expired), "invalid state: decrypt state: invalid data: expired"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.target);
    httpserver::BufferedResponse w;
    client->OAuth2Start(w, get(c.target));
    EXPECT_EQ(w.Status(), 400);
    EXPECT_THAT(w.Body(), HasSubstr("This login link is no longer valid. Start the VPN connection again."));
    auto pos = w.Body().find("<code>");
    ASSERT_NE(pos, std::string::npos);
    std::string id(w.Body().substr(pos + 6, 64));
    // The log still holds the lines of earlier rows. Tying the cause to the ID from this answer's
    // page keeps a row from passing on another row's line.
    EXPECT_THAT(logText(), ::testing::ContainsRegex(c.cause + ".*error_id=" + id));
  }
  EXPECT_THAT(mgmt->denied, IsEmpty());
  httpserver::BufferedResponse w;

  // The first of two state parameters counts.
  auto raw = client->EncryptState(st);
  ASSERT_THAT(raw, IsOk());
  w = {};
  client->OAuth2Start(w, get("/vpn/oauth2/start?state=" + urlEscape(*raw) + "&state=forged"));
  EXPECT_EQ(w.Status(), 302);

  // The state itself is valid here, so the client is known and gets denied, in contrast to the
  // invalid links above.
  Login other = start("10.9.9.9:4000");
  EXPECT_EQ(other.start.Status(), 403);
  EXPECT_TRUE(other.start.Body().empty());
  EXPECT_THAT(logText(), HasSubstr("client rejected: http client ip 10.9.9.9 and vpn ip 10.0.0.1 is different"));
  // An address without a port cannot be split, so the comparison is not made at all. That is an
  // internal error with 500, not a rejected client.
  Login broken = start("garbage");
  EXPECT_EQ(broken.start.Status(), 500);
  ASSERT_EQ(mgmt->denied.size(), 2u);
  EXPECT_EQ(mgmt->denied[0].reason, deny::Reason::ClientRejected);
  EXPECT_EQ(mgmt->denied[1].reason, deny::Reason::InternalError);
}

// Daemons of several servers share http.secret and one Redis; a login link of
// one names a client ID of its own server and must not be taken by another.
TEST_F(LoginTest, StateOfAnotherNodeSharingTheSecretIsInvalid) {
  conf.Storage.Backend = "redis";
  // Backend and node must be set before build(), since the state key is derived from them then;
  // KeyedByTheNodeOnlyWithRedis tests that derivation on its own.
  conf.Storage.Node = "vpn-b";
  build();
  // Keeps the first client alive, as the next build() overwrites the member.
  std::shared_ptr<Client> nodeB = client;
  conf.Storage.Node = "vpn-a";
  build();
  std::shared_ptr<Client> nodeA = client;

  Login l = start();
  ASSERT_EQ(l.start.Status(), 302);
  httpserver::BufferedResponse w;
  nodeB->OAuth2Start(w, get("/vpn/oauth2/start?state=" + urlEscape(l.rawState)));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_THAT(w.Body(), HasSubstr("This login link is no longer valid. Start the VPN connection again."));
  EXPECT_THAT(logText(), HasSubstr("invalid state: decrypt state: "));

  // The provider's answer to A's login, delivered to B: refused, nobody admitted.
  std::string back = idp.Authorize(l.providerURL);
  // callback() works through the member, so this assignment decides which node receives the
  // request.
  client = nodeB;
  auto cb = callback(back, cookieHeader(l.cookies));
  EXPECT_EQ(cb.Status(), 400);
  EXPECT_THAT(logText(), HasSubstr("Invalid State: decrypt state"));
  EXPECT_THAT(mgmt->accepted, IsEmpty());
  EXPECT_THAT(mgmt->denied, IsEmpty());

  // A must still be able to finish the login: the refusal at B may not have used up the state, the
  // code or the cookies.
  client = nodeA;
  cb = callback(back, cookieHeader(l.cookies));
  EXPECT_EQ(cb.Status(), 200) << logText();
  ASSERT_EQ(mgmt->accepted.size(), 1u);
  EXPECT_EQ(mgmt->accepted[0].client, st.Client);
}

TEST(NewStateCipher, KeyedByTheNodeOnlyWithRedis) {
  const auto now = std::chrono::system_clock::now();
  // The clock is frozen at one instant for the ciphers here, so no result can depend on age, just
  // on the key.
  auto today = crypto::Cipher::NewWithMaxAge(kSecret, 3min, [now] { return now; });
  ASSERT_THAT(today, IsOk());
  auto sealed = (*today)->EncryptStringWithTime(std::string_view("payload"));
  ASSERT_THAT(sealed, IsOk());
  auto make = [&](std::string backend, std::string node) {
    config::Config c = config::Default();
    c.HTTP.Secret = config::types::Secret(std::string(kSecret));
    c.Storage.Backend = std::move(backend);
    c.Storage.Node = std::move(node);
    auto cipher = NewStateCipher(c, [now] { return now; });
    EXPECT_THAT(cipher, IsOk());
    return *cipher;
  };
  // The memory back-end keeps the key of earlier releases, whatever the node.
  for (const char* node : {"", "vpn-a"}) {
    auto opened = make("memory", node)->DecryptStringWithTime(*sealed);
    ASSERT_THAT(opened, IsOk()) << node;
    EXPECT_EQ(*opened, "payload");
  }
  // Sealed under the bare secret, so a key that includes the node must fail authentication. The
  // two checks below complete this: a second cipher for the same node opens the text, one for
  // another node does not.
  EXPECT_THAT(make("redis", "vpn-a")->DecryptStringWithTime(*sealed), ErrorIs(crypto::ErrAuthenticationFailed()));
  auto a = make("redis", "vpn-a");
  auto ofA = a->EncryptStringWithTime(std::string_view("payload"));
  ASSERT_THAT(ofA, IsOk());
  EXPECT_THAT(make("redis", "vpn-a")->DecryptStringWithTime(*ofA), IsOk());
  EXPECT_THAT(make("redis", "vpn-b")->DecryptStringWithTime(*ofA), ErrorIs(crypto::ErrAuthenticationFailed()));
}

TEST_F(LoginTest, StateWithoutNonceIsRefusedWhileNoncesAreOn) {
  build();
  // Under the default storage back-end the client's state key is the bare secret, so this state
  // opens properly and the missing nonce is the sole cause of the refusal.
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
  auto raw = state::Encrypt(cipher->get(), st);  // sealed without a nonce
  ASSERT_THAT(raw, IsOk());
  httpserver::BufferedResponse w;
  client->OAuth2Start(w, get("/vpn/oauth2/start?state=" + urlEscape(*raw)));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_THAT(w.Body(), HasSubstr("Access denied"));
  EXPECT_THAT(logText(), HasSubstr("Invalid State: state does not contain a nonce"));
  w = callback("/cb?state=" + urlEscape(*raw) + "&code=x", "");
  // 400 and not the 403 that missing cookies give, so the nonce check comes before the cookie
  // check.
  EXPECT_EQ(w.Status(), 400);
  EXPECT_THAT(mgmt->denied, IsEmpty());
}

TEST_F(LoginTest, SlowProviderEndsTheCallbackAtTheClientsDeadline) {
  build(1s);
  Login l = start();
  std::string back = idp.Authorize(l.providerURL);
  // The passing of time is the point here: the token endpoint answers later
  // than the outgoing client waits.
  idp.SetFaults({.delay = 3000ms, .slow_path = "/token"});
  auto w = callback(back, cookieHeader(l.cookies));
  EXPECT_EQ(w.Status(), 403);
  ASSERT_EQ(mgmt->denied.size(), 1u);
  EXPECT_EQ(mgmt->denied[0].reason, deny::Reason::ClientRejected);
  // A timeout is the network's or the provider's failure, so the VPN client may come back.
  EXPECT_EQ(mgmt->denied[0].retry, deny::Retry::Later);
  EXPECT_THAT(logText(), HasSubstr("failed to exchange token"));
}

// The callback's deadline passes while the token endpoint still works: the
// denial goes out with a context of its own, so OpenVPN hears it.
TEST_F(LoginTest, DenialAfterTheCallbackDeadlineHasItsOwnContext) {
  build();
  // Three times have to stay in this order: the callback's deadline at 300 ms, the token answer at
  // 1500 ms, the HTTP client's limit at 10 s. That way it is the callback's own context that ends
  // first.
  client->SetCallbackTimeout(300ms);
  Login l = start();
  std::string back = idp.Authorize(l.providerURL);
  // The passing of time is the point here: the token endpoint answers after
  // the callback's deadline (the outgoing client would wait 10 s).
  idp.SetFaults({.delay = 1500ms, .slow_path = "/token"});
  auto w = callback(back, cookieHeader(l.cookies));
  EXPECT_EQ(w.Status(), 403);
  ASSERT_EQ(mgmt->denied.size(), 1u) << logText();
  EXPECT_EQ(mgmt->denied[0].reason, deny::Reason::ClientRejected);
  EXPECT_EQ(mgmt->denied[0].retry, deny::Retry::Later);
  // The denial did arrive, as the size check above shows, and its context was still live at that
  // moment.
  EXPECT_EQ(mgmt->deniedWithEndedContext, 0);
  EXPECT_THAT(logText(), HasSubstr("failed to exchange token"));
}

// While one callback of a login waits for a slow token endpoint, another
// one of the same state is answered at once instead of waiting too; other
// logins are not held up.
TEST_F(LoginTest, OneCallbackOfAStateInFlight) {
  build();
  Login l = start();
  std::string back = idp.Authorize(l.providerURL);
  st.Client.CID = 8;
  Login other = start();
  // Approved before the delay is set, so that the whole wait falls on the token requests of the
  // callbacks.
  std::string otherBack = idp.Authorize(other.providerURL);
  // The passing of time is the point here: it keeps the first callback in
  // flight while the others arrive.
  idp.SetFaults({.delay = 1500ms, .slow_path = "/token"});
  // The lambda refers to local variables. If an ASSERT below returns early, the destructor of the
  // future from std::async waits for the callback, so these variables outlive it.
  auto first = std::async(std::launch::async, [&] { return callback(back, cookieHeader(l.cookies)); });
  auto tokenRequests = [&] {
    size_t n = 0;
    for (const auto& req : idp.EndpointRequests()) n += req.path == "/token" ? 1 : 0;
    return n;
  };
  // Polls until the provider has seen the token request, because a sleep of set length could let
  // the second callback overtake the first. The limit of 10 s turns a hang into a failure.
  for (auto until = std::chrono::steady_clock::now() + 10s; tokenRequests() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first callback never reached the token endpoint";
    std::this_thread::sleep_for(5ms);
  }
  auto second = callback(back, cookieHeader(l.cookies));
  // 429 and not 400: the state is in use but not decided yet.
  EXPECT_EQ(second.Status(), 429);
  EXPECT_THAT(second.Body(), HasSubstr("Access denied"));
  // The second callback must be turned away before it contacts the provider, so the count stays at
  // the first one's request.
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(callback(otherBack, cookieHeader(other.cookies)).Status(), 200) << logText();

  // get() waits for the other thread, so the management lists may be read without their lock from
  // here on.
  EXPECT_EQ(first.get().Status(), 200) << logText();
  ASSERT_EQ(mgmt->accepted.size(), 2u);
  EXPECT_THAT(mgmt->denied, IsEmpty());
  EXPECT_THAT(logText(), HasSubstr("another callback of this login is in flight"));
}

TEST_F(LoginTest, TokenEndpointRedirectToAnotherHostIsNotFollowed) {
  // Manual endpoints: a token endpoint that sends the code elsewhere.
  testsupport::HTTPServer tokenEndpoint([&](const testsupport::ServerRequest&) {
    // 307 tells a client to repeat the same method and body, so following it would post the
    // authorization code to the other host.
    return testsupport::ServerResponse::Redirect(307, "http://localhost:1/token");
  });
  ASSERT_THAT(conf.OAuth2.Endpoints.Auth.UnmarshalText(idp.URL("/authorize")), IsOk());
  ASSERT_THAT(conf.OAuth2.Endpoints.Token.UnmarshalText(tokenEndpoint.URL("/token")), IsOk());
  conf.OAuth2.Nonce = false;
  build();
  Login l = start();
  ASSERT_EQ(l.start.Status(), 302);
  auto q = queryOf(idp.Authorize(l.providerURL));
  auto w = callback("/cb?state=" + urlEscape(q["state"]) + "&code=" + urlEscape(q["code"]), cookieHeader(l.cookies));
  EXPECT_EQ(w.Status(), 403);
  ASSERT_EQ(mgmt->denied.size(), 1u);
  EXPECT_THAT(logText(), HasSubstr("oauth2 provider redirect changes host"));
  // One request reached the endpoint: the redirect ends the exchange and is not retried.
  EXPECT_EQ(tokenEndpoint.Requests().size(), 1u);
}

// The value of a hidden field of the confirmation page.
std::string formField(std::string_view page, std::string_view name) {
  // Looks for the literal text name="x" value=", so the template must keep the two attributes next
  // to each other in this order. The result is everything up to the next quote, with no HTML
  // unescaping; a page without the field gives an empty string.
  std::string marker = "name=\"" + std::string(name) + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string_view::npos) return "";
  at += marker.size();
  return std::string(page.substr(at, page.find('"', at) - at));
}

// Posts the confirmation form the way the page would, from the foreign address 10.9.9.9. With
// empty cookies no Cookie header is added, which the table of refusals uses.
httpserver::BufferedResponse confirm(Client& client, std::string_view state, std::string_view value,
                                     const std::string& cookies) {
  httpserver::Request r = get("/vpn/oauth2/confirm", "10.9.9.9:4000");
  r.method = "POST";
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  if (!cookies.empty()) r.header.Add("Cookie", cookies);
  r.body = "state=" + urlEscape(state) + "&confirm=" + urlEscape(value);
  httpserver::BufferedResponse w;
  client.OAuth2Confirm(w, r);
  return w;
}

// A browser elsewhere than the VPN client (someone sent the link) first sees
// what it would authorise; only the page's own POST, from the browser that
// got the page, once, goes on to the provider.
TEST_F(LoginTest, ForeignBrowserConfirmsBeforeTheProvider) {
  build();
  Login l = start("10.9.9.9:4000");
  ASSERT_EQ(l.start.Status(), 200) << logText();
  EXPECT_TRUE(l.start.Headers().Get("Location").empty());
  std::string page(l.start.Body());
  EXPECT_THAT(page, HasSubstr("Confirm the VPN login"));
  EXPECT_THAT(page, HasSubstr("<dd>alice</dd>"));
  EXPECT_THAT(page, HasSubstr("<dd>10.0.0.1</dd>"));
  EXPECT_THAT(page, ::testing::ContainsRegex("<dd>20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]+Z</dd>"));
  EXPECT_THAT(page, Not(HasSubstr("window.close")));
  EXPECT_EQ(formField(page, "state"), l.rawState);
  std::string value = formField(page, "confirm");
  ASSERT_EQ(value.size(), 22u);
  // One cookie, for the confirmation. The state and pkce cookies are first handed out with the
  // answer to the POST, and the callback at the end uses those.
  ASSERT_EQ(l.cookies.size(), 1u);
  EXPECT_THAT(l.cookies[0], StartsWith("confirm="));
  const std::string cookie = cookieHeader(l.cookies);

  // The link opened once more: the newer page's value replaces the first.
  httpserver::BufferedResponse latest;
  client->OAuth2Start(latest, get("/vpn/oauth2/start?state=" + urlEscape(l.rawState), "10.9.9.9:4000"));
  ASSERT_EQ(latest.Status(), 200);
  std::string latestValue = formField(latest.Body(), "confirm");
  ASSERT_NE(latestValue, value);
  const std::string latestCookie = cookieHeader(latest.Headers().Values("Set-Cookie"));
  st.Client.CID = 8;
  Login otherState = start("10.9.9.9:4000");

  // The rows are posted with the state of the first login. They differ from the pair that is
  // accepted later, latestValue with latestCookie, in the value, the cookie or both. The last two
  // use pairs that match each other but belong to a replaced page and to another login.
  const struct {
    std::string name;
    std::string value, cookies;
  } refused[] = {
      {"no value", "", latestCookie},
      {"no cookie", latestValue, ""},
      {"cookie of another page", latestValue, cookie},
      {"an older page of the link", value, cookie},
      {"value and cookie of another login", formField(otherState.start.Body(), "confirm"),
       cookieHeader(otherState.cookies)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto w = confirm(*client, l.rawState, c.value, c.cookies);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_THAT(w.Body(), HasSubstr("Access denied"));
    EXPECT_TRUE(w.Headers().Get("Location").empty());
  }

  // Succeeds after five refusals, so a refused attempt must not use up the pending value.
  auto w = confirm(*client, l.rawState, latestValue, latestCookie);
  // 303 makes the browser continue with a GET, so the form body is not posted on to the provider.
  ASSERT_EQ(w.Status(), 303) << logText();
  EXPECT_THAT(w.Headers().Get("Location"), StartsWith(idp.URL("/authorize?")));
  auto again = confirm(*client, l.rawState, latestValue, latestCookie);
  EXPECT_EQ(again.Status(), 403);  // the value is single use
  EXPECT_THAT(logText(), HasSubstr("confirmation value unknown or used"));

  std::vector<std::string> cookies = w.Headers().Values("Set-Cookie");
  auto done = callback(idp.Authorize(w.Headers().Get("Location")), cookieHeader(cookies));
  EXPECT_EQ(done.Status(), 200) << logText();
  ASSERT_EQ(mgmt->accepted.size(), 1u);
  // The fixture's state has CID 8 by now. Getting 7 shows that the client is taken from the sealed
  // state.
  EXPECT_EQ(mgmt->accepted[0].client.CID, 7u);
  EXPECT_THAT(mgmt->denied, IsEmpty());
}

// An operator's template without the confirmation form would leave those
// users stuck: the start-up says so, unless confirmations are off.
TEST_F(LoginTest, TemplateWithoutTheConfirmationFormIsReported) {
  const std::string warning = "http.template renders no login confirmation form";
  build();  // the built-in page has it
  EXPECT_THAT(logText(), Not(HasSubstr(warning)));
  // The process ID keeps test processes that run at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / fmt::format("lantora-page-{}.html", ::getpid());
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before UnmarshalText reads it.
  std::ofstream(path) << "<html><body><h1>{{ .title }}</h1><p>{{ .message }}</p></body></html>\n";
  ASSERT_THAT(conf.HTTP.Template.UnmarshalText(path.string()), IsOk());
  // Removed before build(), which relies on UnmarshalText having read the template already.
  std::filesystem::remove(path);
  // The log carries over from one build() to the next, so the number of occurrences is compared. A
  // count that stays at 1 after the last build shows that confirmations set to Never add no second
  // warning.
  auto count = [&] {
    size_t n = 0;
    std::string text = logText();
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
    return n;
  };
  build();
  EXPECT_EQ(count(), 1u);
  conf.HTTP.ConfirmLogin = config::types::ConfirmLogin::Never;
  build();
  EXPECT_EQ(count(), 1u);
}

TEST_F(LoginTest, ConfirmationFollowsTheSetting) {
  const struct {
    config::types::ConfirmLogin setting;
    std::string remote;
    int status;
  } cases[] = {
      {config::types::ConfirmLogin::Auto, "10.0.0.1:40000", 302},
      {config::types::ConfirmLogin::Auto, "10.9.9.9:4000", 200},
      {config::types::ConfirmLogin::Always, "10.0.0.1:40000", 200},
      {config::types::ConfirmLogin::Never, "10.9.9.9:4000", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(config::types::String(c.setting) + " from " + c.remote);
    Scenario t;
    t.conf.HTTP.ConfirmLogin = c.setting;
    t.build();
    Login l = t.start(c.remote);
    EXPECT_EQ(l.start.Status(), c.status);
    EXPECT_EQ(l.start.Body().find("name=\"confirm\"") != std::string::npos, c.status == 200);
  }
}

TEST(AuthorizeParams, FirstValueOfEachKeyAndMalformedEscapes) {
  // The second prompt is dropped and login stays, '+' decodes to a space, and a key with nothing
  // after '=' is kept with an empty value.
  auto p = getAuthorizeParams("prompt=login&acr_values=a+b&prompt=none&empty=");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(*p, (AuthorizeParams{{"prompt", "login"}, {"acr_values", "a b"}, {"empty", ""}}));
  EXPECT_THAT(getAuthorizeParams(""), IsOk());
  // %zz is not hexadecimal and %4 below is cut short. Either one fails the whole setting, and the
  // error quotes the text as it was configured.
  EXPECT_THAT(getAuthorizeParams("a=%zz"), HasErrorText(StartsWith("unable to parse 'a=%zz': ")));
  EXPECT_THAT(getAuthorizeParams("a=%4"), HasErrorText(StartsWith("unable to parse 'a=%4': ")));
}

TEST(CookieAttributes, FollowTheBaseURL) {
  config::Config conf = config::Default();
  ASSERT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://vpn.example:8080/base"), IsOk());
  auto o = cookieOptions(conf, conf.OpenVPN.AuthPendingTimeout);
  EXPECT_EQ(o.path, "/base/oauth2/");
  // The port is left out, as cookies do not distinguish ports; it stays in the redirect URL below.
  EXPECT_EQ(o.domain, "vpn.example");
  EXPECT_FALSE(o.secure);
  EXPECT_TRUE(o.http_only);
  // The provider's redirect is a cross-site navigation by GET. Browsers send Lax cookies with it,
  // whereas Strict ones would be missing from the callback.
  EXPECT_EQ(o.same_site, platform::oidc::SameSite::Lax);
  EXPECT_EQ(o.max_age, 185s);
  EXPECT_EQ(redirectURL(conf), "http://vpn.example:8080/base/oauth2/callback");
  // A base URL whose path is just "/" must not produce a double slash when the callback path is
  // joined.
  ASSERT_THAT(conf.HTTP.BaseURL.UnmarshalText("https://vpn.example/"), IsOk());
  o = cookieOptions(conf, conf.OpenVPN.AuthPendingTimeout);
  EXPECT_EQ(o.path, "/oauth2/");
  EXPECT_TRUE(o.secure);
  EXPECT_EQ(redirectURL(conf), "https://vpn.example/oauth2/callback");

  // IP literals: host-only cookies, which browsers keep.
  for (const char* literal : {"http://[::1]:9000", "http://127.0.0.1:9000/vpn", "https://[2001:db8::1]/"}) {
    SCOPED_TRACE(literal);
    ASSERT_THAT(conf.HTTP.BaseURL.UnmarshalText(literal), IsOk());
    o = cookieOptions(conf, conf.OpenVPN.AuthPendingTimeout);
    EXPECT_EQ(o.domain, "");
    auto handler = platform::oidc::CookieHandler::New(kSecret, o);
    ASSERT_THAT(handler, IsOk());
    auto header = (*handler)->SetCookie("state", "x");
    ASSERT_THAT(header, IsOk());
    // Checks the finished header as well, because an empty domain has to leave the attribute out
    // and not write it without a value.
    EXPECT_THAT(*header, Not(HasSubstr("Domain")));
  }
}

TEST(Nonce, FreshHexPerState) {
  auto a = newNonce();
  auto b = newNonce();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 16 random bytes are too unlikely to make this comparison unreliable.
  EXPECT_NE(*a, *b);
}

TEST(ForwardedChain, WalksFromTheRightWhileHopsAreTrusted) {
  // The second entry has spaces around it and must still match; the third is no prefix and must be
  // skipped without spoiling the rest.
  const std::vector<std::string> trusted = {"10.0.0.0/8", " 192.168.1.1/32 ", "not-a-prefix"};
  EXPECT_EQ(
      clientIPFromForwardedChain("192.168.1.1", std::vector<std::string>{"1.1.1.1, 10.0.0.5", "10.0.0.6"}, trusted),
      "1.1.1.1");
  EXPECT_EQ(clientIPFromForwardedChain("192.168.1.1", std::vector<std::string>{"1.1.1.1, 2.2.2.2"},
                                       std::vector<std::string>{"192.168.1.0/24"}),
            "2.2.2.2");
  // Empty hops leave the current address; the leftmost is returned untested.
  EXPECT_EQ(clientIPFromForwardedChain("10.0.0.1", std::vector<std::string>{"3.3.3.3,, 10.0.0.9 ,"}, trusted),
            "3.3.3.3");
  // An IPv4 address written in its IPv6-mapped form has to match IPv4 prefixes too.
  EXPECT_TRUE(addrTrustedProxy("::ffff:10.1.2.3", trusted));
  EXPECT_FALSE(addrTrustedProxy("11.0.0.1", trusted));
  EXPECT_FALSE(addrTrustedProxy("garbage", trusted));
  EXPECT_FALSE(addrTrustedProxy("10.0.0.1", {}));
  EXPECT_TRUE(addrTrustedProxy("fd00::5", std::vector<std::string>{"fd00::/8"}));
}

TEST(ForwardedChain, ProxyHeadersCountOnlyFromTrustedProxiesWhenEnabled) {
  config::Config conf = config::Default();
  conf.HTTP.TrustedProxies = {"127.0.0.1/32"};
  state::State st;
  st.IPAddr = "1.1.1.1";
  auto r = get("/", "127.0.0.1:5000");
  r.header.Add("X-Forwarded-For", "1.1.1.1");
  EXPECT_THAT(checkClientIPAddr(r, st, conf), ErrorIs(ErrClientRejected()));  // proxy headers off
  conf.HTTP.EnableProxyHeaders = true;
  EXPECT_THAT(checkClientIPAddr(r, st, conf), IsOk());
  r.remoteAddr = "127.0.0.2:5000";  // not a trusted proxy
  EXPECT_THAT(checkClientIPAddr(r, st, conf), ErrorIs(ErrClientRejected()));
  // The brackets belong to the host and port notation and must be gone before the comparison with
  // "::1".
  r.remoteAddr = "[::1]:5000";
  st.IPAddr = "::1";
  EXPECT_THAT(checkClientIPAddr(r, st, conf), IsOk());
  r.remoteAddr = "::1";
  auto err = checkClientIPAddr(r, st, conf);
  EXPECT_THAT(err, HasErrorText(StartsWith("unable to split remote address ::1: ")));
  // A remote address that cannot be split must stay distinguishable from a mismatch, since the
  // start handler answers the one with 500 and the other with 403.
  EXPECT_FALSE(Is(err.error(), ErrClientRejected()));
}

TEST(ProviderErrors, RedirectURIRefusals) {
  // The match ignores case and, as the next line shows, accepts a space in place of the
  // underscore.
  EXPECT_TRUE(redirectURIRefused("invalid_request", "The Redirect_URI is not registered"));
  EXPECT_TRUE(redirectURIRefused("invalid_request", "unknown redirect uri"));
  // The code names the redirect URI itself, so an empty description is enough.
  EXPECT_TRUE(redirectURIRefused("redirect_uri_mismatch", ""));
  EXPECT_FALSE(redirectURIRefused("invalid_request", "missing response_type"));
  // The description counts only together with invalid_request; another code that happens to
  // mention redirect_uri is an ordinary refusal.
  EXPECT_FALSE(redirectURIRefused("access_denied", "user refused to share its redirect_uri"));
}

TEST(ErrorID, DiffersPerInstantAndIsHexSHA256) {
  auto t = std::chrono::system_clock::now();
  std::string a = errorID(t);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One nanosecond is enough because the hashed text carries nanoseconds. The call compiles where
  // system_clock ticks in nanoseconds, as in libstdc++.
  EXPECT_NE(a, errorID(t + 1ns));
  EXPECT_EQ(a, errorID(t));
}

TEST(ClientConfigNames, Validation) {
  EXPECT_THAT(validateClientConfigNames({"a", "sub/b"}), IsOk());
  EXPECT_THAT(validateClientConfigNames({}), IsOk());
  EXPECT_THAT(validateClientConfigNames({""}), HasErrorText("invalid claim type: client config name is empty"));
  // Refused although the path would resolve to "b" inside the directory. The message shows the
  // name with the .conf suffix added.
  EXPECT_THAT(validateClientConfigNames({"a/../b"}),
              HasErrorText("invalid claim type: invalid client config path \"a/../b.conf\""));
  EXPECT_THAT(validateClientConfigNames({"<b>"}),
              HasErrorText("invalid claim type: unsafe client config name \"<b>\""));
  // Well-formed UTF-8 alone does not make a name acceptable: this one is valid but unsafe, while
  // the letter outside ASCII on the next line passes.
  EXPECT_TRUE(clientConfigNameUnsafe("a\xc2\x85"));
  EXPECT_FALSE(clientConfigNameUnsafe("gr\xc3\xbcn"));
}

TEST(ClientConfigNames, MalformedUTF8IsRefusedWithItsOffset) {
  // The rows for the highest code point and for the one just above it pin the upper limit from
  // both sides; the surrogate rows do the same for the ends of that range.
  struct Case {
    const char* name;
    std::string value;
    // Position of the first byte of the faulty sequence, not of the byte where decoding gave up:
    // in "ok" followed by a cut sequence it is 2, where the lead byte stands.
    size_t offset;  // SIZE_MAX: valid
  } cases[] = {
      {"two, three and four bytes", "gr\xc3\xbcn-\xe2\x82\xac-\xf0\x9f\x94\x92", SIZE_MAX},
      {"highest code point", "x\xf4\x8f\xbf\xbf", SIZE_MAX},
      {"overlong slash", "a\xc0\xaf", 1},
      {"overlong two-byte form", "ab\xc1\xbf", 2},
      {"overlong three-byte form", "\xe0\x80\xaf", 0},
      {"overlong four-byte form", "abc\xf0\x82\x82\xac", 3},
      {"high surrogate", "x\xed\xa0\x80", 1},
      {"low surrogate", "x\xed\xbf\xbf", 1},
      {"above U+10FFFF", "xy\xf4\x90\x80\x80", 2},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
      {"lone continuation byte", "ok\x80", 2},
      {"cut sequence", "ok\xe2\x82", 2},
      {"second name", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = {c.value};
    // An empty value marks the row that needs two names. Its offset of 1 counts within "b\xff", so
    // offsets start anew for each name and do not run across the list.
    if (c.value.empty()) names = {"fine", "b\xff"};
    auto got = validateClientConfigNames(names);
    if (c.offset == SIZE_MAX) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    // The message is matched in two parts because the quoted name, which differs from row to row,
    // stands between them.
    EXPECT_THAT(got, HasErrorText(::testing::HasSubstr(fmt::format("is not valid UTF-8 at byte offset {}", c.offset))));
    EXPECT_THAT(got, HasErrorText(::testing::StartsWith("invalid claim type: client config name \"")));
  }
}

}  // namespace
}  // namespace lantora::oauth2
