// /metrics with 10,000 label values: writing the exposition into memory and a
// whole HTTP scrape over loopback from the debug listener. The anchors of the
// same run pass an already written text of the same size along the same
// path (through the same 4096-byte pieces, and served by an HTTP handler of
// the same listener type), so the ratio is the cost of producing the text.
// Recording under an existing label is measured as well.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpserver/server.h"
#include "internal/metrics/metrics.h"
#include "internal/utils/useragent.h"

namespace {

using namespace lantora;
using namespace std::chrono_literals;

constexpr int kLabels = 10'000;

// Distinct names of letters and "-", which the denial reasons keep (as "_").
std::string Name(int i) {
  std::string s = "reason-";
  for (int k = 0; k < 4; ++k, i /= 26) s += char('a' + i % 26);
  return s;
}

enum class Family { Counter, Histogram };

std::shared_ptr<metrics::Metrics> Filled(Family family) {
  auto m = std::make_shared<metrics::Metrics>("bench", "none");
  for (int i = 0; i < kLabels; ++i) {
    if (family == Family::Counter) {
      m->ClientDenied(Name(i));
    } else {
      m->ObserveCommand(Name(i), std::chrono::microseconds(100 + i));
    }
  }
  return m;
}

class StringOutput : public metrics::Output {
 public:
  Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Hands an existing text on in the same 4096-byte pieces the writer uses.
Status CopyInPieces(std::string_view text, metrics::Output& out) {
  for (size_t at = 0; at < text.size(); at += metrics::kBufferSize) {
    if (auto st = out.Write(text.substr(at, metrics::kBufferSize)); !st) return st;
  }
  return out.Flush();
}

struct Figures {
  double write[2] = {0, 0}, copy[2] = {0, 0}, scrape[2] = {0, 0}, staticScrape[2] = {0, 0};
  size_t bytes[2] = {0, 0};
} figures;

// The calling thread's CPU time: steadier than wall time on a shared machine.
double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

double PerIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         double(state.iterations());
}

void BM_WriteExposition(benchmark::State& state) {
  int f = int(state.range(0));
  auto m = Filled(Family(f));
  double start = ThreadCPUMicros();
  for (auto _ : state) {
    StringOutput out;
    out.text.reserve(4 << 20);
    if (!m->Write(out)) state.SkipWithError("write failed");
    figures.bytes[f] = out.text.size();
    benchmark::DoNotOptimize(out.text.data());
  }
  figures.write[f] = (ThreadCPUMicros() - start) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * figures.bytes[f]));
}

void BM_CopyTextOfTheSameSize(benchmark::State& state) {
  int f = int(state.range(0));
  StringOutput rendered;
  (void)Filled(Family(f))->Write(rendered);  // a fresh registry writes to memory without failing
  double start = ThreadCPUMicros();
  for (auto _ : state) {
    StringOutput out;
    out.text.reserve(4 << 20);
    if (!CopyInPieces(rendered.text, out)) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.text.data());
  }
  figures.copy[f] = (ThreadCPUMicros() - start) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * rendered.text.size()));
}

// One listener serving handler until the benchmark ends.
class Listener {
 public:
  explicit Listener(std::shared_ptr<httpserver::Handler> handler) {
    config::HTTP http;
    http.Listen = "127.0.0.1:0";
    httpserver::Options options;
    options.ioThreads = 1;
    options.handlerThreads = 4;
    server_ = httpserver::NewHTTPServer("debug", platform::log::Logger(), std::move(handler), http, options);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] { (void)server_->Listen(c); });
    url_ = "http://" + server_->WaitAddr(10s) + "/metrics";
  }
  ~Listener() {
    cancel_();
    thread_.join();
  }
  const std::string& URL() const { return url_; }

 private:
  std::unique_ptr<httpserver::Server> server_;
  CancelFunc cancel_;
  std::thread thread_;
  std::string url_;
};

double Scrape(benchmark::State& state, std::shared_ptr<httpserver::Handler> handler) {
  Listener listener(std::move(handler));
  auto client = utils::NewHTTPClient();
  platform::httpclient::Options opts;
  opts.max_body_bytes = 64 << 20;
  // Once untimed: the first answer of this size pays for fresh memory pages.
  platform::httpclient::Request warm;
  warm.url = listener.URL();
  (void)client.Do(Context::Background(), warm, opts);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    platform::httpclient::Request req;
    req.url = listener.URL();
    auto resp = client.Do(Context::Background(), std::move(req), opts);
    if (!resp || resp->status != 200) state.SkipWithError("scrape failed");
  }
  return PerIteration(state, start);
}

void BM_HTTPScrape(benchmark::State& state) {
  int f = int(state.range(0));
  figures.scrape[f] = Scrape(state, Filled(Family(f)));
}

void BM_HTTPStaticOfTheSameSize(benchmark::State& state) {
  int f = int(state.range(0));
  StringOutput rendered;
  (void)Filled(Family(f))->Write(rendered);  // see above
  auto text = std::make_shared<std::string>(std::move(rendered.text));
  auto handler = httpserver::MakeHandler(
      [text](httpserver::ResponseWriter& w, const httpserver::Request&) {
        w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        // Copied like the exposition is, not sent from where it lies.
        w.Write(*text);
      },
      false);
  figures.staticScrape[f] = Scrape(state, handler);
}

void BM_RecordExistingLabel(benchmark::State& state) {
  auto m = Filled(Family::Histogram);
  m->ClientDenied("client rejected");
  for (auto _ : state) {
    m->ClientDenied("client rejected");
    m->ObserveCommand(Name(4242), 3ms);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * 2));
}

}  // namespace

BENCHMARK(BM_WriteExposition)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyTextOfTheSameSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HTTPScrape)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HTTPStaticOfTheSameSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RecordExistingLabel)->Threads(1)->Threads(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* names[] = {"counter family", "histogram family"};
  for (int f = 0; f < 2; ++f) {
    std::printf(
        "\n%d label values in the %s (%zu bytes): write %.0f us cpu (copy of the same text %.0f us, ratio %.1f); "
        "HTTP scrape %.0f us wall (static body of the same size %.0f us, ratio %.2f)",
        kLabels, names[f], figures.bytes[f], figures.write[f], figures.copy[f],
        figures.copy[f] > 0 ? figures.write[f] / figures.copy[f] : 0.0, figures.scrape[f], figures.staticScrape[f],
        figures.staticScrape[f] > 0 ? figures.scrape[f] / figures.staticScrape[f] : 0.0);
  }
  std::printf("\n");
  return 0;
}
