/*
 * Drives Runtime with small lambda services to check which stop cause is kept, in which order the
 * services lose their contexts, and how a reloader's error comes back. A typical run goes from
 * Start to a service that returns or an explicit Stop, and then to Wait, after which the final
 * counts and causes are read. The services run on the runtime's own threads, so what they share
 * with the test body is atomic or guarded by a mutex.
 */
#include "internal/daemon/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "test/support/matchers/matchers.h"

namespace lantora::daemon {
namespace {

using namespace std::chrono_literals;
using ::lantora::testing::HasErrorText;

// The counter is held by reference and must outlive the runtime, so the tests declare it first. It
// goes up only after the context has ended, which makes it a count of cancelled services.
service Blocking(std::atomic<int>& returned) {
  return {[&returned](const Context& ctx) -> Status {
            ctx.Wait();
            ++returned;
            return {};
          },
          "blocking"};
}

TEST(RuntimeTest, FailingServiceStopsAllWithPrefixedCause) {
  std::atomic<int> returned = 0;
  Error boom = Error::New("connection refused");
  Runtime rt(platform::log::Logger(),
             {Blocking(returned), {[&](const Context&) -> Status { return Fail(boom); }, "openvpn"}}, nullptr);
  rt.Start(Context::Background());
  EXPECT_TRUE(rt.Done().WaitFor(5s));
  rt.Wait();
  EXPECT_EQ(returned.load(), 1);
  ASSERT_TRUE(rt.Err().has_value());
  // The service's errPrefix and ": " are put in front of the text, yet the original error can
  // still be found with Is.
  EXPECT_EQ(rt.Err()->Text(), "openvpn: connection refused");
  EXPECT_TRUE(Is(*rt.Err(), boom));
}

TEST(RuntimeTest, FirstStopCauseWinsAndCleanReturnHasNoCause) {
  std::atomic<int> returned = 0;
  Runtime rt(platform::log::Logger(), {Blocking(returned), Blocking(returned)}, nullptr);
  rt.Start(Context::Background());
  Error reload = Error::New("reload");
  // Both stops come from this thread, so their order is fixed: "reload" is kept and "later" is
  // dropped.
  rt.Stop(reload);
  rt.Stop(Error::New("later"));
  rt.Wait();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(Is(*rt.Err(), reload));
  EXPECT_TRUE(Is(*rt.Done().Cause(), reload));

  // A service that returns without an error also ends the run, so Wait comes back here without any
  // Stop.
  Runtime clean(platform::log::Logger(), {{[](const Context&) -> Status { return {}; }, "x"}}, nullptr);
  clean.Start(Context::Background());
  clean.Wait();
  EXPECT_TRUE(clean.Done().Done());
  EXPECT_FALSE(clean.Err().has_value());
}

// A stop ends the ordinary services first; those that stop last keep their
// context until the others have returned, or until the drain limit passed.
TEST(RuntimeTest, ServicesThatStopLastOutliveTheOthers) {
  for (bool limitPasses : {false, true}) {
    SCOPED_TRACE(limitPasses ? "drain limit passes" : "the others return");
    std::mutex mu;
    std::condition_variable cv;
    bool draining = false, released = false, lastStopped = false, lastStoppedWhileDraining = false;
    service ordinary{[&](const Context& ctx) -> Status {
                       ctx.Wait();
                       std::unique_lock lock(mu);
                       draining = true;
                       cv.notify_all();
                       // Waiting gives up mu, so the other service and the test body can take it
                       // while this service is held back.
                       cv.wait(lock, [&] { return released; });  // a request still in flight
                       return {};
                     },
                     "http"};
    service last{[&](const Context& ctx) -> Status {
                   ctx.Wait();
                   std::lock_guard lock(mu);
                   lastStopped = true;
                   lastStoppedWhileDraining = !released;
                   cv.notify_all();
                   return {};
                 },
                 "openvpn", true};
    // With 50ms the limit runs out while the ordinary service is still held; 60s is far beyond the
    // test's own waits, so there only the ordinary service's return can end the last one.
    Runtime rt(platform::log::Logger(), {ordinary, last}, nullptr, limitPasses ? 50ms : 60s);
    rt.Start(Context::Background());
    rt.Stop();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return draining; }));
      if (limitPasses) {
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return lastStopped; })) << "the drain limit did not end it";
      } else {
        EXPECT_FALSE(lastStopped) << "stopped before the others returned";
      }
      released = true;
      cv.notify_all();
    }
    rt.Wait();
    EXPECT_TRUE(lastStopped);
    // Catches a last service that stopped too early even after the snapshot above was taken.
    EXPECT_EQ(lastStoppedWhileDraining, limitPasses);
    EXPECT_FALSE(rt.Err().has_value());
  }
}

TEST(RuntimeTest, ReloadWrapsReloaderError) {
  struct Broken : Reloader {
    Status Reload(const Context&) override { return Fail("open cert.pem: no such file or directory"); }
  };
  Runtime rt(platform::log::Logger(), {}, std::make_shared<Broken>());
  EXPECT_THAT(rt.Reload(Context::Background()),
              HasErrorText("error reloading http server: open cert.pem: no such file or directory"));
  Runtime none(platform::log::Logger(), {}, nullptr);
  EXPECT_TRUE(none.Reload(Context::Background()).has_value());
}

}  // namespace
}  // namespace lantora::daemon
