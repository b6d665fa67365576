#include "internal/ssf/receiver.h"

#include "internal/ssf/receiver_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/jose/jose.h"
#include "internal/utils/useragent.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace lantora::ssf {
namespace {

using ::lantora::testing::HasErrorText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace httpclient = platform::httpclient;
namespace log = platform::log;
using testsupport::SETSigning;
using testsupport::SSFTransmitter;

constexpr auto kWait = 10000ms;

httpclient::Client clientTrusting(const std::string& caFile) {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  settings.ca_file = caFile;
  return utils::NewHTTPClient(settings);
}

class FakeHandler : public Handler {
 public:
  HandleResult HandleEvent(const Context&, const Event& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
    if (fail) return {0, Fail("registry unavailable")};
    return {revoked, {}};
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  std::mutex mu;
  std::vector<Event> events;
  bool fail = false;
  int revoked = 1;
};

class FakeMetrics : public Metrics {
 public:
  void SSFEvent(std::string_view outcome) override {
    std::lock_guard lock(mu);
    outcomes.emplace_back(outcome);
    cv.notify_all();
  }
  bool WaitForOutcomes(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return outcomes.size() >= n; });
  }
  void SSFPollError() override {
    std::lock_guard lock(mu);
    ++pollErrors;
    cv.notify_all();
  }
  void SSFPollSucceeded(std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mu);
    ++polls;
    cv.notify_all();
  }
  // Waits until the receiver has finished `n` polls, successful or not (it
  // then processes the answer, and sleeps).
  bool WaitForPolls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return polls + pollErrors >= n; });
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  int polls = 0;
  int pollErrors = 0;
};

// A receiver against the fake transmitter on a manual clock: the test moves
// time through the poll interval and back-off delays.
class ReceiverTest : public ::testing::Test {
 protected:
  ~ReceiverTest() override { Stop(); }

  ReceiverConfig Config() {
    platform::oidc::RemoteKeySetOptions keyOptions;
    keyOptions.clock = &clock_;
    VerifierConfig vc;
    vc.KeySet = std::make_shared<platform::oidc::RemoteKeySet>(client_, tx_.URL("/jwks"), keyOptions);
    vc.Issuer = tx_.Issuer();
    vc.Audience = tx_.Options().audience;
    vc.MaxAge = 1h;
    ReceiverConfig c;
    c.Client = client_;
    c.Verifier = NewVerifier(vc);
    c.Handler = handler_;
    c.Metrics = metrics_;
    c.TokenSource = tokens_;
    c.Endpoint = tx_.PollURL();
    c.Interval = 30s;
    c.MaxEvents = 100;
    c.Clock = &clock_;
    return c;
  }

  void Start() { Start(Config()); }
  void Start(ReceiverConfig c) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, c = std::move(c)] {
      Receiver r(log::Logger(log::Format::Console, log::Level::Debug, sink_), c);
      EXPECT_THAT(r.Run(ctx), ::lantora::testing::IsOk());
    });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the receiver sleeps after its n-th poll (its only timer is
  // the one of the wait).
  void WaitAsleep(int n) {
    ASSERT_TRUE(metrics_->WaitForPolls(n));
    ASSERT_TRUE(clock_.WaitArmed(1, kWait)) << "the receiver does not wait";
  }
  // The receiver is asleep after its n-th poll: move time by d, just short
  // of d first to show that the wait is exactly d.
  void ExpectSleepOf(std::chrono::nanoseconds d, int n) {
    WaitAsleep(n);
    clock_.Advance(std::chrono::duration_cast<lantora::Clock::Duration>(d) - 1ns);
    EXPECT_EQ(clock_.Armed(), 1u) << "the receiver polled before " << d.count() << "ns";
    clock_.Advance(1ns);
    ASSERT_TRUE(tx_.WaitForPolls(n + 1, kWait));
  }

  json::object Claims(std::string_view sid = "sid-1") {
    return tx_.SessionRevokedClaims(SSFTransmitter::SessionSubject("https://idp.example.com", "alice", sid));
  }

  SSFTransmitter tx_;
  httpclient::Client client_ = clientTrusting(tx_.CAFile());
  ManualClock clock_;
  std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  std::shared_ptr<TokenSource> tokens_ = StaticToken("poll-token");
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

const json::value* member(const json::object& o, std::string_view name) { return o.if_contains(name); }

TEST_F(ReceiverTest, WaitsTheIntervalUnlessFreshEventsWereSettled) {
  Start();
  ASSERT_TRUE(tx_.WaitForPolls(1, kWait));
  // Nothing came: the next poll starts one interval after this one started.
  std::string jti = tx_.Publish(Claims());
  ExpectSleepOf(30s, 1);
  // The event came with poll 2 and was applied: poll 3 follows at once and
  // acknowledges it.
  ASSERT_TRUE(tx_.WaitForPolls(3, kWait));
  auto polls = tx_.Polls();
  EXPECT_EQ(json::serialize(polls[0].body), R"({"maxEvents":100,"returnImmediately":false})");
  EXPECT_EQ(polls[0].authorization, "Bearer poll-token");
  EXPECT_THAT(polls[1].delivered, ElementsAre(jti));
  EXPECT_EQ(json::serialize(polls[2].body), R"({"ack":[")" + jti + R"("],"maxEvents":100,"returnImmediately":false})");
  ASSERT_EQ(handler_->Events().size(), 1u);
  Event e = handler_->Events()[0];
  EXPECT_EQ(e.ID, jti);
  EXPECT_EQ(e.Subject,
            (Subject{.Issuer = "https://idp.example.com", .Subject = "alice", .Email = "", .SessionID = "sid-1"}));
  EXPECT_THAT(tx_.Pending(), IsEmpty());
  EXPECT_THAT(sink_->Text(), HasSubstr("applied SSF session-revoked event"));
  // Poll 3 brought nothing: the interval again.
  ExpectSleepOf(30s, 3);
  EXPECT_THAT(metrics_->Outcomes(), ElementsAre("revoked"));
}

TEST_F(ReceiverTest, RefusedEventsAreReportedNeverAcknowledgedAndNeverApplied) {
  auto hs256 = [&] {
    std::string header = platform::jose::Base64URLEncode(R"({"alg":"HS256","typ":"secevent+jwt"})");
    std::string payload = platform::jose::Base64URLEncode(json::serialize(Claims()));
    return header + "." + payload + "." + platform::jose::Base64URLEncode("mac");
  };
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    SETSigning signing;
    std::string code;
    std::string description;  // a part of it
  };
  std::vector<Case> cases = {
      {.name = "forged signature",
       .change = {},
       .signing = {.kid = "", .foreign_key = true},
       .code = "invalid_key",
       .description = "verify signature: "},
      {.name = "wrong issuer",
       .change = [](json::object& c) { c["iss"] = "https://other.example.com"; },
       .signing = {},
       .code = "invalid_issuer",
       .description = "issuer \"https://other.example.com\" does not match"},
      {.name = "wrong audience",
       .change = [](json::object& c) { c["aud"] = "https://other.example.com/"; },
       .signing = {},
       .code = "invalid_audience",
       .description = "audience [\"https://other.example.com/\"] does not contain"},
      {.name = "plain JWT",
       .change = {},
       .signing = {.kid = "", .foreign_key = false, .typ = "JWT"},
       .code = "invalid_request",
       .description = "typ header \"JWT\""},
      {.name = "sub",
       .change = [](json::object& c) { c["sub"] = "alice"; },
       .signing = {},
       .code = "invalid_request",
       .description = "sub claim is not allowed"},
      {.name = "exp",
       .change = [](json::object& c) { c["exp"] = c["iat"].as_int64() + 60; },
       .signing = {},
       .code = "invalid_request",
       .description = "exp claim is not allowed"},
      {.name = "stale",
       .change = [](json::object& c) { c["iat"] = c["iat"].as_int64() - 7200; },
       .signing = {},
       .code = "invalid_request",
       .description = "ago"},
      {.name = "two events",
       .change =
           [](json::object& c) {
             c["events"].as_object()["https://schemas.openid.net/secevent/caep/event-type/x"] = json::object();
           },
       .signing = {},
       .code = "invalid_request",
       .description = "events claim must contain exactly one event, got 2"},
      {.name = "malformed subject",
       .change =
           [](json::object& c) {
             c["sub_id"] = json::object{{"format", "iss_sub"}, {"iss", 7}};
           },
       .signing = {},
       .code = "invalid_request",
       .description = "subject member \"iss\" is not a string"},
  };
  std::map<std::string, Case> byID;
  for (auto& c : cases) {
    json::object claims = Claims();
    if (c.change) c.change(claims);
    byID[tx_.Publish(claims, c.signing)] = c;
  }
  // Under another ID than its own "jti".
  tx_.Publish("zz-other-key", tx_.Sign(Claims()));
  byID["zz-other-key"] = {"key", {}, {}, "invalid_request", "does not match the poll response key"};
  std::string hs = std::string(Claims()["jti"].as_string());
  tx_.Publish(hs, hs256());
  byID[hs] = {"HS256", {}, {}, "invalid_request", "parse SET: "};
  // Acknowledged without action: a subject of a format not read here, and
  // another event type.
  json::object email = Claims();
  email["sub_id"] = json::object{{"format", "email"}, {"email", "alice@example.com"}};
  std::string emailID = tx_.Publish(email);
  json::object other = Claims();
  other["events"] =
      json::object{{"https://schemas.openid.net/secevent/caep/event-type/credential-change", json::object()}};
  std::string otherID = tx_.Publish(other);

  Start();
  ASSERT_TRUE(tx_.WaitForPolls(2, kWait));
  auto poll = tx_.Polls()[1].body;
  ASSERT_NE(member(poll, "setErrs"), nullptr) << json::serialize(poll);
  const auto& errs = poll["setErrs"].as_object();
  EXPECT_EQ(errs.size(), byID.size());
  for (const auto& [id, c] : byID) {
    const auto* e = errs.if_contains(id);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->at("err").as_string(), c.code) << c.name << ": " << json::serialize(*e);
    EXPECT_THAT(std::string(e->at("description").as_string()), HasSubstr(c.description)) << c.name;
  }
  EXPECT_EQ(json::serialize(poll["ack"]), json::serialize(json::array{json::string(emailID), json::string(otherID)}));
  EXPECT_THAT(handler_->Events(), IsEmpty());
  EXPECT_THAT(tx_.Pending(), IsEmpty());
  EXPECT_EQ(tx_.Refused().size(), byID.size());
}

// A transmitter that keeps delivering an event already refused or ignored
// gets the same answer, but at the poll interval and with one warning, not
// in a tight loop.
TEST_F(ReceiverTest, RedeliveredRefusedOrIgnoredEventsWaitForTheInterval) {
  std::string forged = tx_.Sign(Claims("sid-f"), {.kid = "", .foreign_key = true});
  json::object email = Claims();
  email["sub_id"] = json::object{{"format", "email"}, {"email", "alice@example.com"}};
  std::string unsupported = tx_.Sign(email);
  tx_.Publish("f", forged);
  tx_.Publish("u", unsupported);
  Start();
  // New events: settled, so the answer goes out at once.
  ASSERT_TRUE(tx_.WaitForPolls(2, kWait));
  for (int round = 0; round < 3; ++round) {
    const int reported = 2 + 2 * round;
    WaitAsleep(reported);
    tx_.Publish("f", forged);
    tx_.Publish("u", unsupported);
    ExpectSleepOf(30s, reported);
    // That poll brought only events settled before: the whole interval.
    ExpectSleepOf(30s, reported + 1);
    auto polls = tx_.Polls();
    EXPECT_THAT(polls[reported].delivered, ElementsAre("f", "u")) << round;
    const auto& body = polls[reported + 1].body;
    ASSERT_NE(member(body, "setErrs"), nullptr) << json::serialize(body);
    EXPECT_EQ(body.at("setErrs").at("f").at("err").as_string(), "invalid_key");
    EXPECT_EQ(json::serialize(body.at("ack")), R"(["u"])");
  }
  std::string logs = sink_->Text();
  size_t warnings = 0;
  for (size_t at = logs.find("level=WARN msg=\"rejecting SSF event\""); at != std::string::npos;
       at = logs.find("level=WARN msg=\"rejecting SSF event\"", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << logs;
}

TEST_F(ReceiverTest, EventsThatCannotBeSettledNowAreDeliveredAgain) {
  // First the transmitter's keys cannot be fetched, then the handler fails,
  // then the event is applied; a redelivery after that is a replay.
  tx_.SetKeySetAvailable(false);
  std::string jti = tx_.Publish(Claims());
  Start();
  WaitAsleep(1);
  tx_.SetKeySetAvailable(true);
  handler_->SetFail(true);
  ExpectSleepOf(30s, 1);
  WaitAsleep(2);
  handler_->SetFail(false);
  ExpectSleepOf(30s, 2);
  ASSERT_TRUE(tx_.WaitForPolls(4, kWait));  // at once: the event was applied
  auto polls = tx_.Polls();
  for (int i : {1, 2}) {
    EXPECT_THAT(polls[i].delivered, ElementsAre(jti)) << i;
    EXPECT_EQ(member(polls[i].body, "ack"), nullptr) << i;
    EXPECT_EQ(member(polls[i].body, "setErrs"), nullptr) << i;
  }
  EXPECT_EQ(json::serialize(polls[3].body["ack"]), "[\"" + jti + "\"]");
  EXPECT_THAT(sink_->Text(), HasSubstr("unable to verify SSF event; it will be retried"));
  EXPECT_THAT(sink_->Text(), HasSubstr("unable to apply SSF session-revoked event; it will be retried"));

  // The same event once more, in another token: acknowledged again, not
  // applied again, and a batch of replays alone waits for the interval.
  json::object again = Claims();
  again["jti"] = jti;
  tx_.Publish(again);
  ExpectSleepOf(30s, 4);
  ExpectSleepOf(30s, 5);
  EXPECT_THAT(tx_.Polls()[4].delivered, ElementsAre(jti));
  EXPECT_EQ(json::serialize(tx_.Polls()[5].body["ack"]), "[\"" + jti + "\"]");
  EXPECT_EQ(handler_->Events().size(), 2u);  // the failed attempt and the applied one
  EXPECT_THAT(metrics_->Outcomes(), ElementsAre("error", "error", "revoked", "replay"));
}

// A rotation without overlap and one failed key-set fetch: neither event
// signed with the new key is refused; the second waits for the next allowed
// fetch and is applied, the first is delivered again and applied then.
TEST_F(ReceiverTest, KeyRotationWithAFailedFetchLosesNoEvent) {
  std::string first = tx_.Publish(Claims("sid-0"));
  Start();
  ASSERT_TRUE(tx_.WaitUntilSettled(first, kWait));
  WaitAsleep(2);
  std::string old = tx_.SigningKeyID();
  tx_.AddKey(platform::jose::Algorithm::ES256);
  tx_.WithdrawKey(old);
  tx_.Fail("/jwks", 503);
  std::string a = tx_.Publish(Claims("sid-a"));
  std::string b = tx_.Publish(Claims("sid-b"));
  clock_.Advance(30s);
  // a meets the failed fetch; b then waits for the next allowed one (the
  // only timer once a is done).
  ASSERT_TRUE(metrics_->WaitForOutcomes(2));
  ASSERT_TRUE(clock_.WaitArmed(1, kWait)) << sink_->Text();
  clock_.Advance(10s);
  // a was left unsettled: the rest of the interval, then a comes again.
  ExpectSleepOf(20s, 3);
  ASSERT_TRUE(tx_.WaitUntilSettled(b, kWait)) << sink_->Text();
  ASSERT_TRUE(tx_.WaitUntilSettled(a, kWait)) << sink_->Text();
  EXPECT_THAT(tx_.Refused(), IsEmpty());
  EXPECT_THAT(tx_.Acknowledged(), UnorderedElementsAre(first, a, b));
  // Key sets served: the first, and the one after the limit (the 503 is the
  // fault's).
  EXPECT_EQ(tx_.KeySetRequests(), 2);
  EXPECT_THAT(metrics_->Outcomes(), ElementsAre("revoked", "error", "revoked", "revoked"));
}

TEST_F(ReceiverTest, FailedPollsBackOffAndKeepTheAcknowledgements) {
  // Tokens come from a cached source; the transmitter accepts only the
  // second one, as if the first had expired.
  int fetches = 0;
  tokens_ = CachedTokenSource([&](const Context&) -> Result<platform::oidc::Tokens> {
    platform::oidc::Tokens t;
    t.AccessToken = "token-" + std::to_string(++fetches);
    return t;
  });
  tx_.SetAcceptedTokens({"token-2"});
  std::string jti = tx_.Publish(Claims());
  // Polls 3, 4 and 5 (the acknowledging poll and its retries) fail.
  tx_.Fail("/ssf/poll", 503, "120", 1, 2);
  tx_.Fail("/ssf/poll", 503, "Wed, 21 Oct 2099 07:28:00 GMT");
  tx_.Fail("/ssf/poll", 503);
  Start();
  ExpectSleepOf(30s, 1);  // 401: the interval, and a new token
  ExpectSleepOf(120s, 3);
  ExpectSleepOf(1h, 4);
  ExpectSleepOf(120s, 5);  // the third failure in a row: 30 s x 2^2
  auto polls = tx_.Polls();
  ASSERT_EQ(polls.size(), 6u);
  EXPECT_EQ(polls[0].status, 401);
  EXPECT_EQ(polls[0].authorization, "Bearer token-1");
  EXPECT_EQ(polls[1].authorization, "Bearer token-2");
  EXPECT_THAT(polls[1].delivered, ElementsAre(jti));
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(json::serialize(polls[i].body["ack"]), "[\"" + jti + "\"]") << i;
  EXPECT_EQ(polls[5].status, 200);
  EXPECT_THAT(tx_.Acknowledged(), ElementsAre(jti));
  EXPECT_EQ(fetches, 2);
  std::string logs = sink_->Text();
  EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"SSF poll was rejected; check ssf.poll.token, or the client "
                              "credentials and ssf.poll.scopes of oauth2.client\""));
  EXPECT_THAT(logs, HasSubstr("retry_in=2m0s"));
  EXPECT_THAT(logs, HasSubstr("retry_in=1h0m0s"));
  EXPECT_EQ(metrics_->pollErrors, 4);
}

TEST_F(ReceiverTest, StoppingSendsTheLastAcknowledgements) {
  std::string jti = tx_.Publish(Claims());
  tx_.Fail("/ssf/poll", 503, "100", 1, 1);  // the acknowledging poll fails
  Start();
  WaitAsleep(2);
  Stop();
  auto polls = tx_.Polls();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(json::serialize(polls[2].body), R"({"ack":[")" + jti + R"("],"maxEvents":0,"returnImmediately":true})");
  EXPECT_THAT(tx_.Acknowledged(), ElementsAre(jti));
}

TEST(RetryAfterTest, SecondsAndTheThreeDateForms) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    int status;
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {503, "120", 120s},
      {429, "0", 0s},
      {503, "-5", 0s},
      {503, "Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {503, "Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {429, "Sun Nov  6 08:49:47 1994", 10s},
      {503, "Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // in the past
      {503, "soon", 0s},
      {503, "", 0s},
      {500, "120", 0s},  // only 429 and 503 count
      {401, "120", 0s},
  };
  for (const auto& c : cases) {
    httpclient::Headers h;
    if (!c.value.empty()) h.Add("Retry-After", c.value);
    EXPECT_EQ(retryAfter(c.status, h, now), c.want) << c.status << " " << c.value;
  }
}

TEST(BackoffTest, DoublesToFiveMinutesUnlessTheTransmitterSaysOtherwise) {
  lantora::Error plain = lantora::Error::New("connection refused");
  auto status = [](int code, std::chrono::nanoseconds after) {
    return NewStatusError({.URL = "https://t/poll", .StatusCode = code, .RetryAfter = after});
  };
  struct Case {
    int n;
    lantora::Error err;
    std::chrono::nanoseconds want;
  } cases[] = {
      {1, plain, 30s},
      {2, plain, 60s},
      {3, plain, 120s},
      {4, plain, 240s},
      {5, plain, 300s},
      {100, plain, 300s},
      {1, status(503, 120s), 120s},
      {1, status(503, 1s), 1s},  // shorter than the exponential delay, still taken
      {1, status(429, 48h), 1h},
      {3, status(503, 0s), 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(backoffDelay(30s, c.n, c.err), c.want) << c.n << " " << c.err.Text();
  // Long intervals saturate at the cap instead of overflowing.
  for (auto interval : {std::chrono::nanoseconds(39h), std::chrono::nanoseconds(100000h)}) {
    for (int n : {1, 16, 17, 1000}) EXPECT_EQ(backoffDelay(interval, n, plain), 300s) << n;
  }
}

TEST(PollTest, AnswersAreReadThroughLimits) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // error text part, empty for success
  } cases[] = {
      {200, std::string(kMaxPollResponseBytes + 1, ' '), "decode poll response: "},
      {200, "[]", "decode poll response: poll response is not a JSON object"},
      {200, R"({"sets":{}} {"sets":{}})", "decode poll response: "},  // data after the object
      {500, std::string(kMaxPollErrorBytes * 2, 'x'), ": unexpected HTTP status 500 Internal Server Error"},
      {200, R"({"sets":{"b":"x","a":"y"},"moreAvailable":true,"other":1})", ""},
  };
  for (auto& c : cases) {
    testsupport::HTTPServer server([&](const testsupport::ServerRequest&) {
      testsupport::ServerResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto tokens = StaticToken("t");
    auto r = poll(Context::Background(), clientTrusting(""), server.URL("/poll"), *tokens, {}, {}, 10, false,
                  [] { return std::chrono::system_clock::now(); });
    if (c.want.empty()) {
      ASSERT_THAT(r, ::lantora::testing::IsOk());
      EXPECT_TRUE(r->more_available);
      EXPECT_EQ(r->sets.begin()->first, "a");
    } else {
      EXPECT_THAT(r, HasErrorText(HasSubstr(c.want)));
    }
  }
}

// A member of "sets" that is no string is refused alone: the events beside
// it are still delivered.
TEST(PollTest, ANonStringMemberOfSetsSpoilsNoOtherEvent) {
  testsupport::HTTPServer server([](const testsupport::ServerRequest&) {
    testsupport::ServerResponse r;
    r.body = R"({"sets":{"a":"x.y.z","b":7,"c":{"k":1}},"moreAvailable":false})";
    return r;
  });
  auto tokens = StaticToken("t");
  auto r = poll(Context::Background(), clientTrusting(""), server.URL("/poll"), *tokens, {}, {}, 10, false,
                [] { return std::chrono::system_clock::now(); });
  ASSERT_THAT(r, ::lantora::testing::IsOk());
  EXPECT_EQ(r->sets, (std::map<std::string, std::string>{{"a", "x.y.z"}}));
  EXPECT_EQ(r->malformed, (std::map<std::string, std::string>{{"b", "sets member \"b\" is not a string"},
                                                              {"c", "sets member \"c\" is not a string"}}));
}

// Retry-After dates count from when the answer came, not from when the
// poll was sent.
TEST(PollTest, RetryAfterDatesCountFromTheAnswer) {
  const auto sent = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  std::atomic<bool> answered{false};
  testsupport::HTTPServer server([&](const testsupport::ServerRequest&) {
    testsupport::ServerResponse r;
    r.status = 503;
    r.headers.emplace_back("Retry-After", "Sun, 06 Nov 1994 08:51:37 GMT");
    answered = true;
    return r;
  });
  auto tokens = StaticToken("t");
  // The answer takes 100 s to come.
  auto r = poll(Context::Background(), clientTrusting(""), server.URL("/poll"), *tokens, {}, {}, 10, false,
                [&] { return answered ? sent + 100s : sent; });
  ASSERT_FALSE(r.has_value());
  const auto* status = As<StatusError>(r.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->RetryAfter, 20s);
}

}  // namespace
}  // namespace lantora::ssf
