// Reading the client list of the "status 3" answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn {

struct StatusColumns {
  size_t username = 0;  // positions in a CLIENT_LIST line
  size_t clientID = 0;
};

// The Username and Client ID columns named by the CLIENT_LIST header.
Result<StatusColumns> StatusClientListColumns(std::string_view status);

// The client ids of the sessions of username, except excludeCID, each once,
// in the order listed.
Result<std::vector<uint64_t>> StatusClientIDsByUsername(std::string_view status, std::string_view username,
                                                        uint64_t excludeCID);

}  // namespace lantora::openvpn
