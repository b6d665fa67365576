// The password exchange of a management-interface style socket: prompt, one
// password line, a fixed answer. Used where the daemon plays the server side.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::managementauth {

using Clock = std::chrono::steady_clock;

// "client provide invalid password"
const Error& ErrInvalidClientPassword();

// The connection as the exchange needs it. A deadline of nullopt clears it;
// reads and writes past their deadline fail.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Status SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual Status SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Writes all of data.
  virtual Status Write(std::string_view data) = 0;
};

// Lines of the same connection, without their line end (LF, or CR LF).
class LineReader {
 public:
  virtual ~LineReader() = default;
  // The end of the stream is an error too.
  virtual Result<std::string> ReadLine() = 0;
};

// Authenticate runs the exchange: with an empty password it succeeds at once;
// otherwise it prompts, waits at most `limit` for one line and compares it
// with the password in constant time. beforeRefusal, when set, runs after a
// wrong line and before the refusal is written (to count and slow guessing).
Status Authenticate(Conn& conn, LineReader& reader, std::string_view password, Clock::duration limit,
                    const std::function<void()>& beforeRefusal = {});

// ConstantTimeEqual compares without an early exit on the first difference
// (only the lengths are compared first).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Internal steps, exposed for tests.
Result<std::string> readPasswordLine(Conn& conn, LineReader& reader, Clock::duration limit);
Status writeWithDeadline(Conn& conn, std::string_view data, Clock::duration limit);

}  // namespace lantora::managementauth
