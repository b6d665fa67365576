// Plain POSIX sockets for the pass-through socket: a TCP or UNIX listener
// whose Accept can be woken by Close from another task, and accepted
// connections with read/write deadlines, a bounded line reader and a Close
// that wakes a blocked reader.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/managementauth/auth.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

// Accept on a closed listener, or any use of a closed connection.
const Error& ErrPassthroughClosed();
// The clean end of the stream from the peer.
const Error& ErrPassthroughEOF();
// A read or write after its deadline.
const Error& ErrPassthroughDeadline();
// A line longer than the reader's limit.
const Error& ErrPassthroughLineTooLong();

inline constexpr size_t kPassthroughMaxLine = 65536;

class PassthroughConn : public managementauth::Conn, public managementauth::LineReader {
 public:
  using Clock = managementauth::Clock;

  PassthroughConn(int fd, std::string network, std::string remote);
  ~PassthroughConn() override;
  PassthroughConn(const PassthroughConn&) = delete;
  PassthroughConn& operator=(const PassthroughConn&) = delete;

  // "tcp" or "unix", and the peer's address ("" for UNIX peers).
  const std::string& Network() const { return network_; }
  const std::string& RemoteAddr() const { return remote_; }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override;
  Status SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  Status Write(std::string_view data) override;
  // The next line without LF and without a CR before it; a last line without
  // LF comes before ErrPassthroughEOF. Only one task reads.
  Result<std::string> ReadLine() override;

  // Ends both directions and wakes a blocked reader; safe from any task.
  void Close();

 private:
  Result<size_t> fill();

  int fd_;
  std::string network_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  platform::sync::Mutex deadlineMu_;
  std::optional<Clock::time_point> readDeadline_ LANTORA_GUARDED_BY(deadlineMu_);
  std::optional<Clock::time_point> writeDeadline_ LANTORA_GUARDED_BY(deadlineMu_);
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

class PassthroughListener {
 public:
  // network "tcp" (address host:port, port 0 picks a free one) or "unix"
  // (address: a path that must be free).
  static Result<std::unique_ptr<PassthroughListener>> Listen(const std::string& network, const std::string& address);
  ~PassthroughListener();
  PassthroughListener(const PassthroughListener&) = delete;
  PassthroughListener& operator=(const PassthroughListener&) = delete;

  const std::string& Network() const { return network_; }
  // The bound address: "127.0.0.1:40123", "[::1]:40123" or the path.
  const std::string& Address() const { return address_; }

  // Waits for the next connection; ErrPassthroughClosed once Close was called.
  Result<std::unique_ptr<PassthroughConn>> Accept();

  // Stops accepting and wakes a blocked Accept; a UNIX socket file is removed
  // while it is still the one this listener created. Idempotent.
  void Close();

 private:
  PassthroughListener(int fd, std::string network, std::string address);

  int fd_;
  int wake_[2] = {-1, -1};
  std::string network_;
  std::string address_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  platform::sync::Mutex mu_;  // the first Close closes the socket and its path
  bool closed_ LANTORA_GUARDED_BY(mu_) = false;
};

}  // namespace lantora::openvpn
