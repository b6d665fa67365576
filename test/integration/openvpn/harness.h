// Real OpenVPN 2.6 server and clients for integration tests: a throw-away
// PKI, configurations, and the daemons running in a private network
// namespace of their own. The server's management interface is a UNIX socket
// in the harness's temporary directory, which the test process reaches from
// its own namespace.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "test/integration/openvpn/lineclient.h"
#include "test/integration/openvpn/pki.h"
#include "test/integration/openvpn/process.h"

namespace lantora::testsupport {

using namespace std::chrono_literals;

// Why the harness cannot run here (not root, no /dev/net/tun, no openvpn,
// unshare refused), or nothing when it can. Tests GTEST_SKIP with it.
std::optional<std::string> OpenVPNUnavailable();

class OpenVPNHarness;

struct OpenVPNServerOptions {
  // management-client-auth: the management client decides every login.
  bool managementClientAuth = true;
  // Certificate-only clients are reported by CONNECT only with this.
  bool authUserPassOptional = true;
  // Password of the management interface (a password file); empty for none.
  std::string managementPassword{};
  // 0: the management interface is a UNIX socket in the harness's folder.
  // Otherwise it listens on this TCP port of the namespace's 127.0.0.1, which
  // only processes started in the namespace reach (NamespaceFd).
  int managementTCPPort = 0;
  // management-hold: the server waits for "hold release" before it starts.
  bool managementHold = false;
  // Runs the server in that harness's namespace with a certificate of its
  // CA, so that its clients reach both servers (that harness must outlive
  // this one). The two need different ports and subnets.
  OpenVPNHarness* alongside = nullptr;
  int port = 1194;
  std::string subnet = "10.8.0.0";
  // Further configuration lines.
  std::vector<std::string> extraConfig{};
};

struct OpenVPNClientOptions {
  std::string commonName = "client";
  // Advertises IV_SSO=webauth (only "setenv IV_SSO webauth" does that).
  bool webAuth = true;
  std::vector<std::string> extraConfig{};
};

// One row of the CLIENT_LIST of "status 3".
struct StatusClient {
  std::string commonName;
  std::string realAddress;
  std::string virtualAddress;
  std::string username;
  std::string clientID;
  std::map<std::string, std::string> columns;  // every column by its header name
};

// Parses "status 3" text (TAB-separated; CR LF or LF line ends).
Result<std::vector<StatusClient>> ParseStatus3(const std::string& text);

// An OpenVPN client process and its own management interface, attached by
// the harness before the client is released from its hold.
// Thread safety: one thread at a time.
class OpenVPNClient {
 public:
  const std::string& CommonName() const { return commonName_; }
  // The URL of the first ">INFOMSG:WEB_AUTH:<flags>:<url>" not yet taken.
  Result<std::string> WaitForWebAuthURL(std::chrono::milliseconds timeout = 20s);
  // The text of the first ">INFOMSG:CR_TEXT:<flags>:<text>" not yet taken.
  Result<std::string> WaitForTextChallenge(std::chrono::milliseconds timeout = 20s);
  // Sends a command to the client's management interface without waiting
  // for its answer ("cr-response <base64>").
  Status SendCommand(std::string_view command);
  // Waits for ">STATE:...,CONNECTED,SUCCESS,..."
  Status WaitForConnected(std::chrono::milliseconds timeout = 20s);
  // The client reason of an "AUTH_FAILED" (from ">PASSWORD:Verification Failed: 'Auth' ['<reason>']").
  Result<std::string> WaitForAuthFailed(std::chrono::milliseconds timeout = 20s);
  // The next notification of the client's management interface with prefix.
  Result<std::string> WaitFor(std::string_view prefix, std::chrono::milliseconds timeout = 20s);
  bool Running() { return process_.Running(); }
  // Ends the client (it tells the server it is leaving).
  void Stop() { process_.Stop(); }
  std::string Log() const;
  const std::string& LogPath() const { return logPath_; }
  pid_t Pid() const { return process_.Pid(); }

 private:
  friend class OpenVPNHarness;
  OpenVPNClient(std::string commonName, Process process, ManagementLineClient management, std::string logPath)
      : commonName_(std::move(commonName)),
        process_(std::move(process)),
        management_(std::move(management)),
        logPath_(std::move(logPath)) {}
  std::string commonName_;
  Process process_;
  ManagementLineClient management_;
  std::string logPath_;
};

// Thread safety: one thread at a time, like the clients it starts.
class OpenVPNHarness {
 public:
  // Creates the temporary directory, the PKI and the namespace, starts the
  // server and waits for its management socket.
  static Result<std::unique_ptr<OpenVPNHarness>> Start(OpenVPNServerOptions options = {});
  // Stops every process and removes the temporary directory.
  ~OpenVPNHarness();
  OpenVPNHarness(const OpenVPNHarness&) = delete;
  OpenVPNHarness& operator=(const OpenVPNHarness&) = delete;

  const std::string& Dir() const { return dir_; }
  // The server's management interface ("unix" socket path; empty with a TCP
  // port) and its password.
  const std::string& ManagementSocket() const { return managementSocket_; }
  // The management interface as the daemon's openvpn.addr names it
  // ("unix:///path" or "tcp://127.0.0.1:port").
  std::string ManagementAddress() const;
  // The server's network namespace, for peers that must share its loopback.
  int NamespaceFd() const { return nsFd_; }
  const std::string& ManagementPassword() const { return options_.managementPassword; }
  // A test's own management client (attach it before starting clients: a
  // CONNECT while nobody is attached is lost). UNIX socket only.
  Result<ManagementLineClient> DialManagement() const;

  // Issues a certificate, writes the configuration, starts the client,
  // attaches to its management interface and releases its hold.
  Result<OpenVPNClient*> StartClient(OpenVPNClientOptions options);

  // "status 3" as the server writes it to its status file (at most once a
  // second, and on an idle server only when its event loop wakes, so it can
  // lag by several seconds); it works while another management client, such
  // as the daemon, is attached. With via, "status 3" is asked there instead.
  Result<std::string> StatusText(ManagementLineClient* via = nullptr) const;
  Result<std::vector<StatusClient>> StatusClients(ManagementLineClient* via = nullptr) const;
  // Waits until the status lists (or no longer lists) the common name.
  Result<StatusClient> WaitForClientConnected(const std::string& commonName, std::chrono::milliseconds timeout = 20s,
                                              ManagementLineClient* via = nullptr);
  lantora::Status WaitForClientDisconnected(const std::string& commonName, std::chrono::milliseconds timeout = 20s,
                                            ManagementLineClient* via = nullptr);

  bool ServerRunning() { return server_.Running(); }
  std::string ServerLog() const;
  // Stops clients and server; the destructor does this too.
  void Stop();
  // Stops the server only: its clients stay and reconnect.
  void StopServer() { server_.Stop(); }

 private:
  OpenVPNHarness() = default;
  std::string dir_;
  OpenVPNServerOptions options_;
  std::unique_ptr<TestPKI> pki_;
  TestPKI* ca_ = nullptr;  // pki_ or the one of the harness alongside
  std::optional<NetNamespace> ns_;
  int nsFd_ = -1;
  Process server_;
  std::string managementSocket_;
  std::string statusPath_;
  std::vector<std::unique_ptr<OpenVPNClient>> clients_;
};

}  // namespace lantora::testsupport
