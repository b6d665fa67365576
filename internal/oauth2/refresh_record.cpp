#include "internal/oauth2/refresh_record.h"

#include <boost/json/parse.hpp>

#include "internal/oauth2/client.h"

namespace lantora::oauth2 {

namespace json = boost::json;
using sessionregistry::Identity;

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed
// (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// Appends s as a JSON string the way the records have always been written:
// compact, with <, > and & and the line separators escaped.
Status appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s, i);
      if (n == 0) return Fail("string is not valid UTF-8");
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return {};
}

// Writes the members of one object in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  Status String(std::string_view name, std::string_view value) {
    key(name);
    return appendString(out_, value);
  }
  Status Strings(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      if (auto st = appendString(out_, values[i]); !st) return st;
    }
    out_ += ']';
    return {};
  }
  Status Identity(const sessionregistry::Identity& id) {
    key("identity");
    ObjectWriter w(out_);
    for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"iss", id.Issuer},
                                      {"sub", id.Subject},
                                      {"sid", id.SessionID},
                                      {"email", id.Email}}) {
      if (value.empty()) continue;
      if (auto st = w.String(name, value); !st) return st;
    }
    w.Close();
    return {};
  }
  void Close() { out_ += '}'; }

 private:
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // member names are ours and need no escaping
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

Result<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail("{}", ec.message());
  // A JSON null reads as a record with nothing in it.
  if (v.is_null()) return json::object();
  if (!v.is_object()) return Fail("JSON value is not an object");
  return std::move(v.get_object());
}

// The string member name of obj into out; absent or null leaves out empty.
Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("member \"{}\" is not a string", name);
  out = std::string(v->get_string());
  return {};
}

Status readStrings(const json::object& obj, std::string_view name, std::vector<std::string>& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail("member \"{}\" is not a list of strings", name);
  out.clear();
  out.reserve(v->get_array().size());
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return Fail("member \"{}\" is not a list of strings", name);
    out.emplace_back(item.get_string());
  }
  return {};
}

Status readIdentity(const json::object& obj, Identity& out) {
  const json::value* v = obj.if_contains("identity");
  if (v == nullptr || v->is_null()) return {};
  auto id = IdentityFromJSON(*v);
  if (!id) return std::unexpected(id.error());
  out = std::move(*id);
  return {};
}

}  // namespace

json::object IdentityToJSON(const Identity& identity) {
  json::object obj;
  if (!identity.Issuer.empty()) obj["iss"] = identity.Issuer;
  if (!identity.Subject.empty()) obj["sub"] = identity.Subject;
  if (!identity.SessionID.empty()) obj["sid"] = identity.SessionID;
  if (!identity.Email.empty()) obj["email"] = identity.Email;
  return obj;
}

Result<Identity> IdentityFromJSON(const json::value& value) {
  if (!value.is_object()) return Fail("member \"identity\" is not an object");
  const json::object& obj = value.get_object();
  Identity id;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"iss", &id.Issuer},
                             {"sub", &id.Subject},
                             {"sid", &id.SessionID},
                             {"email", &id.Email}}) {
    if (auto st = readString(obj, name, *field); !st) return Fail("identity: {}", st.error());
  }
  return id;
}

Result<std::string> EncodeProviderRefreshToken(const ProviderRefreshToken& record) {
  if (record.Identity.IsZero() && record.Nonce.empty() && record.ClientConfigNames.empty()) {
    return record.RefreshToken;
  }
  std::string out(kProviderRecordPrefix);
  ObjectWriter w(out);
  if (!record.Identity.IsZero()) {
    if (auto st = w.Identity(record.Identity); !st) return std::unexpected(st.error());
  }
  if (auto st = w.String("refresh-token", record.RefreshToken); !st) return std::unexpected(st.error());
  if (!record.Nonce.empty()) {
    if (auto st = w.String("nonce", record.Nonce); !st) return std::unexpected(st.error());
  }
  if (!record.ClientConfigNames.empty()) {
    if (auto st = w.Strings("client-config-names", record.ClientConfigNames); !st) {
      return std::unexpected(st.error());
    }
  }
  w.Close();
  return out;
}

Result<ProviderRefreshToken> DecodeProviderRefreshToken(std::string_view value) {
  ProviderRefreshToken record;
  if (!value.starts_with(kProviderRecordPrefix)) {
    record.RefreshToken = std::string(value);
    return record;
  }
  auto obj = parseObject(value.substr(kProviderRecordPrefix.size()));
  Status read = obj ? readIdentity(*obj, record.Identity) : Status(std::unexpected(obj.error()));
  if (read) read = readString(*obj, "refresh-token", record.RefreshToken);
  if (read) read = readString(*obj, "nonce", record.Nonce);
  if (read) read = readStrings(*obj, "client-config-names", record.ClientConfigNames);
  if (!read) return Fail("unable to parse provider refresh token: {}", read.error());
  if (record.RefreshToken.empty()) return Fail("provider refresh token is empty");
  auto names = validateClientConfigNames(std::move(record.ClientConfigNames));
  if (!names) return std::unexpected(names.error());
  record.ClientConfigNames = std::move(*names);
  return record;
}

Result<std::string> EncodeInternalRefreshToken(const InternalRefreshToken& record) {
  if (record.Identity.IsZero() && record.Username.empty() && record.ClientConfigNames.empty()) {
    return std::string(kEmptyInternalRecord);
  }
  std::string out(kInternalRecordPrefix);
  ObjectWriter w(out);
  if (!record.Identity.IsZero()) {
    if (auto st = w.Identity(record.Identity); !st) return std::unexpected(st.error());
  }
  if (!record.Username.empty()) {
    if (auto st = w.String("username", record.Username); !st) return std::unexpected(st.error());
  }
  if (!record.ClientConfigNames.empty()) {
    if (auto st = w.Strings("client-config-names", record.ClientConfigNames); !st) {
      return std::unexpected(st.error());
    }
  }
  w.Close();
  return out;
}

Result<InternalRefreshToken> DecodeInternalRefreshToken(std::string_view value) {
  InternalRefreshToken record;
  if (!value.starts_with(kInternalRecordPrefix)) return record;
  auto obj = parseObject(value.substr(kInternalRecordPrefix.size()));
  Status read = obj ? readIdentity(*obj, record.Identity) : Status(std::unexpected(obj.error()));
  if (read) read = readString(*obj, "username", record.Username);
  if (read) read = readStrings(*obj, "client-config-names", record.ClientConfigNames);
  if (!read) return Fail("unable to parse internal refresh token: {}", read.error());
  auto names = validateClientConfigNames(std::move(record.ClientConfigNames));
  if (!names) return std::unexpected(names.error());
  record.ClientConfigNames = std::move(*names);
  return record;
}

}  // namespace lantora::oauth2
