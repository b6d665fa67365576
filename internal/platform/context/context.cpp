#include "internal/platform/context/context.h"

#include <atomic>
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

namespace {
// Deadline, then a sequence number that keeps equal deadlines apart.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;
}  // namespace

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
  // The deadline timer's entry for this node (guarded by the timer's lock);
  // timed tells whether there may be one.
  std::optional<TimerKey> timerKey;
  std::atomic<bool> timed{false};

  ~Node();
  void End(const Error& e, const std::optional<Error>& c);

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

// One timer thread ends contexts whose deadline has passed. Contexts that end
// or go away earlier take their entry out, so short operations with long
// time-outs leave nothing behind, and only a new earliest deadline wakes the
// thread.
class DeadlineTimer {
 public:
  // Never destroyed: contexts with deadlines may outlive static destruction.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point at, const std::shared_ptr<Context::Node>& node) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      TimerKey key{at, next_++};
      node->timerKey = key;
      auto it = due_.emplace(key, node).first;
      earliest = it == due_.begin();
    }
    node->timed.store(true, std::memory_order_release);
    if (earliest) cv_.notify_one();
  }

  void Remove(Context::Node& node) {
    std::lock_guard lock(mu_);
    if (node.timerKey) due_.erase(*node.timerKey);
    node.timerKey.reset();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      auto next = due_.begin()->first.first;
      if (Context::Clock::now() < next) {
        cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first.first < next; });
        continue;
      }
      auto node = due_.begin()->second.lock();
      due_.erase(due_.begin());
      if (node) {
        lock.unlock();
        node->End(ErrDeadlineExceeded(), std::nullopt);
        node.reset();  // may destroy the node, which takes the lock
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<TimerKey, std::weak_ptr<Context::Node>> due_;
  uint64_t next_ = 0;
  std::jthread thread_;
};

}  // namespace

Context::Node::~Node() {
  if (timed.load(std::memory_order_acquire)) DeadlineTimer::Instance().Remove(*this);
}

void Context::Node::End(const Error& e, const std::optional<Error>& c) {
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = !err;
    if (first) {
      err = e;
      cause = c ? c : std::optional<Error>(e);
    }
  }
  // Also when another thread ended it a moment ago: Done() holds once this
  // returns.
  source.request_stop();
  if (!first) return;
  cv.notify_all();
  // A context ended before it was armed keeps its entry until the deadline,
  // when the timer finds it ended already.
  if (timed.load(std::memory_order_acquire)) DeadlineTimer::Instance().Remove(*this);
}

namespace {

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
