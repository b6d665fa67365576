// The lantora binary as a whole: configuration file, management connection
// to a fake OpenVPN, and a browser login against an in-process OpenID
// provider, ending in "client-auth".
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/httpclient/curl_transport.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

extern char** environ;

namespace lantora {
namespace {

using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;

// A TCP socket bound to a port of 127.0.0.1 that the kernel chose; port
// receives it (-1 and port 0 when binding failed).
int bindLoopback(uint16_t& port) {
  port = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

uint16_t freePort() {
  uint16_t port = 0;
  int fd = bindLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  return port;
}

// The daemon as a child process whose standard output goes to a file.
class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& configFile, const std::string& logFile,
         std::vector<std::string> extraEnv = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string flag = "--config=" + configFile;
    char* argv[] = {const_cast<char*>(binary.c_str()), flag.data(), nullptr};
    // The daemon refuses unknown LANTORA_ variables, and the test runner sets
    // some of its own: the child gets the environment without them.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 8) != "LANTORA_") env.push_back(*e);
    }
    for (std::string& e : extraEnv) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Daemon() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  // The exit status once the process ended within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Through the process descriptor: never an unrelated process that took
  // the number after this one was reaped.
  void Signal(int sig) const { syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
};

// A file that does not exist yet reads as an empty string, which lets waitForLog poll before the
// daemon has written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A self-signed EC certificate for CN=<cn> and its key as PEM files.
void writeCertificate(const std::string& certFile, const std::string& keyFile, const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + cn).c_str());
  if (cn == "127.0.0.1") {
    X509_EXTENSION_free(san);
    san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  }
  ASSERT_NE(san, nullptr);
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = fopen(certFile.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Polls the readiness probe until it answers 200 or the deadline passes (the
// listener opens its socket on its own thread, after the management side).
bool waitReady(httpclient::Transport& t, const std::string& url, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    httpclient::Request req;
    req.url = url;
    auto resp = t.RoundTrip(Context::Background(), req, {});
    // A refused connection and a status other than 200 both mean "not yet" and are not test
    // failures.
    if (resp && resp->status == 200) return true;
    // Between attempts only: nothing else signals that the socket is open.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Open descriptors and threads of a running process, from /proc.
size_t descriptorCount(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
size_t threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Polls condition until it holds or the deadline passes (for states of
// another process, which signal nothing).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string connectEvent(uint64_t cid, uint64_t kid) {
  return fmt::format(
      ">CLIENT:CONNECT,{},{}\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n>CLIENT:ENV,untrusted_port=51000\r\n"
      ">CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n",
      cid, kid);
}

std::string reauthEvent(uint64_t cid, uint64_t kid) {
  std::string event = connectEvent(cid, kid);
  return event.replace(0, std::string_view(">CLIENT:CONNECT").size(), ">CLIENT:REAUTH");
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = testsupport::ManagementPeer::Start();
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
    dir_ = std::filesystem::temp_directory_path() / ("lantora-process-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    writeConfig();
  }
  // path: the path of http.baseurl; extra: more lines in the http section,
  // then top-level sections.
  void writeConfig(const std::string& httpExtra = "", const std::string& path = "/", const std::string& extra = "") {
    std::ofstream(dir_ / "config.yaml") << "http:\n"
                                        << "  baseurl: " << base_ << path << "\n"
                                        << "  listen: 127.0.0.1:" << port_ << "\n"
                                        << "  secret: 0123456789abcdef0123456789abcdef\n"
                                        << httpExtra << "log:\n  format: console\n  level: debug\n"
                                        << "oauth2:\n"
                                        << "  issuer: " << idp_.Issuer() << "\n"
                                        << "  client:\n    id: " << idp_.Options().client_id << "\n"
                                        << "    secret: \"" << idp_.Options().client_secret << "\"\n"
                                        << "  validate:\n    groups: [vpn-users]\n"
                                        << "  refresh:\n    enabled: true\n"
                                        << "    secret: 0123456789abcdef0123456789abcdef\n"
                                        << "openvpn:\n  addr: " << peer_->Address() << "\n"
                                        << extra;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits until the log holds text (the daemon writes it when the event
  // happened; the file is the only channel out of the process).
  bool waitForLog(std::string_view text, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string logs() const { return readFile(dir_ / "lantora.log"); }
  std::unique_ptr<Daemon> startDaemon(std::vector<std::string> extraEnv = {}) {
    const char* bin = std::getenv("LANTORA_BINARY");
    return std::make_unique<Daemon>(bin != nullptr ? bin : LANTORA_BINARY, dir_ / "config.yaml", dir_ / "lantora.log",
                                    std::move(extraEnv));
  }

  // The next command that starts with prefix, skipping others (the
  // handshake's, answers to earlier clients).
  std::optional<std::string> nextCommand(std::string_view prefix, std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto cmd = peer_->NextCommand(left);
      if (!cmd) return std::nullopt;
      if (cmd->starts_with(prefix)) return cmd;
    }
  }

  // Announces a connecting client and returns the login URL of its
  // "client-pending-auth" (empty when none came).
  std::string connectClient(uint64_t cid, uint64_t kid, std::chrono::milliseconds limit = 10000ms) {
    if (!peer_->Send(connectEvent(cid, kid))) return "";
    auto pending = nextCommand(fmt::format("client-pending-auth {} {} \"WEB_AUTH::", cid, kid), limit);
    if (!pending) return "";
    size_t from = pending->find("WEB_AUTH::") + 10;
    return pending->substr(from, pending->find('"', from) - from);
  }

  // The browser's part of a login: start, the provider, the callback.
  Result<httpclient::Response> signIn(const std::string& url) {
    auto browser = newBrowser();
    httpclient::Request req;
    req.url = url;
    auto start = browser->RoundTrip(Context::Background(), req, {});
    if (!start) return start;
    if (start->status != 302) return Fail("start answered {}", start->status);
    std::string cookies;
    for (const auto& c : start->headers.Values("Set-Cookie")) {
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    }
    httpclient::Request back;
    back.url = idp_.Authorize(start->headers.Get("Location").value_or(""));
    back.headers.Add("Cookie", cookies);
    return browser->RoundTrip(Context::Background(), back, {});
  }

  // A whole login of client cid/kid, ending in its "client-auth".
  ::testing::AssertionResult login(uint64_t cid, uint64_t kid, const std::string& base,
                                   std::chrono::milliseconds limit = 10000ms) {
    std::string url = connectClient(cid, kid, limit);
    if (url.empty()) return ::testing::AssertionFailure() << "no client-pending-auth for client " << cid;
    if (!url.starts_with(base + "oauth2/start?state=")) return ::testing::AssertionFailure() << "login URL " << url;
    auto done = signIn(url);
    if (!done) return ::testing::AssertionFailure() << "sign-in of client " << cid << ": " << done.error().Text();
    if (done->status != 200 || done->body.find("Access granted") == std::string::npos) {
      return ::testing::AssertionFailure() << "sign-in of client " << cid << " answered " << done->status;
    }
    if (!nextCommand(fmt::format("client-auth {} {}\r\n", cid, kid), limit)) {
      return ::testing::AssertionFailure() << "no client-auth for client " << cid;
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<httpclient::Transport> newBrowser() const {
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    settings.ca_file = caFile_;
    return httpclient::NewCurlTransport(settings);
  }

  // How many lines of the log hold text.
  size_t logCount(std::string_view text) const {
    std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

  // Waits for the n-th run and its listener (a reload keeps the management
  // connection, so runs are counted in the log). path: of http.baseurl.
  ::testing::AssertionResult waitForRun(int n, const std::string& path = "/") {
    if (!peer_->WaitForClient(20000ms)) return ::testing::AssertionFailure() << "lantora never connected";
    if (!eventually([&] { return logCount("lantora started with base url") >= size_t(n); }, 20000ms)) {
      return ::testing::AssertionFailure() << "run " << n << " never started";
    }
    if (!waitReady(*newBrowser(), base_ + path + "ready", 20s)) {
      return ::testing::AssertionFailure() << "run " << n << " never reported ready";
    }
    return ::testing::AssertionSuccess();
  }

  testsupport::OIDCProvider idp_;
  std::unique_ptr<testsupport::ManagementPeer> peer_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::string base_;
  std::string caFile_;  // the listener's certificate when it serves TLS
};

TEST_F(ProcessTest, ConnectingClientSignsInThroughTheBrowserAndIsAccepted) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  std::string url = connectClient(3, 1);
  ASSERT_THAT(url, StartsWith(base_ + "/oauth2/start?state=")) << "no client-pending-auth for the CONNECT\n" << logs();
  auto done = signIn(url);
  ASSERT_THAT(done, IsOk()) << logs();
  EXPECT_EQ(done->status, 200) << logs();
  EXPECT_THAT(done->body, HasSubstr("Access granted"));

  auto auth = nextCommand("client-auth");
  ASSERT_TRUE(auth.has_value()) << "no command after the login\n" << logs();
  EXPECT_THAT(*auth, StartsWith("client-auth 3 1\r\n"));
  // Default username rule: the username reaches the client as auth-token-user.
  EXPECT_THAT(*auth, HasSubstr("push \"auth-token-user dXNlcjE=\""));

  // A browser connection left idle (half a request) must not keep the
  // listener, and with it the process, alive.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_GT(write(idle, "GET /ready HTTP/1.1\r\n", 21), 0);

  // The management connection ending stops the listener too, with status 1.
  peer_->CloseConnection();
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << "lantora did not exit after the management connection closed\n" << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(), HasSubstr("openvpn: "));
  char byte;
  EXPECT_LE(read(idle, &byte, 1), 0) << "the idle browser connection outlived the listener";
  close(idle);
}

TEST_F(ProcessTest, DebugPortInUseEndsStartUpWithThePrefixedError) {
  // Another process holds the debug port (bound and listening).
  uint16_t port = 0;
  int holder = bindLoopback(port);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string debugAddr = "127.0.0.1:" + std::to_string(port);
  writeConfig("", "/", "debug:\n  metrics: true\n  listen: " + debugAddr + "\n");
  auto daemon = startDaemon();
  auto status = daemon->Wait(40000ms);
  close(holder);
  ASSERT_TRUE(status.has_value()) << "lantora kept running without its debug listener\n" << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(), HasSubstr("error debug http listener: error http debug listening: listen tcp " + debugAddr +
                                ": Address already in use"));
}

TEST_F(ProcessTest, UnreachableProviderEndsStartUp) {
  // Discovery happens at start-up; a provider that is gone stops it.
  std::string config = readFile(dir_ / "config.yaml");
  std::string issuer = idp_.Issuer();
  // The provider of the fixture keeps running; just the configured address changes, to a loopback
  // port where no listener is expected. The connection fails at once instead of hanging.
  config.replace(config.find(issuer), issuer.size(), "http://127.0.0.1:1");
  std::ofstream(dir_ / "config.yaml") << config;
  auto daemon = startDaemon();
  auto status = daemon->Wait(40000ms);
  ASSERT_TRUE(status.has_value()) << "lantora kept running without its provider\n" << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(),
              HasSubstr("error setting up openvpn client: error creating oauth2 client: error OIDC provider: "));
}

TEST_F(ProcessTest, UnderTheJournalEachLineCarriesItsPriorityAndNoTime) {
  // JOURNAL_STREAM names the file that becomes standard output (systemd sets
  // it to the journal's stream socket), so journald would rank the lines.
  std::string config = readFile(dir_ / "config.yaml");
  std::string issuer = idp_.Issuer();
  config.replace(config.find(issuer), issuer.size(), "http://127.0.0.1:1");
  std::ofstream(dir_ / "config.yaml") << config;
  std::ofstream(dir_ / "lantora.log").close();
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "lantora.log").c_str(), &st), 0);
  auto daemon = startDaemon({fmt::format("JOURNAL_STREAM={}:{}", st.st_dev, st.st_ino)});
  auto status = daemon->Wait(40000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(),
              HasSubstr("\n<3>level=ERROR msg=\"error setting up openvpn client: error creating oauth2 client: "));
  std::istringstream lines(logs());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex("<[3467]>level=.*")) << logs();
  }
}

TEST_F(ProcessTest, TermStopsCleanly) {
  auto daemon = startDaemon();
  // The connection proves that the daemon has entered its run loop, which main does after
  // registering for signals. An earlier SIGTERM could kill the process outright, and Wait would
  // report 143 (128 + 15) instead of 0.
  ASSERT_TRUE(peer_->WaitForClient(20000ms)) << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << "lantora did not stop on SIGTERM\n" << logs();
  EXPECT_EQ(*status, 0) << logs();
}

// A stop request right behind a certificate or configuration reload request
// (both pending at once) still stops the daemon.
TEST_F(ProcessTest, TermRightAfterAReloadRequestStopsTheDaemon) {
  for (int first : {SIGHUP, SIGUSR1}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(fmt::format("signal {} round {}", first, round));
      auto daemon = startDaemon();
      ASSERT_TRUE(waitForRun(1)) << logs();
      daemon->Signal(first);
      daemon->Signal(SIGTERM);
      auto status = daemon->Wait(30000ms);
      ASSERT_TRUE(status.has_value()) << "the stop request was dropped\n" << logs();
      EXPECT_EQ(*status, 0) << logs();
      ASSERT_TRUE(peer_->WaitForDisconnect(10000ms));
    }
  }
}

// A stop waits for the callbacks in flight: their decisions reach OpenVPN
// before the management connection closes.
TEST_F(ProcessTest, TermLetsTheLoginsInFlightReachOpenVPN) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  constexpr uint64_t kLogins = 16;
  std::vector<std::string> urls;
  for (uint64_t cid = 10; cid < 10 + kLogins; ++cid) {
    urls.push_back(connectClient(cid, 1));
    ASSERT_FALSE(urls.back().empty()) << logs();
  }
  // Every callback waits at the provider's token endpoint.
  idp_.SetFaults({.hold_path = "/token"});
  std::vector<std::future<Result<httpclient::Response>>> callbacks;
  for (const auto& url : urls) callbacks.push_back(std::async(std::launch::async, [&, url] { return signIn(url); }));
  ASSERT_TRUE(idp_.WaitHeld(kLogins, 20000ms)) << logs();
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(waitForLog("start graceful shutdown of http server listener", 20s)) << logs();
  idp_.ReleaseHeld();
  for (auto& callback : callbacks) {
    auto done = callback.get();
    ASSERT_THAT(done, IsOk()) << logs();
    EXPECT_EQ(done->status, 200) << logs();
    EXPECT_THAT(done->body, HasSubstr("Access granted"));
  }
  std::set<uint64_t> admitted;
  for (auto cmd = nextCommand("client-auth "); cmd; cmd = nextCommand("client-auth ")) {
    admitted.insert(std::stoull(cmd->substr(12)));
    if (admitted.size() == kLogins) break;
  }
  EXPECT_EQ(admitted.size(), kLogins) << logs();
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

// The client events OpenVPN sends while a configuration reload replaces the
// run reach the new run: it goes on with the same management connection.
TEST_F(ProcessTest, ReloadLosesNoClientEvent) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  writeConfig("", "/vpn/", "");
  daemon->Signal(SIGUSR1);
  // Some events race the stop of the first run, the others come after it
  // stopped reading, before the next run has started.
  std::set<uint64_t> sent;
  for (uint64_t cid = 20; cid < 24; ++cid) {
    ASSERT_TRUE(peer_->Send(connectEvent(cid, 1)));
    sent.insert(cid);
  }
  ASSERT_TRUE(waitForLog("shutdown OpenVPN management connection", 20s)) << logs();
  EXPECT_THAT(logs(), HasSubstr("keeping the OpenVPN management connection for the next run"));
  for (uint64_t cid = 24; cid < 28; ++cid) {
    ASSERT_TRUE(peer_->Send(connectEvent(cid, 1)));
    sent.insert(cid);
  }
  std::set<uint64_t> pending;
  for (auto cmd = nextCommand("client-pending-auth "); cmd; cmd = nextCommand("client-pending-auth ")) {
    uint64_t cid = std::stoull(cmd->substr(20));
    EXPECT_TRUE(pending.insert(cid).second) << "a second client-pending-auth for " << cid;
    // The events that came after the first run stopped reading are the new run's.
    if (cid >= 24) {
      EXPECT_THAT(*cmd, HasSubstr(base_ + "/vpn/oauth2/start?state=")) << *cmd;
    }
    if (pending.size() == sent.size()) break;
  }
  EXPECT_EQ(pending, sent) << logs();
  ASSERT_TRUE(waitForRun(2, "/vpn/")) << logs();
  EXPECT_TRUE(login(30, 1, base_ + "/vpn/")) << logs();
  EXPECT_FALSE(peer_->WaitForClient(0ms, 2)) << "the reload dialled anew\n" << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

TEST_F(ProcessTest, HangUpRereadsTheCertificateAndABrokenOneStopsTheDaemon) {
  // The files must exist before the daemon starts, since the configuration written next turns TLS
  // on and names them.
  writeCertificate(dir_ / "cert.pem", dir_ / "key.pem", "first");
  writeConfig("  tls: true\n  cert: " + (dir_ / "cert.pem").string() + "\n  key: " + (dir_ / "key.pem").string() +
              "\n");
  auto daemon = startDaemon();
  ASSERT_TRUE(peer_->WaitForClient(20000ms)) << logs();
  daemon->Signal(SIGHUP);
  // The first reload has to show in the log before the file is broken; otherwise that reload could
  // already read the bad certificate, and the two signals could not be told apart.
  EXPECT_TRUE(waitForLog("reloading TLS certificate", 20s)) << "SIGHUP did not reload the certificate\n" << logs();
  // Only the certificate is overwritten. The key stays valid, so the load failure expected below
  // comes from the certificate.
  std::ofstream(dir_ / "cert.pem") << "not a certificate\n";
  daemon->Signal(SIGHUP);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << "lantora kept running with a broken certificate\n" << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(), HasSubstr("error reloading http server: load TLS key pair"));
}

TEST_F(ProcessTest, ReloadKeepsServingOnABrokenConfigurationAndTheNewRunServesTheNextClient) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  ASSERT_TRUE(login(3, 1, base_ + "/")) << logs();

  // A configuration that no longer validates: the running services stay.
  std::ofstream(dir_ / "config.yaml") << "http:\n  secret: short\n";
  daemon->Signal(SIGUSR1);
  ASSERT_TRUE(waitForLog("configuration reload failed, keeping current configuration", 20s)) << logs();
  EXPECT_THAT(logs(), HasSubstr("configuration validation error: "));
  EXPECT_TRUE(login(4, 1, base_ + "/")) << logs();

  // A changed one: the old run stops, and a new one with the new base URL
  // and log format serves the next client on a new management connection.
  writeConfig("", "/vpn/", "");
  {
    std::string config = readFile(dir_ / "config.yaml");
    config.replace(config.find("format: console"), 15, "format: json");
    std::ofstream(dir_ / "config.yaml") << config;
  }
  daemon->Signal(SIGUSR1);
  ASSERT_TRUE(waitForRun(2, "/vpn/")) << "no new run after the reload\n" << logs();
  EXPECT_TRUE(login(5, 1, base_ + "/vpn/")) << logs();
  // On the connection of the first run: OpenVPN's address did not change.
  EXPECT_FALSE(peer_->WaitForClient(0ms, 2)) << logs();
  EXPECT_TRUE(waitForLog("{\"time\":", 5s)) << "the new run logs in the old format";
  // The record stored by the first run's login answers the renegotiation of
  // its client in the new run, without the browser.
  ASSERT_TRUE(
      peer_->Send(">CLIENT:REAUTH,3,2\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n"
                  ">CLIENT:ENV,untrusted_port=51000\r\n>CLIENT:ENV,common_name=alice\r\n"
                  ">CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n"));
  auto answer = peer_->NextCommand(10000ms);
  ASSERT_TRUE(answer.has_value()) << logs();
  EXPECT_THAT(*answer, StartsWith("client-auth 3 2\r\n")) << logs();

  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

TEST_F(ProcessTest, TermDuringALoginEndsWithZero) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  std::string url = connectClient(3, 1);
  ASSERT_FALSE(url.empty()) << logs();
  // The code exchange hangs at the provider for longer than the listener's
  // graceful stop waits: the callback is in flight when the signal arrives,
  // and the stop cuts it once the grace period is over.
  idp_.SetFaults({.delay = 25000ms, .slow_path = "/token"});
  auto callback = std::async(std::launch::async, [&] { return signIn(url); });
  ASSERT_TRUE(eventually([&] { return !idp_.EndpointRequests().empty(); }, 20000ms)) << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(30000ms);
  ASSERT_TRUE(status.has_value()) << "lantora did not stop during a login\n" << logs();
  EXPECT_EQ(*status, 0) << logs();
  EXPECT_EQ(callback.wait_for(20s), std::future_status::ready);
  // The login never completed, so OpenVPN was never told to admit it.
  for (const auto& cmd : peer_->Commands()) EXPECT_THAT(cmd, ::testing::Not(StartsWith("client-auth ")));
}

TEST_F(ProcessTest, ReloadWhileACommandWaitsForItsAnswer) {
  writeConfig("", "/", "  command-timeout: 2m0s\n");
  // OpenVPN never answers the first pending-auth command.
  std::atomic<bool> first = true;
  peer_->On("client-pending-auth", [&](std::string_view) {
    if (first.exchange(false)) return testsupport::ManagementPeer::Reply{};
    return testsupport::ManagementPeer::Reply{"SUCCESS: client-pending-auth command succeeded"};
  });
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  ASSERT_TRUE(peer_->Send(connectEvent(3, 1)));
  ASSERT_TRUE(nextCommand("client-pending-auth 3 1")) << logs();
  // The reload does not wait out the command's two minutes.
  daemon->Signal(SIGUSR1);
  ASSERT_TRUE(waitForRun(2)) << logs();
  EXPECT_TRUE(login(4, 1, base_ + "/")) << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

TEST_F(ProcessTest, ServerRestartWithResetClientIDsIsServed) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  ASSERT_TRUE(login(3, 1, base_ + "/")) << logs();
  // OpenVPN restarted by SIGHUP on the same management connection: its
  // clients leave, it holds, and client IDs count from zero again.
  ASSERT_TRUE(
      peer_->Send(">CLIENT:DISCONNECT,3\r\n>CLIENT:ENV,common_name=alice\r\n>CLIENT:ENV,END\r\n"
                  ">HOLD:Waiting for hold release:0\r\n"));
  EXPECT_TRUE(nextCommand("hold release")) << logs();
  EXPECT_TRUE(login(0, 0, base_ + "/")) << logs();
  // A new client that gets the ID of one before the restart signs in
  // through the browser: the record of the client that left is gone.
  EXPECT_TRUE(login(3, 0, base_ + "/")) << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

// An upgrade or a restart between a login and the client's next
// renegotiation: with the records kept in a file or in Redis, the
// renegotiation is answered without the browser.
TEST_F(ProcessTest, ARestartBetweenALoginAndItsRenegotiationSendsNobodyToTheBrowser) {
  const std::string records = (dir_ / "state" / "records").string();
  std::filesystem::create_directories(dir_ / "state");
  std::optional<testsupport::RedisServer> redis;
  struct Case {
    std::string name;
    std::function<std::string()> storage;  // the storage section, or "" to skip
  };
  const Case cases[] = {
      {"memory with storage.memory.file", [&] { return "storage:\n  memory:\n    file: " + records + "\n"; }},
      {"redis",
       [&]() -> std::string {
         if (testsupport::FindProgram("redis-server").empty()) return "";
         auto port = testsupport::FreePort();
         if (!port) return "";
         auto started = testsupport::RedisServer::Start(
             "redis-server", dir_.string(), "records", *port,
             {"user default off", "user vpn on >redis-Pw-3321 ~lantora:* -@all +get +set +getdel +del +pexpire +eval"});
         EXPECT_THAT(started, IsOk());
         if (!started) return "";
         redis.emplace(std::move(*started));
         std::ofstream(dir_ / "redis.password") << "redis-Pw-3321\n";
         return "storage:\n  backend: redis\n  node: vpn-1\n  redis:\n    url: redis://vpn@127.0.0.1:" +
                std::to_string(*port) + "/0\n    password: file://" + (dir_ / "redis.password").string() + "\n";
       }},
  };
  int clients = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string storage = c.storage();
    if (storage.empty()) {
      ADD_FAILURE() << "redis-server is not installed (scripts/setup.sh installs it)";
      continue;
    }
    writeConfig("", "/", storage);
    const uint64_t cid = 3 + clients;
    {
      auto daemon = startDaemon();
      ASSERT_TRUE(waitForRun(1)) << logs();
      ASSERT_TRUE(login(cid, 1, base_ + "/")) << logs();
      daemon->Signal(SIGTERM);
      auto status = daemon->Wait(20000ms);
      ASSERT_TRUE(status.has_value()) << logs();
      EXPECT_EQ(*status, 0) << logs();
    }
    ++clients;
    if (!redis) {
      struct stat st {};
      ASSERT_EQ(::stat(records.c_str(), &st), 0) << logs();
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    auto daemon = startDaemon();
    ASSERT_TRUE(peer_->WaitForClient(20000ms, clients + 1)) << logs();
    ASSERT_TRUE(waitForRun(1)) << logs();
    ASSERT_TRUE(peer_->Send(reauthEvent(cid, 2)));
    auto answer = nextCommand("client-");
    ASSERT_TRUE(answer.has_value()) << logs();
    EXPECT_THAT(*answer, StartsWith(fmt::format("client-auth {} 2\r\n", cid))) << logs();
    EXPECT_THAT(logs(), Not(HasSubstr("redis-Pw-3321")));
    daemon->Signal(SIGTERM);
    auto status = daemon->Wait(20000ms);
    ASSERT_TRUE(status.has_value()) << logs();
    EXPECT_EQ(*status, 0) << logs();
  }
}

// Redis away from the start: lantora starts, browser logins work, and a
// renegotiation whose record cannot be read goes to the browser; nobody is
// admitted on a guess.
TEST_F(ProcessTest, WithoutRedisLoginsGoThroughTheBrowser) {
  auto port = testsupport::FreePort();
  ASSERT_THAT(port, IsOk());
  writeConfig("", "/",
              "storage:\n  backend: redis\n  redis:\n    url: redis://127.0.0.1:" + std::to_string(*port) +
                  "\n    timeout: 500ms\n");
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  EXPECT_THAT(logs(), HasSubstr("Redis does not answer at start"));
  ASSERT_TRUE(login(3, 1, base_ + "/")) << logs();
  ASSERT_TRUE(peer_->Send(reauthEvent(3, 2)));
  auto answer = nextCommand("client-");
  ASSERT_TRUE(answer.has_value()) << logs();
  EXPECT_THAT(*answer, StartsWith("client-pending-auth 3 2 ")) << logs();
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

// Daemons of several servers share http.secret; a login link names a client
// of its own server, so it opens only at the storage.node that issued it.
TEST_F(ProcessTest, WithRedisALoginLinkOpensOnlyAtTheNodeThatIssuedIt) {
  auto port = testsupport::FreePort();
  ASSERT_THAT(port, IsOk());
  auto configure = [&](const std::string& node) {
    writeConfig("", "/",
                "storage:\n  backend: redis\n  node: " + node +
                    "\n  redis:\n    url: redis://127.0.0.1:" + std::to_string(*port) + "\n    timeout: 500ms\n");
  };
  auto stop = [&](Daemon& daemon) {
    daemon.Signal(SIGTERM);
    auto status = daemon.Wait(20000ms);
    ASSERT_TRUE(status.has_value()) << logs();
    EXPECT_EQ(*status, 0) << logs();
  };
  auto open = [&](const std::string& url) {
    httpclient::Request req;
    req.url = url;
    return newBrowser()->RoundTrip(Context::Background(), req, {});
  };
  configure("vpn-a");
  std::string url;
  {
    auto daemon = startDaemon();
    ASSERT_TRUE(waitForRun(1)) << logs();
    url = connectClient(3, 1);
    ASSERT_THAT(url, StartsWith(base_ + "/oauth2/start?state=")) << logs();
    stop(*daemon);
  }
  const struct {
    std::string node;
    int status;
  } nodes[] = {{"vpn-b", 400}, {"vpn-a", 302}};
  int runs = 1;
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.node);
    configure(n.node);
    auto daemon = startDaemon();
    ASSERT_TRUE(peer_->WaitForClient(20000ms, ++runs)) << logs();
    ASSERT_TRUE(waitForRun(1)) << logs();
    auto answer = open(url);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(answer->status, n.status) << logs();
    if (n.status == 400) {
      EXPECT_THAT(answer->body, HasSubstr("This login link is no longer valid"));
    }
    stop(*daemon);
  }
}

TEST_F(ProcessTest, SignalStormsDuringLoginsEndInAServingDaemon) {
  // Over TLS, so that certificate reloads race real handshakes.
  writeCertificate(dir_ / "cert.pem", dir_ / "key.pem", "127.0.0.1");
  caFile_ = dir_ / "cert.pem";
  base_ = "https://127.0.0.1:" + std::to_string(port_);
  writeConfig("  tls: true\n  cert: " + (dir_ / "cert.pem").string() + "\n  key: " + (dir_ / "key.pem").string() +
              "\n");
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  const size_t fds = descriptorCount(daemon->Pid());
  const size_t threads = threadCount(daemon->Pid());

  // Logins run on while the signals rain in; returns {completed, failed}.
  std::atomic<bool> storming = true;
  std::atomic<uint64_t> nextCID = 10;
  auto runLogins = [&] {
    return std::async(std::launch::async, [&] {
      std::pair<int, int> counts;
      auto probe = newBrowser();
      while (storming) {
        if (login(nextCID++, 1, base_ + "/", 5000ms)) {
          ++counts.first;
        } else {
          ++counts.second;
          // Between runs: the next login waits for the next run.
          (void)waitReady(*probe, base_ + "/ready", 5s);
        }
      }
      return counts;
    });
  };
  // Signals a storm, pacing them so that it spans several handshakes and
  // runs: the time between them is what makes it a storm, not a burst the
  // capacity-one queue folds into one.
  auto storm = [&](int count, const std::function<int(int)>& signalFor) {
    for (int i = 0; i < count; ++i) {
      daemon->Signal(signalFor(i));
      std::this_thread::sleep_for(15ms);
    }
  };

  // Certificate reloads alone disturb no login.
  auto logins = runLogins();
  storm(100, [](int) { return SIGHUP; });
  storming = false;
  auto [completed, failed] = logins.get();
  EXPECT_GT(completed, 0);
  EXPECT_EQ(failed, 0) << logs();
  EXPECT_TRUE(waitForLog("reloading TLS certificate", 5s));

  // Configuration reloads stop the run under a login; such a login is lost
  // (OpenVPN times it out), the others complete, and the daemon ends up
  // serving on its last run.
  storming = true;
  logins = runLogins();
  storm(60, [](int i) { return i % 3 == 0 ? SIGHUP : SIGUSR1; });
  storming = false;
  auto [completedInReloads, failedInReloads] = logins.get();
  auto ended = daemon->Wait(0ms);
  ASSERT_FALSE(ended.has_value()) << "lantora ended in the storm with status " << *ended << "\n" << logs();
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(login(nextCID++, 1, base_ + "/", 3000ms)); }, 30000ms))
      << logs();
  EXPECT_TRUE(eventually([&] { return descriptorCount(daemon->Pid()) <= fds; }, 10000ms))
      << descriptorCount(daemon->Pid()) << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return threadCount(daemon->Pid()) <= threads; }, 10000ms))
      << threadCount(daemon->Pid()) << " threads, " << threads << " before";
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
  RecordProperty("logins", fmt::format("certificate storm {} completed; reload storm {} completed, {} lost", completed,
                                       completedInReloads, failedInReloads));
}

TEST_F(ProcessTest, HundredReloadsLeakNoDescriptorOrThread) {
  auto daemon = startDaemon();
  ASSERT_TRUE(waitForRun(1)) << logs();
  const size_t fds = descriptorCount(daemon->Pid());
  const size_t threads = threadCount(daemon->Pid());
  for (int run = 2; run <= 101; ++run) {
    daemon->Signal(SIGUSR1);
    ASSERT_TRUE(waitForRun(run)) << logs();
  }
  EXPECT_TRUE(eventually([&] { return descriptorCount(daemon->Pid()) <= fds; }, 10000ms))
      << descriptorCount(daemon->Pid()) << " descriptors after 100 reloads, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return threadCount(daemon->Pid()) <= threads; }, 10000ms))
      << threadCount(daemon->Pid()) << " threads after 100 reloads, " << threads << " before";
  RecordProperty("descriptors", fmt::format("{} before, {} after", fds, descriptorCount(daemon->Pid())));
  RecordProperty("threads", fmt::format("{} before, {} after", threads, threadCount(daemon->Pid())));
  daemon->Signal(SIGTERM);
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << logs();
  EXPECT_EQ(*status, 0) << logs();
}

}  // namespace
}  // namespace lantora
