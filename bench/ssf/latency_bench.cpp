// Time from a session-revoked event published at the SSF transmitter to
// "client-kill" at the OpenVPN management interface, through the whole
// receiving side: discovery, the poll receiver, verification of the signed
// event, the enforcer and the management client.
//
//   ssf_latency_bench [--benchmark_repetitions=3]
//
// BM_KillLatencyInInterval: the receiver waits in its poll interval (100 ms,
// the transmitter answers polls at once); events come at random moments, so
// the latency is about half the interval plus the work.
// BM_KillLatencyKeepComing: the transmitter holds polls open until an event
// comes, as it does while events keep coming; the latency is the work alone.
// Goal: under 50 ms at the median.
// BM_Anchor: one HTTPS poll to the transmitter plus one "client-kill"
// answered by the management peer, measured in the same run: the floor under
// the second figure.
// Each reports the median and 90th percentile (ms) as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>

#include "internal/daemon/ssf.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/revocation/enforcer.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace {

using namespace lantora;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;
using Steady = std::chrono::steady_clock;

class NoRefreshState final : public revocation::RefreshStateRevoker {
 public:
  Status RevokeRefreshState(const Context&, const platform::log::Logger&, const sessionregistry::Entry&) override {
    return {};
  }
};

// The transmitter, the fake OpenVPN and the daemon's receiving side.
struct Setup {
  explicit Setup(std::chrono::milliseconds hold, std::chrono::milliseconds interval) {
    tx.SetHold(hold);
    testsupport::ManagementPeer::Options po;
    po.history = false;
    peer = std::move(testsupport::ManagementPeer::Start(po).value());
    conf = config::Default();
    (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());  // a valid address of our own peer
    (void)conf.SSF.Issuer.UnmarshalText(tx.Issuer());        // likewise
    conf.SSF.Enabled = true;
    conf.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    conf.SSF.Poll.Interval = interval;
    openvpn = openvpn::Client::New(platform::log::Logger(), conf);
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    threads.emplace_back([this] { (void)openvpn->Connect(ctx); });  // ends with the benchmark
    peer->WaitForClient(10s);
    daemon::SSFDeps deps;
    deps.client = client;
    killer = std::make_shared<daemon::OpenVPNSessionKiller>(openvpn);
    auto service = daemon::newSSFService(Context::Background(), platform::log::Logger(), conf, deps, registry,
                                         std::make_shared<NoRefreshState>(), killer, nullptr, false);
    if (!service) throw std::runtime_error(service.error().Text());
    threads.emplace_back([this, run = *service] { (void)run(ctx); });  // always succeeds
  }
  ~Setup() {
    stop();
    for (auto& t : threads) t.join();
  }

  static httpclient::Client trusting(const std::string& ca) {
    httpclient::TransportSettings s;
    s.proxy = httpclient::ProxyConfig{};
    s.ca_file = ca;
    return utils::NewHTTPClient(s);
  }

  // Registers a session, publishes its revocation and waits for the kill;
  // returns the time between publishing and the command's arrival.
  std::chrono::nanoseconds revokeOne(uint64_t cid) {
    std::string sid = "sid-" + std::to_string(cid);
    registry->Add({.AuthenticatedAt = {},
                   .Identity = {.Issuer = "https://idp.example.com", .Subject = "alice", .SessionID = sid, .Email = ""},
                   .OpenVPNSessionID = "",
                   .Username = "alice",
                   .CID = cid,
                   .Connected = true});
    auto claims =
        tx.SessionRevokedClaims(testsupport::SSFTransmitter::SessionSubject("https://idp.example.com", "alice", sid));
    std::string set = tx.Sign(claims);
    std::string jti(claims["jti"].as_string());
    auto start = Steady::now();
    tx.Publish(jti, set);
    const std::string want = "client-kill " + std::to_string(cid) + " HALT";
    // Other commands (the connection's handshake) are skipped.
    for (auto deadline = Steady::now() + 10s; Steady::now() < deadline;) {
      for (const auto& got : peer->TakeCommands(1, 1000ms)) {
        if (got.command == want) return got.at - start;
      }
    }
    throw std::runtime_error("no " + want);
  }

  testsupport::SSFTransmitter tx;
  std::unique_ptr<testsupport::ManagementPeer> peer;
  httpclient::Client client = trusting(tx.CAFile());
  config::Config conf;
  std::shared_ptr<openvpn::Client> openvpn;
  std::shared_ptr<revocation::SessionKiller> killer;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  Context ctx = Context::Background();
  CancelFunc stop;
  std::vector<std::thread> threads;
};

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_KillLatencyInInterval(benchmark::State& state) {
  constexpr auto kInterval = 100ms;
  Setup s(0ms, kInterval);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(kInterval.count()));
  std::vector<double> ms;
  uint64_t cid = 1;
  for (auto _ : state) {
    // Events come at any moment of the receiver's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    auto d = s.revokeOne(cid++);
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  report(state, ms);
}

void BM_KillLatencyKeepComing(benchmark::State& state) {
  Setup s(60s, 30s);
  std::vector<double> ms;
  uint64_t cid = 1;
  (void)s.revokeOne(cid++);  // the first poll (discovery and key fetch come before it)
  for (auto _ : state) {
    auto d = s.revokeOne(cid++);
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  report(state, ms);
}

void BM_Anchor(benchmark::State& state) {
  Setup s(0ms, 1h);
  std::vector<double> ms;
  uint64_t cid = 1;
  for (auto _ : state) {
    auto start = Steady::now();
    // An empty poll answered at once, as the receiver sends it.
    auto r = s.client.Do(
        Context::Background(),
        httpclient::NewJSONPost(s.tx.PollURL(), R"({"maxEvents":100,"returnImmediately":true})", "poll-token"));
    if (!r || r->status != 200) throw std::runtime_error("anchor poll failed");
    if (auto st = s.killer->KillClient(Context::Background(), platform::log::Logger(), cid++); !st) {
      throw std::runtime_error(st.error().Text());
    }
    auto d = Steady::now() - start;
    (void)s.peer->TakeCommands(1, 1000ms);  // drains what the peer recorded
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  report(state, ms);
}

BENCHMARK(BM_Anchor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillLatencyKeepComing)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillLatencyInInterval)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
