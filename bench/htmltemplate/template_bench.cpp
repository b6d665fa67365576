// Rendering cost of the built-in page, the daemon's per-request use.
#include <benchmark/benchmark.h>

#include "internal/httphandler/assets/assets.h"
#include "internal/platform/htmltemplate/template.h"

namespace ht = lantora::platform::htmltemplate;

namespace {

// Parses the page once and then times Execute on that one template with a fixed data map, while
// BM_Parse further down times the parse alone. Both captures render the same template, so a
// difference between them comes from their data.
void BM_RenderPage(benchmark::State& state, ht::Value data) {
  auto t = ht::Template::Parse("index.html", lantora::httphandler::assets::IndexHTML());
  if (!t) {
    state.SkipWithError(t.error().Text().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    // Empties the string but keeps its buffer, so later iterations do not pay for growing it
    // again.
    out.clear();
    if (!t->Execute(out, data)) state.SkipWithError("execute failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last page stands for all of them, as the data is the same in each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

BENCHMARK_CAPTURE(BM_RenderPage, success,
                  ht::Value(ht::Value::Map{{"title", "Access granted"},
                                           {"message", "You can close this window now."}}));
BENCHMARK_CAPTURE(BM_RenderPage, profiles_and_error,
                  ht::Value(ht::Value::Map{
                      {"title", "Select Profile"},
                      {"message", "Please select your client configuration profile."},
                      {"errorID", "3f2a9c1e-77"},
                      {"token", "AbCdEf0123456789-_AbCdEf0123456789"},
                      {"clientConfigProfiles", ht::Value::Strings({"default", "admin", "<dev>"})}}));

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto t = ht::Template::Parse("index.html", lantora::httphandler::assets::IndexHTML());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
