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

#include <stdexcept>

#include "bench/support/kill.h"
#include "internal/daemon/backchannel.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"
#include "internal/utils/useragent.h"
#include "test/support/oidcprovider/provider.h"

namespace {

using namespace lantora;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;
using benchsupport::Steady;

// The provider, the fake OpenVPN and the daemon's receiving side.
struct Setup {
  Setup() {
    config::Config& conf = side.conf;
    (void)conf.OAuth2.Issuer.UnmarshalText(idp.Issuer());  // a valid address of our own provider
    (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1/");
    conf.HTTP.Listen = "127.0.0.1:0";
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.BackchannelLogout.Enabled = true;
    side.Connect();

    platform::oidc::RelyingPartyOptions options;
    options.http = client;
    auto rp = platform::oidc::RelyingParty::NewOIDC(Context::Background(), idp.Issuer(), idp.Options().client_id,
                                                    idp.Options().client_secret, "", {"openid"}, std::move(options));
    if (!rp) throw std::runtime_error(rp.error().Text());
    relyingParty = *rp;
    std::shared_ptr<tokenstorage::Storage> storage(
        tokenstorage::NewInMemoryWithGC("0123456789abcdef", 1h, 0ns).value().release());
    auto receiver = daemon::newBackchannelLogout(platform::log::Logger(), conf, *relyingParty,
                                                 {.storage = storage,
                                                  .replay = nullptr,
                                                  .revoker = nullptr,
                                                  .enforcer = side.NewEnforcer(),
                                                  .metrics = nullptr});
    if (!receiver) throw std::runtime_error(receiver.error().Text());
    server = httpserver::NewHTTPServer("server", platform::log::Logger(),
                                       httphandler::New(conf, nullptr, {}, *receiver), conf.HTTP);
    side.Run([this](const Context& ctx) { (void)server->Listen(ctx); });
    base = "http://" + server->WaitAddr(10s);
    // Warm: the key set fetched, the connection to the listener open.
    (void)logoutOne(1);
  }
  ~Setup() { side.Stop(); }

  // Registers a session, POSTs its logout token and waits for the kill;
  // returns the time between the POST and the command's arrival.
  std::chrono::nanoseconds logoutOne(uint64_t cid) {
    std::string sid = "sid-" + std::to_string(cid);
    side.Register(cid, {.Issuer = idp.Issuer(), .Subject = "alice", .SessionID = sid, .Email = ""});
    const std::vector<std::pair<std::string, std::string>> form = {
        {"logout_token", idp.SignLogoutToken(idp.LogoutTokenClaims("alice", sid))}};
    auto request = httpclient::NewFormPost(base + "/oauth2/backchannel-logout", form);
    auto start = Steady::now();
    auto r = client.Do(Context::Background(), request);
    if (!r || r->status != 200) throw std::runtime_error("logout POST failed");
    return side.WaitForKill(cid, start);
  }

  testsupport::OIDCProvider idp;
  benchsupport::KillSide side;
  httpclient::Client client = utils::NewHTTPClient();
  std::shared_ptr<const platform::oidc::RelyingParty> relyingParty;
  std::unique_ptr<httpserver::Server> server;
  std::string base;
};

void BM_PostToKill(benchmark::State& state) {
  Setup s;
  uint64_t cid = 2;
  benchsupport::TimeEach(state, [&] { return s.logoutOne(cid++); });
}

void BM_Anchor(benchmark::State& state) {
  Setup s;
  uint64_t cid = 2;
  benchsupport::TimeEach(state, [&] {
    auto start = Steady::now();
    auto r = s.client.Do(Context::Background(), httpclient::NewJSONGet(s.base + "/ready"));
    if (!r || r->status != 200) throw std::runtime_error("anchor request failed");
    return s.side.KillFrom(cid++, start);
  });
}

BENCHMARK(BM_Anchor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToKill)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
