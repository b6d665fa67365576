// Parser fuzz target: any input must parse or fail with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/cel/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lantora::platform::cel::ParseOptions options;
  options.sortByMacro = true;
  options.twoVarComprehensions = true;
  auto parsed = lantora::platform::cel::Parse(text, options);
  if (!parsed && parsed.error().Text().empty()) __builtin_trap();
  return 0;
}
