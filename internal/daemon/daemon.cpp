#include "internal/daemon/daemon.h"

namespace lantora::daemon {

Result<std::unique_ptr<Runtime>> New(const Context& /*ctx*/, const platform::log::Logger& logger,
                                     const config::Config& /*cfg*/, std::shared_ptr<tokenstorage::Storage> /*storage*/,
                                     std::shared_ptr<sessionregistry::Registry> /*registry*/, bool /*reloaded*/) {
  // The services (HTTP listener, management connection, SSF receiver, debug
  // listener) join this list as their packages land.
  std::vector<service> services;
  return std::make_unique<Runtime>(logger, std::move(services), nullptr);
}

}  // namespace lantora::daemon
