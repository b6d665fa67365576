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
  std::unique_lock lock(mu_);
  exitCv_.wait(lock, [&] { return threads_ == 0; });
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
  if (queue_.size() > idle_ && threads_ < limit_) {
    ++threads_;
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      --threads_;  // the threads there are take it in turn
    }
  }
  lock.unlock();
  cv_.notify_one();
}

size_t RequestGate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t RequestGate::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RequestGate::Work() {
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
  --threads_;
  // Tells the destructor only once this thread no longer touches the gate.
  std::notify_all_at_thread_exit(exitCv_, std::move(lock));
}

}  // namespace lantora::oauth2
