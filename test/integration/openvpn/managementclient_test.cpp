// The daemon's management client and pass-through socket against a real
// OpenVPN 2.6 server and real clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/openvpn/client.h"
#include "internal/openvpn/passthrough_binding.h"
#include "test/integration/openvpn/harness.h"
#include "test/support/linesocket/linesocket.h"
#include "test/support/matchers/matchers.h"

namespace lantora::testsupport {
namespace {

using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The OAuth2 side as far as these logins need it: seals nothing, hands out a
// fixed state token and records what the management client tells it.
class RecordingOAuth2 : public openvpn::OAuth2Client {
 public:
  void ClientDisconnect(const Context&, const platform::log::Logger&, const openvpn::connection::Client& c) override {
    std::lock_guard lock(mu_);
    disconnected_.push_back(c.CommonName);
    cv_.notify_all();
  }
  Result<std::string> EncryptState(const state::State& s) override {
    std::lock_guard lock(mu_);
    states_.push_back(s);
    cv_.notify_all();
    return std::string("tok") + std::to_string(states_.size());
  }
  openvpn::RefreshOutcome RefreshClientAuth(const Context&, const platform::log::Logger&,
                                            const openvpn::connection::Client&) override {
    return {};  // no stored login: the interactive login runs
  }
  void RegisterClient(const Context&, const platform::log::Logger&, const state::ClientIdentifier&, const std::string&,
                      const sessionregistry::Identity&) override {}
  Result<std::vector<std::string>> ResolveClientConfigNames(openvpn::AuthMode, const state::State&,
                                                            const oauth2::types::Tokens*,
                                                            const openvpn::UserInfo&) override {
    return std::vector<std::string>{};
  }

  // The state sealed for the common name's login.
  std::optional<state::State> WaitForState(const std::string& commonName) {
    std::unique_lock lock(mu_);
    std::optional<state::State> found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& s : states_) {
        if (s.Client.CommonName == commonName) found = s;
      }
      return found.has_value();
    });
    return found;
  }
  bool WaitForDisconnect(const std::string& commonName) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      return std::find(disconnected_.begin(), disconnected_.end(), commonName) != disconnected_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<state::State> states_;
  std::vector<std::string> disconnected_;
};

config::types::URL URL(const std::string& text) {
  auto u = config::types::NewURL(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : config::types::URL();
}

TEST(ManagementClientWithRealOpenVPN, LoginsKillAndPassThrough) {
  if (auto why = OpenVPNUnavailable()) GTEST_SKIP() << *why;
  auto harness = OpenVPNHarness::Start({.managementPassword = "mgmt-pw"});
  ASSERT_THAT(harness, IsOk());
  auto& h = **harness;

  config::Config conf;
  conf.OpenVPN.Addr = URL("unix://" + h.ManagementSocket());
  conf.OpenVPN.Password = config::types::Secret("mgmt-pw");
  conf.OpenVPN.CommandTimeout = 5s;
  conf.HTTP.BaseURL = URL("https://vpn.example.com/");
  conf.OpenVPN.WebAuthFlags = {"external"};
  const std::string passthroughPath = h.Dir() + "/passthrough.sock";
  conf.OpenVPN.Passthrough.Enabled = true;
  conf.OpenVPN.Passthrough.Address = URL("unix://" + passthroughPath);

  RecordingOAuth2 oauth2;
  auto client = openvpn::Client::New(platform::log::Logger(), openvpn::OptionsFromConfig(conf));
  std::shared_ptr<openvpn::OAuth2Client> lent(&oauth2, [](openvpn::OAuth2Client*) {});  // outlives the client's use
  client->SetOAuth2Client(lent);
  openvpn::PassthroughBinding binding(platform::log::Logger(), conf.OpenVPN.Passthrough, *client);
  client->SetPassThrough(&binding);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::jthread connect([&, ctx = ctx] { result = client->Connect(ctx); });
  {
    auto [readyCtx, stopWaiting] = WithTimeout(ctx, 10s);
    ASSERT_TRUE(client->WaitReady(readyCtx)) << "the version check against the real server did not pass";
  }

  // A web-auth capable client is sent to the login URL and accepted.
  auto alice = h.StartClient({.commonName = "alice"});
  ASSERT_THAT(alice, IsOk());
  auto url = (*alice)->WaitForWebAuthURL();
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(*url, "https://vpn.example.com/oauth2/start?state=tok1");
  auto sealed = oauth2.WaitForState("alice");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->IPAddr, "127.0.0.1");
  auto accepted = client->AcceptClient(ctx, platform::log::Logger(), sealed->Client, "alice");
  ASSERT_THAT(accepted, IsOk());
  auto up = (*alice)->WaitForConnected();
  ASSERT_THAT(up, IsOk());

  // A tool on the pass-through socket reads the real status; client
  // authentication stays with the daemon.
  {
    auto tool = testsupport::LineSocket::DialUnix(passthroughPath);
    EXPECT_THAT(tool.ReadUntil(">INFO:"), HasSubstr("Management Interface Version 5"));
    tool.Send("status 3\r\n");
    const std::string status = tool.ReadUntil("END");
    EXPECT_THAT(status, HasSubstr("CLIENT_LIST\talice\t127.0.0.1:"));
    EXPECT_THAT(status, HasSubstr("\t10.8.0.2\t"));
    tool.Send(fmt::format("client-deny {} {} \"no\"\r\n", sealed->Client.CID, sealed->Client.KID));
    EXPECT_EQ(tool.ReadUntil("ERROR:"), "ERROR: command not allowed\n");
    tool.Send("bogus\r\n");
    EXPECT_EQ(tool.ReadUntil("ERROR:"), "ERROR: unknown command, enter 'help' for more options\n");
    tool.Send("quit\r\n");
  }

  // Killing the session ends the client; its disconnect reaches the OAuth2 side.
  auto killed = client->KillClient(ctx, platform::log::Logger(), sealed->Client.CID);
  ASSERT_THAT(killed, IsOk());
  EXPECT_TRUE((*alice)->WaitFor(">NOTIFY:info,server-pushed-halt").has_value());
  EXPECT_TRUE(oauth2.WaitForDisconnect("alice"));
  // A session already gone is no error.
  EXPECT_TRUE(client->KillClient(ctx, platform::log::Logger(), 4242).has_value());

  // A client without web authentication is refused by the daemon itself; a
  // denied login gets the failure too.
  auto legacy = h.StartClient({.commonName = "legacy", .webAuth = false});
  ASSERT_THAT(legacy, IsOk());
  EXPECT_TRUE((*legacy)->WaitForAuthFailed().has_value());
  auto bob = h.StartClient({.commonName = "bob"});
  ASSERT_THAT(bob, IsOk());
  auto bobState = oauth2.WaitForState("bob");
  ASSERT_TRUE(bobState.has_value());
  client->DenyClient(ctx, platform::log::Logger(), bobState->Client, openvpn::Reason::ClientRejected);
  // The server logs the reason; the client is told the client reason.
  EXPECT_EQ((*bob)->WaitForAuthFailed(), "access denied") << (*bob)->Log();
  EXPECT_THAT(h.ServerLog(), HasSubstr("client rejected"));

  // A failure at the provider is temporary: the client backs off and stays.
  auto carol = h.StartClient({.commonName = "carol"});
  ASSERT_THAT(carol, IsOk());
  auto carolState = oauth2.WaitForState("carol");
  ASSERT_TRUE(carolState.has_value());
  // The web-auth flags reach the VPN client with the URL.
  auto info = (*carol)->WaitFor(">INFOMSG:WEB_AUTH:");
  ASSERT_THAT(info, IsOk());
  EXPECT_THAT(*info, ::testing::StartsWith(">INFOMSG:WEB_AUTH:external:https://vpn.example.com/oauth2/start?state="));
  client->DenyClient(ctx, platform::log::Logger(), carolState->Client, openvpn::Reason::UserDataUnavailable);
  std::string reconnecting;
  for (int i = 0; i < 10 && reconnecting.find(",RECONNECTING,") == std::string::npos; ++i) {
    auto state = (*carol)->WaitFor(">STATE:");
    if (!state) break;
    reconnecting = *state;
  }
  EXPECT_THAT(reconnecting, HasSubstr(",RECONNECTING,auth-temp-failure")) << (*carol)->Log();
  EXPECT_TRUE((*carol)->Running());

  cancel();
  connect.join();
  EXPECT_THAT(result, IsOk());
}

// One session per user: a second login of the same user ends the first
// session, and only then is the second admitted. Who a session belongs to is
// the identity the daemon admitted, whatever the server lists as its
// username: UNDEF for certificate-only clients, or whatever a client typed.
TEST(ManagementClientWithRealOpenVPN, SecondLoginOfAUserEndsTheFirstSession) {
  if (auto why = OpenVPNUnavailable()) GTEST_SKIP() << *why;
  auto harness = OpenVPNHarness::Start();
  ASSERT_THAT(harness, IsOk());
  auto& h = **harness;

  config::Config conf;
  conf.OpenVPN.Addr = URL("unix://" + h.ManagementSocket());
  conf.OpenVPN.CommandTimeout = 5s;
  conf.OpenVPN.EnforceUniqueUser = true;
  conf.HTTP.BaseURL = URL("https://vpn.example.com/");

  RecordingOAuth2 oauth2;
  auto client = openvpn::Client::New(platform::log::Logger(), openvpn::OptionsFromConfig(conf));
  std::shared_ptr<openvpn::OAuth2Client> lent(&oauth2, [](openvpn::OAuth2Client*) {});  // outlives the client's use
  client->SetOAuth2Client(lent);
  client->SetSessionRegistry(std::make_shared<sessionregistry::Registry>());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::jthread connect([&, ctx = ctx] { result = client->Connect(ctx); });
  {
    auto [readyCtx, stopWaiting] = WithTimeout(ctx, 10s);
    ASSERT_TRUE(client->WaitReady(readyCtx)) << "the version check against the real server did not pass";
  }

  struct Login {
    OpenVPNClient* vpn = nullptr;
    state::State state;
  };
  // typed: the user/password pair the device sends (none: certificate only).
  auto login = [&](const std::string& device, const std::string& user, const std::string& typed) -> Result<Login> {
    OpenVPNClientOptions options{.commonName = device};
    if (!typed.empty()) {
      const std::string credentials = h.Dir() + "/" + device + ".pass";
      std::ofstream(credentials) << typed << "\nunused\n";
      options.extraConfig = {"auth-user-pass " + credentials};
    }
    auto vpn = h.StartClient(options);
    if (!vpn) return std::unexpected(vpn.error());
    auto sealed = oauth2.WaitForState(device);
    if (!sealed) return Fail("{} got no login URL", device);
    auto accepted = client->AcceptClient(ctx, platform::log::Logger(), sealed->Client, user, {},
                                         sessionregistry::Identity{"https://idp.example.com", "sub-" + user, "", ""});
    if (!accepted) return Fail("accept {}: {}", device, accepted.error());
    auto up = (*vpn)->WaitForConnected();
    if (!up) return Fail("{} not connected: {}", device, up.error());
    return Login{*vpn, *sealed};
  };
  // The sessions the server lists, as common name/username.
  auto listed = [&]() -> std::vector<std::string> {
    auto status = client->SendCommand(ctx, "status 3");
    EXPECT_THAT(status, IsOk());
    auto clients = ParseStatus3(status ? *status : "");
    EXPECT_THAT(clients, IsOk());
    std::vector<std::string> out;
    for (const auto& c : clients ? *clients : std::vector<StatusClient>{})
      out.push_back(c.commonName + "/" + c.username);
    std::sort(out.begin(), out.end());
    return out;
  };

  // bob's device happens to send the name "alice": it is not alice's session.
  auto bobs = login("bobs-laptop", "bob", "alice");
  ASSERT_THAT(bobs, IsOk());

  {
    SCOPED_TRACE("two certificate-only devices of alice");
    auto laptop = login("laptop", "alice", "");
    ASSERT_THAT(laptop, IsOk());
    auto phone = login("phone", "alice", "");
    ASSERT_THAT(phone, IsOk());
    EXPECT_TRUE(laptop->vpn->WaitFor(">NOTIFY:info,server-pushed-halt").has_value()) << laptop->vpn->Log();
    EXPECT_TRUE(oauth2.WaitForDisconnect("laptop"));
    EXPECT_THAT(listed(), ::testing::ElementsAre("bobs-laptop/alice", "phone/UNDEF"));
  }
  {
    SCOPED_TRACE("carol types another name on each device");
    auto desktop = login("desktop", "carol", "carol");
    ASSERT_THAT(desktop, IsOk());
    auto tablet = login("tablet", "carol", "someone-else");
    ASSERT_THAT(tablet, IsOk());
    EXPECT_TRUE(desktop->vpn->WaitFor(">NOTIFY:info,server-pushed-halt").has_value()) << desktop->vpn->Log();
    EXPECT_TRUE(oauth2.WaitForDisconnect("desktop"));
    EXPECT_THAT(listed(), ::testing::ElementsAre("bobs-laptop/alice", "phone/UNDEF", "tablet/someone-else"));
  }
  EXPECT_TRUE(bobs->vpn->Running());

  cancel();
  connect.join();
  EXPECT_THAT(result, IsOk());
}

}  // namespace
}  // namespace lantora::testsupport
