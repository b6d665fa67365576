/*
 * Connects to a test peer over a stream socket and hands out what it sends as blocks or lines.
 * Received bytes come in through fillOnce alone, which waits once and appends up to 4,096 bytes to
 * buf_; Read, Line and Closed call it in a loop until they have their answer. A timeout therefore
 * applies to each wait, not to the whole call: a peer that keeps sending small pieces can hold a
 * call for longer.
 */
#include "test/support/linesocket/linesocket.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace lantora::testsupport {

LineSocket LineSocket::DialTCP(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &res);
  EXPECT_EQ(rc, 0) << hostPort;
  if (rc != 0) return LineSocket(-1);
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, res->ai_addr, res->ai_addrlen), 0) << hostPort << ": " << std::strerror(errno);
  freeaddrinfo(res);
  return LineSocket(fd);
}

LineSocket LineSocket::DialUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof(addr.sun_path)) << path;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path << ": " << std::strerror(errno);
  return LineSocket(fd);
}

// Leaves other with fd_ at -1, so its destructor does not close the descriptor that now belongs
// here.
LineSocket::LineSocket(LineSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), eof_(other.eof_) {}

LineSocket::~LineSocket() {
  if (fd_ >= 0) close(fd_);
}

void LineSocket::Send(std::string_view text) {
  // Without MSG_NOSIGNAL a peer that has gone would end the test process with SIGPIPE instead of
  // failing this assertion.
  ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())) << std::strerror(errno);
}

std::string LineSocket::Read(size_t n, Duration timeout) {
  while (buf_.size() < n && fillOnce(timeout)) {
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

std::optional<std::string> LineSocket::Line(Duration timeout) {
  for (;;) {
    // buf_ is searched before the socket is touched: "a\r\nb\r\n" received at once gives "a" now
    // and "b" on the next call. A partial line stays in buf_ after a time-out.
    if (auto lf = buf_.find("\r\n"); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 2);
      return line;
    }
    if (!fillOnce(timeout)) return std::nullopt;
  }
}

std::string LineSocket::ReadUntil(std::string_view last, Duration timeout) {
  std::string out;
  while (auto line = Line(timeout)) {
    out += *line + "\n";
    if (line->starts_with(last)) return out;
  }
  return out + "<no more>";
}

bool LineSocket::Closed(Duration timeout) {
  // Data that arrives before the end collects in buf_ and stays readable afterwards.
  while (fillOnce(timeout)) {
  }
  return eof_;
}

void LineSocket::CloseWrite() { shutdown(fd_, SHUT_WR); }

bool LineSocket::fillOnce(Duration timeout) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
  // A receive error counts as the end of the stream, just like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, size_t(n));
  return true;
}

}  // namespace lantora::testsupport
