/*
 * Runs the service from newSSFService against a test transmitter, with a manual clock for the
 * retry waits. The fixture holds the transmitter, configuration, clock, deps and log sink, and
 * each test first arranges what the transmitter will answer. A service that is run gets its own
 * thread and is ended by cancelling its context and joining. Before moving on, the tests wait for
 * armed timers, polls or outcomes instead of sleeping.
 */
#include "internal/daemon/ssf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"
#include "test/support/matchers/matchers.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace lantora::daemon {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;
namespace log = platform::log;
namespace json = boost::json;

// Serves as both the revoker and the killer of the enforcer. The registry in these tests is empty,
// so neither method should be reached.
class NoSessions final : public revocation::RefreshStateRevoker, public revocation::SessionKiller {
 public:
  Status RevokeRefreshState(const Context&, const log::Logger&, const sessionregistry::Entry&) override {
    return Fail("no session is registered in this test");
  }
  Status KillClient(const Context&, const log::Logger&, uint64_t) override {
    return Fail("no session is registered in this test");
  }
};

// The receiver's event outcomes, waited for.
class Outcomes final : public ssf::Metrics {
 public:
  // Called on the service's thread while the test body waits, hence the lock and the notification.
  void SSFEvent(std::string_view outcome) override {
    std::lock_guard lock(mu_);
    outcomes_.emplace_back(outcome);
    cv_.notify_all();
  }
  void SSFPollError() override {}
  void SSFPollSucceeded(std::chrono::system_clock::time_point) override {}
  // Waits in real time, not on the manual clock, and gives false after 10 seconds. Outcomes add up
  // over all runs, so n is a total.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return outcomes_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
};

class SSFServiceTest : public ::testing::Test {
 protected:
  SSFServiceTest() {
    conf_.SSF.Enabled = true;
    EXPECT_THAT(conf_.SSF.Issuer.UnmarshalText(tx_.Issuer()), IsOk());
    // A fixed token means no client-credentials grant, so deps_.credentials can stay empty.
    conf_.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    settings.ca_file = tx_.CAFile();
    deps_.client = utils::NewHTTPClient(settings);
    // The deps point into the fixture here and in the callback below, so a test must join its
    // service thread before it ends.
    deps_.clock = &clock_;
    deps_.setupFailed = [this] { ++setupFailures_; };
  }

  // deps_ is copied on each call, so each service gets an enforcer of its own, while the clock,
  // metrics and storage in deps_ are shared between them.
  Result<std::function<Status(const Context&)>> service(bool reloaded) {
    auto sessions = std::make_shared<NoSessions>();
    return newSSFService(Context::Background(), log::Logger(log::Format::Console, log::Level::Debug, sink_), conf_,
                         deps_, std::make_shared<sessionregistry::Registry>(), sessions, sessions, nullptr, reloaded);
  }

  testsupport::SSFTransmitter tx_;
  config::Config conf_ = config::Default();
  ManualClock clock_;
  SSFDeps deps_;
  std::atomic<int> setupFailures_ = 0;
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
};

TEST_F(SSFServiceTest, FirstRunFailsWhenTheTransmitterCannotBeDiscovered) {
  // The 503 is used up by the first set-up, so the second one below succeeds without a change to
  // the transmitter.
  tx_.Fail("/.well-known/", 503);
  EXPECT_THAT(service(false), HasErrorText(StartsWith("discover SSF transmitter " + tx_.Issuer() + ": ")));
  EXPECT_THAT(service(false), IsOk());
  EXPECT_THAT(sink_->Text(), HasSubstr("discovered SSF stream"));
}

TEST_F(SSFServiceTest, AfterAReloadTheSetUpIsRetriedWithGrowingWaits) {
  // Two failures: the set-ups at the start and after 30s fail, and the one after a further 60s
  // works. Building the service succeeds all the same, because discovery is left to the thread.
  tx_.Fail("/.well-known/", 503, "", 2);
  auto run = service(true);
  ASSERT_THAT(run, IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, run = *run] { EXPECT_THAT(run(ctx), IsOk()); });
  for (auto wait : {30s, 60s}) {
    // The clock may move only once the service has armed its timer; moved earlier, the advance
    // would be lost and the wait would start from the later time.
    ASSERT_TRUE(clock_.WaitArmed(1, 10000ms));
    // One nanosecond short of the wait the timer must still be armed; the last nanosecond sets it
    // off.
    clock_.Advance(wait - 1ns);
    EXPECT_EQ(clock_.Armed(), 1u) << "retried before " << wait.count() << "s";
    clock_.Advance(1ns);
  }
  ASSERT_TRUE(tx_.WaitForPolls(1, 10000ms)) << sink_->Text();  // the receiver runs
  cancel();
  t.join();
  EXPECT_EQ(setupFailures_, 2);
  std::string logs = sink_->Text();
  EXPECT_THAT(logs, HasSubstr("unable to set up the SSF receiver after a reload; retrying"));
  EXPECT_THAT(logs, HasSubstr("retry_in=30s"));
  EXPECT_THAT(logs, HasSubstr("retry_in=1m0s"));
}

// An event applied before a reload is a replay after it: the runs share the
// token storage, where applied events are remembered.
TEST_F(SSFServiceTest, AnEventAppliedBeforeAReloadIsAReplayAfterIt) {
  auto storage = tokenstorage::NewInMemory("0123456789abcdef", 1h);
  ASSERT_THAT(storage, IsOk());
  deps_.storage = std::move(*storage);
  auto outcomes = std::make_shared<Outcomes>();
  deps_.metrics = outcomes;
  auto claims = tx_.SessionRevokedClaims(testsupport::SSFTransmitter::IssSubSubject("https://idp", "alice"));
  std::string jti(claims["jti"].as_string());
  // The same signed token is published in both rounds, so the second round sees the very same
  // event.
  std::string set = tx_.Sign(claims);
  for (int runNo = 0; runNo < 2; ++runNo) {
    // The transmitter keeps the polls of earlier rounds, so the wait below counts from here.
    size_t polls = tx_.Polls().size();
    tx_.Publish(jti, set);
    // The first round sets up at once like a first run, the second inside the service like a run
    // after a reload.
    auto run = service(runNo > 0);
    ASSERT_THAT(run, IsOk());
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&, run = *run] { EXPECT_THAT(run(ctx), IsOk()); });
    ASSERT_TRUE(tx_.WaitForPolls(polls + 1, 10000ms));
    ASSERT_TRUE(outcomes->WaitFor(runNo + 1)) << sink_->Text();
    cancel();
    // The last acknowledgement may be sent only as the service ends, so the polls are read after
    // the join.
    t.join();
    // Acknowledged either way (the last one on the way out).
    EXPECT_EQ(json::serialize(tx_.Polls().back().body["ack"]), "[\"" + jti + "\"]");
  }
  // With no session registered the first event matches nothing, but it still counts as applied and
  // is remembered.
  EXPECT_THAT(outcomes->Get(), ::testing::ElementsAre("no_match", "replay"));
  std::string logs = sink_->Text();
  EXPECT_THAT(logs, HasSubstr("applied SSF session-revoked event"));
  EXPECT_THAT(logs, HasSubstr("SSF event was already processed"));
  // The first and the last position are equal only if the message was logged once.
  EXPECT_EQ(logs.find("applied SSF session-revoked event"), logs.rfind("applied SSF session-revoked event"));
}

}  // namespace
}  // namespace lantora::daemon
