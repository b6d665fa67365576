// The far end of a line-oriented socket in tests (a management tool on the
// pass-through socket, say): dial TCP or UNIX, send text, read bytes or CR LF
// lines with time-outs, see the peer close. Connection failures are reported
// as test failures.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lantora::testsupport {

class LineSocket {
 public:
  using Duration = std::chrono::milliseconds;

  static LineSocket DialTCP(const std::string& hostPort);
  static LineSocket DialUnix(const std::string& path);
  LineSocket(LineSocket&& other) noexcept;
  LineSocket& operator=(LineSocket&&) = delete;
  ~LineSocket();

  void Send(std::string_view text);
  // Exactly n bytes, or what arrived before the time-out or the end.
  std::string Read(size_t n, Duration timeout = Duration(3000));
  // One line without its CR LF; nullopt on time-out or end of stream.
  std::optional<std::string> Line(Duration timeout = Duration(3000));
  // Lines up to and including the first that starts with last, each ended by
  // "\n"; on a time-out or the end first, what arrived and "<no more>".
  std::string ReadUntil(std::string_view last, Duration timeout = Duration(10000));
  // True when the peer closed the connection (after any pending data).
  bool Closed(Duration timeout = Duration(3000));
  // Received and not yet read.
  const std::string& Pending() const { return buf_; }
  void CloseWrite();

 private:
  explicit LineSocket(int fd) : fd_(fd) {}
  bool fillOnce(Duration timeout);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace lantora::testsupport
