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

#include <random>
#include <stdexcept>
#include <thread>

#include "bench/support/kill.h"
#include "internal/daemon/ssf.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"
#include "test/support/ssftransmitter/transmitter.h"

namespace {

using namespace lantora;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;
using benchsupport::Steady;

// The transmitter, the fake OpenVPN and the daemon's receiving side.
struct Setup {
  explicit Setup(std::chrono::milliseconds hold, std::chrono::milliseconds interval) {
    tx.SetHold(hold);
    config::Config& conf = side.conf;
    (void)conf.SSF.Issuer.UnmarshalText(tx.Issuer());  // a valid address of our own transmitter
    conf.SSF.Enabled = true;
    conf.SSF.Poll.Token = config::types::Secret(std::string("poll-token"));
    conf.SSF.Poll.Interval = interval;
    side.Connect();
    daemon::SSFDeps deps;
    deps.client = client;
    auto service = daemon::newSSFService(Context::Background(), platform::log::Logger(), conf, deps, side.registry,
                                         std::make_shared<benchsupport::NoRefreshState>(), side.killer, nullptr, false);
    if (!service) throw std::runtime_error(service.error().Text());
    side.Run([run = *service](const Context& ctx) { (void)run(ctx); });  // always succeeds
  }
  ~Setup() { side.Stop(); }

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
    side.Register(cid, {.Issuer = "https://idp.example.com", .Subject = "alice", .SessionID = sid, .Email = ""});
    auto claims =
        tx.SessionRevokedClaims(testsupport::SSFTransmitter::SessionSubject("https://idp.example.com", "alice", sid));
    std::string set = tx.Sign(claims);
    std::string jti(claims["jti"].as_string());
    auto start = Steady::now();
    tx.Publish(jti, set);
    return side.WaitForKill(cid, start);
  }

  testsupport::SSFTransmitter tx;
  benchsupport::KillSide side;
  httpclient::Client client = trusting(tx.CAFile());
};

void BM_KillLatencyInInterval(benchmark::State& state) {
  constexpr auto kInterval = 100ms;
  Setup s(0ms, kInterval);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(kInterval.count()));
  uint64_t cid = 1;
  benchsupport::TimeEach(state, [&] {
    // Events come at any moment of the receiver's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    return s.revokeOne(cid++);
  });
}

void BM_KillLatencyKeepComing(benchmark::State& state) {
  Setup s(60s, 30s);
  uint64_t cid = 1;
  (void)s.revokeOne(cid++);  // the first poll (discovery and key fetch come before it)
  benchsupport::TimeEach(state, [&] { return s.revokeOne(cid++); });
}

void BM_Anchor(benchmark::State& state) {
  Setup s(0ms, 1h);
  uint64_t cid = 1;
  benchsupport::TimeEach(state, [&] {
    auto start = Steady::now();
    // An empty poll answered at once, as the receiver sends it.
    auto r = s.client.Do(
        Context::Background(),
        httpclient::NewJSONPost(s.tx.PollURL(), R"({"maxEvents":100,"returnImmediately":true})", "poll-token"));
    if (!r || r->status != 200) throw std::runtime_error("anchor poll failed");
    return s.side.KillFrom(cid++, start);
  });
}

BENCHMARK(BM_Anchor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillLatencyKeepComing)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillLatencyInInterval)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
