/*
 * Keeps each context as a shared node holding a stop source, the error it ended with and at most
 * one timer. Cancel functions, deadline timers and the parent's stop all go through End, where the
 * first caller fixes error and cause before the stop is requested. That request runs the
 * children's callbacks, which read the parent's state and end the children in turn, so an end
 * travels down the tree and never up. A child owns its parent, while callbacks and timers hold
 * only weak pointers.
 */
#include "internal/platform/context/context.h"

#include <atomic>
#include <map>
#include <thread>

#include "internal/platform/sync/mutex.h"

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

  mutable platform::sync::Mutex mu;  // guards err, cause and timer (taken out by the first End)
  platform::sync::CondVar cv;        // only for waits that end with source's stop or a deadline
  std::stop_source source;
  std::optional<Error> err LANTORA_GUARDED_BY(mu);
  std::optional<Error> cause LANTORA_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Node> parent;
  // Declared after parent, so it is destroyed first and the parent outlives the registration.
  std::optional<std::stop_callback<ParentStopped>> onParentStop;
  Timer timer LANTORA_GUARDED_BY(mu);  // the deadline's callback

  ~Node();
  void End(const Error& e, const std::optional<Error>& c);

  std::pair<std::optional<Error>, std::optional<Error>> State() const {
    platform::sync::MutexLock lock(mu);
    return {err, cause};
  }
};

void Context::Node::ParentStopped::operator()() const noexcept {
  auto node = child.lock();
  if (!node || !node->parent) return;
  auto [perr, pcause] = node->parent->State();
  // A parent whose deadline passed hands down ErrDeadlineExceeded, not ErrCanceled, along with its
  // cause.
  node->End(perr.value_or(ErrCanceled()), pcause);
}

Context::Node::~Node() { timer.Stop(); }

// Only the fields change under mu. request_stop runs the children's callbacks on this thread, and
// they lock this same mu through State, so requesting the stop with the lock held would deadlock.
// The timer is moved out so that it too is stopped without the lock.
void Context::Node::End(const Error& e, const std::optional<Error>& c) {
  bool first = false;
  Timer armed;
  {
    platform::sync::MutexLock lock(mu);
    first = !err;
    if (first) {
      err = e;
      cause = c ? c : std::optional<Error>(e);
      armed = std::move(timer);
    }
  }
  // Also when another thread ended it a moment ago: Done() holds once this
  // returns.
  source.request_stop();
  if (!first) return;
  cv.NotifyAll();
  armed.Stop();
}

namespace {

std::shared_ptr<Context::Node> NewChild(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  if (parent) {
    node->deadline = parent->deadline;
    // Must come last: if the parent has already ended, the callback runs inside this constructor
    // and needs parent to be set.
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
  platform::sync::MutexLock lock(node_->mu);
  std::stop_token token = node_->source.get_token();
  // The predicate is always false, so only the stop or the time ends the wait.
  node_->cv.WaitUntil(lock, token, until, [] { return false; });
  return token.stop_requested();
}

void Context::Wait() const {
  platform::sync::MutexLock lock(node_->mu);
  node_->cv.Wait(lock, node_->source.get_token(), [] { return false; });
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

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            const lantora::Clock& clock) {
  auto node = NewChild(parent.node_);
  // A deadline no earlier than the parent's arms no timer: under a parent with 30s left, a child
  // asking for 1h keeps the 30s and ends with the parent.
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
    if (deadline <= clock.Now()) {
      node->End(ErrDeadlineExceeded(), std::nullopt);
    } else {
      Timer timer = clock.AfterFunc(deadline, [weak = std::weak_ptr<Context::Node>(node)] {
        if (auto n = weak.lock()) n->End(ErrDeadlineExceeded(), std::nullopt);
      });
      platform::sync::MutexLock lock(node->mu);
      // An End that ran before this point found no timer to take, so the new one has to be stopped
      // here.
      if (node->err) {
        // Ended while the timer was armed (by the parent, or at once).
        lock.Unlock();
        timer.Stop();
      } else {
        node->timer = std::move(timer);
      }
    }
  }
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout,
                                           const lantora::Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

// d is counted on steady_clock, whichever clock the context's deadline uses.
bool SleepFor(const Context& ctx, Context::Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace lantora
