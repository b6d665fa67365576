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
// Installs the npm packages with "npm ci" unless they are there; fails when
// that fails (the npm registry is expected to be reachable).
Status InstallNodeModules();

// The directory of these sources (scripts, package.json, node_modules).
std::string SourceDir();

// The first line of the file at path that contains needle, waiting for it to
// be written for up to timeout. Fails at once when the owner has exited.
// what names the event in the error ("lantora attached to the server").
Result<std::string> WaitForLogLine(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout,
                                   pid_t owner, std::string_view what);

// The last lines of a file, for error messages.
std::string TailOf(const std::string& path, size_t lines = 25);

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
  std::string secret;
  std::string publicKeyFile;  // private_key_jwt
  std::string keyID;
  std::vector<std::string> redirectURIs;
};

// npm oidc-provider on 127.0.0.1 with a sign-in form (provider.mjs).
class OpenIDProvider {
 public:
  static Result<std::unique_ptr<OpenIDProvider>> Start(const std::string& dir,
                                                       const std::vector<ProviderClient>& clients,
                                                       const std::map<std::string, ProviderUser>& users);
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
  // HTTP listener is up.
  static Result<std::unique_ptr<Lantora>> Start(const std::string& dir, const std::string& configYAML,
                                                const std::vector<std::string>& options);
  const std::string& LogPath() const { return logPath_; }
  pid_t Pid() const { return process_.Pid(); }
  bool Running() { return process_.Running(); }
  // SIGTERM and the exit status (as from waitpid), or an error when it had
  // to be killed.
  Result<int> Stop(std::chrono::milliseconds grace = 10s);

 private:
  Lantora() = default;
  Process process_;
  std::string logPath_;
};

// What the browser saw at the end of a sign-in.
struct BrowserResult {
  int callbackStatus = 0;  // HTTP status of the daemon's callback answer
  std::string title;       // the result page's title
  std::string errorID;     // the error ID line, empty on a success page
  std::string url;
  // With a profile: the buttons of the profile page and the status of the
  // submission (title, errorID and url then describe the page after it).
  std::vector<std::string> profiles;
  int submitStatus = 0;
};

// Opens url in headless Chromium, signs in at the provider and reads the
// result page (browser.js). With a profile, clicks it on the profile page.
Result<BrowserResult> BrowserSignIn(const std::string& dir, const std::string& url, const std::string& username,
                                    const std::string& password, const std::string& screenshot,
                                    std::chrono::milliseconds timeout = 180s, const std::string& profile = "");

// One end-to-end set-up: OpenVPN server, provider, lantora. What a scenario
// varies lives here, so that more scenarios are a row and not a new fixture.
struct StackOptions {
  // "secret" or "private-key"; with private-key, keyKind as in GenerateKey.
  std::string clientAuth = "secret";
  std::string keyKind = "EC";
  std::map<std::string, ProviderUser> users;
  // Further lantora options ("--oauth2.validate.groups=vpn-users").
  std::vector<std::string> lantoraOptions;
  testsupport::OpenVPNServerOptions server;
};

class LoginStack {
 public:
  static Result<std::unique_ptr<LoginStack>> Start(StackOptions options);
  ~LoginStack();

  testsupport::OpenVPNHarness& OpenVPN() { return *openvpn_; }
  OpenIDProvider& Provider() { return *provider_; }
  Lantora& Daemon() { return *lantora_; }
  const std::string& Dir() const { return dir_; }
  const std::string& BaseURL() const { return baseURL_; }
  // Logs of every peer, for a failed assertion.
  std::string Logs(const testsupport::OpenVPNClient* client = nullptr) const;

 private:
  LoginStack() = default;
  std::string dir_;
  std::string baseURL_;
  std::unique_ptr<testsupport::OpenVPNHarness> openvpn_;
  std::unique_ptr<OpenIDProvider> provider_;
  std::unique_ptr<Lantora> lantora_;
};

}  // namespace lantora::e2e
