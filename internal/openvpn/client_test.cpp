/*
 * Checks the OpenVPN management client end to end against a scripted peer that plays the daemon. A
 * test starts the peer, builds a config from its address and lets Running connect in the
 * background; once the client is ready, the peer sends events or answers while the test issues
 * commands. What the client did is then read from the commands the peer received, the log, the
 * fakes for OAuth2 and metrics, and the status that Wait() returns. Since client, peer and callers
 * run concurrently, the tests fix an order by waiting for a received command, a queue length or an
 * armed timer before the next step. Skipping such a wait turns a test into a race.
 */
#include "internal/openvpn/client.h"

#include <gtest/gtest.h>

#include "internal/openvpn/connection/linereader.h"
#include "internal/openvpn/testing_test.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using namespace testing;
using lantora::testing::ErrorIs;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Connect, Handshake) {
  // A shim reports management version 5 like a 2.6 daemon, so the cases below depend on the name
  // in the first line. Alone it connects; combined with the SSF or the unique-user setting it is
  // refused.
  const std::string shim = "OpenVPN Version: lantora plugin shim 1.0\r\nManagement Version: 5\r\nEND";
  // A case names its expected failure by text (wantErr), by sentinel (wantIs) or not at all, which
  // means the client must become ready. "shim with unique user" turns on both settings and expects
  // ErrShimUniqueUser, so that check has to win over the SSF one. "version without END" does end
  // with END, but one line too late: the third line is X, and that alone must be refused.
  struct Case {
    std::string name;
    ManagementPeer::Options peer;
    std::string password;  // configured
    bool ssf = false, uniqueUser = false;
    std::string wantErr;  // substring; empty: becomes ready
    const Error* wantIs = nullptr;
  } cases[] = {
      {"greeting", {}, "", false, false, ""},
      {"password over unix", With([&](auto& o) {
         o.network = "unix";
         o.password = "s3cret";
       }),
       "s3cret", false, false, ""},
      {"password but none configured", With([&](auto& o) { o.password = "s3cret"; }), "", false, false,
       "management password required"},
      {"greeting but password configured",
       {},
       "s3cret",
       false,
       false,
       "management password expected, but server does not ask for me"},
      {"wrong password", With([&](auto& o) { o.password = "s3cret"; }), "wrong", false, false, "",
       &ErrInvalidPassword()},
      {"silent peer", With([&](auto& o) { o.greeting = ""; }), "", false, false, "error probe password: "},
      {"version 4", With([&](auto& o) { o.version = "OpenVPN Version: OpenVPN 2.3\r\nManagement Version: 4\r\nEND"; }),
       "", false, false, "", &ErrVersionTooOld()},
      {"version not a number",
       With([&](auto& o) { o.version = "OpenVPN Version: OpenVPN 2.6\r\nManagement Version: five\r\nEND"; }), "", false,
       false, "unable to parse openvpn management interface version: "},
      {"version without END",
       With([&](auto& o) { o.version = "OpenVPN Version: x\r\nManagement Version: 5\r\nX\r\nEND"; }), "", false, false,
       "", &ErrUnexpectedVersionResponse()},
      {"version refused", With([&](auto& o) { o.version = "ERROR: no"; }), "", false, false,
       "error from version command: command error"},
      {"shim with ssf", With([&](auto& o) { o.version = shim; }), "", true, false, "", &ErrShimSSF()},
      {"shim with unique user", With([&](auto& o) { o.version = shim; }), "", true, true, "", &ErrShimUniqueUser()},
      {"shim alone", With([&](auto& o) { o.version = shim; }), "", false, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(c.peer);
    auto conf = TestConfig(peer->Address());
    conf.OpenVPN.Password = config::types::Secret(c.password);
    conf.SSF.Enabled = c.ssf;
    conf.OpenVPN.EnforceUniqueUser = c.uniqueUser;
    Running run(conf);
    if (c.wantErr.empty() && c.wantIs == nullptr) {
      ASSERT_TRUE(run.WaitReady());
      // The connection would stay open by itself, so the client is stopped before Wait() is asked
      // for the result.
      run.stop();
      auto st = run.Wait();
      EXPECT_THAT(st, IsOk());  // a daemon stop is no error
      EXPECT_FALSE(run.client->Ready());
      continue;
    }
    // A refused handshake ends Connect by itself, so nothing is stopped here and Wait() returns
    // the cause.
    auto st = run.Wait();
    ASSERT_FALSE(st);
    EXPECT_FALSE(run.client->Ready());
    if (!c.wantErr.empty()) {
      EXPECT_THAT(st, HasErrorText(HasSubstr(c.wantErr)));
    }
    if (c.wantIs != nullptr) {
      EXPECT_THAT(st, ErrorIs(*c.wantIs));
    }
  }
}

// OpenVPN 2.6 ignores override-username ("Unrecognized option"), so the
// daemon says so at start; 2.7 reports management version 6 and takes it.
TEST(Connect, OverrideUsernameNeedsOpenVPN27) {
  // The management version alone cannot decide the warning: 2.5, 2.6 and the shim all report 5,
  // yet the shim must stay quiet. The daemon's name and version in the first line have to count as
  // well.
  struct Case {
    std::string name;
    ManagementPeer::Options peer;
    bool overrideUsername;
    bool warned;
  } cases[] = {
      {"2.6", {}, true, true},
      {"2.6 without the setting", {}, false, false},
      {"2.7", ManagementPeer::OpenVPN27(), true, false},
      {"2.5", With([](auto& o) { o.version = "OpenVPN Version: OpenVPN 2.5.9 x\r\nManagement Version: 5\r\nEND"; }),
       true, true},
      {"3.0", With([](auto& o) { o.version = "OpenVPN Version: OpenVPN 3.0 x\r\nManagement Version: 7\r\nEND"; }), true,
       false},
      {"shim", With([](auto& o) { o.version = "OpenVPN Version: lantora shim\r\nManagement Version: 5\r\nEND"; }), true,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(c.peer);
    auto conf = TestConfig(peer->Address());
    conf.OpenVPN.OverrideUsername = c.overrideUsername;
    Running run(conf);
    ASSERT_TRUE(run.WaitReady());
    // The log is read as soon as the client is ready, so the warning must be written before
    // readiness is reported.
    const bool warned = run.Log().find("openvpn.override-username needs OpenVPN 2.7") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << run.Log();
    if (c.warned) {
      // The warning carries the daemon's own version as a field; both warned kinds, 2.5 and 2.6,
      // start with "2.".
      EXPECT_THAT(run.Log(), HasSubstr(R"("server_version":"2.)"));
    }
  }
}

TEST(Connect, UnknownSchemeAndUnreachable) {
  Running udp(TestConfig("udp://127.0.0.1:1194"));
  auto st = udp.Wait();
  ASSERT_FALSE(st);
  // The prefix appears twice because two layers wrap the error: the outer one adds the address,
  // the inner one the reason.
  EXPECT_THAT(st, HasErrorText("unable to connect to openvpn management interface udp://127.0.0.1:1194: unable to "
                               "connect to openvpn management interface: unknown protocol udp"));
  // The sentinel must stay findable through both layers of wrapping.
  EXPECT_TRUE(Is(st.error(), ErrUnknownProtocol()));

  auto peer = StartPeer(With([&](auto& o) { o.network = "unix"; }));
  std::string path = peer->Address().substr(7);
  peer.reset();  // nobody listens any more
  Running gone(TestConfig("unix://" + path));
  st = gone.Wait();
  EXPECT_THAT(st, HasErrorText(StartsWith("unable to connect to openvpn management interface unix://")));
}

TEST(Connect, PeerEndsConnection) {
  // A full close and a half close must look the same to the client, as an unexpected EOF. The
  // overlong line has 70000 bytes and no line end, so the reader has to give up on length instead
  // of waiting for more. The last event lacks the client and key numbers after CONNECT and cannot
  // be parsed.
  struct Case {
    std::string name;
    std::function<void(ManagementPeer&)> act;
    std::string wantErr;
  } cases[] = {
      {"close", [](ManagementPeer& p) { p.CloseConnection(); },
       "openvpn management error: error handling messages: unexpected EOF"},
      {"half close", [](ManagementPeer& p) { p.ShutdownWrite(); },
       "openvpn management error: error handling messages: unexpected EOF"},
      {"overlong line", [](ManagementPeer& p) { p.Send(std::string(70000, 'x')); },
       "openvpn management error: error handling messages: error reading message: scanner error: line too long"},
      {"notification without reason", [](ManagementPeer& p) { p.Send(ClientEvent(">CLIENT:CONNECT", {})); },
       "openvpn management error: error handling messages: error parsing client message: unable to parse line "
       "'>CLIENT:CONNECT': message invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer();
    Running run(TestConfig(peer->Address()));
    ASSERT_TRUE(run.WaitReady());
    // Acting only after readiness makes the failure hit the message loop and not the handshake,
    // which has different error texts.
    c.act(*peer);
    auto st = run.Wait();
    EXPECT_THAT(st, HasErrorText(c.wantErr));
    EXPECT_FALSE(run.client->Ready());
  }
}

TEST(Connect, GarbageIsLoggedNotFatal) {
  auto peer = StartPeer();
  Running run(TestConfig(peer->Address()));
  ASSERT_TRUE(run.WaitReady());
  peer->Send(">NOPE:what\r\n>no colon\r\n>LOG:x\r\n\x01\x02garbage\r\nEND\r\n");
  // The garbage formed an unsolicited response, dropped after 2 s; the
  // connection keeps working.
  auto r = run.client->SendCommand(run.ctx, "hold");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(run.Log().find("unknown message from OpenVPN management interface") != std::string::npos);
}

// Client events the daemon does not act on are logged and ignored: the
// worker of the same client goes on with the next event.
TEST(Connect, UnknownClientEventsAreIgnored) {
  auto peer = StartPeer();
  FakeOAuth2 oauth2;
  Running run(TestConfig(peer->Address()), &oauth2);
  ASSERT_TRUE(run.WaitReady());
  // All three events carry client id 1, so they go to the same worker in order. The disconnect
  // reaching the OAuth2 side therefore proves that the two unknown events before it were passed
  // over without ending the worker.
  peer->Send(ClientEvent(">CLIENT:CR_RESPONSE,1,2,eHl6", {}));
  peer->Send(ClientEvent(">CLIENT:SOMETHING_NEW,1", {}));
  peer->Send(ClientEvent(">CLIENT:DISCONNECT,1", {}));
  ASSERT_TRUE(oauth2.WaitFor([&] { return !oauth2.disconnected.empty(); }));
  EXPECT_TRUE(run.client->Ready());
  EXPECT_NE(run.Log().find("ignoring client event"), std::string::npos);
}

// A client asked to keep its connection finishes the events it read, leaves
// the rest (a message cut in two included) unread, and the next client goes
// on with the same connection: nothing is lost, nothing handled twice.
TEST(Connect, HandsItsConnectionToTheNextClient) {
  // With a password in play, the login belongs to the connection: the second client is configured
  // with the same password but has to carry on without a new connection.
  auto peer = StartPeer(With([](auto& o) { o.password = "s3cret"; }));
  auto conf = TestConfig(peer->Address());
  conf.OpenVPN.Password = config::types::Secret("s3cret");
  FakeOAuth2 first, second;
  auto metrics = std::make_shared<FakeMetrics>();
  Running run(conf, &first, metrics);
  ASSERT_TRUE(run.WaitReady());
  auto disconnect = [](uint64_t cid) { return ClientEvent(fmt::format(">CLIENT:DISCONNECT,{}", cid), {}); };
  peer->Send(disconnect(1));
  ASSERT_TRUE(first.WaitFor([&] { return first.disconnected.size() == 1; }));
  // An event still being handled when the stop comes.
  first.Block(2);
  // IV_SSO=webauth lets this client take the web login path instead of being denied. The recorded
  // state shows that the worker has reached the blocked OAuth2 side, so the stop below really
  // meets an event in progress.
  peer->Send(ClientEvent(">CLIENT:CONNECT,2,0", {"untrusted_ip=10.0.0.2", "common_name=bob", "IV_SSO=webauth"}));
  ASSERT_TRUE(first.WaitFor([&] { return first.states.size() == 1; }));
  // Has to come before stop(): a client that stops without it ends the connection, and there would
  // be nothing to take over.
  run.client->KeepConnectionOnStop();
  run.stop();
  // Sent while the first client is stopping, so either client may read it. The checks below accept
  // both outcomes but not a loss or a repeat.
  peer->Send(disconnect(3));
  first.Unblock(2);
  // Its answer has been read: nothing the peer writes can fall into the
  // message cut in two below.
  ASSERT_TRUE(metrics->WaitFor("command:client-pending-auth", 1));
  const std::string four = disconnect(4);
  // The first 10 characters are ">CLIENT:DI", so the cut falls inside the header line. The first
  // client must leave this fragment for the next one and not swallow it.
  peer->Send(four.substr(0, 10));
  ASSERT_THAT(run.Wait(), IsOk());
  // Taken only after Wait() has returned, when the first client no longer reads from it.
  auto kept = run.client->TakeConnection();
  ASSERT_NE(kept, nullptr) << run.Log();
  // Nobody is reading at this moment; the rest of event 4 and the whole of event 5 wait in the
  // connection until the next client starts.
  peer->Send(four.substr(10) + disconnect(5));

  auto next = Client::New(run.logger, OptionsFromConfig(conf));
  auto lent = Lend(&second);
  next->SetOAuth2Client(lent);
  // Adopted before Connect() runs, so that Connect() goes on with this connection instead of
  // dialling.
  next->AdoptConnection(std::move(kept));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto connected = std::async(std::launch::async, [&, c = ctx] { return next->Connect(c); });
  // The first client is done: what it handled is final.
  const size_t byFirst = first.disconnected.size();
  // Four disconnects are due in total. If the first client handled 1 and 3, the second needs 4 and
  // 5 (2 + 2); if it handled only 1, the second needs 3, 4 and 5 (1 + 3).
  ASSERT_TRUE(second.WaitFor([&] { return byFirst + second.disconnected.size() >= 4; })) << run.Log();
  ASSERT_TRUE(next->WaitReady(ctx));
  std::vector<uint64_t> handled;
  for (const auto& c : first.disconnected) handled.push_back(c.CID);
  for (const auto& c : second.disconnected) handled.push_back(c.CID);
  // Each once (clients run in parallel, so in no fixed order among them).
  std::sort(handled.begin(), handled.end());
  // Client 2 is absent because it connected and never disconnected; its single pending-auth
  // command is counted separately below.
  EXPECT_EQ(handled, (std::vector<uint64_t>{1, 3, 4, 5}));
  EXPECT_GE(second.disconnected.size(), 2u) << "4 and 5 came after the hand-over";
  // A state here would mean that the connect of client 2 had been handled a second time.
  EXPECT_TRUE(second.states.empty());
  std::vector<std::string> commands = peer->Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("client-pending-auth 2 0 "); }),
            1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "version"), 2) << "the next client checks the version";
  EXPECT_FALSE(peer->WaitForClient(0ms, 2)) << "dialled anew";
  cancel();
  EXPECT_THAT(connected.get(), IsOk());
}

TEST(SendCommand, OneCommandInFlight) {
  auto peer = StartPeer();
  // The peer still records this command but gives no answer, so the test decides when the answer
  // comes.
  peer->Ignore("first");
  Running run(TestConfig(peer->Address()));
  ASSERT_TRUE(run.WaitReady());
  // The handshake has already sent "version". Taking it off the peer's record first makes the next
  // entry the test's own command.
  ASSERT_EQ(peer->NextCommand(1s), "version");

  auto first = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "first"); });
  // Seeing "first" at the peer proves it is in flight before the second caller starts; otherwise
  // the two could swap places.
  ASSERT_EQ(peer->NextCommand(1s), "first");
  auto second = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "hold"); });
  // The second command waits for the first one's answer.
  EXPECT_EQ(peer->NextCommand(300ms), std::nullopt);
  peer->Send("SUCCESS: first done\r\n");
  EXPECT_EQ(peer->NextCommand(1s), "hold");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // Each caller must get the answer to its own command, with the line end kept.
  EXPECT_EQ(*a, "SUCCESS: first done\r\n");
  EXPECT_EQ(*b, "SUCCESS: hold=0\r\n");
}

// Callers waiting for the token are served in turn; one that gives up while
// waiting leaves the line at once; every command's duration runs from the
// moment it got the token to its answer, whichever thread wrote it.
TEST(SendCommand, WaitingCallersTakeTurns) {
  auto peer = StartPeer();
  // One handler serves "slow 1" to "slow 3". The delay keeps a command in flight long enough for
  // others to queue behind it.
  peer->On("slow", [](std::string_view) {
    ManagementPeer::Reply r;
    r.text = "SUCCESS: slow";
    r.delay = 150ms;
    return r;
  });
  auto metrics = std::make_shared<FakeMetrics>();
  Running run(TestConfig(peer->Address()), nullptr, metrics);
  ASSERT_TRUE(run.WaitReady());
  ASSERT_EQ(peer->NextCommand(1s), "version");

  auto first = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "slow 1"); });
  ASSERT_EQ(peer->NextCommand(1s), "slow 1");
  // A context of its own, derived from the shared one, so that quit() cancels this caller and
  // leaves the others running.
  auto [quitterCtx, quit] = WithCancel(run.ctx);
  auto quitter = std::async(std::launch::async, [&, c = quitterCtx] { return run.client->SendCommand(c, "slow 2"); });
  // Waiting for each caller to be queued fixes the line: the quitter stands ahead of the third
  // caller, so its leaving must not block the one behind.
  ASSERT_TRUE(run.WaitQueued(1));
  auto third = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "slow 3"); });
  ASSERT_TRUE(run.WaitQueued(2));
  quit();
  auto q = quitter.get();
  EXPECT_THAT(q, HasErrorText("command error 'slow 2': wait for command lock: context canceled"));
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the quitter did not wait for the holder";

  auto a = first.get();
  auto c = third.get();
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, "SUCCESS: slow\r\n");
  EXPECT_EQ(*c, "SUCCESS: slow\r\n");
  // "slow 3" directly follows "slow 1": the cancelled "slow 2" was never written to the peer.
  EXPECT_EQ(peer->NextCommand(1s), "slow 3");
  EXPECT_EQ(peer->NextCommand(200ms), std::nullopt);
  auto durations = metrics->Durations();
  ASSERT_EQ(durations.size(), 3u);  // version, slow 1, slow 3
  // The peer holds each answer back for 150 ms, so a shorter duration would mean that the
  // measurement ended before the answer. The quitter has no entry because it never got the token.
  EXPECT_GE(durations[1], 150ms);
  EXPECT_GE(durations[2], 150ms);
}

TEST(SendCommand, AbandonedCommandKeepsItsLateAnswer) {
  auto peer = StartPeer();
  peer->Ignore("slow");
  Running run(TestConfig(peer->Address()));
  ASSERT_TRUE(run.WaitReady());

  ASSERT_EQ(peer->NextCommand(1s), "version");
  auto [callerCtx, cancelCaller] = WithCancel(run.ctx);
  auto slow = std::async(std::launch::async, [&, c = callerCtx] { return run.client->SendCommand(c, "slow"); });
  ASSERT_EQ(peer->NextCommand(1s), "slow");
  cancelCaller();
  auto r = slow.get();
  ASSERT_FALSE(r);
  // The text has no "wait for command lock", unlike that of a caller cancelled in the queue: this
  // command had already been written.
  EXPECT_THAT(r, HasErrorText("command error 'slow': context canceled"));
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));

  auto next = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "hold"); });
  // The caller has gone, but its command is still owed an answer, so the token stays taken and
  // "hold" queues. Written now, "hold" would be handed "SUCCESS: late answer" as its own result.
  ASSERT_TRUE(run.WaitQueued(1));
  EXPECT_EQ(peer->NextCommand(50ms), std::nullopt) << "the next command must wait for the late answer";
  peer->Send("SUCCESS: late answer\r\n");
  auto n = next.get();
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, "SUCCESS: hold=0\r\n");
}

TEST(SendCommand, TimeoutEndsConnection) {
  auto peer = StartPeer();
  peer->Ignore("stuck");
  auto conf = TestConfig(peer->Address());
  conf.OpenVPN.CommandTimeout = 300ms;
  Running run(conf);
  ASSERT_TRUE(run.WaitReady());

  // Several callers queue behind the stuck command; all are released.
  std::vector<std::future<Result<std::string>>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "stuck"); }));
  ASSERT_EQ(peer->NextCommand(1s), "version");
  ASSERT_EQ(peer->NextCommand(1s), "stuck");  // the others queue behind it
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "hold"); }));
  }
  auto first = waiting[0].get();
  // Only the command in flight reports the time-out; the five behind it learn that the connection
  // has ended.
  EXPECT_THAT(first, ErrorIs(ErrTimeout()));
  for (size_t i = 1; i < waiting.size(); ++i) {
    // Queued or arriving after the close: refused, never an empty answer.
    EXPECT_THAT(waiting[i].get(), ErrorIs(ErrConnectionTerminated()));
  }
  EXPECT_THAT(run.Wait(), HasErrorText("openvpn management error: timeout"));
  EXPECT_TRUE(peer->WaitForDisconnect(1s));
}

TEST(SendCommand, VersionTimeoutEndsConnect) {
  auto peer = StartPeer();
  peer->Ignore("version");
  auto conf = TestConfig(peer->Address());
  conf.OpenVPN.CommandTimeout = 200ms;
  Running run(conf);
  // There is no WaitReady() here, as a client without a version answer never becomes ready.
  auto st = run.Wait();
  ASSERT_FALSE(st);
  // The failed version command itself passes; the time-out ends the connection.
  EXPECT_THAT(st, HasErrorText("openvpn management error: timeout"));
  EXPECT_TRUE(Is(st.error(), ErrTimeout()));
}

TEST(SendCommand, Answers) {
  auto peer = StartPeer();
  peer->Answer("status", "TITLE\tx\r\nEND");
  auto metrics = std::make_shared<FakeMetrics>();
  Running run(TestConfig(peer->Address()), nullptr, metrics);
  ASSERT_TRUE(run.WaitReady());

  auto err = run.client->SendCommand(run.ctx, "bogus arg");
  ASSERT_FALSE(err);
  EXPECT_THAT(err, HasErrorText("command error \"bogus arg\": ERROR: unknown command, enter 'help' for more options"));
  EXPECT_TRUE(Is(err.error(), ErrErrorResponse()));
  // The typed error keeps the bare answer without its line end, whereas the relayed text below
  // keeps it.
  ASSERT_NE(As<ManagementCommandError>(err.error()), nullptr);
  EXPECT_EQ(As<ManagementCommandError>(err.error())->Response, "ERROR: unknown command, enter 'help' for more options");

  // Relayed commands get the answer as text, unchecked and unrecorded.
  auto relayed = run.client->SendCommand(run.ctx, "bogus", true);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, "ERROR: unknown command, enter 'help' for more options\r\n");

  // The arguments are formatted in, giving "status 3". The answer spans several lines and is
  // returned whole, END included.
  auto multi = run.client->SendCommandf(run.ctx, "status {}", 3);
  ASSERT_TRUE(multi);
  EXPECT_EQ(*multi, "TITLE\tx\r\nEND\r\n");

  // The explicit length is needed: built from a plain C string, the view would stop at the NUL and
  // be empty. This one-byte command must succeed with an empty answer.
  auto nul = run.client->SendCommand(run.ctx, std::string_view("\0", 1));
  ASSERT_TRUE(nul);
  EXPECT_EQ(*nul, "");

  EXPECT_TRUE(metrics->Has("command:version"));
  // Metrics are keyed by the first word, so "bogus arg" counts as "command:bogus".
  EXPECT_TRUE(metrics->Has("command:bogus"));
  EXPECT_TRUE(metrics->Has("command:status"));
  auto events = metrics->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "command:bogus"), 1) << "relayed commands are not observed";
}

TEST(SendCommand, HoldReleaseAndStrayAnswers) {
  auto peer = StartPeer();
  // With a manual clock the 2 s offer runs out only when the test advances it, so the state before
  // the drop can be checked without a race.
  ManualClock clock;
  Running run(TestConfig(peer->Address()), nullptr, nullptr, clock);
  ASSERT_TRUE(run.WaitReady());
  ASSERT_EQ(peer->NextCommand(1s), "version");

  peer->Send(">HOLD:Waiting for hold release:0\r\n");
  EXPECT_EQ(peer->NextCommand(1s), "hold release");
  // The hold answer goes to nobody; a stray answer is offered for 2 s, then
  // dropped (the reader reads nothing meanwhile: the next hold notification
  // is answered only after the drop).
  const size_t armed = clock.Armed();
  // The timer count is taken before sending, so one more armed timer means that the stray answer
  // is now on offer. Advancing the clock before that point would miss the timer.
  peer->Send("SUCCESS: stray\r\n>HOLD:Waiting for hold release:0\r\n");
  ASSERT_TRUE(clock.WaitArmed(armed + 1, 5000ms));
  EXPECT_EQ(peer->NextCommand(50ms), std::nullopt);
  clock.Advance(2s);
  EXPECT_EQ(peer->NextCommand(5s), "hold release");
  auto r = run.client->SendCommand(run.ctx, "hold");
  ASSERT_TRUE(r);
  // The answer is the one to "hold", which shows that the dropped stray did not shift later
  // answers by one.
  EXPECT_EQ(*r, "SUCCESS: hold=0\r\n");
  EXPECT_NE(run.Log().find("hold release succeeded"), std::string::npos);
  EXPECT_NE(run.Log().find("command response not accepted"), std::string::npos);
}

// A command in flight ends at the command time-out also when the thread that
// handed the token on wrote it for its caller, and the service ends with the
// time-out: for an event worker's command and for a relayed one (neither has
// a deadline of its own that would end it sooner).
TEST(SendCommand, HandedOverCommandTimesOut) {
  struct Case {
    std::string name;
    bool worker;  // else a relayed command
  } cases[] = {{"event worker", true}, {"pass-through", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer();
    // The first command is answered by hand to trigger the hand-over; the other two are ignored so
    // that whichever is handed the token stays stuck.
    peer->Ignore("first");
    peer->Ignore("client-pending-auth");
    peer->Ignore("client-kill");
    auto conf = TestConfig(peer->Address());
    conf.OpenVPN.CommandTimeout = 5s;
    ManualClock clock;
    FakeOAuth2 oauth2;
    Running run(conf, &oauth2, nullptr, clock);
    ASSERT_TRUE(run.WaitReady());
    ASSERT_EQ(peer->NextCommand(1s), "version");

    auto first = std::async(std::launch::async, [&] { return run.client->SendCommand(run.ctx, "first"); });
    ASSERT_EQ(peer->NextCommand(1s), "first");
    std::future<Result<std::string>> relayed;
    if (c.worker) {
      peer->Send(ClientEvent(">CLIENT:CONNECT,1,0", {"common_name=a", "IV_SSO=webauth"}));
    } else {
      // A background context has no deadline and is never cancelled, so only the command time-out
      // can release this caller.
      relayed = std::async(std::launch::async,
                           [&] { return run.client->SendCommand(Context::Background(), "client-kill 9 HALT", true); });
    }
    // The second command must be queued before the first is answered. Otherwise it would find the
    // token free and be written by its own thread, which is not the path under test.
    ASSERT_TRUE(run.WaitQueued(1));
    peer->Send("SUCCESS: first\r\n");
    auto second = peer->NextCommand(1s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->starts_with(c.worker ? "client-pending-auth 1 0 " : "client-kill 9")) << *second;
    EXPECT_THAT(first.get(), IsOk());

    // Both kinds of command would wait far longer than the time-out (the
    // event's own 30 s; forever) without it.
    clock.Advance(conf.OpenVPN.CommandTimeout);
    EXPECT_THAT(run.Wait(5s), HasErrorText("openvpn management error: timeout"));
    if (!c.worker) {
      // The error names the command by its first word only and leaves out the arguments "9 HALT".
      EXPECT_THAT(relayed.get(), HasErrorText("command error 'client-kill': timeout"));
    }
    EXPECT_TRUE(peer->WaitForDisconnect(1s));
  }
}

TEST(SendCommand, AfterShutdown) {
  auto peer = StartPeer();
  Running run(TestConfig(peer->Address()));
  ASSERT_TRUE(run.WaitReady());
  run.client->Shutdown(run.ctx);
  run.client->Shutdown(run.ctx);  // idempotent
  EXPECT_FALSE(run.client->Ready());
  EXPECT_THAT(run.client->SendCommand(run.ctx, "hold"), ErrorIs(ErrConnectionTerminated()));
  // A deliberate shutdown counts as a normal end, like a daemon stop, although later commands are
  // refused.
  EXPECT_THAT(run.Wait(), IsOk());
}

TEST(Client, PasswordNeverLogged) {
  auto peer = StartPeer(With([&](auto& o) { o.password = "hunter2-secret"; }));
  auto conf = TestConfig(peer->Address());
  conf.OpenVPN.Password = config::types::Secret("hunter2-secret");
  Running run(conf);
  ASSERT_TRUE(run.WaitReady());
  peer->Send(ClientEvent(">CLIENT:CONNECT,1,1", {"password=client-pw", "common_name=a"}));
  ASSERT_TRUE(peer->NextCommand(1s));  // version
  // The deny is sent as the result of the connect event, so once it arrives the event has been
  // processed and the log can be searched for its contents.
  ASSERT_TRUE(peer->NextCommand(2s));  // the deny of the client (no oauth2 side, no webauth)
  std::string log = run.Log();
  EXPECT_EQ(log.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(log.find("client-pw"), std::string::npos);
  // These two checks keep the ones above from passing on an empty log: the login and the client's
  // environment must be logged, with the values masked.
  EXPECT_NE(log.find("management-password"), std::string::npos);
  EXPECT_NE(log.find("password=***"), std::string::npos);
}

}  // namespace
}  // namespace lantora::openvpn
