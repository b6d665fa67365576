// Feeds arbitrary "status 3" answers to the client-list parser.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "internal/openvpn/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view status(reinterpret_cast<const char*>(data), size);
  auto clients = lantora::openvpn::StatusClients(status);
  if (clients) {
    // Never a client ID twice.
    for (size_t i = 0; i < clients->size(); ++i) {
      for (size_t j = i + 1; j < clients->size(); ++j) {
        if ((*clients)[i].cid == (*clients)[j].cid) __builtin_trap();
      }
    }
  }
  (void)lantora::openvpn::ParseStatusAddress(status);
  return 0;
}
