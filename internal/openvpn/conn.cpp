/*
 * Opens stream sockets to a TCP or Unix address and moves bytes through them, with poll enforcing
 * the time limits. Dial connects through ConnectWithTimeout and hands the descriptor to a Conn,
 * which owns it until destruction. An eventfd beside the socket lets Interrupt end interruptible
 * reads without consuming stream data. It stays signalled until ClearInterrupt drains it, so after
 * an Interrupt that call must precede the next interruptible read that is meant to wait.
 */
#include "internal/openvpn/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lantora::openvpn {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Connects fd to addr within timeout.
Status ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  // The socket is non-blocking only while connecting. The saved flags are put back on success but
  // not on failure, so the caller has to close fd then, as Dial does.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return Fail("connect: {}", ErrnoText(errno));
  // EINPROGRESS means the connect goes on in the background. Writability only tells that it has
  // finished, not that it succeeded, so SO_ERROR supplies the outcome, for example ECONNREFUSED.
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Fail("i/o timeout");
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Fail("connect: {}", ErrnoText(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

const Error& ErrReadInterrupted() {
  static const Error e = Error::New("read interrupted");
  return e;
}

Conn::Conn(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view network, std::string_view address,
                                         std::chrono::milliseconds timeout) {
  if (network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The limit keeps one zero byte of the zeroed sun after the path: with a 108-byte sun_path,
    // 107 characters are the most accepted.
    if (address.size() >= sizeof sun.sun_path) return Fail("dial unix {}: path too long", address);
    std::memcpy(sun.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("dial unix {}: socket: {}", address, ErrnoText(errno));
    if (auto st = ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun, timeout); !st) {
      ::close(fd);
      return Fail("dial unix {}: {}", address, st.error());
    }
    return std::unique_ptr<Conn>(new Conn(fd));
  }

  // host:port, the host possibly in brackets.
  std::string host, port;
  // Splitting at the last colon turns "[::1]:7505" into "[::1]" and "7505"; the brackets go
  // because getaddrinfo does not accept them. An empty host, as in ":7505", is looked up as null
  // and means loopback.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("dial tcp {}: missing port in address", address);
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
  }
  // Addresses are tried in resolver order, each with the full timeout; only the last failure is
  // reported.
  std::optional<Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("socket: {}", ErrnoText(errno));
      continue;
    }
    if (auto st = ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen, timeout); !st) {
      last = st.error();
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Conn>(new Conn(fd));
  }
  ::freeaddrinfo(res);
  return Fail("dial tcp {}: {}", address, last ? *last : Error::New("no address"));
}

Conn::~Conn() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// Each call adds 1 to the eventfd counter. Three calls leave 3, and the single read in
// ClearInterrupt resets that to 0; with the counter already at 0 that read returns at once, as the
// eventfd is non-blocking.
void Conn::Interrupt() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Conn::ClearInterrupt() {
  uint64_t count = 0;
  if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
}

Result<size_t> Conn::Read(char* buf, size_t n, bool interruptible) {
  interruptible = interruptible && wake_ >= 0;
  for (;;) {
    if (readDeadline_ || interruptible) {
      int wait = -1;
      if (readDeadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*readDeadline_ - Clock::now());
        if (left.count() <= 0) return Fail("read: i/o timeout");
        wait = static_cast<int>(left.count());
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, interruptible ? 2 : 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return Fail("read: i/o timeout");
      // Tested before recv, so bytes that are ready at the same moment stay in the socket for the
      // next reader.
      if (interruptible && (p[1].revents & POLLIN) != 0) return std::unexpected(ErrReadInterrupted());
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail("read: {}", ErrnoText(errno));
    return static_cast<size_t>(got);
  }
}

Status Conn::Write(std::string_view data, std::chrono::milliseconds writeTimeout) {
  // Fixed once, so partial sends do not extend the limit.
  auto deadline = Clock::now() + writeTimeout;
  while (!data.empty()) {
    // MSG_DONTWAIT makes this one call non-blocking and leaves the waiting to poll, which has a
    // limit. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("write: i/o timeout");
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return Fail("write: {}", ErrnoText(errno));
  }
  return {};
}

// The descriptor stays open, so its number cannot be reused while another thread is still in recv
// or send.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace lantora::openvpn
