// One run of the daemon: a list of long-running services under one stop cause.
// The first service that returns (with or without an error), or the first
// explicit Stop, ends all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::daemon {

// A long-running operation that returns when its context ends.
struct service {  // NOLINT(readability-identifier-naming): kept under its established name
  std::function<Status(const Context&)> run;
  std::string errPrefix;
};

// Re-reads what can change without a restart (the main listener's certificate).
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual Status Reload(const Context& ctx) = 0;
};

class Runtime {
 public:
  Runtime(platform::log::Logger logger, std::vector<service> services, std::shared_ptr<Reloader> reloader);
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
  std::optional<Error> cause_;
  std::shared_ptr<Reloader> reloader_;
  CancelFunc cancel_;
  Context done_ = Context::Background();
  platform::log::Logger logger_;
  std::vector<service> services_;
  bool stopped_ = false;
  bool started_ = false;
  std::vector<std::jthread> wg_;
  mutable std::mutex causeMu_;
};

}  // namespace lantora::daemon
