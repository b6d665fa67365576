// Two OpenVPN servers, each with its own lantora, sharing one Redis, end to
// end: stock OpenVPN 2.6 servers and web-auth clients (each server in a
// network namespace of its own), npm oidc-provider, Chromium, Debian's
// redis-server and two lantora processes. One session per user holds across
// the servers; an SSF event polled by one lantora ends the session on the
// other; a lantora restarted under a connected client renews it silently and
// still ends it when a revocation arrives through the other lantora, also
// when Redis was stopped and started in between; a client signed in through
// one server moves to the other when the first stops, and is admitted there
// without the browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/e2e/matrix.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/matchers/matchers.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace lantora::e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::OpenVPNClient;
using testsupport::OpenVPNHarness;
using testsupport::RedisServer;
using testsupport::SSFTransmitter;

constexpr std::string_view kHalted = ">NOTIFY:info,server-pushed-halt";

// The value of "name=" in a line of the daemon's log.
std::string Field(const std::string& line, std::string_view name) {
  const std::string tag = " " + std::string(name) + "=";
  const size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size();
  return line.substr(start, line.find(' ', start) - start);
}

// The peers of the first server (with the provider and the browser), a
// second server, and Redis, kept for all scenarios.
class SharedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::OpenVPNUnavailable() || PeersUnavailable() || testsupport::FindProgram("redis-server").empty()) {
      return;
    }
    setUp_ = InstallNodeModules();
    if (!setUp_) return;
    auto peers = Peers::Start({.users = kUsers, .logoutToSecond = true});
    if (!peers) {
      setUp_ = Fail("start the first server's peers: {}", peers.error());
      return;
    }
    peers_ = peers->release();
    auto second = OpenVPNHarness::Start({});
    if (!second) {
      setUp_ = Fail("start the second OpenVPN server: {}", second.error());
      return;
    }
    second_ = second->release();
    auto port = testsupport::FreePort();
    auto redis = port ? RedisServer::Start("redis-server", peers_->Dir(), "redis", *port, {"appendonly yes"})
                      : Result<RedisServer>(std::unexpected(port.error()));
    if (!redis) {
      setUp_ = Fail("start redis-server: {}", redis.error());
      return;
    }
    redis_ = new RedisServer(std::move(*redis));
  }
  static void TearDownTestSuite() {
    delete redis_;
    delete second_;
    delete peers_;
    redis_ = nullptr;
    second_ = nullptr;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (auto why = testsupport::OpenVPNUnavailable()) GTEST_SKIP() << *why;
    if (auto why = PeersUnavailable()) GTEST_SKIP() << *why;
    if (testsupport::FindProgram("redis-server").empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs redis-server)";
    }
    ASSERT_THAT(setUp_, IsOk());
  }
  void TearDown() override {
    for (auto* client : clients_) client->Stop();
    for (auto* d : {&a_, &b_}) {
      if (*d) {
        EXPECT_THAT((*d)->Stop(), IsOk());
      }
    }
  }

  // A lantora of the shared store: "vpn-a" beside the first server, "vpn-b"
  // beside the second.
  DaemonOptions Options(bool onB, std::vector<std::string> extra) {
    std::vector<std::string> options = {
        "--storage.backend=redis",
        "--storage.redis.url=redis://127.0.0.1:" + std::to_string(redis_->Port()) + "/0",
        onB ? "--storage.node=vpn-b" : "--storage.node=vpn-a",
        "--storage.redis.timeout=1s",
    };
    options.insert(options.end(), extra.begin(), extra.end());
    DaemonOptions o{.options = options};
    if (onB) {
      o.second = true;
      o.managementAddress = second_->ManagementAddress();
    }
    return o;
  }
  Result<std::unique_ptr<Lantora>> StartDaemon(bool onB, std::vector<std::string> extra) {
    return peers_->StartDaemon(Options(onB, std::move(extra)));
  }

  Result<OpenVPNClient*> StartClient(OpenVPNHarness& server, const std::string& device,
                                     std::vector<std::string> extraConfig = {}) {
    // Common names differ between scenarios: a server may still be saying
    // goodbye to a client of the previous one.
    static int devices = 0;
    auto client =
        server.StartClient({.commonName = fmt::format("{}-{}", device, ++devices), .extraConfig = extraConfig});
    if (client) clients_.push_back(*client);
    return client;
  }
  // Signs the client's user in, in a browser context kept under the
  // client's name, until the client is connected.
  Status SignInAndConnect(OpenVPNClient& client, const std::string& user) {
    auto url = client.WaitForWebAuthURL(30s);
    if (!url) return Fail("the VPN client got no WEB_AUTH URL: {}", url.error());
    auto page = peers_->SignIn(*url, user, kUsers.at(user).password, {.keep = client.CommonName()});
    if (!page) return std::unexpected(page.error());
    if (page->title != "Access granted") return Fail("{} was not granted access: {:?}", user, page->title);
    return client.WaitForConnected(30s);
  }
  std::string Logs(const OpenVPNClient* client = nullptr) const {
    std::string out = peers_->Logs(a_.get(), client);
    if (b_) out += "--- lantora vpn-b:\n" + TailOf(b_->LogPath(), 40);
    out += "--- second OpenVPN server:\n" + TailOf(second_->Dir() + "/server.log", 15);
    return out;
  }

  static inline Status setUp_ = Fail("the peers are not started");
  static inline Peers* peers_ = nullptr;
  static inline OpenVPNHarness* second_ = nullptr;
  static inline RedisServer* redis_ = nullptr;
  std::unique_ptr<Lantora> a_, b_;
  std::vector<OpenVPNClient*> clients_;
};

// alice signs in on the first server, then on the second: the first
// server's lantora halts her first session.
TEST_F(SharedStore, OneSessionPerUserAcrossServers) {
  auto a = StartDaemon(false, {"--openvpn.enforce-unique-user"});
  ASSERT_THAT(a, IsOk());
  a_ = std::move(*a);
  auto b = StartDaemon(true, {"--openvpn.enforce-unique-user"});
  ASSERT_THAT(b, IsOk()) << Logs();
  b_ = std::move(*b);

  auto laptop = StartClient(peers_->OpenVPN(), "laptop");
  ASSERT_THAT(laptop, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**laptop, "alice"), IsOk()) << Logs(*laptop);
  auto desk = StartClient(*second_, "desk");
  ASSERT_THAT(desk, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**desk, "alice"), IsOk()) << Logs(*desk);

  EXPECT_THAT((*laptop)->WaitFor(kHalted, 30s), IsOk()) << Logs(*laptop);
  auto killed = WaitForLogLine(a_->LogPath(), "terminate existing OpenVPN session", 10s, a_->Pid(),
                               "the first server's lantora halting alice's older session");
  ASSERT_THAT(killed, IsOk()) << Logs(*laptop);
  EXPECT_EQ(Field(*killed, "admitted_on"), "vpn-b") << *killed;
  EXPECT_THAT(peers_->OpenVPN().WaitForClientDisconnected((*laptop)->CommonName(), 30s), IsOk()) << Logs(*laptop);
  // The newer session stays.
  EXPECT_THAT((*desk)->WaitFor(kHalted, 0ms), Not(IsOk()));
  EXPECT_THAT(second_->WaitForClientConnected((*desk)->CommonName(), 10s), IsOk()) << Logs(*desk);
}

// alice connects through the first server; its lantora is restarted under
// her and renews her session without the browser; Redis is stopped; she signs out at the provider, whose logout token
// goes to the second server's lantora, which cannot share it yet; Redis
// comes back, and the restarted lantora halts her session.
TEST_F(SharedStore, RestartedDaemonRevokesThroughTheOtherAfterARedisOutage) {
  const std::vector<std::string> refresh = {"--oauth2.refresh.enabled",
                                            "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc",
                                            "--oauth2.authorize-params=prompt=consent"};
  auto a = StartDaemon(false, refresh);
  ASSERT_THAT(a, IsOk());
  a_ = std::move(*a);
  std::vector<std::string> logout = refresh;
  logout.push_back("--oauth2.backchannel-logout.enabled");
  auto b = StartDaemon(true, logout);
  ASSERT_THAT(b, IsOk()) << Logs();
  b_ = std::move(*b);

  // Renegotiating every few seconds, so that the restarted lantora answers
  // one from the record kept in Redis.
  auto phone = StartClient(peers_->OpenVPN(), "phone", {"reneg-sec 8"});
  ASSERT_THAT(phone, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**phone, "alice"), IsOk()) << Logs(*phone);

  // Restarted while the client stays connected: it finds the session again.
  ASSERT_THAT(a_->Stop(), IsOk());
  a = StartDaemon(false, refresh);
  ASSERT_THAT(a, IsOk()) << Logs(*phone);
  a_ = std::move(*a);
  auto compared = WaitForLogLine(a_->LogPath(), "compared the restored sessions with OpenVPN's client list", 30s,
                                 a_->Pid(), "the restarted lantora comparing its sessions with the client list");
  ASSERT_THAT(compared, IsOk()) << Logs(*phone);
  EXPECT_EQ(Field(*compared, "restored"), "1") << *compared;
  EXPECT_EQ(Field(*compared, "disconnected_meanwhile"), "0") << *compared;
  EXPECT_TRUE((*phone)->Running());
  EXPECT_THAT(WaitForLogLine(a_->LogPath(), "successful authenticate via refresh token", 30s, a_->Pid(),
                             "the restarted lantora renewing the session without the browser"),
              IsOk())
      << Logs(*phone);
  EXPECT_THAT((*phone)->WaitFor(">INFOMSG:WEB_AUTH:", 0ms), Not(IsOk())) << "a second login URL reached the client";

  redis_->Kill();
  ASSERT_THAT(peers_->SignOut((*phone)->CommonName(), peers_->Provider().Issuer() + "/session/end"), IsOk())
      << Logs(*phone);
  auto failed = WaitForLogLine(b_->LogPath(), "back-channel logout failed", 30s, b_->Pid(),
                               "the second lantora unable to share the logout");
  ASSERT_THAT(failed, IsOk()) << Logs(*phone);
  EXPECT_THAT(*failed, HasSubstr("share with the other daemons")) << *failed;
  EXPECT_THAT((*phone)->WaitFor(kHalted, 0ms), Not(IsOk())) << "halted while Redis was down";

  ASSERT_THAT(redis_->Restart(), IsOk());
  EXPECT_THAT((*phone)->WaitFor(kHalted, 60s), IsOk()) << Logs(*phone);
  auto applied = WaitForLogLine(a_->LogPath(), "applied a revocation of another daemon", 10s, a_->Pid(),
                                "the restarted lantora applying the second one's revocation");
  ASSERT_THAT(applied, IsOk()) << Logs(*phone);
  EXPECT_EQ(Field(*applied, "revoked"), "1") << *applied;
  EXPECT_EQ(Field(*applied, "node"), "vpn-b") << *applied;
  EXPECT_THAT(WaitForLogLine(b_->LogPath(), "the shared Redis store answers again", 10s, b_->Pid(),
                             "the second lantora resuming with Redis"),
              IsOk());
}

// A session-revoked event that only the second server's lantora polls ends
// alice's session on the first server, and is acknowledged.
TEST_F(SharedStore, EventPolledByOneDaemonEndsTheSessionOnTheOther) {
  if (auto why = MountNamespaceUnavailable()) {
    GTEST_SKIP() << "the daemon cannot trust the transmitter's CA in a private mount namespace: " << *why;
  }
  testsupport::SSFTransmitterOptions options;
  options.accepted_tokens = {"e2e-poll-token"};
  // A poll waits at the transmitter until an event is published.
  options.hold = 20s;
  SSFTransmitter transmitter(options);
  // ID tokens with the session ID that events name.
  const std::string sid =
      "--oauth2.authorize-params=claims=%7B%22id_token%22%3A%7B%22sid%22%3A%7B%22essential%22%3Atrue%7D%7D%7D";
  auto a = StartDaemon(false, {sid});
  ASSERT_THAT(a, IsOk());
  a_ = std::move(*a);
  DaemonOptions polling = Options(true, {sid, "--ssf.enabled", "--ssf.issuer=" + transmitter.Issuer(),
                                         "--ssf.poll.token=e2e-poll-token", "--ssf.poll.interval=1s"});
  polling.trustedCA = transmitter.CAFile();
  auto b = peers_->StartDaemon(polling);
  ASSERT_THAT(b, IsOk()) << Logs();
  b_ = std::move(*b);
  ASSERT_THAT(WaitForLogLine(b_->LogPath(), "SSF receiver started", 30s, b_->Pid(), "the second lantora polling"),
              IsOk());

  const std::string& log = peers_->Provider().LogPath();
  auto before = WaitForLogLines(log, "grant_type=authorization_code", 0, 0ms, -1, "code exchanges");
  ASSERT_THAT(before, IsOk());
  auto laptop = StartClient(peers_->OpenVPN(), "laptop");
  ASSERT_THAT(laptop, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**laptop, "alice"), IsOk()) << Logs(*laptop);
  auto exchange =
      WaitForLogLines(log, "grant_type=authorization_code", before->size() + 1, 10s, -1, "the login's code exchange");
  ASSERT_THAT(exchange, IsOk());
  const std::string subject = Field(exchange->back(), "sub"), session = Field(exchange->back(), "sid");
  ASSERT_FALSE(subject.empty() || session.empty()) << exchange->back();

  const std::string jti = transmitter.Publish(
      transmitter.SessionRevokedClaims(SSFTransmitter::SessionSubject(peers_->Provider().Issuer(), subject, session)));
  EXPECT_THAT((*laptop)->WaitFor(kHalted, 30s), IsOk()) << Logs(*laptop);
  EXPECT_THAT(peers_->OpenVPN().WaitForClientDisconnected((*laptop)->CommonName(), 30s), IsOk()) << Logs(*laptop);
  ASSERT_TRUE(transmitter.WaitUntilSettled(jti, 30s)) << "event " << jti << " was not acknowledged\n" << Logs();
  EXPECT_THAT(transmitter.Acknowledged(), ::testing::Contains(jti));
  auto applied = WaitForLogLine(a_->LogPath(), "applied a revocation of another daemon", 10s, a_->Pid(),
                                "the first lantora applying the second one's event");
  ASSERT_THAT(applied, IsOk()) << Logs(*laptop);
  EXPECT_EQ(Field(*applied, "revoked"), "1") << *applied;
}

// alice signs in through server A; A stops and tells its clients to go to
// the next server of their list, B (a server beside A, with A's CA and
// auth-gen-token secret): her client presents its session token there, and
// B's lantora admits her from the record that A's lantora kept in Redis,
// without a second login.
TEST_F(SharedStore, ClientMovedToTheOtherServerIsAdmittedWithoutTheBrowser) {
  const std::string secret = peers_->Dir() + "/auth-token.key";
  std::error_code ec;
  std::filesystem::remove(secret, ec);
  auto generated =
      RunToEnd({"openvpn", "--genkey", "auth-token", secret}, peers_->Dir(), peers_->Dir() + "/genkey.log", 10s);
  ASSERT_THAT(generated, IsOk());
  ASSERT_EQ(*generated, 0) << TailOf(peers_->Dir() + "/genkey.log");
  const std::vector<std::string> tokens = {"auth-gen-token 3600 external-auth", "auth-gen-token-secret " + secret,
                                           "explicit-exit-notify 2"};
  auto first = OpenVPNHarness::Start({.extraConfig = tokens});
  ASSERT_THAT(first, IsOk());
  auto second =
      OpenVPNHarness::Start({.alongside = first->get(), .port = 1195, .subnet = "10.9.0.0", .extraConfig = tokens});
  ASSERT_THAT(second, IsOk());
  OpenVPNHarness &serverA = **first, &serverB = **second;

  const std::vector<std::string> refresh = {
      "--oauth2.refresh.enabled", "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc",
      "--oauth2.refresh.use-session-id", "--oauth2.authorize-params=prompt=consent"};
  DaemonOptions optionsA = Options(false, refresh), optionsB = Options(true, refresh);
  optionsA.managementAddress = serverA.ManagementAddress();
  optionsB.managementAddress = serverB.ManagementAddress();
  auto daemonA = peers_->StartDaemon(optionsA);
  ASSERT_THAT(daemonA, IsOk());
  auto daemonB = peers_->StartDaemon(optionsB);
  ASSERT_THAT(daemonB, IsOk());
  Lantora &a = **daemonA, &b = **daemonB;

  auto client = serverA.StartClient({.commonName = "roaming", .extraConfig = {"remote 127.0.0.1 1195"}});
  ASSERT_THAT(client, IsOk());
  auto logs = [&] {
    return peers_->Logs(&a, *client) + "--- lantora vpn-b:\n" + TailOf(b.LogPath(), 40) + "--- server A:\n" +
           TailOf(serverA.Dir() + "/server.log", 15) + "--- server B:\n" + TailOf(serverB.Dir() + "/server.log", 15);
  };
  auto url = (*client)->WaitForWebAuthURL(30s);
  ASSERT_THAT(url, IsOk()) << logs();
  auto page = peers_->SignIn(*url, "alice", kUsers.at("alice").password);
  ASSERT_THAT(page, IsOk()) << logs();
  ASSERT_EQ(page->title, "Access granted") << logs();
  ASSERT_THAT((*client)->WaitForConnected(30s), IsOk()) << logs();
  auto login = WaitForLogLine(a.LogPath(), "sent client-pending-auth command", 10s, a.Pid(),
                              "A's lantora sending the login URL");
  ASSERT_THAT(login, IsOk()) << logs();
  const std::string session = Field(*login, "session_id");
  ASSERT_FALSE(session.empty()) << *login;

  // A goes away with its lantora; the client moves on to B, not held again
  // at its restart.
  ASSERT_THAT((*client)->SendCommand("hold off"), IsOk());
  ASSERT_THAT(a.Stop(), IsOk());
  serverA.StopServer();
  ASSERT_THAT((*client)->WaitForConnected(60s), IsOk()) << logs();
  EXPECT_THAT(serverB.WaitForClientConnected("roaming", 10s), IsOk()) << logs();
  auto silent = WaitForLogLine(b.LogPath(), "successful authenticate via refresh token", 10s, b.Pid(),
                               "B's lantora admitting the moved client without the browser");
  ASSERT_THAT(silent, IsOk()) << logs();
  // The session that A started, vouched for by B's OpenVPN: its token was
  // made before lantora pushed the username the client now sends with it.
  EXPECT_EQ(Field(*silent, "session_id"), session) << *silent;
  EXPECT_EQ(Field(*silent, "session_state"), "AuthenticatedEmptyUser") << *silent;
  EXPECT_THAT((*client)->WaitFor(">INFOMSG:WEB_AUTH:", 0ms), Not(IsOk())) << "a second login URL reached the client";
  EXPECT_THAT(b.Stop(), IsOk());
}

}  // namespace
}  // namespace lantora::e2e
