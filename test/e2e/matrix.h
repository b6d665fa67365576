// The set-up that the end-to-end scenarios of a test program share: the
// peers of each OpenVPN server set-up, started on first use and kept for the
// following scenarios, and a fixture that gives each scenario its own daemon
// and VPN clients and stops them when it ends, so that the next scenario
// finds the server idle.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test/e2e/peers.h"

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

// The provider's users.
inline const std::map<std::string, ProviderUser> kUsers = {
    {"alice", {"alice-password", std::vector<std::string>{"staff", "vpn-users"}}},
    {"bob", {"bob-password", std::vector<std::string>{"staff"}}},
};

// The set-ups of the OpenVPN server.
enum class Server {
  // Management interface on a UNIX socket; the peers run beside the test.
  UnixSocket,
  // Management interface on the namespace's loopback TCP port with a
  // password; provider, daemons and browser run inside the namespace.
  TCPWithPassword,
};

// Starts each set-up on first use and keeps it until the program's tests end.
class SharedPeers : public ::testing::Environment {
 public:
  static Result<Peers*> Get(Server server);
  void TearDown() override { peers_.clear(); }

 private:
  static inline std::map<Server, std::unique_ptr<Peers>> peers_;
};

// Where a screenshot of a scenario stays: in the build tree beside the test
// binary, as an artifact.
std::string ScreenshotPath(const std::string& name);

// One scenario on shared peers: its daemon and VPN clients, stopped at the
// end whatever happened. Skips when the machine lacks a peer.
class Matrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the scenario's daemon on the shared peers.
  Status Start(Server server, const DaemonOptions& options);
  Result<testsupport::OpenVPNClient*> StartClient(testsupport::OpenVPNClientOptions options);
  // A client's sign-in: the client gets the login URL, the browser signs in.
  Result<BrowserResult> SignIn(testsupport::OpenVPNClient& client, const std::string& user,
                               BrowserOptions options = {});
  // A client's sign-in that ends with the client connected.
  Status SignInAndConnect(testsupport::OpenVPNClient& client, const std::string& user);
  Status WaitForInitialized(testsupport::OpenVPNClient& client);
  std::string Logs(const testsupport::OpenVPNClient* client = nullptr) const;

  // Common names differ between scenarios: the server may still be saying
  // goodbye to a client of the previous one.
  static std::string Name(const std::string& device);

  static inline Status install_;
  Peers* peers_ = nullptr;
  std::unique_ptr<Lantora> daemon_;
  std::vector<testsupport::OpenVPNClient*> clients_;
};

}  // namespace e2e
}  // namespace lantora
