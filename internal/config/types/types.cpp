/*
 * Converts configuration text into typed values and back: URLs, secrets, lists, file modes,
 * templates and enumerations. Where UnmarshalText can fail, it builds the new value first and
 * stores it last, so a failed call leaves the old value in place. CIDRSlice works differently: it
 * accepts malformed entries and reports them only when Check is called. MarshalText returns an
 * error for a value outside its range, whereas the matching String has no way to report one and
 * ends the process.
 */
#include "internal/config/types/types.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <re2/re2.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace lantora::config::types {

namespace {

// These names are one character long: "$12" is the variable "1" followed by the text "2".
bool IsShellSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and how many bytes it takes; an empty name with a
// width is bad syntax that is dropped, an empty name without width leaves the
// "$" as it is.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty. ExpandEnv ensures this by calling only when a
  // byte follows the "$".
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        // "${}" has no name; width 2 makes the caller drop both braces.
        if (i == 1) return {{}, 2};
        // For "{HOME}" the brace is found at i = 5, which gives the name "HOME" and width 6, both
        // braces included.
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the "{" is consumed, so "${AB" expands to "AB".
    return {{}, 1};
  }
  if (IsShellSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  // If no name character follows, as in "$/", name and width are both empty, which tells the
  // caller to keep the "$".
  return {s.substr(0, i), i};
}

// Replaces $NAME and ${NAME} with environment values (unset: nothing).
std::string ExpandEnv(std::string_view s, const Environment& env) {
  std::string out;
  size_t i = 0;
  // j scans and i marks the first byte not yet copied. With B=x, "a$B/c" copies "a" at j = 1, adds
  // "x", sets i to 3 and ends as "ax/c". Inserted values are not scanned again, so a "$" inside
  // one stays as it is.
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" at the very end has no name after it and is copied as plain text by the last append.
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, width] = ShellName(s.substr(j + 1));
      if (name.empty() && width > 0) {
        // bad syntax: dropped
      } else if (name.empty()) {
        out += '$';
      } else {
        if (auto v = env.find(name); v != env.end()) out += v->second;
      }
      // Lands on the last byte of the name; the ++j of the loop then steps past it.
      j += width;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// Neither trims nor drops items: "a,,b" gives three, the middle one empty, and empty text gives
// one empty item, not an empty list.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(',', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Commas inside items are not escaped, so the single item "a,b" would be split into two when read
// back.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// For String forms that cannot return an error. Aborts the whole process, so it must not be
// reached with values that merely come from bad input.
[[noreturn]] void Fatal(const Error& err) {
  std::fprintf(stderr, "fatal: %s\n", err.Text().c_str());
  std::abort();
}

}  // namespace

// URL

Result<URL> NewURL(std::string_view text) {
  // Needs its own check, because an empty string is a valid URI reference and would parse.
  if (text.empty()) return Fail("empty URL");
  // Relative references such as "/login" are accepted too; Scheme and Host are then empty.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail("failed to parse URL: {}", Error::New(parsed.error().message()));
  URL u;
  // The parse result only points into text. Building a url copies the characters, so the value
  // outlives its input, and copies of a URL can share it because it is const.
  u.url_ = std::make_shared<const boost::urls::url>(*parsed);
  return u;
}

Status URL::UnmarshalText(std::string_view text) {
  auto u = NewURL(text);
  if (!u) return std::unexpected(u.error());
  *this = std::move(*u);
  return {};
}

// A default URL has a null url_, so this and the accessors below test it first and answer with
// empty text.
bool URL::IsEmpty() const { return !url_ || url_->buffer().empty(); }
std::string URL::String() const { return url_ ? std::string(url_->buffer()) : std::string(); }
std::string URL::Scheme() const { return url_ ? std::string(url_->scheme()) : std::string(); }
std::string URL::Host() const { return url_ ? std::string(url_->encoded_host_and_port()) : std::string(); }
std::string URL::Hostname() const {
  if (!url_) return {};
  // Address literals lose their brackets here: for "[::1]:8080" Hostname gives "::1", while Host
  // keeps "[::1]:8080".
  if (url_->host_type() == boost::urls::host_type::ipv6 || url_->host_type() == boost::urls::host_type::ipvfuture) {
    return std::string(url_->host_address());
  }
  return url_->host();
}
std::string URL::Port() const { return url_ ? std::string(url_->port()) : std::string(); }
// Decodes percent escapes, so "/a%20b" becomes "/a b". EncodedPath keeps the written form, which
// is needed where an escaped slash must differ from a real one.
std::string URL::Path() const { return url_ ? url_->path() : std::string(); }
std::string URL::EncodedPath() const { return url_ ? std::string(url_->encoded_path()) : std::string(); }
std::string URL::RawQuery() const { return url_ ? std::string(url_->encoded_query()) : std::string(); }

// Secret

Environment ProcessEnvironment() {
  Environment env;
  // environ itself can be null, for example after clearenv, hence the test of e before *e.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // For an entry without "=", eq is npos: the whole entry becomes the name and the value is
    // empty.
    size_t eq = entry.find('=');
    // The first of duplicate names wins, as getenv would have it.
    env.emplace(entry.substr(0, eq), eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1));
  }
  return env;
}

Status Secret::UnmarshalText(std::string_view text, const Environment& env) {
  constexpr std::string_view kPrefix = "file://";
  if (!text.starts_with(kPrefix)) {
    value_ = std::string(text);
    return {};
  }
  std::string path = ExpandEnv(text.substr(kPrefix.size()), env);
  // Keeps the default size limit, and also takes pipes and devices, which ReadRegularFile would
  // refuse.
  auto content = ReadWholeFile(path);
  if (!content) return Fail("unable read secret {}: {}", path, content.error());
  // Strips the newline that editors usually leave at the end of a file, which would otherwise
  // become part of the secret.
  value_ = std::string(platform::text::TrimSpace(*content));
  return {};
}

// StringSlice

std::string StringSlice::String() const { return JoinComma(*this); }

Status StringSlice::UnmarshalText(std::string_view text) {
  // Calls the assignment of the base vector, so the new items replace the old list and are not
  // appended to it.
  std::vector<std::string>::operator=(SplitComma(text));
  return {};
}

Status StringSlice::UnmarshalList(const std::vector<std::string>& items) {
  std::vector<std::string>::operator=(items);
  return {};
}

// CIDRSlice

CIDRSlice::CIDRSlice(std::vector<std::string> texts) : texts_(std::move(texts)) {
  // prefixes_[i] is the parse result of texts_[i], failures included. Check and Contains rely on
  // both vectors keeping the same length and order. The texts stay untrimmed, so String returns
  // them as given.
  prefixes_.reserve(texts_.size());
  for (const std::string& t : texts_) prefixes_.push_back(platform::net::ParsePrefix(platform::text::TrimSpace(t)));
}

// Reports the first malformed entry only. Parsing a list never fails by itself, so this is the one
// place where a bad entry turns into an error.
Status CIDRSlice::Check() const {
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (!prefixes_[i]) {
      return Fail("invalid CIDR {}: {}", platform::text::Quote(platform::text::TrimSpace(texts_[i])),
                  prefixes_[i].error());
    }
  }
  return {};
}

bool CIDRSlice::Contains(const platform::net::Addr& a) const {
  for (const auto& p : prefixes_) {
    // Entries that failed to parse are skipped and the others still match. An empty list contains
    // no address.
    if (p && p->Contains(a)) return true;
  }
  return false;
}

std::string CIDRSlice::String() const { return JoinComma(texts_); }

Status CIDRSlice::UnmarshalText(std::string_view text) {
  *this = CIDRSlice(SplitComma(text));
  return {};
}

Status CIDRSlice::UnmarshalList(const std::vector<std::string>& items) {
  *this = CIDRSlice(items);
  return {};
}

// RegexpSlice

std::vector<std::string> RegexpSlice::Sources() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  // Returns the pattern as compiled, anchors included: the item "a.*" comes back as "^(?:a.*)$".
  for (const auto& re : items_) out.push_back(re->pattern());
  return out;
}

bool RegexpSlice::MatchAny(std::string_view s) const {
  for (const auto& re : items_) {
    // PartialMatch searches anywhere in s, but the anchors added by UnmarshalList make it a match
    // of the whole string.
    if (RE2::PartialMatch(s, *re)) return true;
  }
  return false;
}

std::string RegexpSlice::String() const { return JoinComma(Sources()); }

// Cuts at each comma, so a pattern that contains one, such as "a{1,2}", has to come through
// UnmarshalList.
Status RegexpSlice::UnmarshalText(std::string_view text) { return UnmarshalList(SplitComma(text)); }

Status RegexpSlice::UnmarshalList(const std::vector<std::string>& items) {
  std::vector<std::shared_ptr<const re2::RE2>> compiled;
  compiled.reserve(items.size());
  RE2::Options options;
  // RE2 logs bad patterns by default; the error is returned below instead.
  options.set_log_errors(false);
  for (const std::string& item : items) {
    // The group keeps alternatives inside the anchors. "a|b" becomes "^(?:a|b)$"; without the
    // group, "^a|b$" would also match "ax".
    auto re = std::make_shared<const re2::RE2>("^(?:" + item + ")$", options);
    if (!re->ok()) return Fail("error parsing regexp: {}", re->error());
    compiled.push_back(std::move(re));
  }
  // Replaces the list only after each pattern has compiled, so one bad item leaves the former list
  // in force.
  items_ = std::move(compiled);
  return {};
}

// FileMode

Result<std::string> FileMode::MarshalText() const {
  // Up to 0777 the text has exactly four digits with a leading zero, a form that UnmarshalText
  // accepts again.
  if (mode_ > 0777) return Fail("invalid file mode {:04o}: only permission bits up to 0777 are allowed", mode_);
  return fmt::format("{:04o}", mode_);
}

std::string FileMode::String() const {
  auto text = MarshalText();
  if (!text) Fatal(text.error());
  return *text;
}

Status FileMode::UnmarshalText(std::string_view text) {
  std::string_view digits;
  // Both forms leave exactly three digits, so the result cannot exceed 0777. "660" is refused
  // because it does not show that it is octal.
  if (text.size() == 4 && text[0] == '0') {
    digits = text.substr(1);
  } else if (text.size() == 5 && text.starts_with("0o")) {
    digits = text.substr(2);
  } else {
    return Fail("invalid file mode {}: use explicit octal notation such as 0660", platform::text::Quote(text));
  }
  uint32_t mode = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') {
      return Fail("invalid file mode {}: use explicit octal notation such as 0660: {}", platform::text::Quote(text),
                  Errorf("{} is not an octal digit", platform::text::Quote(std::string_view(&c, 1))));
    }
    // "660" runs through 6, then 6*8+6 = 54, then 54*8+0 = 432, which is 0660.
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  mode_ = mode;
  return {};
}

// Template

Template::Template(platform::htmltemplate::Template tmpl, std::string path)
    : tmpl_(std::make_shared<const platform::htmltemplate::Template>(std::move(tmpl))), path_(std::move(path)) {}

Status Template::Execute(std::string& out, const platform::htmltemplate::Value& data) const {
  // A default Template holds no parsed template; executing it is an error and leaves out
  // untouched.
  if (!tmpl_) return Fail("template: no template");
  return tmpl_->Execute(out, data);
}

// The text is the path of the template file, not template source.
Status Template::UnmarshalText(std::string_view text) {
  auto t = NewTemplate(text);
  if (!t) return std::unexpected(t.error());
  *this = std::move(*t);
  return {};
}

namespace {
// The last element of a slash-separated path ("." for "", "/" for only slashes).
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" goes on as "a/b" and gives "b", while "//" has
  // shrunk to "/".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}
}  // namespace

Result<Template> NewTemplate(std::string_view path) {
  auto content = ReadWholeFile(std::string(path));
  if (!content) return Fail("failed to create template: {}", content.error());
  // The template is named after the last path element, while the Template value keeps the full
  // path.
  auto parsed = platform::htmltemplate::Template::Parse(BaseName(path), *content);
  if (!parsed) return Fail("failed to create template: {}", parsed.error());
  return Template(std::move(*parsed), std::string(path));
}

// Enumerations

Result<OpenVPNConfigStrategy> ParseOpenVPNConfigStrategy(std::string_view text) {
  std::string lower = platform::text::ToLowerASCII(text);
  // Empty text selects Merge. The other enumeration parsers below reject it.
  if (lower.empty() || lower == "merge") return OpenVPNConfigStrategy::Merge;
  if (lower == "user-selector") return OpenVPNConfigStrategy::UserSelector;
  return Fail("invalid value {}", lower);
}

Result<OAuth2AuthStyle> ParseOAuth2AuthStyle(std::string_view text) {
  std::string lower = platform::text::ToLowerASCII(text);
  if (lower == "auto") return OAuth2AuthStyle::Auto;
  if (lower == "params") return OAuth2AuthStyle::Params;
  if (lower == "header") return OAuth2AuthStyle::Header;
  return Fail("unknown auth-style: {}", text);
}

Result<OAuth2RefreshNonce> ParseOAuth2RefreshNonce(std::string_view text) {
  std::string lower = platform::text::ToLowerASCII(text);
  if (lower == "auto") return OAuth2RefreshNonce::Auto;
  if (lower == "empty") return OAuth2RefreshNonce::Empty;
  if (lower == "equal") return OAuth2RefreshNonce::Equal;
  return Fail("invalid value {}", lower);
}

Result<std::string> MarshalText(OpenVPNConfigStrategy v) {
  // There is no default case, so compilers can warn when a new enumerator is not handled. A value
  // outside the enumerators falls through to the error below.
  switch (v) {
    case OpenVPNConfigStrategy::Merge:
      return "merge";
    case OpenVPNConfigStrategy::UserSelector:
      return "user-selector";
  }
  return Fail("unknown client config strategy {}", static_cast<int64_t>(v));
}

Result<std::string> MarshalText(OAuth2AuthStyle v) {
  switch (v) {
    case OAuth2AuthStyle::Auto:
      return "auto";
    case OAuth2AuthStyle::Params:
      return "params";
    case OAuth2AuthStyle::Header:
      return "header";
  }
  return Fail("unknown auth-style: {}", static_cast<int64_t>(v));
}

Result<std::string> MarshalText(OAuth2RefreshNonce v) {
  switch (v) {
    case OAuth2RefreshNonce::Auto:
      return "auto";
    case OAuth2RefreshNonce::Empty:
      return "empty";
    case OAuth2RefreshNonce::Equal:
      return "equal";
  }
  return Fail("unknown refresh-nonce {}", static_cast<int64_t>(v));
}

Result<ConfirmLogin> ParseConfirmLogin(std::string_view text) {
  std::string lower = platform::text::ToLowerASCII(text);
  if (lower == "auto") return ConfirmLogin::Auto;
  if (lower == "always") return ConfirmLogin::Always;
  if (lower == "never") return ConfirmLogin::Never;
  // Quotes the text as it was given, not in lower case, so it can be found in the configuration.
  return Fail("invalid value {}: use auto, always or never", platform::text::Quote(text));
}

Result<std::string> MarshalText(ConfirmLogin v) {
  switch (v) {
    case ConfirmLogin::Auto:
      return "auto";
    case ConfirmLogin::Always:
      return "always";
    case ConfirmLogin::Never:
      return "never";
  }
  return Fail("unknown confirm-login {}", static_cast<int64_t>(v));
}

namespace {
// The type of v selects the MarshalText overload. Its error can only mean a value outside the
// enumerators, which is why this aborts.
template <typename T>
std::string MustText(T v) {
  auto text = MarshalText(v);
  if (!text) Fatal(text.error());
  return *text;
}
}  // namespace

std::string String(OpenVPNConfigStrategy v) { return MustText(v); }
std::string String(OAuth2AuthStyle v) { return MustText(v); }
std::string String(OAuth2RefreshNonce v) { return MustText(v); }
std::string String(ConfirmLogin v) { return MustText(v); }

}  // namespace lantora::config::types
