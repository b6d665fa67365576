// The strings extension library. Positions and lengths count code points.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/platform/cel/stdlib_util.h"
#include "internal/platform/cel/timeutil.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::cel {

namespace {
using S = std::span<const Value>;

// Decode splits UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is always enough room.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes that the lead byte announces. 9 marks a byte that
    // cannot start a sequence, such as a stray continuation byte.
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 0) {
      out += c;
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    // Makes sure the last continuation byte exists before the loop reads it. For E2 82 AC, n is 2
    // and cp goes from 0x02 to 0x82 to 0x20AC.
    bool ok = n != 9 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += U'\uFFFD';
      // Moves on by one byte only, so a valid character right after a broken sequence is still
      // found. A cut-off E2 82 gives two replacement characters.
      ++i;
      continue;
    }
    out += cp;
    i += n + 1;
  }
  return out;
}

// Turns code points back into UTF-8. Text that went through Decode does not regain its invalid
// bytes; they stay U+FFFD.
std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::AppendRune(out, c);
  return out;
}

Value Str(std::string s) { return Value::String(std::move(s)); }
Value RangeError(int64_t i) { return Value::Error(fmt::format("index out of range: {}", i)); }

// Used by trim. The range U+2000 to U+200A is tested in the default branch; the zero-width space
// U+200B is not counted as space.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Positions are code point indexes and from must not be negative, which the callers ensure. An
// empty pattern is found at from itself, even at the very end, so that test comes before the range
// check.
int64_t IndexOf(const std::u32string& s, const std::u32string& sub, int64_t from) {
  if (sub.empty()) return from;
  if (from >= static_cast<int64_t>(s.size())) return -1;
  auto pos = s.find(sub, static_cast<size_t>(from));
  return pos == std::u32string::npos ? -1 : static_cast<int64_t>(pos);
}

// Longest string replace() builds; larger results are an error, not an
// allocation the caller cannot bound.
constexpr size_t kMaxReplaceResult = 1 << 24;

// A negative n means no limit. Non-empty patterns are matched on bytes, which for valid UTF-8 can
// only hit at character boundaries, so no decoding is needed.
Value Replace(std::string_view in, std::string_view from, std::string_view to, int64_t n) {
  if (n == 0) return Str(std::string(in));
  if (to.size() > from.size()) {
    // Worst case: every code point (empty pattern) or every match replaced.
    size_t matches = from.empty() ? in.size() + 1 : in.size() / from.size();
    if (n > 0) matches = std::min<size_t>(matches, static_cast<size_t>(n));
    size_t growth = to.size() - from.size();
    // Divides instead of multiplying so the estimate cannot overflow, and tests the input size
    // first so the subtraction cannot wrap. With 1000000 one-byte matches the quotient is 15: a
    // 16-byte replacement grows each by 15 and passes, an 18-byte one grows by 17 and fails.
    if (matches > 0 && (in.size() > kMaxReplaceResult || growth > (kMaxReplaceResult - in.size()) / matches)) {
      return Value::Error("replace: result too large");
    }
  }
  std::string out;
  if (from.empty()) {
    // Insert before every code point and at the end.
    std::u32string cps = Decode(in);
    int64_t done = 0;
    for (char32_t c : cps) {
      // The limit stops the insertions, not the copying: "abc" with "-" and n = 2 gives "-a-bc".
      if (n < 0 || done < n) {
        out += to;
        ++done;
      }
      text::AppendRune(out, c);
    }
    // The place at the end counts against the same limit.
    if (n < 0 || done < n) out += to;
    return Str(std::move(out));
  }
  size_t pos = 0;
  int64_t done = 0;
  while (n < 0 || done < n) {
    size_t hit = in.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(in.substr(pos, hit - pos)).append(to);
    // Continues after the match in the input, so matches do not overlap and inserted text is not
    // searched again: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
    ++done;
  }
  out.append(in.substr(pos));
  return Str(std::move(out));
}

// A negative n splits everywhere, 0 gives an empty list, and a positive n gives at most n parts,
// the last one holding the unsplit rest.
Value Split(std::string_view in, std::string_view sep, int64_t n) {
  std::vector<Value> parts;
  if (n == 0) return Value::List(std::move(parts));
  if (n == 1) {
    parts.push_back(Str(std::string(in)));
    return Value::List(std::move(parts));
  }
  // An empty separator splits into code points, so an empty input gives no parts here, while with
  // a real separator it gives one empty string.
  if (sep.empty()) {
    std::u32string cps = Decode(in);
    for (size_t i = 0; i < cps.size(); ++i) {
      // When only one part is left to fill, it takes the whole remainder: "abcd" with n = 2 gives
      // "a" and "bcd".
      if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
        parts.push_back(Str(Encode(std::u32string_view(cps).substr(i))));
        break;
      }
      parts.push_back(Str(Encode(std::u32string_view(&cps[i], 1))));
    }
    return Value::List(std::move(parts));
  }
  size_t pos = 0;
  // n parts need n - 1 cuts, so "a,b,c" with n = 2 gives "a" and "b,c".
  while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
    size_t hit = in.find(sep, pos);
    if (hit == std::string_view::npos) break;
    parts.push_back(Str(std::string(in.substr(pos, hit - pos))));
    pos = hit + sep.size();
  }
  // Added even when nothing is left, so a trailing separator produces an empty last part: "a,"
  // gives "a" and "".
  parts.push_back(Str(std::string(in.substr(pos))));
  return Value::List(std::move(parts));
}

// Walks code points, so invalid bytes appear as U+FFFD in the result. Control characters without a
// case below are copied unescaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : Decode(s)) {
    switch (c) {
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
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        text::AppendRune(out, c);
    }
  }
  return out + "\"";
}

// ---- format

std::string SpecialDouble(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

std::optional<std::string> FormatS(const Value& v);

// Text form for %s, applied recursively to lists and maps. nullopt means the kind has no text
// form, and one such value inside a container makes the whole container fail.
std::optional<std::string> FormatS(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.BoolValue() ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.IntValue());
    case Kind::Uint:
      return std::to_string(v.UintValue());
    case Kind::Double:
      if (!std::isfinite(v.DoubleValue())) return SpecialDouble(v.DoubleValue());
      return FormatDoubleGo(v.DoubleValue());
    case Kind::String:
      return std::string(v.StringValue());
    case Kind::Bytes:
      // Decoding and encoding again replaces invalid bytes, so the output is valid text for any
      // byte string.
      return Encode(Decode(v.StringValue()));
    case Kind::Timestamp:
      return FormatTimestamp(v.TimestampValue());
    case Kind::Duration:
      // The stored count is in nanoseconds: 1500000000 becomes 1.5 before the unit is added.
      return FormatDoubleGo(static_cast<double>(v.DurationValue()) / 1e9) + "s";
    case Kind::Type:
      return v.TypeValueRef().Name();
    case Kind::List: {
      std::string out = "[";
      const ListImpl& l = v.ListValue();
      for (size_t i = 0; i < l.Size(); ++i) {
        auto s = FormatS(l.Get(i));
        if (!s) return std::nullopt;
        if (i) out += ", ";
        out += *s;
      }
      return out + "]";
    }
    case Kind::Map: {
      std::vector<std::pair<std::string, std::string>> entries;
      const MapImpl& m = v.MapValue();
      for (size_t i = 0; i < m.Size(); ++i) {
        auto k = FormatS(m.KeyAt(i));
        auto val = FormatS(m.ValueAt(i));
        if (!k || !val) return std::nullopt;
        entries.emplace_back(std::move(*k), std::move(*val));
      }
      // Sorting makes the output independent of how the map stores its entries. The order is that
      // of the formatted text, so key 10 comes before key 9.
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i].first + ": " + entries[i].second;
      }
      return out + "}";
    }
    default:
      return std::nullopt;
  }
}

// Expects an unsigned value and a base from 2 to 16. Digits are produced lowest first and then
// reversed. Zero is handled apart because the loop would leave it empty.
template <typename T>
std::string InBase(T v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out += digits[v % base];
    v /= base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> FormatInt(const Value& v, int base, bool upper) {
  switch (v.kind()) {
    case Kind::Int: {
      int64_t i = v.IntValue();
      // Negates in unsigned arithmetic, since the smallest int has no positive counterpart in
      // int64_t; its magnitude comes out as 9223372036854775808.
      uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return (i < 0 ? "-" : "") + InBase(mag, base, upper);
    }
    case Kind::Uint:
      return InBase(v.UintValue(), base, upper);
    default:
      return std::nullopt;
  }
}

// Copies literal bytes and lets each verb consume the next argument, while %% consumes none. Too
// few arguments is an error; surplus ones are ignored. Any failure discards the text built so far.
Value Format(std::string_view f, const ListImpl& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) return Value::Error("format: unterminated verb");
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    // -1 stands for no precision given, which differs from an explicit 0. Only %f and %e use the
    // value; other verbs accept it without effect.
    int precision = -1;
    if (f[i] == '.') {
      ++i;
      size_t start = i;
      precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        precision = precision * 10 + (f[i] - '0');
        // Tested after each digit, so the number cannot overflow however many digits follow.
        if (precision > 1000) return Value::Error("format: precision too large");
        ++i;
      }
      // Rejects a dot without digits, and a format that ends before the verb, which would
      // otherwise be read past the end.
      if (i == start || i >= f.size()) return Value::Error("format: invalid precision");
    }
    char verb = f[i];
    if (next >= args.Size()) return Value::Error(fmt::format("index {} out of range", next));
    Value arg = args.Get(next++);
    std::optional<std::string> s;
    switch (verb) {
      case 's':
        s = FormatS(arg);
        break;
      case 'd':
        // Doubles take the %s path, so %d also prints fractions, NaN and infinities.
        if (arg.kind() == Kind::Double) {
          s = FormatS(arg);
        } else {
          s = FormatInt(arg, 10, false);
        }
        break;
      case 'f':
      case 'e': {
        double d;
        if (arg.kind() == Kind::Double) {
          d = arg.DoubleValue();
        } else if (arg.kind() == Kind::Int) {
          d = static_cast<double>(arg.IntValue());
        } else if (arg.kind() == Kind::Uint) {
          d = static_cast<double>(arg.UintValue());
        } else {
          // Leaves s unset, which the check after the switch turns into the invalid argument
          // error. The other verbs report unsuitable kinds the same way.
          break;
        }
        // Six decimals is the default, as in C printf; %.2f prints 3.14159 as 3.14.
        int p = precision < 0 ? 6 : precision;
        if (!std::isfinite(d)) {
          s = SpecialDouble(d);
        } else {
          s = verb == 'f' ? fmt::format("{:.{}f}", d, p) : fmt::format("{:.{}e}", d, p);
        }
        break;
      }
      case 'x':
      case 'X': {
        bool upper = verb == 'X';
        if (arg.kind() == Kind::String || arg.kind() == Kind::Bytes) {
          std::string h;
          // Two digits per byte, so "hi" gives 6869. Reading the bytes as unsigned keeps values
          // from 0x80 up from turning negative.
          for (unsigned char b : arg.StringValue()) h += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
          s = h;
        } else {
          s = FormatInt(arg, 16, upper);
        }
        break;
      }
      case 'o':
        s = FormatInt(arg, 8, false);
        break;
      case 'b':
        if (arg.kind() == Kind::Bool) {
          s = arg.BoolValue() ? "1" : "0";
        } else {
          s = FormatInt(arg, 2, false);
        }
        break;
      default:
        return Value::Error(
            fmt::format("could not parse formatting clause: unrecognized formatting clause \"{}\"", verb));
    }
    if (!s) {
      return Value::Error(
          fmt::format("error during formatting: invalid argument type {} for %{}", arg.RuntimeType().Name(), verb));
    }
    out += *s;
  }
  return Str(std::move(out));
}

}  // namespace

// Versions are cumulative: the base set is always registered, and versions 1, 2 and 3 each add to
// it. The functions that take positions decode first, so those positions mean characters, not
// bytes.
void AddStringsExtension(Registry& r, int version) {
  Def(r, "charAt", "string_char_at_int", {"string", "int"}, "string", true, [](S a) {
    std::u32string s = Decode(a[0].StringValue());
    int64_t i = a[1].IntValue();
    if (i < 0 || i > static_cast<int64_t>(s.size())) return RangeError(i);
    // The position just past the last character is accepted and gives an empty string; anything
    // beyond it is an error.
    if (i == static_cast<int64_t>(s.size())) return Str("");
    return Str(Encode(std::u32string_view(&s[i], 1)));
  });
  Def(r, "indexOf", "string_index_of_string", {"string", "string"}, "int", true,
      [](S a) { return Value::Int(IndexOf(Decode(a[0].StringValue()), Decode(a[1].StringValue()), 0)); });
  Def(r, "indexOf", "string_index_of_string_int", {"string", "string", "int"}, "int", true, [](S a) {
    int64_t from = a[2].IntValue();
    if (from < 0) return RangeError(from);
    std::u32string s = Decode(a[0].StringValue());
    // A start past the end means not found, while a negative start is an error.
    if (from > static_cast<int64_t>(s.size())) return Value::Int(-1);
    return Value::Int(IndexOf(s, Decode(a[1].StringValue()), from));
  });
  // from is the last position where a match may begin, not where it must end: "abc" in "abcabc"
  // from 2 is found at 0.
  auto last_index = [](const std::u32string& s, const std::u32string& sub, int64_t from) -> int64_t {
    if (sub.empty()) return from;
    if (from >= static_cast<int64_t>(s.size())) return -1;
    auto pos = s.rfind(sub, static_cast<size_t>(from));
    return pos == std::u32string::npos ? -1 : static_cast<int64_t>(pos);
  };
  Def(r, "lastIndexOf", "string_last_index_of_string", {"string", "string"}, "int", true, [](S a) {
    std::u32string s = Decode(a[0].StringValue());
    std::u32string sub = Decode(a[1].StringValue());
    // An empty pattern matches last at the end of the string, so the result is its length.
    if (sub.empty()) return Value::Int(static_cast<int64_t>(s.size()));
    auto pos = s.rfind(sub);
    return Value::Int(pos == std::u32string::npos ? -1 : static_cast<int64_t>(pos));
  });
  Def(r, "lastIndexOf", "string_last_index_of_string_int", {"string", "string", "int"}, "int", true, [last_index](S a) {
    int64_t from = a[2].IntValue();
    if (from < 0) return RangeError(from);
    std::u32string s = Decode(a[0].StringValue());
    if (from > static_cast<int64_t>(s.size())) return Value::Int(-1);
    return Value::Int(last_index(s, Decode(a[1].StringValue()), from));
  });
  Def(r, "lowerAscii", "string_lower_ascii", {"string"}, "string", true, [](S a) {
    std::string s(a[0].StringValue());
    for (char& c : s) {
      // Bytes of multi-byte characters are outside A to Z, so they pass through and the UTF-8
      // stays intact.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Str(std::move(s));
  });
  Def(r, "upperAscii", "string_upper_ascii", {"string"}, "string", true, [](S a) {
    std::string s(a[0].StringValue());
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return Str(std::move(s));
  });
  Def(r, "replace", "string_replace_string_string", {"string", "string", "string"}, "string", true,
      [](S a) { return Replace(a[0].StringValue(), a[1].StringValue(), a[2].StringValue(), -1); });
  Def(r, "replace", "string_replace_string_string_int", {"string", "string", "string", "int"}, "string", true,
      [](S a) { return Replace(a[0].StringValue(), a[1].StringValue(), a[2].StringValue(), a[3].IntValue()); });
  Def(r, "split", "string_split_string", {"string", "string"}, "list(string)", true,
      [](S a) { return Split(a[0].StringValue(), a[1].StringValue(), -1); });
  Def(r, "split", "string_split_string_int", {"string", "string", "int"}, "list(string)", true,
      [](S a) { return Split(a[0].StringValue(), a[1].StringValue(), a[2].IntValue()); });
  Def(r, "substring", "string_substring_int", {"string", "int"}, "string", true, [](S a) {
    std::u32string s = Decode(a[0].StringValue());
    int64_t b = a[1].IntValue();
    // A start equal to the length is allowed and gives an empty string.
    if (b < 0 || b > static_cast<int64_t>(s.size())) return RangeError(b);
    return Str(Encode(std::u32string_view(s).substr(b)));
  });
  Def(r, "substring", "string_substring_int_int", {"string", "int", "int"}, "string", true, [](S a) {
    std::u32string s = Decode(a[0].StringValue());
    int64_t b = a[1].IntValue(), e = a[2].IntValue();
    if (b < 0 || b > static_cast<int64_t>(s.size())) return RangeError(b);
    if (e < 0 || e > static_cast<int64_t>(s.size())) return RangeError(e);
    // The end is exclusive and both ends are in range by now, so only their order is left to
    // check: "hello" from 1 to 3 gives "el".
    if (b > e) return Value::Error(fmt::format("invalid substring range. start: {}, end: {}", b, e));
    return Str(Encode(std::u32string_view(s).substr(b, e - b)));
  });
  Def(r, "trim", "string_trim", {"string"}, "string", true, [](S a) {
    std::u32string s = Decode(a[0].StringValue());
    // Narrows the range from both sides. Both loops keep b at or below e, so a string of spaces
    // ends as an empty range.
    size_t b = 0, e = s.size();
    while (b < e && IsUnicodeSpace(s[b])) ++b;
    while (e > b && IsUnicodeSpace(s[e - 1])) --e;
    return Str(Encode(std::u32string_view(s).substr(b, e - b)));
  });
  if (version >= 1) {
    Def(r, "format", "string_format", {"string", "list(dyn)"}, "string", true,
        [](S a) { return Format(a[0].StringValue(), a[1].ListValue()); });
    Def(r, "strings.quote", "strings_quote", {"string"}, "string", false,
        [](S a) { return Str(Quote(a[0].StringValue())); });
  }
  if (version >= 2) {
    // Shared by both overloads; a missing separator acts as an empty one. Elements are checked one
    // by one at run time, so a single non-string element makes the whole call fail.
    auto join = [](S a) {
      const ListImpl& l = a[0].ListValue();
      std::string_view sep = a.size() > 1 ? a[1].StringValue() : std::string_view();
      std::string out;
      for (size_t i = 0; i < l.Size(); ++i) {
        Value v = l.Get(i);
        if (v.kind() != Kind::String) return NoSuchOverload();
        if (i) out += sep;
        out += v.StringValue();
      }
      return Str(std::move(out));
    };
    Def(r, "join", "list_join", {"list(string)"}, "string", true, join);
    Def(r, "join", "list_join_string", {"list(string)", "string"}, "string", true, join);
  }
  if (version >= 3) {
    Def(r, "reverse", "string_reverse", {"string"}, "string", true, [](S a) {
      std::u32string s = Decode(a[0].StringValue());
      // Reverses code points, not visible characters, so a combining mark ends up before the
      // letter it followed.
      std::reverse(s.begin(), s.end());
      return Str(Encode(s));
    });
  }
}

}  // namespace lantora::platform::cel
