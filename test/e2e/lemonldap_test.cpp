// End to end against a second real provider, LemonLDAP::NG (Debian's
// portal behind nginx), in the network namespace of the OpenVPN pair with
// the daemons and the browser: admission and refusal by group, a CEL rule
// on the claims it emits, groups only in its user-info answer, silent
// re-authentication from its offline refresh tokens, and a key rotation at
// the provider under a connected client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "test/e2e/lemonldap.h"
#include "test/e2e/peers.h"
#include "test/support/matchers/matchers.h"

namespace lantora::e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using testsupport::OpenVPNClient;

// Ports inside the namespace, where nothing else listens.
constexpr int kProviderPort = 8180;
constexpr int kDaemonPort = 9180;
constexpr std::string_view kSilentReAuth = "successful authenticate via refresh token";

// Claims in the ID token (and in user-info), or only in user-info.
const LemonLDAPClient kClient{.id = "lantora-vpn", .secret = "e2e-lemonldap-secret-0123456789abcdef"};
const LemonLDAPClient kUserInfoClient{
    .id = "lantora-vpn-userinfo", .secret = "e2e-lemonldap-secret-fedcba9876543210", .claimsInIDToken = false};
// With LemonLDAP::NG's default ID-token algorithm.
const LemonLDAPClient kHMACClient{
    .id = "lantora-vpn-hs512", .secret = "e2e-lemonldap-secret-0011223344556677", .signAlg = "HS512"};

// The OpenVPN pair (management on the namespace's loopback TCP port, with
// a password), the provider and the browser: started by the first scenario,
// kept for the others.
struct Shared {
  std::unique_ptr<testsupport::OpenVPNHarness> openvpn;
  std::unique_ptr<LemonLDAP> provider;
  std::unique_ptr<Browser> browser;
  Status started;
};
Shared* shared = nullptr;

class SharedPeers : public ::testing::Environment {
 public:
  void TearDown() override {
    if (shared == nullptr) return;
    shared->browser.reset();
    shared->provider.reset();
    shared->openvpn.reset();
  }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedPeers);

Status startShared(Shared& s) {
  auto openvpn =
      testsupport::OpenVPNHarness::Start({.managementPassword = "e2e-management-password", .managementTCPPort = 7505});
  if (!openvpn) return Fail("start the OpenVPN server: {}", openvpn.error());
  s.openvpn = std::move(*openvpn);
  const int ns = s.openvpn->NamespaceFd();
  std::vector<LemonLDAPClient> clients = {kClient, kUserInfoClient, kHMACClient};
  for (auto& c : clients) c.redirectURIs = {fmt::format("http://127.0.0.1:{}/oauth2/callback", kDaemonPort)};
  auto provider = LemonLDAP::Start(ns, kProviderPort, clients);
  if (!provider) return Fail("start LemonLDAP::NG: {}", provider.error());
  s.provider = std::move(*provider);
  auto browser = Browser::Start(s.openvpn->Dir(), ns);
  if (!browser) return Fail("start the browser: {}", browser.error());
  s.browser = std::move(*browser);
  const std::string dir = s.openvpn->Dir();
  for (const auto& [file, text] : {std::pair<std::string, std::string>{"llng-client.secret", kClient.secret},
                                   {"llng-userinfo-client.secret", kUserInfoClient.secret},
                                   {"llng-hs512-client.secret", kHMACClient.secret},
                                   {"http.secret", "e2e-http-secret-0123456789abcdef"},
                                   {"management.password", s.openvpn->ManagementPassword()}}) {
    std::ofstream out(dir + "/" + file, std::ios::trunc);
    out << text;
    if (!out) return Fail("write {}", file);
  }
  return {};
}

struct DaemonSettings {
  const LemonLDAPClient* client = &kClient;
  std::vector<std::string> options{};
  // Another port makes a redirect URI the provider does not know.
  int port = kDaemonPort;
  // A private key (private_key_jwt) in place of the client secret.
  bool privateKey = false;
};

class LemonLDAPLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::OpenVPNUnavailable() || PeersUnavailable() || LemonLDAPUnavailable()) return;
    if (shared == nullptr) {
      shared = new Shared();
      shared->started = InstallNodeModules();
      if (shared->started) shared->started = startShared(*shared);
    }
  }

  void SetUp() override {
    if (auto why = testsupport::OpenVPNUnavailable()) GTEST_SKIP() << *why;
    if (auto why = PeersUnavailable()) GTEST_SKIP() << *why;
    if (auto why = LemonLDAPUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(shared, nullptr);
    ASSERT_THAT(shared->started, IsOk());
  }

  void TearDown() override {
    for (auto* client : clients_) client->Stop();
    if (daemon_) {
      auto exit = daemon_->Stop();
      EXPECT_THAT(exit, IsOk());
      if (exit) {
        EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << TailOf(daemon_->LogPath());
      }
    }
  }

  Status StartDaemon(const DaemonSettings& settings) {
    static int daemons = 0;
    const std::string dir = shared->openvpn->Dir();
    const std::string secretFile = settings.client == &kUserInfoClient ? "llng-userinfo-client.secret"
                                   : settings.client == &kHMACClient   ? "llng-hs512-client.secret"
                                                                       : "llng-client.secret";
    std::string credential = fmt::format("    secret: file://{}/{}\n", dir, secretFile);
    if (settings.privateKey) {
      auto key = GenerateKey(dir, "llng-client", "EC");
      if (!key) return std::unexpected(key.error());
      credential = fmt::format("    private-key: file://{}\n", key->privateKey);
    }
    const std::string yaml = fmt::format(
        "http:\n"
        "  baseurl: http://127.0.0.1:{port}/\n"
        "  listen: 127.0.0.1:{port}\n"
        "  secret: file://{dir}/http.secret\n"
        "log:\n"
        "  level: debug\n"
        "  format: console\n"
        "oauth2:\n"
        "  issuer: {issuer}\n"
        "  client:\n"
        "    id: {id}\n"
        "{credential}"
        "openvpn:\n"
        "  addr: {addr}\n"
        "  password: file://{dir}/management.password\n",
        fmt::arg("port", settings.port), fmt::arg("dir", dir), fmt::arg("issuer", shared->provider->Issuer()),
        fmt::arg("id", settings.client->id), fmt::arg("credential", credential),
        fmt::arg("addr", shared->openvpn->ManagementAddress()));
    auto daemon = Lantora::Start(dir, fmt::format("lantora-llng-{}", ++daemons), yaml, settings.options,
                                 shared->openvpn->NamespaceFd());
    if (!daemon) return Fail("{}\n{}", daemon.error(), Logs());
    daemon_ = std::move(*daemon);
    return {};
  }

  Result<OpenVPNClient*> StartClient(std::vector<std::string> extraConfig = {}) {
    static int devices = 0;
    auto client = shared->openvpn->StartClient(
        {.commonName = fmt::format("llng-laptop-{}", ++devices), .extraConfig = std::move(extraConfig)});
    if (client) clients_.push_back(*client);
    return client;
  }

  // The Demo backend's password is the user's name.
  Result<BrowserResult> SignIn(OpenVPNClient& client, const std::string& user) {
    auto url = client.WaitForWebAuthURL(30s);
    if (!url) return Fail("the VPN client got no WEB_AUTH URL: {}", url.error());
    return shared->browser->SignIn(*url, user, user);
  }

  Status SignInAndConnect(OpenVPNClient& client, const std::string& user) {
    auto page = SignIn(client, user);
    if (!page) return std::unexpected(page.error());
    if (page->title != "Access granted") {
      return Fail("{} was not granted access: {:?} (HTTP {})", user, page->title, page->callbackStatus);
    }
    return client.WaitForConnected(30s);
  }

  // Refused: the error page, and AUTH_FAILED at the VPN client.
  void ExpectRefused(OpenVPNClient& client, const std::string& user) {
    auto page = SignIn(client, user);
    ASSERT_THAT(page, IsOk()) << Logs(&client);
    EXPECT_EQ(page->title, "Access denied") << Logs(&client);
    EXPECT_EQ(page->callbackStatus, 403) << Logs(&client);
    EXPECT_THAT(client.WaitForAuthFailed(30s), IsOk()) << Logs(&client);
  }

  // Connected: its tunnel is up, and the server lists it.
  void ExpectConnected(OpenVPNClient& client) {
    EXPECT_TRUE(client.Running()) << Logs(&client);
    ASSERT_THAT(WaitForLogLine(client.LogPath(), "Initialization Sequence Completed", 30s, client.Pid(),
                               "the tunnel of " + client.CommonName()),
                IsOk())
        << Logs(&client);
    EXPECT_THAT(shared->openvpn->WaitForClientConnected(client.CommonName(), 10s), IsOk()) << Logs(&client);
  }

  std::string Logs(const OpenVPNClient* client = nullptr) const {
    std::string out;
    if (daemon_) out += "--- lantora:\n" + TailOf(daemon_->LogPath(), 40);
    if (shared && shared->provider) out += "--- LemonLDAP::NG:\n" + TailOf(shared->provider->LogPath(), 20);
    if (shared && shared->openvpn) out += "--- OpenVPN server:\n" + TailOf(shared->openvpn->Dir() + "/server.log", 15);
    if (shared && shared->browser) out += "--- browser:\n" + TailOf(shared->browser->LogPath(), 10);
    if (client != nullptr) out += "--- OpenVPN client:\n" + TailOf(client->LogPath(), 15);
    return out;
  }

  std::unique_ptr<Lantora> daemon_;
  std::vector<OpenVPNClient*> clients_;
};

// LemonLDAP::NG grants offline_access (a refresh token) only to a request
// with prompt=consent, or to a client whose consent it bypasses.
std::vector<std::string> RefreshOptions() {
  return {"--oauth2.validate.groups=vpn-users", "--oauth2.refresh.enabled",
          "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc", "--oauth2.authorize-params=prompt=consent"};
}

// A member of the required group signs in through the portal's own login
// and consent pages; the client secret authenticates lantora. The "groups"
// claim arrives as a list.
TEST_F(LemonLDAPLogin, GroupMemberIsAdmittedWithAClientSecret) {
  ASSERT_THAT(StartDaemon({.options = {"--oauth2.validate.groups=vpn-users"}}), IsOk());
  auto client = StartClient();
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "dwho"), IsOk()) << Logs(*client);
  ExpectConnected(**client);
}

TEST_F(LemonLDAPLogin, UserOutsideTheGroupIsRefused) {
  ASSERT_THAT(StartDaemon({.options = {"--oauth2.validate.groups=vpn-users"}}), IsOk());
  auto client = StartClient();
  ASSERT_THAT(client, IsOk()) << Logs();
  ExpectRefused(**client, "rtyler");
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "missing required group", 10s, daemon_->Pid(), "the refusal"), IsOk());
}

// A rule on claims LemonLDAP::NG puts into every ID token: "azp" (the
// client) and "acr" ("loa-" and the authentication level), and on one it
// leaves out.
TEST_F(LemonLDAPLogin, CELRuleOnTheClaimsItEmits) {
  // It never sends "sid" (so session-level revocation cannot name one
  // device): the rule checks that too.
  ASSERT_THAT(StartDaemon({.options = {R"(--oauth2.validate.expression=token.claims.azp == "lantora-vpn" && )"
                                       R"(token.claims.acr.startsWith("loa-") && token.claims.acr != "loa-5" && )"
                                       R"(!has(token.claims.sid))"}}),
              IsOk());
  auto admitted = StartClient();
  ASSERT_THAT(admitted, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**admitted, "msmith"), IsOk()) << Logs(*admitted);
  (*admitted)->Stop();
  ASSERT_THAT(daemon_->Stop(), IsOk());
  daemon_.reset();

  // The Demo backend authenticates at level 1: a rule that wants 5 refuses.
  ASSERT_THAT(StartDaemon({.options = {R"(--oauth2.validate.expression=token.claims.acr == "loa-5")"}}), IsOk());
  auto refused = StartClient();
  ASSERT_THAT(refused, IsOk()) << Logs();
  ExpectRefused(**refused, "msmith");
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "cel validation failed", 10s, daemon_->Pid(), "the CEL refusal"),
              IsOk());
}

// The client whose ID tokens carry no user claims: groups come from the
// user-info answer, under the name oauth2.groups-claim gives, and there as
// a single string ("memberOf": "vpn-users"), which is a list of one.
TEST_F(LemonLDAPLogin, GroupsOnlyInUserInfoUnderTheConfiguredName) {
  ASSERT_THAT(StartDaemon({.client = &kUserInfoClient,
                           .options = {"--oauth2.user-info", "--oauth2.groups-claim=memberOf",
                                       "--oauth2.validate.groups=vpn-users"}}),
              IsOk());
  auto member = StartClient();
  ASSERT_THAT(member, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**member, "dwho"), IsOk()) << Logs(*member);
  // Whose single value is another group.
  auto other = StartClient();
  ASSERT_THAT(other, IsOk()) << Logs();
  ExpectRefused(**other, "rtyler");
}

// LemonLDAP::NG checks the redirect URI only after the user signed in: the
// user gets its error page ("Unauthorized URL"), the VPN client no answer.
TEST_F(LemonLDAPLogin, UnknownRedirectURIIsRefusedAfterTheSignIn) {
  ASSERT_THAT(StartDaemon({.port = kDaemonPort + 1}), IsOk());
  auto client = StartClient();
  ASSERT_THAT(client, IsOk()) << Logs();
  auto page = SignIn(**client, "dwho");
  ASSERT_FALSE(page) << "signed in through an unknown redirect URI\n" << Logs(*client);
  EXPECT_THAT(page.error().Text(), HasSubstr("the provider refused the sign-in")) << Logs(*client);
  EXPECT_THAT(
      WaitForLogLine(shared->provider->LogPath(),
                     fmt::format("Redirect URI http://127.0.0.1:{}/oauth2/callback not allowed", kDaemonPort + 1), 10s,
                     -1, "LemonLDAP::NG refusing the redirect URI"),
      IsOk());
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "successful authorization via oauth2", 0ms, -1, "an admission"),
              ::testing::Not(IsOk()));
}

// LemonLDAP::NG's default ID-token algorithm, HS512, is refused with what to
// change at the provider.
TEST_F(LemonLDAPLogin, HMACSignedIDTokenIsRefusedWithWhatToChange) {
  ASSERT_THAT(StartDaemon({.client = &kHMACClient}), IsOk());
  auto client = StartClient();
  ASSERT_THAT(client, IsOk()) << Logs();
  ExpectRefused(**client, "dwho");
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(),
                             "ID token signed with alg HS512: ID tokens must be signed with an asymmetric algorithm "
                             "(RS*, PS*, ES*, EdDSA); set it at the provider",
                             10s, daemon_->Pid(), "the refusal naming the algorithm"),
              IsOk());
}

// LemonLDAP::NG 2.16 authenticates clients by secret only: a private key
// in lantora's configuration is warned about at start.
TEST_F(LemonLDAPLogin, PrivateKeyWithoutPrivateKeyJWTAtTheProviderWarnsAtStart) {
  ASSERT_THAT(StartDaemon({.privateKey = true}), IsOk());
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(),
                             "oauth2.client.private-key is set, but the provider does not list private_key_jwt in "
                             "token_endpoint_auth_methods_supported (client_secret_post, client_secret_basic)",
                             0ms, -1, "the start-up warning about private_key_jwt"),
              IsOk());
}

// The offline refresh token of the login answers each renegotiation
// without the browser; the client stays connected.
TEST_F(LemonLDAPLogin, RenegotiationsAreAnsweredSilently) {
  ASSERT_THAT(StartDaemon({.options = RefreshOptions()}), IsOk());
  // LemonLDAP::NG publishes no revocation endpoint, which start-up says.
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "the provider has no revocation endpoint", 0ms, -1,
                             "the start-up line about revocation"),
              IsOk());
  auto client = StartClient({"reneg-sec 5"});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "dwho"), IsOk()) << Logs(*client);
  auto renewed = WaitForLogLines(daemon_->LogPath(), std::string(kSilentReAuth), 2, 45s, daemon_->Pid(),
                                 "two silent re-authentications");
  ASSERT_THAT(renewed, IsOk()) << Logs(*client);
  EXPECT_THAT(WaitForLogLines(shared->provider->AccessLogPath(), "POST /oauth2/token", 3, 10s, -1,
                              "the login's code exchange and two refresh grants at LemonLDAP::NG"),
              IsOk());
  EXPECT_THAT(client.value()->WaitFor(">INFOMSG:WEB_AUTH:", 0ms), ::testing::Not(IsOk()))
      << "a second login URL reached the client";
  ExpectConnected(**client);
}

// The provider replaces its only signing key (no overlap) while a client is
// connected: the renegotiation that brings an ID token signed with the new
// key makes lantora fetch the key set again, and the client stays.
TEST_F(LemonLDAPLogin, KeyRotationUnderAConnectedClient) {
  ASSERT_THAT(StartDaemon({.options = RefreshOptions()}), IsOk());
  auto client = StartClient({"reneg-sec 5"});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "dwho"), IsOk()) << Logs(*client);
  const std::string before = shared->provider->KeyID();
  ASSERT_THAT(shared->provider->RotateKey(), IsOk()) << Logs(*client);
  ASSERT_NE(shared->provider->KeyID(), before);
  // Counted once the new key is published. From here on only lantora asks
  // for the key set, and only for a key it does not know: LemonLDAP::NG's
  // answer names no lifetime, so the login's set is kept for 15 minutes.
  const std::string access = shared->provider->AccessLogPath();
  auto published = WaitForLogLines(access, "GET /oauth2/jwks", 0, 0ms, -1, "key-set fetches");
  ASSERT_THAT(published, IsOk());

  // Renegotiations come every 5 s from the connection on, so one may have
  // been answered with the old key before the rotation was in force: the
  // point is the one whose ID token names the new key.
  auto fetched =
      WaitForLogLines(access, "GET /oauth2/jwks", published->size() + 1, 45s, -1, "lantora fetching the new key set");
  ASSERT_THAT(fetched, IsOk()) << Logs(*client);
  EXPECT_THAT(fetched->back(), HasSubstr("\"lantora\"")) << "another client fetched the key set";
  // OpenVPN renegotiates a client's key one at a time: the renegotiation
  // that fetched is the last one begun, and its answer is the point.
  auto begun = WaitForLogLines(daemon_->LogPath(), "initiate non-interactive authentication via refresh token", 1, 0ms,
                               daemon_->Pid(), "a renegotiation");
  ASSERT_THAT(begun, IsOk()) << Logs(*client);
  auto renewed = WaitForLogLines(daemon_->LogPath(), std::string(kSilentReAuth), begun->size(), 30s, daemon_->Pid(),
                                 "the silent re-authentication with the new key");
  const auto refusals = WaitForLogLines(daemon_->LogPath(), "error refreshing client auth", 0, 0ms, -1, "refusals");
  ASSERT_THAT(renewed, IsOk()) << (refusals && !refusals->empty() ? refusals->front() : "") << "\n" << Logs(*client);
  ExpectConnected(**client);
}

}  // namespace
}  // namespace lantora::e2e
