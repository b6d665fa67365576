// Sessions revoked at the identity provider end at the VPN, end to end: users
// sign in through Chromium at oidc-provider, their OpenVPN clients connect,
// and an OpenID Shared Signals transmitter (HTTPS with a CA of its own, which
// the daemon trusts through its system CA store) delivers a CAEP
// session-revoked event by polling; lantora halts the matching clients and
// acknowledges the event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "test/e2e/matrix.h"
#include "test/support/matchers/matchers.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace lantora::e2e {
namespace {

using ::lantora::testing::IsOk;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::OpenVPNClient;
using testsupport::SSFTransmitter;
using testsupport::SSFTransmitterOptions;

constexpr std::string_view kPollToken = "e2e-poll-token";
constexpr std::string_view kHalted = ">NOTIFY:info,server-pushed-halt";

// Who a session belongs to, as the provider's ID token names it.
struct Session {
  std::string issuer;
  std::string subject;
  std::string sid;
};

// The value of "name=" in a line of the provider's log.
std::string Field(const std::string& line, std::string_view name) {
  const std::string tag = " " + std::string(name) + "=";
  const size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  const size_t start = at + tag.size();
  return line.substr(start, line.find(' ', start) - start);
}

class Revocation : public Matrix {
 protected:
  void SetUp() override {
    Matrix::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = MountNamespaceUnavailable()) {
      GTEST_SKIP() << "the daemon cannot trust the transmitter's CA in a private mount namespace: " << *why;
    }
    SSFTransmitterOptions options;
    options.accepted_tokens = {std::string(kPollToken)};
    // A poll waits at the transmitter until an event is published.
    options.hold = 20s;
    transmitter_ = std::make_unique<SSFTransmitter>(options);
  }

  // A daemon that receives the transmitter's events. Its ID tokens carry the
  // session ID that events name: the daemon asks for the "sid" claim with
  // the standard claims parameter.
  Status StartReceiver(std::vector<std::string> options) {
    options.insert(
        options.end(),
        {"--ssf.enabled", "--ssf.issuer=" + transmitter_->Issuer(), "--ssf.poll.token=" + std::string(kPollToken),
         "--ssf.poll.interval=1s",
         "--oauth2.authorize-params=claims=%7B%22id_token%22%3A%7B%22sid%22%3A%7B%22essential%22%3Atrue%7D%7D%7D"});
    if (auto st = Start(Server::UnixSocket, {.options = options, .trustedCA = transmitter_->CAFile()}); !st) return st;
    auto started = WaitForLogLine(daemon_->LogPath(), "SSF receiver started", 30s, daemon_->Pid(),
                                  "lantora's SSF receiver started");
    if (!started) return std::unexpected(started.error());
    return {};
  }

  // Signs a device's user in and returns the session the provider gave it,
  // from the ID token of the login's code exchange.
  Result<Session> SignInDevice(OpenVPNClient& device, const std::string& user) {
    const std::string& log = peers_->Provider().LogPath();
    constexpr std::string_view kExchange = "grant_type=authorization_code";
    auto before = WaitForLogLines(log, kExchange, 0, 0ms, -1, kExchange);
    if (!before) return std::unexpected(before.error());
    if (auto st = SignInAndConnect(device, user); !st) return std::unexpected(st.error());
    auto after = WaitForLogLines(log, kExchange, before->size() + 1, 10s, -1, "the login's code exchange");
    if (!after) return std::unexpected(after.error());
    const std::string& line = after->back();
    Session s{peers_->Provider().Issuer(), Field(line, "sub"), Field(line, "sid")};
    if (s.subject.empty() || s.sid.empty()) return Fail("no subject or session ID in the ID token: {}", line);
    return s;
  }

  // The client was halted by the server and is gone from its list.
  void ExpectHalted(OpenVPNClient& client) {
    EXPECT_THAT(client.WaitFor(kHalted, 30s), IsOk()) << Logs(&client);
    EXPECT_THAT(peers_->OpenVPN().WaitForClientDisconnected(client.CommonName(), 30s), IsOk()) << Logs(&client);
  }

  void ExpectStillConnected(OpenVPNClient& client) {
    EXPECT_TRUE(client.Running()) << Logs(&client);
    EXPECT_THAT(client.WaitFor(kHalted, 0ms), Not(IsOk())) << client.CommonName() << " was halted";
    EXPECT_THAT(peers_->OpenVPN().WaitForClientConnected(client.CommonName(), 10s), IsOk()) << Logs(&client);
  }

  // The receiver acknowledged the event at its next poll and refused nothing.
  void ExpectAcknowledged(const std::string& jti) {
    ASSERT_TRUE(transmitter_->WaitUntilSettled(jti, 30s)) << "event " << jti << " was not acknowledged\n" << Logs();
    EXPECT_THAT(transmitter_->Acknowledged(), Contains(jti));
    EXPECT_THAT(transmitter_->Refused(), IsEmpty());
  }

  std::unique_ptr<SSFTransmitter> transmitter_;
};

// A session-revoked event for the laptop's session halts the laptop; the
// same user's phone, a session of its own, stays connected.
TEST_F(Revocation, SessionRevokedEventHaltsThatSession) {
  ASSERT_THAT(StartReceiver({}), IsOk());
  auto laptop = StartClient({.commonName = Name("laptop")});
  ASSERT_THAT(laptop, IsOk()) << Logs();
  auto laptopSession = SignInDevice(**laptop, "alice");
  ASSERT_THAT(laptopSession, IsOk()) << Logs(*laptop);
  auto phone = StartClient({.commonName = Name("phone")});
  ASSERT_THAT(phone, IsOk()) << Logs();
  auto phoneSession = SignInDevice(**phone, "alice");
  ASSERT_THAT(phoneSession, IsOk()) << Logs(*phone);
  ASSERT_NE(laptopSession->sid, phoneSession->sid) << "each browser sign-in is a provider session of its own";

  const std::string jti = transmitter_->Publish(transmitter_->SessionRevokedClaims(
      SSFTransmitter::SessionSubject(laptopSession->issuer, laptopSession->subject, laptopSession->sid)));

  ExpectHalted(**laptop);
  ExpectAcknowledged(jti);
  ExpectStillConnected(**phone);
}

// With user-level revocation, an event about the user (no session) ends the
// sessions of both of alice's devices; bob stays connected.
TEST_F(Revocation, UserLevelEventEndsEverySessionOfTheUser) {
  ASSERT_THAT(StartReceiver({"--ssf.user-level-revocation=true"}), IsOk());
  std::vector<OpenVPNClient*> alice;
  Result<Session> aliceSession = Fail("not signed in");
  for (const char* device : {"laptop", "phone"}) {
    auto client = StartClient({.commonName = Name(device)});
    ASSERT_THAT(client, IsOk()) << Logs();
    aliceSession = SignInDevice(**client, "alice");
    ASSERT_THAT(aliceSession, IsOk()) << Logs(*client);
    alice.push_back(*client);
  }
  auto bob = StartClient({.commonName = Name("desktop")});
  ASSERT_THAT(bob, IsOk()) << Logs();
  ASSERT_THAT(SignInDevice(**bob, "bob"), IsOk()) << Logs(*bob);

  const std::string jti = transmitter_->Publish(
      transmitter_->SessionRevokedClaims(SSFTransmitter::IssSubSubject(aliceSession->issuer, aliceSession->subject)));

  for (auto* device : alice) ExpectHalted(*device);
  ExpectAcknowledged(jti);
  ExpectStillConnected(**bob);
}

}  // namespace
}  // namespace lantora::e2e
