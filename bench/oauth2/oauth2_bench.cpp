// The daemon's cost of one browser login, and of ID-token verification.
//
//   oauth2_bench [--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true]
//
// BM_LoginCallback: the CPU time this process spends from the callback
// request to "client-auth" written and answered: state and cookie checks, the
// code exchange over HTTP (our side of it), ID-token verification, the user
// pipeline and the management command. The OpenID provider, the browser's
// approval and the fake OpenVPN run in a forked child process, so their work
// is not counted; process CPU covers the daemon's helper threads (HTTP
// client, management reader). Goal: under 1 ms.
//
// BM_SilentReauth: ">CLIENT:REAUTH" of ten logged-in clients answered from
// the stored refresh record: storage, refresh grant over HTTP (our side),
// ID-token verification, user checks, record rotation and "client-auth".
// The fake OpenVPN sends the notifications and the provider answers the
// grants in the child process. Reports re-authentications per second (wall)
// and the daemon's process CPU per re-authentication. Goal: under 0.5 ms.
// With redis:1 the records are kept in Redis (redis-server on loopback,
// started by the benchmark) instead of memory.
//
// BM_IDTokenVerify against BM_RawOpenSSLVerify: verifying a provider's ID
// token (parse, key choice from the cached remote key set, signature, claims)
// against bare OpenSSL verification of the same signature. Goal: at most
// 1.2x (CPU time of the measuring thread). Both figures are printed after
// the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/openvpn/client.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/jose/jose.h"
#include "internal/sessionregistry/registry.h"
#include "internal/tokenstorage/redis.h"
#include "internal/tokenstorage/storage.h"
#include "internal/utils/useragent.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/httpserver/server.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

namespace {

using namespace lantora;
using namespace std::chrono_literals;
namespace jose = platform::jose;
namespace oidc = platform::oidc;
namespace httpclient = platform::httpclient;

// Two measurements share this program. For the login, main starts the peers' process, and
// BM_LoginCallback drives an oauth2 client joined to an openvpn client, passing URLs to and from
// that process over two pipes. For token verification, TokenFixture signs one token that both
// verify benchmarks check, one through the verifier and one with OpenSSL alone. RatioReporter
// stores a time per benchmark in gMeans, from which main prints the closing lines once the runs
// are over.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------------------
// The peers' process: one line in (an authorization URL), one line out (the
// callback URL the provider redirects the browser to).

struct Peers {
  pid_t pid = -1;
  FILE* toChild = nullptr;
  FILE* fromChild = nullptr;
  // The four strings come from the child's first four output lines, read in startPeers.
  std::string issuer;
  std::string management;
  std::string clientID;
  std::string clientSecret;
};

// Returns the line without its newline. At end of file it returns what was read so far, so an
// empty result can mean a closed pipe, which servePeers takes as its signal to stop.
std::string readLine(FILE* f) {
  std::string line;
  for (int c = fgetc(f); c != EOF && c != '\n'; c = fgetc(f)) line += static_cast<char>(c);
  return line;
}

[[noreturn]] void servePeers(FILE* in, FILE* out) {
  testsupport::OIDCProvider idp;
  testsupport::ManagementPeer::Options options;
  options.history = false;
  auto peer = testsupport::ManagementPeer::Start(options);
  if (!peer) _exit(2);
  fprintf(out, "%s\n%s\n%s\n%s\n", idp.Issuer().c_str(), (*peer)->Address().c_str(), idp.Options().client_id.c_str(),
          idp.Options().client_secret.c_str());
  fflush(out);
  for (std::string line = readLine(in); !line.empty(); line = readLine(in)) {
    unsigned clients = 0;
    unsigned rounds = 0;
    if (sscanf(line.c_str(), "reauth %u %u", &clients, &rounds) == 2) {
      // Rounds of one REAUTH per client (cid 1..clients), each round waiting
      // for every answer; answers "ok" or what went wrong.
      std::string result = "ok";
      for (unsigned r = 1; r <= rounds && result == "ok"; ++r) {
        std::string events;
        for (unsigned cid = 1; cid <= clients; ++cid) {
          events += fmt::format(
              ">CLIENT:REAUTH,{},{}\r\n>CLIENT:ENV,untrusted_ip=10.0.0.1\r\n>CLIENT:ENV,untrusted_port=1194\r\n"
              ">CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,IV_SSO=webauth\r\n>CLIENT:ENV,END\r\n",
              cid, r);
        }
        (*peer)->Send(events);
        // Answers of this round; the handshake's "version" of a new
        // management connection may come first.
        unsigned answered = 0;
        while (answered < clients && result == "ok") {
          auto got = (*peer)->TakeCommands(1, std::chrono::seconds(30));
          if (got.empty()) result = "timeout";
          for (const auto& c : got) {
            if (c.command == "version") continue;
            ++answered;
            if (!c.command.starts_with("client-auth")) result = c.command.substr(0, c.command.find('\r'));
          }
        }
      }
      fprintf(out, "%s\n", result.c_str());
    } else {
      fprintf(out, "%s\n", idp.Authorize(line).c_str());
    }
    fflush(out);
  }
  _exit(0);
}

Peers startPeers() {
  int down[2];
  int up[2];
  if (pipe(down) != 0 || pipe(up) != 0) std::abort();
  Peers p;
  p.pid = fork();
  if (p.pid == 0) {
    close(down[1]);
    close(up[0]);
    servePeers(fdopen(down[0], "r"), fdopen(up[1], "w"));
  }
  close(down[0]);
  close(up[1]);
  // Programs started later (redis-server) must not hold the child's input
  // open: its end of input is the end of the benchmarks.
  fcntl(down[1], F_SETFD, FD_CLOEXEC);
  fcntl(up[0], F_SETFD, FD_CLOEXEC);
  p.toChild = fdopen(down[1], "w");
  p.fromChild = fdopen(up[0], "r");
  p.issuer = readLine(p.fromChild);
  p.management = readLine(p.fromChild);
  p.clientID = readLine(p.fromChild);
  p.clientSecret = readLine(p.fromChild);
  return p;
}

Peers& peers() {
  static Peers p;
  return p;
}

// ---------------------------------------------------------------------------

class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> c) : c_(std::move(c)) {}
  Status AcceptClient(const Context& ctx, const oauth2::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return c_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const oauth2::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    c_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> c_;
};

// Seconds of CPU time used by all threads of this process; for example, 2 s and 500000000 ns give
// 2.5. The forked child has a clock of its own.
double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

httpserver::Request get(const std::string& url) {
  httpserver::Request r;
  r.method = "GET";
  size_t path = url.find('/', url.find("://") + 3);
  r.target = url.substr(path);
  (void)httpserver::ParseTarget(r.target, r);
  r.remoteAddr = "10.0.0.1:40000";
  return r;
}

// Keyed by benchmark function name. The values are in microseconds, the unit that the three
// benchmarks are registered with.
std::map<std::string, double> gMeans;

void BM_LoginCallback(benchmark::State& bs) {
  Peers& p = peers();
  config::Config conf = config::Default();
  (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/");
  conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
  (void)conf.OAuth2.Issuer.UnmarshalText(p.issuer);
  conf.OAuth2.Client.ID = p.clientID;
  conf.OAuth2.Client.Secret = config::types::Secret(p.clientSecret);
  conf.OAuth2.Validate.Groups = {"vpn-users"};
  (void)conf.OpenVPN.Addr.UnmarshalText(p.management);

  auto ovpn = openvpn::Client::New(platform::log::Logger(), openvpn::OptionsFromConfig(conf));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread conn([&, c = ctx] { (void)ovpn->Connect(c); });
  for (int i = 0; i < 1000 && !ovpn->Ready(); ++i) std::this_thread::sleep_for(5ms);
  if (!ovpn->Ready()) {
    bs.SkipWithError("management connection not ready");
    return;
  }
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout).value();
  auto client = oauth2::Client::New(Context::Background(), platform::log::Logger(), conf,
                                    oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN), utils::NewHTTPClient(settings),
                                    nullptr, cipher, std::make_shared<oauth2::providers::generic::Provider>(conf),
                                    std::make_shared<ManagementSide>(ovpn))
                    .value();
  ovpn->SetOAuth2Client(client);

  state::State st{.IPAddr = "10.0.0.1", .IPPort = "1194", .SessionState = "Initial", .Nonce = "", .Client = {}};
  uint64_t cid = 0;
  double wall = 0;
  for (auto _ : bs) {
    st.Client = {.SessionID = "", .CommonName = "alice", .CID = ++cid, .KID = 1, .UsernameIsDefined = 0};
    httpserver::BufferedResponse start;
    client->OAuth2Start(start, get("http://127.0.0.1:9000/oauth2/start?state=" +
                                   httpclient::QueryEscape(client->EncryptState(st).value())));
    std::string cookies;
    for (const auto& c : start.Headers().Values("Set-Cookie")) {
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    }
    fprintf(p.toChild, "%s\n", start.Headers().Get("Location").c_str());
    fflush(p.toChild);
    httpserver::Request cb = get(readLine(p.fromChild));
    cb.header.Add("Cookie", cookies);
    httpserver::BufferedResponse done;

    auto w0 = std::chrono::steady_clock::now();
    double c0 = processCPU();
    client->OAuth2Callback(done, cb);
    double c1 = processCPU();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    bs.SetIterationTime(c1 - c0);
    if (done.Status() != 200) {
      bs.SkipWithError("login refused");
      break;
    }
  }
  bs.counters["wall_us"] = benchmark::Counter(wall * 1e6 / static_cast<double>(bs.iterations()));
  cancel();
  ovpn->Shutdown(Context::Background());
  // Connect returns once its workers are gone; they use the oauth2 client,
  // which must outlive them.
  conn.join();
}
BENCHMARK(BM_LoginCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// A redis-server for the benchmarks that keep records in Redis, started once
// (after the peers' fork) and stopped at exit; its port.
Result<int> redisServer() {
  static Result<int> port = []() -> Result<int> {
    if (testsupport::FindProgram("redis-server").empty()) return Fail("redis-server is not installed");
    static std::string dir = [] {
      std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-oauth2-bench-XXXXXX").string();
      return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    }();
    auto free = testsupport::FreePort();
    if (!free) return std::unexpected(free.error());
    static std::optional<testsupport::RedisServer> server;
    auto started = testsupport::RedisServer::Start("redis-server", dir, "bench", *free, {});
    if (!started) return std::unexpected(started.error());
    server.emplace(std::move(*started));
    return *free;
  }();
  return port;
}

void BM_SilentReauth(benchmark::State& bs) {
  constexpr unsigned kClients = 10;
  Peers& p = peers();
  config::Config conf = config::Default();
  (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/");
  conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
  (void)conf.OAuth2.Issuer.UnmarshalText(p.issuer);
  conf.OAuth2.Client.ID = p.clientID;
  conf.OAuth2.Client.Secret = config::types::Secret(p.clientSecret);
  conf.OAuth2.Validate.Groups = {"vpn-users"};
  conf.OAuth2.Refresh.Enabled = true;
  conf.OAuth2.Refresh.Secret = config::types::Secret(std::string(kSecret));
  (void)conf.OpenVPN.Addr.UnmarshalText(p.management);

  auto ovpn = openvpn::Client::New(platform::log::Logger(), openvpn::OptionsFromConfig(conf));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread conn([&, c = ctx] { (void)ovpn->Connect(c); });
  if (!ovpn->WaitReady(ctx)) {
    bs.SkipWithError("management connection not ready");
    return;
  }
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout).value();
  std::shared_ptr<tokenstorage::Storage> storage;
  if (bs.range(0) == 1) {
    auto redis = redisServer();
    if (!redis) {
      bs.SkipWithError(redis.error().Text().c_str());
      return;
    }
    tokenstorage::RedisOptions options;
    options.client.url = "redis://127.0.0.1:" + std::to_string(*redis);
    options.secret = std::string(kSecret);
    options.expires = conf.OAuth2.Refresh.Expires;
    options.node = "bench";
    auto created = tokenstorage::Redis::New(Context::Background(), std::move(options));
    if (!created) {
      bs.SkipWithError(created.error().Text().c_str());
      return;
    }
    storage = std::move(*created);
  } else {
    storage = tokenstorage::NewInMemory(kSecret, conf.OAuth2.Refresh.Expires).value();
  }
  auto client = oauth2::Client::New(Context::Background(), platform::log::Logger(), conf,
                                    oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN), utils::NewHTTPClient(settings),
                                    storage, cipher, std::make_shared<oauth2::providers::generic::Provider>(conf),
                                    std::make_shared<ManagementSide>(ovpn))
                    .value();
  client->SetSessionRegistry(std::make_shared<sessionregistry::Registry>());
  ovpn->SetOAuth2Client(client);

  // One browser login per client stores its refresh record.
  for (uint64_t cid = 1; cid <= kClients; ++cid) {
    state::State st{.IPAddr = "10.0.0.1",
                    .IPPort = "1194",
                    .SessionState = "Initial",
                    .Nonce = "",
                    .Client = {.SessionID = "", .CommonName = "alice", .CID = cid, .KID = 0, .UsernameIsDefined = 0}};
    httpserver::BufferedResponse start;
    client->OAuth2Start(start, get("http://127.0.0.1:9000/oauth2/start?state=" +
                                   httpclient::QueryEscape(client->EncryptState(st).value())));
    std::string cookies;
    for (const auto& c : start.Headers().Values("Set-Cookie")) {
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    }
    fprintf(p.toChild, "%s\n", start.Headers().Get("Location").c_str());
    fflush(p.toChild);
    httpserver::Request cb = get(readLine(p.fromChild));
    cb.header.Add("Cookie", cookies);
    httpserver::BufferedResponse done;
    client->OAuth2Callback(done, cb);
    if (done.Status() != 200 || !storage->Get(Context::Background(), std::to_string(cid))) {
      bs.SkipWithError("login refused or nothing stored");
      return;
    }
  }

  double wall = 0;
  for (auto _ : bs) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = processCPU();
    fprintf(p.toChild, "reauth %u 1\n", kClients);
    fflush(p.toChild);
    std::string result = readLine(p.fromChild);
    double c1 = processCPU();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    bs.SetIterationTime((c1 - c0) / kClients);
    if (result != "ok") {
      bs.SkipWithError(("re-authentication failed: " + result).c_str());
      break;
    }
  }
  bs.counters["reauths_per_s"] =
      benchmark::Counter(static_cast<double>(bs.iterations()) * kClients / (wall > 0 ? wall : 1));
  cancel();
  ovpn->Shutdown(Context::Background());
  // Connect returns once its workers are gone; they use the oauth2 client,
  // which must outlive them.
  conn.join();
}
BENCHMARK(BM_SilentReauth)
    ->ArgName("redis")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

// ---------------------------------------------------------------------------

struct TokenFixture {
  jose::PrivateKey key = jose::PrivateKey::Generate(jose::Algorithm::RS256).value();
  std::unique_ptr<testsupport::HTTPServer> jwks;
  std::unique_ptr<oidc::IDTokenVerifier> verifier;
  std::string token;
  std::string input;
  std::string signature;

  // Serves the public key as a one-key set from a local HTTP server and points the verifier at it.
  // The key id "k1" appears both in the set and in the token's header, so the two belong together.
  TokenFixture() {
    jose::PublicKey pub = key.Public("k1", jose::Algorithm::RS256);
    std::string set = R"({"keys":[)" + boost::json::serialize(pub.ToJWK()) + "]}";
    // Captures the set by value, since requests arrive after the constructor's local variables are
    // gone.
    jwks = std::make_unique<testsupport::HTTPServer>([set](const testsupport::ServerRequest&) {
      testsupport::ServerResponse r;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = set;
      return r;
    });
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    auto keys = std::make_shared<oidc::RemoteKeySet>(utils::NewHTTPClient(settings), jwks->URL("/jwks"));
    // The issuer, audience and algorithm given here are the ones the token below is made with.
    verifier = std::make_unique<oidc::IDTokenVerifier>(keys, "https://idp.example.com", "lantora",
                                                       std::vector<std::string>{"RS256"});
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Doubled braces are fmt's escape for literal ones. The token expires 3600 seconds after it is
    // made, so the runs have to finish within the hour.
    std::string claims = fmt::format(
        R"({{"iss":"https://idp.example.com","sub":"4f1c2d8e-7a3b-4c5d-9e6f-0a1b2c3d4e5f","aud":"lantora",)"
        R"("exp":{},"iat":{},"nonce":"kX9vQ2mT7pL4rN8sW1yZ3bC6dF0gH5jK","sid":"0c6f1e2d-3b4a",)"
        R"("email":"alice@example.com","preferred_username":"alice","groups":["vpn-users","engineering"]}})",
        now.count() + 3600, now.count());
    token = jose::SignCompact(jose::Algorithm::RS256, key, claims, "k1", {{"typ", "JWT"}}).value();
    // Splits the token once, so the raw benchmark checks the same bytes and signature without
    // paying for the parse.
    auto jws = jose::JWS::Parse(token).value();
    input = jws.SigningInput();
    signature = jws.Signature();
  }
};

// Built on the first call, which comes from a benchmark and so after the fork in main.
TokenFixture& tokens() {
  static TokenFixture f;
  return f;
}

void BM_IDTokenVerify(benchmark::State& bs) {
  auto& f = tokens();
  const std::optional<std::string> nonce = "kX9vQ2mT7pL4rN8sW1yZ3bC6dF0gH5jK";
  // One verification before the loop shows that the token is accepted and lets the key set be
  // fetched outside the timing.
  if (!f.verifier->Verify(Context::Background(), f.token, nonce)) {
    bs.SkipWithError("token does not verify");
    return;
  }
  for (auto _ : bs) {
    auto claims = f.verifier->Verify(Context::Background(), f.token, nonce);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_IDTokenVerify)->Unit(benchmark::kMicrosecond);

void BM_RawOpenSSLVerify(benchmark::State& bs) {
  auto& f = tokens();
  EVP_PKEY* pkey = f.key.Public().Native();
  for (auto _ : bs) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    int ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                              reinterpret_cast<const unsigned char*>(f.input.data()), f.input.size());
    EVP_MD_CTX_free(md);
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
    // other errors, so anything but 1 is a failure.
    if (ok != 1) bs.SkipWithError("raw verify failed");
  }
}
BENCHMARK(BM_RawOpenSSLVerify)->Unit(benchmark::kMicrosecond);

// Collects the mean time of each benchmark for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      // Manual time is already process CPU; the others compare by CPU time,
      // which a busy machine disturbs less than wall time.
      // The memory back-end's figure is the one with a goal.
      if (r.run_name.function_name == "BM_SilentReauth" && r.run_name.args != "redis:0") continue;
      gMeans[r.run_name.function_name] =
          r.run_name.function_name == "BM_LoginCallback" || r.run_name.function_name == "BM_SilentReauth"
              ? r.GetAdjustedRealTime()
              : r.GetAdjustedCPUTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Fork before any thread exists.
  peers() = startPeers();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (gMeans.count("BM_IDTokenVerify") != 0 && gMeans.count("BM_RawOpenSSLVerify") != 0) {
    std::printf("ID-token verification / raw OpenSSL: %.2fx (goal <= 1.2x)\n",
                gMeans["BM_IDTokenVerify"] / gMeans["BM_RawOpenSSLVerify"]);
  }
  if (gMeans.count("BM_LoginCallback") != 0) {
    std::printf(
        "daemon CPU per login: %.0f us (goal < 1000 us); %.1fx the raw signature check\n", gMeans["BM_LoginCallback"],
        gMeans.count("BM_RawOpenSSLVerify") != 0 ? gMeans["BM_LoginCallback"] / gMeans["BM_RawOpenSSLVerify"] : 0.0);
  }
  if (gMeans.count("BM_SilentReauth") != 0) {
    std::printf("daemon CPU per silent re-authentication: %.0f us (goal < 500 us)\n", gMeans["BM_SilentReauth"]);
  }
  fclose(peers().toChild);
  int status = 0;
  waitpid(peers().pid, &status, 0);
  return 0;
}
