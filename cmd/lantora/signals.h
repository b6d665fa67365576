// The process-wide signal queue, fed without blocking. It holds each kind of
// signal at most once: a signal that arrives while the same one is still
// pending folds into it, but never drops a different one, so a stop request
// right behind a reload request is kept.
#pragma once

#include <optional>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::cmd {

class SignalQueue {
 public:
  // Offers a signal; false when the same signal was already pending (it then
  // counts once).
  bool Offer(int signal);
  // Waits for a signal or for done to end (then nullopt). A pending signal is
  // taken first: a stop request (SIGINT, SIGTERM) before anything else, the
  // others in arrival order.
  std::optional<int> Wait(const Context& done);

 private:
  platform::sync::Mutex mu_;
  platform::sync::CondVar cv_;                        // a signal is pending
  std::vector<int> pending_ LANTORA_GUARDED_BY(mu_);  // arrival order, each signal once
};

// Blocks SIGHUP, SIGINT, SIGTERM and SIGUSR1 in the calling thread (and every
// thread it starts later) and delivers them to queue from a watcher thread.
// Call before any other thread exists.
void NotifySignals(SignalQueue& queue);

// "hangup", "interrupt", "terminated", "user defined signal 1".
const char* SignalDescription(int signal);

}  // namespace lantora::cmd
