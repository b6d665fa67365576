// VPN users sign in through the browser, end to end: stock OpenVPN 2.6
// clients get the login URL through a real OpenVPN server, headless Chromium
// opens it and signs in at a real OpenID provider, and lantora admits or
// refuses the waiting client. The server and the provider are shared by the
// scenarios (they keep no state a scenario depends on); each scenario starts
// its own daemon and VPN clients and stops them when it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "test/e2e/matrix.h"
#include "test/support/matchers/matchers.h"

namespace lantora::e2e {
namespace {

namespace fs = std::filesystem;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::OpenVPNClient;

struct Scenario {
  std::string name;
  Server server = Server::UnixSocket;
  DaemonOptions daemon{};
  std::string user{};
  std::string locale = "en-US";
  // Admitted, or refused with this reason, for the cause that lantora logs.
  bool admitted = true;
  std::string reason{};
  std::string cause{};
  // What the result page says, in the browser's language.
  std::string title{};
  std::string message{};
  std::string errorLabel{};
  // The HTTP version the browser spoke with the daemon.
  std::string protocol = "http/1.1";
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

const std::string kGranted = "Access granted";
const std::string kDenied = "Access denied";
const std::string kClose = "You can close this window now.";
const std::string kContact = "Please contact your administrator.";

const Scenario kScenarios[] = {
    {.name = "ClientSecretAdmitsGroupMember",
     .daemon = {.options = {"--oauth2.validate.groups=vpn-users"}},
     .user = "alice",
     .title = kGranted,
     .message = kClose},
    {.name = "UserOutsideRequiredGroupsIsRefused",
     .daemon = {.options = {"--oauth2.validate.groups=vpn-users,admins"}},
     .user = "bob",
     .admitted = false,
     .reason = "client rejected",
     .cause = "missing required group",
     .title = kDenied,
     .message = kContact,
     .errorLabel = "Error ID"},
    {.name = "PrivateKeyJWTAdmitsGroupMember",
     .daemon = {.clientAuth = "private-key", .options = {"--oauth2.validate.groups=vpn-users"}},
     .user = "alice",
     .title = kGranted,
     .message = kClose},
    {.name = "TCPManagementWithPassword",
     .server = Server::TCPWithPassword,
     .user = "alice",
     .title = kGranted,
     .message = kClose},
    {.name = "HTTPSUnderAPathOverHTTP2",
     .daemon = {.tls = true},
     .user = "alice",
     .title = kGranted,
     .message = kClose,
     .protocol = "h2"},
    {.name = "ConfirmedLoginIsGranted",
     .daemon = {.options = {"--http.confirm-login=always"}},
     .user = "alice",
     .title = kGranted,
     .message = kClose},
    // Host-only cookies, which the browser keeps for an IP-literal host; the
    // browser on ::1 is not on the VPN client's address, so it confirms.
    {.name = "IPv6LiteralBaseURL", .daemon = {.ipv6 = true}, .user = "alice", .title = kGranted, .message = kClose},
    {.name = "GrantedPageInGerman",
     .user = "alice",
     .locale = "de-DE",
     .title = "Zugriff gewährt",
     .message = "Sie können dieses Fenster jetzt schließen."},
    {.name = "DeniedPageInFrench",
     .daemon = {.options = {"--oauth2.validate.groups=admins"}},
     .user = "alice",
     .locale = "fr-FR",
     .admitted = false,
     .reason = "client rejected",
     .cause = "missing required group",
     .title = "Accès refusé",
     .message = "Veuillez contacter votre administrateur.",
     .errorLabel = "ID d’erreur"},
};

class BrowserLogin : public Matrix, public ::testing::WithParamInterface<Scenario> {};

TEST_P(BrowserLogin, EndsAtTheVPNClient) {
  const Scenario& sc = GetParam();
  ASSERT_THAT(Start(sc.server, sc.daemon), IsOk());
  auto client = StartClient({.commonName = Name("laptop")});
  ASSERT_THAT(client, IsOk()) << Logs();

  auto url = (*client)->WaitForWebAuthURL(30s);
  ASSERT_THAT(url, IsOk()) << "the VPN client got no WEB_AUTH URL\n" << Logs(*client);
  EXPECT_THAT(*url, StartsWith(peers_->BaseURL(sc.daemon.tls, sc.daemon.ipv6) + "oauth2/start?state="));
  const std::string screenshot = ScreenshotPath(sc.name);
  auto page = peers_->SignIn(*url, sc.user, kUsers.at(sc.user).password,
                             {.locale = sc.locale, .screenshot = screenshot, .ignoreCertificateErrors = sc.daemon.tls});
  ASSERT_THAT(page, IsOk()) << Logs(*client);
  std::cout << "result page of " << sc.name << " (" << sc.locale << "): " << screenshot << "\n";
  RecordProperty("screenshot", screenshot);

  EXPECT_EQ(page->title, sc.title);
  EXPECT_EQ(page->message, sc.message);
  EXPECT_EQ(page->protocol, sc.protocol);
  if (sc.admitted) {
    EXPECT_EQ(page->callbackStatus, 200) << Logs(*client);
    EXPECT_THAT(page->errorID, IsEmpty());
    EXPECT_THAT(WaitForInitialized(**client), IsOk()) << Logs(*client);
    return;
  }
  EXPECT_EQ(page->callbackStatus, 403) << Logs(*client);
  // The line reads "<label>: <64 hex digits>"; the ID leads the operator to
  // the log line.
  const std::string& line = page->errorID;
  ASSERT_THAT(line, StartsWith(sc.errorLabel + ": "));
  const std::string id = line.substr(line.find_last_of(' ') + 1);
  ASSERT_EQ(id.size(), 64u) << line;
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), id, 10s, daemon_->Pid(), "the error ID in lantora's log"), IsOk());
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), sc.cause, 10s, daemon_->Pid(), "lantora logging the cause"), IsOk());
  // The reason of "client-deny" reaches the server's log; the VPN client
  // sees AUTH_FAILED (with the short client reason).
  EXPECT_THAT(WaitForLogLine(peers_->Dir() + "/server.log", "connection rejected: " + sc.reason, 30s, -1,
                             "OpenVPN rejecting the client with \"" + sc.reason + "\""),
              IsOk())
      << Logs(*client);
  EXPECT_THAT((*client)->WaitForAuthFailed(30s), IsOk()) << "the VPN client was not refused\n" << Logs(*client);
}

INSTANTIATE_TEST_SUITE_P(RealPeers, BrowserLogin, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

TEST_F(Matrix, ClientWithoutWebAuthIsRefused) {
  ASSERT_THAT(Start(Server::UnixSocket, {}), IsOk());
  auto client = StartClient({.commonName = Name("legacy"), .webAuth = false});
  ASSERT_THAT(client, IsOk()) << Logs();

  const std::string reason = "OpenVPN Client does not support SSO authentication via webauth";
  EXPECT_THAT(WaitForLogLine(peers_->Dir() + "/server.log", "connection rejected: " + reason, 30s, -1,
                             "OpenVPN rejecting the client without web-auth"),
              IsOk())
      << Logs(*client);
  EXPECT_THAT((*client)->WaitForAuthFailed(30s), IsOk()) << "the VPN client was not refused\n" << Logs(*client);
}

// A user signs in from a second device: the first device's session is
// halted before the second is admitted, and the server lists the user once.
// OpenVPN clients drop a WEB_AUTH line of 256 bytes or more; with a common
// name of 64 characters (the most a certificate holds) the sealed state
// would make the login URL that long, so the client gets the short form and
// the login runs through it.
TEST_F(Matrix, LongestCommonNameGetsAShortLoginURL) {
  ASSERT_THAT(Start(Server::UnixSocket, {}), IsOk());
  std::string name = Name("laptop") + ".";
  name += std::string(64 - name.size(), 'x');
  auto client = StartClient({.commonName = name});
  ASSERT_THAT(client, IsOk()) << Logs();
  auto url = (*client)->WaitForWebAuthURL(30s);
  ASSERT_THAT(url, IsOk()) << "the VPN client got no WEB_AUTH URL\n" << Logs(*client);
  EXPECT_THAT(*url, StartsWith(peers_->BaseURL(false) + "oauth2/start?login="));
  EXPECT_LE(url->size(), 224u);
  auto page = peers_->SignIn(*url, "alice", kUsers.at("alice").password, {});
  ASSERT_THAT(page, IsOk()) << Logs(*client);
  EXPECT_EQ(page->title, kGranted);
  EXPECT_THAT(WaitForInitialized(**client), IsOk()) << Logs(*client);
}

TEST_F(Matrix, OneSessionPerUserHaltsTheFirstDevice) {
  ASSERT_THAT(Start(Server::UnixSocket, {.options = {"--openvpn.enforce-unique-user"}}), IsOk());
  // The server lists the username of the devices' user/password pair.
  const std::string credentials = peers_->Dir() + "/alice.pass";
  {
    std::ofstream out(credentials);
    out << "alice\nunused\n";
  }
  std::vector<OpenVPNClient*> devices;
  for (const char* device : {"laptop", "phone"}) {
    auto client = StartClient({.commonName = Name(device), .extraConfig = {"auth-user-pass " + credentials}});
    ASSERT_THAT(client, IsOk()) << Logs();
    auto page = SignIn(**client, "alice");
    ASSERT_THAT(page, IsOk()) << Logs(*client);
    ASSERT_EQ(page->title, kGranted) << Logs(*client);
    ASSERT_THAT((*client)->WaitForConnected(30s), IsOk()) << Logs(*client);
    devices.push_back(*client);
  }

  EXPECT_THAT(devices[0]->WaitFor(">NOTIFY:info,server-pushed-halt", 30s), IsOk()) << Logs(devices[0]);
  EXPECT_THAT(peers_->OpenVPN().WaitForClientDisconnected(devices[0]->CommonName(), 30s), IsOk()) << Logs();
  auto listed = peers_->OpenVPN().StatusClients();
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> alice;
  for (const auto& c : *listed) {
    if (c.username == "alice") alice.push_back(c.commonName);
  }
  EXPECT_THAT(alice, ElementsAre(devices[1]->CommonName()));
  EXPECT_TRUE(devices[1]->Running());
}

// The daemon offers several client-configuration profiles, the user clicks
// one, and the VPN client receives what that profile's file pushes (and
// nothing of the others).
TEST_F(Matrix, ClickedProfileReachesTheVPNClient) {
  auto peers = SharedPeers::Get(Server::UnixSocket);
  ASSERT_THAT(peers, IsOk());
  const fs::path dir = fs::path((*peers)->Dir()) / "profiles";
  fs::create_directories(dir);
  // Each profile pushes a route of its own.
  const std::map<std::string, std::string> routes = {
      {"alpha", "10.71.0.0"}, {"beta", "10.72.0.0"}, {"gamma", "10.73.0.0"}};
  for (const auto& [name, net] : routes) {
    std::ofstream(dir / (name + ".conf")) << "push \"route " << net << " 255.255.0.0\"\n";
  }
  ASSERT_THAT(Start(Server::UnixSocket,
                    {.options = {"--oauth2.validate.groups=vpn-users", "--openvpn.client-config.enabled=true",
                                 "--openvpn.client-config.strategy=user-selector",
                                 "--openvpn.client-config.path=" + dir.string(),
                                 R"(--openvpn.client-config.expression=["alpha", "beta", "gamma"])"}}),
              IsOk());
  auto client = StartClient({.commonName = Name("laptop")});
  ASSERT_THAT(client, IsOk()) << Logs();

  const std::string screenshot = ScreenshotPath("ProfilePage");
  auto page = SignIn(**client, "alice", {.screenshot = screenshot, .profile = "beta"});
  ASSERT_THAT(page, IsOk()) << Logs(*client);
  RecordProperty("screenshot", screenshot);
  EXPECT_EQ(page->callbackStatus, 200) << Logs(*client);
  EXPECT_THAT(page->profiles, ElementsAre("alpha", "beta", "gamma"));
  EXPECT_EQ(page->submitStatus, 200) << Logs(*client);
  EXPECT_EQ(page->title, kGranted);
  EXPECT_THAT(page->errorID, IsEmpty());

  ASSERT_THAT(WaitForInitialized(**client), IsOk()) << Logs(*client);
  auto pushed = WaitForLogLine((*client)->LogPath(), "PUSH_REPLY", 5s, (*client)->Pid(), "the client's PUSH_REPLY");
  ASSERT_THAT(pushed, IsOk()) << Logs(*client);
  EXPECT_THAT(*pushed, HasSubstr("route 10.72.0.0 255.255.0.0"));
  EXPECT_THAT(*pushed, Not(HasSubstr("route 10.71.0.0")));
  EXPECT_THAT(*pushed, Not(HasSubstr("route 10.73.0.0")));
}

// A monitoring tool on the pass-through socket reads the server's status but
// cannot decide about clients.
TEST_F(Matrix, PassThroughAnswersStatusAndRefusesClientDeny) {
  auto peers = SharedPeers::Get(Server::UnixSocket);
  ASSERT_THAT(peers, IsOk());
  const std::string socket = (*peers)->Dir() + "/pass-through.sock";
  const std::string password = "e2e-pass-through-password";
  ASSERT_THAT(Start(Server::UnixSocket,
                    {.options = {"--openvpn.pass-through.enabled", "--openvpn.pass-through.address=unix://" + socket,
                                 "--openvpn.pass-through.password=" + password,
                                 // admitted without a browser: the tool needs a client to see
                                 "--openvpn.bypass.common-names=kiosk-.*"}}),
              IsOk());
  ASSERT_THAT(WaitForLogLine(daemon_->LogPath(), "start pass-through listener on unix://" + socket, 10s, daemon_->Pid(),
                             "lantora's pass-through listener started"),
              IsOk());
  auto client = StartClient({.commonName = Name("kiosk")});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT((*client)->WaitForConnected(30s), IsOk()) << Logs(*client);

  auto tool = testsupport::ManagementLineClient::Dial(socket, password);
  ASSERT_THAT(tool, IsOk()) << Logs();
  // The server's status-version makes "status" answer in the tabbed form.
  // Clients of earlier scenarios may still be saying goodbye: only this
  // scenario's client counts.
  auto clientID = [&]() -> Result<std::string> {
    auto status = tool->Command("status", 10s);
    if (!status) return std::unexpected(status.error());
    auto clients = testsupport::ParseStatus3(*status);
    if (!clients) return std::unexpected(clients.error());
    for (const auto& c : *clients) {
      if (c.commonName == (*client)->CommonName()) return c.clientID;
    }
    return Fail("status does not list {}:\n{}", (*client)->CommonName(), *status);
  };
  auto before = clientID();
  ASSERT_THAT(before, IsOk()) << Logs();

  auto refused = tool->Command(fmt::format("client-deny {} 0 \"not allowed here\"", *before), 10s);
  ASSERT_THAT(refused, IsOk()) << Logs();
  EXPECT_EQ(*refused, "ERROR: command not allowed");
  // Still listed: the deny never reached the server.
  auto after = clientID();
  ASSERT_THAT(after, IsOk()) << Logs();
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE((*client)->Running());
}

}  // namespace
}  // namespace lantora::e2e

namespace lantora::e2e {
namespace {

// A VPN client without a browser (IV_SSO crtext only) shows the provider's
// verification URL and code; the user confirms it in a browser elsewhere,
// answers the challenge, and the client connects, then renegotiates
// silently from the grant's refresh token. A user outside the required
// group is refused the same way.
TEST_F(Matrix, ClientWithoutBrowserSignsInWithADeviceCode) {
  ASSERT_THAT(Start(Server::UnixSocket, {.options = {"--oauth2.device-authorization.enabled",
                                                     "--oauth2.validate.groups=vpn-users", "--oauth2.refresh.enabled",
                                                     "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc"}}),
              IsOk());
  for (const std::string user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    auto client = StartClient({.commonName = Name("router-" + user),
                               .webAuth = false,
                               .extraConfig = {"setenv IV_SSO crtext", "reneg-sec 5"}});
    ASSERT_THAT(client, IsOk()) << Logs();
    auto text = (*client)->WaitForTextChallenge(30s);
    ASSERT_THAT(text, IsOk()) << "the VPN client got no text challenge\n" << Logs(*client);
    // "Sign in at <verification_uri_complete> and confirm code <user_code>"
    const std::string head = "Sign in at ", middle = " and confirm code ";
    ASSERT_THAT(*text, StartsWith(head));
    const size_t at = text->find(middle);
    ASSERT_NE(at, std::string::npos) << *text;
    const std::string url = text->substr(head.size(), at - head.size());
    const std::string code = text->substr(at + middle.size());
    EXPECT_LT(std::string(">INFOMSG:CR_TEXT:E:").size() + text->size() + 2, 256u);

    auto page = peers_->SignIn(url, user, kUsers.at(user).password, {.device = true});
    ASSERT_THAT(page, IsOk()) << Logs(*client);
    EXPECT_EQ(page->title, "Device signed in");
    EXPECT_EQ(page->message, code);
    // The user presses Enter at the client: it polls at once.
    ASSERT_THAT((*client)->SendCommand("cr-response ZG9uZQ=="), IsOk());
    if (user == "alice") {
      ASSERT_THAT(WaitForInitialized(**client), IsOk()) << Logs(*client);
      EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "successful authenticate via refresh token", 45s, daemon_->Pid(),
                                 "a silent re-authentication of the device client"),
                  IsOk())
          << Logs(*client);
      EXPECT_THAT((*client)->WaitFor(">INFOMSG:CR_TEXT:", 0ms), Not(IsOk())) << "a second challenge reached the client";
    } else {
      EXPECT_THAT(WaitForLogLine(peers_->Dir() + "/server.log", "connection rejected: client rejected", 30s, -1,
                                 "OpenVPN rejecting the user outside the group"),
                  IsOk())
          << Logs(*client);
      EXPECT_THAT((*client)->WaitForAuthFailed(30s), IsOk()) << "the VPN client was not refused\n" << Logs(*client);
    }
  }
}

}  // namespace
}  // namespace lantora::e2e
