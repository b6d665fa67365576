// The replay cache per applied event (one lookup, one addition of a new
// event ID) with 100,000 events remembered, the load of a busy transmitter
// within ssf.max-age:
//
//   ssf_replay_bench [--benchmark_repetitions=5]
//
// BM_ScanReplayCache is the anchor: a hash map that drops expired entries by
// scanning all of them on every addition, as the cache once did.
// BM_MemoryReplayCache (replay::MemoryCache) is the hash set with an expiry queue;
// BM_StorageReplayCache (replay::StorageCache) keeps the events in the token storage (sealed, with
// their own lifetime), as the daemon does so that they survive reloads.
// Entries expire in the order they came, one per addition once the cache is
// full, so every cache keeps 100,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/replay/replay.h"
#include "internal/tokenstorage/storage.h"

namespace {

using namespace std::chrono_literals;
using lantora::Context;
using lantora::replay::TimePoint;

constexpr int64_t kEntries = 100000;

// The anchor: a full scan for expired entries on every addition.
class ScanReplayCache final : public lantora::replay::Cache {
 public:
  explicit ScanReplayCache(const TimePoint* now) : now_(now) {}
  lantora::Result<bool> Seen(const Context&, std::string_view, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = expires_.find(std::string(id));
    return it != expires_.end() && *now_ < it->second;
  }
  lantora::Result<bool> CheckAndAdd(const Context&, std::string_view, std::string_view id, TimePoint expires) override {
    std::lock_guard lock(mu_);
    std::erase_if(expires_, [&](const auto& entry) { return entry.second <= *now_; });
    if (*now_ < expires) expires_[std::string(id)] = expires;
    return false;
  }

 private:
  const TimePoint* now_;
  std::unordered_map<std::string, TimePoint> expires_;
  mutable std::mutex mu_;
};

// One applied event per iteration, one second apart; each lives kEntries
// seconds.
// The caches read the time from now, which the run moves.
void run(benchmark::State& state, lantora::replay::Cache& cache, TimePoint& now,
         const std::function<void(int64_t)>& advance) {
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000));
  const Context ctx = Context::Background();
  int64_t n = 0;
  auto add = [&] {
    now = t0 + std::chrono::seconds(n);
    advance(n);
    std::string id = "set-" + std::to_string(n);
    benchmark::DoNotOptimize(cache.Seen(ctx, "ssf", id));
    benchmark::DoNotOptimize(cache.CheckAndAdd(ctx, "ssf", id, now + std::chrono::seconds(kEntries)));
    ++n;
  };
  for (int64_t i = 0; i < kEntries; ++i) add();  // filled before timing
  for (auto _ : state) add();
  state.counters["entries"] = static_cast<double>(kEntries);
}

void BM_ScanReplayCache(benchmark::State& state) {
  TimePoint now;
  ScanReplayCache cache(&now);
  run(state, cache, now, [](int64_t) {});
}

void BM_MemoryReplayCache(benchmark::State& state) {
  TimePoint now;
  lantora::replay::MemoryCache cache([&now] { return now; });
  run(state, cache, now, [](int64_t) {});
}

void BM_StorageReplayCache(benchmark::State& state) {
  // The storage reads its own steady clock: it moves with the events.
  auto steady = std::make_shared<std::atomic<int64_t>>(0);
  auto storage = lantora::tokenstorage::NewInMemoryWithGC("0123456789abcdef0123456789abcdef", 24h, 0s, [steady] {
    return lantora::tokenstorage::Clock::time_point(std::chrono::seconds(steady->load()));
  });
  if (!storage) throw std::runtime_error(storage.error().Text());
  std::shared_ptr<lantora::tokenstorage::Storage> shared = std::move(*storage);
  TimePoint now;
  lantora::replay::StorageCache cache(shared, 2 * kEntries, [&now] { return now; });
  run(state, cache, now, [steady](int64_t n) { steady->store(n); });
}

BENCHMARK(BM_ScanReplayCache)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryReplayCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorageReplayCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
