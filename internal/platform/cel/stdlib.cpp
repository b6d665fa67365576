// The standard functions and operators.
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "internal/platform/cel/registry.h"
#include "internal/platform/cel/stdlib_util.h"
#include "internal/platform/cel/timeutil.h"

namespace lantora::platform::cel {

// Registers the built-in operators, conversions and the string, container and time functions as
// overloads in a Registry. AddStandardLibrary goes through Def, which turns type texts into types
// with ParseDeclType, attaches the implementation and hands the overload to Registry::Add. A type
// text that does not parse or a refused overload aborts the process, because these declarations
// are fixed in the code. Failures at evaluation, such as overflow or a bad conversion, come back
// as error values instead. The implementations read their arguments with the accessors of the
// declared types and check nothing themselves, so arguments must fit the parameter list before a
// call.
Type ParseDeclType(std::string_view text) {
  auto t = Type::Parse(text);
  if (!t) {
    std::fprintf(stderr, "bad builtin type %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *t;
}

// Parameter and result texts may hold type variables such as A; using the same letter in several
// places ties those types together, as in list(A) + list(A). With member set, params[0] is the
// receiver, so s.size() is declared with the one parameter string.
void Def(Registry& r, std::string name, std::string id, std::vector<std::string_view> params, std::string_view result,
         bool member, std::function<Value(std::span<const Value>)> impl) {
  Overload o;
  o.id = std::move(id);
  for (auto p : params) o.params.push_back(ParseDeclType(p));
  o.result = ParseDeclType(result);
  o.member = member;
  o.impl = std::move(impl);
  auto st = r.Add(std::move(name), std::move(o));
  // Add refuses an overload that overlaps an existing one, so a clash between two declarations
  // stops the process here and is not left to surface during evaluation.
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    std::abort();
  }
}

// Takes the shortest scientific form that reads back as the same double, then moves the decimal
// point itself when the exponent is from -4 to 20. Whole numbers get no decimal point: 3.0 gives
// "3".
std::string FormatDoubleGo(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Outside that range the scientific text is returned unchanged, so 1e21 gives "1e+21" while 1e20
  // is written out as a 1 and twenty zeros.
  if (exp < -4 || exp >= 21) return std::string(sci);
  // Plain notation with the shortest digits.
  bool neg = mant.starts_with("-");
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  // The exponent counts from the first digit, so -exp - 1 zeros follow the point: 0.00012 is
  // 1.2e-04, with digits "12", and becomes "0." + "000" + "12".
  if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // All digits lie before the point and zeros fill the rest: 1500 is 1.5e+03, so "15" gains 3 +
    // 1 - 2 = 2 zeros.
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 123.45 is 1.2345e+02, so the first three of "12345" go
    // before it.
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

// Decodes each sequence and checks both its shape and the resulting code point. An empty string is
// valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes that must follow the lead byte, and cp starts with the
    // lead byte's payload bits.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead byte (0x80 to 0xBF) and by 0xF8 and above.
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the input is invalid; the test must come before the read
      // of s[i + k].
      if (i + k >= s.size()) return false;
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values above the Unicode limit and surrogates. C0 80 decodes to 0
    // with n = 1, which is below 0x80 and so overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only
// for valid UTF-8. "é" is C3 A9 and counts as 1.
int64_t CodePointCount(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

Value Overflow() { return Value::Error("return error for overflow"); }

// The builtin reports overflow without performing a signed addition that overflows, which would be
// undefined behaviour.
Value IntAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return Overflow();
  return Value::Int(r);
}
// Also serves unary minus as 0 - x, so negating INT64_MIN gives the overflow error.
Value IntSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return Overflow();
  return Value::Int(r);
}

// Brings nanos into 0..999999999 by carrying whole seconds, then checks the range. The seconds are
// 128 bits wide so that the carry cannot overflow before the check.
Value CheckedTimestamp(Int128 secs, int64_t nanos) {
  secs += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder keeps the sign of nanos, so a negative one borrows a second: 10 s and -300000000
  // ns become 9 s and 700000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return Value::Error("timestamp out of range");
  return Value::Timestamp(Timestamp{static_cast<int64_t>(secs), static_cast<int32_t>(nanos)});
}

// Splits d into seconds and a remainder of the same sign, and leaves the carry or borrow to
// CheckedTimestamp. Adding -0.5 s to 10.2 s passes 10 and -300000000, which ends as 9.7 s.
Value TimestampPlus(const Timestamp& t, int64_t d) {
  return CheckedTimestamp(static_cast<Int128>(t.seconds) + d / 1000000000, t.nanos + d % 1000000000);
}

// Durations are int64 nanoseconds, about 292 years either way. Callers compute in 128 bits so that
// this check sees the exact result.
Value DurationOf(Int128 nanos) {
  if (nanos > INT64_MAX || nanos < INT64_MIN) return Value::Error("duration out of range");
  return Value::Duration(static_cast<int64_t>(nanos));
}

// pred receives the ordering from Compare as a negative, zero or positive number. Without an
// ordering all four relations are false, so !(a < b) does not imply a >= b.
Value Cmp(std::span<const Value> a, bool (*pred)(int)) {
  auto c = Compare(a[0], a[1]);
  if (!c) return Value::Bool(false);  // NaN compares false
  return Value::Bool(pred(*c));
}

// which is the number paired with the name in the accessors table in AddStandardLibrary; the two
// must change together. Without a second argument the zone is UTC.
Value TimeAccessor(std::span<const Value> a, int which) {
  std::string_view zone = a.size() > 1 ? a[1].StringValue() : std::string_view("UTC");
  auto c = ToCivil(a[0].TimestampValue(), zone);
  if (!c) return Value::Error(fmt::format("unknown time zone: {}", zone));
  switch (which) {
    case 0:
      return Value::Int(c->year);
    case 1:
      // getMonth counts from 0, so January is 0. getDate returns the day from 1, while
      // getDayOfMonth returns it from 0.
      return Value::Int(c->month - 1);
    case 2:
      return Value::Int(c->day);
    case 3:
      return Value::Int(c->day - 1);
    case 4:
      return Value::Int(c->dayOfWeek);
    case 5:
      return Value::Int(c->dayOfYear);
    case 6:
      return Value::Int(c->hour);
    case 7:
      return Value::Int(c->minute);
    case 8:
      return Value::Int(c->second);
    default:
      return Value::Int(c->nanos / 1000000);
  }
}

// Succeeds only if the whole text is one decimal int64. from_chars skips no blanks and takes no
// plus sign, so " 1", "+1", "12a" and the empty string fail, as does a number out of range.
bool ParseInt64(std::string_view s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

}  // namespace

// Call once per registry: a second call would declare the same overloads again, which Add refuses
// and Def turns into an abort.
void AddStandardLibrary(Registry& r) {
  using S = std::span<const Value>;
  // ---- logic (planned specially; declared for the checker)
  Def(r, "!_", "logical_not", {"bool"}, "bool", false, [](S a) { return Value::Bool(!a[0].BoolValue()); });
  // The bodies of && and || get arguments that are already evaluated, so they cannot
  // short-circuit.
  Def(r, "_&&_", "logical_and", {"bool", "bool"}, "bool", false,
      [](S a) { return Value::Bool(a[0].BoolValue() && a[1].BoolValue()); });
  Def(r, "_||_", "logical_or", {"bool", "bool"}, "bool", false,
      [](S a) { return Value::Bool(a[0].BoolValue() || a[1].BoolValue()); });
  // Sharing A between both branches and the result ties the three types together.
  Def(r, "_?_:_", "conditional", {"bool", "A", "A"}, "A", false, [](S a) { return a[0].BoolValue() ? a[1] : a[2]; });
  Def(r, "@not_strictly_false", "not_strictly_false", {"bool"}, "bool", false, [](S a) { return a[0]; });

  // ---- arithmetic
  Def(r, "-_", "negate_int64", {"int"}, "int", false, [](S a) { return IntSub(0, a[0].IntValue()); });
  Def(r, "-_", "negate_double", {"double"}, "double", false, [](S a) { return Value::Double(-a[0].DoubleValue()); });

  Def(r, "_+_", "add_int64", {"int", "int"}, "int", false,
      [](S a) { return IntAdd(a[0].IntValue(), a[1].IntValue()); });
  Def(r, "_+_", "add_uint64", {"uint", "uint"}, "uint", false, [](S a) {
    uint64_t x;
    // Unsigned arithmetic wraps silently in C++, so the overflow has to be detected explicitly.
    if (__builtin_add_overflow(a[0].UintValue(), a[1].UintValue(), &x)) return Overflow();
    return Value::Uint(x);
  });
  Def(r, "_+_", "add_double", {"double", "double"}, "double", false,
      [](S a) { return Value::Double(a[0].DoubleValue() + a[1].DoubleValue()); });
  Def(r, "_+_", "add_string", {"string", "string"}, "string", false, [](S a) {
    std::string s;
    s.reserve(a[0].StringValue().size() + a[1].StringValue().size());
    s.append(a[0].StringValue()).append(a[1].StringValue());
    return Value::String(std::move(s));
  });
  // Bytes are read through StringValue as well; only the Value constructor makes the result bytes
  // and not a string.
  Def(r, "_+_", "add_bytes", {"bytes", "bytes"}, "bytes", false, [](S a) {
    std::string s(a[0].StringValue());
    s.append(a[1].StringValue());
    return Value::Bytes(std::move(s));
  });
  Def(r, "_+_", "add_list", {"list(A)", "list(A)"}, "list(A)", false, [](S a) {
    const ListImpl& x = a[0].ListValue();
    const ListImpl& y = a[1].ListValue();
    // With one side empty the other operand is the result, and no new list is built.
    if (y.Size() == 0) return a[0];
    if (x.Size() == 0) return a[1];
    std::vector<Value> items;
    items.reserve(x.Size() + y.Size());
    for (size_t i = 0; i < x.Size(); ++i) items.push_back(x.Get(i));
    for (size_t i = 0; i < y.Size(); ++i) items.push_back(y.Get(i));
    return Value::List(std::move(items));
  });
  Def(r, "_+_", "add_timestamp_duration", {"timestamp", "duration"}, "timestamp", false,
      [](S a) { return TimestampPlus(a[0].TimestampValue(), a[1].DurationValue()); });
  Def(r, "_+_", "add_duration_timestamp", {"duration", "timestamp"}, "timestamp", false,
      [](S a) { return TimestampPlus(a[1].TimestampValue(), a[0].DurationValue()); });
  // Widening one operand makes the sum exact, so DurationOf can judge the range.
  Def(r, "_+_", "add_duration_duration", {"duration", "duration"}, "duration", false,
      [](S a) { return DurationOf(static_cast<Int128>(a[0].DurationValue()) + a[1].DurationValue()); });

  Def(r, "_-_", "subtract_int64", {"int", "int"}, "int", false,
      [](S a) { return IntSub(a[0].IntValue(), a[1].IntValue()); });
  Def(r, "_-_", "subtract_uint64", {"uint", "uint"}, "uint", false, [](S a) {
    // Tested before subtracting, since 3u - 5u would wrap to 18446744073709551614.
    if (a[1].UintValue() > a[0].UintValue()) return Overflow();
    return Value::Uint(a[0].UintValue() - a[1].UintValue());
  });
  Def(r, "_-_", "subtract_double", {"double", "double"}, "double", false,
      [](S a) { return Value::Double(a[0].DoubleValue() - a[1].DoubleValue()); });
  Def(r, "_-_", "subtract_timestamp_timestamp", {"timestamp", "timestamp"}, "duration", false, [](S a) {
    Timestamp x = a[0].TimestampValue(), y = a[1].TimestampValue();
    // The nanosecond difference may be negative and corrects the seconds: 10.2 s - 9.7 s is 1 *
    // 1000000000 + (200000000 - 700000000) = 500000000 ns.
    return DurationOf((static_cast<Int128>(x.seconds) - y.seconds) * 1000000000 + (x.nanos - y.nanos));
  });
  Def(r, "_-_", "subtract_timestamp_duration", {"timestamp", "duration"}, "timestamp", false, [](S a) {
    // INT64_MIN has no positive counterpart in int64, so it must be caught before the negation
    // below.
    if (a[1].DurationValue() == INT64_MIN) return Overflow();
    return TimestampPlus(a[0].TimestampValue(), -a[1].DurationValue());
  });
  Def(r, "_-_", "subtract_duration_duration", {"duration", "duration"}, "duration", false,
      [](S a) { return DurationOf(static_cast<Int128>(a[0].DurationValue()) - a[1].DurationValue()); });

  Def(r, "_*_", "multiply_int64", {"int", "int"}, "int", false, [](S a) {
    int64_t x;
    if (__builtin_mul_overflow(a[0].IntValue(), a[1].IntValue(), &x)) return Overflow();
    return Value::Int(x);
  });
  Def(r, "_*_", "multiply_uint64", {"uint", "uint"}, "uint", false, [](S a) {
    uint64_t x;
    if (__builtin_mul_overflow(a[0].UintValue(), a[1].UintValue(), &x)) return Overflow();
    return Value::Uint(x);
  });
  Def(r, "_*_", "multiply_double", {"double", "double"}, "double", false,
      [](S a) { return Value::Double(a[0].DoubleValue() * a[1].DoubleValue()); });

  Def(r, "_/_", "divide_int64", {"int", "int"}, "int", false, [](S a) {
    if (a[1].IntValue() == 0) return Value::Error("division by zero");
    // The quotient would be 2^63, one above INT64_MAX; in C++ this division is undefined and traps
    // on some processors.
    if (a[0].IntValue() == INT64_MIN && a[1].IntValue() == -1) return Overflow();
    return Value::Int(a[0].IntValue() / a[1].IntValue());
  });
  Def(r, "_/_", "divide_uint64", {"uint", "uint"}, "uint", false, [](S a) {
    if (a[1].UintValue() == 0) return Value::Error("division by zero");
    return Value::Uint(a[0].UintValue() / a[1].UintValue());
  });
  // There is no zero check for doubles: IEEE division gives an infinity or NaN.
  Def(r, "_/_", "divide_double", {"double", "double"}, "double", false,
      [](S a) { return Value::Double(a[0].DoubleValue() / a[1].DoubleValue()); });
  Def(r, "_%_", "modulo_int64", {"int", "int"}, "int", false, [](S a) {
    if (a[1].IntValue() == 0) return Value::Error("modulus by zero");
    // The remainder by -1 is 0 for any dividend. Answering it here avoids INT64_MIN % -1, which is
    // undefined in C++.
    if (a[1].IntValue() == -1) return Value::Int(0);
    // The sign follows the dividend: -7 % 3 is -1.
    return Value::Int(a[0].IntValue() % a[1].IntValue());
  });
  Def(r, "_%_", "modulo_uint64", {"uint", "uint"}, "uint", false, [](S a) {
    if (a[1].UintValue() == 0) return Value::Error("modulus by zero");
    return Value::Uint(a[0].UintValue() % a[1].UintValue());
  });

  // ---- equality and ordering
  Def(r, "_==_", "equals", {"A", "A"}, "bool", false, [](S a) { return Value::Bool(Equal(a[0], a[1])); });
  Def(r, "_!=_", "not_equals", {"A", "A"}, "bool", false, [](S a) { return Value::Bool(!Equal(a[0], a[1])); });
  // One ordering operator: its function name, the prefix of its overload ids and the test on the
  // result of Compare.
  struct Rel {
    const char* fn;
    const char* id;
    bool (*pred)(int);
  };
  static const Rel rels[] = {
      {"_<_", "less", [](int c) { return c < 0; }},
      {"_<=_", "less_equals", [](int c) { return c <= 0; }},
      {"_>_", "greater", [](int c) { return c > 0; }},
      {"_>=_", "greater_equals", [](int c) { return c >= 0; }},
  };
  // Pairs of type text and id suffix. They differ for the integers, where int gives ids such as
  // less_int64.
  static const std::pair<const char*, const char*> same[] = {
      {"bool", "bool"},     {"int", "int64"},   {"uint", "uint64"},         {"double", "double"},
      {"string", "string"}, {"bytes", "bytes"}, {"timestamp", "timestamp"}, {"duration", "duration"},
  };
  // Mixed numeric comparisons. Parameters are positional, so both orders of a pair need their own
  // entry.
  static const std::tuple<const char*, const char*, const char*> cross[] = {
      {"int", "uint", "int64_uint64"},     {"int", "double", "int64_double"}, {"uint", "int", "uint64_int64"},
      {"uint", "double", "uint64_double"}, {"double", "int", "double_int64"}, {"double", "uint", "double_uint64"},
  };
  // Each operator gets 8 same-type and 6 mixed overloads, 56 in all, with ids such as less_int64
  // and less_int64_uint64.
  for (const Rel& rel : rels) {
    // Copied to a local so that the lambdas capture the function pointer by value.
    auto pred = rel.pred;
    for (auto [t, id] : same) {
      Def(r, rel.fn, fmt::format("{}_{}", rel.id, id), {t, t}, "bool", false, [pred](S a) { return Cmp(a, pred); });
    }
    for (auto [t1, t2, id] : cross) {
      Def(r, rel.fn, fmt::format("{}_{}", rel.id, id), {t1, t2}, "bool", false, [pred](S a) { return Cmp(a, pred); });
    }
  }

  // ---- containers
  Def(r, "@in", "in_list", {"A", "list(A)"}, "bool", false, [](S a) {
    const ListImpl& l = a[1].ListValue();
    // A linear scan with Equal that stops at the first match; an empty list gives false.
    for (size_t i = 0; i < l.Size(); ++i) {
      if (Equal(a[0], l.Get(i))) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
  // For maps, membership looks at the keys, not the values.
  Def(r, "@in", "in_map", {"A", "map(A, B)"}, "bool", false,
      [](S a) { return Value::Bool(a[1].MapValue().Find(a[0]).has_value()); });
  // Indexing is evaluated by the planner's index node; these declare its types.
  Def(r, "_[_]", "index_list", {"list(A)", "int"}, "A", false, [](S) { return NoSuchOverload(); });
  Def(r, "_[_]", "index_map", {"map(K, V)", "K"}, "V", false, [](S) { return NoSuchOverload(); });

  // The size of a string is in code points but that of bytes is in bytes: "é" has size 1 as a
  // string and 2 as bytes.
  auto size_string = [](S a) { return Value::Int(CodePointCount(a[0].StringValue())); };
  auto size_bytes = [](S a) { return Value::Int(static_cast<int64_t>(a[0].StringValue().size())); };
  auto size_list = [](S a) { return Value::Int(static_cast<int64_t>(a[0].ListValue().Size())); };
  auto size_map = [](S a) { return Value::Int(static_cast<int64_t>(a[0].MapValue().Size())); };
  // Registers both call styles with the same implementation. The suffix keeps the ids apart:
  // size_string for s.size() and size_string_global for size(s).
  for (bool member : {false, true}) {
    std::string suffix = member ? "" : "_global";
    Def(r, "size", "size_string" + suffix, {"string"}, "int", member, size_string);
    Def(r, "size", "size_bytes" + suffix, {"bytes"}, "int", member, size_bytes);
    Def(r, "size", "size_list" + suffix, {"list(A)"}, "int", member, size_list);
    Def(r, "size", "size_map" + suffix, {"map(K, V)"}, "int", member, size_map);
  }

  // ---- strings
  Def(r, "contains", "contains_string", {"string", "string"}, "bool", true,
      [](S a) { return Value::Bool(a[0].StringValue().find(a[1].StringValue()) != std::string_view::npos); });
  // An empty argument gives true, here as in contains and endsWith.
  Def(r, "startsWith", "starts_with_string", {"string", "string"}, "bool", true,
      [](S a) { return Value::Bool(a[0].StringValue().starts_with(a[1].StringValue())); });
  Def(r, "endsWith", "ends_with_string", {"string", "string"}, "bool", true,
      [](S a) { return Value::Bool(a[0].StringValue().ends_with(a[1].StringValue())); });
  auto matches = [](S a) {
    // The pattern is an ordinary argument and is compiled on each call. Quiet keeps RE2 from
    // logging a bad pattern, which is returned as an error value instead.
    re2::RE2 re(re2::StringPiece(a[1].StringValue().data(), a[1].StringValue().size()), re2::RE2::Quiet);
    if (!re.ok()) return Value::Error(fmt::format("invalid regular expression: {}", re.error()));
    // The match is unanchored: "b" matches "abc", so a pattern needs ^ and $ to cover the whole
    // text.
    return Value::Bool(
        re2::RE2::PartialMatch(re2::StringPiece(a[0].StringValue().data(), a[0].StringValue().size()), re));
  };
  Def(r, "matches", "matches", {"string", "string"}, "bool", false, matches);
  Def(r, "matches", "matches_string", {"string", "string"}, "bool", true, matches);

  // ---- conversions
  Def(r, "int", "int64_to_int64", {"int"}, "int", false, [](S a) { return a[0]; });
  Def(r, "int", "uint64_to_int64", {"uint"}, "int", false, [](S a) {
    if (a[0].UintValue() > static_cast<uint64_t>(INT64_MAX)) return Value::Error("range error: uint out of int range");
    return Value::Int(static_cast<int64_t>(a[0].UintValue()));
  });
  Def(r, "int", "double_to_int64", {"double"}, "int", false, [](S a) {
    double d = a[0].DoubleValue();
    // Both limits are exclusive, so -2^63 itself is an error too. The upper limit is 2^63 because
    // INT64_MAX has no exact double. The negated form also catches NaN, which fails each
    // comparison; casting such values would be undefined.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0) || d == -9223372036854775808.0) {
      return Value::Error("range error: double out of int range");
    }
    // The cast drops the fraction toward zero: -1.9 gives -1.
    return Value::Int(static_cast<int64_t>(d));
  });
  Def(r, "int", "string_to_int64", {"string"}, "int", false, [](S a) {
    int64_t v;
    if (!ParseInt64(a[0].StringValue(), v)) return Value::Error("type conversion error: invalid int");
    return Value::Int(v);
  });
  // Returns the seconds field and drops the nanoseconds.
  Def(r, "int", "timestamp_to_int64", {"timestamp"}, "int", false,
      [](S a) { return Value::Int(a[0].TimestampValue().seconds); });

  Def(r, "uint", "uint64_to_uint64", {"uint"}, "uint", false, [](S a) { return a[0]; });
  Def(r, "uint", "int64_to_uint64", {"int"}, "uint", false, [](S a) {
    if (a[0].IntValue() < 0) return Value::Error("range error: int out of uint range");
    return Value::Uint(static_cast<uint64_t>(a[0].IntValue()));
  });
  Def(r, "uint", "double_to_uint64", {"double"}, "uint", false, [](S a) {
    double d = a[0].DoubleValue();
    // Values between -1 and 0 pass because the cast truncates them to 0: -0.5 gives 0. NaN fails
    // the comparisons and is refused.
    if (!(d > -1.0 && d < 18446744073709551616.0)) return Value::Error("range error: double out of uint range");
    return Value::Uint(static_cast<uint64_t>(d));
  });
  Def(r, "uint", "string_to_uint64", {"string"}, "uint", false, [](S a) {
    uint64_t v;
    std::string_view s = a[0].StringValue();
    // For an unsigned target from_chars takes no sign, so "-1" is refused and not wrapped around.
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      return Value::Error("type conversion error: invalid uint");
    }
    return Value::Uint(v);
  });

  Def(r, "double", "double_to_double", {"double"}, "double", false, [](S a) { return a[0]; });
  // Integers beyond 2^53 in magnitude may be rounded, since a double has 53 significant bits.
  Def(r, "double", "int64_to_double", {"int"}, "double", false,
      [](S a) { return Value::Double(static_cast<double>(a[0].IntValue())); });
  Def(r, "double", "uint64_to_double", {"uint"}, "double", false,
      [](S a) { return Value::Double(static_cast<double>(a[0].UintValue())); });
  Def(r, "double", "string_to_double", {"string"}, "double", false, [](S a) {
    // strtod needs a terminated string, hence the copy.
    std::string s(a[0].StringValue());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks and stops at the first character it cannot use, so both cases
    // are refused here. An embedded zero byte also leaves end short of the full size.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
      return Value::Error("type conversion error: invalid double");
    }
    return Value::Double(d);
  });

  Def(r, "string", "string_to_string", {"string"}, "string", false, [](S a) { return a[0]; });
  Def(r, "string", "bool_to_string", {"bool"}, "string", false,
      [](S a) { return Value::String(a[0].BoolValue() ? "true" : "false"); });
  Def(r, "string", "int64_to_string", {"int"}, "string", false,
      [](S a) { return Value::String(std::to_string(a[0].IntValue())); });
  Def(r, "string", "uint64_to_string", {"uint"}, "string", false,
      [](S a) { return Value::String(std::to_string(a[0].UintValue())); });
  Def(r, "string", "double_to_string", {"double"}, "string", false,
      [](S a) { return Value::String(FormatDoubleGo(a[0].DoubleValue())); });
  Def(r, "string", "bytes_to_string", {"bytes"}, "string", false, [](S a) {
    // Keeps malformed text out of strings, where CodePointCount relies on valid UTF-8.
    if (!ValidUtf8(a[0].StringValue())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
    return Value::String(std::string(a[0].StringValue()));
  });
  Def(r, "string", "timestamp_to_string", {"timestamp"}, "string", false,
      [](S a) { return Value::String(FormatTimestamp(a[0].TimestampValue())); });
  Def(r, "string", "duration_to_string", {"duration"}, "string", false,
      [](S a) { return Value::String(FormatDurationSeconds(a[0].DurationValue())); });

  Def(r, "bytes", "bytes_to_bytes", {"bytes"}, "bytes", false, [](S a) { return a[0]; });
  Def(r, "bytes", "string_to_bytes", {"string"}, "bytes", false,
      [](S a) { return Value::Bytes(std::string(a[0].StringValue())); });

  Def(r, "bool", "bool_to_bool", {"bool"}, "bool", false, [](S a) { return a[0]; });
  Def(r, "bool", "string_to_bool", {"string"}, "bool", false, [](S a) {
    std::string_view s = a[0].StringValue();
    // Just these spellings count; another mix of cases, such as "tRUE", is an error.
    if (s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
    if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
    return Value::Error(fmt::format("type conversion error: cannot convert '{}' to bool", s));
  });

  Def(r, "type", "type", {"A"}, "type(A)", false, [](S a) { return Value::TypeValue(a[0].RuntimeType()); });
  // The value is unchanged; only the declared type becomes dyn.
  Def(r, "dyn", "to_dyn", {"A"}, "dyn", false, [](S a) { return a[0]; });

  // ---- time
  Def(r, "duration", "duration_to_duration", {"duration"}, "duration", false, [](S a) { return a[0]; });
  Def(r, "duration", "string_to_duration", {"string"}, "duration", false, [](S a) {
    auto d = ParseDurationText(a[0].StringValue());
    if (!d) return Value::Error(fmt::format("invalid duration: {}", a[0].StringValue()));
    return Value::Duration(*d);
  });
  Def(r, "timestamp", "timestamp_to_timestamp", {"timestamp"}, "timestamp", false, [](S a) { return a[0]; });
  Def(r, "timestamp", "string_to_timestamp", {"string"}, "timestamp", false, [](S a) {
    auto t = ParseTimestamp(a[0].StringValue());
    if (!t) return Value::Error(fmt::format("invalid timestamp: {}", a[0].StringValue()));
    return Value::Timestamp(*t);
  });
  // The int is taken as whole seconds, and values outside the timestamp range give an error.
  Def(r, "timestamp", "int64_to_timestamp", {"int"}, "timestamp", false,
      [](S a) { return CheckedTimestamp(a[0].IntValue(), 0); });

  static const std::pair<const char*, int> accessors[] = {
      {"getFullYear", 0},  {"getMonth", 1}, {"getDate", 2},    {"getDayOfMonth", 3}, {"getDayOfWeek", 4},
      {"getDayOfYear", 5}, {"getHours", 6}, {"getMinutes", 7}, {"getSeconds", 8},    {"getMilliseconds", 9},
  };
  for (auto [name, which] : accessors) {
    // A plain copy of the structured binding for the lambdas to capture.
    int w = which;
    Def(r, name, fmt::format("timestamp_to_{}", name), {"timestamp"}, "int", true,
        [w](S a) { return TimeAccessor(a, w); });
    // The same selector serves the variant with a zone; TimeAccessor tells the two apart by the
    // number of arguments.
    Def(r, name, fmt::format("timestamp_to_{}_with_tz", name), {"timestamp", "string"}, "int", true,
        [w](S a) { return TimeAccessor(a, w); });
  }
  // On a duration, getHours, getMinutes and getSeconds convert the whole length, truncated toward
  // zero: 90 minutes gives 1 hour, 90 minutes or 5400 seconds.
  Def(r, "getHours", "duration_to_hours", {"duration"}, "int", true,
      [](S a) { return Value::Int(a[0].DurationValue() / 3600000000000LL); });
  Def(r, "getMinutes", "duration_to_minutes", {"duration"}, "int", true,
      [](S a) { return Value::Int(a[0].DurationValue() / 60000000000LL); });
  Def(r, "getSeconds", "duration_to_seconds", {"duration"}, "int", true,
      [](S a) { return Value::Int(a[0].DurationValue() / 1000000000LL); });
  // Unlike the three above, this gives only the part within the second: 1.5 s gives 500, not 1500.
  // A negative duration gives a result that is negative or zero.
  Def(r, "getMilliseconds", "duration_to_milliseconds", {"duration"}, "int", true,
      [](S a) { return Value::Int(a[0].DurationValue() / 1000000LL % 1000); });
}

}  // namespace lantora::platform::cel
