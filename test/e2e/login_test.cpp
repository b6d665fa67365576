// A VPN user signs in through the browser, end to end: a stock OpenVPN 2.6
// client advertising web-auth gets the login URL through a real OpenVPN
// server, headless Chromium opens it and signs in at a real OpenID provider,
// and lantora admits or refuses the waiting client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/e2e/peers.h"
#include "test/support/matchers/matchers.h"

namespace lantora {

// Failed results print their error text instead of their bytes.
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    *os << "a value";
  } else {
    *os << "the error \"" << r.error().Text() << "\"";
  }
}

namespace e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::map<std::string, ProviderUser> kUsers = {
    {"alice", {"alice-password", std::vector<std::string>{"staff", "vpn-users"}}},
    {"bob", {"bob-password", std::vector<std::string>{"staff"}}},
};

struct Scenario {
  std::string name;
  std::string clientAuth;  // "secret" or "private-key"
  std::string keyKind;     // with private-key
  std::vector<std::string> lantoraOptions;
  std::string user;
  // Admitted, or refused with this reason, for the cause that lantora logs.
  bool admitted = true;
  std::string reason{};
  std::string cause{};
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

const Scenario kScenarios[] = {
    {"ClientSecretAdmitsGroupMember", "secret", "", {"--oauth2.validate.groups=vpn-users"}, "alice", true},
    {"UserOutsideRequiredGroupsIsRefused",
     "secret",
     "",
     {"--oauth2.validate.groups=vpn-users,admins"},
     "bob",
     false,
     "client rejected",
     "missing required group"},
    {"PrivateKeyJWTAdmitsGroupMember", "private-key", "EC", {"--oauth2.validate.groups=vpn-users"}, "alice", true},
};

class BrowserLogin : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::OpenVPNUnavailable() || PeersUnavailable()) return;
    install_ = InstallNodeModules();
  }
  void SetUp() override {
    if (auto why = testsupport::OpenVPNUnavailable()) GTEST_SKIP() << *why;
    if (auto why = PeersUnavailable()) GTEST_SKIP() << *why;
    ASSERT_THAT(install_, IsOk());
  }
  static inline Status install_;
};

TEST_P(BrowserLogin, EndsAtTheVPNClient) {
  const Scenario& sc = GetParam();
  StackOptions options;
  options.clientAuth = sc.clientAuth;
  options.keyKind = sc.keyKind;
  options.users = kUsers;
  options.lantoraOptions = sc.lantoraOptions;
  auto stack = LoginStack::Start(options);
  ASSERT_THAT(stack, IsOk());
  LoginStack& s = **stack;

  auto client = s.OpenVPN().StartClient({.commonName = "laptop"});
  ASSERT_THAT(client, IsOk()) << s.Logs();
  auto url = (*client)->WaitForWebAuthURL(30s);
  ASSERT_THAT(url, IsOk()) << "the VPN client got no WEB_AUTH URL\n" << s.Logs(*client);
  EXPECT_THAT(*url, StartsWith(s.BaseURL() + "oauth2/start?state="));

  // Screenshots stay beside the test binary; everything else goes with the stack.
  const auto shots = std::filesystem::absolute("screenshots");
  std::filesystem::create_directories(shots);
  auto page = BrowserSignIn(s.Dir(), *url, sc.user, kUsers.at(sc.user).password, (shots / (sc.name + ".png")).string());
  ASSERT_THAT(page, IsOk()) << s.Logs(*client);

  if (sc.admitted) {
    EXPECT_EQ(page->callbackStatus, 200) << s.Logs(*client);
    EXPECT_EQ(page->title, "Access granted");
    EXPECT_THAT(page->errorID, IsEmpty());
    auto done = WaitForLogLine((*client)->LogPath(), "Initialization Sequence Completed", 30s, (*client)->Pid(),
                               "\"Initialization Sequence Completed\" at the VPN client");
    EXPECT_THAT(done, IsOk()) << s.Logs(*client);
  } else {
    EXPECT_EQ(page->callbackStatus, 403) << s.Logs(*client);
    EXPECT_EQ(page->title, "Access denied");
    // The page's error ID leads the operator to the log line.
    // The line reads "Error ID: <64 hex digits>"; the ID is its last word.
    const std::string& line = page->errorID;
    const std::string id = line.substr(line.find_last_of(' ') + 1);
    ASSERT_EQ(id.size(), 64u) << line;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    auto logged = WaitForLogLine(s.Daemon().LogPath(), id, 10s, s.Daemon().Pid(), "the error ID in lantora's log");
    EXPECT_THAT(logged, IsOk());
    EXPECT_THAT(WaitForLogLine(s.Daemon().LogPath(), sc.cause, 10s, s.Daemon().Pid(), "lantora logging the cause"),
                IsOk());
    // OpenVPN hands a reason on to the VPN client only as the optional
    // client reason of "client-deny", which the daemon does not send: the
    // reason reaches the server, the client sees a bare AUTH_FAILED.
    auto rejected = WaitForLogLine(s.OpenVPN().Dir() + "/server.log", "connection rejected: " + sc.reason, 30s, -1,
                                   "OpenVPN rejecting the client with \"" + sc.reason + "\"");
    EXPECT_THAT(rejected, IsOk()) << s.Logs(*client);
    auto failed = (*client)->WaitForAuthFailed(30s);
    EXPECT_THAT(failed, IsOk()) << "the VPN client was not refused\n" << s.Logs(*client);
  }

  auto exit = s.Daemon().Stop();
  ASSERT_THAT(exit, IsOk());
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << "lantora's exit status " << *exit << "\n"
                                                           << TailOf(s.Daemon().LogPath());
}

INSTANTIATE_TEST_SUITE_P(RealPeers, BrowserLogin, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
}  // namespace lantora
