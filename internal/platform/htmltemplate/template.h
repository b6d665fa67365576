// HTML page templates in the double-brace syntax with contextual escaping:
// every action's output is escaped for the place where it stands (element
// text, attribute value, URL attribute, script, style), decided by an HTML
// tokenizer at parse time. Data never becomes markup.
//
// The language:
//   {{ .key }} {{ .a.b }} {{ . }} {{ $.key }}   data (an absent key is empty)
//   {{ if P }} {{ else if P }} {{ else }} {{ end }}, {{ with P }} .. {{ end }}
//   {{ range P }} {{ . }} {{ else }} (empty) {{ end }}   over lists and map values
//   {{/* comment */}}, {{- and -}} trim the white space before/after
//   literals "str", `raw`, 42, 0x1F, 'c', true, false, nil
//   functions not and or eq ne lt le gt ge len index, (nested pipelines), x | f
// False are: absent, false, 0, "", empty list and empty map.
//
// Escaping by place: element text and <title>/<textarea> HTML-escaped;
// attribute values escaped for their quoting; URL attributes keep only http,
// https, mailto and relative URLs ("#ZgotmplZ" otherwise) and percent-encode;
// <script> and on* attributes get JSON values or JS string escapes; style
// sheets, style and srcdoc attributes get "ZgotmplZ"; actions in comments
// write nothing. Actions in tag or attribute names, URLs of unknown shape and
// branches that end in different contexts fail at parse time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::platform::htmltemplate {

// Template data: absent (null), bool, integer, string, list or string-keyed map.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  // A list of strings, the common case for template data.
  static Value Strings(const std::vector<std::string>& items);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }

  // Truth as in conditions: absent, false, 0, "" and empty list/map are false.
  bool Truthy() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, List, Map> v_;
};

// Bounds on one Execute, so that a mistaken or hostile template (deeply
// nested ranges) cannot run away with time or memory.
struct Limits {
  size_t max_output = size_t{64} << 20;  // bytes appended to out
  uint64_t max_steps = 50'000'000;       // nodes visited and commands run
};

// A parsed template. Immutable and cheap to copy; Execute may run on many
// threads at once.
class Template {
 public:
  // Parses `text` as the template `name`. Syntax errors, unknown functions and
  // actions in places that cannot be escaped safely fail here; messages name
  // the template and the line ("template: index.html:12: ...").
  static Result<Template> Parse(std::string_view name, std::string_view text);

  const std::string& Name() const;

  // Renders with `data` (usually a Map). On failure nothing is appended to out.
  Status Execute(std::string& out, const Value& data) const;
  Status Execute(std::string& out, const Value& data, const Limits& limits) const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace lantora::platform::htmltemplate
