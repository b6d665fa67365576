// Parses arbitrary bytes as a page template and, when they parse, renders them
// with a small data map. Neither may crash or run unbounded; a failed render
// must leave the output as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/htmltemplate/template.h"

namespace ht = lantora::platform::htmltemplate;

namespace {
const ht::Value& Data() {
  static const ht::Value data(ht::Value::Map{
      {"title", "<script>alert(1)</script>"},
      {"message", "\"><img src=x onerror=alert(1)>"},
      {"url", "javascript:alert(1)"},
      {"errorID", "'; alert(1); //"},
      {"n", -1},
      {"t", true},
      {"empty", ""},
      {"clientConfigProfiles", ht::Value::Strings({"a b", "</script>"})},
      {"m", ht::Value::Map{{"k", "`${x}`"}, {"l", ht::Value::List{ht::Value(1), ht::Value(false)}}}},
  });
  return data;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ht::Template::Parse("fuzz", text);
  if (!t) return 0;
  std::string out = "prefix";
  auto st = t->Execute(out, Data(), ht::Limits{.max_output = 1 << 20, .max_steps = 200'000});
  if (!st && out != "prefix") std::abort();
  if (st && !out.starts_with("prefix")) std::abort();
  return 0;
}
