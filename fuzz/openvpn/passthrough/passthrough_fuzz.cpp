// Feeds arbitrary lines of a tool through the pass-through filter and every
// relayed command through the model of OpenVPN's management input: a relayed
// command must be read whole as itself, be allowed, and be answered once.
#include <cstdint>
#include <string_view>

#include "fuzz/openvpn/passthrough/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t lf = input.find('\n');
    if (lantora::fuzz::PassthroughViolation(input.substr(0, lf))) __builtin_trap();
    if (lf == std::string_view::npos) break;
    input.remove_prefix(lf + 1);
  }
  return 0;
}
