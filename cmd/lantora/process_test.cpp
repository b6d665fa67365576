// The lantora binary as a whole: configuration file, management connection
// to a fake OpenVPN, and a browser login against an in-process OpenID
// provider, ending in "client-auth".
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/httpclient/curl_transport.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

extern char** environ;

namespace lantora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;

// The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads it
// back in network byte order. The socket is closed again because the daemon has to bind the port
// itself.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The daemon as a child process whose standard output goes to a file.
class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& configFile, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open action: the actions run in order, and this one copies the descriptor
    // that by then refers to the log file. Both streams thus land in one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string flag = "--config=" + configFile;
    // These pointers borrow from binary and flag, which have to stay alive until posix_spawn
    // returns.
    char* argv[] = {const_cast<char*>(binary.c_str()), flag.data(), nullptr};
    // The daemon refuses unknown LANTORA_ variables, and the test runner sets
    // some of its own: the child gets the environment without them.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // 8 is the length of the prefix. LANTORA_BINARY is dropped here as well, which does no harm
      // because startDaemon reads it in the test process.
      if (std::string_view(*e).substr(0, 8) != "LANTORA_") env.push_back(*e);
    }
    // posix_spawn finds the end of the environment by this null pointer.
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A pidfd becomes readable when the process ends, which lets Wait use poll with a timeout;
    // waitpid alone has none.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  // A test that fails early leaves the daemon running, so it is killed and then reaped by Wait.
  // Once Wait has reaped it, the process id may belong to another process and must not be
  // signalled.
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
    // One ready descriptor means the process has ended, so the waitpid below does not block. A
    // timeout or an error gives nullopt and leaves exited_ false, so that the destructor still
    // cleans up.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    // Follows the shell's convention for death by signal: SIGKILL, number 9, gives 137. A test
    // that expects 0 or 1 therefore also notices a crash.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) const { kill(pid_, sig); }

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

// One request without following redirects, as a browser sees each answer.
httpclient::Response fetch(httpclient::Transport& t, const std::string& url, const std::string& cookies = "") {
  httpclient::Request req;
  req.url = url;
  if (!cookies.empty()) req.headers.Add("Cookie", cookies);
  auto resp = t.RoundTrip(Context::Background(), req, {});
  EXPECT_TRUE(resp.has_value()) << url << ": " << (resp ? "" : resp.error().Text());
  // The failure is already recorded by the check above; the default response merely gives the
  // caller an object to go on with.
  return resp.value_or(httpclient::Response{});
}

// A self-signed EC certificate for CN=<cn> and its key as PEM files.
void writeCertificate(const std::string& certFile, const std::string& keyFile, const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past keeps the certificate from being not yet valid at the moment it
  // is used. It runs out an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject being the same name, together with signing by its own key, makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The call returns the signature's size, or 0 on failure.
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

class ProcessTest : public ::testing::Test {
 protected:
  // The order matters: writeConfig puts the peer's address, the port and the base URL into the
  // file, so all three must exist first. The provider is a member and is already there.
  void SetUp() override {
    auto peer = testsupport::ManagementPeer::Start();
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("lantora-process-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    writeConfig();
  }
  // Replaces the whole file. httpExtra is inserted at the end of the http section, so its lines
  // need two spaces of indentation and a final newline. The temporary stream closes at the end of
  // the statement, so the file is complete before a daemon is started.
  void writeConfig(const std::string& httpExtra = "") {
    std::ofstream(dir_ / "config.yaml") << "http:\n"
                                        << "  baseurl: " << base_ << "/\n"
                                        << "  listen: 127.0.0.1:" << port_ << "\n"
                                        << "  secret: 0123456789abcdef0123456789abcdef\n"
                                        << httpExtra << "log:\n  format: console\n  level: debug\n"
                                        << "oauth2:\n"
                                        << "  issuer: " << idp_.Issuer() << "\n"
                                        << "  client:\n    id: " << idp_.Options().client_id << "\n"
                                        << "    secret: \"" << idp_.Options().client_secret << "\"\n"
                                        << "  validate:\n    groups: [vpn-users]\n"
                                        << "openvpn:\n  addr: " << peer_->Address() << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits until the log holds text (the daemon writes it when the event
  // happened; the file is the only channel out of the process).
  bool waitForLog(std::string_view text, std::chrono::seconds limit) const {
    // The whole file is read again on each round, so text logged before the call counts as a match
    // too.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string logs() const { return readFile(dir_ / "lantora.log"); }
  std::unique_ptr<Daemon> startDaemon() {
    // The environment variable takes precedence over the path compiled in under the same name. The
    // tests hold the returned daemon in a local variable, so it is gone before TearDown removes
    // its directory.
    const char* bin = std::getenv("LANTORA_BINARY");
    return std::make_unique<Daemon>(bin != nullptr ? bin : LANTORA_BINARY, dir_ / "config.yaml", dir_ / "lantora.log");
  }

  testsupport::OIDCProvider idp_;
  std::unique_ptr<testsupport::ManagementPeer> peer_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  // Kept without a trailing slash, so that tests can append paths; writeConfig adds the slash
  // itself.
  std::string base_;
};

TEST_F(ProcessTest, ConnectingClientSignsInThroughTheBrowserAndIsAccepted) {
  auto daemon = startDaemon();
  // Waiting comes first because the peer has nobody to send the CONNECT to until the daemon has
  // connected.
  ASSERT_TRUE(peer_->WaitForClient(20000ms)) << "lantora did not connect to the management peer\n" << logs();
  // One client event is a block of lines closed by ENV,END. The 3 and 1 are the client id and key
  // id, which the answers below must repeat. IV_SSO announces that the client can open a login
  // page.
  ASSERT_TRUE(
      peer_->Send(">CLIENT:CONNECT,3,1\r\n>CLIENT:ENV,untrusted_ip=127.0.0.1\r\n"
                  ">CLIENT:ENV,untrusted_port=51000\r\n>CLIENT:ENV,common_name=alice\r\n"
                  ">CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n"));
  std::optional<std::string> pending;
  // The handshake's own commands come first.
  for (int i = 0; i < 5 && !(pending && pending->starts_with("client-pending-auth")); ++i) {
    pending = peer_->NextCommand(10000ms);
  }
  ASSERT_TRUE(pending && pending->starts_with("client-pending-auth 3 1 \"WEB_AUTH::"))
      << "no client-pending-auth for the CONNECT\n"
      << logs();
  // 10 is the length of "WEB_AUTH::". The URL runs from there to the closing quote of the
  // argument.
  size_t from = pending->find("WEB_AUTH::") + 10;
  std::string url = pending->substr(from, pending->find('"', from) - from);
  EXPECT_THAT(url, StartsWith(base_ + "/oauth2/start?state="));

  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  auto browser = httpclient::NewCurlTransport(settings);
  ASSERT_TRUE(waitReady(*browser, base_ + "/ready", 20s)) << "the listener never reported ready\n" << logs();
  auto start = fetch(*browser, url);
  ASSERT_EQ(start.status, 302) << logs();
  std::string cookies;
  for (const auto& c : start.headers.Values("Set-Cookie")) {
    // Only the name=value part goes back to a server: "a=b; Path=/" is cut to "a=b", and several
    // cookies are joined with "; ".
    cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
  }
  // Plays the provider's sign-in page and returns the address the browser is sent back to. A
  // missing Location becomes an empty string, and the check below then decides.
  std::string back = idp_.Authorize(start.headers.Get("Location").value_or(""));
  ASSERT_THAT(back, StartsWith(base_ + "/oauth2/callback?")) << back;
  auto done = fetch(*browser, back, cookies);
  EXPECT_EQ(done.status, 200) << logs();
  EXPECT_THAT(done.body, HasSubstr("Access granted"));

  auto auth = peer_->NextCommand(10000ms);
  ASSERT_TRUE(auth.has_value()) << "no command after the login\n" << logs();
  EXPECT_THAT(*auth, StartsWith("client-auth 3 1\r\n"));
  // Default username rule: the username reaches the client as auth-token-user.
  EXPECT_THAT(*auth, HasSubstr("push \"auth-token-user dXNlcjE=\""));

  // The management connection ending stops the listener too, with status 1.
  peer_->CloseConnection();
  auto status = daemon->Wait(20000ms);
  ASSERT_TRUE(status.has_value()) << "lantora did not exit after the management connection closed\n" << logs();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logs(), HasSubstr("openvpn: "));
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

}  // namespace
}  // namespace lantora
