/*
 * Provides the sockets under the pass-through: a listener for TCP or UNIX addresses and a
 * connection that reads lines and writes with deadlines. Descriptors are non-blocking and the
 * waiting is done in poll, so a deadline or a Close from another thread can end a wait. Accept
 * hands out connections; on each, ReadLine takes lines from a buffer that fill tops up from the
 * socket. Close marks the object closed and wakes the waiting thread, while the descriptors stay
 * open until the destructor. Thus no thread may still be using an object when it is destroyed.
 */
#include "internal/openvpn/passthrough_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/platform/sync/mutex.h"
#include "internal/utils/unixsocket.h"

namespace lantora::openvpn {

namespace {

Error osError(std::string_view op, std::string_view addr, int err) { return utils::SyscallError(op, addr, err); }

// Milliseconds until deadline for poll(2): -1 without one, 0 once passed.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so less than a whole millisecond left also counts as passed.
  if (left.count() <= 0) return 0;
  // Round up so that a wake-up never comes before the deadline.
  return static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// IPv6 addresses get brackets, as in "[::1]:9099", so that the port stays separable. Families
// other than IPv4 and IPv6 give an empty string.
std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

// Splits "host:port", "[v6]:port" or ":port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// Adds to the flags already set. Non-blocking matters because readiness reported by poll can be
// gone by the time of the call, which would then block past the deadline.
void setCloexecNonblock(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Reports a Close on this side, for connections and listeners alike. A peer that hangs up gives
// ErrPassthroughEOF instead.
const Error& ErrPassthroughClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
// Comes from ReadLine once the peer has ended its stream and the buffer is used up.
const Error& ErrPassthroughEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrPassthroughDeadline() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrPassthroughLineTooLong() {
  static const Error e = Error::New("token too long");
  return e;
}

// --- connection ---

PassthroughConn::PassthroughConn(int fd, std::string network, std::string remote)
    : fd_(fd), network_(std::move(network)), remote_(std::move(remote)) {
  // The connection owns fd from here on and sets the flags itself, as Accept passes on the plain
  // descriptor.
  setCloexecNonblock(fd_);
}

PassthroughConn::~PassthroughConn() { ::close(fd_); }

void PassthroughConn::Close() {
  // The flag goes up before the shutdown, so a reader woken by it finds closed_ set and reports a
  // closed connection, not the peer's end of stream. Further calls do nothing.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Takes effect at the next wait; a poll already running keeps the old deadline. An empty value
// removes the limit.
Status PassthroughConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (closed_) return Fail(ErrPassthroughClosed());
  platform::sync::MutexLock lock(deadlineMu_);
  readDeadline_ = deadline;
  return {};
}

Status PassthroughConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  if (closed_) return Fail(ErrPassthroughClosed());
  platform::sync::MutexLock lock(deadlineMu_);
  writeDeadline_ = deadline;
  return {};
}

// Sends all of data or fails, in which case a first part may already have gone out. The deadline
// is a fixed point in time, so it covers the whole text, not each piece.
Status PassthroughConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return Fail(ErrPassthroughClosed());
    std::optional<Clock::time_point> deadline;
    {
      platform::sync::MutexLock lock(deadlineMu_);
      // Copied so that the lock is not held during poll, which would block SetWriteDeadline for as
      // long as the wait lasts.
      deadline = writeDeadline_;
    }
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail("write {}: {}", network_, osError("poll", remote_, errno));
    }
    if (rc == 0) return Fail("write {} {}: {}", network_, remote_, ErrPassthroughDeadline());
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (closed_) return Fail(ErrPassthroughClosed());
      return Fail("write {}: {}", network_, osError("send", remote_, errno));
    }
    // send may take only a part: of 10 bytes with 4 accepted, the next round sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Waits for input and appends one chunk of up to 4096 bytes to buf_. A result of 0 means that the
// peer ended its stream.
Result<size_t> PassthroughConn::fill() {
  for (;;) {
    if (closed_) return Fail(ErrPassthroughClosed());
    std::optional<Clock::time_point> deadline;
    {
      platform::sync::MutexLock lock(deadlineMu_);
      deadline = readDeadline_;
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", network_, osError("poll", remote_, errno));
    }
    if (rc == 0) return Fail("read {} {}: {}", network_, remote_, ErrPassthroughDeadline());
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (closed_) return Fail(ErrPassthroughClosed());
      return Fail("read {}: {}", network_, osError("recv", remote_, errno));
    }
    if (n == 0) {
      if (closed_) return Fail(ErrPassthroughClosed());
      return 0;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

// Returns the next line without its LF or CRLF. From "status\r\nquit\r\n" the first call returns
// "status" and moves start_ to 8; the second returns "quit" and empties the buffer, without
// touching the socket.
Result<std::string> PassthroughConn::ReadLine() {
  for (;;) {
    auto lf = buf_.find('\n', start_);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(start_, end - start_);
      start_ = lf + 1;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return line;
    }
    // Applies to unread bytes with no line end among them. As fill runs only below the limit, the
    // unread part stays under kPassthroughMaxLine plus one chunk.
    if (buf_.size() - start_ >= kPassthroughMaxLine) return Fail(ErrPassthroughLineTooLong());
    if (eof_) {
      // Text after the last line end still counts as a line; the call after it reports the end.
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        buf_.clear();
        start_ = 0;
        return line;
      }
      return Fail(ErrPassthroughEOF());
    }
    // Consumed bytes are dropped only when more input is needed, so taking several buffered lines
    // does not shift the buffer each time.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    auto n = fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
  }
}

// --- listener ---

PassthroughListener::PassthroughListener(int fd, std::string network, std::string address)
    : fd_(fd), network_(std::move(network)), address_(std::move(address)) {
  setCloexecNonblock(fd_);
  // Accept polls the read end beside the socket, and Close writes to the other end to wake it.
  if (::pipe(wake_) == 0) {
    setCloexecNonblock(wake_[0]);
    setCloexecNonblock(wake_[1]);
  }
}

PassthroughListener::~PassthroughListener() {
  // Runs first, as it still needs the pipe and removes the socket file.
  Close();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

Result<std::unique_ptr<PassthroughListener>> PassthroughListener::Listen(const std::string& network,
                                                                         const std::string& address) {
  if (network == "unix") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the zeroed addr supplies. A longer path
    // is refused, not cut short.
    if (address.size() >= sizeof(addr.sun_path)) {
      return Fail("listen unix {}: {}", address, osError("bind", address, ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("listen unix {}: {}", address, osError("socket", address, errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("listen unix {}: {}", address, osError("bind", address, err));
    }
    std::unique_ptr<PassthroughListener> l(new PassthroughListener(fd, "unix", address));
    // Device and inode identify the file just created, so that Close can tell it from a later one
    // at the same path.
    struct stat st {};
    if (::lstat(address.c_str(), &st) == 0) {
      l->dev_ = st.st_dev;
      l->ino_ = st.st_ino;
    }
    return l;
  }
  if (network != "tcp") return Fail("listen {}: unknown network {}", network, network);

  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Fail("listen tcp {}: address {}: missing port in address", address, address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE selects the wildcard address, so ":9099" listens on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Fail("listen tcp {}: lookup {}: {}", address, host, gai_strerror(gai));
  int lastErr = 0;
  // The first address that can be bound is used. If none can, the last error is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // Lets a restarted daemon bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lastErr = errno;
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    // Asks for the address really bound: with port 0 the system picks one, and address_ must show
    // that port.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<PassthroughListener>(new PassthroughListener(fd, "tcp", formatSockaddr(bound)));
  }
  ::freeaddrinfo(res);
  return Fail("listen tcp {}: {}", address, osError("bind", address, lastErr));
}

// Waits without a time limit for a client, until Close or an error ends it.
Result<std::unique_ptr<PassthroughConn>> PassthroughListener::Accept() {
  for (;;) {
    {
      platform::sync::MutexLock lock(mu_);
      if (closed_) return Fail(ErrPassthroughClosed());
    }
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail("accept {} {}: {}", network_, address_, osError("poll", address_, errno));
    }
    // The byte stays in the pipe, so the wake-up is not lost if Close runs between the check above
    // and poll.
    if (p[1].revents != 0) continue;  // woken: closed_ is checked above
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      // The client may have gone since poll, which is no reason to stop listening.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return Fail("accept {} {}: {}", network_, address_, osError("accept", address_, errno));
    }
    return std::make_unique<PassthroughConn>(fd, network_, network_ == "tcp" ? formatSockaddr(peer) : "");
  }
}

void PassthroughListener::Close() {
  {
    platform::sync::MutexLock lock(mu_);
    if (closed_) return;
    // Set before the pipe is written, so the woken Accept sees it and returns.
    closed_ = true;
  }
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (network_ == "unix") {
    struct stat st {};
    // Removes the path only if it is still this listener's file; a socket that another process has
    // since put there stays.
    if (::lstat(address_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(address_.c_str());
  }
}

}  // namespace lantora::openvpn
