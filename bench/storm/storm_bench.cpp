// A storm of silent re-authentications: N clients send REAUTH at once (as
// after an OpenVPN restart) to a daemon whose provider answers each refresh
// grant after a set latency. Measured from outside, against two anchors of the
// same run: the provider alone at oauth2.max-concurrent-requests concurrency
// for N requests, and N management round trips with a peer that answers at
// once. Prints one Markdown row per latency.
//
//   storm_bench [N] [latency-ms ...]     (defaults: 10000 0 50 200)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/cipher.h"
#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/oauth2/refresh_record.h"
#include "internal/openvpn/client.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/tokenstorage/storage.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
namespace log = platform::log;
namespace httpclient = platform::httpclient;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> client) : client_(std::move(client)) {}
  Status AcceptClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return client_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    client_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> client_;
};

httpclient::Client Plain() {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  return utils::NewHTTPClient(settings);
}

std::string Reauth(uint64_t cid) {
  return ">CLIENT:REAUTH," + std::to_string(cid) +
         ",1\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,untrusted_port=51000\r\n"
         ">CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n";
}

struct Storm {
  double seconds = 0;
  size_t admitted = 0;
  double admittedIn60s = 0;
};

// The daemon's side: management client and oauth2 client over a stored
// record per client, logging at info to a file.
Storm RunStorm(size_t n, std::chrono::milliseconds latency, size_t cap, int logFd) {
  testsupport::OIDCProviderOptions po;
  po.accept_any_refresh_token = true;
  testsupport::OIDCProvider idp(po);
  testsupport::OIDCFaults faults;
  faults.delay = latency;
  faults.slow_path = "/token";
  idp.SetFaults(faults);

  testsupport::ManagementPeer::Options mo;
  mo.history = false;
  auto peer = std::move(*testsupport::ManagementPeer::Start(mo));

  auto conf = config::Default();
  (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/");
  conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
  (void)conf.OAuth2.Issuer.UnmarshalText(idp.Issuer());
  conf.OAuth2.Client.ID = idp.Options().client_id;
  conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
  conf.OAuth2.Refresh.Enabled = true;
  conf.OAuth2.Refresh.Secret = config::types::Secret(std::string(kSecret));
  conf.OAuth2.Nonce = false;
  conf.OAuth2.MaxConcurrentRequests = static_cast<int64_t>(cap);
  conf.OpenVPN.AuthTokenUser = false;
  conf.OpenVPN.HandWindow = std::chrono::hours(1);  // measure every client, however late
  (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());

  log::Logger logger(log::Format::JSON, log::Level::Info, std::make_shared<log::FdSink>(logFd));
  auto openvpn = openvpn::Client::New(logger, conf);
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
  std::shared_ptr<tokenstorage::Storage> storage = std::move(*tokenstorage::NewInMemory(kSecret, 8h));
  auto oauth2 = std::move(*oauth2::Client::New(Context::Background(), logger, conf, Plain(), storage, *cipher,
                                               std::make_shared<oauth2::providers::generic::Provider>(conf),
                                               std::make_shared<ManagementSide>(openvpn)));
  openvpn->SetOAuth2Client(oauth2.get());
  for (uint64_t cid = 1; cid <= n; ++cid) {
    oauth2::ProviderRefreshToken record;
    record.Identity.Subject = idp.Options().user.subject;
    record.RefreshToken = "refresh-" + std::to_string(cid);
    (void)storage->Set(Context::Background(), std::to_string(cid), *oauth2::EncodeProviderRefreshToken(record));
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread connect([&, ctx = ctx] { (void)openvpn->Connect(ctx); });
  (void)peer->WaitForClient(10s);
  auto [ready, readyCancel] = WithTimeout(Context::Background(), 10s);
  (void)openvpn->WaitReady(ready);
  (void)peer->NextCommand(5s);  // version

  std::string burst;
  for (uint64_t cid = 1; cid <= n; ++cid) burst += Reauth(cid);
  const auto start = std::chrono::steady_clock::now();
  peer->Send(burst);
  Storm out;
  size_t answered = 0;
  auto last = start;
  while (answered < n) {
    // The storm is over once nothing more comes for longer than an event may take.
    auto got = peer->TakeCommands(1, 35s);
    if (got.empty()) break;
    for (const auto& c : got) {
      ++answered;
      if (!c.command.starts_with("client-auth")) continue;
      ++out.admitted;
      last = c.at;
      if (c.at - start <= 60s) ++out.admittedIn60s;
    }
  }
  out.seconds = Seconds(last - start).count();
  cancel();
  connect.join();
  return out;
}

// The provider alone: N token requests, `concurrency` at a time.
double ProviderAlone(size_t n, std::chrono::milliseconds latency, size_t concurrency) {
  testsupport::OIDCProviderOptions po;
  po.accept_any_refresh_token = true;
  testsupport::OIDCProvider idp(po);
  testsupport::OIDCFaults faults;
  faults.delay = latency;
  faults.slow_path = "/token";
  idp.SetFaults(faults);
  auto client = Plain();
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                                 {"refresh_token", "r"},
                                                                 {"client_id", idp.Options().client_id},
                                                                 {"client_secret", idp.Options().client_secret}};
        (void)client.Do(Context::Background(), httpclient::NewFormPost(idp.URL("/token"), form));
      }
    });
  }
  for (auto& t : threads) t.join();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// N management round trips, one in flight, with a peer that answers at once.
double ManagementAlone(size_t n) {
  testsupport::ManagementPeer::Options mo;
  mo.history = false;
  auto peer = std::move(*testsupport::ManagementPeer::Start(mo));
  auto conf = config::Default();
  (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());
  log::Logger logger(log::Format::JSON, log::Level::Error, std::make_shared<log::StringSink>());
  auto openvpn = openvpn::Client::New(logger, conf);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread connect([&, ctx = ctx] { (void)openvpn->Connect(ctx); });
  auto [ready, readyCancel] = WithTimeout(Context::Background(), 10s);
  (void)openvpn->WaitReady(ready);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 1; i <= n; ++i)
    (void)openvpn->SendCommand(Context::Background(), fmt::format("client-auth-nt {} 1", i));
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  cancel();
  connect.join();
  return took;
}

}  // namespace
}  // namespace lantora

int main(int argc, char** argv) {
  using namespace lantora;
  size_t n = argc > 1 ? std::stoul(argv[1]) : 10000;
  std::vector<int> latencies;
  for (int i = 2; i < argc; ++i) latencies.push_back(std::stoi(argv[i]));
  if (latencies.empty()) latencies = {0, 50, 200};
  size_t cap = config::Default().OAuth2.MaxConcurrentRequests;
  if (const char* env = std::getenv("STORM_MAX_CONCURRENT_REQUESTS")) cap = std::stoul(env);
  int logFd = ::open("/tmp/lantora-storm.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);

  const double management = ManagementAlone(n);
  std::printf(
      "| storm | provider latency | all admitted | rate | admitted in 60 s | provider alone at %zu | %zu management "
      "round trips | ratio to the larger |\n|---|---|---|---|---|---|---|---|\n",
      cap, n);
  for (int ms : latencies) {
    auto latency = std::chrono::milliseconds(ms);
    const double provider = ProviderAlone(n, latency, cap);
    Storm s = RunStorm(n, latency, cap, logFd);
    const double anchor = std::max(provider, management);
    std::printf(
        "| %zu silent re-authentications | %d ms | %.2f s (%zu admitted) | %.0f/s | %.0f | %.2f s | %.2f s | %.2fx |\n",
        n, ms, s.seconds, s.admitted, s.admitted / s.seconds, s.admittedIn60s, provider, management,
        s.seconds / anchor);
    std::fflush(stdout);
  }
  ::close(logFd);
  return 0;
}
