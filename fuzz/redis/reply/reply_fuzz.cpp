// Replies from a Redis server (or whatever answers in its place): the reader
// must refuse or parse any bytes, fed in any pieces, within its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/redis/reader.h"

namespace {

void touch(const lantora::platform::redis::Reply& r) {
  (void)r.String();  // each accessor must answer for every type
  (void)r.Int();
  (void)r.Ok();
  (void)r.ServerErr();
  if (auto elements = r.Elements()) {
    for (const auto& e : *elements) touch(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the input is split in two reads.
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % all.size();
  lantora::platform::redis::Reader reader(4096);
  for (std::string_view piece : {all.substr(0, cut), all.substr(cut)}) {
    if (!reader.Feed(piece)) return 0;
    for (;;) {
      auto next = reader.Next();
      if (!next || !*next) break;
      touch(**next);
    }
  }
  return 0;
}
