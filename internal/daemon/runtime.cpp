/*
 * Runs a list of services, each on its own thread, and ends them together. Start derives one
 * cancellable context for all of them; whichever service returns first calls Stop, which records
 * its cause and cancels that context, so the others can return. causeMu_ guards the cause, the
 * flags and the shared context.
 */
#include "internal/daemon/runtime.h"

namespace lantora::daemon {

Runtime::Runtime(platform::log::Logger logger, std::vector<service> services, std::shared_ptr<Reloader> reloader)
    : reloader_(std::move(reloader)), logger_(std::move(logger)), services_(std::move(services)) {}

Runtime::~Runtime() {
  Stop();
  Wait();
}

void Runtime::Start(const Context& ctx) {
  auto [serviceCtx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(causeMu_);
    done_ = serviceCtx;
    cancel_ = cancel;
    started_ = true;
    // A Stop before Start had no context to cancel, so its cause is applied here and the services
    // begin cancelled.
    if (stopped_) cancel_(cause_.value_or(ErrCanceled()));
  }
  for (const service& s : services_) {
    wg_.emplace_back([this, s, serviceCtx] {
      Status result = s.run(serviceCtx);
      if (result) {
        Stop();
      } else {
        Stop(Errorf("{}: {}", s.errPrefix, result.error()));
      }
    });
  }
}

Context Runtime::Done() const {
  std::lock_guard lock(causeMu_);
  return done_;
}

std::optional<Error> Runtime::Err() const {
  std::lock_guard lock(causeMu_);
  return cause_;
}

void Runtime::Stop(std::optional<Error> cause) {
  CancelFunc cancel;
  std::optional<Error> recorded;
  {
    std::lock_guard lock(causeMu_);
    if (!stopped_) {
      stopped_ = true;
      cause_ = std::move(cause);
    }
    if (!started_) return;
    // Copied so that cancelling runs without causeMu_ held; a later Stop cancels again with the
    // first cause.
    cancel = cancel_;
    recorded = cause_;
  }
  if (recorded) {
    cancel(*recorded);
  } else {
    cancel();
  }
}

void Runtime::Wait() {
  for (auto& t : wg_) {
    if (t.joinable()) t.join();
  }
}

Status Runtime::Reload(const Context& ctx) {
  if (!reloader_) return {};
  if (auto r = reloader_->Reload(ctx); !r) return Fail("error reloading http server: {}", r.error());
  return {};
}

}  // namespace lantora::daemon
