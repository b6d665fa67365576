// What the revocation latency benchmarks share: the fake OpenVPN with the
// daemon's management client connected to it, the session registry and the
// killer, registering a session and waiting for its "client-kill", and the
// median and 90th percentile as counters.
//
//   benchsupport::KillSide side;          // the peer runs; side.conf points at it
//   side.conf.SSF.Enabled = true;         // the rest of the configuration
//   side.Connect();                       // the management client, connected
//   side.Register(cid, identity);
//   auto start = Steady::now(); /* revoke */ auto took = side.WaitForKill(cid, start);
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/daemon/ssf.h"
#include "internal/revocation/enforcer.h"
#include "internal/sessionregistry/registry.h"
#include "test/support/managementpeer/peer.h"

namespace lantora::benchsupport {

using Steady = std::chrono::steady_clock;

// Sessions here have no refresh state to drop.
class NoRefreshState final : public revocation::RefreshStateRevoker {
 public:
  Status RevokeRefreshState(const Context&, const platform::log::Logger&, const sessionregistry::Entry&) override {
    return {};
  }
};

class KillSide {
 public:
  KillSide() {
    using namespace std::chrono_literals;
    testsupport::ManagementPeer::Options po;
    po.history = false;
    peer = std::move(testsupport::ManagementPeer::Start(po).value());
    conf = config::Default();
    (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());  // a valid address of our own peer
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop_ = cancel;
  }
  // Stops what runs before the members go.
  ~KillSide() { Stop(); }
  KillSide(const KillSide&) = delete;
  KillSide& operator=(const KillSide&) = delete;

  // The management client over conf, once the peer has seen it.
  void Connect() {
    using namespace std::chrono_literals;
    openvpn = openvpn::Client::New(platform::log::Logger(), openvpn::OptionsFromConfig(conf));
    Run([this](const Context& c) { (void)openvpn->Connect(c); });
    peer->WaitForClient(10s);
    killer = std::make_shared<daemon::OpenVPNSessionKiller>(openvpn);
  }

  // Runs f on a thread of its own until the benchmark ends (ctx is done).
  void Run(std::function<void(const Context&)> f) {
    threads_.emplace_back([this, f = std::move(f)] { f(ctx); });
  }

  void Stop() {
    stop_();  // idempotent
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::shared_ptr<revocation::Enforcer> NewEnforcer() const {
    return std::make_shared<revocation::Enforcer>(platform::log::Logger(), conf, registry,
                                                  std::make_shared<NoRefreshState>(), killer, nullptr);
  }

  // A connected session of "alice" with the given identity.
  void Register(uint64_t cid, sessionregistry::Identity identity) const {
    registry->Add({.AuthenticatedAt = {},
                   .Identity = std::move(identity),
                   .OpenVPNSessionID = "",
                   .Username = "alice",
                   .CID = cid,
                   .Connected = true});
  }

  // The time from start to the arrival of "client-kill CID HALT" at the peer.
  std::chrono::nanoseconds WaitForKill(uint64_t cid, Steady::time_point start) const {
    using namespace std::chrono_literals;
    const std::string want = "client-kill " + std::to_string(cid) + " HALT";
    // Other commands (the connection's handshake) are skipped.
    for (auto deadline = Steady::now() + 10s; Steady::now() < deadline;) {
      for (const auto& got : peer->TakeCommands(1, 1000ms)) {
        if (got.command == want) return got.at - start;
      }
    }
    throw std::runtime_error("no " + want);
  }

  // The floor under the figures: one kill answered by the peer, timed from
  // start (after whatever request the caller made first).
  std::chrono::nanoseconds KillFrom(uint64_t cid, Steady::time_point start) const {
    using namespace std::chrono_literals;
    if (auto st = killer->KillClient(Context::Background(), platform::log::Logger(), cid); !st) {
      throw std::runtime_error(st.error().Text());
    }
    auto d = Steady::now() - start;
    (void)peer->TakeCommands(1, 1000ms);  // drains what the peer recorded
    return d;
  }

  std::unique_ptr<testsupport::ManagementPeer> peer;
  config::Config conf;
  std::shared_ptr<openvpn::Client> openvpn;
  std::shared_ptr<revocation::SessionKiller> killer;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  Context ctx = Context::Background();

 private:
  CancelFunc stop_;
  std::vector<std::thread> threads_;
};

// Times each iteration with one(), a manual time in nanoseconds, and reports
// the median and 90th percentile (ms) as counters.
template <typename F>
void TimeEach(benchmark::State& state, F&& one) {
  std::vector<double> ms;
  for (auto _ : state) {
    std::chrono::nanoseconds d = one();
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

}  // namespace lantora::benchsupport
