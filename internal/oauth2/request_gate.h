// The bound on requests to the identity provider and its APIs: at most a
// given number run at once, the others wait in arrival order, and one whose
// caller has given up by its turn is dropped without being sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "internal/platform/sync/mutex.h"

namespace lantora::oauth2 {

// Thread safety: every member may be called from any thread; the callbacks
// run on the gate's own threads, never on the caller's.
class RequestGate {
 public:
  struct Job {
    // Asked when the job's turn comes: false drops it unsent.
    std::function<bool()> wanted;
    // The request(s) and what follows them.
    std::function<void()> run;
    // Called instead of run for a dropped job (also at shutdown).
    std::function<void()> dropped;
  };

  explicit RequestGate(size_t limit);
  // A thread with nothing to do for this long ends.
  static constexpr std::chrono::seconds kIdleThreadLifetime{2};

  // Drops what still waits and waits for the running jobs.
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  void Submit(Job job);

  size_t Limit() const { return limit_; }
  // Diagnostics and tests.
  size_t Running() const;
  size_t Waiting() const;

 private:
  void Work(std::list<std::jthread>::iterator self);

  const size_t limit_;
  // Guards queue_, running_, idle_, stopping_, threads_ and finished_.
  mutable platform::sync::Mutex mu_;
  platform::sync::CondVar cv_;      // a job queued; stopping
  platform::sync::CondVar exitCv_;  // a thread has ended
  std::deque<Job> queue_ LANTORA_GUARDED_BY(mu_);
  size_t running_ LANTORA_GUARDED_BY(mu_) = 0;
  size_t idle_ LANTORA_GUARDED_BY(mu_) = 0;  // threads waiting for a job
  bool stopping_ LANTORA_GUARDED_BY(mu_) = false;
  // Started as the load asks for them, never more than limit_; one idle
  // for long moves itself to finished_, where the next Submit (or the
  // destructor) joins it.
  std::list<std::jthread> threads_ LANTORA_GUARDED_BY(mu_);
  std::list<std::jthread> finished_ LANTORA_GUARDED_BY(mu_);
};

}  // namespace lantora::oauth2
