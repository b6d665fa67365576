// What the pass-through socket does with one line a tool sends. The decision
// is taken on the command as OpenVPN's management interface will read it, not
// on the raw text: OpenVPN drops control bytes before it parses a line, strips
// quotes and backslash escapes, keeps only the tail of a line that overflows
// its 1,024-byte buffer, and answers some commands twice or not at all. A
// relayed command must run as what it looks like here and get exactly one
// answer, or the daemon's own commands would start receiving each other's
// answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lantora::openvpn {

// The longest line (without its line end) OpenVPN's management interface
// reads whole; from 1,024 bytes on it keeps only the tail.
inline constexpr size_t kManagementMaxLine = 1023;

// True when OpenVPN's management interface would read line as written: no
// control byte (below 0x20, or 0x7F) and at most kManagementMaxLine bytes.
bool ManagementLineIntact(std::string_view line);

struct PassthroughDecision {
  enum class Action {
    Relay,   // send `commands` in order, one answer each, and pass the answers on
    Refuse,  // answer "ERROR: command not allowed"
    Hold,    // answer "SUCCESS: hold release succeeded" (the daemon releases holds)
    Close,   // end the tool's session
  };
  Action action = Action::Refuse;
  std::vector<std::string> commands;
  // Why a line is refused, for the log (never the line itself).
  std::string_view why;
};

// Decides on one line of a tool, with surrounding white space already removed.
PassthroughDecision DecidePassthroughLine(std::string_view line);

}  // namespace lantora::openvpn
