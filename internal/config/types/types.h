// Value types of the configuration: they parse themselves from text (command
// line, environment, YAML scalars), write themselves back as text, and the
// lists also read YAML sequences and JSON arrays.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types/fs.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/htmltemplate/template.h"
#include "internal/platform/net/addr.h"

namespace boost::urls {
class url;  // NOLINT(readability-identifier-naming): Boost.URL's own name
}
namespace re2 {
class RE2;
}

namespace lantora::config::types {

// URL: a parsed URL reference, or none.
class URL {
 public:
  URL() = default;  // none

  // Empty when there is no URL or its text is empty.
  bool IsEmpty() const;
  // The canonical text, "" when none.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Same as NewURL.
  Status UnmarshalText(std::string_view text);

  std::string Scheme() const;
  // Host with port, as written ("example.com:8443", "[::1]:9000").
  std::string Host() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  std::string Port() const;
  // Percent-decoded path.
  std::string Path() const;
  std::string EncodedPath() const;
  std::string RawQuery() const;

  // The parsed URL, nullptr when none (include <boost/url/url.hpp> to use it).
  const boost::urls::url* Get() const { return url_.get(); }

 private:
  friend Result<URL> NewURL(std::string_view text);
  std::shared_ptr<const boost::urls::url> url_;
};

// NewURL parses text as a URL reference; it checks neither scheme nor host.
Result<URL> NewURL(std::string_view text);

// Environment variables by name: the process's (ProcessEnvironment) or a
// test's own.
using Environment = std::map<std::string, std::string, std::less<>>;
// The environment of this process, read once per call.
Environment ProcessEnvironment();

// Secret: text that may be read from a file ("file://" + path, $VAR and
// ${VAR} expanded in the path from the given environment, content trimmed).
// Only the JSON form masks it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  bool IsEmpty() const { return value_.empty(); }
  const std::string& String() const { return value_; }
  const std::string& MarshalText() const { return value_; }
  // "***" when set, "" when empty.
  std::string MarshalJSON() const { return value_.empty() ? "" : "***"; }
  Status UnmarshalText(std::string_view text, const Environment& env);

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

// StringSlice: a list of strings, comma-separated in text.
class StringSlice : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  StringSlice(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}

  // The elements joined with ",".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Splits at every "," without trimming; "" gives one empty element.
  Status UnmarshalText(std::string_view text);
  // Replaces the list with the given elements (a YAML sequence, JSON array).
  Status UnmarshalList(const std::vector<std::string>& items);
};

// CIDRSlice: networks in CIDR notation ("10.0.0.0/8", "2001:db8::/32"),
// comma-separated in text like StringSlice. Each entry is trimmed of white
// space and parsed once, when the list is set; the texts stay as given, so an
// entry that is no network is kept (and reported by Check) rather than
// refused while the list is read.
class CIDRSlice {
 public:
  CIDRSlice() = default;
  CIDRSlice(std::vector<std::string> texts);
  CIDRSlice(std::initializer_list<std::string> texts) : CIDRSlice(std::vector<std::string>(texts)) {}

  bool empty() const { return texts_.empty(); }
  size_t size() const { return texts_.size(); }
  const std::vector<std::string>& Texts() const { return texts_; }
  // The first entry that is no network: "invalid CIDR %q: %w" with the
  // trimmed entry and the parse error.
  Status Check() const;
  // Whether some network of the list holds a (an IPv4-mapped address as
  // the IPv4 address it maps); entries that are no network hold nothing.
  bool Contains(const platform::net::Addr& a) const;

  // The texts joined with ",".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Status UnmarshalText(std::string_view text);
  Status UnmarshalList(const std::vector<std::string>& items);

 private:
  std::vector<std::string> texts_;
  std::vector<Result<platform::net::Prefix>> prefixes_;  // one per text
};

// RegexpSlice: compiled regular expressions (RE2 syntax), each anchored to the
// whole input as ^(?:expr)$.
class RegexpSlice {
 public:
  RegexpSlice() = default;

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The anchored source texts.
  std::vector<std::string> Sources() const;
  // True when any expression matches the whole of s.
  bool MatchAny(std::string_view s) const;
  const std::vector<std::shared_ptr<const re2::RE2>>& Items() const { return items_; }

  // The anchored sources joined with ",".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Splits at every "," (so one expression given as text cannot hold a comma).
  Status UnmarshalText(std::string_view text);
  Status UnmarshalList(const std::vector<std::string>& items);

 private:
  std::vector<std::shared_ptr<const re2::RE2>> items_;
};

// FileMode: Unix permission bits up to 0777, written as four octal digits.
class FileMode {
 public:
  constexpr FileMode() = default;
  constexpr explicit FileMode(uint32_t mode) : mode_(mode) {}

  constexpr uint32_t Mode() const { return mode_; }
  // "0660"; fails for a mode above 0777.
  Result<std::string> MarshalText() const;
  // Like MarshalText; a mode above 0777 is a programming error here.
  std::string String() const;
  // Accepts exactly "0ddd" or "0oddd" with octal digits.
  Status UnmarshalText(std::string_view text);

  friend bool operator==(const FileMode&, const FileMode&) = default;

 private:
  uint32_t mode_ = 0;
};

// Template: a parsed HTML page template plus the file it was read from.
class Template {
 public:
  Template() = default;  // none
  Template(platform::htmltemplate::Template tmpl, std::string path);

  bool IsEmpty() const { return tmpl_ == nullptr; }
  const std::string& Path() const { return path_; }
  const platform::htmltemplate::Template* Get() const { return tmpl_.get(); }
  // Renders the page; without a template it fails.
  Status Execute(std::string& out, const platform::htmltemplate::Value& data) const;

  std::string String() const { return path_; }
  std::string MarshalText() const { return path_; }
  // Same as NewTemplate.
  Status UnmarshalText(std::string_view text);

 private:
  std::shared_ptr<const platform::htmltemplate::Template> tmpl_;
  std::string path_;
};

// NewTemplate reads path and parses it as a page template named after the
// path's last element.
Result<Template> NewTemplate(std::string_view path);

// How client configuration files are applied: all together, or one chosen by
// the user on a selection page.
enum class OpenVPNConfigStrategy : int64_t { Merge = 0, UserSelector = 1 };
// How the token endpoint authenticates the client: detected, request body,
// HTTP basic header (the numbers are the OAuth2 client's own styles).
enum class OAuth2AuthStyle : int64_t { Auto = 0, Params = 1, Header = 2 };
// Nonce on refresh requests: try then retry without, always empty, equal to
// the initial one.
enum class OAuth2RefreshNonce : int64_t { Auto = 0, Empty = 1, Equal = 2 };

// When the start of a browser login asks the user to confirm what is being
// authorised: only when the browser's address differs from the VPN
// client's, always, or never.
enum class ConfirmLogin : int64_t { Auto = 0, Always = 1, Never = 2 };

Result<OpenVPNConfigStrategy> ParseOpenVPNConfigStrategy(std::string_view text);
Result<ConfirmLogin> ParseConfirmLogin(std::string_view text);
Result<OAuth2AuthStyle> ParseOAuth2AuthStyle(std::string_view text);
Result<OAuth2RefreshNonce> ParseOAuth2RefreshNonce(std::string_view text);

Result<std::string> MarshalText(OpenVPNConfigStrategy v);
Result<std::string> MarshalText(OAuth2AuthStyle v);
Result<std::string> MarshalText(OAuth2RefreshNonce v);
Result<std::string> MarshalText(ConfirmLogin v);

// Text names; an out-of-range number is a programming error (aborts).
std::string String(OpenVPNConfigStrategy v);
std::string String(OAuth2AuthStyle v);
std::string String(OAuth2RefreshNonce v);
std::string String(ConfirmLogin v);

inline int64_t AuthStyle(OAuth2AuthStyle v) { return static_cast<int64_t>(v); }

}  // namespace lantora::config::types
