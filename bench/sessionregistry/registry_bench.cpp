// The session registry's costs by the number of sessions it holds.
//
//   sessionregistry_bench [--benchmark_repetitions=5]
//
// BM_Add, BM_Disconnect (into a dormant entry, as with session-ID keyed
// refresh records) and BM_Lookup (by subject and by e-mail in another letter
// case) with 1,000 sessions as the anchor and 10,000 and 100,000 as the
// sizes of interest: the goal is that the larger registries cost the same as
// the anchor. After the runs the heap bytes per session are printed, beyond
// the bytes of the session's strings (goal: under 200).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <random>

#include "internal/sessionregistry/registry.h"

namespace {

using namespace lantora::sessionregistry;
using namespace std::chrono_literals;

// Shapes of real values: a shared issuer, UUID subjects and OIDC session
// IDs, OpenVPN's session IDs, ordinary e-mail addresses and usernames.
Entry makeEntry(uint64_t i) {
  Entry e;
  e.AuthenticatedAt = Clock::now();
  e.Identity.Issuer = "https://login.example.com/realms/corp";
  e.Identity.Subject = fmt::format("4f1c2d8e-7a3b-4c5d-9e6f-{:012x}", i);
  e.Identity.SessionID = fmt::format("0c6f1e2d-3b4a-4e5f-8a9b-{:012x}", i * 7919);
  e.Identity.Email = fmt::format("user{}@example.com", i);
  e.OpenVPNSessionID = fmt::format("QmF{:013x}", i);
  e.Username = fmt::format("user{}", i);
  e.CID = i;
  return e;
}

size_t stringBytes(const Entry& e) {
  return e.Identity.Issuer.size() + e.Identity.Subject.size() + e.Identity.SessionID.size() + e.Identity.Email.size() +
         e.OpenVPNSessionID.size() + e.Username.size();
}

void fill(Registry& r, uint64_t n) {
  for (uint64_t i = 1; i <= n; ++i) r.Add(makeEntry(i));
}

constexpr int kOps = 2000;

void BM_Add(benchmark::State& bs) {
  const auto n = static_cast<uint64_t>(bs.range(0));
  Registry r;
  fill(r, n);
  std::vector<Entry> fresh;
  for (uint64_t i = 0; i < kOps; ++i) fresh.push_back(makeEntry(n + 1 + i));
  size_t k = 0;
  for (auto _ : bs) r.Add(std::move(fresh[k++]));
}

void BM_Disconnect(benchmark::State& bs) {
  const auto n = static_cast<uint64_t>(bs.range(0));
  Registry r;
  fill(r, n + kOps);
  uint64_t cid = 0;
  for (auto _ : bs) benchmark::DoNotOptimize(r.Disconnect(++cid, 8h));
}

void BM_LookupSubject(benchmark::State& bs) {
  const auto n = static_cast<uint64_t>(bs.range(0));
  Registry r;
  fill(r, n);
  std::mt19937_64 rng(1);
  std::vector<Identity> queries;
  for (int i = 0; i < 1024; ++i) {
    Entry e = makeEntry(rng() % n + 1);
    queries.push_back({e.Identity.Issuer, e.Identity.Subject, "", ""});
  }
  size_t k = 0;
  for (auto _ : bs) {
    auto found = r.Lookup(queries[k++ & 1023]);
    if (found.size() != 1) bs.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}

void BM_LookupEmail(benchmark::State& bs) {
  const auto n = static_cast<uint64_t>(bs.range(0));
  Registry r;
  fill(r, n);
  std::mt19937_64 rng(2);
  std::vector<Identity> queries;
  for (int i = 0; i < 1024; ++i) {
    std::string email = makeEntry(rng() % n + 1).Identity.Email;
    email[0] = 'U';  // another letter case
    queries.push_back({"", "", "", email});
  }
  size_t k = 0;
  for (auto _ : bs) {
    auto found = r.Lookup(queries[k++ & 1023]);
    if (found.size() != 1) bs.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(BM_Add)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(kOps);
BENCHMARK(BM_Disconnect)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(kOps);
BENCHMARK(BM_LookupSubject)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LookupEmail)->Arg(1000)->Arg(10000)->Arg(100000);

std::map<std::string, double> gMeans;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      gMeans[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedCPUTime();
    }
  }
};

// Heap bytes in use per session after adding n sessions (connected, or all
// disconnected into dormant entries), and the same beyond their strings.
void printMemory(uint64_t n, bool dormant) {
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  size_t strings = 0;
  {
    Registry r;
    for (uint64_t i = 1; i <= n; ++i) {
      Entry e = makeEntry(i);
      strings += stringBytes(e);
      r.Add(std::move(e));
      if (dormant) (void)r.Disconnect(i, 8h);
    }
    size_t after = mallinfo2().uordblks;
    double per = static_cast<double>(after - before) / static_cast<double>(n);
    double perString = static_cast<double>(strings) / static_cast<double>(n);
    std::printf("%7llu %s sessions: %.0f heap bytes each, %.0f of them strings, %.0f beyond (goal < 200)\n",
                static_cast<unsigned long long>(n), dormant ? "dormant  " : "connected", per, perString,
                per - perString);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* name : {"BM_Add", "BM_Disconnect", "BM_LookupSubject", "BM_LookupEmail"}) {
    std::string anchor = std::string(name) + "/1000";
    if (gMeans.count(anchor) == 0) continue;
    for (const char* n : {"10000", "100000"}) {
      std::string key = std::string(name) + "/" + n;
      if (gMeans.count(key) == 0) continue;
      std::printf("%s: %.0f ns at %s sessions, %.2fx the 1,000-session anchor (goal about 1x)\n", name, gMeans[key], n,
                  gMeans[key] / gMeans[anchor]);
    }
  }
  for (uint64_t n : {10000ULL, 100000ULL}) {
    printMemory(n, false);
    printMemory(n, true);
  }
  return 0;
}
