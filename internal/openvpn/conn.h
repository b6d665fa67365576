// A stream connection to the management interface over plain POSIX sockets:
// dialling with a connect time-out, reads with an optional deadline, writes
// with a fixed deadline, and a shutdown that wakes a blocked reader.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn {

// An interruptible read ended by Interrupt.
const Error& ErrReadInterrupted();

// Thread safety: one reader and one writer at a time (reads and writes may
// overlap); Shutdown and Interrupt from any thread; SetReadDeadline and
// ClearInterrupt only by the reader.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // network "tcp" (address host:port) or "unix" (address: a path).
  static Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                            std::chrono::milliseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; 0 at the end of the stream; fails with "i/o timeout"
  // once the read deadline has passed. An interruptible read also ends, with
  // ErrReadInterrupted and nothing read, once Interrupt has been called.
  Result<size_t> Read(char* buf, size_t n, bool interruptible = false);
  // Ends the interruptible reads (now and later) without touching the
  // stream, so that another reader can go on where this one stopped.
  void Interrupt();
  // Makes reads wait again after an Interrupt (for the next reader).
  void ClearInterrupt();
  void SetReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }

  // Writes all of data within writeTimeout.
  Status Write(std::string_view data, std::chrono::milliseconds writeTimeout);

  // Ends both directions; a blocked Read returns the end of the stream.
  void Shutdown();

 private:
  explicit Conn(int fd);
  int fd_;
  int wake_;  // eventfd, readable after Interrupt
  std::optional<Clock::time_point> readDeadline_;
};

}  // namespace lantora::openvpn
