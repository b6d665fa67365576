// Signing out at the identity provider ends the VPN session, end to end: a
// user signs in through Chromium at oidc-provider (registered with a
// backchannel_logout_uri that asks for "sid") and connects through OpenVPN
// from two devices; signing out at the provider's end-session endpoint in
// the first device's browser makes the provider POST a logout token to
// lantora, which halts that device and deletes its stored refresh record,
// while the second device, a provider session of its own, stays connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/e2e/matrix.h"
#include "test/support/matchers/matchers.h"

namespace lantora::e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::OpenVPNClient;

constexpr std::string_view kHalted = ">NOTIFY:info,server-pushed-halt";
constexpr std::string_view kExchange = "grant_type=authorization_code";

// The value of "name=" in a line of the provider's or the daemon's log.
std::string Field(const std::string& line, std::string_view name) {
  const std::string tag = " " + std::string(name) + "=";
  const size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size();
  return line.substr(start, line.find(' ', start) - start);
}

class Logout : public Matrix {
 protected:
  // A daemon that receives logout tokens and keeps refresh tokens (the
  // provider issues them only with prompt=consent).
  Status StartReceiver() {
    return Start(Server::UnixSocket, {.options = {"--oauth2.backchannel-logout.enabled", "--oauth2.refresh.enabled",
                                                  "--oauth2.refresh.secret=e2e-refresh-secret-0123456789abc",
                                                  "--oauth2.authorize-params=prompt=consent"}});
  }

  // Signs the device's user in, in a browser context kept under the
  // device's name, and returns the provider session ("sid") of its ID token.
  Result<std::string> SignInDevice(OpenVPNClient& device, const std::string& user) {
    const std::string& log = peers_->Provider().LogPath();
    auto before = WaitForLogLines(log, kExchange, 0, 0ms, -1, kExchange);
    if (!before) return std::unexpected(before.error());
    auto page = SignIn(device, user, {.keep = device.CommonName()});
    if (!page) return std::unexpected(page.error());
    if (page->title != "Access granted") return Fail("{} was not granted access: {:?}", user, page->title);
    if (auto st = device.WaitForConnected(30s); !st) return std::unexpected(st.error());
    auto after = WaitForLogLines(log, kExchange, before->size() + 1, 10s, -1, "the login's code exchange");
    if (!after) return std::unexpected(after.error());
    std::string sid = Field(after->back(), "sid");
    if (sid.empty()) return Fail("no sid in the ID token: {}", after->back());
    return sid;
  }
};

TEST_F(Logout, SigningOutAtTheProviderHaltsThatDeviceOnly) {
  ASSERT_THAT(StartReceiver(), IsOk());
  ASSERT_THAT(WaitForLogLine(daemon_->LogPath(), "back-channel logout receiver enabled", 0ms, daemon_->Pid(),
                             "the receiver enabled"),
              IsOk());
  EXPECT_THAT(WaitForLogLine(daemon_->LogPath(), "does not announce backchannel_logout_supported", 0ms, daemon_->Pid(),
                             "a warning"),
              Not(IsOk()))
      << "oidc-provider announces back-channel logout";

  auto laptop = StartClient({.commonName = Name("laptop")});
  ASSERT_THAT(laptop, IsOk()) << Logs();
  auto laptopSID = SignInDevice(**laptop, "alice");
  ASSERT_THAT(laptopSID, IsOk()) << Logs(*laptop);
  auto phone = StartClient({.commonName = Name("phone")});
  ASSERT_THAT(phone, IsOk()) << Logs();
  auto phoneSID = SignInDevice(**phone, "alice");
  ASSERT_THAT(phoneSID, IsOk()) << Logs(*phone);
  ASSERT_NE(*laptopSID, *phoneSID) << "each browser sign-in is a provider session of its own";

  // The laptop's browser signs out at the provider.
  ASSERT_THAT(peers_->SignOut((*laptop)->CommonName(), peers_->Provider().Issuer() + "/session/end"), IsOk())
      << Logs(*laptop);
  auto delivered = WaitForLogLine(peers_->Provider().LogPath(), "backchannel.", 10s, -1, "the logout token sent");
  ASSERT_THAT(delivered, IsOk()) << Logs(*laptop);
  EXPECT_THAT(*delivered, HasSubstr("backchannel.success: client lantora-vpn sub=alice sid=" + *laptopSID));

  // Halted, gone from the server, and its stored record deleted (the daemon
  // finds nothing to delete at its disconnect): a renegotiation would need the
  // browser again.
  EXPECT_THAT((*laptop)->WaitFor(kHalted, 30s), IsOk()) << Logs(*laptop);
  EXPECT_THAT(peers_->OpenVPN().WaitForClientDisconnected((*laptop)->CommonName(), 30s), IsOk()) << Logs(*laptop);
  auto logout = WaitForLogLine(daemon_->LogPath(), "msg=\"back-channel logout\"", 10s, daemon_->Pid(),
                               "the back-channel logout done");
  ASSERT_THAT(logout, IsOk()) << Logs(*laptop);
  EXPECT_EQ(Field(*logout, "revoked"), "1") << *logout;
  EXPECT_EQ(Field(*logout, "subject_sid"), *laptopSID) << *logout;
  auto revoked = WaitForLogLine(daemon_->LogPath(), "revoked OpenVPN session", 10s, daemon_->Pid(),
                                "the laptop's session revoked");
  ASSERT_THAT(revoked, IsOk()) << Logs(*laptop);
  EXPECT_EQ(Field(*revoked, "source"), "backchannel_logout") << *revoked;
  // The test provider has no revocation endpoint, so the record's deletion
  // shows when the halted client's disconnect finds nothing left to delete.
  auto gone = WaitForLogLine(daemon_->LogPath(), "msg=\"error from token store: value does not exist\"", 10s,
                             daemon_->Pid(), "the laptop's refresh record found deleted at its disconnect");
  ASSERT_THAT(gone, IsOk()) << Logs(*laptop);
  EXPECT_EQ(Field(*gone, "cid"), "0") << *gone;
  EXPECT_EQ(Field(*gone, "reason"), "DISCONNECT") << *gone;

  // The phone's session is another provider session: still connected.
  EXPECT_TRUE((*phone)->Running()) << Logs(*phone);
  EXPECT_THAT((*phone)->WaitFor(kHalted, 0ms), Not(IsOk())) << "the phone was halted";
  EXPECT_THAT(peers_->OpenVPN().WaitForClientConnected((*phone)->CommonName(), 10s), IsOk()) << Logs(*phone);
}

}  // namespace
}  // namespace lantora::e2e
