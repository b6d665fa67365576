#include "internal/openvpn/passthrough_filter.h"

#include <algorithm>

#include "internal/platform/text/strings.h"

namespace lantora::openvpn {

namespace {

using Action = PassthroughDecision::Action;

// Command words a tool may not send, compared in any letter case (OpenVPN
// itself compares them exactly, so refusing every spelling costs nothing).
constexpr std::string_view kRefusedWords[] = {
    // Client authentication belongs to the daemon.
    "client-auth",
    "client-auth-nt",
    "client-deny",
    "client-pending-auth",
    // Answered by a number of lines without an end marker.
    "test",
    // OpenVPN 2.7: answered by a line per updated client and a summary line.
    "push-update-broad",
    "push-update-cid",
    // Answered by lines starting with ">", which read as notifications.
    "pkcs11-id-count",
    "pkcs11-id-get",
    "remote-entry-count",
    "remote-entry-get",
    // Make OpenVPN read the lines that follow, the daemon's own included, as
    // their input.
    "certificate",
    "pk-sig",
    "rsa-sig",
};

// Commands that OpenVPN answers once per parameter (the first two count).
constexpr std::string_view kPerParameterWords[] = {"echo", "log", "state"};

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The space-separated words of text (only for text without quotes,
// backslashes and comment marks, which OpenVPN reads the same way).
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = text.find_first_not_of(' ', pos);
    if (b == std::string_view::npos) break;
    size_t e = text.find(' ', b);
    if (e == std::string_view::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    pos = e;
  }
  return out;
}

PassthroughDecision refuse(std::string_view why) { return PassthroughDecision{Action::Refuse, {}, why}; }

}  // namespace

bool ManagementLineIntact(std::string_view line) {
  return line.size() <= kManagementMaxLine && std::none_of(line.begin(), line.end(), isControl);
}

PassthroughDecision DecidePassthroughLine(std::string_view line) {
  // OpenVPN would run only the tail of a long line, and the line without its
  // control bytes: what is checked here would not be what runs.
  if (line.size() > kManagementMaxLine) return refuse("line too long");
  if (std::any_of(line.begin(), line.end(), isControl)) return refuse("control byte");

  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return refuse("empty line");
  line.remove_prefix(start);
  // A quoted first word loses its quotes; a comment is answered by nothing.
  const char first = line.front();
  if (first == '"' || first == '\'') return refuse("quoted command word");
  if (first == '#' || first == ';') return refuse("comment");

  const size_t end = line.find(' ');
  const std::string_view word = line.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  if (word.find('\\') != std::string_view::npos) return refuse("escape in command word");

  const std::string name = platform::text::ToLowerASCII(word);
  for (std::string_view refused : kRefusedWords) {
    if (name == refused) return refuse("reserved command");
  }

  if (word == "exit" || word == "quit") return PassthroughDecision{Action::Close, {}, {}};

  // The daemon releases holds itself and takes OpenVPN's "SUCCESS: hold
  // release" answers for its own, so hold never reaches OpenVPN.
  if (word == "hold") {
    auto params = words(rest);
    if (params.empty() || params.front() == "release") return PassthroughDecision{Action::Hold, {}, {}};
    return refuse("hold belongs to the daemon");
  }

  const bool perParameter =
      std::find(std::begin(kPerParameterWords), std::end(kPerParameterWords), word) != std::end(kPerParameterWords);
  if (perParameter || word == "version") {
    // Only plain parameters can be counted the way OpenVPN counts them.
    if (rest.find_first_of("\"'\\#;") != std::string_view::npos) return refuse("parameters not plain");
    auto params = words(rest);
    // "version N" sets the tool's interface version and is answered by nothing.
    if (word == "version" && !params.empty()) return refuse("version with a parameter");
    // "log on all" is answered twice (the history and the switch): send it as
    // the two commands OpenVPN runs, in its order, one answer each.
    if (perParameter && params.size() >= 2) {
      std::string a(word), b(word);
      a.append(" ").append(params[0]);
      b.append(" ").append(params[1]);
      return PassthroughDecision{Action::Relay, {std::move(a), std::move(b)}, {}};
    }
  }
  return PassthroughDecision{Action::Relay, {std::string(line)}, {}};
}

}  // namespace lantora::openvpn
