// Feeds arbitrary "status 3" answers to the client-list parser.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "internal/openvpn/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view status(reinterpret_cast<const char*>(data), size);
  auto ids = lantora::openvpn::StatusClientIDsByUsername(status, "alice", 1);
  if (ids) {
    // Never the excluded id, never twice.
    if (std::find(ids->begin(), ids->end(), 1u) != ids->end()) __builtin_trap();
    for (size_t i = 0; i < ids->size(); ++i) {
      if (std::find(ids->begin() + i + 1, ids->end(), (*ids)[i]) != ids->end()) __builtin_trap();
    }
  }
  (void)lantora::openvpn::StatusClientListColumns(status);
  return 0;
}
