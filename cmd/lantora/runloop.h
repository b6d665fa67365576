// The process: configuration and logger, the state that outlives a reload,
// one run after another, signals and the exit code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/lantora/signals.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/runtime.h"
#include "internal/platform/log/logger.h"
#include "internal/sessionregistry/registry.h"
#include "internal/tokenstorage/file.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::cmd {

// The state created once per process and handed to every run.
struct LongLived {
  std::shared_ptr<tokenstorage::DataMap> data = std::make_shared<tokenstorage::DataMap>();
  // What storage.memory.file keeps besides the token records.
  std::vector<tokenstorage::FileSection> fileSections;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  // The management connection on its way from a run stopped by a
  // configuration reload to the next run.
  std::shared_ptr<daemon::ManagementCarry> management = std::make_shared<daemon::ManagementCarry>();
};

// The cause a configuration reload stops the runtime with ("reload").
const Error& ErrReload();

struct Loaded {
  config::Config cfg;
  platform::log::Logger logger;
};

// Run results that never reach the operating system.
inline constexpr int kRunAgain = -1;
inline constexpr int kContinue = -2;

// env is the environment configuration loading reads (the process's in
// main); it is read again, unchanged, on every reload.
int runLoop(const std::vector<std::string>& args, const config::Environment& env,
            std::shared_ptr<platform::log::Sink> out, SignalQueue& signals);
int runLoop(const std::vector<std::string>& args, const config::Environment& env,
            std::shared_ptr<platform::log::Sink> out, SignalQueue& signals, LongLived state);

Result<Loaded> loadConfigAndLogger(const std::vector<std::string>& args, const config::Environment& env,
                                   std::shared_ptr<platform::log::Sink> out);
void printVersion(platform::log::Sink& out);

}  // namespace lantora::cmd
