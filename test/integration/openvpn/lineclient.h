// A minimal client of the OpenVPN management interface for tests: connects to
// a UNIX socket, answers the password prompt, sends commands and reads lines,
// keeping notifications (">...") that arrive between answers.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::testsupport {

// Thread safety: one thread at a time.
class ManagementLineClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects and, when the peer prompts for it, sends password; returns once
  // the greeting line has been read.
  static Result<ManagementLineClient> Dial(const std::string& path, const std::string& password = "",
                                           Duration timeout = Duration(5000));
  ManagementLineClient(ManagementLineClient&& other) noexcept;
  ManagementLineClient& operator=(ManagementLineClient&& other) noexcept;
  ~ManagementLineClient();

  const std::string& Greeting() const { return greeting_; }

  // Sends one line (CR LF added).
  Status Send(std::string_view line);
  // The next line without CR LF, notifications included.
  Result<std::string> ReadLine(Duration timeout = Duration(5000));

  // Sends a command and returns its answer: one "SUCCESS:"/"ERROR:" line, or
  // the lines of a block up to and including "END", joined with CR LF.
  // Notifications read meanwhile are kept for WaitFor.
  Result<std::string> Command(std::string_view command, Duration timeout = Duration(5000));

  // The next notification starting with prefix (earlier ones are dropped),
  // from the kept ones first.
  Result<std::string> WaitFor(std::string_view prefix, Duration timeout = Duration(10000));
  // Lines of a notification block after its first line, up to and including
  // the one starting with last (e.g. ">CLIENT:ENV,END").
  Result<std::vector<std::string>> ReadUntil(std::string_view last, Duration timeout = Duration(5000));

 private:
  explicit ManagementLineClient(int fd) : fd_(fd) {}
  Result<std::string> nextLine(Duration timeout);
  Result<std::string> readRaw(size_t n, Duration timeout);

  int fd_ = -1;
  std::string buf_;
  std::string greeting_;
  std::deque<std::string> kept_;
};

}  // namespace lantora::testsupport
