// One run of the daemon: a list of long-running services under one stop cause.
// The first service that returns (with or without an error), or the first
// explicit Stop, ends all of them: first the ordinary ones, then, once those
// have returned (or the drain limit has passed), the ones that stop last.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::daemon {

// A long-running operation that returns when its context ends.
struct service {  // NOLINT(readability-identifier-naming): kept under its established name
  std::function<Status(const Context&)> run;
  std::string errPrefix;
  // Keeps running while the other services stop, so that what they still
  // finish can use it (the management connection, which carries the
  // decisions of the logins in flight).
  bool stopsLast = false;
};

// Re-reads what can change without a restart (the main listener's certificate).
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual Status Reload(const Context& ctx) = 0;
};

class Runtime {
 public:
  // How long the services that stop last wait for the others after a stop.
  static constexpr std::chrono::milliseconds kDefaultDrainLimit{15000};

  Runtime(platform::log::Logger logger, std::vector<service> services, std::shared_ptr<Reloader> reloader,
          std::chrono::milliseconds drainLimit = kDefaultDrainLimit);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts one task per service, in list order.
  void Start(const Context& ctx);
  // Ends when the runtime has been stopped (valid after Start).
  Context Done() const;
  // The first recorded stop cause (none for a clean stop).
  std::optional<Error> Err() const;
  // Records cause (only the first one counts) and cancels the services.
  void Stop(std::optional<Error> cause = std::nullopt);
  // Waits for every service task to return.
  void Wait();
  Status Reload(const Context& ctx);

 private:
  mutable platform::sync::Mutex causeMu_;
  std::optional<Error> cause_ LANTORA_GUARDED_BY(causeMu_);
  std::shared_ptr<Reloader> reloader_;
  CancelFunc cancel_ LANTORA_GUARDED_BY(causeMu_);
  Context done_ LANTORA_GUARDED_BY(causeMu_) = Context::Background();
  platform::log::Logger logger_;
  std::vector<service> services_;
  bool stopped_ LANTORA_GUARDED_BY(causeMu_) = false;
  bool started_ LANTORA_GUARDED_BY(causeMu_) = false;
  std::vector<std::jthread> wg_;  // the caller of Start and Wait only

  // The second stage of a stop: cancels lastCtx once the ordinary services
  // have returned or drainLimit_ has passed since the stop.
  void drainThenStopLast(const Context& serviceCtx, const CancelFunc& cancelLast);
  std::chrono::milliseconds drainLimit_;
  platform::sync::Mutex runningMu_;
  platform::sync::CondVar runningCv_;  // an ordinary service returned
  size_t runningOrdinary_ LANTORA_GUARDED_BY(runningMu_) = 0;
  std::jthread drainer_;
};

}  // namespace lantora::daemon
