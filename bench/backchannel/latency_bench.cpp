// Time from the provider's POST of a logout token to "client-kill" at the
// OpenVPN management interface, through the whole receiving side: the main
// HTTP listener and router, the receiver (form, token verification against
// the provider's key set, replay cache in the token storage), the enforcer
// and the management client.
//
//   backchannel_latency_bench [--benchmark_repetitions=3]
//
// BM_PostToKill: one logout token per iteration for a session of its own
// ("sid"), POSTed over loopback HTTP as the provider does; the latency ends
// when the management peer reads "client-kill CID HALT". Goal: under 50 ms at
// the median.
// BM_Anchor: one plain HTTP request to the same listener (GET /ready) plus
// one "client-kill" answered by the management peer, measured in the same
// run: the floor under the figure.
// Each reports the median and 90th percentile (ms) as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "internal/daemon/backchannel.h"
#include "internal/daemon/ssf.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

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

// The provider, the fake OpenVPN and the daemon's receiving side.
struct Setup {
  Setup() {
    testsupport::ManagementPeer::Options po;
    po.history = false;
    peer = std::move(testsupport::ManagementPeer::Start(po).value());
    conf = config::Default();
    (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());  // a valid address of our own peer
    (void)conf.OAuth2.Issuer.UnmarshalText(idp.Issuer());    // likewise
    (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1/");
    conf.HTTP.Listen = "127.0.0.1:0";
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.BackchannelLogout.Enabled = true;
    openvpn = openvpn::Client::New(platform::log::Logger(), conf);
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    threads.emplace_back([this] { (void)openvpn->Connect(ctx); });  // ends with the benchmark
    peer->WaitForClient(10s);
    killer = std::make_shared<daemon::OpenVPNSessionKiller>(openvpn);

    platform::oidc::RelyingPartyOptions options;
    options.http = client;
    auto rp = platform::oidc::RelyingParty::NewOIDC(Context::Background(), idp.Issuer(), idp.Options().client_id,
                                                    idp.Options().client_secret, "", {"openid"}, std::move(options));
    if (!rp) throw std::runtime_error(rp.error().Text());
    relyingParty = *rp;
    std::shared_ptr<tokenstorage::Storage> storage(
        tokenstorage::NewInMemoryWithGC("0123456789abcdef", 1h, 0ns).value().release());
    auto receiver = daemon::newBackchannelLogout(
        platform::log::Logger(), conf, *relyingParty,
        {.storage = storage,
         .replay = nullptr,
         .revoker = nullptr,
         .enforcer = std::make_shared<revocation::Enforcer>(platform::log::Logger(), conf, registry,
                                                            std::make_shared<NoRefreshState>(), killer, nullptr),
         .metrics = nullptr});
    if (!receiver) throw std::runtime_error(receiver.error().Text());
    server = httpserver::NewHTTPServer("server", platform::log::Logger(),
                                       httphandler::New(conf, nullptr, {}, *receiver), conf.HTTP);
    threads.emplace_back([this] { (void)server->Listen(ctx); });
    base = "http://" + server->WaitAddr(10s);
    // Warm: the key set fetched, the connection to the listener open.
    (void)logoutOne(1);
  }
  ~Setup() {
    stop();
    for (auto& t : threads) t.join();
  }

  // Registers a session, POSTs its logout token and waits for the kill;
  // returns the time between the POST and the command's arrival.
  std::chrono::nanoseconds logoutOne(uint64_t cid) {
    std::string sid = "sid-" + std::to_string(cid);
    registry->Add({.AuthenticatedAt = {},
                   .Identity = {.Issuer = idp.Issuer(), .Subject = "alice", .SessionID = sid, .Email = ""},
                   .OpenVPNSessionID = "",
                   .Username = "alice",
                   .CID = cid,
                   .Connected = true});
    const std::vector<std::pair<std::string, std::string>> form = {
        {"logout_token", idp.SignLogoutToken(idp.LogoutTokenClaims("alice", sid))}};
    auto request = httpclient::NewFormPost(base + "/oauth2/backchannel-logout", form);
    auto start = Steady::now();
    auto r = client.Do(Context::Background(), request);
    if (!r || r->status != 200) throw std::runtime_error("logout POST failed");
    const std::string want = "client-kill " + std::to_string(cid) + " HALT";
    // Other commands (the connection's handshake) are skipped.
    for (auto deadline = Steady::now() + 10s; Steady::now() < deadline;) {
      for (const auto& got : peer->TakeCommands(1, 1000ms)) {
        if (got.command == want) return got.at - start;
      }
    }
    throw std::runtime_error("no " + want);
  }

  testsupport::OIDCProvider idp;
  std::unique_ptr<testsupport::ManagementPeer> peer;
  httpclient::Client client = utils::NewHTTPClient();
  config::Config conf;
  std::shared_ptr<openvpn::Client> openvpn;
  std::shared_ptr<revocation::SessionKiller> killer;
  std::shared_ptr<const platform::oidc::RelyingParty> relyingParty;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  std::unique_ptr<httpserver::Server> server;
  std::string base;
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

void BM_PostToKill(benchmark::State& state) {
  Setup s;
  std::vector<double> ms;
  uint64_t cid = 2;
  for (auto _ : state) {
    auto d = s.logoutOne(cid++);
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  report(state, ms);
}

void BM_Anchor(benchmark::State& state) {
  Setup s;
  std::vector<double> ms;
  uint64_t cid = 2;
  for (auto _ : state) {
    auto start = Steady::now();
    auto r = s.client.Do(Context::Background(), httpclient::NewJSONGet(s.base + "/ready"));
    if (!r || r->status != 200) throw std::runtime_error("anchor request failed");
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
BENCHMARK(BM_PostToKill)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
