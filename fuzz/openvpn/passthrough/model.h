// A model of how OpenVPN 2.6's management interface reads the lines a
// management client writes, kept apart from the pass-through filter so that
// one can check the other. Built from the interface's documentation
// (management-notes) and from lines tried against an OpenVPN 2.6.14 server:
//  - bytes below 0x20 other than LF, and 0x7F, are dropped as they arrive;
//  - the input buffer holds 1,024 bytes, the LF included; a byte arriving at
//    a full buffer is dropped and empties the buffer, so only the tail of an
//    overlong line survives;
//  - a line is split like a configuration file line: white space separates
//    parameters, double or single quotes group them, a backslash escapes a
//    backslash, a double quote or a space (not inside single quotes), any
//    other escaped character or an unclosed quote fails the whole line, and a
//    parameter starting with '#' or ';' starts a comment; at most 16
//    parameters of at most 256 bytes each;
//  - command words are compared exactly (case-sensitive).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lantora::fuzz {

class ManagementInputModel {
 public:
  struct Command {
    std::vector<std::string> params;
    // The line could not be split: OpenVPN answers one ERROR line.
    bool parseError = false;
  };

  // Feeds bytes as they arrive; returns the commands of the lines completed.
  std::vector<Command> Feed(std::string_view bytes);
  // True while a partial line waits in the buffer.
  bool Pending() const { return !buf_.empty(); }

  static Command Split(std::string_view line);
  // How many answers ("SUCCESS:", "ERROR:" or a block up to "END") OpenVPN
  // writes for the command; -1 when it answers in another way (closes the
  // session, writes lines without an end, or lines that read as
  // notifications).
  static int Answers(const Command& command);
  // True for commands a tool must not run through the daemon's connection:
  // client authentication, the daemon's own session and hold, and commands
  // that make OpenVPN read the following lines as their input.
  static bool Forbidden(const Command& command);

 private:
  std::string buf_;
};

// Runs one line of a tool (without its LF) through the pass-through filter
// and, when relayed, the relayed commands through the model: what is wrong,
// or nothing when every relayed command is read whole as itself, is allowed,
// and is answered exactly once.
std::optional<std::string> PassthroughViolation(std::string_view line);

}  // namespace lantora::fuzz
