// Parses arbitrary bytes as a page template and, when they parse, renders them
// with a small data map. Neither may crash or run unbounded; a failed render
// must leave the output as it was; and no markup character of the data may
// reach the output raw: the data carries "<zz", "'zz" and "&zz", which only
// the template's own text could produce.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/htmltemplate/template.h"

namespace ht = lantora::platform::htmltemplate;

namespace {
const ht::Value& Data() {
  static const ht::Value data(ht::Value::Map{
      {"title", "<zz>alert(1)</zz>"},
      {"message", "\"><zz src=x onerror=alert(1)>"},
      {"url", "javascript:alert(1)//<zz"},
      {"errorID", "'zz; alert(1); //&zz"},
      {"n", -1},
      {"t", true},
      {"empty", ""},
      {"clientConfigProfiles", ht::Value::Strings({"a b", "</script><zz"})},
      {"m", ht::Value::Map{{"k", "`${x}`<zz"}, {"<zz", ht::Value::List{ht::Value(1), ht::Value("'zz")}}}},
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
  if (st && text.find("zz") == std::string_view::npos) {
    for (std::string_view raw : {"<zz", "'zz", "&zz"}) {
      if (out.find(raw) != std::string::npos) std::abort();
    }
  }
  return 0;
}
