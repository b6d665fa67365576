// The token storage's operations per second and p99: the memory back-end,
// the Redis back-end against redis-server on loopback, and beside it
// redis-benchmark (the anchor) sending the same commands (SET ... PX, GET,
// GETDEL) with values of the same size, the same connections and no
// pipelining (each storage operation is one round trip), in the same run
// against the same server. Prints a Markdown table.
//
//   storage_bench [operations per case]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/tokenstorage/redis.h"
#include "internal/tokenstorage/storage.h"
#include "test/integration/openvpn/process.h"
#include "test/integration/redis/redisserver.h"

namespace {

using namespace lantora;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// A refresh record's size: identity, refresh token, nonce.
const std::string kValue(300, 'r');

// Both measure and anchor return this, so the storage's columns and redis-benchmark's columns hold
// the same units and can be divided by each other.
struct Figure {
  double rate = 0;   // operations per second
  double p99ms = 0;  // per operation
};

// redis-benchmark's CSV: "test","rps","avg","min","p50","p95","p99","max".
Result<Figure> anchor(int port, int connections, int requests, const std::string& command, const std::string& dir,
                      int keyspace = 0) {
  // Each call overwrites the same file, so two anchors must not run at once in one directory.
  const std::string out = dir + "/anchor.csv";
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " + std::to_string(connections) +
                    " -n " + std::to_string(requests) + " -P 1 --csv";
  // With -r, redis-benchmark replaces __rand_int__ by a 12-digit number below the keyspace. A
  // keyspace of 1 therefore gives 000000000000 each time, the key that main seeds for GET. Without
  // -r the placeholder is sent literally.
  if (keyspace > 0) cmd += " -r " + std::to_string(keyspace);
  cmd += " " + command + " > " + out + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return Fail("redis-benchmark failed: {}", cmd);
  std::ifstream in(out);
  std::string line;
  // The first line holds the column names; the second is the result of the one command given.
  std::getline(in, line);  // header
  std::getline(in, line);
  std::vector<std::string> fields;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, ',');) {
    f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
    fields.push_back(f);
  }
  // Columns are counted from the end, so the test name in front does not matter. With the usual
  // eight fields, 8 - 7 = 1 is the rate and 8 - 2 = 6 is the p99. Fewer than seven would make the
  // first index wrap around.
  if (fields.size() < 7) return Fail("redis-benchmark printed {}", line);
  return Figure{std::stod(fields[fields.size() - 7]), std::stod(fields[fields.size() - 2])};
}

// op(thread, i) runs operation i of a thread; threads = connections.
Result<Figure> measure(int threads, int requests, const std::function<bool(int, int)>& op) {
  // The remainder is dropped: 1001 requests on 8 threads run 125 each, 1000 in all. The rate below
  // uses that real count and not `requests`.
  const int perThread = requests / threads;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::atomic<int> failures = 0;
  const auto start = Clock::now();
  {
    // The jthreads join at the end of this block. The elapsed time is therefore taken after the
    // last operation, and the latencies can be merged without a lock.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // The outer vector has its final size before the threads start and each thread appends to
        // its own element, so no lock disturbs the timing. Reserving up front keeps reallocation
        // out of the loop.
        auto& lat = latencies[static_cast<size_t>(t)];
        lat.reserve(static_cast<size_t>(perThread));
        for (int i = 0; i < perThread; ++i) {
          const auto t0 = Clock::now();
          if (!op(t, i)) ++failures;
          lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) return Fail("{} operations failed", failures.load());
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // For 200000 latencies this picks index 198000 of the sorted list. With no operations at all the
  // p99 is 0.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return Figure{static_cast<double>(perThread) * threads / seconds, p99};
}

// Gives each thread its own range, so key(3, 7) is 1030000007. Ranges stay apart while i is below
// ten million, and 50 threads stay within int.
std::string key(int thread, int i) { return std::to_string(1'000'000'000 + thread * 10'000'000 + i); }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200000;
  if (testsupport::FindProgram("redis-server").empty() || testsupport::FindProgram("redis-benchmark").empty()) {
    std::fprintf(stderr, "storage_bench: redis-server and redis-benchmark are needed (scripts/setup.sh)\n");
    return 1;
  }
  // mkdtemp writes the real name over the XXXXXX in place, so the string must be mutable and is
  // copied to dir only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-storage-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  auto port = testsupport::FreePort();
  if (!port) return 1;
  auto server = testsupport::RedisServer::Start("redis-server", dir, "bench", *port, {});
  if (!server) {
    std::fprintf(stderr, "storage_bench: %s\n", server.error().Text().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  // One memory store serves every connection count, while the Redis back-end is created anew for
  // each.
  auto memory = tokenstorage::NewInMemoryWithGC(kSecret, std::chrono::hours(1), std::chrono::seconds(0));
  if (!memory) return 1;

  // The sealed value's size in Redis: the anchor writes as many bytes.
  size_t stored = 0;
  {
    tokenstorage::RedisOptions probe;
    probe.client.url = "redis://127.0.0.1:" + std::to_string(*port);
    probe.secret = std::string(kSecret);
    probe.node = "probe";
    auto s = tokenstorage::Redis::New(ctx, std::move(probe));
    if (!s || !(*s)->Set(ctx, "size", kValue)) return 1;
    // The size is calculated, not read back from Redis: 300 + 10 + kOverhead bytes. If the record
    // format changes, this sum must change with it, or the anchor writes values of another size.
    stored = kValue.size() + 10 + crypto::kOverhead;  // mark and version, nonce and tag
    (void)(*s)->Close();
  }
  const std::string anchorValue(stored, 'x');

  std::printf(
      "| operation (command) | connections | memory | p99 | Redis back-end | p99 | redis-benchmark | p99 | ratio | "
      "goal "
      ">= 0.8x |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  // A case that fails sets this to 1 and the remaining cases still run. A missed goal is only
  // shown in the table and leaves the exit code alone.
  int status = 0;
  for (int connections : {1, 8, 50}) {
    tokenstorage::RedisOptions options;
    options.client.url = "redis://127.0.0.1:" + std::to_string(*port);
    // One pooled connection per worker thread, the same number that redis-benchmark gets with -c.
    options.client.pool_size = static_cast<size_t>(connections);
    options.secret = std::string(kSecret);
    options.node = "bench";
    auto created = tokenstorage::Redis::New(ctx, std::move(options));
    if (!created) {
      std::fprintf(stderr, "storage_bench: %s\n", created.error().Text().c_str());
      return 1;
    }
    tokenstorage::Storage& redis = **created;
    tokenstorage::Storage& mem = **memory;
    // The store is a parameter of op and fill, so the same functions run against memory and Redis.
    // anchorCommand and keyspace describe the matching redis-benchmark run.
    struct Case {
      const char* name;
      std::function<bool(tokenstorage::Storage&, int, int)> op;
      // Fills the keys the operation reads, before it runs.
      std::function<bool(tokenstorage::Storage&, int, int)> fill;
      std::string anchorCommand;
      int keyspace;
    };
    auto set = [](tokenstorage::Storage& s, int t, int i) {
      return s.Set(Context::Background(), key(t, i), kValue).has_value();
    };
    // Get reads one key per thread, key(t, 0), as its anchor reads a single key. Consume removes
    // what it reads, so it needs a fresh key for each i, and the fill before it writes exactly
    // those.
    const Case cases[] = {
        {"Set (SET PX)", set, nullptr, "SET lantora:node:bench:record:__rand_int__ " + anchorValue + " PX 3600000",
         1'000'000},
        {"Get (GET)",
         [](tokenstorage::Storage& s, int t, int) { return s.Get(Context::Background(), key(t, 0)).has_value(); }, set,
         "GET lantora:node:bench:record:__rand_int__", 1},
        {"Consume (GETDEL)",
         [](tokenstorage::Storage& s, int t, int i) { return s.Consume(Context::Background(), key(t, i)).has_value(); },
         set, "GETDEL lantora:node:bench:record:__rand_int__", requests},
    };
    // The anchor's keys hold values of the stored size (its GET reads one
    // key, its GETDEL keys mostly hold one).
    (void)anchor(*port, connections, 3 * requests, "SET lantora:node:bench:record:__rand_int__ " + anchorValue, dir,
                 requests);
    (void)anchor(*port, 1, 1, "SET lantora:node:bench:record:000000000000 " + anchorValue, dir);
    // The 3 * requests random SETs above leave a given key unwritten with a chance of about e^-3,
    // so roughly 95% of the anchor's keys exist before the first case.
    for (const Case& c : cases) {
      const int perThread = requests / connections;
      auto fill = [&](tokenstorage::Storage& s) -> bool {
        if (!c.fill) return true;
        auto filled = measure(connections, perThread * connections, [&](int t, int i) { return c.fill(s, t, i); });
        return filled.has_value();
      };
      // Warm-up: connections open, server caches warm.
      (void)measure(connections, std::max(requests / 20, connections), [&](int t, int i) { return set(redis, t, i); });
      if (!fill(mem) || !fill(redis)) {
        std::fprintf(stderr, "storage_bench: filling the keys of %s failed\n", c.name);
        status = 1;
        continue;
      }
      // The three runs follow one another, so they don't compete for the processor or the server.
      auto m = measure(connections, requests, [&](int t, int i) { return c.op(mem, t, i); });
      auto r = measure(connections, requests, [&](int t, int i) { return c.op(redis, t, i); });
      auto a = anchor(*port, connections, requests, c.anchorCommand, dir, c.keyspace);
      if (!m || !r || !a) {
        std::fprintf(stderr, "storage_bench: %s: %s\n", c.name,
                     (!m   ? m.error()
                      : !r ? r.error()
                           : a.error())
                         .Text()
                         .c_str());
        status = 1;
        continue;
      }
      // Compares the Redis back-end with the anchor; the memory figures stand outside the goal.
      // 80000/s against 100000/s gives 0.80x, which still counts as met.
      const double ratio = r->rate / a->rate;
      std::printf("| %s | %d | %.0f/s | %.4f ms | %.0f/s | %.3f ms | %.0f/s | %.3f ms | %.2fx | %s |\n", c.name,
                  connections, m->rate, m->p99ms, r->rate, r->p99ms, a->rate, a->p99ms, ratio,
                  ratio >= 0.8 ? "met" : "**missed**");
      std::fflush(stdout);
    }
    (void)(*created)->Close();
  }
  // The server goes first, because it was started on the directory that is removed next.
  server->Proc().Stop();
  std::filesystem::remove_all(dir);
  return status;
}
