// VPN sessions after their browser login, end to end: stock OpenVPN 2.6
// clients that renegotiate their keys, a daemon that keeps the provider's
// refresh tokens and answers each renegotiation without the browser (also
// after a configuration reload), and the metrics of a login scraped from the
// debug listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "test/e2e/matrix.h"
#include "test/support/matchers/matchers.h"

namespace lantora::e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::OpenVPNClient;

constexpr std::string_view kSilentReAuth = "successful authenticate via refresh token";
constexpr std::string_view kRefreshGrant = "grant_type=refresh_token";
constexpr std::string_view kLoginWithRefreshToken = "grant_type=authorization_code refresh_token=issued";
constexpr std::string_view kPendingAuth = "sent client-pending-auth command";

// A daemon that keeps refresh tokens. The generic provider asks for the
// offline_access scope, which oidc-provider grants (and issues a refresh
// token for) only to an authorization request with prompt=consent.
std::vector<std::string> RefreshOptions() {
  return {"--oauth2.refresh.enabled", "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc",
          "--oauth2.authorize-params=prompt=consent"};
}

// A number attribute of a log line of the daemon, in either format
// ("kid=3" or "\"kid\":3").
std::string Attribute(const std::string& line, std::string_view name) {
  for (const std::string& tag : {fmt::format(" {}=", name), fmt::format("\"{}\":", name)}) {
    if (size_t at = line.find(tag); at != std::string::npos) {
      const size_t start = at + tag.size();
      return line.substr(start, line.find_first_not_of("0123456789", start) - start);
    }
  }
  return "";
}

class Sessions : public Matrix {
 protected:
  // The lines of the provider's log with needle so far.
  size_t ProviderLines(std::string_view needle) {
    auto lines = WaitForLogLines(peers_->Provider().LogPath(), needle, 0, 0ms, -1, needle);
    return lines ? lines->size() : 0;
  }

  // OpenVPN received the acceptance ("client-auth") of the client and key
  // that a line of the daemon's log names.
  Status WaitForAcceptance(const std::string& line) {
    const std::string command =
        fmt::format("MANAGEMENT: CMD 'client-auth {} {}'", Attribute(line, "cid"), Attribute(line, "kid"));
    auto received = WaitForLogLine(peers_->Dir() + "/server.log", command, 10s, -1, "OpenVPN receiving " + command);
    if (!received) return std::unexpected(received.error());
    return {};
  }

  // The browser was asked once: the daemon sent one login URL, and the
  // client was shown no other.
  void ExpectOneBrowserLogin(OpenVPNClient& client) {
    auto sent = WaitForLogLines(daemon_->LogPath(), kPendingAuth, 0, 0ms, -1, kPendingAuth);
    ASSERT_THAT(sent, IsOk());
    EXPECT_THAT(*sent, SizeIs(1)) << Logs(&client);
    EXPECT_THAT(client.WaitFor(">INFOMSG:WEB_AUTH:", 0ms), Not(IsOk())) << "a second login URL reached the client";
  }

  // Still connected: running, and listed by the server with its address.
  void ExpectConnected(OpenVPNClient& client) {
    EXPECT_TRUE(client.Running()) << Logs(&client);
    auto listed = peers_->OpenVPN().WaitForClientConnected(client.CommonName(), 10s);
    ASSERT_THAT(listed, IsOk()) << Logs(&client);
    EXPECT_THAT(listed->virtualAddress, StartsWith("10.8.0.")) << Logs(&client);
  }
};

// The client renegotiates every few seconds (the lower reneg-sec of client
// and server triggers, and the server keeps its 3600 s): each renegotiation's
// REAUTH is answered from the stored refresh token, which the daemon redeems
// at the provider, and the client stays connected with a new key each time.
TEST_F(Sessions, RenegotiationsAreAnsweredFromTheRefreshToken) {
  ASSERT_THAT(Start(Server::UnixSocket, {.options = RefreshOptions()}), IsOk());
  const size_t loginsBefore = ProviderLines(kLoginWithRefreshToken);
  const size_t grantsBefore = ProviderLines(kRefreshGrant);
  auto client = StartClient({.commonName = Name("laptop"), .extraConfig = {"reneg-sec 5"}});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "alice"), IsOk()) << Logs(*client);
  ASSERT_THAT(WaitForLogLines(peers_->Provider().LogPath(), kLoginWithRefreshToken, loginsBefore + 1, 5s, -1,
                              "a refresh token issued with the login"),
              IsOk())
      << Logs(*client);

  auto renewed = WaitForLogLines(daemon_->LogPath(), kSilentReAuth, 3, 45s, daemon_->Pid(),
                                 "three silent re-authentications of renegotiations");
  ASSERT_THAT(renewed, IsOk()) << Logs(*client);
  auto login = WaitForLogLine(daemon_->LogPath(), kPendingAuth, 0ms, daemon_->Pid(), "the login URL sent");
  ASSERT_THAT(login, IsOk());
  // Each for a new key, and accepted.
  std::set<std::string> keys = {Attribute(*login, "kid")};
  for (const auto& line : *renewed) {
    keys.insert(Attribute(line, "kid"));
    EXPECT_THAT(WaitForAcceptance(line), IsOk()) << Logs(*client);
  }
  EXPECT_THAT(keys, SizeIs(4)) << "the keys of the login and of three renegotiations\n" << Logs(*client);
  auto grants = WaitForLogLines(peers_->Provider().LogPath(), kRefreshGrant, grantsBefore + 3, 10s, -1,
                                "three refresh grants at the provider");
  EXPECT_THAT(grants, IsOk()) << Logs(*client);

  ExpectOneBrowserLogin(**client);
  ExpectConnected(**client);
}

// SIGUSR1 with a changed configuration file (JSON log lines, a validation
// rule that still admits) while a client is connected: the new run answers
// the next renegotiation from the refresh token stored before the reload.
TEST_F(Sessions, ReloadedDaemonRenewsTheSessionSilently) {
  DaemonOptions options{.options = RefreshOptions()};
  ASSERT_THAT(Start(Server::UnixSocket, options), IsOk());
  // Long enough for a reload between two renegotiations.
  auto client = StartClient({.commonName = Name("laptop"), .extraConfig = {"reneg-sec 10"}});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "alice"), IsOk()) << Logs(*client);
  // Right after a renegotiation, the next one is the furthest away; the
  // reload waits until the server has the acceptance of this one.
  auto first = WaitForLogLine(daemon_->LogPath(), kSilentReAuth, 30s, daemon_->Pid(),
                              "the first run's silent re-authentication");
  ASSERT_THAT(first, IsOk()) << Logs(*client);
  ASSERT_THAT(WaitForAcceptance(*first), IsOk()) << Logs(*client);

  DaemonOptions changed = options;
  changed.logFormat = "json";
  changed.validateExpression = R"("vpn-users" in user.groups)";
  auto yaml = peers_->DaemonConfig(changed);
  ASSERT_THAT(yaml, IsOk());
  ASSERT_THAT(daemon_->Reload(*yaml), IsOk()) << Logs(*client);
  // The new run goes on with the management connection of the first.
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "keeping the OpenVPN management connection for the next run", 5s,
                             daemon_->Pid(), "the hand-over of the management connection"),
              IsOk())
      << Logs(*client);

  auto renewed = WaitForLogLines(daemon_->LogPath(), kSilentReAuth, 2, 30s, daemon_->Pid(),
                                 "the reloaded run's silent re-authentication");
  ASSERT_THAT(renewed, IsOk()) << Logs(*client);
  // The new run logs in its new format.
  EXPECT_THAT((*renewed)[1], StartsWith("{")) << (*renewed)[1];
  // For a key of its own, and accepted.
  EXPECT_THAT(WaitForAcceptance((*renewed)[1]), IsOk()) << Logs(*client);
  EXPECT_NE(Attribute((*renewed)[1], "kid"), Attribute((*renewed)[0], "kid")) << (*renewed)[0] << "\n" << (*renewed)[1];

  ExpectOneBrowserLogin(**client);
  ExpectConnected(**client);
}

// The samples of a Prometheus text exposition: "name{labels}" to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// After a login, /metrics on the debug listener is valid Prometheus text
// and counts the login: one acceptance, one code exchange, one login URL
// sent.
TEST_F(Sessions, LoginShowsInTheMetrics) {
  auto port = FreeLoopbackPort();
  ASSERT_THAT(port, IsOk());
  ASSERT_THAT(
      Start(Server::UnixSocket, {.options = {"--debug.metrics", fmt::format("--debug.listen=127.0.0.1:{}", *port)}}),
      IsOk());
  ASSERT_THAT(WaitForLogLine(daemon_->LogPath(), "start HTTP debug listener on", 10s, daemon_->Pid(),
                             "lantora's debug listener started"),
              IsOk());
  auto client = StartClient({.commonName = Name("laptop")});
  ASSERT_THAT(client, IsOk()) << Logs();
  ASSERT_THAT(SignInAndConnect(**client, "alice"), IsOk()) << Logs(*client);

  auto scrape = GetLoopback(*port, "/metrics");
  ASSERT_THAT(scrape, IsOk());
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->contentType, "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = Samples(scrape->body);
  EXPECT_THAT(samples, Contains(Pair("lantora_openvpn_client_accepted_total", "1"))) << scrape->body;
  EXPECT_THAT(samples, Contains(Pair("lantora_oauth2_code_exchange_duration_seconds_count", "1"))) << scrape->body;
  EXPECT_THAT(samples,
              Contains(Pair(R"(lantora_openvpn_command_duration_seconds_count{command="client-pending-auth"})", "1")))
      << scrape->body;
  EXPECT_THAT(samples, Contains(Key(StartsWith("lantora_build_info{version=")))) << scrape->body;

  if (testsupport::FindProgram("promtool").empty()) {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus; scripts/setup.sh installs it): the exposition "
                    "was not linted";
  }
  const std::string file = peers_->Dir() + "/metrics.txt";
  std::ofstream(file) << scrape->body;
  const std::string log = peers_->Dir() + "/promtool.log";
  auto checked = RunToEnd({"sh", "-c", "exec promtool check metrics < \"$1\"", "sh", file}, peers_->Dir(), log, 30s);
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(*checked, 0) << "promtool check metrics:\n" << TailOf(log) << "\n" << scrape->body;
}

}  // namespace
}  // namespace lantora::e2e
