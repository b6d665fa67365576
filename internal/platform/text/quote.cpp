/*
 * Turns arbitrary bytes into double-quoted text by walking the input one code point at a time.
 * Quote asks DecodeRune for the next code point and its byte length, copies the original bytes
 * when IsPrintable accepts it, and otherwise writes an escape. A byte that does not decode is
 * escaped alone, so malformed input never ends the walk early. AppendRune goes the other way, from
 * code point to bytes. The functions share no state.
 */
#include "internal/platform/text/quote.h"

#include <fmt/format.h>

namespace lantora::platform::text {

// The first byte is read unchecked, so pos must be below s.size(). A failure leaves size at 1,
// which lets the caller resume at the very next byte.
int32_t DecodeRune(std::string_view s, size_t pos, size_t& size) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size = 1;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t need = 0;
  int32_t r = 0;
  int32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start over-long forms of ASCII; leads above
  // 0xF4 would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // pos + need is the index of the last continuation byte, so a sequence cut off by the end of
  // input is rejected before it is read.
  if (pos + need >= s.size()) return -1;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char cc = b(i);
    if ((cc & 0xC0) != 0x80) return -1;
    r = (r << 6) | (cc & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 yields 0, below min 0x800, and ED A0 80
  // yields the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  size = need + 1;
  return r;
}

// Example: 0xFC takes the two-byte branch and becomes C3 BC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                    // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;      // no-break space (Zs) and soft hyphen (Cf)
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embedding controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, size));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(list[i]);
  }
  out += ']';
  return out;
}

}  // namespace lantora::platform::text
