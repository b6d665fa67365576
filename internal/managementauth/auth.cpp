/*
 * Runs the server side of a one-line password exchange over an abstract connection. Authenticate
 * writes the prompt, reads one line, compares it and writes the verdict, and it stops at the first
 * step that fails. Each write and the read get their own deadline, so a silent client cannot hold
 * the exchange open. One call allows one attempt; trying again is up to the caller.
 */
#include "internal/managementauth/auth.h"

namespace lantora::managementauth {

namespace {
constexpr std::string_view kPrompt = "ENTER PASSWORD:";
constexpr std::string_view kSuccess = "SUCCESS: password is correct\r\n";
constexpr std::string_view kBadPassword = "ERROR: bad password\r\n";
}  // namespace

const Error& ErrInvalidClientPassword() {
  static const Error e = Error::New("client provide invalid password");
  return e;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, so one that was found cannot be cancelled by later bytes.
  // volatile keeps the compiler from replacing the loop with one that stops early.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Status writeWithDeadline(Conn& conn, std::string_view data, Clock::duration limit) {
  if (auto st = conn.SetWriteDeadline(Clock::now() + limit); !st) {
    return Fail("unable to set write deadline: {}", st.error());
  }
  if (auto st = conn.Write(data); !st) {
    return Fail("unable to write to client: {}", st.error());
  }
  return {};
}

Result<std::string> readPasswordLine(Conn& conn, LineReader& reader, Clock::duration limit) {
  if (auto st = conn.SetReadDeadline(Clock::now() + limit); !st) {
    return Fail("unable to set read deadline: {}", st.error());
  }
  auto line = reader.ReadLine();
  if (!line) {
    return Fail("unable to read from client: {}", line.error());
  }
  // Later reads on the same connection must not run into the deadline of this exchange. After a
  // failed read it is left set.
  if (auto st = conn.SetReadDeadline(std::nullopt); !st) {
    return Fail("unable to clear read deadline: {}", st.error());
  }
  return line;
}

Status Authenticate(Conn& conn, LineReader& reader, std::string_view password, Clock::duration limit,
                    const std::function<void()>& beforeRefusal) {
  if (password.empty()) return {};

  if (auto st = writeWithDeadline(conn, kPrompt, limit); !st) return st;

  LANTORA_ASSIGN_OR_RETURN(auto line, readPasswordLine(conn, reader, limit));

  if (ConstantTimeEqual(line, password)) {
    // A correct password still ends in an error if the success line cannot be written.
    return writeWithDeadline(conn, kSuccess, limit);
  }
  if (beforeRefusal) beforeRefusal();
  // The refusal is a courtesy: the exchange has failed whether it arrives or not.
  (void)writeWithDeadline(conn, kBadPassword, limit);
  return std::unexpected(ErrInvalidClientPassword());
}

}  // namespace lantora::managementauth
