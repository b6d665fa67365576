// The whole lantora process against the fake OpenVPN and the in-process
// OpenID provider: time from exec to a ready "/ready", resident memory at
// rest, and resident memory after 10,000 browser logins (each leaves a
// registered session, and a stored record where the login keeps one).
//
// Anchors measured in the same run: exec of the same binary with --version
// (loader, static initialisers, exit) and one discovery fetch from the
// provider over a fresh connection (the part of start-up spent at the
// provider, which the ready figure excludes). The heap that 10,000 stored
// records and 10,000 registry entries take is measured in this process too.
//
// Usage: process_bench [path to lantora] [logins]
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/sessionregistry/registry.h"
#include "internal/tokenstorage/storage.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

extern char** environ;

namespace {

using namespace lantora;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace httpclient = platform::httpclient;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with its output in a file; the environment without the
// caller's LANTORA_ variables (the daemon refuses unknown ones).
class Child {
 public:
  Child(const std::string& binary, std::vector<std::string> args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 8) != "LANTORA_") env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (!exited_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0 && !exited_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
};

// Resident set size in MB, from /proc.
double residentMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One figure of the process's smaps_rollup in MB: "Anonymous:" is the part
// of the resident set that is the process's own (the rest is file-backed:
// the executable and shared libraries, shared with other processes), "Pss:"
// its proportional share (shared pages divided among their users).
double rollupMB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}
double anonymousMB(pid_t pid) { return rollupMB(pid, "Anonymous:"); }

// One "GET /ready" over a new connection: true on 200.
bool readyOnce(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string_view req = "GET /ready HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[32] = {};
      ssize_t n = read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  close(fd);
  return ok;
}

std::string connectEvent(uint64_t cid) {
  return fmt::format(
      ">CLIENT:CONNECT,{0},1\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,untrusted_port=51000\r\n"
      ">CLIENT:ENV,common_name=client{0}\r\n>CLIENT:ENV,session_id=sess{0}\r\n"
      ">CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n",
      cid);
}

std::shared_ptr<httpclient::Transport> newBrowser() {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  return httpclient::NewCurlTransport(settings);
}

// The browser's part of one login: start, the provider, the callback.
bool signIn(httpclient::Transport& browser, testsupport::OIDCProvider& idp, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  auto start = browser.RoundTrip(Context::Background(), req, {});
  if (!start || start->status != 302) return false;
  std::string cookies;
  for (const auto& c : start->headers.Values("Set-Cookie")) {
    cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
  }
  httpclient::Request back;
  back.url = idp.Authorize(start->headers.Get("Location").value_or(""));
  back.headers.Add("Cookie", cookies);
  auto done = browser.RoundTrip(Context::Background(), back, {});
  return done && done->status == 200;
}

// Heap in use of this process (glibc's arena accounting), in bytes.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap of n stored records (value about the size of a stored refresh
// record) and of n registered sessions, measured here.
std::pair<double, double> stateHeapMB(size_t n) {
  malloc_trim(0);
  size_t before = heapInUse();
  auto data = std::make_shared<tokenstorage::DataMap>();
  {
    auto store = tokenstorage::NewInMemoryWithGC("0123456789abcdef0123456789abcdef", 24h, 0s);
    if (!store || !(*store)->SetStorage(data)) return {0, 0};
    std::string value(400, 'r');
    for (size_t i = 0; i < n; ++i) {
      (void)(*store)->Set(Context::Background(), fmt::format("cid-{}", i), value);
    }
  }
  double records = static_cast<double>(heapInUse() - before) / (1024.0 * 1024.0);
  before = heapInUse();
  sessionregistry::Registry registry;
  for (size_t i = 0; i < n; ++i) {
    sessionregistry::Entry e;
    e.AuthenticatedAt = sessionregistry::Clock::now();
    e.Identity = {"https://idp.example.com", fmt::format("subject-{}", i), fmt::format("sid-{}", i),
                  fmt::format("user{}@example.com", i)};
    e.OpenVPNSessionID = fmt::format("session-id-{:024}", i);
    e.Username = fmt::format("user{}", i);
    e.CID = i;
    registry.Add(std::move(e));
  }
  double sessions = static_cast<double>(heapInUse() - before) / (1024.0 * 1024.0);
  return {records, sessions};
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 && argv[1][0] != 0 ? argv[1] : LANTORA_BINARY;
  size_t logins = argc > 2 ? std::stoul(argv[2]) : 10000;
  constexpr int kStarts = 15;

  testsupport::OIDCProvider idp;
  testsupport::ManagementPeer::Options peerOptions;
  peerOptions.history = false;
  auto peer = testsupport::ManagementPeer::Start(peerOptions);
  if (!peer) {
    fmt::print(stderr, "management peer: {}\n", peer.error().Text());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("lantora-process-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  uint16_t port = freePort();
  std::string config = (dir / "config.yaml").string();
  std::string log = (dir / "lantora.log").string();
  std::ofstream(config) << fmt::format(
      "http:\n  baseurl: http://127.0.0.1:{0}/\n  listen: 127.0.0.1:{0}\n"
      "  secret: 0123456789abcdef0123456789abcdef\n"
      "log:\n  format: json\n  level: warn\n"
      "oauth2:\n  issuer: {1}\n  client:\n    id: {2}\n    secret: \"{3}\"\n"
      "  refresh:\n    enabled: true\n    secret: 0123456789abcdef0123456789abcdef\n"
      "openvpn:\n  addr: {4}\n",
      port, idp.Issuer(), idp.Options().client_id, idp.Options().client_secret, (*peer)->Address());

  // Anchors.
  std::vector<double> execTimes, discoveryTimes;
  for (int i = 0; i < kStarts; ++i) {
    auto t0 = SteadyClock::now();
    Child version(binary, {"--version"}, "/dev/null");
    (void)version.Wait(10s);
    execTimes.push_back(ms(SteadyClock::now() - t0));
    auto browser = newBrowser();
    httpclient::Request req;
    req.url = idp.URL("/.well-known/openid-configuration");
    t0 = SteadyClock::now();
    auto resp = browser->RoundTrip(Context::Background(), req, {});
    if (resp && resp->status == 200) discoveryTimes.push_back(ms(SteadyClock::now() - t0));
  }

  // Start to ready, again and again.
  std::vector<double> readyTimes;
  double restMB = 0;
  std::unique_ptr<Child> daemon;
  for (int i = 0; i < kStarts; ++i) {
    daemon.reset();
    auto t0 = SteadyClock::now();
    daemon = std::make_unique<Child>(binary, std::vector<std::string>{"--config=" + config}, log);
    bool ready = false;
    while (!ready && SteadyClock::now() - t0 < 20s) {
      ready = readyOnce(port);
      // Between probes only: nothing else tells that the daemon is ready.
      if (!ready) std::this_thread::sleep_for(500us);
    }
    if (!ready) {
      fmt::print(stderr, "lantora never became ready; see {}\n", log);
      return 1;
    }
    readyTimes.push_back(ms(SteadyClock::now() - t0));
    if (i + 1 < kStarts) {
      kill(daemon->Pid(), SIGTERM);
      if (daemon->Wait(20s) != 0) {
        fmt::print(stderr, "lantora did not stop cleanly; see {}\n", log);
        return 1;
      }
      // The peer serves one client at a time: the next start needs it free.
      (void)(*peer)->WaitForDisconnect(10s);
    }
  }
  // At rest: ready, no client, a moment for start-up's transient buffers.
  std::this_thread::sleep_for(1s);
  restMB = residentMB(daemon->Pid());
  double restAnonMB = anonymousMB(daemon->Pid());
  double restPssMB = rollupMB(daemon->Pid(), "Pss:");
  if (const char* dump = std::getenv("BENCH_SMAPS")) {
    // Where the resident set lies, mapping by mapping (/proc sizes read 0,
    // so the file is streamed rather than copied).
    std::ofstream(dump) << std::ifstream("/proc/" + std::to_string(daemon->Pid()) + "/smaps").rdbuf();
  }

  // Logins: the peer hands each login URL to a browser thread and counts
  // the admissions; at most kOutstanding logins are under way at once.
  constexpr size_t kOutstanding = 32;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> urls;
  size_t admitted = 0, failed = 0;
  (*peer)->On("client-pending-auth", [&](std::string_view cmd) {
    size_t from = cmd.find("WEB_AUTH::");
    if (from != std::string_view::npos) {
      from += 10;
      std::lock_guard lock(mu);
      urls.emplace_back(cmd.substr(from, cmd.find('"', from) - from));
      cv.notify_all();
    }
    return testsupport::ManagementPeer::Reply{"SUCCESS: client-pending-auth command succeeded"};
  });
  (*peer)->On("client-auth", [&](std::string_view) {
    std::lock_guard lock(mu);
    ++admitted;
    cv.notify_all();
    return testsupport::ManagementPeer::Reply{"SUCCESS: client-auth command succeeded"};
  });
  bool done = false;
  std::vector<std::thread> browsers;
  for (int t = 0; t < 4; ++t) {
    browsers.emplace_back([&] {
      auto browser = newBrowser();
      for (;;) {
        std::string url;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || !urls.empty(); });
          if (urls.empty()) return;
          url = std::move(urls.front());
          urls.pop_front();
        }
        if (!signIn(*browser, idp, url)) {
          std::lock_guard lock(mu);
          ++failed;
          cv.notify_all();
        }
      }
    });
  }
  auto loginStart = SteadyClock::now();
  bool stalled = false;
  for (size_t cid = 1; cid <= logins && !stalled; ++cid) {
    std::unique_lock lock(mu);
    stalled = !cv.wait_for(lock, 30s, [&] { return cid - 1 - admitted - failed < kOutstanding; });
    lock.unlock();
    if (!stalled) stalled = !(*peer)->Send(connectEvent(cid));
  }
  {
    std::unique_lock lock(mu);
    stalled = stalled || !cv.wait_for(lock, 60s, [&] { return admitted + failed >= logins; });
    done = true;
    cv.notify_all();
  }
  for (auto& b : browsers) b.join();
  double loginSeconds = std::chrono::duration<double>(SteadyClock::now() - loginStart).count();
  std::this_thread::sleep_for(1s);
  double loadedMB = residentMB(daemon->Pid());
  double loadedAnonMB = anonymousMB(daemon->Pid());
  kill(daemon->Pid(), SIGTERM);
  auto status = daemon->Wait(30s);

  auto [recordsMB, sessionsMB] = stateHeapMB(logins);

  double discovery = median(discoveryTimes);
  fmt::print("exec of lantora --version (anchor)      median {:.1f} ms\n", median(execTimes));
  fmt::print("provider discovery fetch (anchor)       median {:.2f} ms\n", discovery);
  fmt::print("start to ready                          median {:.1f} ms, p90 {:.1f} ms ({} starts)\n",
             median(readyTimes), percentile(readyTimes, 0.9), kStarts);
  fmt::print("start to ready without discovery        median {:.1f} ms (goal < 100 ms)\n",
             median(readyTimes) - discovery);
  fmt::print(
      "resident memory at rest                 {:.1f} MB, {:.1f} MB of it anonymous (goal < 15 MB); "
      "proportional share {:.1f} MB\n",
      restMB, restAnonMB, restPssMB);
  fmt::print("logins                                  {} admitted, {} failed in {:.1f} s ({:.0f}/s){}\n", admitted,
             failed, loginSeconds, static_cast<double>(admitted) / loginSeconds, stalled ? " (stalled)" : "");
  fmt::print("resident memory after {} logins      {:.1f} MB, {:.1f} MB of it anonymous\n", logins, loadedMB,
             loadedAnonMB);
  fmt::print("heap of {} stored records / sessions {:.2f} MB / {:.2f} MB (in this process)\n", logins, recordsMB,
             sessionsMB);
  fmt::print("exit status after SIGTERM               {}\n", status ? std::to_string(*status) : "none");
  std::filesystem::remove_all(dir);
  return stalled || failed > 0 ? 1 : 0;
}
