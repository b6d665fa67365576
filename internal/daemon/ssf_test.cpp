#include "internal/daemon/ssf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

class NoSessions final : public revocation::RefreshStateRevoker, public revocation::SessionKiller {
 public:
  Status RevokeRefreshState(const Context&, const log::Logger&, const sessionregistry::Entry&) override {
    return Fail("no session is registered in this test");
  }
  Status KillClient(const Context&, const log::Logger&, uint64_t) override {
    return Fail("no session is registered in this test");
  }
};

class SSFServiceTest : public ::testing::Test {
 protected:
  SSFServiceTest() {
    conf_.SSF.Enabled = true;
    EXPECT_THAT(conf_.SSF.Issuer.UnmarshalText(tx_.Issuer()), IsOk());
    conf_.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    settings.ca_file = tx_.CAFile();
    deps_.client = utils::NewHTTPClient(settings);
    deps_.clock = &clock_;
    deps_.setupFailed = [this] { ++setupFailures_; };
  }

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
  tx_.Fail("/.well-known/", 503);
  EXPECT_THAT(service(false), HasErrorText(StartsWith("discover SSF transmitter " + tx_.Issuer() + ": ")));
  EXPECT_THAT(service(false), IsOk());
  EXPECT_THAT(sink_->Text(), HasSubstr("discovered SSF stream"));
}

TEST_F(SSFServiceTest, AfterAReloadTheSetUpIsRetriedWithGrowingWaits) {
  tx_.Fail("/.well-known/", 503, "", 2);
  auto run = service(true);
  ASSERT_THAT(run, IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, run = *run] { EXPECT_THAT(run(ctx), IsOk()); });
  for (auto wait : {30s, 60s}) {
    ASSERT_TRUE(clock_.WaitArmed(1, 10000ms));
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

}  // namespace
}  // namespace lantora::daemon
