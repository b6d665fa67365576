/*
 * Runs each scenario against long-lived peers looked up by server set-up, while the daemon and the
 * VPN clients belong to a single test. A scenario calls Start first, since StartClient and SignIn
 * go through the peers_ pointer that Start fills in; it then starts clients, signs them in and
 * waits for the tunnel. TearDown ends the clients before the daemon and checks how the daemon
 * exited.
 */
#include "test/e2e/matrix.h"

#include <sys/wait.h>

#include <filesystem>

#include "test/support/matchers/matchers.h"

namespace lantora::e2e {

namespace fs = std::filesystem;
using ::lantora::testing::IsOk;
using testsupport::OpenVPNClient;
using testsupport::OpenVPNClientOptions;

namespace {

// Runs during static initialization, before main starts the tests. googletest takes ownership of
// the environment and calls its TearDown after the last test, which clears the shared map.
[[maybe_unused]] const auto* const kSharedPeers = ::testing::AddGlobalTestEnvironment(new SharedPeers);

}  // namespace

Result<Peers*> SharedPeers::Get(Server server) {
  auto& slot = peers_[server];
  // A failed start leaves the slot null, so the next scenario tries again instead of getting a
  // remembered error. The map keeps ownership of what is returned.
  if (!slot) {
    PeerOptions options{.users = kUsers};
    if (server == Server::TCPWithPassword) {
      options.server.managementTCPPort = 7505;
      options.server.managementPassword = "e2e-management-password";
      options.inNamespace = true;
    }
    auto started = Peers::Start(options);
    if (!started) return std::unexpected(started.error());
    slot = std::move(*started);
  }
  return slot.get();
}

std::string ScreenshotPath(const std::string& name) {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / "screenshots";
  if (ec) dir = fs::absolute("screenshots");
  fs::create_directories(dir, ec);
  return (dir / (name + ".png")).string();
}

void Matrix::SetUpTestSuite() {
  // SetUp tests the same two conditions before it looks at install_, so a skipped suite neither
  // installs nor fails.
  if (testsupport::OpenVPNUnavailable() || PeersUnavailable()) return;
  install_ = InstallNodeModules();
}

void Matrix::SetUp() {
  if (auto why = testsupport::OpenVPNUnavailable()) GTEST_SKIP() << *why;
  if (auto why = PeersUnavailable()) GTEST_SKIP() << *why;
  ASSERT_THAT(install_, IsOk());
}

void Matrix::TearDown() {
  for (auto* client : clients_) client->Stop();
  // A daemon that ended on its own during the scenario fails it here.
  if (daemon_) {
    auto exit = daemon_->Stop();
    EXPECT_THAT(exit, IsOk());
    if (exit) {
      // This is a raw wait status: exit code 3 arrives as 768, hence the macros. Death by a signal
      // fails here too.
      EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << "lantora's exit status " << *exit << "\n"
                                                               << TailOf(daemon_->LogPath());
    }
  }
}

Status Matrix::Start(Server server, const DaemonOptions& options) {
  auto peers = SharedPeers::Get(server);
  if (!peers) return Fail("start the shared peers: {}", peers.error());
  // Set before the daemon starts, so that the failure below can already quote the peers' logs.
  peers_ = *peers;
  auto daemon = peers_->StartDaemon(options);
  if (!daemon) return Fail("{}\n{}", daemon.error(), peers_->Logs());
  daemon_ = std::move(*daemon);
  return {};
}

Result<OpenVPNClient*> Matrix::StartClient(OpenVPNClientOptions options) {
  auto client = peers_->OpenVPN().StartClient(std::move(options));
  if (client) clients_.push_back(*client);
  return client;
}

Result<BrowserResult> Matrix::SignIn(OpenVPNClient& client, const std::string& user, BrowserOptions options) {
  auto url = client.WaitForWebAuthURL(30s);
  if (!url) return Fail("the VPN client got no WEB_AUTH URL: {}", url.error());
  // An unknown user makes at() throw rather than sign in with an empty password.
  return peers_->SignIn(*url, user, kUsers.at(user).password, options);
}

Status Matrix::SignInAndConnect(OpenVPNClient& client, const std::string& user) {
  auto page = SignIn(client, user);
  if (!page) return std::unexpected(page.error());
  if (page->title != "Access granted") {
    return Fail("{} at {} was not granted access: {:?} (HTTP {})", user, client.CommonName(), page->title,
                page->callbackStatus);
  }
  return client.WaitForConnected(30s);
}

Status Matrix::WaitForInitialized(OpenVPNClient& client) {
  auto done = WaitForLogLine(client.LogPath(), "Initialization Sequence Completed", 30s, client.Pid(),
                             "\"Initialization Sequence Completed\" at VPN client " + client.CommonName());
  if (!done) return std::unexpected(done.error());
  return {};
}

std::string Matrix::Logs(const OpenVPNClient* client) const {
  return peers_ != nullptr ? peers_->Logs(daemon_.get(), client) : std::string();
}

std::string Matrix::Name(const std::string& device) {
  static int devices = 0;
  // The counter is shared by all devices: "laptop" and then "phone" give laptop-1 and phone-2.
  return fmt::format("{}-{}", device, ++devices);
}

}  // namespace lantora::e2e
