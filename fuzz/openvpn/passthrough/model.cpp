/*
 * Replays management input as the header describes it and holds the pass-through filter's
 * decisions against the result. PassthroughViolation trims a line, asks the filter for its
 * commands and sends each through one ManagementInputModel, where Feed collects bytes and hands
 * every finished line to Split. Forbidden and Answers then judge the parsed command. The buffer is
 * the only state kept between Feed calls, so bytes left by one command would run into the next.
 */
#include "fuzz/openvpn/passthrough/model.h"

#include <algorithm>

#include "internal/openvpn/passthrough_filter.h"

namespace lantora::fuzz {

namespace {

constexpr size_t kBufferSize = 1024;
constexpr size_t kMaxParams = 16;
constexpr size_t kMaxParamLength = 256;

bool space(char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }

bool oneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::vector<ManagementInputModel::Command> ManagementInputModel::Feed(std::string_view bytes) {
  std::vector<Command> out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The test is on the unsigned value, so 0xC3 is kept even where char is signed. CR is dropped
    // here, which makes CR LF end a line just as LF does.
    if ((b < 0x20 && c != '\n') || b == 0x7f) continue;
    // This comes before the LF test, so an LF at a full buffer is lost too. After 1,025 bytes of
    // 'A' the buffer is empty again and the text that follows is read as a fresh line.
    if (buf_.size() >= kBufferSize) {
      buf_.clear();
      continue;
    }
    if (c != '\n') {
      buf_ += c;
      continue;
    }
    out.push_back(Split(buf_));
    buf_.clear();
  }
  return out;
}

ManagementInputModel::Command ManagementInputModel::Split(std::string_view line) {
  enum class State { Initial, Unquoted, DoubleQuoted, SingleQuoted, Done };
  Command cmd;
  auto fail = [] { return Command{{}, true}; };
  State state = State::Initial;
  bool backslash = false;
  std::string param;
  // The extra pass with NUL, which space() accepts, closes a last unquoted parameter.
  for (size_t i = 0;; ++i) {
    // The terminating NUL takes part, as it does in OpenVPN's loop.
    const char in = i < line.size() ? line[i] : '\0';
    char out = 0;
    if (!backslash && in == '\\' && state != State::SingleQuoted) {
      backslash = true;
    } else {
      switch (state) {
        case State::Initial:
          if (!space(in)) {
            // Only at the start of a parameter: a#b stays one word.
            if (in == ';' || in == '#') return cmd;  // a comment: the rest is ignored
            if (!backslash && in == '"') {
              state = State::DoubleQuoted;
            } else if (!backslash && in == '\'') {
              state = State::SingleQuoted;
            } else {
              out = in;
              state = State::Unquoted;
            }
          }
          break;
        case State::Unquoted:
          if (!backslash && space(in)) {
            state = State::Done;
          } else {
            out = in;
          }
          break;
        case State::DoubleQuoted:
          if (!backslash && in == '"') {
            state = State::Done;
          } else {
            out = in;
          }
          break;
        case State::SingleQuoted:
          if (in == '\'') {
            state = State::Done;
          } else {
            out = in;
          }
          break;
        case State::Done:
          break;
      }
      // A closing quote ends the parameter at once, so "a"b gives a and b, and an empty pair gives
      // an empty parameter.
      if (state == State::Done) {
        cmd.params.push_back(std::move(param));
        param.clear();
        state = State::Initial;
      }
      if (backslash && out != 0 && !(out == '\\' || out == '"' || space(out))) return fail();
      backslash = false;
    }
    if (out != 0) {
      if (param.size() >= kMaxParamLength) return fail();
      param += out;
    }
    // The 16th parameter ends the reading, and what follows is ignored, even an unclosed quote.
    if (cmd.params.size() >= kMaxParams) break;
    if (i >= line.size()) break;
  }
  // Still open here: a quote never closed, or a last parameter ending in a backslash, which
  // escapes the NUL.
  if (state != State::Initial) return fail();
  return cmd;
}

int ManagementInputModel::Answers(const Command& c) {
  if (c.parseError) return 1;
  if (c.params.empty()) return 0;
  const std::string& word = c.params.front();
  const size_t n = c.params.size();
  if (oneOf(word, {"exit", "quit"})) return -1;
  // Only the count matters: log on all has three words and gives 2, log 0 gives 1.
  if (oneOf(word, {"log", "echo", "state"})) return n >= 3 ? 2 : 1;
  if (word == "version") return n >= 2 ? 0 : 1;
  if (oneOf(word, {"test", "pkcs11-id-get"}) && n >= 2) return -1;
  if (oneOf(word, {"pkcs11-id-count", "remote-entry-count", "remote-entry-get"})) return -1;
  return 1;
}

bool ManagementInputModel::Forbidden(const Command& c) {
  if (c.parseError || c.params.empty()) return false;
  return oneOf(c.params.front(), {"client-auth", "client-auth-nt", "client-deny", "client-pending-auth", "test", "exit",
                                  "quit", "hold", "certificate", "pk-sig", "rsa-sig"});
}

std::optional<std::string> PassthroughViolation(std::string_view line) {
  // As the pass-through socket reads a line: without its line end and
  // surrounding white space.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = line.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  line = line.substr(b, line.find_last_not_of(kSpace) - b + 1);

  const auto decision = openvpn::DecidePassthroughLine(line);
  if (decision.action != openvpn::PassthroughDecision::Action::Relay) return std::nullopt;
  if (decision.commands.empty()) return "relayed no command";
  ManagementInputModel model;
  for (const std::string& command : decision.commands) {
    if (command.find('\n') != std::string::npos) return "relayed a line end";
    if (command.size() > openvpn::kManagementMaxLine) return "relayed a line OpenVPN cuts";
    auto ran = model.Feed(command + "\r\n");
    if (ran.size() != 1 || model.Pending()) return "relayed line not read as one command";
    // Forbidden is false without parameters, so front() has an element here.
    if (ManagementInputModel::Forbidden(ran.front()))
      return "relayed a forbidden command: " + ran.front().params.front();
    // A comment counts as a violation as well, since it gets 0 answers.
    if (int n = ManagementInputModel::Answers(ran.front()); n != 1)
      return "relayed a command answered " + std::to_string(n) + " times";
  }
  return std::nullopt;
}

}  // namespace lantora::fuzz
