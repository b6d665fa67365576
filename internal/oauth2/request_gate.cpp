#include "internal/oauth2/request_gate.h"

#include <system_error>
#include <thread>
#include <utility>

namespace lantora::oauth2 {

namespace sync = platform::sync;

RequestGate::RequestGate(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

RequestGate::~RequestGate() {
  std::deque<Job> left;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.NotifyAll();
  for (Job& job : left) {
    if (job.dropped) job.dropped();
  }
  std::list<std::jthread> done;
  {
    sync::MutexLock lock(mu_);
    exitCv_.Wait(lock, [&]() LANTORA_REQUIRES(mu_) { return threads_.empty(); });
    done.swap(finished_);
  }
  done.clear();  // joins
}

void RequestGate::Submit(Job job) {
  sync::MutexLock lock(mu_);
  if (stopping_) {
    lock.Unlock();
    if (job.dropped) job.dropped();
    return;
  }
  queue_.push_back(std::move(job));
  // Each idle thread takes one job: more jobs than that want another thread.
  if (queue_.size() > idle_ && threads_.size() < limit_) {
    auto self = threads_.emplace(threads_.end());
    try {
      *self = std::jthread([this, self] { Work(self); });
    } catch (const std::system_error&) {
      threads_.erase(self);  // the threads there are take it in turn
    }
  }
  std::list<std::jthread> done;
  done.swap(finished_);
  lock.Unlock();
  cv_.NotifyOne();
  done.clear();  // joins threads that have ended
}

size_t RequestGate::Running() const {
  sync::MutexLock lock(mu_);
  return running_;
}

size_t RequestGate::Waiting() const {
  sync::MutexLock lock(mu_);
  return queue_.size();
}

void RequestGate::Work(std::list<std::jthread>::iterator self) {
  sync::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.WaitFor(lock, kIdleThreadLifetime, [&]() LANTORA_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopping, or idle for long enough
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.Unlock();
    if (!job.wanted || job.wanted()) {
      job.run();
    } else if (job.dropped) {
      job.dropped();
    }
    job = {};
    lock.Lock();
    --running_;
  }
  finished_.splice(finished_.end(), threads_, self);
  exitCv_.NotifyAll();
}

}  // namespace lantora::oauth2
