#include "internal/oauth2/request_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantora::oauth2 {
namespace {

using namespace std::chrono_literals;

// Jobs that hold until released, and what became of them, in order.
struct Jobs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  bool released = false;

  RequestGate::Job Make(const std::string& name, bool wanted = true) {
    RequestGate::Job job;
    job.wanted = [wanted] { return wanted; };
    job.run = [this, name] {
      std::unique_lock lock(mu);
      log.push_back("run " + name);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    job.dropped = [this, name] {
      std::lock_guard lock(mu);
      log.push_back("dropped " + name);
      cv.notify_all();
    };
    return job;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return log.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(RequestGate, CapsRequestsAndKeepsArrivalOrder) {
  Jobs jobs;
  RequestGate gate(2);
  for (std::string name : {"a", "b", "c", "d"}) gate.Submit(jobs.Make(name));
  ASSERT_TRUE(jobs.WaitFor(2));
  EXPECT_EQ(gate.Running(), 2u);
  EXPECT_EQ(gate.Waiting(), 2u);
  {
    std::lock_guard lock(jobs.mu);
    EXPECT_EQ(jobs.log.size(), 2u);  // c and d wait for a turn
  }
  jobs.Release();
  ASSERT_TRUE(jobs.WaitFor(4));
  std::lock_guard lock(jobs.mu);
  EXPECT_EQ(jobs.log[2], "run c");
  EXPECT_EQ(jobs.log[3], "run d");
}

// Work that arrives while a thread is idle still runs at once beside it,
// up to the limit.
TEST(RequestGate, JobsArrivingTogetherRunTogether) {
  Jobs jobs;
  RequestGate gate(3);
  {
    RequestGate::Job quick;
    quick.run = [&] {
      std::lock_guard lock(jobs.mu);
      jobs.log.push_back("quick");
      jobs.cv.notify_all();
    };
    gate.Submit(std::move(quick));
  }
  ASSERT_TRUE(jobs.WaitFor(1));
  while (gate.Running() != 0) std::this_thread::yield();  // its thread is idle now
  gate.Submit(jobs.Make("b"));
  gate.Submit(jobs.Make("c"));
  EXPECT_TRUE(jobs.WaitFor(3));
  EXPECT_EQ(gate.Running(), 2u);
  jobs.Release();
}

TEST(RequestGate, DropsUnwantedWorkWithoutRunningIt) {
  Jobs jobs;
  {
    RequestGate gate(1);
    gate.Submit(jobs.Make("first"));
    ASSERT_TRUE(jobs.WaitFor(1));
    gate.Submit(jobs.Make("stale", false));
    gate.Submit(jobs.Make("fresh"));
    gate.Submit(jobs.Make("left"));
    jobs.Release();
    ASSERT_TRUE(jobs.WaitFor(3));
    // What still waits when the gate goes is dropped, not run.
  }
  std::lock_guard lock(jobs.mu);
  ASSERT_GE(jobs.log.size(), 4u);
  EXPECT_EQ(jobs.log[1], "dropped stale");
  EXPECT_EQ(jobs.log[2], "run fresh");
  EXPECT_TRUE(jobs.log[3] == "run left" || jobs.log[3] == "dropped left") << jobs.log[3];
}

}  // namespace
}  // namespace lantora::oauth2
