/*
 * Runs a real openvpn server and its clients as processes in a network namespace and drives them
 * over their management interfaces. Start writes certificates and config into a temporary folder,
 * launches the server and returns once it listens; StartClient does the same for a client and then
 * releases its hold. From there the client methods wait for lines on that client's management
 * connection, while the status methods ask the server which clients it lists. Waiting is driven by
 * changes in the folder and by process exit, each bounded by a deadline. A harness started
 * alongside another borrows that one's CA and namespace, so the other must outlive it.
 */
#include "test/integration/openvpn/harness.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lantora::testsupport {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The stream is checked once, after close: a failed open, write or final flush each leaves it in a
// failed state, so one test covers them all.
Status writeFile(const std::string& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  if (!out) return Fail("write {}", path);
  std::error_code ec;
  fs::permissions(path, perms, ec);
  return {};
}

// A file that cannot be opened reads as an empty string. Callers count on this while a process has
// not created its log or status file yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Steps back over lines + 1 newlines, because the text is expected to end in one. For "a\nb\nc\n"
// and 2 lines, pos goes 6, 5, 3, 1 and the result is "b\nc\n". Text with too few newlines comes
// back whole.
std::string tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  for (size_t i = 0; i <= lines && pos > 0; ++i) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// Keeps empty fields, so columns stay in position: "a\t\tb" gives "a", "" and "b". An empty line
// gives one empty field, so the result has at least one element and ParseStatus3 may read
// fields[0] unchecked.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Wakes when an entry of a folder is created, written to or moved in, or when a
// process ends: waits on the change itself instead of polling the folder.
class DirWatch {
 public:
  // Non-blocking, because Wait reads until nothing is left and would otherwise hang on the last
  // read. If this fails, fd_ is negative, poll ignores it, and Wait only ends at the deadline or
  // on process exit.
  explicit DirWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~DirWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Waits until the folder changes, exitFd (a process) becomes readable, or
  // until passes.
  void Wait(Clock::time_point until, int exitFd) {
    // Rounded down to whole milliseconds, so with less than one left Wait returns at once and the
    // caller's own deadline check decides.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {exitFd, POLLIN, 0}};
    (void)poll(fds, exitFd >= 0 ? 2 : 1, static_cast<int>(left.count()));  // any outcome: the caller looks again
    char buf[4096];
    // Empties the event queue; anything left would make the next poll return at once. The events
    // themselves do not matter, since the caller looks at the folder again afterwards.
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
};

// Uses lstat, so a symbolic link to a socket does not count. A missing path is simply false.
bool isSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The socket file appears at bind, a moment before the server listens.
bool isListening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating zero that
  // addr{} already put there.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting to a socket that is bound but not listening is refused, which is the difference
  // isSocket cannot see. The connection is only a probe and is closed straight away.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Returns the reason the harness cannot run here, or nullopt when it can.
std::optional<std::string> OpenVPNUnavailable() {
  if (geteuid() != 0) return "needs root (network namespace and tun device)";
  if (access("/dev/net/tun", F_OK) != 0) return "/dev/net/tun is missing";
  if (FindProgram("openvpn").empty()) return "openvpn is not installed";
  // Creating a namespace is the real test, since root inside a container may still be denied it.
  // This one is dropped on return.
  auto ns = NetNamespace::New();
  if (!ns) return "cannot create a network namespace: " + ns.error().Text();
  return std::nullopt;
}

// Columns are matched by the names in the HEADER line, not by fixed positions. A complete text
// without clients gives an empty list, not an error; WaitForClientDisconnected relies on that
// difference.
Result<std::vector<StatusClient>> ParseStatus3(const std::string& text) {
  std::vector<StatusClient> clients;
  std::vector<std::string> header;
  bool ended = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With a trailing carriage return, the last column would carry it and "END" would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto fields = splitTabs(line);
    if (fields[0] == "HEADER" && fields.size() > 1 && fields[1] == "CLIENT_LIST") {
      header.assign(fields.begin() + 2, fields.end());
    } else if (fields[0] == "CLIENT_LIST") {
      if (header.empty()) return Fail("CLIENT_LIST before its HEADER: {}", line);
      StatusClient c;
      // A HEADER line has two leading fields and a client line has one, hence the offset:
      // header[0] "Common Name" names fields[1]. A short row leaves its last columns unset, and
      // fields beyond the header are dropped.
      for (size_t i = 0; i + 1 < fields.size() && i < header.size(); ++i) c.columns[header[i]] = fields[i + 1];
      c.commonName = c.columns["Common Name"];
      c.realAddress = c.columns["Real Address"];
      c.virtualAddress = c.columns["Virtual Address"];
      c.username = c.columns["Username"];
      c.clientID = c.columns["Client ID"];
      clients.push_back(std::move(c));
    } else if (line == "END") {
      ended = true;
    }
  }
  // A text cut off before END could lack clients that are connected, so it is rejected rather than
  // returned as a shorter list.
  if (header.empty() || !ended) return Fail("not a complete status 3 text: {:?}", text);
  return clients;
}

// --- client ---

Result<std::string> OpenVPNClient::WaitFor(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto line = management_.WaitFor(prefix, timeout);
  if (!line) return Fail("client {}: {}\n{}", commonName_, line.error(), tail(Log(), 15));
  return line;
}

Result<std::string> OpenVPNClient::WaitForWebAuthURL(std::chrono::milliseconds timeout) {
  auto line = WaitFor(">INFOMSG:WEB_AUTH:", timeout);
  if (!line) return line;
  // >INFOMSG:WEB_AUTH:<flags>:<url>
  std::string_view rest = std::string_view(*line).substr(std::strlen(">INFOMSG:WEB_AUTH:"));
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return Fail("malformed web-auth message: {}", *line);
  return std::string(rest.substr(colon + 1));
}

// Returns everything after the first field, later colons included: "R,E:Code:" gives "Code:".
Result<std::string> OpenVPNClient::WaitForTextChallenge(std::chrono::milliseconds timeout) {
  auto line = WaitFor(">INFOMSG:CR_TEXT:", timeout);
  if (!line) return line;
  std::string_view rest = std::string_view(*line).substr(std::strlen(">INFOMSG:CR_TEXT:"));
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return Fail("malformed text challenge: {}", *line);
  return std::string(rest.substr(colon + 1));
}

Status OpenVPNClient::SendCommand(std::string_view command) { return management_.Send(command); }

Status OpenVPNClient::WaitForConnected(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Each round gets only the time still left, so a run of other state lines cannot stretch the
    // total beyond timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto line = WaitFor(">STATE:", left);
    if (!line) return std::unexpected(line.error());
    // The result must be SUCCESS as well: a line with ",CONNECTED,ERROR" is passed over and the
    // wait goes on.
    if (line->find(",CONNECTED,SUCCESS") != std::string::npos) return {};
  }
}

// Returns the server's reason, or an empty string when the line carries none; an empty result
// therefore still means that authentication failed.
Result<std::string> OpenVPNClient::WaitForAuthFailed(std::chrono::milliseconds timeout) {
  auto line = WaitFor(">PASSWORD:Verification Failed: 'Auth'", timeout);
  if (!line) return line;
  // ... 'Auth' ['<reason>']
  auto open = line->find("['");
  auto close = line->rfind("']");
  // The last test guards the subtraction below. In "[']" the closing mark is found at open + 1,
  // and the unsigned length 1 - 0 - 2 would wrap to a huge number. For "['denied']" open is 0,
  // close is 8 and the length is 6.
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return std::string();
  return line->substr(open + 2, close - open - 2);
}

std::string OpenVPNClient::Log() const { return readFile(logPath_); }

// --- harness ---

Result<std::unique_ptr<OpenVPNHarness>> OpenVPNHarness::Start(OpenVPNServerOptions options) {
  std::unique_ptr<OpenVPNHarness> h(new OpenVPNHarness());
  h->options_ = std::move(options);
  std::string tmpl = (fs::temp_directory_path() / "lantora-openvpn-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp: {}", std::strerror(errno));
  // Set as soon as the folder exists, so that a later error return destroys h and the destructor
  // removes it.
  h->dir_ = tmpl;

  if (auto* other = h->options_.alongside) {
    // Borrowed, not owned. pki_ stays null on this path, and that null is what selects the
    // port-based certificate name below.
    h->ca_ = other->ca_;
    h->nsFd_ = other->nsFd_;
  } else {
    auto pki = TestPKI::Create(h->dir_);
    if (!pki) return Fail("create PKI: {}", pki.error());
    h->pki_ = std::move(*pki);
    h->ca_ = h->pki_.get();
    auto ns = NetNamespace::New();
    if (!ns) return std::unexpected(ns.error());
    h->ns_ = std::move(*ns);
    h->nsFd_ = h->ns_->Fd();
  }
  // Servers sharing a CA need certificate files of their own.
  auto serverCert = h->ca_->Issue(h->pki_ ? "server" : fmt::format("server-{}", h->options_.port), true);
  if (!serverCert) return Fail("issue server certificate: {}", serverCert.error());

  const bool tcp = h->options_.managementTCPPort != 0;
  if (!tcp) h->managementSocket_ = h->dir_ + "/server.sock";
  h->statusPath_ = h->dir_ + "/status.txt";
  std::string management = tcp ? fmt::format("management 127.0.0.1 {}", h->options_.managementTCPPort)
                               : "management " + h->managementSocket_ + " unix";
  // The management directive takes the name of a password file as its last parameter, not the
  // password itself.
  if (!h->options_.managementPassword.empty()) {
    const std::string pwFile = h->dir_ + "/management.pw";
    if (auto st = writeFile(pwFile, h->options_.managementPassword + "\n", fs::perms(0600)); !st) {
      return std::unexpected(st.error());
    }
    management += " " + pwFile;
  }
  // ParseStatus3 and the status waits depend on the last two lines: a rewrite every second, in the
  // tab-separated version 3 layout.
  std::string conf = fmt::format(
      "dev tun\n"
      "proto udp\n"
      "local 127.0.0.1\n"
      "port {}\n"
      "topology subnet\n"
      "server {} 255.255.255.0\n"
      "ca {}\ncert {}\nkey {}\n"
      "dh none\n"
      "verb 3\n"
      "keepalive 10 60\n"
      "{}\n"
      "status {} 1\n"
      "status-version 3\n",
      h->options_.port, h->options_.subnet, h->ca_->CAPath(), serverCert->cert, serverCert->key, management,
      h->statusPath_);
  if (h->options_.managementClientAuth) conf += "management-client-auth\n";
  if (h->options_.authUserPassOptional) conf += "auth-user-pass-optional\n";
  if (h->options_.managementHold) conf += "management-hold\n";
  for (const auto& line : h->options_.extraConfig) conf += line + "\n";
  const std::string confPath = h->dir_ + "/server.conf";
  if (auto st = writeFile(confPath, conf); !st) return std::unexpected(st.error());

  DirWatch watch(h->dir_);  // before the start, so that no change is missed
  auto server = Process::Start({"openvpn", "--config", confPath}, h->nsFd_, h->dir_, h->dir_ + "/server.log");
  if (!server) return Fail("start server: {}", server.error());
  h->server_ = std::move(*server);

  const auto until = Clock::now() + 10s;
  // A TCP port inside the namespace is out of this process's reach: the
  // server's own log says when it listens.
  while (tcp) {
    if (h->ServerLog().find("MANAGEMENT: TCP Socket listening on") != std::string::npos) return h;
    if (!h->server_.Running()) return Fail("server ended before it listened:\n{}", tail(h->ServerLog(), 20));
    if (Clock::now() > until) return Fail("no management TCP listener after 10s:\n{}", tail(h->ServerLog(), 20));
    watch.Wait(until, h->server_.ExitFd());
  }
  // A unix socket is reached through the file system, so unlike a TCP port it can be tried from
  // outside the namespace. Success is tested before exit and deadline, so a server that listens at
  // the last moment still counts.
  for (;;) {
    const bool bound = isSocket(h->managementSocket_);
    if (bound && isListening(h->managementSocket_)) break;
    if (!h->server_.Running()) return Fail("server ended before it listened:\n{}", tail(h->ServerLog(), 20));
    if (Clock::now() > until) return Fail("no management socket after 10s:\n{}", tail(h->ServerLog(), 20));
    // Bound but not yet listening: a matter of moments, bounded by a short wait.
    watch.Wait(bound ? std::min(until, Clock::now() + 20ms) : until, h->server_.ExitFd());
  }
  return h;
}

// The processes write into the folder, so they are stopped before it is removed. The error code
// overload keeps a failed removal from throwing out of the destructor.
OpenVPNHarness::~OpenVPNHarness() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Clients go first, while the server is still up. They stay in clients_, so pointers from
// StartClient and their logs remain usable until the harness is destroyed.
void OpenVPNHarness::Stop() {
  for (auto& c : clients_) c->Stop();
  server_.Stop();
}

// The TCP form names the loopback address of the namespace, so only a process inside it can
// connect there.
std::string OpenVPNHarness::ManagementAddress() const {
  if (options_.managementTCPPort != 0) return fmt::format("tcp://127.0.0.1:{}", options_.managementTCPPort);
  return "unix://" + managementSocket_;
}

std::string OpenVPNHarness::ServerLog() const { return readFile(dir_ + "/server.log"); }

// Dials the unix socket, whose path is set only when managementTCPPort is 0.
Result<ManagementLineClient> OpenVPNHarness::DialManagement() const {
  return ManagementLineClient::Dial(managementSocket_, options_.managementPassword);
}

// The harness owns the client; the returned pointer stays valid while the harness lives, even as
// more clients are added. Socket, config and log paths derive from the common name alone, so
// clients running at the same time need different names.
Result<OpenVPNClient*> OpenVPNHarness::StartClient(OpenVPNClientOptions options) {
  const std::string& cn = options.commonName;
  // The name goes unquoted into file names and config lines, where a slash or white space would
  // change the path or split the directive.
  if (cn.empty() || cn.find_first_of("/ \t\n") != std::string::npos) return Fail("unusable common name {:?}", cn);
  auto cert = ca_->Issue(cn, false);
  if (!cert) return Fail("issue client certificate: {}", cert.error());
  const std::string socket = dir_ + "/client-" + cn + ".sock";
  // The hold keeps the client from connecting until it is released below. The exit notice lets the
  // server drop a leaving client promptly; over UDP it would otherwise be listed until the
  // keepalive timeout.
  std::string conf = fmt::format(
      "client\n"
      "dev tun\n"
      "proto udp\n"
      "remote 127.0.0.1 {}\n"
      "nobind\n"
      "ca {}\ncert {}\nkey {}\n"
      "verb 3\n"
      "auth-retry none\n"
      "explicit-exit-notify 1\n"
      "management {} unix\n"
      "management-hold\n",
      options_.port, ca_->CAPath(), cert->cert, cert->key, socket);
  // Announces to the server that this client supports web authentication, which leads to the
  // message WaitForWebAuthURL waits for.
  if (options.webAuth) conf += "setenv IV_SSO webauth\n";
  for (const auto& line : options.extraConfig) conf += line + "\n";
  const std::string confPath = dir_ + "/client-" + cn + ".conf";
  if (auto st = writeFile(confPath, conf); !st) return std::unexpected(st.error());
  const std::string logPath = dir_ + "/client-" + cn + ".log";

  DirWatch watch(dir_);
  auto process = Process::Start({"openvpn", "--config", confPath}, nsFd_, dir_, logPath);
  if (!process) return Fail("start client {}: {}", cn, process.error());

  // The client listens on its management socket and holds until released.
  const auto until = Clock::now() + 10s;
  // Starts as an error so that the timeout message below has one to print even if the socket never
  // appears.
  Result<ManagementLineClient> management = Fail("not dialled");
  for (;;) {
    if (isSocket(socket)) {
      // The socket exists once bound; OpenVPN listens right after.
      management = ManagementLineClient::Dial(socket);
      // A successful dial is kept as the client's connection; a failed one leaves its error for
      // the timeout message.
      if (management) break;
    }
    if (!process->Running()) return Fail("client {} ended:\n{}", cn, tail(readFile(logPath), 20));
    if (Clock::now() > until) {
      return Fail("client {}: no management interface after 10s: {}\n{}", cn, management.error(),
                  tail(readFile(logPath), 20));
    }
    // Bound but not yet listening: the next change in the folder (OpenVPN
    // writes its status and log there) is soon; the deadline bounds it.
    watch.Wait(isSocket(socket) ? std::min(until, Clock::now() + 20ms) : until, process->ExitFd());
  }
  // State reports are switched on before the hold is released, so WaitForConnected cannot miss the
  // lines of a fast connection.
  for (const char* command : {"state on", "hold release"}) {
    auto answer = management->Command(command);
    if (!answer || !answer->starts_with("SUCCESS:")) {
      return Fail("client {}: {} failed: {}", cn, command, answer ? *answer : answer.error().Text());
    }
  }
  clients_.push_back(
      std::unique_ptr<OpenVPNClient>(new OpenVPNClient(cn, std::move(*process), std::move(*management), logPath)));
  return clients_.back().get();
}

// OpenVPN rewrites its status file in place (seek to the start, write line by
// line, truncate), so a read that meets a rewrite sees the new text's head
// followed by the old text's tail, which can look like a whole status text
// listing a client that has gone. A read counts only when the next read gives
// the same bytes and no line follows END.
Result<std::string> OpenVPNHarness::StatusText(ManagementLineClient* via) const {
  // An answer over the management connection arrives as one reply, so the file and its settling
  // checks are bypassed.
  if (via != nullptr) return via->Command("status 3");
  std::string text = readFile(statusPath_);
  // 200 rounds of 5 ms are at least a second, about one rewrite interval of the server.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string again = readFile(statusPath_);
    const bool whole = text.ends_with("END\n") || text.ends_with("END\r\n");
    if (again == text && whole) return text;
    text = std::move(again);
  }
  if (text.empty()) return Fail("no status file yet");
  return Fail("the status file did not hold still: {:?}", text);
}

Result<std::vector<StatusClient>> OpenVPNHarness::StatusClients(ManagementLineClient* via) const {
  auto text = StatusText(via);
  if (!text) return std::unexpected(text.error());
  return ParseStatus3(*text);
}

// The server rewrites its status file every second and announces no client
// list changes otherwise: each rewrite is the moment to look again.
Result<StatusClient> OpenVPNHarness::WaitForClientConnected(const std::string& commonName,
                                                            std::chrono::milliseconds timeout,
                                                            ManagementLineClient* via) {
  // Watching starts before the first look, so a rewrite between a look and the wait is queued and
  // ends that wait at once.
  DirWatch watch(dir_);
  const auto until = Clock::now() + timeout;
  for (;;) {
    // A failed read is not final: it counts as not seen yet, and the loop tries again until the
    // deadline.
    if (auto clients = StatusClients(via)) {
      for (const auto& c : *clients) {
        if (c.commonName == commonName) return c;
      }
    }
    if (Clock::now() > until) return Fail("{} not connected after {} ms", commonName, timeout.count());
    // Rewrites of the status file set the pace even when the list itself is asked for through via.
    watch.Wait(until, server_.ExitFd());
  }
}

// Only a list that was read successfully and lacks the name counts as disconnected. A client that
// never connected passes at once, so wait for its connection first.
lantora::Status OpenVPNHarness::WaitForClientDisconnected(const std::string& commonName,
                                                          std::chrono::milliseconds timeout,
                                                          ManagementLineClient* via) {
  DirWatch watch(dir_);
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto clients = StatusClients(via)) {
      bool listed = false;
      // The same name may stand in several rows; a single one left is enough to keep waiting.
      for (const auto& c : *clients) listed = listed || c.commonName == commonName;
      if (!listed) return {};
    }
    if (Clock::now() > until) return Fail("{} still connected after {} ms", commonName, timeout.count());
    watch.Wait(until, server_.ExitFd());
  }
}

}  // namespace lantora::testsupport
