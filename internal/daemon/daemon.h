// Builds the components of one run from the validated configuration and runs
// the long-lived ones as services under one Runtime.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/daemon/runtime.h"
#include "internal/sessionregistry/registry.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::daemon {

// New builds every component of one run in order. reloaded is true for the
// runs after a configuration reload.
Result<std::unique_ptr<Runtime>> New(const Context& ctx, const platform::log::Logger& logger, const config::Config& cfg,
                                     std::shared_ptr<tokenstorage::Storage> storage,
                                     std::shared_ptr<sessionregistry::Registry> registry, bool reloaded);

}  // namespace lantora::daemon
