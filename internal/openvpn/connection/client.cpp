/*
 * Groups the lines of the management stream into whole messages and turns client notifications
 * into records. ReadMessage classifies the first non-empty line with ParseMessageType, then
 * collects lines up to the terminator of that type, ending each with CR LF. NewClient splits the
 * text at those line ends again, taking reason, cid and kid from one header line and the other
 * fields from the environment lines. Address notifications are a single line and have their own
 * parser, ParseClientAddress. Nothing is kept between calls.
 */
#include "internal/openvpn/connection/client.h"

#include <array>
#include <charconv>
#include <utility>

#include "internal/openvpn/connection/strings.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::openvpn::connection {

const Error& ErrEmptyClientReason() {
  static const Error e = Error::New("empty client reason");
  return e;
}

const Error& ErrMessageInvalid() {
  static const Error e = Error::New("message invalid");
  return e;
}

const Error& ErrNoClientReason() {
  static const Error e = Error::New("unable to parse client reason from message");
  return e;
}

// Accepts decimal digits only, over the whole of s: "", "-1", "+1" and "12x" are invalid syntax.
// On overflow from_chars still moves ptr past the digits, so "18446744073709551616" (2^64) passes
// the first check and is reported as out of range, while the same digits followed by a letter
// count as invalid syntax.
Result<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
    return Fail("parsing {}: invalid syntax", platform::text::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing {}: value out of range", platform::text::Quote(s));
  }
  return v;
}

namespace {

MessageType ParseNotificationSource(std::string_view source) {
  static constexpr std::array<std::pair<std::string_view, MessageType>, 20> kSources{{
      {"UPDOWN", MessageType::UpDown},
      {"BYTECOUNT", MessageType::ByteCount},
      {"BYTECOUNT_CLI", MessageType::ByteCountCli},
      {"ECHO", MessageType::Echo},
      {"FATAL", MessageType::Fatal},
      {"HOLD", MessageType::Hold},
      {"INFO", MessageType::Info},
      {"INFOMSG", MessageType::InfoMsg},
      {"LOG", MessageType::Log},
      {"NEED-CERTIFICATE", MessageType::NeedCertificate},
      {"NEED-OK", MessageType::NeedOk},
      {"NEED-STR", MessageType::NeedStr},
      {"NOTIFY", MessageType::Notify},
      {"PASSWORD", MessageType::Password},
      {"PK_SIGN", MessageType::PkSign},
      {"PROXY", MessageType::Proxy},
      {"REMOTE", MessageType::Remote},
      {"RSA_SIGN", MessageType::RsaSign},
      {"STATE", MessageType::State},
      {"CLIENT", MessageType::Client},
  }};
  // Names must match exactly, including case, so "hold" is Unknown.
  for (const auto& [name, type] : kSources) {
    if (name == source) return type;
  }
  return MessageType::Unknown;
}

// Gives the line that closes a message of this type; an empty result means the message is one line
// long. A further multi-line type needs a case here, or ReadMessage would return after its first
// line and classify the following ones as messages of their own.
std::string_view Terminator(MessageType type) {
  switch (type) {
    case MessageType::Response:
      return "END";
    case MessageType::Client:
      return ">CLIENT:ENV,END";
    case MessageType::UpDown:
      return ">UPDOWN:ENV,END";
    default:
      return {};
  }
}

// The notifications the daemon acts on: read strictly.
constexpr std::string_view kClientReasons[] = {">CLIENT:CONNECT", ">CLIENT:REAUTH", ">CLIENT:DISCONNECT",
                                               ">CLIENT:ESTABLISHED"};

// Compares prefixes without asking for a comma, so a bare ">CLIENT:CONNECT" also goes to the
// strict parser and fails there, instead of being accepted by the lenient one.
bool IsClientReason(std::string_view line) {
  for (auto prefix : kClientReasons) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Any other client notification (">CLIENT:CR_RESPONSE", which every VPN client
// with a valid certificate can make OpenVPN send, or a reason added by a later
// OpenVPN): only its reason and what can be read of cid and kid are kept, so
// that it can be logged and ignored. It never fails.
void ParseOtherClientReason(std::string_view line, Client& client) {
  std::string_view rest = line.substr(std::string_view(">CLIENT:").size());
  const size_t comma = rest.find(',');
  client.Reason = std::string(rest.substr(0, comma));
  if (comma == std::string_view::npos) return;
  rest.remove_prefix(comma + 1);
  const size_t next = rest.find(',');
  // An unreadable number leaves the field at its default of 0 and parsing goes on:
  // "CR_RESPONSE,x,5" still yields kid 5.
  if (auto cid = ParseUint64(rest.substr(0, next))) client.CID = *cid;
  if (next == std::string_view::npos) return;
  rest.remove_prefix(next + 1);
  if (auto kid = ParseUint64(rest.substr(0, rest.find(',')))) client.KID = *kid;
}

// Cuts at the first comma and then at the first '=', so the value may contain either:
// ">CLIENT:ENV,IV_SSO=webauth,openurl" gives "IV_SSO" and "webauth,openurl". The END line gives an
// empty key and a line without '=' an empty value; NewClient drops both.
std::pair<std::string_view, std::string_view> ParseClientEnv(std::string_view line) {
  size_t comma = line.find(',');
  std::string_view rest = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
  if (rest == "END") return {};
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, eq), rest.substr(eq + 1)};
}

// Fields are stored only after all of them have parsed, so a failure leaves client untouched.
Status ParseClientReason(std::string_view line, Client& client) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) {
    return Fail("unable to parse line '{}': {}", line, ErrMessageInvalid());
  }
  std::string_view head = line.substr(0, comma);
  std::string_view rest = line.substr(comma + 1);
  size_t colon = head.find(':');
  if (colon == std::string_view::npos || colon + 1 == head.size()) {
    return Fail("unable to parse client reason: {}", ErrEmptyClientReason());
  }
  std::string reason(head.substr(colon + 1));

  size_t next = rest.find(',');
  std::string_view cidText = rest.substr(0, next);
  auto cid = ParseUint64(cidText);
  if (!cid) return Fail("unable to parse cid: {}", cid.error());

  uint64_t kid = 0;
  // These two reasons are accepted without a key id: ">CLIENT:DISCONNECT,8,junk" gives cid 8 and
  // kid 0, and the third field is not looked at. For the other reasons a missing kid becomes empty
  // text, which ParseUint64 rejects.
  if (reason != "DISCONNECT" && reason != "ESTABLISHED") {
    std::string_view kidText = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    kidText = kidText.substr(0, kidText.find(','));
    auto parsed = ParseUint64(kidText);
    if (!parsed) return Fail("unable to parse kid: {}", parsed.error());
    kid = *parsed;
  }
  client.Reason = std::move(reason);
  client.CID = *cid;
  client.KID = kid;
  return {};
}

// The order of the tests matters. "common_name" does not return, because it may also be the
// configured variable and then fills both name fields. The configured variable does return, so
// when it is "username" the later username branch is not reached and the flag has to be set here
// as well. Of untrusted_ip and untrusted_ip6, the one that comes later in the block wins.
void ApplyEnv(std::string_view commonNameVariable, std::string_view key, std::string_view value, Client& client) {
  if (key == "common_name") client.CertificateCommonName = value;
  if (key == "untrusted_ip6" || key == "untrusted_ip") {
    client.IPAddr = value;
    return;
  }
  if (key == "untrusted_port") {
    client.IPPort = value;
    return;
  }
  if (key == commonNameVariable) {
    client.CommonName = value;
    if (commonNameVariable == "username") client.UsernameIsDefined = 1;
    return;
  }
  if (key == "IV_SSO") {
    client.IvSSO = value;
  } else if (key == "username") {
    client.UsernameIsDefined = 1;
  } else if (key == "session_id") {
    client.SessionID = value;
  } else if (key == "session_state") {
    client.SessionState = value;
  }
}

}  // namespace

MessageType ParseMessageType(std::string_view line) {
  if (line.starts_with("SUCCESS:")) return MessageType::Success;
  if (line.starts_with("ERROR:")) return MessageType::Error;
  if (!line.starts_with('>')) return MessageType::Response;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return MessageType::Unknown;
  MessageType type = ParseNotificationSource(line.substr(1, colon - 1));
  if (type == MessageType::Client) {
    constexpr std::string_view kAddress = ">CLIENT:ADDRESS";
    // Asks for the end of the line or a comma after the word, so ">CLIENT:ADDRESSX,1" stays
    // Client. The distinction decides framing: Client is read up to its END line, ClientAddress is
    // complete after one line.
    if (line.starts_with(kAddress) && (line.size() == kAddress.size() || line[kAddress.size()] == ',')) {
      return MessageType::ClientAddress;
    }
  }
  return type;
}

ReadResult ReadMessage(LineReader& reader, std::string& buf) {
  buf.clear();
  ReadResult result;
  bool first = true;
  std::string_view terminator;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      // The end of the stream is passed on unwrapped, whereas other failures get a prefix. In both
      // cases type and buf keep what was read so far.
      if (line.error().SameAs(ErrEOF())) {
        result.err = line.error();
      } else {
        result.err = Errorf("scanner error: {}", line.error());
      }
      return result;
    }
    // Empty lines are dropped inside a message too, not just before it.
    if (line->empty()) continue;
    if (first) {
      first = false;
      result.type = ParseMessageType(*line);
      terminator = Terminator(result.type);
    }
    buf.append(*line);
    buf.append("\r\n");
    // Tested after the append, so the terminator is part of buf.
    if (terminator.empty() || *line == terminator) return result;
  }
}

Result<Client> NewClient(std::string_view commonNameVariable, std::string_view message) {
  Client client;
  size_t pos = 0;
  while (pos <= message.size()) {
    size_t end = message.find("\r\n", pos);
    std::string_view piece = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Without a further CR LF, pos is set past the end to stop the loop. A message ending in CR LF
    // gives one last empty piece, which matches no branch: for "ab\r\n", pos becomes 4, then 5.
    pos = end == std::string_view::npos ? message.size() + 1 : end + 2;

    std::string_view line = platform::text::TrimSpace(piece);
    if (line.starts_with(">CLIENT:ENV,")) {
      auto [key, value] = ParseClientEnv(line);
      // An empty value counts as absent, so "username=" does not set UsernameIsDefined.
      if (!key.empty() && !value.empty()) ApplyEnv(commonNameVariable, key, value, client);
      continue;
    }
    // Only the first header line counts; once Reason is set, later ones are ignored.
    if (client.Reason.empty() && IsClientReason(line)) {
      if (auto st = ParseClientReason(line, client); !st) return std::unexpected(st.error());
    } else if (client.Reason.empty() && line.starts_with(">CLIENT:")) {
      ParseOtherClientReason(line, client);
    }
  }
  if (client.Reason.empty()) return Fail("{}: {}", ErrNoClientReason(), message);
  return client;
}

Result<ClientAddress> ParseClientAddress(std::string_view raw) {
  std::string_view line = platform::text::TrimSpace(raw);
  constexpr std::string_view kPrefix = ">CLIENT:ADDRESS,";
  auto invalid = [&] { return Fail("unable to parse line '{}': {}", line, ErrMessageInvalid()); };
  if (!line.starts_with(kPrefix)) return invalid();
  std::string_view rest = line.substr(kPrefix.size());
  size_t c1 = rest.find(',');
  if (c1 == std::string_view::npos) return invalid();
  std::string_view cidText = rest.substr(0, c1);
  rest = rest.substr(c1 + 1);
  size_t c2 = rest.find(',');
  // The address must be non-empty and followed by a comma. The cid is parsed only after this, so a
  // line with missing fields gives ErrMessageInvalid even if its cid is bad as well.
  if (c2 == std::string_view::npos || c2 == 0) return invalid();
  auto cid = ParseUint64(cidText);
  if (!cid) return Fail("unable to parse cid: {}", cid.error());
  // Anything other than exactly "1" in the last field means not primary.
  return ClientAddress{*cid, std::string(rest.substr(0, c2)), rest.substr(c2 + 1) == "1"};
}

std::string MaskPasswords(std::string_view message) {
  constexpr std::string_view kNeedle = "CLIENT:ENV,password=";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = message.find(kNeedle, pos);
    size_t lf = hit == std::string_view::npos ? hit : message.find('\n', hit + kNeedle.size());
    if (lf == std::string_view::npos) break;
    // Copies the text before the match; the value up to and including its LF is then replaced by a
    // fixed text. That hides the length of the password, and a line that ended in a bare LF ends
    // in CR LF afterwards.
    out.append(message.substr(pos, hit - pos));
    out.append("CLIENT:ENV,password=***\r\n");
    pos = lf + 1;
  }
  out.append(message.substr(pos));
  return out;
}

}  // namespace lantora::openvpn::connection
