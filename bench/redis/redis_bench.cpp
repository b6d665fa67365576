// SET and GET through the Redis client against redis-server on loopback,
// beside redis-benchmark (the anchor) for the same commands, value size,
// connections and pipelining depth, in the same run against the same server.
// Prints a Markdown table.
//
//   redis_bench [requests per case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/redis/redis.h"
#include "test/integration/openvpn/process.h"
#include "test/integration/redis/redisserver.h"

namespace {

using namespace lantora;
using Clock = std::chrono::steady_clock;
namespace redis = lantora::platform::redis;

// Runs each case twice, once through the external benchmark program and once through the client's
// own threads, and reduces both to the same pair of figures so that they can be divided. main
// starts one server in a temporary directory, then walks connection counts, pipeline depths and
// commands. For each case it warms up, measures the anchor, measures the client and prints a row.
// The server and the key written by SET carry over from case to case, so the order of cases
// matters.
struct Figure {
  double rate = 0;   // commands per second
  double p99ms = 0;  // per round trip (one command, or one pipeline of them)
};

// redis-benchmark's CSV: "test","rps","avg","min","p50","p95","p99","max".
Result<Figure> anchor(int port, const std::string& test, int connections, int pipeline, int requests,
                      const std::string& dir) {
  // Each call overwrites the same file, so calls must not overlap.
  const std::string out = dir + "/anchor.csv";
  const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t " + test + " -c " +
                          std::to_string(connections) + " -P " + std::to_string(pipeline) + " -n " +
                          std::to_string(requests) + " -d 3 --csv > " + out + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return Fail("redis-benchmark failed: {}", cmd);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);  // header
  std::getline(in, line);
  std::vector<std::string> fields;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, ',');) {
    // The CSV quotes its values, and std::stod throws on a leading quote.
    f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
    fields.push_back(f);
  }
  // Index 6 is the last field read, so seven fields are enough; a missing data row ends here too.
  if (fields.size() < 7) return Fail("redis-benchmark printed {}", line);
  return Figure{std::stod(fields[1]), std::stod(fields[6])};
}

Result<Figure> ours(const redis::Client& client, const std::string& test, int connections, int pipeline, int requests) {
  const Context ctx = Context::Background();
  // Integer division gives every thread an equal share: 400000 requests over 50 connections are
  // 8000 each, or 500 round trips at pipeline 16.
  const int perThread = requests / connections;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // to its own element without a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<int> failures = 0;
  // The same command for each request, as redis-benchmark sends it.
  redis::Batch batch;
  for (int i = 0; i < pipeline; ++i) {
    if (test == "set") {
      // The value has three bytes, to match the anchor's "-d 3".
      batch.Add({"SET", "key:__rand_int__", "xxx"});
    } else {
      batch.Add({"GET", "key:__rand_int__"});
    }
  }
  const auto start = Clock::now();
  {
    // The closing brace of this scope joins the threads, so the elapsed time covers all their work
    // and the latencies are complete before they are merged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < connections; ++t) {
      threads.emplace_back([&, t] {
        auto& lat = latencies[static_cast<std::size_t>(t)];
        // Reserved up front so that the vector does not grow between measurements.
        lat.reserve(static_cast<std::size_t>(perThread / pipeline) + 1);
        for (int done = 0; done < perThread; done += pipeline) {
          const auto t0 = Clock::now();
          if (pipeline == 1) {
            auto r = test == "set" ? client.Do(ctx, {"SET", "key:__rand_int__", "xxx"})
                                   : client.Do(ctx, {"GET", "key:__rand_int__"});
            if (!r) ++failures;
          } else {
            auto r = client.Do(ctx, batch);
            if (!r) ++failures;
          }
          lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A single failed round trip discards the whole figure, as a rate that includes errors would not
  // be comparable.
  if (failures > 0) return Fail("{} commands failed", failures.load());
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // With 200 sorted samples this picks index 198. The empty check keeps size() - 1 from wrapping
  // around.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return Figure{static_cast<double>(perThread) * connections / seconds, p99};
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 400000;
  if (testsupport::FindProgram("redis-server").empty() || testsupport::FindProgram("redis-benchmark").empty()) {
    std::fprintf(stderr, "redis_bench: redis-server and redis-benchmark are needed (scripts/setup.sh)\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-redis-bench-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so dir is copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  auto port = testsupport::FreePort();
  if (!port) return 1;
  auto server = testsupport::RedisServer::Start("redis-server", dir, "bench", *port, {});
  if (!server) {
    std::fprintf(stderr, "redis_bench: %s\n", server.error().Text().c_str());
    return 1;
  }

  std::printf(
      "| command | connections | pipeline | lantora client | p99 | redis-benchmark | p99 | ratio | goal >= 0.8x |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (int connections : {1, 8, 50}) {
    redis::Options options;
    options.url = "redis://127.0.0.1:" + std::to_string(*port);
    // One pooled connection for each thread, the same number the anchor opens.
    options.pool_size = static_cast<std::size_t>(connections);
    auto client = redis::Client::New(options);
    if (!client) return 1;
    for (int pipeline : {1, 16}) {
      // SET comes first so that the key exists when GET is measured.
      for (const std::string test : {"set", "get"}) {
        // Warm-up: connections open, server caches warm.
        (void)ours(*client, test, connections, pipeline, std::max(requests / 20, connections * pipeline));
        auto a = anchor(*port, test, connections, pipeline, requests, dir);
        auto o = ours(*client, test, connections, pipeline, requests);
        if (!a || !o) {
          std::fprintf(stderr, "redis_bench: %s\n", (!a ? a.error() : o.error()).Text().c_str());
          // A failed case makes the exit status 1 but the others still run; a missed goal shows
          // only in the table.
          status = 1;
          continue;
        }
        const double ratio = o->rate / a->rate;
        std::printf("| %s | %d | %d | %.0f/s | %.3f ms | %.0f/s | %.3f ms | %.2fx | %s |\n",
                    test == "set" ? "SET" : "GET", connections, pipeline, o->rate, o->p99ms, a->rate, a->p99ms, ratio,
                    ratio >= 0.8 ? "met" : "**missed**");
        std::fflush(stdout);
      }
    }
  }
  server->Proc().Stop();
  std::filesystem::remove_all(dir);
  return status;
}
