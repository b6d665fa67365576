// A user signs in through the fake OpenVPN management peer and the in-process
// OpenID provider; the fake SSF transmitter then revokes the user's session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "internal/crypto/cipher.h"
#include "internal/daemon/ssf.h"
#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/tokenstorage/storage.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace lantora {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::IsOk;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;
namespace log = platform::log;

// One value serves as the HTTP secret, the refresh secret and the key of both the cipher and the
// storage.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// An upper bound for a single wait, not a pause: the waits return as soon as their condition
// holds.
constexpr auto kWait = 10000ms;

// The fixture passes the transmitter's CA file, and the resulting client serves both the OAuth2
// client and the SSF service.
httpclient::Client clientTrusting(const std::string& caFile) {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  settings.ca_file = caFile;
  return utils::NewHTTPClient(settings);
}

// The management client as the login's acceptance side.
class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> client) : client_(std::move(client)) {}
  Status AcceptClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return client_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    client_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> client_;
};

// The oauth2 client's refresh-state deletion, recording the entries it is
// called for.
class RecordingRevoker final : public revocation::RefreshStateRevoker {
 public:
  explicit RecordingRevoker(std::shared_ptr<revocation::RefreshStateRevoker> inner) : inner_(std::move(inner)) {}
  Status RevokeRefreshState(const Context& ctx, const log::Logger& logger,
                            const sessionregistry::Entry& entry) override {
    {
      // The lock covers the list alone and is released before the inner call, so Entries() does
      // not block while a revocation is slow. The entry is recorded first, and so appears even if
      // the inner call fails.
      std::lock_guard lock(mu_);
      entries_.push_back(entry);
    }
    return inner_->RevokeRefreshState(ctx, logger, entry);
  }
  // Records into the same list as RevokeRefreshState, so a test that counts entries covers both
  // ways of deleting.
  Result<ProviderRevocation> DeleteRefreshState(const Context& ctx, const log::Logger& logger,
                                                const sessionregistry::Entry& entry) override {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(entry);
    }
    return inner_->DeleteRefreshState(ctx, logger, entry);
  }
  // Returns a copy taken under the lock, since the service's thread may append at any time.
  std::vector<sessionregistry::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::shared_ptr<revocation::RefreshStateRevoker> inner_;
  std::mutex mu_;
  std::vector<sessionregistry::Entry> entries_;
};

// Builds the request by hand so that the handlers can be called directly, without an HTTP server
// in between.
httpserver::Request get(std::string_view target) {
  httpserver::Request r;
  r.method = "GET";
  r.target = std::string(target);
  EXPECT_TRUE(httpserver::ParseTarget(target, r));
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

// Wires the real OpenVPN client, OAuth2 client and SSF service to fake peers. Login() plays
// OpenVPN and the browser to fill the registry and the storage. An event published on tx_ then
// travels through the SSF service to the revoker, which deletes the record, and to the session
// killer, which sends client-kill to peer_.
class SSFRevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setup sits in Configure so that a derived fixture can run it with other settings instead
    // of after the default ones.
    Configure([](config::Config&) {});
  }

  void Configure(const std::function<void(config::Config&)>& adjust) {
    auto peer = testsupport::ManagementPeer::Start();
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
    // The receiver is always in a poll the transmitter holds open, so an
    // event reaches it with the poll that is already waiting.
    tx_.SetHold(60s);

    conf_ = config::Default();
    ASSERT_THAT(conf_.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/"), IsOk());
    conf_.HTTP.Secret = config::types::Secret(std::string(kSecret));
    ASSERT_THAT(conf_.OAuth2.Issuer.UnmarshalText(idp_.Issuer()), IsOk());
    conf_.OAuth2.Client.ID = idp_.Options().client_id;
    conf_.OAuth2.Client.Secret = config::types::Secret(idp_.Options().client_secret);
    conf_.OAuth2.Refresh.Enabled = true;
    conf_.OAuth2.Refresh.Secret = config::types::Secret(std::string(kSecret));
    ASSERT_THAT(conf_.OpenVPN.Addr.UnmarshalText(peer_->Address()), IsOk());
    conf_.SSF.Enabled = true;
    ASSERT_THAT(conf_.SSF.Issuer.UnmarshalText(tx_.Issuer()), IsOk());
    conf_.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    // Runs after the defaults and before the components are built, so a change made here reaches
    // all of them.
    adjust(conf_);

    openvpn_ = openvpn::Client::New(logger_, openvpn::OptionsFromConfig(conf_));
    auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf_.OpenVPN.AuthPendingTimeout);
    ASSERT_THAT(cipher, IsOk());
    // Kept in storage_ as well, so the tests can look at the refresh records directly.
    auto storage = tokenstorage::NewInMemory(kSecret, conf_.OAuth2.Refresh.Expires);
    ASSERT_THAT(storage, IsOk());
    storage_ = std::move(*storage);
    auto oauth2 =
        oauth2::Client::New(Context::Background(), logger_, conf_, oauth2::OpenVPNOptionsFromConfig(conf_.OpenVPN),
                            client_, storage_, *cipher, std::make_shared<oauth2::providers::generic::Provider>(conf_),
                            std::make_shared<ManagementSide>(openvpn_));
    ASSERT_THAT(oauth2, IsOk());
    oauth2_ = *oauth2;
    oauth2_->SetSessionRegistry(registry_);
    // The two clients need each other: OAuth2 accepts and denies through openvpn_, which hands its
    // client events back. The second link can be set only once both exist, and it must be there
    // before Connect runs below.
    openvpn_->SetOAuth2Client(oauth2_);
    // The recorder wraps the daemon's own revoker, so the deletions really take place.
    revoker_ = std::make_shared<RecordingRevoker>(std::make_shared<daemon::OAuth2RefreshStateRevoker>(oauth2_));

    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    threads_.emplace_back([this, ctx] { (void)openvpn_->Connect(ctx); });  // ends with the test
    // Events can be sent only to a connected client, so the setup waits for the connection before
    // a test may call Login.
    ASSERT_TRUE(peer_->WaitForClient(kWait));

    daemon::SSFDeps deps;
    deps.client = client_;
    auto service = daemon::newSSFService(Context::Background(), logger_, conf_, deps, registry_, revoker_,
                                         std::make_shared<daemon::OpenVPNSessionKiller>(openvpn_), nullptr, false);
    ASSERT_THAT(service, IsOk());
    // The thread gets its own copy of the callable, as the local result ends with this function.
    // Cancelling must count as a clean end, not as an error.
    threads_.emplace_back([ctx, run = *service] { EXPECT_THAT(run(ctx), IsOk()); });
  }

  void TearDown() override {
    // Cancelling comes first, as both threads run until their context ends and the joins would
    // otherwise not return. Joining here also ends their use of the fixture's members before those
    // are destroyed.
    cancel_();
    for (auto& t : threads_) t.join();
  }

  // A whole login of client cid with OpenID session sid; returns the
  // command OpenVPN received for it.
  std::string Login(uint64_t cid, const std::string& sid, const std::string& vpnSession = "") {
    // The provider's user is changed before the login begins, so the session ID is already set
    // when the provider authorizes it.
    auto user = idp_.Options().user;
    user.extra["sid"] = sid;
    idp_.SetUser(user);
    std::string id = std::to_string(cid);
    // The 1 after the client ID is the key ID, and OpenVPN's commands repeat both: CONNECT,3,1 is
    // finally answered by "client-auth 3 1".
    EXPECT_TRUE(peer_->Send(">CLIENT:CONNECT," + id + ",1\r\n" + env(vpnSession, "Initial")));
    std::string pending = nextCommandStartingWith("client-pending-auth " + id);
    // The login link stands in quotes within the command, so the path is cut from "/oauth2/start?"
    // up to the next quote.
    size_t from = pending.find("/oauth2/start?");
    std::string start = pending.substr(from, pending.find('"', from) - from);
    httpserver::BufferedResponse w;
    oauth2_->OAuth2Start(w, get(start));
    EXPECT_EQ(w.Status(), 302) << w.Body();
    // Does the browser's part: from "a=1; Path=/" it keeps "a=1", and joins several cookies with
    // "; ". The callback request carries them back.
    std::string cookies;
    for (const auto& c : w.Headers().Values("Set-Cookie"))
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    // The provider returns the full redirect address, of which the handler needs just the part
    // from the callback path on.
    std::string back = idp_.Authorize(w.Headers().Get("Location"));
    auto r = get(back.substr(back.find("/oauth2/callback")));
    r.header.Add("Cookie", cookies);
    httpserver::BufferedResponse done;
    oauth2_->OAuth2Callback(done, r);
    EXPECT_THAT(std::string(done.Body()), HasSubstr("Access granted"));
    return nextCommandStartingWith("client-auth");
  }

  // The environment block of a client event.
  static std::string env(const std::string& vpnSession, const std::string& sessionState) {
    std::string e =
        ">CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,untrusted_port=51000\r\n"
        ">CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,IV_SSO=webauth,openurl\r\n";
    // The session lines are left out when no ID is given, as in the tests that store records under
    // the client ID.
    if (!vpnSession.empty()) {
      e += ">CLIENT:ENV,session_id=" + vpnSession + "\r\n>CLIENT:ENV,session_state=" + sessionState + "\r\n";
    }
    return e + ">CLIENT:ENV,END\r\n";
  }

  // Commands that do not match are consumed and dropped, so calls must follow the order in which
  // the commands are expected. The time limit starts anew with each command. On a time-out the
  // test fails with the log attached and gets an empty string.
  std::string nextCommandStartingWith(const std::string& prefix) {
    for (auto c = peer_->NextCommand(kWait); c; c = peer_->NextCommand(kWait)) {
      if (c->starts_with(prefix)) return *c;
    }
    ADD_FAILURE() << "no command starting with " << prefix << "\n" << sink_->Text();
    return {};
  }

  // How many polls delivered event jti, once the receiver has settled it.
  size_t deliveries(const std::string& jti) {
    // Counting starts only after the event is settled, since an earlier count could miss a
    // delivery. A result above 1 means that the event had to be sent again.
    EXPECT_TRUE(tx_.WaitUntilSettled(jti, kWait)) << sink_->Text();
    size_t n = 0;
    for (const auto& p : tx_.Polls()) n += std::count(p.delivered.begin(), p.delivered.end(), jti);
    return n;
  }

  testsupport::OIDCProvider idp_;
  testsupport::SSFTransmitter tx_;
  std::unique_ptr<testsupport::ManagementPeer> peer_;
  // Initialized from tx_, which must therefore be declared above it, as logger_ below depends on
  // sink_.
  httpclient::Client client_ = clientTrusting(tx_.CAFile());
  config::Config conf_;
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
  log::Logger logger_{log::Format::Console, log::Level::Debug, sink_};
  std::shared_ptr<sessionregistry::Registry> registry_ = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<tokenstorage::Storage> storage_;
  std::shared_ptr<RecordingRevoker> revoker_;
  std::shared_ptr<openvpn::Client> openvpn_;
  std::shared_ptr<oauth2::Client> oauth2_;
  CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

// Revokes one of two sessions of the same user, then repeats the attempt on the other with a
// forged signature. The second session is the control: it must come through both events untouched.
TEST_F(SSFRevocationTest, SessionRevokedEventKillsTheSessionAndForgedOnesNothing) {
  EXPECT_THAT(Login(3, "sid-3"), StartsWith("client-auth 3 1"));
  EXPECT_THAT(Login(4, "sid-4"), StartsWith("client-auth 4 1"));
  ASSERT_EQ(registry_->Len(), 2u);
  // The refresh records of both logins, stored under their client IDs.
  ASSERT_THAT(storage_->Get(Context::Background(), "3"), IsOk());
  ASSERT_THAT(storage_->Get(Context::Background(), "4"), IsOk());
  const std::string subject = idp_.Options().user.subject;

  std::string jti = tx_.Publish(
      tx_.SessionRevokedClaims(testsupport::SSFTransmitter::SessionSubject(idp_.Issuer(), subject, "sid-3")));
  // One poll delivered the event; the session was killed before the next
  // poll acknowledged it.
  EXPECT_EQ(deliveries(jti), 1u);
  EXPECT_EQ(nextCommandStartingWith("client-kill"), "client-kill 3 HALT");
  EXPECT_THAT(tx_.Acknowledged(), ElementsAre(jti));
  // Without a session ID the lookup goes by issuer and subject, which both logins share, so
  // finding client 4 alone shows that just the named session was removed.
  auto left = registry_->Lookup({.Issuer = idp_.Issuer(), .Subject = subject, .SessionID = "", .Email = ""});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].CID, 4u);
  ASSERT_EQ(revoker_->Entries().size(), 1u);
  EXPECT_EQ(revoker_->Entries()[0].CID, 3u);
  EXPECT_THAT(storage_->Get(Context::Background(), "3"), ErrorIs(tokenstorage::ErrNotExist()));

  // A forger signs an event for the other session with a key the
  // transmitter does not publish, under the transmitter's key ID.
  std::string forged = tx_.Publish(
      tx_.SessionRevokedClaims(testsupport::SSFTransmitter::SessionSubject(idp_.Issuer(), subject, "sid-4")),
      {.kid = "", .foreign_key = true});
  // A refused event is settled as well. It must be answered once and not delivered again.
  EXPECT_EQ(deliveries(forged), 1u);
  auto refused = tx_.Refused();
  ASSERT_TRUE(refused.contains(forged));
  // The refusal sent to the transmitter is a pair of error code and description.
  EXPECT_EQ(refused[forged].first, "invalid_key");
  EXPECT_THAT(refused[forged].second, StartsWith("verify signature: "));
  // Still just the first event: a refusal must not also be acknowledged.
  EXPECT_THAT(tx_.Acknowledged(), ElementsAre(jti));
  EXPECT_EQ(registry_->Len(), 1u);
  EXPECT_EQ(revoker_->Entries().size(), 1u);
  EXPECT_THAT(storage_->Get(Context::Background(), "4"), IsOk());
  // Goes through the recorded commands instead of waiting for the next one, since a kill that must
  // not happen would cost a full time-out to rule out.
  for (const auto& c : peer_->Commands()) EXPECT_NE(c, "client-kill 4 HALT");
  EXPECT_THAT(sink_->Text(), HasSubstr("rejecting SSF event"));
}

// A revocation endpoint that hangs delays neither the kill nor the
// acknowledgement: the provider is asked afterwards, in the background.
TEST_F(SSFRevocationTest, AHangingProviderRevocationDelaysNoKill) {
  EXPECT_THAT(Login(3, "sid-3"), StartsWith("client-auth 3 1"));
  testsupport::OIDCFaults faults;
  // The delay of 120 seconds is far above the 10 that each wait allows, so a kill or
  // acknowledgement that waited for the provider would fail the test. It is set after the login,
  // which therefore runs at normal speed.
  faults.delay = 120s;
  faults.slow_path = "/revoke";
  idp_.SetFaults(faults);
  std::string jti = tx_.Publish(tx_.SessionRevokedClaims(
      testsupport::SSFTransmitter::SessionSubject(idp_.Issuer(), idp_.Options().user.subject, "sid-3")));
  EXPECT_EQ(nextCommandStartingWith("client-kill"), "client-kill 3 HALT");
  EXPECT_TRUE(tx_.WaitUntilSettled(jti, kWait)) << sink_->Text();
  EXPECT_THAT(tx_.Acknowledged(), ElementsAre(jti));
  // The local record must be gone even though the provider has not answered yet.
  EXPECT_THAT(storage_->Get(Context::Background(), "3"), ErrorIs(tokenstorage::ErrNotExist()));
}

// A silent re-authentication is in flight (the provider holds its refresh
// answer) when the session is revoked: the refresh must neither write the
// deleted record back nor admit the client.
class SSFRevocationRaceTest : public SSFRevocationTest {
 protected:
  void SetUp() override {
    Configure([](config::Config& c) {
      // Records are now stored under the VPN session ID instead of the client ID, so a session
      // that returns under another client ID finds its record.
      c.OAuth2.Refresh.UseSessionID = true;
      // Needed for the event below, which names the issuer and subject but no session.
      c.SSF.UserLevelRevocation = true;
    });
  }
};

TEST_F(SSFRevocationRaceTest, RefreshInFlightDuringARevocationAdmitsNothing) {
  EXPECT_THAT(Login(5, "sid-5", "vpn-session-5"), StartsWith("client-auth 5 1"));
  ASSERT_THAT(storage_->Get(Context::Background(), "vpn-session-5"), IsOk());

  // Set after the login, so that the next refresh is the first grant to be held.
  idp_.SetFaults({.hold_grant = "refresh_token"});
  ASSERT_TRUE(peer_->Send(">CLIENT:REAUTH,5,2\r\n" + env("vpn-session-5", "Authenticated")));
  // Publishing must wait until the refresh has reached the provider. Otherwise the revocation
  // could come first and the race would not take place.
  ASSERT_TRUE(idp_.WaitHeld(1, kWait));

  std::string jti = tx_.Publish(
      tx_.SessionRevokedClaims(testsupport::SSFTransmitter::IssSubSubject(idp_.Issuer(), idp_.Options().user.subject)));
  EXPECT_EQ(nextCommandStartingWith("client-kill"), "client-kill 5 HALT");
  // The deletion is confirmed while the refresh is still held, so the provider's late answer meets
  // a record that is already gone.
  ASSERT_TRUE(tx_.WaitUntilSettled(jti, kWait));
  EXPECT_THAT(storage_->Get(Context::Background(), "vpn-session-5"), ErrorIs(tokenstorage::ErrNotExist()));

  idp_.ReleaseHeld();
  // The re-authentication falls back to the browser instead.
  std::string next = nextCommandStartingWith("client-");
  EXPECT_THAT(next, StartsWith("client-pending-auth 5 2")) << sink_->Text();
  for (const auto& c : peer_->Commands()) EXPECT_THAT(c, ::testing::Not(StartsWith("client-auth 5 2")));
  // Checked again after the release, as this is where a late write would have brought the record
  // back.
  EXPECT_THAT(storage_->Get(Context::Background(), "vpn-session-5"), ErrorIs(tokenstorage::ErrNotExist()));
  EXPECT_EQ(registry_->Len(), 0u);
  EXPECT_THAT(sink_->Text(), HasSubstr("the refresh record was deleted during the non-interactive authentication"));
}

// Two events for one stored record (the session comes back under a new
// client ID while its re-authentication is still in flight): one refresh
// grant, and both clients are admitted with its outcome, instead of the
// second presenting the refresh token the first has rotated.
TEST_F(SSFRevocationRaceTest, OneSilentReAuthenticationInFlightPerRecord) {
  EXPECT_THAT(Login(5, "sid-5", "vpn-session-5"), StartsWith("client-auth 5 1"));
  idp_.SetFaults({.hold_grant = "refresh_token"});
  ASSERT_TRUE(peer_->Send(">CLIENT:REAUTH,5,2\r\n" + env("vpn-session-5", "Authenticated")));
  ASSERT_TRUE(idp_.WaitHeld(1, kWait));
  // Client 6 arrives with the VPN session ID of client 5 and therefore refers to the same stored
  // record.
  ASSERT_TRUE(peer_->Send(">CLIENT:CONNECT,6,1\r\n" + env("vpn-session-5", "Authenticated")));
  // The second event has joined the first, or (the fault) made a grant of its own.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Ends on the log line that reports the join, on a second held grant, or at the deadline. The 5
  // ms that WaitHeld may wait also keep the loop from spinning.
  while (sink_->Text().find("same record already in flight") == std::string::npos && !idp_.WaitHeld(2, 5ms) &&
         std::chrono::steady_clock::now() < deadline) {
  }
  // Released only now, because an earlier answer could finish the first refresh before the second
  // event arrived to join it.
  idp_.ReleaseHeld();
  // The two answers may come in either order, so they go into a set. Its size of 2 shows that they
  // differ, and with the prefixes below this means one for client 5 and one for client 6.
  std::set<std::string> answers = {nextCommandStartingWith("client-"), nextCommandStartingWith("client-")};
  EXPECT_EQ(answers.size(), 2u);
  for (const auto& a : answers)
    EXPECT_THAT(a, AnyOf(StartsWith("client-auth 5 2"), StartsWith("client-auth 6 1"))) << a;
  // Asks without waiting: a second held grant would mean that the events did not share one
  // refresh.
  EXPECT_FALSE(idp_.WaitHeld(2, 0ms));
  // The shared refresh must leave a record behind for the next re-authentication.
  EXPECT_THAT(storage_->Get(Context::Background(), "vpn-session-5"), IsOk());
}

}  // namespace
}  // namespace lantora
