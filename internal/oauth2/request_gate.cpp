#include "internal/oauth2/request_gate.h"

#include <system_error>
#include <thread>
#include <utility>

namespace lantora::oauth2 {

RequestGate::RequestGate(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

RequestGate::~RequestGate() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (Job& job : left) {
    if (job.dropped) job.dropped();
  }
  std::list<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    exitCv_.wait(lock, [&] { return threads_.empty(); });
    done.swap(finished_);
  }
  done.clear();  // joins
}

void RequestGate::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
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
  lock.unlock();
  cv_.notify_one();
  done.clear();  // joins threads that have ended
}

size_t RequestGate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t RequestGate::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RequestGate::Work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait_for(lock, kIdleThreadLifetime, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopping, or idle for long enough
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    if (!job.wanted || job.wanted()) {
      job.run();
    } else if (job.dropped) {
      job.dropped();
    }
    job = {};
    lock.lock();
    --running_;
  }
  finished_.splice(finished_.end(), threads_, self);
  exitCv_.notify_all();
}

}  // namespace lantora::oauth2
