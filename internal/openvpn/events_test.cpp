#include <gtest/gtest.h>

#include "internal/openvpn/client.h"
#include "internal/openvpn/testing_test.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using namespace testing;

// The environment of a client that can log in through the browser: IV_SSO lists webauth, without
// which a CONNECT is denied unless the bypass applies.
const std::initializer_list<std::string_view> kWebAuthEnv = {"untrusted_ip=192.0.2.10", "untrusted_port=51000",
                                                             "common_name=alice", "IV_SSO=webauth,openurl"};

// A running client with a fake OAuth2 side; commands after "version" are
// read with Next.
struct EventHarness {
  explicit EventHarness(std::function<void(config::Config&)> tweak = {}, ManagementPeer::Options o = {},
                        const Clock& clock = Clock::Real())
      : peer(StartPeer(std::move(o))), metrics(std::make_shared<FakeMetrics>()) {
    conf = TestConfig(peer->Address());
    if (tweak) tweak(conf);
    run = std::make_unique<Running>(conf, &oauth2, metrics, clock);
    EXPECT_TRUE(run->WaitReady());
    EXPECT_EQ(peer->NextCommand(1s), "version");
  }
  std::string Next(std::chrono::milliseconds timeout = 3s) { return peer->NextCommand(timeout).value_or("<none>"); }

  std::unique_ptr<ManagementPeer> peer;
  config::Config conf;
  FakeOAuth2 oauth2;
  std::shared_ptr<FakeMetrics> metrics;
  // Declared last so that it is destroyed first: the running client holds a pointer to oauth2 and
  // talks to peer, so both must outlive it.
  std::unique_ptr<Running> run;
};

TEST(ClientEvents, ConnectSendsPendingAuth) {
  EventHarness h;
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,12,3", kWebAuthEnv));
  std::string cmd = h.Next();
  // 12 and 3 are the client and key ids taken from the event line; 180 is the time for the login
  // in seconds under the test configuration.
  EXPECT_EQ(cmd, "client-pending-auth 12 3 \"WEB_AUTH::https://vpn.example.com/oauth2/start?state=sealed-state\" 180");
  std::lock_guard lock(h.oauth2.mu_);
  ASSERT_EQ(h.oauth2.states.size(), 1u);
  const auto& st = h.oauth2.states[0];
  EXPECT_EQ(st.IPAddr, "192.0.2.10");
  EXPECT_EQ(st.IPPort, "51000");
  EXPECT_EQ(st.Client, (state::ClientIdentifier{"", "alice", 12, 3, 0}));
  EXPECT_TRUE(st.Nonce.empty());
}

// openvpn.web-auth-flags go between the two colons of WEB_AUTH, in order.
TEST(ClientEvents, PendingAuthCarriesTheWebAuthFlags) {
  EventHarness h([](config::Config& c) { c.OpenVPN.WebAuthFlags = {"external", "", "hidden"}; });
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,12,3", kWebAuthEnv));
  EXPECT_EQ(
      h.Next(),
      "client-pending-auth 12 3 \"WEB_AUTH:external,hidden:https://vpn.example.com/oauth2/start?state=sealed-state\" "
      "180");
}

TEST(ClientEvents, StateCarriesOnlyWhatIsNeeded) {
  EventHarness h([](config::Config& c) {
    // With logging of the client address off but the address check on, the state must keep the
    // address and leave the port empty. The session id and state from the environment are expected
    // in it as well.
    c.Log.VPNClientIP = false;
    c.HTTP.Check.IPAddr = true;
    c.OAuth2.Refresh.Enabled = true;
    c.OAuth2.Refresh.UseSessionID = true;
  });
  h.peer->Send(
      ClientEvent(">CLIENT:CONNECT,1,0", {"untrusted_ip=192.0.2.10", "untrusted_port=51000", "common_name=alice",
                                          "IV_SSO=webauth", "session_id=sid-1", "session_state=Initial"}));
  EXPECT_TRUE(h.Next().starts_with("client-pending-auth 1 0 "));
  std::lock_guard lock(h.oauth2.mu_);
  ASSERT_EQ(h.oauth2.states.size(), 1u);
  EXPECT_EQ(h.oauth2.states[0].IPAddr, "192.0.2.10");
  EXPECT_EQ(h.oauth2.states[0].IPPort, "");
  EXPECT_EQ(h.oauth2.states[0].SessionState, "Initial");
  EXPECT_EQ(h.oauth2.states[0].Client.SessionID, "sid-1");
}

TEST(ClientEvents, Refusals) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> tweak;
    std::function<void(FakeOAuth2&)> side;
    std::string event;
    std::string want;
  } cases[] = {
      {"no webauth",
       {},
       {},
       ClientEvent(">CLIENT:CONNECT,4,1", {"common_name=bob", "IV_SSO=openurl,crtext"}),
       "client-deny 4 1 \"OpenVPN Client does not support SSO authentication via webauth\" \"this VPN client cannot "
       "open the web login (IV_SSO webauth)\""},
      {"re-authentication disabled",
       [](config::Config& c) { c.OpenVPN.ReAuthentication = false; },
       {},
       ClientEvent(">CLIENT:REAUTH,5,2", kWebAuthEnv),
       "client-deny 5 2 \"client re-authentication not enabled\" \"re-authentication is not enabled, please "
       "reconnect\""},
      {"expired session",
       [](config::Config& c) {
         c.OAuth2.Refresh.Enabled = true;
         c.OAuth2.Refresh.UseSessionID = true;
       },
       {},
       ClientEvent(">CLIENT:CONNECT,6,0", {"IV_SSO=webauth", "session_id=s", "session_state=Expired"}),
       "client-deny 6 0 \"client session state invalid or expired\" \"the session has expired, please reconnect\""},
      {"state cannot be sealed",
       {},
       [](FakeOAuth2& o) { o.encryptError = Error::New("no key"); },
       ClientEvent(">CLIENT:CONNECT,7,0", kWebAuthEnv),
       "client-deny 7 0 \"internal error\" \"the login service failed, please contact your administrator\""},
      {"login URL too long",
       [](config::Config& c) { c.HTTP.BaseURL = MustURL("https://vpn.example.com/" + std::string(1000, 'p')); },
       {},
       ClientEvent(">CLIENT:CONNECT,8,0", kWebAuthEnv),
       "client-deny 8 0 \"internal error\" \"the login service failed, please contact your administrator\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventHarness h(c.tweak);
    if (c.side) c.side(h.oauth2);
    h.peer->Send(c.event);
    EXPECT_EQ(h.Next(), c.want);
    EXPECT_EQ(h.peer->NextCommand(100ms), std::nullopt);
  }
}

TEST(ClientEvents, PendingAuthLengthLimit) {
  connection::Client c;
  c.CID = 1;
  c.KID = 2;
  // 35 bytes of fixed text, one digit each for cid and kid, three for 180.
  std::string url(1023 - 35 - 1 - 1 - 3, 'u');
  auto ok = BuildClientPendingAuthCommand(url, std::chrono::minutes(3), c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1023u);
  auto tooLong = BuildClientPendingAuthCommand(url + "u", std::chrono::minutes(3), c);
  EXPECT_THAT(tooLong, lantora::testing::HasErrorText(
                           "client-pending-auth command is 1024 bytes; OpenVPN accepts at most 1023 bytes"));
  // Fractions of a second are cut off.
  auto frac = BuildClientPendingAuthCommand("x", std::chrono::milliseconds(90500), c);
  EXPECT_EQ(*frac, "client-pending-auth 1 2 \"WEB_AUTH::x\" 90");
  // Flags count against the limit.
  auto flagged = BuildClientPendingAuthCommand(url.substr(8), std::chrono::minutes(3), c, "external");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->size(), 1023u);
  EXPECT_FALSE(BuildClientPendingAuthCommand(url.substr(7), std::chrono::minutes(3), c, "external"));
}

TEST(ClientEvents, TextChallengeCommandRefusesWhatWouldBreakTheLine) {
  connection::Client c;
  c.CID = 4;
  c.KID = 1;
  EXPECT_EQ(
      *BuildClientPendingTextCommand("Sign in at https://idp/device with code AB-12", std::chrono::seconds(600), c),
      "client-pending-auth 4 1 \"CR_TEXT:E:Sign in at https://idp/device with code AB-12\" 600");
  for (const std::string& bad :
       std::vector<std::string>{"a\"b", "a\\b", "a\r\nclient-kill 4", std::string("a\0b", 3), "a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(BuildClientPendingTextCommand(bad, std::chrono::seconds(60), c),
                lantora::testing::HasErrorText("challenge text holds a control character, a quote or a backslash"));
  }
}

TEST(ClientEvents, SilentReAuthentication) {
  auto refreshOn = [](config::Config& c) { c.OAuth2.Refresh.Enabled = true; };
  {
    SCOPED_TRACE("refresh error falls back to the browser login");
    EventHarness h(refreshOn);
    h.oauth2.refresh = RefreshOutcome(Fail("provider down"));
    h.peer->Send(ClientEvent(">CLIENT:REAUTH,9,1", kWebAuthEnv));
    EXPECT_TRUE(h.Next().starts_with("client-pending-auth 9 1 "));
    EXPECT_TRUE(h.metrics->Has("silent:error"));
  }
  {
    SCOPED_TRACE("accepted from the stored record");
    EventHarness h(refreshOn);
    RefreshResult result;
    result.User.Username = "alice@example.com";
    result.Identity.Subject = "sub-1";
    h.oauth2.refresh = RefreshOutcome(std::optional(result));
    h.peer->Send(ClientEvent(">CLIENT:REAUTH,9,2", kWebAuthEnv));
    EXPECT_EQ(h.Next(), "client-auth 9 2\r\npush \"auth-token-user YWxpY2VAZXhhbXBsZS5jb20=\"\r\nEND");
    ASSERT_TRUE(h.oauth2.WaitFor([&] { return !h.oauth2.registered.empty(); }));
    std::lock_guard lock(h.oauth2.mu_);
    EXPECT_EQ(h.oauth2.registered[0].username, "alice@example.com");
    EXPECT_EQ(h.oauth2.registered[0].identity.Subject, "sub-1");
    EXPECT_TRUE(h.metrics->Has("silent:success"));
    EXPECT_TRUE(h.metrics->Has("accepted"));
  }
  {
    SCOPED_TRACE("names cannot be resolved");
    EventHarness h(refreshOn);
    RefreshResult result;
    result.Tokens = std::make_shared<oauth2::types::Tokens>();
    h.oauth2.refresh = RefreshOutcome(std::optional(result));
    h.oauth2.resolvedNames = std::unexpected(Error::New("bad expression"));
    h.peer->Send(ClientEvent(">CLIENT:REAUTH,10,2", kWebAuthEnv));
    EXPECT_EQ(h.Next(), "client-deny 10 2 \"invalid client config\" \"no valid VPN configuration for this user\"");
  }
}

TEST(ClientEvents, BypassAcceptsWithoutClientConfig) {
  EventHarness h([](config::Config& c) {
    ASSERT_TRUE(c.OpenVPN.Bypass.CommonNames.UnmarshalText("svc-.*"));
    c.OpenVPN.ClientConfig.Enabled = true;  // the bypass reads no file, not even DEFAULT
    c.OpenVPN.ClientConfig.IgnoreNotFound = false;
    c.OAuth2.Refresh.ValidateUser = false;
  });
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,3,0", {"common_name=svc-backup"}));  // no webauth needed
  // client-auth-nt accepts a client without a configuration block, so this one line without END is
  // the whole answer.
  EXPECT_EQ(h.Next(), "client-auth-nt 3 0");
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,4,0", {"common_name=xsvc-backup"}));  // anchored pattern
  // The pattern must match the whole name: the leading x takes this client out of the bypass, and
  // without IV_SSO the ordinary path denies it.
  EXPECT_TRUE(h.Next().starts_with("client-deny 4 0 "));
}

TEST(ClientEvents, AddressEstablishedDisconnect) {
  EventHarness h;
  // Sending one block of text fixes the order of the messages. Client 5 reports two addresses
  // before its ESTABLISHED, 7 reports none, and 6 reports one but has a message of client 7 in
  // between. The malformed ADDRESS line must be logged without ending the connection, since the
  // disconnects after it are still expected.
  h.peer->Send(">CLIENT:ADDRESS,5,10.8.0.6,1\r\n>CLIENT:ADDRESS,5,10.8.0.7,1\r\n" +
               ClientEvent(">CLIENT:ESTABLISHED,5", {"common_name=a"}) + ">CLIENT:ADDRESS,6,10.8.0.9,1\r\n" +
               ClientEvent(">CLIENT:ESTABLISHED,7", {"common_name=b"}) +
               ClientEvent(">CLIENT:ESTABLISHED,6", {"common_name=c"}) + ">CLIENT:ADDRESS,bad\r\n" +
               ClientEvent(">CLIENT:DISCONNECT,5", {"common_name=a"}) +
               ClientEvent(">CLIENT:DISCONNECT,6", {"common_name=c"}) +
               ClientEvent(">CLIENT:DISCONNECT,7", {"common_name=b"}));
  // The events of one client are handled in order, so once every client's
  // disconnect has arrived, its established record has been logged.
  ASSERT_TRUE(h.oauth2.WaitFor([&] { return h.oauth2.disconnected.size() == 3; }));
  const std::string log = h.run->Log();
  // Returns the vpn_ip of a client's established record, or "<missing>" if there is no such
  // record, so that an empty address and an absent record stay apart. The id is matched as the
  // beginning of the logged number, which is enough for the one-digit ids used here.
  auto established = [&](std::string cid) {
    auto pos = log.find("\"msg\":\"client established\"");
    while (pos != std::string::npos) {
      auto end = log.find('\n', pos);
      std::string line = log.substr(pos, end - pos);
      if (line.find("\"cid\":" + cid) != std::string::npos) {
        auto v = line.find("\"vpn_ip\":\"");
        // The searched key with its quotes and colon is 10 characters long, so the value starts at
        // v + 10 and runs to the next quote.
        return line.substr(v + 10, line.find('"', v + 10) - v - 10);
      }
      pos = log.find("\"msg\":\"client established\"", end);
    }
    return std::string("<missing>");
  };
  // JSON records put "msg" before the attributes; find the record per cid.
  EXPECT_EQ(established("5"), "10.8.0.6");  // the first primary address wins
  EXPECT_EQ(established("7"), "");          // another client's address is not used
  EXPECT_EQ(established("6"), "");          // cleared by the client message in between
  EXPECT_NE(log.find("unable to parse client address message"), std::string::npos);
  std::lock_guard lock(h.oauth2.mu_);
  // Different clients may be handled by different workers, so the order of the disconnects is not
  // fixed and the record is looked up by id.
  auto five = std::find_if(h.oauth2.disconnected.begin(), h.oauth2.disconnected.end(),
                           [](const connection::Client& c) { return c.CID == 5; });
  ASSERT_NE(five, h.oauth2.disconnected.end());
  EXPECT_EQ(five->Reason, "DISCONNECT");
  EXPECT_EQ(five->CommonName, "a");
}

TEST(ClientEvents, SameClientInOrderOthersInParallel) {
  EventHarness h;
  // Client 2 will be held inside the OAuth2 call, which keeps its worker busy until Unblock.
  h.oauth2.Block(2);
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,2,0", kWebAuthEnv));
  // Without this wait the next events could go out before 2 has reached its worker, and the test
  // would not show that 12 waits behind a busy one.
  ASSERT_TRUE(h.oauth2.WaitFor([&] { return !h.oauth2.states.empty(); }));
  // 12 shares the worker of 2 and waits; 3 has its own worker.
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,12,0", kWebAuthEnv) + ClientEvent(">CLIENT:CONNECT,3,0", kWebAuthEnv));
  EXPECT_TRUE(h.Next().starts_with("client-pending-auth 3 0 "));
  // Nothing may come for 12 while 2 is held; a command here would mean that events of one worker
  // overtake each other.
  EXPECT_EQ(h.peer->NextCommand(200ms), std::nullopt);
  h.oauth2.Unblock(2);
  EXPECT_TRUE(h.Next().starts_with("client-pending-auth 2 0 "));
  EXPECT_TRUE(h.Next().starts_with("client-pending-auth 12 0 "));
  auto events = h.metrics->Events();
  // Each event is counted once on its way in and once on its way out, also the one that had to
  // wait.
  EXPECT_EQ(std::count(events.begin(), events.end(), "queued"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "dequeued"), 3);
}

TEST(ClientEvents, BurstDoesNotStallCommandAnswers) {
  // While one command waits for its answer, more events arrive for one worker
  // than its queue and the dispatcher hold. The reader must still read the
  // answer, or the command would time out and end the connection.
  EventHarness h;
  // The delayed answer leaves the command of client 2 open for 300 ms, during which the burst is
  // sent.
  h.peer->On("client-pending-auth 2 ", [](std::string_view) {
    return ManagementPeer::Reply{"SUCCESS: client-pending-auth command succeeded", 300ms};
  });
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,2,0", kWebAuthEnv));
  EXPECT_TRUE(h.Next().starts_with("client-pending-auth 2 0 "));
  std::string burst;
  // These are 61 events with the ids 1, 11, 21 and so on up to 601, which go to one worker. That
  // is more than the 34 that fit: one at work, 32 in its queue and one at the dispatcher.
  for (int i = 0; i <= 60; ++i)
    burst += ClientEvent(">CLIENT:CONNECT," + std::to_string(1 + 10 * i) + ",0", kWebAuthEnv);
  h.peer->Send(burst);
  for (int i = 0; i <= 60; ++i) {
    // The commands must come in the order of the events, with none lost.
    ASSERT_TRUE(h.Next().starts_with("client-pending-auth " + std::to_string(1 + 10 * i) + " 0 ")) << i;
  }
  EXPECT_TRUE(h.run->client->Ready());
}

TEST(ClientEvents, FailureInOAuth2SideEndsConnection) {
  EventHarness h;
  h.oauth2.throwOnEncrypt = true;
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,1,0", kWebAuthEnv));
  EXPECT_THAT(h.run->Wait(),
              lantora::testing::HasErrorText("openvpn management error: error handling clients: panic: boom"));
}

// A stop with a busy worker and full queues ends Connect without a hang, and
// the events still queued never reach a worker.
TEST(ClientEvents, StopWhileEventsPending) {
  EventHarness h;
  h.oauth2.Block(1);
  std::string burst;
  for (int i = 0; i < 60; ++i)
    burst += ClientEvent(">CLIENT:CONNECT," + std::to_string(1 + 10 * i) + ",0", kWebAuthEnv);
  h.peer->Send(burst);
  // Once a state is recorded, the worker has taken client 1 and is held there, so the events after
  // it can only pile up.
  ASSERT_TRUE(h.oauth2.WaitFor([&] { return !h.oauth2.states.empty(); }));
  // One event at the worker, 32 in its queue, one in the dispatcher's hands.
  ASSERT_TRUE(h.metrics->WaitFor("queued", 34));
  // The stop must come before Unblock: a freed worker could otherwise take the next queued event,
  // and more than one state would be recorded.
  h.run->stop();
  h.oauth2.Unblock(1);
  auto st = h.run->Wait();
  EXPECT_THAT(st, lantora::testing::IsOk());
  std::lock_guard lock(h.oauth2.mu_);
  EXPECT_EQ(h.oauth2.states.size(), 1u) << "a queued event reached a worker after the stop";
  auto events = h.metrics->Events();
  // Events thrown away at the stop must count as dequeued too: of the 34 or more that were queued,
  // one was handled and the rest discarded.
  EXPECT_EQ(std::count(events.begin(), events.end(), "queued"), std::count(events.begin(), events.end(), "dequeued"))
      << "the queue gauge must come back to zero";
  EXPECT_EQ(h.Next(100ms), "<none>") << "no command after the stop";
}

// A client whose acceptance is under way when the connection closes is
// neither counted as accepted nor registered: the closed connection refuses
// the "client-auth" with the connection-terminated error.
TEST(ClientEvents, ClosedConnectionAcceptsNobody) {
  EventHarness h([](config::Config& c) { c.OAuth2.Refresh.Enabled = true; });
  RefreshResult result;
  result.User.Username = "alice";
  result.ClientConfigNames = {""};
  h.oauth2.refresh = RefreshOutcome(std::optional(result));
  h.oauth2.Block(4);
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,4,1", kWebAuthEnv));
  ASSERT_TRUE(h.oauth2.WaitFor([&] { return !h.oauth2.refreshed.empty(); }));
  h.run->client->Shutdown(h.run->ctx);
  EXPECT_THAT(h.run->client->SendCommand(h.run->ctx, "status 3"), lantora::testing::ErrorIs(ErrConnectionTerminated()));
  h.oauth2.Unblock(4);
  EXPECT_THAT(h.run->Wait(), lantora::testing::IsOk());  // joins the workers
  EXPECT_FALSE(h.metrics->Has("accepted"));
  std::lock_guard lock(h.oauth2.mu_);
  EXPECT_TRUE(h.oauth2.registered.empty());
  // The refresh came back after the end: its event is dropped unanswered.
  EXPECT_EQ(h.run->Log().find("\"msg\":\"client authentication\""), std::string::npos);
}

// Silent re-authentication with the plainest acceptance (client-auth-nt).
void RefreshPlain(config::Config& c) {
  c.OAuth2.Refresh.Enabled = true;
  c.OpenVPN.AuthTokenUser = false;
}

RefreshOutcome Accepted(std::string username) {
  RefreshResult result;
  result.User.Username = std::move(username);
  result.ClientConfigNames = {""};
  return RefreshOutcome(std::optional(result));
}

size_t Refreshes(FakeOAuth2& oauth2) {
  std::lock_guard lock(oauth2.mu_);
  return oauth2.refreshed.size();
}

// A client's REAUTH that arrives while its CONNECT waits for a slow
// provider waits behind it, and holds up no other client, not even one
// whose events share its worker.
TEST(ClientEvents, NextEventOfAClientWaitsBehindItsProviderRequest) {
  EventHarness h(RefreshPlain);
  h.oauth2.refresh = Accepted("alice");
  h.oauth2.Block(4);
  h.peer->Send(ClientEvent(">CLIENT:CONNECT,4,1", kWebAuthEnv) + ClientEvent(">CLIENT:REAUTH,4,2", kWebAuthEnv) +
               ClientEvent(">CLIENT:CONNECT,14,1", kWebAuthEnv));
  EXPECT_EQ(h.Next(), "client-auth-nt 14 1");
  EXPECT_EQ(Refreshes(h.oauth2), 2u);  // 4's CONNECT and 14's; 4's REAUTH waits
  h.oauth2.Unblock(4);
  EXPECT_EQ(h.Next(), "client-auth-nt 4 1");
  EXPECT_EQ(h.Next(), "client-auth-nt 4 2");
  std::lock_guard lock(h.oauth2.mu_);
  ASSERT_EQ(h.oauth2.refreshed.size(), 3u);
  EXPECT_EQ(h.oauth2.refreshed[2].KID, 2u);
}

// More clients than event workers wait for the provider at once: a slow
// provider does not make unrelated clients take turns.
TEST(ClientEvents, SlowProviderDoesNotSerialiseClients) {
  constexpr uint64_t kClients = 25;
  EventHarness h(RefreshPlain);
  h.oauth2.refresh = Accepted("alice");
  std::string burst;
  for (uint64_t cid = 1; cid <= kClients; ++cid) {
    h.oauth2.Block(cid);
    burst += ClientEvent(fmt::format(">CLIENT:CONNECT,{},0", cid), kWebAuthEnv);
  }
  h.peer->Send(burst);
  ASSERT_TRUE(h.oauth2.WaitFor([&] { return h.oauth2.held.size() == kClients; }));
  for (uint64_t cid = kClients; cid >= 1; --cid) h.oauth2.Unblock(cid);
  std::set<std::string> answers;
  for (uint64_t i = 0; i < kClients; ++i) answers.insert(h.Next());
  for (uint64_t cid = 1; cid <= kClients; ++cid) EXPECT_TRUE(answers.contains(fmt::format("client-auth-nt {} 0", cid)));
}

// An event whose client has disconnected, or given up after the
// hand-window, is dropped: no provider request once that is known, and
// no answer.
TEST(ClientEvents, AbandonedEventsAreDropped) {
  struct Case {
    std::string name;
    std::string then;  // sent while the CONNECT waits for the provider
    std::chrono::seconds advance;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"disconnected", ClientEvent(">CLIENT:DISCONNECT,4", {"common_name=alice"}), 0s,
       "the client has disconnected meanwhile"},
      {"older than the hand-window", "", 61s, "older than openvpn.hand-window"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ManualClock clock;
    EventHarness h(RefreshPlain, {}, clock);
    h.oauth2.refresh = Accepted("alice");
    h.oauth2.Block(4);
    h.peer->Send(ClientEvent(">CLIENT:CONNECT,4,1", kWebAuthEnv) + ClientEvent(">CLIENT:REAUTH,4,2", kWebAuthEnv));
    ASSERT_TRUE(h.oauth2.WaitFor([&] { return h.oauth2.held.size() == 1; }));
    if (!tc.then.empty()) {
      // The DISCONNECT has been read once a later event is answered.
      h.peer->Send(tc.then + ClientEvent(">CLIENT:CONNECT,5,1", {"common_name=bob"}));
      EXPECT_TRUE(h.Next().starts_with("client-deny 5 1 "));
    }
    clock.Advance(tc.advance);
    h.oauth2.Unblock(4);
    h.peer->Send(ClientEvent(">CLIENT:CONNECT,6,1", {"common_name=carol"}));
    // 4's events leave no command before that of a client read later.
    EXPECT_THAT(h.Next(), ::testing::StartsWith("client-deny 6 1 "));
    ASSERT_TRUE(h.oauth2.WaitFor([&] { return h.oauth2.dropped.size() == 1; }));
    EXPECT_EQ(Refreshes(h.oauth2), 1u);  // the REAUTH asked nobody
    EXPECT_NE(h.run->Log().find(tc.logged), std::string::npos);
    EXPECT_FALSE(h.metrics->Has("accepted"));
  }
}

}  // namespace
}  // namespace lantora::openvpn
