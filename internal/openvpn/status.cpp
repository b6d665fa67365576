/*
 * Turns the text of a status answer into client records in two passes over the same lines. The
 * first finds the CLIENT_LIST header and notes where each wanted column sits; the second reads the
 * rows by those positions, so the column order may change between servers. Only the client ID is
 * mandatory: a bad one fails the whole call, while other absent or unreadable values keep their
 * defaults.
 */
#include "internal/openvpn/status.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "internal/openvpn/connection/strings.h"
#include "internal/platform/text/quote.h"

namespace lantora::openvpn {

namespace {

// Calls fn with the TAB-separated fields of every LF-separated line (a CR
// before the LF removed); stops when fn returns false.
template <typename Fn>
void ForEachLine(std::string_view status, Fn fn) {
  // One vector serves every line, and its views point into the caller's text, so fn must copy
  // whatever it keeps.
  std::vector<std::string_view> fields;
  while (!status.empty()) {
    size_t lf = status.find('\n');
    std::string_view line = status.substr(0, lf);
    // A last line without LF consumes the rest, which ends the loop.
    status.remove_prefix(lf == std::string_view::npos ? status.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fields.clear();
    // Even an empty line yields one empty field, so callers may read f[0] without a size check.
    for (;;) {
      size_t tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (!fn(fields)) return;
  }
}

// No row has this many fields, so a single "column < f.size()" test covers both an absent column
// and a short row.
constexpr size_t kAbsent = SIZE_MAX;

// A protocol word as OpenVPN prints it: "udp", "tcp4-server" and the like.
bool isProtocol(std::string_view word) {
  // Without this check the "2001" of "2001:db8::1:1194" would be taken for a protocol.
  if (!word.starts_with("udp") && !word.starts_with("tcp")) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

StatusAddress ParseStatusAddress(std::string_view text) {
  StatusAddress out;
  if (size_t colon = text.find(':'); colon != std::string_view::npos && isProtocol(text.substr(0, colon))) {
    out.protocol = std::string(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // An opening bracket with no closing one falls through to the last-colon split below.
    if (close != std::string_view::npos) {
      out.host = std::string(text.substr(1, close - 1));
      std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
      return out;
    }
  }
  // The port follows the last colon (an IPv6 address has colons of its own).
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(text);
  } else {
    out.host = std::string(text.substr(0, colon));
    out.port = std::string(text.substr(colon + 1));
  }
  return out;
}

Result<std::vector<StatusClient>> StatusClients(std::string_view status) {
  // Positions in a CLIENT_LIST row: names start at the header's third field,
  // values at a row's second.
  size_t cidCol = kAbsent, nameCol = kAbsent, addrCol = kAbsent, sinceCol = kAbsent;
  bool header = false;
  ForEachLine(status, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2 || f[0] != "HEADER" || f[1] != "CLIENT_LIST") return true;
    header = true;
    auto column = [&](std::string_view name) {
      auto it = std::find(f.begin() + 2, f.end(), name);
      // The header has one more leading field than a row, hence the minus one: "Client ID" at
      // header index 5 is found at row index 4.
      return it == f.end() ? kAbsent : static_cast<size_t>(it - f.begin()) - 1;
    };
    cidCol = column("Client ID");
    nameCol = column("Common Name");
    addrCol = column("Real Address");
    sinceCol = column("Connected Since (time_t)");
    return false;
  });
  if (!header || cidCol == kAbsent) return Fail("client list header is missing Client ID");

  std::vector<StatusClient> clients;
  std::unordered_set<uint64_t> seen;
  std::optional<Error> failure;
  ForEachLine(status, [&](const std::vector<std::string_view>& f) {
    if (f[0] != "CLIENT_LIST") return true;
    if (f.size() <= cidCol) {
      failure = Errorf("client list record has {} fields, expected at least {}", f.size(), cidCol + 1);
      return false;
    }
    auto cid = connection::ParseUint64(f[cidCol]);
    if (!cid) {
      failure = Errorf("parse client list client ID {}: {}", platform::text::Quote(f[cidCol]), cid.error());
      return false;
    }
    // The first row of a client ID wins; later ones are skipped without an error.
    if (!seen.insert(*cid).second) return true;
    StatusClient c;
    c.cid = *cid;
    if (nameCol < f.size()) c.commonName = std::string(f[nameCol]);
    if (addrCol < f.size()) c.address = ParseStatusAddress(f[addrCol]);
    if (sinceCol < f.size()) {
      // A value such as "never" leaves 0 instead of failing the list, and the upper bound keeps
      // the cast from turning negative.
      if (auto since = connection::ParseUint64(f[sinceCol]); since && *since <= INT64_MAX) {
        c.connectedSince = static_cast<int64_t>(*since);
      }
    }
    clients.push_back(std::move(c));
    return true;
  });
  if (failure) return std::unexpected(*failure);
  return clients;
}

}  // namespace lantora::openvpn
