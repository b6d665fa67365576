#include "internal/platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lantora {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  struct ParentStopped {
    std::weak_ptr<Node> child;
    void operator()() const noexcept;
  };

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source source;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Node> parent;
  std::optional<std::stop_callback<ParentStopped>> onParentStop;

  void End(const Error& e, const std::optional<Error>& c) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : std::optional<Error>(e);
    }
    source.request_stop();
    cv.notify_all();
  }

  std::pair<std::optional<Error>, std::optional<Error>> State() const {
    std::lock_guard lock(mu);
    return {err, cause};
  }
};

void Context::Node::ParentStopped::operator()() const noexcept {
  auto node = child.lock();
  if (!node || !node->parent) return;
  auto [perr, pcause] = node->parent->State();
  node->End(perr.value_or(ErrCanceled()), pcause);
}

namespace {

// One timer thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  // Never destroyed: contexts with deadlines may outlive static destruction.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::Node> node) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(at, std::move(node));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer()
      : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      auto next = due_.begin()->first;
      if (Context::Clock::now() < next) {
        cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
        continue;
      }
      auto node = due_.begin()->second.lock();
      due_.erase(due_.begin());
      if (node) {
        lock.unlock();
        node->End(ErrDeadlineExceeded(), std::nullopt);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::Node>> due_;
  std::jthread thread_;
};

std::shared_ptr<Context::Node> NewChild(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  if (parent) {
    node->deadline = parent->deadline;
    node->onParentStop.emplace(parent->source.get_token(), Context::Node::ParentStopped{node});
  }
  return node;
}

}  // namespace

Context Context::Background() {
  // Never destroyed, so static contexts derived from it stay valid at exit.
  static const auto* background = new std::shared_ptr<Node>(std::make_shared<Node>());
  return Context(*background);
}

bool Context::Done() const { return StopToken().stop_requested(); }

std::optional<Error> Context::Err() const { return node_->State().first; }

std::optional<Error> Context::Cause() const { return node_->State().second; }

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::stop_token Context::StopToken() const { return node_->source.get_token(); }

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(node_->mu);
  std::stop_token token = node_->source.get_token();
  node_->cv.wait_until(lock, token, until, [] { return false; });
  return token.stop_requested();
}

void Context::Wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, node_->source.get_token(), [] { return false; });
}

void CancelFunc::operator()() const {
  if (node_) node_->End(ErrCanceled(), std::nullopt);
}

void CancelFunc::operator()(const Error& cause) const {
  if (node_) node_->End(ErrCanceled(), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewChild(parent.node_);
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto node = NewChild(parent.node_);
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
    if (deadline <= Context::Clock::now()) {
      node->End(ErrDeadlineExceeded(), std::nullopt);
    } else {
      DeadlineTimer::Instance().Add(deadline, node);
    }
  }
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace lantora
