// The process-wide signal queue: capacity one, fed without blocking (a signal
// that arrives while one is pending is dropped).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/platform/context/context.h"

namespace lantora::cmd {

class SignalQueue {
 public:
  // Offers a signal; false when the queue is full and it was dropped.
  bool Offer(int signal);
  // Waits for a signal or for done to end (then nullopt). A pending signal is
  // taken first.
  std::optional<int> Wait(const Context& done);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> pending_;
};

// Blocks SIGHUP, SIGINT, SIGTERM and SIGUSR1 in the calling thread (and every
// thread it starts later) and delivers them to queue from a watcher thread.
// Call before any other thread exists.
void NotifySignals(SignalQueue& queue);

// "hangup", "interrupt", "terminated", "user defined signal 1".
const char* SignalDescription(int signal);

}  // namespace lantora::cmd
