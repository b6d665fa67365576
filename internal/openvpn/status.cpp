/*
 * Finds a user's sessions in the text of a status answer. One pass reads the CLIENT_LIST header to
 * learn where the columns are, a second one over the same text picks the matching records. Fields
 * are views into the caller's text, and their vector is reused from line to line, so callbacks
 * must not keep it.
 */
#include "internal/openvpn/status.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/openvpn/connection/strings.h"
#include "internal/platform/text/quote.h"

namespace lantora::openvpn {

namespace {

// Calls fn with the TAB-separated fields of every LF-separated line (a CR
// before the LF removed); stops when fn returns false.
template <typename Fn>
void ForEachLine(std::string_view status, Fn fn) {
  std::vector<std::string_view> fields;
  while (!status.empty()) {
    // A last line without LF still counts: npos makes substr take the rest.
    size_t lf = status.find('\n');
    std::string_view line = status.substr(0, lf);
    status.remove_prefix(lf == std::string_view::npos ? status.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fields.clear();
    for (;;) {
      size_t tab = line.find('\t');
      // Even an empty line yields one empty field, so callbacks may read f[0] unchecked.
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (!fn(fields)) return;
  }
}

}  // namespace

Result<StatusColumns> StatusClientListColumns(std::string_view status) {
  std::optional<StatusColumns> found;
  bool header = false;
  ForEachLine(status, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2 || f[0] != "HEADER" || f[1] != "CLIENT_LIST") return true;
    header = true;
    auto user = std::find(f.begin(), f.end(), "Username");
    auto cid = std::find(f.begin(), f.end(), "Client ID");
    // Names start at the header's third field, values at a record's second.
    if (user != f.end() && cid != f.end()) {
      // With HEADER, CLIENT_LIST, Common Name, Username, Client ID, the last two sit at 3 and 4
      // and become 2 and 3 in a record.
      found = StatusColumns{static_cast<size_t>(user - f.begin()) - 1, static_cast<size_t>(cid - f.begin()) - 1};
    }
    return false;
  });
  if (!header || !found) return Fail("client list header is missing Username or Client ID");
  return *found;
}

Result<std::vector<uint64_t>> StatusClientIDsByUsername(std::string_view status, std::string_view username,
                                                        uint64_t excludeCID) {
  auto cols = StatusClientListColumns(status);
  if (!cols) return std::unexpected(cols.error());
  std::vector<uint64_t> ids;
  std::optional<Error> failure;
  ForEachLine(status, [&](const std::vector<std::string_view>& f) {
    if (f[0] != "CLIENT_LIST") return true;
    // Columns 2 and 3 need four fields.
    size_t need = std::max(cols->username, cols->clientID) + 1;
    if (f.size() < need) {
      failure = Errorf("client list record has {} fields, expected at least {}", f.size(), need);
      return false;
    }
    // Checked before the id is parsed, so another user's malformed id does no harm.
    if (f[cols->username] != username) return true;
    auto cid = connection::ParseUint64(f[cols->clientID]);
    if (!cid) {
      failure = Errorf("parse client list client ID {}: {}", platform::text::Quote(f[cols->clientID]), cid.error());
      return false;
    }
    if (*cid != excludeCID && std::find(ids.begin(), ids.end(), *cid) == ids.end()) ids.push_back(*cid);
    return true;
  });
  // One bad record discards the ids already collected.
  if (failure) return std::unexpected(*failure);
  return ids;
}

}  // namespace lantora::openvpn
