/*
 * Tests the debug listener on two levels: a DebugMux called directly with hand-made requests, and
 * a real listener reached over TCP, alone or as part of a whole run. Where a profile or trace has
 * to show something, a Burner keeps one thread busy. The tests of a whole run build it through
 * NewRun against an in-process identity provider and a fake management peer. Where a listener
 * serves requests, a local object stops it on the way out, so that a failed ASSERT does not leave
 * the test hanging.
 */
#include "internal/daemon/debug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon.h"
#include "internal/daemon/profiling.h"
#include "internal/daemon/recorders.h"
#include "internal/oauth2/metrics.h"
#include "internal/openvpn/metrics.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/tokenstorage/storage.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::daemon {
namespace {

using namespace std::chrono_literals;
using lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ParseTarget splits the target into path and query, so cases can be written as plain URLs. The
// handler runs on the calling thread: a profile of one second blocks the test for that second. A
// handler that sets no status, like the one for the index page, counts as 200.
httpserver::BufferedResponse serve(DebugMux& mux, std::string method, std::string target, std::string body = "") {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(httpserver::ParseTarget(r.target, r)) << r.target;
  r.body = std::move(body);
  httpserver::BufferedResponse w;
  mux.ServeHTTP(w, r);
  return w;
}

// Keeps one core busy on a thread with a name of its own until destroyed.
class Burner {
 public:
  // Returns after the thread has given itself its name, so a trace started next finds "burner" and
  // not an inherited name.
  Burner()
      : thread_([this] {
          // Linux allows at most 15 characters here; a longer name would be refused and the trace
          // test would not find its thread.
          pthread_setname_np(pthread_self(), "burner");
          named_.set_value();
          // volatile keeps the compiler from dropping a loop whose result nobody reads.
          volatile uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
        }) {
    named_.get_future().wait();
  }
  ~Burner() {
    // The flag has to be set before the join, which would otherwise wait forever.
    stop_ = true;
    thread_.join();
  }

 private:
  // thread_ has to stay the last member: the thread starts during construction and uses the
  // promise and the flag at once.
  std::promise<void> named_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DebugMux, RoutesFollowTheSwitches) {
  struct Case {
    bool profiling, metrics;
    std::string method, target;
    int status;
    std::string header{}, value{};  // one header the answer must carry
  };
  // The cases cover each switch alone and both together. 404 stands for an unknown path or one
  // whose switch is off, 405 comes with the methods that the path does take, and 400 is a bad
  // seconds value: 0, 301 and 1x for the profile with its range of 1 to 300, and 61 for the trace,
  // which ends at 60. No case has a valid profile or trace request, as each would take its full
  // time.
  const Case cases[] = {
      {.profiling = false,
       .metrics = true,
       .method = "GET",
       .target = "/metrics",
       .status = 200,
       .header = "Content-Type",
       .value = "text/plain; version=0.0.4; charset=utf-8"},
      {.profiling = false,
       .metrics = true,
       .method = "HEAD",
       .target = "/metrics",
       .status = 200,
       .header = "Content-Type",
       .value = "text/plain; version=0.0.4; charset=utf-8"},
      {.profiling = false,
       .metrics = true,
       .method = "POST",
       .target = "/metrics",
       .status = 405,
       .header = "Allow",
       .value = "GET, HEAD"},
      {.profiling = false, .metrics = true, .method = "GET", .target = "/", .status = 404},
      {.profiling = false, .metrics = true, .method = "GET", .target = "/debug/pprof/", .status = 404},
      {.profiling = true, .metrics = false, .method = "GET", .target = "/metrics", .status = 404},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/",
       .status = 307,
       .header = "Location",
       .value = "/debug/pprof/"},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/debug/pprof/",
       .status = 200,
       .header = "Content-Type",
       .value = "text/html; charset=utf-8"},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/debug/pprof/cmdline",
       .status = 200,
       .header = "Content-Type",
       .value = "text/plain; charset=utf-8"},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/debug/pprof/symbol",
       .status = 200,
       .header = "Content-Type",
       .value = "text/plain; charset=utf-8"},
      {.profiling = true,
       .metrics = false,
       .method = "DELETE",
       .target = "/debug/pprof/symbol",
       .status = 405,
       .header = "Allow",
       .value = "GET, HEAD, POST"},
      {.profiling = true,
       .metrics = false,
       .method = "POST",
       .target = "/debug/pprof/profile",
       .status = 405,
       .header = "Allow",
       .value = "GET, HEAD"},
      {.profiling = true, .metrics = false, .method = "GET", .target = "/debug/pprof/profile?seconds=0", .status = 400},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/debug/pprof/profile?seconds=301",
       .status = 400},
      {.profiling = true,
       .metrics = false,
       .method = "GET",
       .target = "/debug/pprof/profile?seconds=1x",
       .status = 400},
      {.profiling = true, .metrics = false, .method = "GET", .target = "/debug/pprof/trace?seconds=61", .status = 400},
      {.profiling = true, .metrics = false, .method = "GET", .target = "/debug/pprof/heap", .status = 404},
      {.profiling = true,
       .metrics = true,
       .method = "GET",
       .target = "/metrics",
       .status = 200,
       .header = "Content-Type",
       .value = "text/plain; version=0.0.4; charset=utf-8"},
      {.profiling = true, .metrics = true, .method = "GET", .target = "/other", .status = 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.profiling ? " profiling" : "") + (c.metrics ? " metrics" : ""));
    DebugMux mux(c.profiling, c.metrics ? std::make_shared<metrics::Metrics>("v", "c") : nullptr);
    auto w = serve(mux, c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.header.empty()) {
      EXPECT_EQ(w.Headers().Get(c.header), c.value);
    }
  }

  DebugMux mux(true, std::make_shared<metrics::Metrics>("v", "c"));
  EXPECT_THAT(serve(mux, "GET", "/metrics").Body(), StartsWith("# HELP lantora_build_info "));
  auto indexPage = serve(mux, "GET", "/debug/pprof/");
  std::string_view index = indexPage.Body();
  for (auto link : {"href=\"cmdline\"", "href=\"profile?seconds=30\"", "href=\"symbol\"", "href=\"trace?seconds=1\""}) {
    EXPECT_THAT(index, HasSubstr(link));
  }
  // The process under test is the test binary itself, so the check depends on that binary's name,
  // as does the one on the memory map further down.
  EXPECT_THAT(serve(mux, "GET", "/debug/pprof/cmdline").Body(), HasSubstr("daemon_test"));
}

// A function of this binary that is not exported: the lookup must still find it.
[[gnu::noinline]] int localMarkerFunction(int x) { return x * 3 + 1; }

TEST(DebugMux, SymbolLookupNamesFunctionsOfTheBinaryAndItsLibraries) {
  DebugMux mux(true, nullptr);
  // The number is not a count of results. pprof asks without addresses to learn whether symbols
  // can be looked up, and anything but zero means yes; below, the line stays the same with two
  // addresses found.
  EXPECT_EQ(serve(mux, "GET", "/debug/pprof/symbol").Body(), "num_symbols: 1\n");

  auto local = reinterpret_cast<uintptr_t>(&localMarkerFunction);
  auto libc = reinterpret_cast<uintptr_t>(&::getpid);
  // Five entries, of which two can be resolved. local + 1 lies inside the function and not at its
  // start, so the lookup has to find the symbol around an address. "nonsense" is no number, and no
  // function lies at 0 or 1.
  std::string query = fmt::format("{:#x}+{:#x}+nonsense+0x0+{:#x}", local + 1, libc, uintptr_t(1));
  // The same list as a POST body and as a raw query has to give the same answer.
  for (auto w : {serve(mux, "POST", "/debug/pprof/symbol", query), serve(mux, "GET", "/debug/pprof/symbol?" + query)}) {
    std::string body(w.Body());
    EXPECT_THAT(body, StartsWith("num_symbols: 1\n"));
    EXPECT_THAT(body, HasSubstr(fmt::format("{:#x} ", local + 1)));
    EXPECT_THAT(body, HasSubstr("localMarkerFunction"));
    // libc may name it by an alias (__getpid).
    EXPECT_THAT(body, HasSubstr(fmt::format("{:#x} ", libc)));
    EXPECT_THAT(body, HasSubstr("getpid\n"));
    // Three lines: the num_symbols line and one for each of the two resolved addresses. The other
    // three entries leave no line.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3) << body;
  }
}

TEST(DebugServer, ServesACPUProfileInThePprofFormat) {
  Burner burner;
  config::Config cfg = config::Default();
  // Port 0 lets the system choose a free port; WaitAddr below returns the address that was really
  // bound.
  cfg.Debug.Listen = "127.0.0.1:0";
  cfg.Debug.Profiling = true;
  auto debug = newDebugServer(platform::log::Logger(), cfg, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto listening = std::async(std::launch::async, [&, c = ctx] { return debug->Listen(c); });
  // The future of std::async waits in its destructor until Listen has returned. This object is
  // declared after it and so destroyed before it, which cancels the context first; without that, a
  // failed ASSERT would hang the test.
  struct StopOnExit {
    CancelFunc cancel;
    ~StopOnExit() { cancel(); }
  } stopOnExit{cancel};
  std::string addr = debug->server->WaitAddr(10s);
  ASSERT_FALSE(addr.empty());

  // An empty body makes a GET, any other a POST.
  auto get = [&](std::string path, std::string body = "") {
    platform::httpclient::Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = "http://" + addr + path;
    req.body = std::move(body);
    platform::httpclient::Options opts;
    // 64 << 20 is 67108864 bytes, or 64 MiB, to leave ample room for the samples and the memory
    // map.
    opts.max_body_bytes = 64 << 20;
    return utils::NewHTTPClient().Do(Context::Background(), req, opts);
  };
  auto resp = get("/debug/pprof/profile?seconds=1");
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/octet-stream");

  // The format: header words 0, 3, 0 (version), period, 0; then records of
  // count, depth and that many addresses, up to the trailer 0, 1, 0; then the
  // memory map that pprof symbolises with.
  const std::string& p = resp->body;
  // The division drops an incomplete last word, as the text at the end need not fill a multiple of
  // 8 bytes. Copying into a vector of uint64_t avoids reading the string at an address that may
  // not be aligned.
  std::vector<uint64_t> words(p.size() / sizeof(uint64_t));
  std::memcpy(words.data(), p.data(), words.size() * sizeof(uint64_t));
  // Five header words and three trailer words make eight, so a profile with any content has more.
  ASSERT_GT(words.size(), 8u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  uint64_t samples = 0;
  std::string addresses;
  size_t i = 5;
  // A record takes two words plus its depth: one at index 5 with depth 3 is followed by the next
  // at 5 + 2 + 3 = 10. The trailer has the shape of a record with count 0 and depth 1, so all
  // three words are compared before the loop stops there.
  for (; i + 2 < words.size(); i += 2 + words[i + 1]) {
    if (words[i] == 0 && words[i + 1] == 1 && words[i + 2] == 0) break;
    samples += words[i];
    // The second bound keeps a wrong depth from leading past the end of the words.
    for (size_t k = 0; k < words[i + 1] && i + 2 + k < words.size(); ++k) {
      // Joined with "+", the form in which the symbol endpoint takes a list.
      addresses += fmt::format("{}{:#x}", addresses.empty() ? "" : "+", words[i + 2 + k]);
    }
  }
  // If the loop ran out of words without meeting the trailer, i + 2 has reached the size. Passing
  // this check also means that the substr below starts within the string.
  ASSERT_LT(i + 2, words.size()) << "no trailer";
  EXPECT_GT(samples, 0u);
  EXPECT_THAT(p.substr((i + 3) * sizeof(uint64_t)), HasSubstr("daemon_test"));
  // The busy thread shows up in the samples, named by the symbol lookup.
  auto symbols = get("/debug/pprof/symbol", addresses);
  // The last request has been answered, so the listener can go; listening.get() below would not
  // return without this.
  cancel();
  ASSERT_THAT(symbols, IsOk());
  // The busy loop is a lambda in the constructor of Burner, so its symbol contains the class name.
  EXPECT_THAT(symbols->body, HasSubstr("Burner")) << symbols->body;
  EXPECT_THAT(listening.get(), IsOk());
}

// The profiler's report at the end of a profile is a record of the log in
// its format, not a line of its own on standard error.
TEST(DebugMux, TheProfilerReportIsALogRecord) {
  char path[] = "/tmp/lantora-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name goes at once while the open descriptor keeps the file usable, so nothing is left in
  // /tmp if the test fails.
  unlink(path);
  int saved = dup(STDERR_FILENO);
  // Redirecting the descriptor itself also catches output that bypasses the C and C++ streams.
  ASSERT_GE(dup2(file, STDERR_FILENO), 0);
  auto sink = std::make_shared<platform::log::StringSink>();
  DebugMux mux(true, nullptr, platform::log::Logger(platform::log::Format::JSON, platform::log::Level::Info, sink));
  auto w = serve(mux, "GET", "/debug/pprof/profile?seconds=1");
  // Text still in the buffer has to reach the file before the descriptor is switched back, or the
  // check would miss it.
  std::fflush(stderr);
  // Restored before the checks on the outcome, so that their failure messages go to the real
  // standard error.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written(4096, '\0');
  // pread reads from offset 0, wherever the writes have left the file position. A failed read
  // gives -1, which max turns into an empty string.
  written.resize(size_t(std::max<ssize_t>(pread(file, written.data(), written.size(), 0), 0)));
  close(file);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(written, "") << "written to standard error";
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink->Text();
  boost::system::error_code ec;
  auto record = boost::json::parse(lines[0], ec);
  ASSERT_FALSE(ec) << lines[0];
  EXPECT_EQ(record.at("msg"), "cpu profile stopped");
  EXPECT_THAT(std::string(record.at("profiler").as_string()), StartsWith("PROFILE: interrupts/evictions/bytes = "));
}

// A stopping listener does not wait for the profiles it serves.
TEST(DebugMux, ProfilesEndWhenTheListenerStops) {
  DebugMux mux(true, nullptr);
  // Stopped before the request comes in, so the Wait in the handler is cancelled while it is being
  // built. The requests ask for 30 seconds and the test allows 10: a handler that ignored Stop
  // would be caught.
  mux.Stop();
  for (auto target : {"/debug/pprof/profile?seconds=30", "/debug/pprof/trace?seconds=30"}) {
    auto done = std::async(std::launch::async, [&] { return serve(mux, "GET", target); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << target;
    // An early end is not an error; the answer carries what was gathered until then.
    EXPECT_EQ(done.get().Status(), 200) << target;
  }
}

TEST(DebugMux, TraceShowsWhenEachThreadRan) {
  Burner burner;
  DebugMux mux(true, nullptr);
  auto w = serve(mux, "GET", "/debug/pprof/trace?seconds=1");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  boost::system::error_code ec;
  auto doc = boost::json::parse(w.Body(), ec);
  ASSERT_FALSE(ec) << w.Body();
  int64_t burnerTid = -1;
  double runningMs = 0;
  std::map<int64_t, std::string> names;
  for (const auto& e : doc.at("traceEvents").as_array()) {
    const auto& ev = e.as_object();
    // The trace format names a thread in a separate event, which need not come before the thread's
    // other events. So a first pass collects the names and a second one adds up the times.
    if (ev.at("name") == "thread_name") names[ev.at("tid").as_int64()] = ev.at("args").at("name").as_string().c_str();
  }
  for (const auto& [tid, name] : names) {
    if (name == "burner") burnerTid = tid;
  }
  ASSERT_NE(burnerTid, -1);
  for (const auto& e : doc.at("traceEvents").as_array()) {
    const auto& ev = e.as_object();
    // "X" is a complete event of the trace format, with its duration in microseconds: a dur of
    // 250000 adds 250 ms. The trace lasts one second, so the limit of 300 asks for less than a
    // third of it.
    if (ev.at("ph") == "X" && ev.at("tid").as_int64() == burnerTid && ev.at("name") == "running") {
      runningMs += double(ev.at("dur").to_number<int64_t>()) / 1000.0;
    }
  }
  // It runs all the time, give or take a busy machine.
  EXPECT_GT(runningMs, 300) << w.Body();
}

// What the components record through their own interfaces lands in the
// registry under the right family.
TEST(Recorder, ComponentsRecordIntoTheRegistry) {
  // Without a registry there is no recorder at all, so components have to expect a null pointer.
  EXPECT_EQ(recorderFor<openvpn::Metrics>(nullptr), nullptr);
  auto m = std::make_shared<metrics::Metrics>("v", "c");
  auto ovpn = recorderFor<openvpn::Metrics>(m);
  auto login = recorderFor<oauth2::Metrics>(m);
  // Two in and one out leave the queue length at 2 - 1 = 1.
  ovpn->ClientQueued();
  ovpn->ClientQueued();
  ovpn->ClientDequeued();
  ovpn->ClientAccepted();
  ovpn->ClientDenied("Client Rejected");
  ovpn->SilentReAuth("fallback");
  ovpn->ObserveCommand("status", 7ms);
  login->ObserveCodeExchange(40ms);
  auto body = std::string(serve(*newDebugMux(false, m), "GET", "/metrics").Body());
  // "Client Rejected" comes back as the label client_rejected. Histogram buckets are cumulative,
  // each counting what is at most its bound: 40 ms is in the 0.05 bucket but not in the 0.025 one,
  // and the 7 ms of the command are within 0.01.
  for (const char* line : {
           "lantora_openvpn_client_queue_length 1\n",
           "lantora_openvpn_client_accepted_total 1\n",
           "lantora_openvpn_client_denied_total{reason=\"client_rejected\"} 1\n",
           "lantora_oauth2_silent_reauth_total{result=\"fallback\"} 1\n",
           "lantora_openvpn_command_duration_seconds_bucket{command=\"status\",le=\"0.01\"} 1\n",
           "lantora_oauth2_code_exchange_duration_seconds_bucket{le=\"0.05\"} 1\n",
           "lantora_oauth2_code_exchange_duration_seconds_bucket{le=\"0.025\"} 0\n",
       }) {
    EXPECT_THAT(body, HasSubstr(line));
  }
}

// Keeps the log and wakes waiters on every record.
class WaitableSink : public platform::log::Sink {
 public:
  void Write(std::string_view record) override {
    {
      std::lock_guard lock(mu_);
      text_.append(record);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    cv_.notify_all();
  }
  // The rest of the line after the first occurrence of text, waiting for it.
  std::optional<std::string> WaitFor(std::string_view text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    std::optional<std::string> rest;
    // The predicate is checked before the first wait and searches everything written so far, so a
    // record that came before the call is found too. When the deadline passes, rest is still empty
    // and the caller gets nullopt.
    cv_.wait_for(lock, deadline, [&] {
      auto at = text_.find(text);
      if (at == std::string::npos) return false;
      at += text.size();
      // The word ends at a space, a quote or a line break, which suits both console and JSON
      // records. With none of them left, find_first_of gives npos, and substr then takes all that
      // remains.
      rest = text_.substr(at, text_.find_first_of(" \"\n", at) - at);
      return true;
    });
    return rest;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Everything a run needs against the in-process provider and the fake
// management peer, with the debug listener on debugListen.
config::Config RunConfig(const testsupport::OIDCProvider& idp, const testsupport::ManagementPeer& peer,
                         const std::string& debugListen) {
  config::Config cfg = config::Default();
  EXPECT_THAT(cfg.OpenVPN.Addr.UnmarshalText(peer.Address()), IsOk());
  EXPECT_THAT(cfg.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
  EXPECT_THAT(cfg.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/"), IsOk());
  cfg.OAuth2.Client.ID = idp.Options().client_id;
  cfg.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
  cfg.HTTP.Secret = config::types::Secret("0123456789abcdef");
  // Port 0 again, so that runs of several tests do not compete for one port.
  cfg.HTTP.Listen = "127.0.0.1:0";
  cfg.Debug.Metrics = true;
  cfg.Debug.Listen = debugListen;
  return cfg;
}

// Every call gets a new storage and an empty registry. With reloaded false and no carry, it is the
// first run of a process, with no connection to take over.
Result<std::unique_ptr<Runtime>> NewRun(const config::Config& cfg, const platform::log::Logger& logger) {
  auto storage = tokenstorage::NewInMemory("0123456789abcdef", 1h);
  if (!storage) return std::unexpected(storage.error());
  return New(Context::Background(), logger, cfg, std::move(*storage), std::make_shared<sessionregistry::Registry>(),
             false);
}

// The registry of a run is the one the management client records into.
TEST(DebugServer, ServesTheMetricsTheRunRecords) {
  testsupport::OIDCProvider idp;
  auto peer = testsupport::ManagementPeer::Start();
  ASSERT_THAT(peer, IsOk());
  auto sink = std::make_shared<WaitableSink>();
  auto rt = NewRun(RunConfig(idp, **peer, "127.0.0.1:0"),
                   platform::log::Logger(platform::log::Format::Console, platform::log::Level::Info, sink));
  ASSERT_THAT(rt, IsOk());
  (*rt)->Start(Context::Background());
  // Declared after rt and so destroyed before it: the run is stopped and waited for on each way
  // out of the test, while the provider, the peer and the sink still exist.
  struct StopOnExit {
    Runtime& rt;
    ~StopOnExit() {
      rt.Stop();
      rt.Wait();
    }
  } stopOnExit{**rt};
  // The Runtime does not give access to its debug server here, so the chosen port is read from the
  // log record of the listener.
  auto addr = sink->WaitFor("start HTTP debug listener on ", 10s);
  ASSERT_TRUE(addr.has_value());

  // The handshake's "version" is answered and timed shortly after start.
  const std::string want = "lantora_openvpn_command_duration_seconds_count{command=\"version\"} 1\n";
  std::string body;
  // Asks again for up to 10 seconds until the line appears. The wait on Done between two requests
  // serves as a pause of 20 ms that is cut short if the run ends.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    platform::httpclient::Request req;
    req.url = "http://" + *addr + "/metrics";
    auto resp = utils::NewHTTPClient().Do(Context::Background(), req);
    ASSERT_THAT(resp, IsOk());
    ASSERT_EQ(resp->status, 200);
    body = resp->body;
    if (body.find(want) != std::string::npos) break;
    (void)(*rt)->Done().WaitFor(20ms);  // the management client records after the answer arrives
  }
  EXPECT_THAT(body, HasSubstr(want));
  // The comma at the end of the match leaves room for the further labels that follow the commit.
  EXPECT_THAT(
      body, HasSubstr("lantora_build_info{version=\"" LANTORA_BUILD_VERSION "\",commit=\"" LANTORA_BUILD_COMMIT "\","));
}

// A listening socket on a free port of the loopback address.
int occupyPort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind picks a free one, and getsockname writes it back into a.
  // port is set on success alone; the caller closes the descriptor.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

TEST(DebugServer, PortInUseStopsTheRunWithThePrefixedError) {
  testsupport::OIDCProvider idp;
  auto peer = testsupport::ManagementPeer::Start();
  ASSERT_THAT(peer, IsOk());
  int port = 0;
  int fd = occupyPort(port);
  ASSERT_GE(fd, 0);

  // New succeeds although the port is taken, since the listener binds when its service runs. The
  // error therefore shows up after Start, in Err.
  auto rt = NewRun(RunConfig(idp, **peer, "127.0.0.1:" + std::to_string(port)), platform::log::Logger());
  ASSERT_THAT(rt, IsOk());
  (*rt)->Start(Context::Background());
  // One failed service ends the whole run, so Done is reached before anybody calls Stop.
  EXPECT_TRUE((*rt)->Done().WaitFor(10s));
  (*rt)->Stop();
  (*rt)->Wait();
  // The port is held until the run is over; given up sooner, it might be free when the listener
  // tries to bind.
  close(fd);
  ASSERT_TRUE((*rt)->Err().has_value());
  // The first prefix is the service name that New gives the debug listener; the rest comes from
  // the server and the system.
  EXPECT_EQ((*rt)->Err()->Text(), "error debug http listener: error http debug listening: listen tcp 127.0.0.1:" +
                                      std::to_string(port) + ": Address already in use");
}

}  // namespace
}  // namespace lantora::daemon
