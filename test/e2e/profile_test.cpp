// The profile page end to end: lantora offers several client-configuration
// profiles in headless Chromium, the user clicks one, and a stock OpenVPN
// client receives what that profile's file pushes (and nothing of the others).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/e2e/peers.h"
#include "test/support/matchers/matchers.h"

namespace lantora {

// Failed results print their error text instead of their bytes.
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  // The value itself is left out, so T needs no stream operator.
  if (r) {
    *os << "a value";
  } else {
    *os << "the error \"" << r.error().Text() << "\"";
  }
}

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The npm install result is shared by the whole suite, while each test gets its own directory of
// profile files.
class ProfilePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves install_ at its default, which is harmless because SetUp repeats both
    // checks and skips before it reads install_.
    if (testsupport::OpenVPNUnavailable() || PeersUnavailable()) return;
    install_ = InstallNodeModules();
  }
  void SetUp() override {
    if (auto why = testsupport::OpenVPNUnavailable()) GTEST_SKIP() << *why;
    if (auto why = PeersUnavailable()) GTEST_SKIP() << *why;
    ASSERT_THAT(install_, IsOk());
    // mkdtemp replaces the X's in place, so it needs this writable string. ccd_ is set only once
    // the directory exists, which lets TearDown tell whether there is one to remove.
    std::string tmpl = (fs::temp_directory_path() / "lantora-ccd.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ccd_ = tmpl;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, and ccd_ is then still empty.
    if (!ccd_.empty()) fs::remove_all(ccd_);
  }
  static inline Status install_;
  std::string ccd_;
};

TEST_F(ProfilePage, ClickedProfileReachesTheVPNClient) {
  // Each profile pushes a route of its own.
  const std::map<std::string, std::string> routes = {
      {"alpha", "10.71.0.0"}, {"beta", "10.72.0.0"}, {"gamma", "10.73.0.0"}};
  for (const auto& [name, net] : routes) {
    std::ofstream(fs::path(ccd_) / (name + ".conf")) << "push \"route " << net << " 255.255.0.0\"\n";
  }
  StackOptions options;
  options.users = {{"alice", {"alice-password", std::vector<std::string>{"vpn-users"}}}};
  // The names in the expression must match the stems of the .conf files written above.
  options.lantoraOptions = {"--oauth2.validate.groups=vpn-users", "--openvpn.client-config.enabled=true",
                            "--openvpn.client-config.strategy=user-selector", "--openvpn.client-config.path=" + ccd_,
                            R"(--openvpn.client-config.expression=["alpha", "beta", "gamma"])"};
  auto stack = LoginStack::Start(options);
  ASSERT_THAT(stack, IsOk());
  LoginStack& s = **stack;

  auto client = s.OpenVPN().StartClient({.commonName = "laptop"});
  ASSERT_THAT(client, IsOk()) << s.Logs();
  auto url = (*client)->WaitForWebAuthURL(30s);
  ASSERT_THAT(url, IsOk()) << "the VPN client got no WEB_AUTH URL\n" << s.Logs(*client);

  const auto shots = fs::absolute("screenshots");
  fs::create_directories(shots);
  // beta is neither first nor last, so a page that ignored the click and took an end of the list
  // would fail the route checks below.
  auto page =
      BrowserSignIn(s.Dir(), *url, "alice", "alice-password", (shots / "ProfilePage.png").string(), 180s, "beta");
  ASSERT_THAT(page, IsOk()) << s.Logs(*client);
  EXPECT_EQ(page->callbackStatus, 200) << s.Logs(*client);
  EXPECT_THAT(page->profiles, ElementsAre("alpha", "beta", "gamma"));
  EXPECT_EQ(page->submitStatus, 200) << s.Logs(*client);
  EXPECT_EQ(page->title, "Access granted");
  EXPECT_THAT(page->errorID, IsEmpty());

  // Passing the client's process id ends the wait at once if the client exits.
  auto done = WaitForLogLine((*client)->LogPath(), "Initialization Sequence Completed", 30s, (*client)->Pid(),
                             "\"Initialization Sequence Completed\" at the VPN client");
  ASSERT_THAT(done, IsOk()) << s.Logs(*client);
  // OpenVPN logs the pushed options before it completes initialization, so the line is already
  // there and a short timeout is enough.
  auto pushed = WaitForLogLine((*client)->LogPath(), "PUSH_REPLY", 5s, (*client)->Pid(), "the client's PUSH_REPLY");
  ASSERT_THAT(pushed, IsOk()) << s.Logs(*client);
  EXPECT_THAT(*pushed, HasSubstr("route 10.72.0.0 255.255.0.0"));
  // The beta route alone would also be found if every profile were pushed.
  EXPECT_THAT(*pushed, Not(HasSubstr("route 10.71.0.0")));
  EXPECT_THAT(*pushed, Not(HasSubstr("route 10.73.0.0")));

  auto exit = s.Daemon().Stop();
  ASSERT_THAT(exit, IsOk());
  // Stop returns the raw waitpid status, so an exit code of 1 would be printed as 256.
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << "lantora's exit status " << *exit << "\n"
                                                           << TailOf(s.Daemon().LogPath());
}

}  // namespace
}  // namespace e2e
}  // namespace lantora
