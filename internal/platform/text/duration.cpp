/*
 * Converts durations to text such as "1h30m0s" and back, counting in nanoseconds. FormatDuration
 * fills a buffer from its end towards the front, smallest unit first, with each helper returning
 * the new start. ParseDuration reads an optional sign and then adds up pairs of number and unit
 * from left to right. Both work on the unsigned magnitude, because the lowest int64 value has no
 * positive counterpart, and deal with the sign at the end.
 */
#include "internal/platform/text/duration.h"

#include <cstdint>
#include <limits>

#include "internal/platform/text/quote.h"

namespace lantora::platform::text {
namespace {

// Writes v/10^prec with trailing fractional zeros removed into buf ending at w;
// returns the new start index.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  // Digits come out last first, so zeros are skipped until print turns true. 1500000 with prec 6
  // writes ".5" and leaves 1 in rest; without a nonzero digit the point is left out too.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for 0, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding 1 before negating avoids overflow at the lowest value: -2^63 becomes 2^63 - 1, and the
  // unsigned + 1 makes it 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);

  if (u < 1000000000ULL) {
    // Sub-second: a single unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = FormatFraction(buf, w, u, prec, rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest = 0;
    w = FormatFraction(buf, w, u, 9, rest);
    u = rest;
    // 90 s writes 30 here and leaves 1 for the minutes, giving "1m30s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest positive count, because a negative duration may reach it.
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set, since v may wrap on later digits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fractional part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fracOverflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fracOverflow) {
          // Digits beyond what f can hold are read but dropped. scale stops growing together with
          // f, so their ratio stays right.
          if (f > (std::numeric_limits<uint64_t>::max() / 10) - 10) {
            fracOverflow = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail("time: missing unit in duration {}", Quote(orig));
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Fail("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, so 5 times 360 s adds the half hour. A remainder below
      // one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // total - 1 fits in an int64 even for 2^63, which then gives the lowest value. For 0 it wraps to
  // all ones, read as -1, and the result is 0 again.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<int64_t>(total - 1) - 1));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace lantora::platform::text
