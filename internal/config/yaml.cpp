// Strict decoding of the configuration file: every key must name a field,
// scalars are converted by the field's type, type mismatches are collected
// and reported together with their lines.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/config/options.h"
#include "internal/platform/text/duration.h"

namespace lantora::config::detail {

// Built on first use and shared by reference, so callers can compare against it. DecodeYAML fails
// with it when the input holds no document at all.
const Error& ErrEndOfInput() {
  static const Error e = Error::New("EOF");
  return e;
}

namespace {

const std::map<std::string, std::string, std::less<>>& RecordNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"", "config.Config"},
      {"debug", "config.Debug"},
      {"http", "config.HTTP"},
      {"http.check", "config.HTTPCheck"},
      {"log", "config.Log"},
      {"ssf", "config.SSF"},
      {"ssf.poll", "config.SSFPoll"},
      {"ssf.subject", "config.SSFSubject"},
      {"oauth2", "config.OAuth2"},
      {"oauth2.endpoint", "config.OAuth2Endpoints"},
      {"oauth2.client", "config.OAuth2Client"},
      {"oauth2.validate", "config.OAuth2Validate"},
      {"oauth2.refresh", "config.OAuth2Refresh"},
      {"oauth2.device-authorization", "config.OAuth2DeviceAuthorization"},
      {"openvpn", "config.OpenVPN"},
      {"openvpn.bypass", "config.OpenVPNBypass"},
      {"openvpn.common-name", "config.OpenVPNCommonName"},
      {"openvpn.pass-through", "config.OpenVPNPassthrough"},
      {"openvpn.client-config", "config.OpenVPNClientConfig"},
      {"provider", "config.Provider"},
      {"provider.google", "config.Google"},
      {"provider.google.validate", "config.GoogleValidate"},
      {"storage", "config.Storage"},
      {"storage.memory", "config.StorageMemory"},
      {"storage.redis", "config.StorageRedis"},
      {"storage.redis.sentinel", "config.StorageRedisSentinel"},
  };
  return names;
}

std::string RecordName(std::string_view prefix) {
  auto it = RecordNames().find(prefix);
  return it != RecordNames().end() ? it->second : "config." + std::string(prefix);
}

// Only white space and comments: no document at all.
bool HasNoDocument(std::string_view input) {
  bool lineStart = true;
  bool comment = false;
  for (char c : input) {
    if (c == '\n') {
      lineStart = true;
      comment = false;
      continue;
    }
    if (comment) continue;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && lineStart) {
      comment = true;
      continue;
    }
    // Everything else counts as content. A lone "---" therefore goes on to the parser, gives a
    // null root and leaves the configuration as it was.
    return false;
  }
  return true;
}

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<size_t> InvalidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The lead byte narrows the second byte: after E0 a value under A0 would be overlong, after
      // ED one above 9F would be a surrogate. F0 and F4 below work the same way, against overlong
      // forms and code points past U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the input is reported at its lead byte, as are bad
    // continuation bytes.
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    }
    i += len;
  }
  return std::nullopt;
}

// yaml-cpp gives quoted scalars the tag "!" and plain ones "?", so this separates "true" in quotes
// from the bare word.
bool IsStringTagged(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

const std::set<std::string, std::less<>>& TrueWords() {
  static const std::set<std::string, std::less<>> w = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                       "Yes",  "YES",  "on",   "On", "ON"};
  return w;
}
const std::set<std::string, std::less<>>& FalseWords() {
  static const std::set<std::string, std::less<>> w = {"false", "False", "FALSE", "n",   "N",  "no",
                                                       "No",    "NO",    "off",   "Off", "OFF"};
  return w;
}

// The YAML type a scalar resolves to, for messages.
std::string ShortTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  if (IsStringTagged(n)) return "!!str";
  const std::string& v = n.Scalar();
  // Narrower than what a Bool field takes: a bare yes in an int field is reported as !!str, though
  // Leaf would accept it as a boolean.
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return "!!bool";
  if (ParseInt(v)) return "!!int";
  return "!!str";
}

class Decoder {
 public:
  Decoder(Config& cfg, const types::Environment& env) : options_(ConfigOptions(cfg, env)) {
    for (Option& o : options_) {
      // Points into options_, which must not grow or be reordered from here on.
      byName_.emplace(o.name, &o);
      std::string_view name = o.name;
      size_t dot;
      // Registers every enclosing section: oauth2.client.id yields oauth2.client and then oauth2.
      while ((dot = name.rfind('.')) != std::string_view::npos) {
        name = name.substr(0, dot);
        sections_.emplace(name);
      }
    }
  }

  Status Decode(const YAML::Node& root) {
    if (root.IsNull()) return {};
    if (auto st = Mapping(root, ""); !st) return st;
    if (!typeErrors_.empty()) {
      // The first error on the first line: that is the line people read.
      std::string text = "yaml: unmarshal errors: " + typeErrors_.front();
      for (size_t i = 1; i < typeErrors_.size(); ++i) text += "\n  " + typeErrors_[i];
      return Fail("{}", text);
    }
    return {};
  }

 private:
  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }

  // option and hint, where known, name the key and what to write instead.
  void TypeError(const YAML::Node& n, std::string_view into, const Option* option = nullptr,
                 std::string_view hint = {}) {
    std::string text = fmt::format("line {}: ", Line(n));
    if (option != nullptr) text += option->name + ": ";
    text += fmt::format("cannot unmarshal {}", ShortTag(n));
    if (n.IsScalar()) {
      std::string v = n.Scalar();
      if (v.size() > 10) v = v.substr(0, 7) + "...";
      text += fmt::format(" `{}`", v);
    }
    text += fmt::format(" into {}", into);
    if (!hint.empty()) text += fmt::format("; {}", hint);
    typeErrors_.push_back(std::move(text));
  }

  Status Mapping(const YAML::Node& node, const std::string& prefix) {
    if (!node.IsMap()) {
      TypeError(node, RecordName(prefix));
      return {};
    }
    std::map<std::string, int, std::less<>> seen;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      const YAML::Node& value = entry.second;
      if (!key.IsScalar()) {
        TypeError(key, "string");
        continue;
      }
      const std::string& name = key.Scalar();
      if (auto [prev, inserted] = seen.emplace(name, Line(key)); !inserted) {
        typeErrors_.push_back(
            fmt::format("line {}: mapping key \"{}\" already defined at line {}", Line(key), name, prev->second));
        continue;
      }
      std::string full = prefix.empty() ? name : prefix + "." + name;
      // One key names one level: "http.listen" written as a key would
      // otherwise reach the field past its section (and override it).
      if (name.find('.') != std::string::npos) {
        typeErrors_.push_back(
            fmt::format("line {}: field {} not found in type {}", Line(key), name, RecordName(prefix)));
      } else if (auto o = byName_.find(full); o != byName_.end()) {
        if (auto st = Leaf(*o->second, value); !st) return st;
      } else if (sections_.contains(full)) {
        if (value.IsNull()) continue;
        if (auto st = Mapping(value, full); !st) return st;
      } else {
        std::string text = fmt::format("line {}: field {} not found in type {}", Line(key), name, RecordName(prefix));
        if (std::string near = NearestName(name, KeysBelow(prefix)); !near.empty()) {
          text += fmt::format("; did you mean {}?", near);
        }
        typeErrors_.push_back(std::move(text));
      }
    }
    return {};
  }

  // The keys one level below prefix ("" for the top): options and sections.
  std::vector<std::string> KeysBelow(const std::string& prefix) const {
    std::vector<std::string> keys;
    auto add = [&](std::string_view full) {
      if (!prefix.empty() && !(full.starts_with(prefix) && full.size() > prefix.size() && full[prefix.size()] == '.')) {
        return;
      }
      std::string_view rest = prefix.empty() ? full : full.substr(prefix.size() + 1);
      std::string key(rest.substr(0, rest.find('.')));
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    };
    for (const auto& [name, option] : byName_) add(name);
    for (const std::string& section : sections_) add(section);
    return keys;
  }

  // A conversion error of a value type ends decoding at once.
  static Status Abort(const YAML::Node& n, const Option& o, const Error& err) {
    return Fail("yaml: line {}: {}: {}", Line(n), o.name, err);
  }

  Status Leaf(const Option& o, const YAML::Node& value) {
    if (value.IsNull()) return {};  // keeps the earlier value
    if (o.list) {
      if (!value.IsSequence()) {
        TypeError(value, "[]string", &o, "write a list as [a, b] or one \"- item\" per line");
        return {};
      }
      std::vector<std::string> items;
      for (const YAML::Node& item : value) {
        if (!item.IsScalar()) {
          TypeError(item, "string");
          return {};
        }
        items.push_back(item.Scalar());
      }
      if (auto st = o.setList(items); !st) return Abort(value, o, st.error());
      return {};
    }
    if (!value.IsScalar()) {
      TypeError(value, IntoName(o), &o);
      return {};
    }
    const std::string& text = value.Scalar();
    switch (o.kind) {
      case Kind::Bool: {
        if (IsStringTagged(value) || (!TrueWords().contains(text) && !FalseWords().contains(text))) {
          TypeError(value, "bool", &o, "use true or false");
          return {};
        }
        (void)o.set(TrueWords().contains(text) ? "true" : "false");
        return {};
      }
      case Kind::Int: {
        if (IsStringTagged(value) || !ParseInt(text)) {
          TypeError(value, "int64", &o, "use a decimal number such as 100");
          return {};
        }
        (void)o.set(text);
        return {};
      }
      case Kind::Duration: {
        if (!platform::text::ParseDuration(text)) {
          TypeError(value, "time.Duration", &o, DurationHint(text));
          return {};
        }
        (void)o.set(text);
        return {};
      }
      case Kind::String:
        (void)o.set(text);
        return {};
      case Kind::Value:
        if (auto st = o.unmarshalText(text); !st) return Abort(value, o, st.error());
        return {};
    }
    return {};
  }

  static std::string IntoName(const Option& o) {
    switch (o.kind) {
      case Kind::Bool:
        return "bool";
      case Kind::Int:
        return "int64";
      case Kind::Duration:
        return "time.Duration";
      case Kind::String:
        return "string";
      case Kind::Value:
        break;
    }
    return o.name;
  }

  std::vector<Option> options_;
  std::map<std::string, const Option*, std::less<>> byName_;
  std::set<std::string, std::less<>> sections_;
  std::vector<std::string> typeErrors_;
};

}  // namespace

Status DecodeYAML(Config& cfg, std::string_view input, const types::Environment& env) {
  // YAML is UTF-8 here, comments included; other bytes would pass into
  // values and from there raw into the JSON log.
  if (auto bad = InvalidUTF8(input)) {
    size_t line =
        1 + static_cast<size_t>(std::count(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(*bad), '\n'));
    return Fail("yaml: line {}: invalid UTF-8", line);
  }
  // Tested before parsing, since the parser would hand back a null root, which Decode accepts.
  if (HasNoDocument(input)) return Fail(ErrEndOfInput());
  try {
    YAML::Node root = YAML::Load(std::string(input));
    return Decoder(cfg, env).Decode(root);
  } catch (const YAML::Exception& e) {
    // Some errors carry no position; adding one to their placeholder line would print a
    // meaningless number.
    if (e.mark.is_null()) return Fail("yaml: {}", e.msg);
    return Fail("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return Fail("yaml: {}", e.what());
  }
}

}  // namespace lantora::config::detail
