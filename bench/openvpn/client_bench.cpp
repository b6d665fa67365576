// CONNECT notifications in, "client-pending-auth" out: the management client
// against the fake management peer on loopback, which answers every command
// at once. The same exchange as a plain socket ping-pong (no client) is
// measured in the same run; the program prints both, their ratio and the
// latency percentiles of the client.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/openvpn/client.h"
#include "test/support/managementpeer/peer.h"

namespace {

using namespace lantora;
using Clock = std::chrono::steady_clock;

// Seals nothing: the benchmark measures the management side.
class StaticOAuth2 : public openvpn::OAuth2Client {
 public:
  void ClientDisconnect(const Context&, const platform::log::Logger&, const openvpn::connection::Client&) override {}
  // Each call returns a copy of the same 160-character string, so building the pending-auth URL
  // costs a string copy and no encryption.
  Result<std::string> EncryptState(const state::State&) override { return token_; }
  openvpn::RefreshOutcome RefreshClientAuth(const Context&, const platform::log::Logger&,
                                            const openvpn::connection::Client&) override {
    return {};
  }
  void RegisterClient(const Context&, const platform::log::Logger&, const state::ClientIdentifier&, const std::string&,
                      const sessionregistry::Identity&) override {}
  Result<std::vector<std::string>> ResolveClientConfigNames(openvpn::AuthMode, const state::State&,
                                                            const oauth2::types::Tokens*,
                                                            const openvpn::UserInfo&) override {
    return std::vector<std::string>{};
  }

 private:
  // About the size of a real sealed state token.
  std::string token_ = std::string(160, 'T');
};

// Only the cid varies; the key id after it is fixed at 1. The block ends with the ENV,END line,
// which the echo thread of the plain ping-pong uses as its end-of-message marker.
std::string ConnectEvent(uint64_t cid) {
  return ">CLIENT:CONNECT," + std::to_string(cid) +
         ",1\r\n>CLIENT:ENV,n_clients=0\r\n>CLIENT:ENV,password=\r\n>CLIENT:ENV,untrusted_port=35417\r\n"
         ">CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,common_name=client1\r\n>CLIENT:ENV,username=\r\n"
         ">CLIENT:ENV,IV_SSO=webauth\r\n>CLIENT:ENV,IV_PROTO=990\r\n>CLIENT:ENV,IV_VER=2.6.14\r\n"
         ">CLIENT:ENV,tls_id_0=CN=client1\r\n>CLIENT:ENV,X509_0_CN=client1\r\n>CLIENT:ENV,END\r\n";
}

const std::string kSuccess = "SUCCESS: client-pending-auth command succeeded\r\n";

// Processor time and voluntary context switches (a thread blocking to wait
// for another) of the whole process per item: unlike the rates, these hardly
// depend on what else the machine runs.
struct Cost {
  double cpuUs = 0, switches = 0;
};
// The constructor takes the starting snapshot, so declare the meter right before the measured
// loop. RUSAGE_SELF covers all threads, which means the fake peer's or the echo thread's work is
// part of the figure as well.
class CostMeter {
 public:
  CostMeter() { ::getrusage(RUSAGE_SELF, &start_); }
  Cost Per(double items) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    // User and system time are added. For example, 0.5 s more user and 0.25 s more system time
    // over 50,000 items gives 750,000 / 50,000 = 15 us per item.
    double cpu = us(end.ru_utime) - us(start_.ru_utime) + us(end.ru_stime) - us(start_.ru_stime);
    double sw = double(end.ru_nvcsw - start_.ru_nvcsw);
    return items > 0 ? Cost{cpu / items, sw / items} : Cost{};
  }

 private:
  rusage start_{};
};

struct ClientFigures {
  double rate = 0, p50us = 0, p99us = 0;
  Cost cost;
};
// Filled by the benchmark functions and read by main once they have all run. The library may call
// a function several times with growing iteration counts; each call overwrites the previous
// figures, so the last one is printed.
struct Figures {
  double pingPongRate = 0;
  Cost pingPongCost;
  std::map<int64_t, ClientFigures> client;  // by window
} figures;

// ---- plain loopback ping-pong of the same messages ----

bool WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until `end` has been seen; bytes after it stay in buf for the next
// call (TCP may deliver two messages in one read).
bool ReadUntil(int fd, std::string& buf, std::string_view end) {
  char chunk[4096];
  for (;;) {
    // The search covers the whole buffer after every read, so a marker split across two reads is
    // still found.
    size_t pos = buf.find(end);
    if (pos != std::string::npos) {
      buf.erase(0, pos + end.size());
      return true;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

// Returns the connecting end first and the accepted end second; the caller closes both. Port 0
// lets the kernel choose a free port, which getsockname then writes back into the address for
// connect.
std::pair<int, int> LoopbackPair() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
  // One thread can do both sides, because connect completes against the listen backlog before
  // accept is called.
  int s = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  // Without TCP_NODELAY, a small write could be held back until earlier data is acknowledged, and
  // the delay would show up in the round trips.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

void BM_PlainPingPong(benchmark::State& state) {
  auto [peer, daemon] = LoopbackPair();
  const std::string request = ConnectEvent(1);
  const std::string response =
      "client-pending-auth 1 1 \"WEB_AUTH::https://vpn.example.com/oauth2/start?state=" + std::string(160, 'T') +
      "\" 180\r\n";
  std::atomic<bool> stop{false};
  // The thread has its own copy of the descriptor number but refers to the response by reference,
  // so it must be joined before this function returns.
  std::thread echo([&, daemon = daemon] {
    std::string buf;
    while (ReadUntil(daemon, buf, ">CLIENT:ENV,END\r\n")) {
      if (!WriteAll(daemon, response) || !ReadUntil(daemon, buf, kSuccess)) break;
    }
  });
  std::string buf;
  CostMeter meter;
  auto start = Clock::now();
  for (auto _ : state) {
    WriteAll(peer, request);
    // The response ends in 180 and a line break, and that sequence occurs nowhere earlier in it.
    ReadUntil(peer, buf, "180\r\n");
    WriteAll(peer, kSuccess);
  }
  figures.pingPongCost = meter.Per(double(state.iterations()));
  ::shutdown(peer, SHUT_RDWR);
  // The shutdown above makes the echo thread's blocked recv return 0, which ends its loop. The
  // descriptors are closed only after the join, so their numbers cannot be reused while the thread
  // still reads.
  echo.join();
  ::close(peer);
  ::close(daemon);
  state.SetItemsProcessed(state.iterations());
  figures.pingPongRate = double(state.iterations()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the management client ----

void BM_ConnectToPendingAuth(benchmark::State& state) {
  const size_t window = size_t(state.range(0));
  testsupport::ManagementPeer::Options options;
  options.history = false;
  auto peer = testsupport::ManagementPeer::Start(options);
  if (!peer) {
    state.SkipWithError(peer.error().Text().c_str());
    return;
  }
  config::Config conf;
  conf.OpenVPN.Addr = *config::types::NewURL((*peer)->Address());
  conf.HTTP.BaseURL = *config::types::NewURL("https://vpn.example.com/");
  // BENCH_WARN=1 shows the client's warnings on standard error.
  const bool warn = std::getenv("BENCH_WARN") != nullptr;
  std::shared_ptr<platform::log::Sink> sink = std::make_shared<platform::log::StringSink>();
  if (warn) sink = std::make_shared<platform::log::FdSink>(2);
  platform::log::Logger quiet(platform::log::Format::JSON,
                              warn ? platform::log::Level::Warn : platform::log::Level::Error, sink);
  StaticOAuth2 oauth2;
  auto client = openvpn::Client::New(quiet, openvpn::OptionsFromConfig(conf));
  // The deleter does nothing because the object lives on this stack frame.
  std::shared_ptr<openvpn::OAuth2Client> lent(&oauth2, [](openvpn::OAuth2Client*) {});  // outlives the client's use
  client->SetOAuth2Client(lent);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // From here on every way out has to cancel and join: destroying a std::thread that is still
  // joinable terminates the program.
  std::thread connect([&, c = ctx] { (void)client->Connect(c); });  // its end is the cancel below
  if (!client->WaitReady(ctx)) {
    state.SkipWithError("management client not ready");
    cancel();
    connect.join();
    return;
  }
  (*peer)->NextCommand(std::chrono::seconds(1));  // version

  // Indexed by cid: cids start at 0 and one time is appended per event, so sent[cid] is when that
  // CONNECT was built.
  std::vector<Clock::time_point> sent;
  std::vector<double> latencies;
  // next is both the next cid and the number sent; next - done is the number outstanding.
  uint64_t next = 0, done = 0;
  std::vector<testsupport::ManagementPeer::Received> received;
  size_t taken = 0;
  CostMeter meter;
  auto start = Clock::now();
  for (auto _ : state) {
    // Keep up to `window` CONNECTs outstanding, refilled in bursts as
    // OpenVPN delivers them when many clients connect; one iteration = one
    // pending-auth (the peer notes when each arrived).
    if (taken == received.size()) {
      std::string burst;
      // Refilling waits until half the window has drained. With a window of 32, nothing is sent
      // until 16 or fewer are outstanding, then the burst tops it up to 32. With a window of 1 the
      // half is 0, so each CONNECT waits for the previous answer.
      bool refill = next - done <= window / 2;
      while (refill && next < done + window) {
        burst += ConnectEvent(next);
        sent.push_back(Clock::now());
        ++next;
      }
      if (!burst.empty()) (*peer)->Send(burst);
      // window / 2 is 0 for a window of 1, so the minimum keeps the request at one command.
      received = (*peer)->TakeCommands(std::max<size_t>(1, window / 2), std::chrono::seconds(5));
      taken = 0;
      if (received.empty()) {
        state.SkipWithError("no client-pending-auth");
        // SkipWithError does not leave a range-based benchmark loop by itself, so the break is
        // required.
        break;
      }
    }
    const auto& cmd = received[taken++];
    if (!cmd.command.starts_with("client-pending-auth ")) {
      state.SkipWithError("unexpected command");
      break;
    }
    // The prefix, with its space, is 20 characters long, and stoull stops at the space after the
    // number: "client-pending-auth 7 1 ..." gives 7.
    uint64_t cid = std::stoull(cmd.command.substr(20));
    // Uses the arrival time noted by the peer, so time a command spends waiting in the received
    // batch is not counted.
    latencies.push_back(std::chrono::duration<double, std::micro>(cmd.at - sent[cid]).count());
    ++done;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before the cancel so that teardown is not charged. It divides by done, which stays
  // correct when the loop breaks early.
  Cost cost = meter.Per(double(done));
  cancel();
  connect.join();
  state.SetItemsProcessed(state.iterations());
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    auto& f = figures.client[state.range(0)];
    f.p50us = latencies[latencies.size() / 2];
    // The index is below the size for any non-empty list: 1,000 samples give index 990, a single
    // one gives 0.
    f.p99us = latencies[latencies.size() * 99 / 100];
    f.rate = double(done) / seconds;
    f.cost = cost;
  }
}

}  // namespace

// Wall time drives the iteration count and rates, because much of the work happens in other
// threads while this one waits.
BENCHMARK(BM_PlainPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ConnectToPendingAuth)
    ->Arg(1)
    ->Arg(32)
    ->Arg(128)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nplain loopback ping-pong of the same messages: %.0f round trips/s (%.1f us cpu, %.2f switches each)\n",
              figures.pingPongRate, figures.pingPongCost.cpuUs, figures.pingPongCost.switches);
  // The map is ordered, so windows print in ascending order; one that recorded no latency has no
  // entry and no line. The ratio prints as 0 when the ping-pong did not run, for example because a
  // filter left it out.
  for (const auto& [window, f] : figures.client) {
    std::printf(
        "CONNECT -> client-pending-auth, %lld outstanding: %.0f/s (p50 %.0f us, p99 %.0f us), ratio %.2f; "
        "%.1f us cpu, %.2f switches each\n",
        static_cast<long long>(window), f.rate, f.p50us, f.p99us,
        figures.pingPongRate > 0 ? f.rate / figures.pingPongRate : 0.0, f.cost.cpuUs, f.cost.switches);
  }
  return 0;
}
