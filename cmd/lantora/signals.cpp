/*
 * Turns blocked process signals into ordinary queue entries. A detached thread collects them with
 * sigwait and passes them to Offer, and Wait hands them out. Since no signal handler runs, Offer
 * may lock and allocate.
 */
#include "cmd/lantora/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace lantora::cmd {

bool SignalQueue::Offer(int signal) {
  {
    platform::sync::MutexLock lock(mu_);
    if (std::ranges::find(pending_, signal) != pending_.end()) return false;
    pending_.push_back(signal);
  }
  cv_.NotifyAll();
  return true;
}

std::optional<int> SignalQueue::Wait(const Context& done) {
  platform::sync::MutexLock lock(mu_);
  cv_.Wait(lock, done.StopToken(), [&]() LANTORA_REQUIRES(mu_) { return !pending_.empty(); });
  // Tests the queue, not done, so a signal still pending when done ends is returned rather than
  // lost.
  if (pending_.empty()) return std::nullopt;
  auto it = std::ranges::find_if(pending_, [](int s) { return s == SIGINT || s == SIGTERM; });
  if (it == pending_.end()) it = pending_.begin();
  int sig = *it;
  pending_.erase(it);
  return sig;
}

void NotifySignals(SignalQueue& queue) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The loop has no exit and holds a reference, so queue must live as long as the process.
  std::thread([&queue, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) queue.Offer(sig);
    }
  }).detach();
}

const char* SignalDescription(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return strsignal(signal);
  }
}

}  // namespace lantora::cmd
