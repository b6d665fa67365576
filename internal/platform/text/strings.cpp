/*
 * Trims, compares and decodes short protocol strings byte by byte, without locale or Unicode
 * tables. The trimming functions share one template and return views into the caller's buffer,
 * while lowering and unescaping build new strings. Both unescape variants run the same loop and
 * differ only in how they treat "+".
 */
#include "internal/platform/text/strings.h"

#include "internal/platform/text/quote.h"

namespace lantora::platform::text {

namespace {

bool isOWS(char c) { return c == ' ' || c == '\t'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result points into the buffer behind s and must not outlive it; input made up wholly of
// matching bytes ends as an empty view.
template <typename Pred>
std::string_view trim(std::string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) { return trim(s, IsSpace); }
std::string_view TrimOWS(std::string_view s) { return trim(s, isOWS); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

namespace {

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside s: "%41" has size 3, so 0 + 2 < 3 holds and 4 * 16 + 1 gives
      // "A", whereas "%4" fails.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid URL escape {}", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      // Steps over both digits, so decoded output is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

bool ValidRelativePath(std::string_view name) {
  while (true) {
    // With no slash left, substr takes the whole rest. "/a" fails on its empty first element and
    // "a/" on its empty last one.
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace lantora::platform::text
