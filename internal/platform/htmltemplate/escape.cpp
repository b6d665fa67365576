/*
 * Turns template values into text that fits the place where they are written: HTML text and
 * attributes, URLs, JavaScript strings, regular expressions and values. Apart from IsSafeURL,
 * which only judges a scheme, the functions append to out and leave what it already holds alone.
 * PrintValue and WriteJSValue take a Value and walk lists and maps by recursion, while the others
 * work on plain strings. Only the escaper that matches the place gives the right result, since
 * each one changes a different set of characters.
 */
#include "internal/platform/htmltemplate/escape.h"

#include <fmt/format.h>

#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::htmltemplate::detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

void AppendU(std::string& out, uint32_t r) {
  out += "\\u";
  out += static_cast<char>(kHex[(r >> 12) & 0xF] | 0x20);
  out += static_cast<char>(kHex[(r >> 8) & 0xF] | 0x20);
  out += static_cast<char>(kHex[(r >> 4) & 0xF] | 0x20);
  out += static_cast<char>(kHex[r & 0xF] | 0x20);
}

template <bool kUnquoted>
void EscapeHTMLImpl(std::string& out, std::string_view s) {
  // Start of the bytes not yet copied. Unchanged runs are appended in one piece: for "a<b" the
  // loop writes "a" and the entity at i = 1, sets last to 2, and the final append adds "b".
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '\0':
        rep = kReplacementChar;
        break;
      case '\t':
        // Without quotes around the value, white space would end the attribute, so it is written
        // as a character reference in that variant only.
        if (kUnquoted) rep = "&#9;";
        break;
      case '\n':
        if (kUnquoted) rep = "&#10;";
        break;
      case '\v':
        if (kUnquoted) rep = "&#11;";
        break;
      case '\f':
        if (kUnquoted) rep = "&#12;";
        break;
      case '\r':
        if (kUnquoted) rep = "&#13;";
        break;
      case ' ':
        if (kUnquoted) rep = "&#32;";
        break;
      case '=':
        if (kUnquoted) rep = "&#61;";
        break;
      case '`':
        if (kUnquoted) rep = "&#96;";
        break;
      default:
        break;
    }
    // No replacement was chosen, so the byte stays in the pending run. Bytes of multi-byte UTF-8
    // characters go this way too.
    if (rep.empty()) continue;
    out.append(s.data() + last, i - last);
    out += rep;
    last = i + 1;
  }
  out.append(s.data() + last, s.size() - last);
}

// With norm set the input is a whole URL and its structure stays; without it the input is one
// component and reserved characters are encoded. "a b/c" becomes "a%20b/c" or "a%20b%2Fc".
void ProcessURL(std::string& out, std::string_view s, bool norm) {
  for (char ch : s) {
    // char may be signed, and a negative value would index kHex out of range below. The two bytes
    // C3 A9 come out as %C3%A9.
    auto c = static_cast<unsigned char>(ch);
    bool keep = false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      keep = true;
    } else {
      switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
          keep = true;
          break;
        // Reserved characters keep the URL's structure; single quotes and
        // parentheses are encoded so the result fits any attribute quoting.
        case '!':
        case '#':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
        case '[':
        case ']':
        // Keeping the percent sign preserves escapes already present: "%20" stays as it is when
        // normalizing but becomes "%2520" in a query.
        case '%':
          keep = norm;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Both variants share the escapes for quotes, markup and control characters. They differ only in
// the punctuation that has a meaning in a regular expression.
template <bool kRegexp>
void EscapeJSImpl(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t size = 1;
      int32_t r = text::DecodeRune(s, i, size);
      // A negative rune means invalid UTF-8, which is replaced by an escape and not copied
      // through.
      if (r < 0) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        // JavaScript counts these two as line terminators, and older engines end a string literal
        // at them.
        AppendU(out, static_cast<uint32_t>(r));
      } else {
        out.append(s.data() + i, size);
      }
      i += size;
      continue;
    }
    // Advanced before the switch, because its cases continue the outer loop directly.
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '/':
        out += "\\/";
        continue;
      // Quotes, markup and template-literal characters as code escapes, which
      // mean the same inside any quotes and close nothing.
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '=':
        AppendU(out, c);
        continue;
      case '$':
      case '+':
      case '-':
      case '.':
      case '?':
      case '*':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '|':
        // In a regular expression the backslash makes the character match itself: "a.b" becomes
        // "a\.b". In a string only '$' and '+' are rewritten; escaping '$' also keeps "${" from
        // opening a substitution in a template literal.
        if (kRegexp) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '$' || c == '+') {
          AppendU(out, c);
        } else {
          out += static_cast<char>(c);
        }
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendU(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

void JSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t size = 1;
      int32_t r = text::DecodeRune(s, i, size);
      if (r < 0) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        AppendU(out, static_cast<uint32_t>(r));
      } else {
        out.append(s.data() + i, size);
      }
      i += size;
      continue;
    }
    ++i;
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
      case '<':
      case '>':
      case '&':
      case '\'':
        AppendU(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendU(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Each accessor yields a null pointer when the value is of another kind, so the first match
// decides. Whatever matches none is written as null. The recursion goes as deep as the value is
// nested.
void JSON(std::string& out, const Value& v) {
  if (const auto* s = v.AsString()) {
    JSONString(out, *s);
  } else if (const auto* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (const auto* n = v.AsInt()) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else if (const auto* l = v.AsList()) {
    out += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      JSON(out, (*l)[i]);
    }
    out += ']';
  } else if (const auto* m = v.AsMap()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : *m) {
      if (!first) out += ',';
      first = false;
      JSONString(out, k);
      out += ':';
      JSON(out, e);
    }
    out += '}';
  } else {
    out += "null";
  }
}

}  // namespace

void EscapeHTML(std::string& out, std::string_view s) { EscapeHTMLImpl<false>(out, s); }
void EscapeHTMLUnquoted(std::string& out, std::string_view s) { EscapeHTMLImpl<true>(out, s); }

bool IsSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // a colon in the path
  return text::EqualFoldASCII(scheme, "http") || text::EqualFoldASCII(scheme, "https") ||
         text::EqualFoldASCII(scheme, "mailto");
}

void NormalizeURL(std::string& out, std::string_view s) { ProcessURL(out, s, true); }
void EscapeURLQuery(std::string& out, std::string_view s) { ProcessURL(out, s, false); }

void EscapeJSString(std::string& out, std::string_view s) { EscapeJSImpl<false>(out, s); }

void EscapeJSRegexp(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";  // "//" would start a comment
    return;
  }
  EscapeJSImpl<true>(out, s);
}

void WriteJSValue(std::string& out, const Value& v) {
  // Scalars are padded so that they cannot run into a neighbouring keyword,
  // number or operator ("return{{.}}", "x-{{.}}").
  bool pad = v.IsNull() || v.AsBool() != nullptr || v.AsInt() != nullptr;
  // With -5, "x-{{.}}" becomes "x- -5 " and not "x--5", which would read as a decrement. Strings,
  // lists and maps bring their own delimiters and need no padding.
  if (pad) out += ' ';
  JSON(out, v);
  if (pad) out += ' ';
}

// Writes plain text without quotes or escapes, so the result still has to go through an escaper. A
// list prints as [1 2], a map as map[a:1 b:2], and a null value adds nothing.
void PrintValue(std::string& out, const Value& v) {
  if (const auto* s = v.AsString()) {
    out += *s;
  } else if (const auto* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (const auto* n = v.AsInt()) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else if (const auto* l = v.AsList()) {
    out += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ' ';
      PrintValue(out, (*l)[i]);
    }
    out += ']';
  } else if (const auto* m = v.AsMap()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      PrintValue(out, e);
    }
    out += ']';
  }
}

}  // namespace lantora::platform::htmltemplate::detail
