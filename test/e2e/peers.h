// The real peers of an end-to-end login: the OpenVPN server and a web-auth
// client in a private network namespace (the OpenVPN harness), a real OpenID
// provider (npm oidc-provider) and the lantora binary on loopback, and
// headless Chromium signing in. Every wait has a deadline and says what did
// not happen; every peer is stopped by its process id.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "test/integration/openvpn/harness.h"
#include "test/integration/openvpn/process.h"

namespace lantora::e2e {

using namespace std::chrono_literals;
using testsupport::Process;

// Why the end-to-end peers cannot run here (besides OpenVPNUnavailable): no
// node, npm, Chromium or lantora binary. Nothing when they can.
std::optional<std::string> PeersUnavailable();
// Installs the npm packages with "npm ci" unless this package-lock.json is
// installed already; programs calling it at once install once. Fails when npm
// fails (the npm registry is expected to be reachable).
Status InstallNodeModules();

// The directory of these sources (scripts, package.json, node_modules).
std::string SourceDir();

// The first line of the file at path that contains needle, waiting for it to
// be written for up to timeout. Fails at once when the owner has exited.
// what names the event in the error ("lantora attached to the server").
Result<std::string> WaitForLogLine(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout,
                                   pid_t owner, std::string_view what);
// Every whole line of the file that contains needle, once there are at least
// count of them (with count 0: those written so far, at once); fails like
// WaitForLogLine.
Result<std::vector<std::string>> WaitForLogLines(const std::string& path, std::string_view needle, size_t count,
                                                 std::chrono::milliseconds timeout, pid_t owner, std::string_view what);

// Runs argv (in cwd) to its end within timeout, its output appended to
// logPath; the exit status as from waitpid.
Result<int> RunToEnd(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logPath,
                     std::chrono::milliseconds timeout);

// Why a daemon cannot run in a private mount namespace here (no unshare, or
// the kernel refuses), nothing when it can.
std::optional<std::string> MountNamespaceUnavailable();

// The system's CA bundle, the file that libcurl (and so the daemon's outgoing
// TLS) reads by default.
Result<std::string> SystemCABundle();

struct HTTPAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};
// GET path from a plain HTTP listener on 127.0.0.1:port of this process's
// network namespace (HTTP/1.0, so the answer ends with the connection).
Result<HTTPAnswer> GetLoopback(int port, const std::string& path, std::chrono::milliseconds timeout = 10s);

// The last lines of a file, for error messages.
std::string TailOf(const std::string& path, size_t lines = 25);
// Where a process stands, for error messages: its state, CPU ticks and what
// each of its threads waits in.
std::string DescribeProcess(pid_t pid);

// A TCP port on 127.0.0.1 that is free and outside the range the kernel
// hands out on its own, so it stays free until a peer binds it.
Result<int> FreeLoopbackPort();

// A private key (PKCS#8 PEM) and its public key (SPKI PEM) in files.
struct KeyFiles {
  std::string privateKey;
  std::string publicKey;
};
// kind: "EC" (P-256), "RSA" (2048 bits) or "ED25519".
Result<KeyFiles> GenerateKey(const std::string& dir, const std::string& name, const std::string& kind);

struct ProviderUser {
  std::string password;
  // Absent: the user has no "groups" claim at all.
  std::optional<std::vector<std::string>> groups;
};

struct ProviderClient {
  std::string id;
  // "client_secret_post", "client_secret_basic" or "private_key_jwt".
  std::string authMethod = "client_secret_post";
  std::string secret{};
  std::string publicKeyFile{};  // private_key_jwt
  std::string keyID{};
  std::vector<std::string> redirectURIs{};
  // Registered as backchannel_logout_uri, with
  // backchannel_logout_session_required (so ID tokens carry "sid"); empty
  // for none.
  std::string backchannelLogoutURI{};
};

// npm oidc-provider on 127.0.0.1 with a sign-in form (provider.mjs).
class OpenIDProvider {
 public:
  static Result<std::unique_ptr<OpenIDProvider>> Start(const std::string& dir,
                                                       const std::vector<ProviderClient>& clients,
                                                       const std::map<std::string, ProviderUser>& users, int nsFd = -1);
  const std::string& Issuer() const { return issuer_; }
  const std::string& LogPath() const { return logPath_; }
  void Stop() { process_.Stop(); }

 private:
  OpenIDProvider() = default;
  Process process_;
  std::string issuer_;
  std::string logPath_;
};

// The lantora binary, started with --config and further options.
class Lantora {
 public:
  // Returns once the daemon is attached to the management interface and its
  // HTTP listener is up. nsFd: the network namespace to run in (-1: this
  // process's); name: the stem of its configuration and log files in dir.
  // With trustedCA (a PEM file), the daemon runs in a private mount
  // namespace whose system CA bundle (SystemCABundle) has that CA appended,
  // as if the operator had installed it in the system's trust store.
  static Result<std::unique_ptr<Lantora>> Start(const std::string& dir, const std::string& name,
                                                const std::string& configYAML, const std::vector<std::string>& options,
                                                int nsFd = -1, const std::string& trustedCA = "");
  const std::string& LogPath() const { return logPath_; }
  pid_t Pid() const { return process_.Pid(); }
  bool Running() { return process_.Running(); }
  // Rewrites the configuration file and sends SIGUSR1; returns once the new
  // run is attached to the management interface and listens again.
  Status Reload(const std::string& configYAML);
  // SIGTERM and the exit status (as from waitpid), or an error when it had
  // to be killed.
  Result<int> Stop(std::chrono::milliseconds grace = 10s);

 private:
  Lantora() = default;
  // Waits until the run-th run (1 for the first) is attached and listens.
  Status waitForRun(size_t run);
  Process process_;
  std::string configPath_;
  std::string logPath_;
  size_t runs_ = 0;
};

// What the browser saw at the end of a sign-in.
struct BrowserResult {
  int callbackStatus = 0;  // HTTP status of the daemon's callback answer
  std::string title;       // the result page's title
  std::string message;     // the result page's message
  std::string errorID;     // the error ID line, empty on a success page
  std::string url;
  std::string protocol;  // of the result page ("h2", "http/1.1")
  // With a profile: the buttons of the profile page and the status of the
  // submission (the fields above then describe the page after it).
  std::vector<std::string> profiles{};
  int submitStatus = 0;
};

struct BrowserOptions {
  // The browser's language (navigator.language and Accept-Language).
  std::string locale = "en-US";
  // Where to keep a screenshot of the result page; empty for none.
  std::string screenshot{};
  // Accepts the daemon's self-signed certificate.
  bool ignoreCertificateErrors = false;
  // The profile to click on the profile page; empty when the daemon offers
  // none.
  std::string profile{};
  // Keeps the sign-in's browser context (its session at the provider) under
  // this name for a later SignOut; empty: closed at once.
  std::string keep{};
  std::chrono::milliseconds timeout = 180s;
  // The URL is a device verification URL (RFC 8628): confirm its code and
  // sign in; the result's title is the provider's success heading.
  bool device = false;
};

// Headless Chromium, started once and signing in on request (browser.js):
// each sign-in opens the login URL in a fresh browser context, signs in at
// the provider, clicks the profile when asked to, and reads the result page,
// translated when the page offers the browser's language.
class Browser {
 public:
  // nsFd: the network namespace to run in (-1: this process's).
  static Result<std::unique_ptr<Browser>> Start(const std::string& dir, int nsFd);
  Result<BrowserResult> SignIn(const std::string& url, const std::string& username, const std::string& password,
                               const BrowserOptions& options = {});
  // Signs out at the provider's end-session endpoint in the browser context
  // kept under `kept` (BrowserOptions::keep) and closes it.
  Status SignOut(const std::string& kept, const std::string& endSessionURL, std::chrono::milliseconds timeout = 60s);
  const std::string& LogPath() const { return logPath_; }

 private:
  Browser() = default;
  Result<std::string> exchange(const std::string& request, std::chrono::steady_clock::time_point until,
                               const std::string& what);
  Process process_;
  std::string socket_;
  std::string logPath_;
};

// The peers that several scenarios share: the OpenVPN server and the provider
// (with one client of each authentication kind), and the port the daemon of
// the moment listens on. Daemons are started one after another, each with
// the options of its scenario; the server serves one management client at a
// time.
struct PeerOptions {
  std::map<std::string, ProviderUser> users{};
  // The key of the private_key_jwt client ("EC", "RSA" or "ED25519").
  std::string keyKind = "EC";
  testsupport::OpenVPNServerOptions server{};
  // Runs the provider, the daemons and the browser inside the server's
  // network namespace, as an operator runs them beside a server whose
  // management interface is on its loopback TCP port.
  bool inNamespace = false;
  // The provider sends its logout tokens to the second daemon's listener
  // (DaemonOptions::second) instead of the first's.
  bool logoutToSecond = false;
};

struct DaemonOptions {
  // "secret" (client_secret_post) or "private-key" (private_key_jwt).
  std::string clientAuth = "secret";
  // HTTPS with a self-signed certificate under the base path "/vpn/".
  bool tls = false;
  // The base URL and the listener on the IPv6 loopback literal [::1] (plain
  // HTTP): the browser is then not on the VPN client's address.
  bool ipv6 = false;
  // Further lantora options ("--oauth2.validate.groups=vpn-users").
  std::vector<std::string> options{};
  // Settings of the configuration file, which a reload reads again (the
  // options above stay as given at the start): log.format and, when not
  // empty, oauth2.validate.expression.
  std::string logFormat = "console";
  std::string validateExpression{};
  // A CA certificate (PEM file) in the daemon's system trust store besides
  // the system's own (see Lantora::Start).
  std::string trustedCA{};
  // A second daemon beside the first: it listens on the peers' second port,
  // whose redirect URI the provider knows too (plain HTTP only).
  bool second = false;
  // The management interface of another OpenVPN server (as openvpn.addr
  // names it); empty: the peers' server.
  std::string managementAddress{};
};

class Peers {
 public:
  static Result<std::unique_ptr<Peers>> Start(PeerOptions options);
  ~Peers();

  testsupport::OpenVPNHarness& OpenVPN() { return *openvpn_; }
  OpenIDProvider& Provider() { return *provider_; }
  const std::string& Dir() const { return dir_; }
  // The network namespace of the provider, daemons and browser (-1: this
  // process's).
  int NamespaceFd() const { return nsFd_; }
  // The daemon's base URL: "http://127.0.0.1:<port>/", or with tls
  // "https://127.0.0.1:<port>/vpn/".
  std::string BaseURL(bool tls, bool ipv6 = false, bool second = false) const;
  // Starts a daemon; the caller stops it before the next one starts.
  Result<std::unique_ptr<Lantora>> StartDaemon(const DaemonOptions& options);
  // The configuration file of the daemon of the moment with other options,
  // for its reload.
  Result<std::string> DaemonConfig(const DaemonOptions& options);
  // Signs in through the peers' browser (started on first use).
  Result<BrowserResult> SignIn(const std::string& url, const std::string& username, const std::string& password,
                               const BrowserOptions& options = {});
  // Signs out at the provider in a kept browser context (Browser::SignOut).
  Status SignOut(const std::string& kept, const std::string& endSessionURL);
  // Logs of every peer, for a failed assertion.
  std::string Logs(const Lantora* daemon = nullptr, const testsupport::OpenVPNClient* client = nullptr) const;

 private:
  Peers() = default;
  std::string dir_;
  int port_ = 0;
  int port2_ = 0;  // of a second daemon
  int nsFd_ = -1;
  int daemons_ = 0;
  std::string clientCredentials_;  // YAML lines of oauth2.client by authentication kind
  std::string keyCredentials_;
  std::unique_ptr<testsupport::OpenVPNHarness> openvpn_;
  std::unique_ptr<OpenIDProvider> provider_;
  std::unique_ptr<Browser> browser_;
};

}  // namespace lantora::e2e
