// Feeds arbitrary bytes from the management interface through the message
// framing and the client notification parsers.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/openvpn/connection/client.h"

namespace conn = lantora::openvpn::connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream is cut into reads.
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  conn::LineReader reader(
      [&](char* buf, size_t n) -> lantora::Result<size_t> {
        size_t take = std::min({n, chunk, input.size() - pos});
        std::memcpy(buf, input.data() + pos, take);
        pos += take;
        return take;
      },
      // A small limit reaches the overlong-line path with small inputs.
      256);
  std::string buf;
  for (int i = 0; i < 1000; ++i) {
    auto r = conn::ReadMessage(reader, buf);
    if (r.type == conn::MessageType::Client) {
      auto client = conn::NewClient(input.size() % 2 ? "username" : "common_name", buf);
      if (client && client->Reason.empty()) __builtin_trap();
    }
    if (r.type == conn::MessageType::ClientAddress) (void)conn::ParseClientAddress(buf);
    // Every line of a message ends in CR LF, so every password is masked.
    std::string masked = conn::MaskPasswords(buf);
    constexpr std::string_view kKey = "CLIENT:ENV,password=";
    for (size_t p = masked.find(kKey); p != std::string::npos; p = masked.find(kKey, p + 1)) {
      if (masked.compare(p + kKey.size(), 5, "***\r\n") != 0) __builtin_trap();
    }
    if (r.err) break;
  }
  return 0;
}
