/*
 * Runs a set of services on a thread each and ends them together: the first to return, with or
 * without an error, stops the rest. Stopping has two stages, and a drainer thread between them
 * waits for the ordinary services, up to a limit, before it ends the context of those marked
 * stopsLast. causeMu_ guards the stop state, runningMu_ the count the drainer waits on.
 */
#include "internal/daemon/runtime.h"

namespace lantora::daemon {

Runtime::Runtime(platform::log::Logger logger, std::vector<service> services, std::shared_ptr<Reloader> reloader,
                 std::chrono::milliseconds drainLimit)
    : reloader_(std::move(reloader)),
      logger_(std::move(logger)),
      services_(std::move(services)),
      drainLimit_(drainLimit) {}

Runtime::~Runtime() {
  Stop();
  Wait();
}

void Runtime::Start(const Context& ctx) {
  auto [serviceCtx, cancel] = WithCancel(ctx);
  {
    platform::sync::MutexLock lock(causeMu_);
    done_ = serviceCtx;
    cancel_ = cancel;
    started_ = true;
    // Stop may have come before Start, when there was nothing to cancel, so it takes effect here.
    if (stopped_) cancel_(cause_.value_or(ErrCanceled()));
  }
  // The services that stop last run under a context of their own, which
  // ends only in the second stage of the stop.
  auto [lastCtx, cancelLast] = WithCancel(Context::Background());
  bool anyLast = false;
  for (const service& s : services_) {
    anyLast = anyLast || s.stopsLast;
    if (!s.stopsLast) {
      platform::sync::MutexLock lock(runningMu_);
      // Counted before the threads start, so the drainer cannot see 0 while services are still
      // being launched.
      ++runningOrdinary_;
    }
  }
  if (anyLast) {
    drainer_ = std::jthread([this, serviceCtx, cancelLast] { drainThenStopLast(serviceCtx, cancelLast); });
  } else {
    cancelLast();
  }
  for (const service& s : services_) {
    Context runCtx = s.stopsLast ? lastCtx : serviceCtx;
    wg_.emplace_back([this, s, runCtx] {
      Status result = s.run(runCtx);
      if (result) {
        Stop();
      } else {
        Stop(Errorf("{}: {}", s.errPrefix, result.error()));
      }
      if (!s.stopsLast) {
        platform::sync::MutexLock lock(runningMu_);
        --runningOrdinary_;
        runningCv_.NotifyAll();
      }
    });
  }
}

void Runtime::drainThenStopLast(const Context& serviceCtx, const CancelFunc& cancelLast) {
  serviceCtx.Wait();
  {
    platform::sync::MutexLock lock(runningMu_);
    if (!runningCv_.WaitFor(lock, drainLimit_, [&]() LANTORA_REQUIRES(runningMu_) { return runningOrdinary_ == 0; })) {
      logger_.Warn("services still stopping after the drain limit; stopping the rest",
                   platform::log::Uint("services", runningOrdinary_));
    }
  }
  auto cause = serviceCtx.Cause();
  if (cause) {
    cancelLast(*cause);
  } else {
    cancelLast();
  }
}

Context Runtime::Done() const {
  platform::sync::MutexLock lock(causeMu_);
  return done_;
}

std::optional<Error> Runtime::Err() const {
  platform::sync::MutexLock lock(causeMu_);
  return cause_;
}

void Runtime::Stop(std::optional<Error> cause) {
  CancelFunc cancel;
  std::optional<Error> recorded;
  {
    platform::sync::MutexLock lock(causeMu_);
    // The first call alone sets the cause, so errors that follow from the shutdown do not replace
    // it: Stop() and then Stop(e) leaves Err() empty.
    if (!stopped_) {
      stopped_ = true;
      cause_ = std::move(cause);
    }
    if (!started_) return;
    cancel = cancel_;
    recorded = cause_;
  }
  // Cancels without holding causeMu_, so that code reacting to the cancellation can call Err or
  // Stop.
  if (recorded) {
    cancel(*recorded);
  } else {
    cancel();
  }
}

void Runtime::Wait() {
  // Must not be called from a service's own thread, which would then join itself.
  for (auto& t : wg_) {
    if (t.joinable()) t.join();
  }
  if (drainer_.joinable()) drainer_.join();
}

Status Runtime::Reload(const Context& ctx) {
  if (!reloader_) return {};
  if (auto r = reloader_->Reload(ctx); !r) return Fail("error reloading http server: {}", r.error());
  return {};
}

}  // namespace lantora::daemon
