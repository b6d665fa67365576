// Sign-in without a browser inside one process: the management client against
// the fake OpenVPN peer, the OAuth2 client against the in-process OpenID
// provider with its device authorization grant, the user's decision played
// by the test.
#include "internal/oauth2/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/openvpn/client.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::oauth2 {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace httpclient = platform::httpclient;
namespace log = platform::log;
namespace json = boost::json;
using testsupport::DeviceDecision;

// Tests the device grant from the check of a provider's answer to the command that reaches
// OpenVPN. The first test calls checkDeviceAuthorization with one field changed at a time; the
// others use a fixture that joins a fake management peer, an in-process provider and a real
// Client. There, conf is settled first, then build() connects the parts, because the clients and
// stores are made from conf at that moment. A flow test sends a CLIENT event, reads the next
// command, plays the user's decision at the provider and sends a challenge answer, which makes the
// Client poll at once. Commands are read in order, so an unread one would shift later checks.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

TEST(DeviceAuthorizationAnswer, RefusedWhenAMemberIsMissingOutOfBoundsOrUnsafe) {
  const platform::oidc::DeviceAuthorizationResponse good{
      "dc-1", "WDJB-MJHT", "https://idp.example/device", "https://idp.example/device?user_code=WDJB-MJHT", 600.0, 5.0};
  auto offer = checkDeviceAuthorization(good);
  ASSERT_THAT(offer, IsOk());
  EXPECT_EQ(offer->text, "Sign in at https://idp.example/device?user_code=WDJB-MJHT and confirm code WDJB-MJHT");
  // The interval and lifetime arrive as floating-point numbers of seconds and come back as whole
  // chrono seconds, so 600.0 must equal 600s.
  EXPECT_EQ(offer->interval, 5s);
  EXPECT_EQ(offer->expiresIn, 600s);

  using Answer = platform::oidc::DeviceAuthorizationResponse;
  // One changed field and the part of the error text that must name it, so that a refusal for
  // another reason does not pass the case.
  struct Case {
    std::string name;
    std::function<void(Answer&)> change;
    std::string error;  // empty: accepted
  };
  const std::string longPath(200, 'a');
  // The numeric cases lie on both sides of the bounds in device.h: an interval of 0 or 7200
  // against 1 to 60 seconds, a lifetime of 10 or 1e9 against 60 seconds to 24 hours.
  const Case cases[] = {
      {"no device_code", [](Answer& a) { a.DeviceCode.clear(); }, "lacks device_code"},
      {"no user_code", [](Answer& a) { a.UserCode.clear(); }, "lacks user_code"},
      {"no verification_uri", [](Answer& a) { a.VerificationURI.clear(); }, "lacks verification_uri"},
      {"no expires_in", [](Answer& a) { a.ExpiresIn.reset(); }, "lacks expires_in"},
      {"no interval: 5 s", [](Answer& a) { a.Interval.reset(); }, ""},
      {"interval 0", [](Answer& a) { a.Interval = 0; }, "interval of 0s"},
      {"interval of hours", [](Answer& a) { a.Interval = 7200; }, "interval of 7200s"},
      {"negative interval", [](Answer& a) { a.Interval = -5; }, "interval of -5s"},
      {"expires_in of seconds", [](Answer& a) { a.ExpiresIn = 10; }, "expires_in 10s"},
      {"expires_in of years", [](Answer& a) { a.ExpiresIn = 1e9; }, "has expires_in"},
      {"user_code with a quote", [](Answer& a) { a.UserCode = "AB\"CD"; }, "user_code holds"},
      {"user_code with a line break", [](Answer& a) { a.UserCode = "AB\r\nclient-kill 1"; }, "user_code holds"},
      {"user_code with a backslash", [](Answer& a) { a.UserCode = "AB\\"; }, "user_code holds"},
      {"uri with a quote", [](Answer& a) { a.VerificationURI = "https://idp/\"x"; }, "verification_uri holds"},
      {"uri with a control character", [](Answer& a) { a.VerificationURI = std::string("https://idp/\x01", 13); },
       "verification_uri holds"},
      {"complete uri with a space", [](Answer& a) { a.VerificationURIComplete = "https://idp/ x"; },
       "verification_uri_complete holds"},
      {"uri of another scheme", [](Answer& a) { a.VerificationURI = "javascript:alert(1)"; }, "not an http(s) URL"},
      // A complete URL too long for the line: the short form names the code.
      {"long complete uri", [&](Answer& a) { a.VerificationURIComplete = "https://idp.example/" + longPath; }, ""},
      {"every form too long",
       [&](Answer& a) {
         // The complete URL has to go too, or its short form would still fit and the answer would
         // be accepted. No link maker is passed, so no third form remains.
         a.VerificationURIComplete.clear();
         a.VerificationURI = "https://idp.example/" + longPath;
       },
       "VPN clients show 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a change does not leak into the next one.
    Answer a = good;
    c.change(a);
    auto got = checkDeviceAuthorization(a);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, HasErrorText(HasSubstr(c.error)));
    }
  }
  // The table shows only that this answer is accepted. Here the exact text is pinned: it falls
  // back to the plain URL of 26 characters and drops the complete one.
  Answer longComplete = good;
  longComplete.VerificationURIComplete = "https://idp.example/" + longPath;
  EXPECT_EQ(checkDeviceAuthorization(longComplete)->text, "Sign in at https://idp.example/device with code WDJB-MJHT");
}

// Holds both ends of the daemon and the daemon's own parts for one test. The connection runs in
// another thread and reads members of this object, so the destructor has to end it before they are
// destroyed.
class DeviceFlow : public ::testing::Test {
 public:
  // Starts the peer and fills conf, but connects nothing: a test may still change a setting or
  // replace the provider before it calls build().
  DeviceFlow() {
    auto p = testsupport::ManagementPeer::Start();
    EXPECT_THAT(p, IsOk());
    peer = std::move(*p);
    conf = config::Default();
    EXPECT_THAT(conf.OpenVPN.Addr.UnmarshalText(peer->Address()), IsOk());
    conf.OpenVPN.CommandTimeout = 5s;
    EXPECT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000"), IsOk());
    conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
    EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp->Issuer()), IsOk());
    conf.OAuth2.Client.ID = idp->Options().client_id;
    conf.OAuth2.Client.Secret = config::types::Secret(idp->Options().client_secret);
    // The group that UserOutsideTheRequiredGroupIsRefused relies on: its user has only "staff".
    conf.OAuth2.Validate.Groups = {"vpn-users"};
    // Needed for the silent renegotiation in the first flow test, which lives on the stored
    // refresh record.
    conf.OAuth2.Refresh.Enabled = true;
    conf.OAuth2.DeviceAuthorization.Enabled = true;
  }

  ~DeviceFlow() override {
    stop();
    // A test that never called build() has no task behind the future, and waiting on such a future
    // is undefined.
    if (connected.valid()) connected.wait();
  }

  // Makes the OAuth2 client from the members as they are now. It returns the Result instead of
  // asserting, so that a test can look at the error of a refused configuration; when called
  // without build(), the storage, cipher and ovpn are still null.
  Result<std::shared_ptr<Client>> newClient() {
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    return Client::New(Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN),
                       utils::NewHTTPClient(settings, 10s), storage, cipher,
                       std::make_shared<providers::generic::Provider>(conf), std::make_shared<Side>(ovpn));
  }

  // Connects the parts in the order they depend on each other: management client, its connection,
  // the stores, then the OAuth2 client that takes them all. A failed ASSERT here leaves only
  // build(), not the test that called it.
  void build() {
    ovpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop = cancel;
    // Connect blocks for as long as the connection lives, so it gets a thread of its own. The
    // context is captured by copy, and cancelling it through stop lets the thread end.
    connected = std::async(std::launch::async, [this, c = ctx] { return ovpn->Connect(c); });
    // This deadline limits only the wait for readiness; the connection itself runs under the other
    // context.
    auto [deadline, release] = WithTimeout(Context::Background(), 5s);
    ASSERT_TRUE(ovpn->WaitReady(deadline));
    // Takes the greeting command off the queue, so that the first next() of a test sees the answer
    // to its own event.
    ASSERT_EQ(peer->NextCommand(5s), "version");
    // The refresh lifetime and, below, the pending time-out are read from conf here; a test that
    // changes them after build() has no effect on these two.
    storage = *tokenstorage::NewInMemory(kSecret, conf.OAuth2.Refresh.Expires);
    cipher = *crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
    auto c = newClient();
    ASSERT_THAT(c, IsOk());
    client = *c;
    // The registry has to be in place before the management client learns of the OAuth2 client,
    // since events can arrive from then on.
    client->SetSessionRegistry(registry);
    ovpn->SetOAuth2Client(client);
  }

  std::string next() { return peer->NextCommand(5s).value_or("<none>"); }

  // Replaces the provider and points the issuer in conf at the new one. Call it before build() or
  // newClient(), which take the issuer from conf.
  void restartProvider(testsupport::OIDCProviderOptions options) {
    idp = std::make_unique<testsupport::OIDCProvider>(std::move(options));
    EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp->Issuer()), IsOk());
  }

  // Builds a complete client event as the management interface sends it: the head, one ENV line
  // per variable and the closing ENV,END, each ended by CR LF. With four variables that makes six
  // lines.
  static std::string event(std::string_view head, std::string_view ivSSO) {
    std::string e = std::string(head) + "\r\n";
    for (std::string env : {std::string("untrusted_ip=10.0.0.1"), std::string("untrusted_port=40000"),
                            std::string("common_name=router-7"), "IV_SSO=" + std::string(ivSSO)}) {
      e += ">CLIENT:ENV," + env + "\r\n";
    }
    return e + ">CLIENT:ENV,END\r\n";
  }
  // The default IV_SSO value announces a client that can only show text, the case for which the
  // device grant exists.
  void connect(uint64_t cid, uint64_t kid, std::string_view ivSSO = "crtext") {
    ASSERT_TRUE(peer->Send(event(fmt::format(">CLIENT:CONNECT,{},{}", cid, kid), ivSSO)));
  }
  // Sends the client's reply to the challenge. It does not wait for a result; its use in these
  // tests is that the reply triggers a poll ahead of the interval.
  void answer(uint64_t cid, uint64_t kid) {
    ASSERT_TRUE(peer->Send(fmt::format(">CLIENT:CR_RESPONSE,{},{},{}\r\n>CLIENT:ENV,END\r\n", cid, kid, "ZG9uZQ==")));
  }
  // For a state another thread reaches without telling: at most 5 s.
  static bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit right even if the wall clock is set during the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the deadline, so a state already reached returns without
    // sleeping, and one reached during the last sleep still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The number counts from the start of the provider, not from the last call: the slow-down test
  // waits for 1 and then for 2.
  bool polled(size_t n) const { return idp->WaitRequests(kDeviceGrant, "", n, 5000ms); }

  // The whole command, for an exact comparison. The 180 at the end is the pending time in seconds
  // under the default configuration, so a test that changes AuthPendingTimeout has to check the
  // end itself.
  std::string challenge(uint64_t cid, uint64_t kid, std::string_view userCode) const {
    return fmt::format(
        "client-pending-auth {} {} \"CR_TEXT:E:Sign in at {}/device?user_code={} and confirm code {}\" 180", cid, kid,
        idp->Issuer(), userCode, userCode);
  }

  std::string logText() const { return sink->Text(); }

  // Joins the two real clients: the OAuth2 client speaks to the OpenVPNManagementClient interface,
  // and this passes its decisions on to the openvpn::Client, unchanged.
  class Side final : public OpenVPNManagementClient {
   public:
    explicit Side(std::shared_ptr<openvpn::Client> c) : c_(std::move(c)) {}
    Status AcceptClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                        const std::string& username, const std::vector<std::string>& names,
                        const sessionregistry::Identity& identity) override {
      return c_->AcceptClient(ctx, logger, client, username, names, identity);
    }
    void DenyClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                    deny::Reason reason, deny::Retry retry) override {
      c_->DenyClient(ctx, logger, client, reason, retry);
    }

   private:
    std::shared_ptr<openvpn::Client> c_;
  };

  // Initialized at its declaration because the constructor body already reads the issuer and the
  // client credentials from it.
  std::unique_ptr<testsupport::OIDCProvider> idp = std::make_unique<testsupport::OIDCProvider>();
  std::unique_ptr<testsupport::ManagementPeer> peer;
  config::Config conf;
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  // Has to stay below sink: members are initialized in the order of declaration, and the logger
  // takes the sink's pointer.
  Logger logger{log::Format::Console, log::Level::Debug, sink};
  std::shared_ptr<openvpn::Client> ovpn;
  std::shared_ptr<tokenstorage::Storage> storage;
  std::shared_ptr<crypto::Cipher> cipher;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<Client> client;
  CancelFunc stop;
  // The destructor of a future from std::async blocks until the task ends, so the connection has
  // to be cancelled before this member goes.
  std::future<Status> connected;
};

TEST_F(DeviceFlow, ApprovedCodeAcceptsTheClientLikeABrowserLogin) {
  build();
  connect(12, 3);
  EXPECT_EQ(next(), challenge(12, 3, "WDJB-0001"));
  // Client authentication as at the token endpoint, the scopes, no PKCE.
  auto requests = idp->EndpointRequests();
  // Exactly one request so far: the challenge went out without any poll of the token endpoint.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/device/authorize");
  EXPECT_EQ(requests[0].auth_method, "client_secret_post");
  bool scoped = false;
  for (const auto& [k, v] : requests[0].form) {
    EXPECT_NE(k, "code_challenge");
    scoped = scoped || (k == "scope" && v == "openid profile offline_access");
  }
  EXPECT_TRUE(scoped);

  answer(12, 3);  // too early: still pending
  // Waits until the early poll has reached the provider. If the approval came first, that poll
  // could already succeed and the still-pending case would not be tested.
  ASSERT_TRUE(polled(1));
  idp->DecideDevice("WDJB-0001", DeviceDecision::Approved);
  answer(12, 3);
  EXPECT_THAT(next(), StartsWith("client-auth 12 3\r\n")) << logText();
  EXPECT_THAT(logText(), HasSubstr("successful authorization via oauth2"));
  EXPECT_EQ(client->pendingDeviceGrants(), 0u);
  // Registration and refresh record follow the acceptance on the poller.
  EXPECT_TRUE(eventually([&] {
    return registry->Lookup({.Issuer = idp->Issuer(), .Subject = "user-1", .SessionID = "", .Email = ""}).size() == 1;
  }));
  // The key is the CID in decimal, which getClientID in handlers.cpp returns when the session ID
  // is not used.
  EXPECT_TRUE(eventually([&] { return storage->Get(Context::Background(), "12").has_value(); }));
  // The refresh record makes the next renegotiation silent.
  ASSERT_TRUE(peer->Send(event(">CLIENT:REAUTH,12,4", "crtext")));
  EXPECT_THAT(next(), StartsWith("client-auth 12 4\r\n")) << logText();
  // Still the one code of the first connect: the renegotiation with key 4 was accepted without a
  // new device grant.
  EXPECT_EQ(idp->DeviceUserCodes().size(), 1u);
}

TEST_F(DeviceFlow, PrivateKeyJWTAuthenticatesBothRequests) {
  auto key = platform::jose::PrivateKey::Generate(platform::jose::Algorithm::ES256);
  ASSERT_THAT(key, IsOk());
  testsupport::OIDCProviderOptions options;
  // The provider gets the public half of the key and conf the private half as PEM, so the
  // assertion signed by the client can be verified there.
  options.client_key = key->Public();
  restartProvider(options);
  conf.OAuth2.Client.Secret = config::types::Secret(std::string());
  conf.OAuth2.Client.PrivateKey = config::types::Secret(key->ToPEM());
  build();
  connect(6, 1);
  EXPECT_EQ(next(), challenge(6, 1, "WDJB-0001")) << logText();
  idp->DecideDevice("WDJB-0001", DeviceDecision::Approved);
  answer(6, 1);
  EXPECT_THAT(next(), StartsWith("client-auth 6 1\r\n")) << logText();
  auto requests = idp->EndpointRequests();
  // One request for the device code and one poll. The approval is in place before the challenge
  // answer, so the first poll already brings the tokens.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.auth_method, "private_key_jwt") << r.path;
}

TEST_F(DeviceFlow, PollsAtTheIntervalAndSlowsDownWhenAsked) {
  testsupport::OIDCProviderOptions fast;
  // Short enough that the first scheduled poll falls well inside the 5 s that polled() waits.
  fast.device_interval = 1s;
  restartProvider(fast);
  build();
  connect(5, 1);
  EXPECT_THAT(next(), StartsWith("client-pending-auth 5 1 \"CR_TEXT:E:"));
  // Has to be set before the first poll, which comes about 1 s after the challenge. The interval
  // then becomes 1 + 5 = 6 s.
  idp->SlowDownNext(1);
  // Without an answer of the client the grant polls at its interval (1 s),
  // and slows down by 5 s when asked.
  ASSERT_TRUE(polled(1));
  EXPECT_TRUE(eventually([&] { return client->deviceInterval(5) == 6s; }));
  EXPECT_THAT(logText(), HasSubstr("the provider asks to poll more slowly"));
  // The client's answer polls before the 6 s are over.
  answer(5, 1);
  // The limit of 4 s lies below the new interval of 6 s, so a second poll seen in this time can
  // only come from the challenge answer.
  EXPECT_TRUE(idp->WaitRequests(kDeviceGrant, "", 2, 4000ms));
  EXPECT_EQ(client->deviceInterval(5), 6s);  // authorization_pending keeps it
}

TEST_F(DeviceFlow, RefusalAndExpiryAtTheProviderDenyTheClient) {
  build();
  for (auto [cid, decision] : {std::pair{7, DeviceDecision::Denied}, std::pair{8, DeviceDecision::Expired}}) {
    connect(cid, 1);
    // The provider numbers its codes from 1, so cid 7 gets WDJB-0001 and cid 8 gets WDJB-0002.
    std::string code = fmt::format("WDJB-{:04d}", cid - 6);
    EXPECT_EQ(next(), challenge(cid, 1, code));
    // The decision is made before the answer is sent, so the poll that follows finds the final
    // outcome and not a pending grant.
    idp->DecideDevice(code, decision);
    answer(cid, 1);
    EXPECT_THAT(next(), StartsWith(fmt::format("client-deny {} 1 \"client rejected\"", cid))) << logText();
  }
  EXPECT_THAT(logText(), HasSubstr("the user refused the sign-in at the provider"));
  EXPECT_THAT(logText(), HasSubstr("the device code expired before the user signed in"));
}

TEST_F(DeviceFlow, GrantStillPendingAtThePendingTimeOutIsAbandoned) {
  conf.OpenVPN.AuthPendingTimeout = 2s;  // shorter than the grant's 10 minutes
  build();
  connect(4, 1);
  EXPECT_THAT(next(), StartsWith("client-pending-auth 4 1 \"CR_TEXT:E:"));
  // The command carries the shortened pending time, 2, where the default would give 180.
  EXPECT_THAT(peer->Commands().back(), EndsWith("\" 2"));
  EXPECT_TRUE(eventually([&] { return client->pendingDeviceGrants() == 0; }));
  EXPECT_THAT(logText(), HasSubstr("not completed within the pending time-out: abandoned"));
}

TEST_F(DeviceFlow, UserOutsideTheRequiredGroupIsRefused) {
  testsupport::OIDCUser outsider;
  // The provider approves this user; the refusal has to come from the daemon's own check against
  // the configured group.
  outsider.groups = {"staff"};
  idp->SetUser(outsider);
  build();
  connect(9, 1);
  EXPECT_EQ(next(), challenge(9, 1, "WDJB-0001"));
  idp->DecideDevice("WDJB-0001", DeviceDecision::Approved);
  answer(9, 1);
  EXPECT_THAT(next(), StartsWith("client-deny 9 1 \"client rejected\"")) << logText();
  EXPECT_THAT(logText(), HasSubstr("user validation"));
}

TEST_F(DeviceFlow, DisconnectEndsThePollingAndReauthKeepsTheGrant) {
  build();
  connect(3, 1);
  EXPECT_EQ(next(), challenge(3, 1, "WDJB-0001"));
  // A renegotiation while the user signs in: the same grant, for the new key.
  ASSERT_TRUE(peer->Send(event(">CLIENT:REAUTH,3,2", "crtext")));
  std::string again = next();
  EXPECT_THAT(again, StartsWith("client-pending-auth 3 2 \"CR_TEXT:E:Sign in at " + idp->Issuer() +
                                "/device?user_code=WDJB-0001 and confirm code WDJB-0001\" "));
  // One code for two keys: the renegotiation took over the pending grant and asked the provider
  // for nothing.
  EXPECT_EQ(idp->DeviceUserCodes().size(), 1u);

  ASSERT_TRUE(peer->Send(">CLIENT:DISCONNECT,3\r\n>CLIENT:ENV,END\r\n"));
  // The disconnect is handled once the worker of cid 3 takes the next event.
  answer(3, 2);
  connect(13, 1);  // same worker: handled after both
  EXPECT_EQ(next(), challenge(13, 1, "WDJB-0002"));
  // Only the grant of cid 13 is left; that of cid 3 ended with its disconnect.
  EXPECT_EQ(client->pendingDeviceGrants(), 1u);
  EXPECT_THAT(logText(), HasSubstr("sign-in without a browser ended: the client is gone"));
  // Approves the abandoned code as well, so the last check would catch a poller that still waits
  // for it.
  idp->DecideDevice("WDJB-0001", DeviceDecision::Approved);
  idp->DecideDevice("WDJB-0002", DeviceDecision::Approved);
  answer(13, 1);
  EXPECT_THAT(next(), StartsWith("client-auth 13 1\r\n")) << logText();
  EXPECT_THAT(logText(), HasSubstr("challenge answer without a pending sign-in"));
  // The approval of the gone client's code reaches nobody.
  for (const auto& cmd : peer->Commands()) EXPECT_THAT(cmd, Not(StartsWith("client-auth 3 ")));
}

TEST_F(DeviceFlow, BadProviderAnswersDenyWithALogLineAndNoMalformedCommand) {
  build();
  // The flag tells where the fault shows. Without it the refusal follows the connect directly;
  // with it the challenge still goes out, and the refusal comes only after approval and poll.
  struct Case {
    std::string name;
    testsupport::OIDCFaults faults;
    bool approve;  // the bad part is in the token answer
    std::string reason;
    std::string log;
  };
  auto patch = [](json::object o) {
    testsupport::OIDCFaults f;
    f.device_answer_patch = std::move(o);
    return f;
  };
  auto drop = [](std::string member) {
    testsupport::OIDCFaults f;
    f.device_answer_drop = {std::move(member)};
    return f;
  };
  auto tokenBody = [](std::string body) {
    testsupport::OIDCFaults f;
    f.device_token_body = std::move(body);
    return f;
  };
  // The two groups differ in what the VPN client is told: a bad device authorization answer gives
  // "internal error", a bad token answer "client rejected". The log text names the cause for the
  // operator.
  const Case cases[] = {
      {"no device_code", drop("device_code"), false, "internal error", "lacks device_code"},
      {"no verification_uri", drop("verification_uri"), false, "internal error", "lacks verification_uri"},
      {"interval 0", patch({{"interval", 0}}), false, "internal error", "interval of 0s"},
      {"expires_in of years", patch({{"expires_in", 100000000}}), false, "internal error", "has expires_in"},
      {"user_code breaking the command", patch({{"user_code", "X\" 1\r\nclient-kill 1"}}), false, "internal error",
       "user_code holds"},
      {"user_code not a string", patch({{"user_code", 7}}), false, "internal error", "device authorization request"},
      {"token answer without access_token", tokenBody(R"({"token_type":"Bearer"})"), true, "client rejected",
       "device token request failed"},
      {"token answer not JSON", tokenBody("<html>"), true, "client rejected", "device token request failed"},
      {"ID token for another client",
       [] {
         testsupport::OIDCFaults f;
         f.id_token = testsupport::TokenFault::WrongAudience;
         return f;
       }(),
       true, "client rejected", "verify id token"},
      {"no ID token",
       [] {
         testsupport::OIDCFaults f;
         f.omit_id_token = true;
         return f;
       }(),
       true, "client rejected", "device token request failed"},
  };
  uint64_t cid = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the connect event, since that event makes the Client ask the provider for a
    // device code.
    idp->SetFaults(c.faults);
    connect(++cid, 1);
    if (c.approve) {
      EXPECT_THAT(next(), StartsWith(fmt::format("client-pending-auth {} 1 \"CR_TEXT:E:", cid)));
      // Takes the newest code instead of a fixed one, because earlier cases have asked this
      // provider too.
      idp->DecideDevice(idp->DeviceUserCodes().back(), DeviceDecision::Approved);
      answer(cid, 1);
    }
    EXPECT_THAT(next(), StartsWith(fmt::format("client-deny {} 1 \"{}\"", cid, c.reason))) << logText();
    EXPECT_THAT(logText(), HasSubstr(c.log));
  }
  // Looks at every command of the test: the user code with a line break and a second command must
  // not have reached the management line.
  for (const auto& cmd : peer->Commands()) EXPECT_THAT(cmd, Not(HasSubstr("client-kill")));
}

TEST_F(DeviceFlow, VerificationURLTooLongForTheLineGoesThroughAShortLinkOfOurs) {
  build();
  // The path alone has 8 + 220 = 228 characters; with the 11 + 11 + 9 of the fixed text and the
  // code that is 259, above 255 before the host is counted.
  const std::string longURL = idp->URL("/device/" + std::string(220, 'p'));
  testsupport::OIDCFaults faults;
  faults.device_answer_patch = {{"verification_uri", longURL}};
  // Without this the complete URL would still fit and no link of the daemon's would be made.
  faults.device_answer_drop = {"verification_uri_complete"};
  idp->SetFaults(faults);
  connect(11, 1);
  const std::string cmd = next();
  const std::string head = "client-pending-auth 11 1 \"CR_TEXT:E:Sign in at http://127.0.0.1:9000/oauth2/start?device=";
  ASSERT_THAT(cmd, StartsWith(head)) << logText();
  // The handle is what stands between the fixed head and the next space.
  const std::string handle = cmd.substr(head.size(), cmd.find(' ', head.size()) - head.size());
  EXPECT_THAT(cmd.substr(head.size() + handle.size()), StartsWith(" with code WDJB-0001\" "));

  httpserver::Request r;
  r.method = "GET";
  r.target = "/oauth2/start?device=" + handle;
  ASSERT_TRUE(httpserver::ParseTarget(r.target, r));
  // Not the address of the VPN client in event(). The device form of the start request is answered
  // before any address check, as the user may open it on another device.
  r.remoteAddr = "192.0.2.1:5000";
  httpserver::BufferedResponse w;
  client->OAuth2Start(w, r);
  EXPECT_EQ(w.Status(), 302);
  EXPECT_EQ(w.Headers().Get("Location"), longURL);
  // An unknown handle is an invalid link, not a redirect.
  r.target = "/oauth2/start?device=" + std::string(handle.size(), 'A');
  // Parsing again replaces the query of the reused request. The handle keeps its length, so its
  // content and not its size makes it unknown.
  ASSERT_TRUE(httpserver::ParseTarget(r.target, r));
  httpserver::BufferedResponse unknown;
  client->OAuth2Start(unknown, r);
  EXPECT_EQ(unknown.Status(), 400);
}

TEST_F(DeviceFlow, OnlyTextOnlyClientsAndOnlyWhenEnabled) {
  build();
  // A client that can open a browser keeps the browser.
  connect(1, 1, "webauth,crtext");
  EXPECT_THAT(next(), StartsWith("client-pending-auth 1 1 \"WEB_AUTH::"));
  // Neither capability: refused as before.
  connect(2, 1, "openurl");
  EXPECT_THAT(next(), StartsWith("client-deny 2 1 \"OpenVPN Client does not support SSO authentication via webauth\""));
  // The provider was not asked for a code in either case.
  EXPECT_TRUE(idp->DeviceUserCodes().empty());
}

TEST_F(DeviceFlow, DisabledRefusesTextOnlyClients) {
  conf.OAuth2.DeviceAuthorization.Enabled = false;
  build();
  // The same text-only client that gets a challenge elsewhere is refused when the setting is off.
  connect(1, 1);
  EXPECT_THAT(next(), StartsWith("client-deny 1 1 \"OpenVPN Client does not support SSO authentication via webauth\""));
}

TEST_F(DeviceFlow, EnabledWithoutAnEndpointFailsAtStart) {
  testsupport::OIDCProviderOptions without;
  without.device_authorization = false;
  restartProvider(without);
  EXPECT_THAT(newClient(), HasErrorText(HasSubstr("oauth2.device-authorization.enabled: the provider has no device "
                                                  "authorization endpoint")));
  // The setting names one of its own.
  EXPECT_THAT(conf.OAuth2.Endpoints.DeviceAuthorization.UnmarshalText(idp->URL("/elsewhere")), IsOk());
  // With an endpoint in the configuration the client can be made although the provider's own
  // metadata still names none.
  EXPECT_THAT(newClient(), IsOk());
}

}  // namespace
}  // namespace lantora::oauth2
