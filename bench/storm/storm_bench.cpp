// A storm of silent re-authentications: N clients send REAUTH at once (as
// after an OpenVPN restart) to a daemon whose provider answers each refresh
// grant after a set latency. Measured from outside, against two anchors of the
// same run: the provider alone at oauth2.max-concurrent-requests concurrency
// for N requests, and N management round trips with a peer that answers at
// once. Prints one Markdown row per latency.
//
//   storm_bench [N] [latency-ms ...]     (defaults: 10000 0 50 200)
//   storm_bench callbacks [N] [latency-ms ...]   (defaults: 2000 0 50 200)
// The second storms the HTTP listener with N browser callbacks fired within
// about a second, probes /oauth2/start, /ready and an asset meanwhile, and
// reports the daemon's CPU per login: the provider runs in a child process,
// and the load generator's side of as many requests, measured with the
// anchor, is taken off.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"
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

// Passes the oauth2 client's decisions on to the management client. It breaks the circle in
// construction: the openvpn client is built first, this adapter around it goes into
// oauth2::Client::New, and SetOAuth2Client then closes the loop.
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

// The daemon's oauth2 client and the load generators all get their HTTP client here, so storm and
// anchors pay for the same kind of client.
httpclient::Client Plain() {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  return utils::NewHTTPClient(settings);
}

// One reauthentication event as OpenVPN's management interface prints it: the header with client
// and key id, the environment, and END to close the block. Reauth(7) starts with
// ">CLIENT:REAUTH,7,1". The cid has to be one under which RunStorm stored a refresh record.
std::string Reauth(uint64_t cid) {
  return ">CLIENT:REAUTH," + std::to_string(cid) +
         ",1\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,untrusted_port=51000\r\n"
         ">CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n";
}

// Times run from sending the burst to the last admission. The 60-second count is a double just for
// printing.
struct Storm {
  double seconds = 0;
  size_t admitted = 0;
  double admittedIn60s = 0;
};

// The daemon's side: management client and oauth2 client over a stored
// record per client, logging at info to a file.
Storm RunStorm(size_t n, std::chrono::milliseconds latency, size_t cap, int logFd) {
  // The stored tokens are invented strings such as "refresh-1", so the provider has to accept any
  // refresh token.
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
  // The same cap is the concurrency of ProviderAlone; with different values the ratio of the two
  // times would mean nothing.
  conf.OAuth2.MaxConcurrentRequests = static_cast<int64_t>(cap);
  conf.OpenVPN.AuthTokenUser = false;
  conf.OpenVPN.HandWindow = std::chrono::hours(1);  // measure every client, however late
  (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());

  log::Logger logger(log::Format::JSON, log::Level::Info, std::make_shared<log::FdSink>(logFd));
  // The order matters: ManagementSide needs the openvpn client, and the openvpn client must have
  // its oauth2 client before Connect runs and events arrive.
  auto openvpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
  std::shared_ptr<tokenstorage::Storage> storage = std::move(*tokenstorage::NewInMemory(kSecret, 8h));
  auto oauth2 = std::move(*oauth2::Client::New(
      Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN), Plain(), storage, *cipher,
      std::make_shared<oauth2::providers::generic::Provider>(conf), std::make_shared<ManagementSide>(openvpn)));
  openvpn->SetOAuth2Client(oauth2);
  // Every client gets its record before the burst, stored under its cid in decimal. All share the
  // subject of the provider's one user and differ in the refresh token.
  for (uint64_t cid = 1; cid <= n; ++cid) {
    oauth2::ProviderRefreshToken record;
    record.Identity.Subject = idp.Options().user.subject;
    record.RefreshToken = "refresh-" + std::to_string(cid);
    (void)storage->Set(Context::Background(), std::to_string(cid), *oauth2::EncodeProviderRefreshToken(record));
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Connect occupies its own thread until the context is cancelled, which leaves this thread free
  // to play OpenVPN's side through the peer.
  std::thread connect([&, ctx = ctx] { (void)openvpn->Connect(ctx); });
  (void)peer->WaitForClient(10s);
  // The burst must wait until the daemon is ready, and the version command has to be taken off
  // first, or the loop below would count it as a client's answer.
  auto [ready, readyCancel] = WithTimeout(Context::Background(), 10s);
  (void)openvpn->WaitReady(ready);
  (void)peer->NextCommand(5s);  // version

  // Built completely before the clock starts, so that all events go out in one send and assembling
  // them costs no measured time.
  std::string burst;
  for (uint64_t cid = 1; cid <= n; ++cid) burst += Reauth(cid);
  const auto start = std::chrono::steady_clock::now();
  peer->Send(burst);
  Storm out;
  // Counts every command as an answer, whether it admits the client or not, so denied clients also
  // bring the loop to its end.
  size_t answered = 0;
  auto last = start;
  while (answered < n) {
    // The storm is over once nothing more comes for longer than an event may take.
    auto got = peer->TakeCommands(1, 35s);
    if (got.empty()) break;
    for (const auto& c : got) {
      ++answered;
      // The prefix matches both client-auth and client-auth-nt.
      if (!c.command.starts_with("client-auth")) continue;
      ++out.admitted;
      // This is the time the peer noted for the command, not the moment this loop got to it.
      last = c.at;
      if (c.at - start <= 60s) ++out.admittedIn60s;
    }
  }
  // Ends at the last admission, so a final 35 s of silence is not part of the result. If nobody
  // was admitted, last is still start and the time is 0.
  out.seconds = Seconds(last - start).count();
  // Connect returns on the cancel, so joining before it would hang. The join must also come before
  // the locals that the thread refers to go away.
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
      // The threads draw from one counter, so n requests are sent in total and a slow thread
      // doesn't hold back the others. Each thread draws one number too many and stops on it.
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
  // Just errors are logged, and into memory, so writing the log is not part of the round trips.
  log::Logger logger(log::Format::JSON, log::Level::Error, std::make_shared<log::StringSink>());
  auto openvpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread connect([&, ctx = ctx] { (void)openvpn->Connect(ctx); });
  auto [ready, readyCancel] = WithTimeout(Context::Background(), 10s);
  (void)openvpn->WaitReady(ready);
  // The clock starts after the connection is ready, so connecting and the greeting are left out.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 1; i <= n; ++i)
    (void)openvpn->SendCommand(Context::Background(), fmt::format("client-auth-nt {} 1", i));
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  cancel();
  connect.join();
  return took;
}

// The provider of the callback storms runs in a child process, so that the
// CPU this process uses is the daemon's and the load generator's alone. One
// request line, one answer line: "A <authorization URL>" gives the redirect
// back, "L <ms>" sets the token endpoint's latency.
class ChildProvider {
 public:
  // Forks, so it has to be constructed before the process starts threads: the child gets a copy of
  // the calling thread alone, and a lock held by another would stay locked there. CallbacksMain
  // therefore creates it first. The parent writes to `down` and reads from `up`.
  ChildProvider() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      // The child never returns from this branch. It leaves with _exit, so it neither runs the
      // parent's exit handlers nor flushes copies of the parent's buffered output.
      Serve(::fdopen(down[0], "r"), ::fdopen(up[1], "w"));
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = ::fdopen(down[1], "w");
    from_ = ::fdopen(up[0], "r");
    // The child sends its issuer unasked as its first line. Reading it here blocks until the
    // provider is up and keeps later answers in step with their requests.
    issuer_ = Line();
  }
  // Q is neither A nor L, so Serve leaves its loop and the child exits; waitpid then collects it
  // so that no zombie remains.
  ~ChildProvider() {
    std::fprintf(to_, "Q\n");
    std::fflush(to_);
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& Issuer() const { return issuer_; }
  std::string Authorize(const std::string& url) { return Ask("A " + url); }
  // Waits for the empty answer line, so the new latency is in force before the caller sends its
  // next token request.
  void SetLatency(std::chrono::milliseconds latency) { (void)Ask("L " + std::to_string(latency.count())); }

 private:
  static void Serve(FILE* in, FILE* out) {
    ::prctl(PR_SET_NAME, "provider");  // its threads inherit it: profiles tell them apart
    testsupport::OIDCProviderOptions po;
    po.accept_any_refresh_token = true;
    testsupport::OIDCProvider idp(po);
    std::fprintf(out, "%s\n", idp.Issuer().c_str());
    std::fflush(out);
    char* line = nullptr;
    size_t cap = 0;
    // getline reuses and grows one buffer, which is freed once after the loop. End of input ends
    // the loop too, so the child stops if the parent's end of the pipe closes.
    for (ssize_t got; (got = ::getline(&line, &cap, in)) > 0;) {
      std::string request(line, static_cast<size_t>(got));
      while (!request.empty() && request.back() == '\n') request.pop_back();
      std::string answer;
      if (request.starts_with("A ")) {
        answer = idp.Authorize(request.substr(2));
      } else if (request.starts_with("L ")) {
        // A fresh fault set replaces the previous one, so latencies don't add up between storms.
        testsupport::OIDCFaults faults;
        faults.delay = std::chrono::milliseconds(std::stoi(request.substr(2)));
        faults.slow_path = "/token";
        idp.SetFaults(faults);
      } else {
        break;
      }
      std::fprintf(out, "%s\n", answer.c_str());
      std::fflush(out);
    }
    std::free(line);
  }
  // Requests and answers are matched by their order alone and nothing is locked, so one thread at
  // a time may talk to the child. The flush is required: a pipe is fully buffered, and both sides
  // would otherwise wait for each other.
  std::string Ask(const std::string& request) {
    std::fprintf(to_, "%s\n", request.c_str());
    std::fflush(to_);
    return Line();
  }
  // Returns the line without its newline. The end of the stream also gives an empty string, which
  // looks the same as the empty answer to L.
  std::string Line() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got = ::getline(&line, &cap, from_);
    std::string out = got > 0 ? std::string(line, static_cast<size_t>(got)) : std::string();
    std::free(line);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string issuer_;
};

// N token requests to a provider at `concurrency`, paced over one second;
// the time they took.
double TokenRequests(const std::string& tokenURL, size_t n, size_t concurrency) {
  // Used just for the default client id and secret, which are also those of the child's provider.
  testsupport::OIDCProviderOptions po;
  auto client = Plain();
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        // Request i has a fixed slot: with n = 2000, i = 1 is due after 500 µs and i = 1999 after
        // 999500 µs. If all threads are busy when a slot passes, sleep_until returns at once and
        // the request goes out late.
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / n));
        std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                                 {"refresh_token", "r"},
                                                                 {"client_id", po.client_id},
                                                                 {"client_secret", po.client_secret}};
        (void)client.Do(Context::Background(), httpclient::NewFormPost(tokenURL, form));
      }
    });
  }
  for (auto& t : threads) t.join();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// User and system time of all threads of this process, in seconds. The provider child is not
// included, which is the reason it is a process of its own.
double ProcessCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. With 150 values and p = 0.99 the index
// is 148.5 cut to 148; the clamp keeps p = 1 inside the vector. No values give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The load generator's connections sending the callbacks.
constexpr size_t kSenders = 200;

// The three p99 fields are in milliseconds and stay 0 without probes. `probes` counts rounds, and
// each round requests all three routes once.
struct CallbackStorm {
  double seconds = 0;
  size_t admitted = 0;
  double cpu = 0;  // process CPU during the storm
  double p99Start = 0, p99Ready = 0, p99Asset = 0;
  size_t probes = 0;
};

// The provider alone for the anchor: N requests to its token endpoint at
// `concurrency`, and the CPU they took here (the load generator's side).
std::pair<double, double> ProviderAloneWithCPU(ChildProvider& idp, size_t n, size_t concurrency) {
  double c0 = ProcessCPU();
  double took = TokenRequests(idp.Issuer() + "/token", n, concurrency);
  return {took, ProcessCPU() - c0};
}

// Builds the whole daemon in this process, prepares n logins up to the callback, then fires the
// callbacks while this thread collects the answers at the management peer. A login counts as done
// when its client-auth command arrives there, not when the browser's response does.
CallbackStorm RunCallbacks(ChildProvider& idp, size_t n, size_t cap, int logFd, bool logToFile, bool probes,
                           size_t sendersCount = kSenders) {
  const testsupport::OIDCProviderOptions po;
  testsupport::ManagementPeer::Options mo;
  mo.history = false;
  auto peer = std::move(*testsupport::ManagementPeer::Start(mo));

  auto conf = config::Default();
  (void)conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/");
  // Port 0 lets the system choose a free port, so the base URL above doesn't name the real
  // listener. WaitAddr returns the actual address, and the callbacks are rewritten to it.
  conf.HTTP.Listen = "127.0.0.1:0";
  conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
  (void)conf.OAuth2.Issuer.UnmarshalText(idp.Issuer());
  conf.OAuth2.Client.ID = po.client_id;
  conf.OAuth2.Client.Secret = config::types::Secret(po.client_secret);
  conf.OAuth2.MaxConcurrentRequests = static_cast<int64_t>(cap);
  conf.OpenVPN.AuthTokenUser = false;
  (void)conf.OpenVPN.Addr.UnmarshalText(peer->Address());

  log::Logger logger = logToFile
                           ? log::Logger(log::Format::JSON, log::Level::Info, std::make_shared<log::FdSink>(logFd))
                           : log::Logger();
  auto openvpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
  auto cipher = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
  // No token storage is passed here: these logins come through the browser and don't use stored
  // refresh records.
  auto oauth2 = std::move(*oauth2::Client::New(
      Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN), Plain(), nullptr, *cipher,
      std::make_shared<oauth2::providers::generic::Provider>(conf), std::make_shared<ManagementSide>(openvpn)));
  openvpn->SetOAuth2Client(oauth2);
  auto router = httphandler::New(conf, oauth2, {[openvpn] { return openvpn->Ready(); }});
  auto server = httpserver::NewHTTPServer("server", logger, router, conf.HTTP);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread connect([&, ctx = ctx] { (void)openvpn->Connect(ctx); });
  // Listen and Connect each block until the shared context is cancelled, so both need a thread.
  // The waits that follow make sure that both sides are up before any login is prepared.
  std::thread listen([&, ctx = ctx] { (void)server->Listen(ctx); });
  const std::string addr = "http://" + server->WaitAddr(10s);
  auto [ready, readyCancel] = WithTimeout(Context::Background(), 10s);
  (void)openvpn->WaitReady(ready);
  (void)peer->NextCommand(5s);  // version

  // Each login up to the provider's redirect back, in advance.
  struct Login {
    std::string callback;
    std::string cookies;
  };
  std::vector<Login> logins;
  std::string probeState;
  // Preparing the logins in advance keeps their cost out of the storm's time and CPU, both of
  // which are first read further down.
  for (uint64_t cid = 1; cid <= n; ++cid) {
    state::State st{.IPAddr = "127.0.0.1", .IPPort = "51000", .SessionState = "Initial", .Nonce = "", .Client = {}};
    st.Client = {.SessionID = "", .CommonName = "alice", .CID = cid, .KID = 1, .UsernameIsDefined = 0};
    std::string raw = *oauth2->EncryptState(st);
    // The probes of /oauth2/start use the first login's state again and again.
    if (cid == 1) probeState = raw;
    // The start handler is called directly with a buffered response, so this step doesn't pass
    // through the listener.
    httpserver::Request start;
    start.method = "GET";
    start.target = "/oauth2/start?state=" + httpclient::QueryEscape(raw);
    (void)httpserver::ParseTarget(start.target, start);
    start.remoteAddr = "127.0.0.1:51000";
    httpserver::BufferedResponse w;
    oauth2->OAuth2Start(w, start);
    Login l;
    // Turns the Set-Cookie headers into one Cookie header by cutting each at its first semicolon:
    // "a=1; Path=/" and "b=2; HttpOnly" become "a=1; b=2".
    for (const auto& c : w.Headers().Values("Set-Cookie"))
      l.cookies += (l.cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    std::string back = idp.Authorize(w.Headers().Get("Location"));
    // Keeps the path and query of the redirect and puts the listener's address in front, because
    // the redirect names the base URL's port 9000. A redirect without that path would make substr
    // throw.
    l.callback = addr + back.substr(back.find("/oauth2/callback"));
    logins.push_back(std::move(l));
  }
  // Probes of the quick routes while the storm runs.
  std::atomic<bool> probing{probes};
  // Written by the probe thread alone and read after it has been joined, so they need no lock.
  std::vector<double> startLat, readyLat, assetLat;
  auto probeClient = Plain();
  std::thread probe([&] {
    auto timed = [&](const std::string& url, std::vector<double>& out) {
      auto t0 = std::chrono::steady_clock::now();
      httpclient::Request req{.method = "GET", .url = url, .headers = {}, .body = {}};
      // The same address as in the sealed state and in the prepared start requests.
      req.headers.Set("X-Forwarded-For", "127.0.0.1");
      (void)probeClient.Do(Context::Background(), std::move(req));
      out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    // With probes off the flag is false from the beginning and the thread ends at once. The probes
    // run one after another, with a 2 ms pause after each round.
    while (probing.load()) {
      timed(addr + "/ready", readyLat);
      timed(addr + "/assets/style.css", assetLat);
      timed(addr + "/oauth2/start?state=" + httpclient::QueryEscape(probeState), startLat);
      std::this_thread::sleep_for(2ms);
    }
  });

  std::atomic<size_t> next{0};
  CallbackStorm out;
  // Read after the setup, so creating the daemon and sealing the states are not charged to the
  // logins.
  const double c0 = ProcessCPU();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  auto client = Plain();
  // Each sender waits for its response before it takes the next callback, so sendersCount limits
  // the open requests. With one sender the logins run one at a time.
  for (size_t t = 0; t < sendersCount; ++t) {
    senders.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        // Spread over the first second.
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / n));
        httpclient::Request req{.method = "GET", .url = logins[i].callback, .headers = {}, .body = {}};
        req.headers.Set("Cookie", logins[i].cookies);
        (void)client.Do(Context::Background(), std::move(req));
      }
    });
  }
  size_t answered = 0;
  auto last = start;
  while (answered < n) {
    // Ends after n answers or 35 s without one, so callbacks that never lead to a command can't
    // block the run.
    auto got = peer->TakeCommands(1, 35s);
    if (got.empty()) break;
    for (const auto& c : got) {
      ++answered;
      if (!c.command.starts_with("client-auth")) continue;
      ++out.admitted;
      last = c.at;
    }
  }
  // The CPU is read after the join so that it covers the last responses, which may still be on
  // their way when the peer already has every command.
  for (auto& t : senders) t.join();
  out.cpu = ProcessCPU() - c0;
  out.seconds = Seconds(last - start).count();
  // The flag must be cleared before the join, as the probe loop has no other end. After the join
  // its vectors can be read.
  probing = false;
  probe.join();
  out.p99Start = Percentile(startLat, 0.99);
  out.p99Ready = Percentile(readyLat, 0.99);
  out.p99Asset = Percentile(assetLat, 0.99);
  out.probes = readyLat.size();
  // One cancel ends both Listen and Connect; the joins keep the server and the clients alive until
  // the threads have let go of them.
  cancel();
  listen.join();
  connect.join();
  return out;
}

// Runs per latency the two provider anchors first and then the storm. The management anchor
// doesn't depend on the latency and is measured once.
int CallbacksMain(size_t n, std::vector<int> latencies, size_t cap, int logFd) {
  ChildProvider idp;
  const double management = ManagementAlone(n);
  std::printf(
      "| storm | provider latency | all admitted | rate | provider alone at %zu | %zu management round trips | ratio "
      "to the larger | p99 /oauth2/start, /ready, asset (probes) | daemon CPU per login |\n"
      "|---|---|---|---|---|---|---|---|---|\n",
      cap, n);
  for (int ms : latencies) {
    idp.SetLatency(std::chrono::milliseconds(ms));
    auto [provider, anchorCPU] = ProviderAloneWithCPU(idp, n, cap);
    (void)anchorCPU;
    // What the load generator itself costs here: as many requests from as
    // many senders, to the provider alone.
    auto [senders, providerCPU] = ProviderAloneWithCPU(idp, n, kSenders);
    (void)senders;
    // The CPU figure comes from the storm without a provider latency, and
    // without the probes, whose requests would count.
    CallbackStorm s = RunCallbacks(idp, n, cap, logFd, true, ms != 0);
    // The senders' cost is subtracted before dividing by the logins: 3 s in the storm less 1 s for
    // the same number of bare requests, over 2000 logins, is 1000 µs each. Storms with a latency
    // show a dash, because their probes use CPU too.
    std::string cpu =
        ms != 0 ? std::string("—") : fmt::format("{:.0f} µs (info log to a file)", (s.cpu - providerCPU) / n * 1e6);
    if (ms == 0) {
      // The same storm with a logger that discards; the difference from the figure before is what
      // the info log costs.
      CallbackStorm quiet = RunCallbacks(idp, n, cap, logFd, false, false);
      cpu += fmt::format("; {:.0f} µs with a logger that discards", (quiet.cpu - providerCPU) / n * 1e6);
      // One login at a time: the listener and the log without the storm.
      const size_t one = std::min<size_t>(n, 500);
      // The sequential runs need an anchor of their own with the same count and a single sender,
      // since kSenders threads would cost a different amount.
      auto [alone, oneCPU] = ProviderAloneWithCPU(idp, one, 1);
      (void)alone;
      CallbackStorm seq = RunCallbacks(idp, one, cap, logFd, true, false, 1);
      CallbackStorm seqQuiet = RunCallbacks(idp, one, cap, logFd, false, false, 1);
      cpu += fmt::format("; one login at a time: {:.0f} µs (info log to a file), {:.0f} µs (discarding logger)",
                         (seq.cpu - oneCPU) / one * 1e6, (seqQuiet.cpu - oneCPU) / one * 1e6);
    }
    // The ratio divides by the slower anchor, because a login needs both the provider and a
    // management command. The provider's time is paced over one second like the callbacks, so the
    // pacing is on both sides.
    std::printf(
        "| %zu browser callbacks in 1 s | %d ms | %.2f s (%zu admitted) | %.0f/s | %.2f s | %.2f s | %.2fx | %.1f, "
        "%.1f, %.1f ms (%zu) | %s |\n",
        n, ms, s.seconds, s.admitted, s.admitted / s.seconds, provider, management,
        s.seconds / std::max(provider, management), s.p99Start, s.p99Ready, s.p99Asset, s.probes, cpu.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace lantora

int main(int argc, char** argv) {
  using namespace lantora;
  const bool callbacks = argc > 1 && std::string(argv[1]) == "callbacks";
  // Index of the count, with the latencies after it: "callbacks 500 0" gives first = 2, n = 500
  // and the single latency 0. Latencies can't be given without a count before them.
  const int first = callbacks ? 2 : 1;
  size_t n = argc > first ? std::stoul(argv[first]) : (callbacks ? 2000 : 10000);
  std::vector<int> latencies;
  for (int i = first + 1; i < argc; ++i) latencies.push_back(std::stoi(argv[i]));
  if (latencies.empty()) latencies = {0, 50, 200};
  // Starts from the daemon's own default, so the storm shows what an unchanged configuration does;
  // the environment variable replaces it for daemon and anchors alike.
  size_t cap = config::Default().OAuth2.MaxConcurrentRequests;
  if (const char* env = std::getenv("STORM_MAX_CONCURRENT_REQUESTS")) cap = std::stoul(env);
  // Truncated once per start of the program. All storms of the run write through this one
  // descriptor, so their logs follow one another in the file.
  int logFd = ::open("/tmp/lantora-storm.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (callbacks) return CallbacksMain(n, latencies, cap, logFd);

  const double management = ManagementAlone(n);
  std::printf(
      "| storm | provider latency | all admitted | rate | admitted in 60 s | provider alone at %zu | %zu management "
      "round trips | ratio to the larger |\n|---|---|---|---|---|---|---|---|\n",
      cap, n);
  for (int ms : latencies) {
    auto latency = std::chrono::milliseconds(ms);
    const double provider = ProviderAlone(n, latency, cap);
    Storm s = RunStorm(n, latency, cap, logFd);
    // The storm can't be faster than the slower of its two parts. With 50 s for the provider and 1
    // s for the management side, a storm of 55 s gives 1.10x.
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
