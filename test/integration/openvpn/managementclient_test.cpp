// The daemon's management client and pass-through socket against a real
// OpenVPN 2.6 server and real clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  const std::string passthroughPath = h.Dir() + "/passthrough.sock";
  conf.OpenVPN.Passthrough.Enabled = true;
  conf.OpenVPN.Passthrough.Address = URL("unix://" + passthroughPath);

  RecordingOAuth2 oauth2;
  auto client = openvpn::Client::New(platform::log::Logger(), conf);
  client->SetOAuth2Client(&oauth2);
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
  EXPECT_TRUE((*bob)->WaitForAuthFailed().has_value());
  EXPECT_THAT(h.ServerLog(), HasSubstr("client rejected"));

  cancel();
  connect.join();
  EXPECT_THAT(result, IsOk());
}

// One session per user: a second login of the same user ends the first
// session, and only then is the second admitted.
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
  auto client = openvpn::Client::New(platform::log::Logger(), conf);
  client->SetOAuth2Client(&oauth2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::jthread connect([&, ctx = ctx] { result = client->Connect(ctx); });
  {
    auto [readyCtx, stopWaiting] = WithTimeout(ctx, 10s);
    ASSERT_TRUE(client->WaitReady(readyCtx)) << "the version check against the real server did not pass";
  }

  // Two devices, each with a certificate of its own, log in as the same user:
  // the server lists the username of their user/password pair in "status 3".
  const std::string credentials = h.Dir() + "/alice.pass";
  std::ofstream(credentials) << "alice\nunused\n";
  struct Login {
    OpenVPNClient* vpn = nullptr;
    state::State state;
  };
  auto login = [&](const std::string& device) -> Result<Login> {
    auto vpn = h.StartClient({.commonName = device, .extraConfig = {"auth-user-pass " + credentials}});
    if (!vpn) return std::unexpected(vpn.error());
    auto sealed = oauth2.WaitForState(device);
    if (!sealed) return Fail("{} got no login URL", device);
    auto accepted = client->AcceptClient(ctx, platform::log::Logger(), sealed->Client, "alice");
    if (!accepted) return Fail("accept {}: {}", device, accepted.error());
    auto up = (*vpn)->WaitForConnected();
    if (!up) return Fail("{} not connected: {}", device, up.error());
    return Login{*vpn, *sealed};
  };

  auto laptop = login("laptop");
  ASSERT_THAT(laptop, IsOk());
  auto phone = login("phone");
  ASSERT_THAT(phone, IsOk());
  EXPECT_NE(phone->state.Client.CID, laptop->state.Client.CID);

  // The laptop was told to go; the server now lists alice only on the phone.
  EXPECT_TRUE(laptop->vpn->WaitFor(">NOTIFY:info,server-pushed-halt").has_value()) << laptop->vpn->Log();
  EXPECT_TRUE(oauth2.WaitForDisconnect("laptop"));
  auto status = client->SendCommand(ctx, "status 3");
  ASSERT_THAT(status, IsOk());
  auto listed = ParseStatus3(*status);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> sessions;
  for (const auto& c : *listed) sessions.push_back(c.commonName + "/" + c.username + "/" + c.clientID);
  EXPECT_THAT(sessions, ::testing::ElementsAre(fmt::format("phone/alice/{}", phone->state.Client.CID)));

  cancel();
  connect.join();
  EXPECT_THAT(result, IsOk());
}

}  // namespace
}  // namespace lantora::testsupport
