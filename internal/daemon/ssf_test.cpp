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
    conf.SSF.Enabled = true;
    EXPECT_THAT(conf.SSF.Issuer.UnmarshalText(tx.Issuer()), IsOk());
    conf.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    settings.ca_file = tx.CAFile();
    deps.client = utils::NewHTTPClient(settings);
    deps.clock = &clock;
    deps.setupFailed = [this] { ++setupFailures; };
  }

  Result<std::function<Status(const Context&)>> service(bool reloaded) {
    auto sessions = std::make_shared<NoSessions>();
    return newSSFService(Context::Background(), log::Logger(log::Format::Console, log::Level::Debug, sink), conf, deps,
                         std::make_shared<sessionregistry::Registry>(), sessions, sessions, nullptr, reloaded);
  }

  testsupport::SSFTransmitter tx;
  config::Config conf = config::Default();
  ManualClock clock;
  SSFDeps deps;
  std::atomic<int> setupFailures = 0;
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
};

TEST_F(SSFServiceTest, FirstRunFailsWhenTheTransmitterCannotBeDiscovered) {
  tx.Fail("/.well-known/", 503);
  EXPECT_THAT(service(false), HasErrorText(StartsWith("discover SSF transmitter " + tx.Issuer() + ": ")));
  EXPECT_THAT(service(false), IsOk());
  EXPECT_THAT(sink->Text(), HasSubstr("discovered SSF stream"));
}

TEST_F(SSFServiceTest, AfterAReloadTheSetUpIsRetriedWithGrowingWaits) {
  tx.Fail("/.well-known/", 503, "", 2);
  auto run = service(true);
  ASSERT_THAT(run, IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, run = *run] { EXPECT_THAT(run(ctx), IsOk()); });
  for (auto wait : {30s, 60s}) {
    ASSERT_TRUE(clock.WaitArmed(1, 10000ms));
    clock.Advance(wait - 1ns);
    EXPECT_EQ(clock.Armed(), 1u) << "retried before " << wait.count() << "s";
    clock.Advance(1ns);
  }
  ASSERT_TRUE(tx.WaitForPolls(1, 10000ms)) << sink->Text();  // the receiver runs
  cancel();
  t.join();
  EXPECT_EQ(setupFailures, 2);
  std::string logs = sink->Text();
  EXPECT_THAT(logs, HasSubstr("unable to set up the SSF receiver after a reload; retrying"));
  EXPECT_THAT(logs, HasSubstr("retry_in=30s"));
  EXPECT_THAT(logs, HasSubstr("retry_in=1m0s"));
}

}  // namespace
}  // namespace lantora::daemon
