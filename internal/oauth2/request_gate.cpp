#include "internal/oauth2/request_gate.h"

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
  threads_.clear();  // joins
}

void RequestGate::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    if (job.dropped) job.dropped();
    return;
  }
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < limit_) {
    threads_.emplace_back([this] { Work(); });
    return;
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
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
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
}

}  // namespace lantora::oauth2
