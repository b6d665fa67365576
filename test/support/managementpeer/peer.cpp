/*
 * Runs the peer's server side on one thread: Serve accepts a connection, and ServeConnection does
 * the handshake and then reads, records and answers commands until the connection ends. Test
 * threads meet it in state guarded by mu_ (scripts, pending commands, the client's descriptor,
 * counters) and sleep on cv_ for changes to it. Writes to the socket go under writeMu_, so a
 * notification from Send cannot land inside a reply. Where both mutexes are held, writeMu_ is
 * taken first; the opposite order could deadlock.
 */
#include "test/support/managementpeer/peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace lantora::testsupport {

namespace {

// send may take only part of the data, so the loop drops what was taken and goes on until nothing
// is left. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
// SIGPIPE would end the test process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// OpenVPN keeps only the tail of a line of 1,024 bytes or more (its input
// buffer holds 1,024 bytes with the LF), so no test may send one.
constexpr size_t kMaxLine = 1023;

// Reads CR LF or LF terminated lines from a socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      // One recv may bring several lines or half of one. Bytes after the LF stay in buf_ for the
      // next call, and a last line without an LF is dropped when the stream ends.
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The length is checked without CR and LF: 1,023 bytes plus the LF just fill the 1,024.
        // The test is marked failed, but the line is still returned and served.
        if (line.size() > kMaxLine) {
          ADD_FAILURE() << "the management client sent a line of " << line.size()
                        << " bytes; OpenVPN would run only its tail: " << line.substr(0, 80) << "...";
        }
        return line;
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

ManagementPeer::Reply Text(std::string text) { return ManagementPeer::Reply{std::move(text)}; }

// What OpenVPN 2.7 answers where 2.6 differs, or nothing.
std::optional<ManagementPeer::Reply> OpenVPN27Reply(std::string_view cmd, std::string_view word) {
  // For "version 5" the word is 7 characters long and the answer quotes what follows the space,
  // "5". A bare "version" falls through to DefaultReply.
  if (word == "version" && cmd.size() > word.size()) {
    return Text(fmt::format("SUCCESS: Management client version set to {}", cmd.substr(word.size() + 1)));
  }
  // Each client updated gets a line of its own before the summary.
  if (word == "push-update-broad") {
    return Text("SUCCESS: 1 client(s) updated\r\nSUCCESS: push-update command succeeded");
  }
  // The peer keeps no table of client IDs, so any ID gets the "not found" answer; a test that
  // wants success scripts it with Answer.
  if (word == "push-update-cid") {
    return Text("PUSH_UPDATE: client not found\r\nERROR: no client updated\r\nERROR: push-update command failed");
  }
  return std::nullopt;
}

// What OpenVPN 2.6 answers to the commands the daemon uses.
ManagementPeer::Reply DefaultReply(const ManagementPeer::Options& o, std::string_view cmd) {
  // The cut at CR or LF matters for a joined client-auth command. Without a separator the whole
  // command is the word.
  auto word = cmd.substr(0, cmd.find_first_of(" \r\n"));
  if (o.openvpn27) {
    if (auto r = OpenVPN27Reply(cmd, word)) return *r;
  }
  if (cmd == "version") return Text(o.version);
  // 2.6 takes "version N" without a word of answer.
  if (word == "version") return ManagementPeer::Reply{};
  // Commands with a fixed argument are compared whole, those with varying arguments by their first
  // word. So "status 2" ends at the unknown command error.
  if (cmd == "status 3") return Text(o.status);
  if (cmd == "hold release") return Text("SUCCESS: hold release succeeded");
  if (cmd == "hold") return Text("SUCCESS: hold=0");
  if (word == "client-pending-auth") return Text("SUCCESS: client-pending-auth command succeeded");
  if (word == "client-auth" || word == "client-auth-nt") return Text("SUCCESS: client-auth command succeeded");
  if (word == "client-deny") return Text("SUCCESS: client-deny command succeeded");
  if (word == "client-kill") return Text("SUCCESS: client-kill command succeeded");
  return Text("ERROR: unknown command, enter 'help' for more options");
}

}  // namespace

ManagementPeer::Options ManagementPeer::OpenVPN27() {
  Options o;
  o.greeting = ">INFO:OpenVPN Management Interface Version 6 -- type 'help' for more info";
  o.version =
      "OpenVPN Version: OpenVPN 2.7.6 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [MH/PKTINFO] [AEAD] "
      "[DCO]\r\nManagement Version: 6\r\nEND";
  // Replaces the first line only: substr starts at the first CR LF and so keeps it, the header and
  // the rest of the default status.
  o.status = "TITLE\tOpenVPN 2.7.6" + o.status.substr(o.status.find("\r\n"));
  o.openvpn27 = true;
  return o;
}

std::string ManagementPeer::StatusRow(bool openvpn27, std::string_view commonName, std::string_view realAddress,
                                      std::string_view username, uint64_t cid) {
  return fmt::format(
      "CLIENT_LIST\t{}\t{}{}\t10.8.0.2\t\t2141\t2183\t2026-12-15 06:53:40\t1797317620\t{}\t{}\t0\t"
      "AES-256-GCM\r\n",
      commonName, openvpn27 ? "udp4:" : "", realAddress, username, cid);
}

ManagementPeer::ManagementPeer(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<ManagementPeer>> ManagementPeer::Start(Options options) {
  // The constructor is private, so make_unique cannot be used. A failure return below destroys
  // this object, and the destructor copes with a thread that was never started.
  std::unique_ptr<ManagementPeer> peer(new ManagementPeer(std::move(options)));
  auto& o = peer->options_;
  if (o.network == "tcp") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket: {}", std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one. getsockname then overwrites addr with the
    // real port, which goes into address_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Fail("listen tcp: {}", std::strerror(e));
    }
    peer->listenFd_ = fd;
    peer->address_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  } else if (o.network == "unix") {
    std::string path = o.unixPath;
    if (path.empty()) {
      // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
      // the real directory name afterwards.
      std::string tmpl = (std::filesystem::temp_directory_path() / "mgmtpeer.XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp: {}", std::strerror(errno));
      // Set before bind and listen, so that the destructor also removes the directory when one of
      // them fails. A path given by the caller leaves tempDir_ empty and is not removed.
      peer->tempDir_ = tmpl;
      path = tmpl + "/management.sock";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs one byte more for its NUL, which the memcpy below copies too. With the 108
    // bytes Linux has in sun_path, 107 characters are the longest path.
    if (path.size() >= sizeof addr.sun_path) return Fail("unix socket path too long: {}", path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket: {}", std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      int e = errno;
      ::close(fd);
      return Fail("listen unix {}: {}", path, std::strerror(e));
    }
    peer->listenFd_ = fd;
    peer->address_ = "unix://" + path;
  } else {
    return Fail("unknown network {}", o.network);
  }
  // Started last, because the thread reads listenFd_ without a lock. The raw pointer stays valid:
  // moving the unique_ptr does not move the peer, and the destructor joins the thread.
  peer->thread_ = std::thread([p = peer.get()] { p->Serve(); });
  return peer;
}

// The descriptors are first shut down, which wakes a blocked recv or accept4, and the listening
// one is closed only after the join. Closed earlier, its number could be reused while the thread
// still passes it to accept4.
ManagementPeer::~ManagementPeer() {
  {
    std::lock_guard lock(mu_);
    // Set under the same lock in which Serve publishes clientFd_: either Serve sees the flag after
    // accept, or the connection is visible here and gets shut down.
    stopping_ = true;
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
  }
  // Cuts short a reply that is waiting out its delay.
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  if (!tempDir_.empty()) {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

std::string ManagementPeer::Address() const { return address_; }

// Scripts are only appended, never replaced; Dispatch searches from the back.
void ManagementPeer::On(std::string prefix, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(std::move(prefix), std::move(handler));
}

void ManagementPeer::Answer(std::string prefix, std::string text) {
  On(std::move(prefix), [text = std::move(text)](std::string_view) { return Reply{text}; });
}

// A Reply without text writes nothing. The command still shows up in NextCommand and Commands.
void ManagementPeer::Ignore(std::string prefix) {
  On(std::move(prefix), [](std::string_view) { return Reply{}; });
}

// The caller must hold writeMu_: Serve takes it before closing the descriptor, so fd stays open
// during the write. mu_ is released before sending, so a slow client does not block the other
// members.
bool ManagementPeer::WriteLocked(std::string_view raw) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = clientFd_;
  }
  return fd >= 0 && WriteAll(fd, raw);
}

// The descriptor is known from accept on, so this also reaches a client still at the password
// prompt. Call WaitForClient first if the bytes must follow the greeting.
bool ManagementPeer::Send(std::string_view raw) {
  std::lock_guard w(writeMu_);
  return WriteLocked(raw);
}

// clients_ never goes down, so a client that has already left still counts. To wait for a
// reconnect after the first client, pass 2.
bool ManagementPeer::WaitForClient(Duration timeout, int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return clients_ >= count; });
}

std::optional<std::string> ManagementPeer::NextCommand(Duration timeout) {
  std::unique_lock lock(mu_);
  wanted_ = 1;
  if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return std::nullopt;
  std::string cmd = std::move(pending_.front().command);
  pending_.pop_front();
  return cmd;
}

std::vector<ManagementPeer::Received> ManagementPeer::TakeCommands(size_t atLeast, Duration timeout) {
  std::unique_lock lock(mu_);
  // Tells ServeConnection how many pending commands are worth a wake-up; 0 is treated as 1.
  wanted_ = std::max<size_t>(atLeast, 1);
  // The result is ignored on purpose: with atLeast 3 and only two commands by the time-out, those
  // two are returned.
  cv_.wait_for(lock, timeout, [&] { return pending_.size() >= wanted_; });
  wanted_ = 1;
  std::vector<Received> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

std::vector<std::string> ManagementPeer::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// Also true at once when no client has connected yet, since clientFd_ starts at -1.
bool ManagementPeer::WaitForDisconnect(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return clientFd_ < 0; });
}

// Only shuts the socket down. The peer's thread sees the end of the stream and does the closing,
// so the descriptor has a single place where it is closed.
void ManagementPeer::CloseConnection() {
  std::lock_guard lock(mu_);
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

// A reply written after this fails and ends the connection; commands that get no answer go on
// being read.
void ManagementPeer::ShutdownWrite() {
  std::lock_guard lock(mu_);
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_WR);
}

void ManagementPeer::Serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a single attempt. Other errors, among them the one after the
      // destructor's shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clientFd_ = fd;
    }
    if (options_.network == "tcp") {
      // Sends small replies at once instead of letting TCP hold them back to merge them.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ServeConnection(fd);
    {
      // writeMu_ waits for a running Send to finish, and clientFd_ is reset before the close, so
      // no later call uses a number that may belong to another file.
      std::lock_guard w(writeMu_);
      std::lock_guard lock(mu_);
      clientFd_ = -1;
      ::close(fd);
    }
    cv_.notify_all();
  }
}

// Returning from any point means the connection is over; Serve closes it and accepts the next one.
void ManagementPeer::ServeConnection(int fd) {
  // One reader serves both the password and the commands, because it may already have buffered
  // commands sent right behind the password.
  Lines lines(fd);
  if (!options_.password.empty()) {
    {
      std::lock_guard w(writeMu_);
      if (!WriteAll(fd, "ENTER PASSWORD:")) return;
    }
    for (;;) {
      auto line = lines.Next();
      if (!line) return;
      std::lock_guard w(writeMu_);
      if (*line == options_.password) {
        if (!WriteAll(fd, "SUCCESS: password is correct\r\n" + options_.greeting + "\r\n")) return;
        break;
      }
      // OpenVPN prompts again without an error line.
      if (!WriteAll(fd, "ENTER PASSWORD:")) return;
    }
  } else {
    std::lock_guard w(writeMu_);
    if (!WriteAll(fd, options_.greeting + "\r\n")) return;
  }
  {
    std::lock_guard lock(mu_);
    // Counted after the greeting is written, so what a test sends after WaitForClient comes behind
    // the greeting.
    ++clients_;
  }
  cv_.notify_all();

  for (;;) {
    auto line = lines.Next();
    if (!line) return;
    // Empty lines are neither recorded nor answered.
    if (line->empty()) continue;
    std::string command = *line;
    // client-auth carries its configuration lines up to "END".
    if (command.starts_with("client-auth ")) {
      for (;;) {
        auto more = lines.Next();
        if (!more) return;
        command += "\r\n" + *more;
        // Checked after appending, so the recorded command includes its "END". A client that
        // leaves before "END" has nothing recorded for this command.
        if (*more == "END") break;
      }
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (options_.history) commands_.push_back(command);
      // Recorded before the reply is worked out, so a test can see a command whose answer is
      // delayed or left out.
      pending_.push_back(Received{command, std::chrono::steady_clock::now()});
      wake = pending_.size() >= wanted_;
    }
    // While TakeCommands waits for 100 commands, the first 99 cause no wake-up here.
    if (wake) cv_.notify_all();

    Reply reply = Dispatch(command);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Other notifications on cv_ do not shorten the delay; only stopping_ does.
      if (cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) return;
    }
    if (reply.text) {
      std::lock_guard w(writeMu_);
      if (!WriteAll(fd, *reply.text + "\r\n")) return;
    }
    if (reply.close) return;
  }
}

ManagementPeer::Reply ManagementPeer::Dispatch(const std::string& command) {
  // The handler is copied and called without mu_, so a script may itself call On, Send or Commands
  // without a deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (command.starts_with(it->first)) {
        handler = it->second;
        break;
      }
    }
  }
  if (handler) return handler(command);
  return DefaultReply(options_, command);
}

}  // namespace lantora::testsupport
