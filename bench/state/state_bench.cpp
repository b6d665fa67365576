// Cost of sealing and opening the login state against bare AES-256-GCM on the
// same plaintext, heap allocations per operation, and token-storage throughput.
//
//   state_bench [--benchmark_filter=...] [--benchmark_repetitions=10]
//
// After the runs it prints the state/raw time ratios and the allocation counts.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>

#include "internal/crypto/cipher.h"
#include "internal/state/codec.h"
#include "internal/state/state.h"
#include "internal/tokenstorage/storage.h"

// --- allocation counting: C++ operator new and OpenSSL's allocator ---

namespace {
std::atomic<uint64_t> cxxAllocs{0};
std::atomic<uint64_t> sslAllocs{0};

void* sslMalloc(size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* sslRealloc(void* p, size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void sslFree(void* p, const char*, int) { std::free(p); }
}  // namespace

void* operator new(size_t n) {
  cxxAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace lantora;
using namespace std::chrono_literals;

state::State typicalState() {
  state::State st;
  st.IPAddr = "198.51.100.23";
  st.IPPort = "51234";
  st.SessionState = "Initial";
  st.Nonce = "q5Vt0yJrW2mB8xKp1LzHcA";  // 16 random bytes, base64url
  st.Client.CommonName = "alice";
  st.Client.CID = 1042;
  st.Client.KID = 1;
  return st;
}

std::shared_ptr<crypto::Cipher> stateCipher() {
  static auto c = *crypto::Cipher::NewWithMaxAge("a state secret of reasonable length", 3min);
  return c;
}

// The exact plaintext the state cipher seals for the typical state.
std::string timedPlaintext() {
  state::EncodedState enc;
  state::encodeState(typicalState(), enc);
  auto v = enc.view();
  return std::to_string(std::time(nullptr)) + " " + std::string(v.begin(), v.end());
}

struct AllocScope {
  uint64_t cxx0 = cxxAllocs.load(), ssl0 = sslAllocs.load();
  void Report(benchmark::State& s) const {
    double n = static_cast<double>(s.iterations());
    s.counters["cxx_allocs/op"] = static_cast<double>(cxxAllocs.load() - cxx0) / n;
    s.counters["ssl_allocs/op"] = static_cast<double>(sslAllocs.load() - ssl0) / n;
  }
};

void BM_StateEncrypt(benchmark::State& s) {
  auto c = stateCipher();
  auto st = typicalState();
  (void)state::Encrypt(c.get(), st);  // warm the pool
  AllocScope a;
  for (auto _ : s) {
    auto token = state::Encrypt(c.get(), st);
    benchmark::DoNotOptimize(token);
  }
  a.Report(s);
}

void BM_StateDecrypt(benchmark::State& s) {
  auto c = stateCipher();
  std::string token = *state::Encrypt(c.get(), typicalState());
  state::State warm;
  (void)state::Decrypt(c.get(), token, warm);
  AllocScope a;
  for (auto _ : s) {
    state::State out;  // a fresh record per request, as in the login handlers
    auto st = state::Decrypt(c.get(), token, out);
    if (!st) s.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  a.Report(s);
}

// The same into one reused record: what remains are the cipher's own costs,
// so no allocation may show here.
void BM_StateDecryptReused(benchmark::State& s) {
  auto c = stateCipher();
  std::string token = *state::Encrypt(c.get(), typicalState());
  state::State out;
  (void)state::Decrypt(c.get(), token, out);
  AllocScope a;
  for (auto _ : s) {
    auto st = state::Decrypt(c.get(), token, out);
    if (!st) s.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  a.Report(s);
}

// Bare AES-256-GCM with a keyed context reused across operations: the floor.
struct RawAEAD {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawAEAD() {
    uint8_t key[32];
    RAND_bytes(key, sizeof key);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~RawAEAD() { EVP_CIPHER_CTX_free(ctx); }
  size_t Seal(uint8_t* out, const std::string& plain) {
    int len = 0;
    RAND_bytes(out, 12);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, out, 1);
    EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
    return plain.size() + 28;
  }
  bool Open(uint8_t* out, uint8_t* sealed, size_t n) {
    int len = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, sealed, 0);
    EVP_DecryptUpdate(ctx, out, &len, sealed + 12, int(n - 28));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed + n - 16);
    return EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  }
};

void BM_RawSeal(benchmark::State& s) {
  RawAEAD raw;
  std::string plain = timedPlaintext();
  uint8_t out[256];
  AllocScope a;
  for (auto _ : s) {
    benchmark::DoNotOptimize(raw.Seal(out, plain));
    benchmark::ClobberMemory();
  }
  a.Report(s);
}

void BM_RawOpen(benchmark::State& s) {
  RawAEAD raw;
  std::string plain = timedPlaintext();
  uint8_t sealed[256], out[256];
  size_t n = raw.Seal(sealed, plain);
  AllocScope a;
  for (auto _ : s) {
    if (!raw.Open(out, sealed, n)) s.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  a.Report(s);
}

// Token storage: each thread reads four times for every write, over 64 keys.
// The store is built before the threads start and dropped after all ended.
std::unique_ptr<tokenstorage::InMemory> store;

void storeSetup(const benchmark::State&) {
  store = std::move(*tokenstorage::NewInMemoryWithGC("a storage secret", 1h, 0s));
  for (int i = 0; i < 64; ++i) {
    (void)store->Set(Context::Background(), "client-" + std::to_string(i), "refresh-token-value-0123456789");
  }
}
void storeTeardown(const benchmark::State&) { store.reset(); }

void BM_StorageGetSet(benchmark::State& s) {
  const Context ctx = Context::Background();
  std::string keys[64];
  for (int i = 0; i < 64; ++i) keys[i] = "client-" + std::to_string(i);
  uint64_t i = static_cast<uint64_t>(s.thread_index()) * 7;
  for (auto _ : s) {
    const std::string& key = keys[i % 64];
    if (i % 5 == 0) {
      benchmark::DoNotOptimize(store->Set(ctx, key, "refresh-token-value-0123456789"));
    } else {
      benchmark::DoNotOptimize(store->Get(ctx, key));
    }
    ++i;
  }
  s.SetItemsProcessed(s.iterations());
}

// With --benchmark_repetitions the ratios use the fastest repetition: on a
// shared machine the minimum is the steadiest estimate of the cost itself.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_StateEncrypt)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawSeal)->ComputeStatistics("min", fastest);
BENCHMARK(BM_StateDecrypt)->ComputeStatistics("min", fastest);
BENCHMARK(BM_StateDecryptReused)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawOpen)->ComputeStatistics("min", fastest);
BENCHMARK(BM_StorageGetSet)->Setup(storeSetup)->Teardown(storeTeardown)->Threads(1)->Threads(2)->UseRealTime();

// Keeps the per-iteration times so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::map<std::string, std::pair<double, double>> allocs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With --benchmark_repetitions the minimum counts, else the single run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      std::string name = r.run_name.function_name;
      ns[name] = r.GetAdjustedCPUTime();  // CPU time: steadier on a shared machine
      auto cxx = r.counters.find("cxx_allocs/op"), ssl = r.counters.find("ssl_allocs/op");
      if (cxx != r.counters.end()) allocs[name] = {cxx->second.value, ssl->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must precede any OpenSSL allocation.
  CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    if (reporter.ns.count(a) && reporter.ns.count(b) && reporter.ns[b] > 0) {
      std::printf("%-16s / %-12s = %.2fx (%.0f ns vs %.0f ns)\n", a, b, reporter.ns[a] / reporter.ns[b], reporter.ns[a],
                  reporter.ns[b]);
    }
  };
  std::printf("\n");
  ratio("BM_StateEncrypt", "BM_RawSeal");
  ratio("BM_StateDecrypt", "BM_RawOpen");
  for (const auto& [name, a] : reporter.allocs) {
    std::printf("%-16s heap allocations per op: %.2f C++, %.2f OpenSSL\n", name.c_str(), a.first, a.second);
  }
  benchmark::Shutdown();
  return 0;
}
