// Start-up checks of settings that validate but give login links a browser
// cannot open; logged as warnings, the daemon starts all the same.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace lantora::daemon {

// One warning: the message, and the settings it names as key/value pairs.
struct StartupWarning {
  std::string message;
  std::vector<std::pair<std::string, std::string>> settings;
};

// socketActivated: the listener came from the service manager, whose port
// http.listen does not tell.
std::vector<StartupWarning> StartupWarnings(const config::Config& cfg, bool socketActivated);

}  // namespace lantora::daemon
