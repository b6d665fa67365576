/*
 * Converts between text, counted seconds or nanoseconds, and calendar fields. Timestamps pass
 * through a day count relative to 1970-01-01, so parsing, formatting and time zone conversion
 * share one pair of calendar routines. Text parsers return nullopt for malformed input and check
 * the range of the finished result. A zone argument is tried as UTC, then as a fixed offset, then
 * as a name in the system zone database. Loaded zones, and names that failed to load, stay in a
 * process-wide cache guarded by a mutex.
 */
#include "internal/platform/cel/timeutil.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "internal/platform/sync/mutex.h"

namespace lantora::platform::cel {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Shifting negative years by 399 makes the truncating division round down, so yoe stays in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is
  // 135080 and 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: the same March-based era, year and day numbers are recovered in turn,
// and the last line moves January and February back into the next calendar year.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096, (146096 - 100 + 4 - 1) / 365 is 399, while without it the result would be
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n decimal digits and does its own bounds check, so callers may pass a position
// past the end. After a failure out may be unset or hold a partial number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Offset in seconds east of UTC of an RFC 3339 timestamp: exactly "+HH:MM" or "-HH:MM".
std::optional<int> Rfc3339Offset(std::string_view z) {
  if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':') return std::nullopt;
  int h, m;
  // Hours and minutes are bounded here, so "+24:00" is refused in a timestamp although
  // ZoneArgOffset accepts it.
  if (!Digits(z, 1, 2, h) || !Digits(z, 4, 2, m) || h > 23 || m > 59) return std::nullopt;
  int off = h * 3600 + m * 60;
  return z[0] == '-' ? -off : off;
}

// Offset in seconds east of UTC of a fixed time zone argument "[+|-]H[H]:M[M]": without a
// sign the offset is east of UTC ("02:00" as "+02:00"), and the values are not
// range-checked ("24:00" is a day), as in the language's reference
// implementation; more than two digits are refused.
std::optional<int> ZoneArgOffset(std::string_view z) {
  size_t colon = z.find(':');
  // Names without a colon, such as "Europe/Paris", leave here, which lets ToCivil go on to the
  // zone database.
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hours = z.substr(0, colon), minutes = z.substr(colon + 1);
  bool negative = false;
  if (!hours.empty() && (hours[0] == '+' || hours[0] == '-')) {
    negative = hours[0] == '-';
    hours.remove_prefix(1);
  }
  int h, m;
  if (hours.empty() || hours.size() > 2 || minutes.empty() || minutes.size() > 2 ||
      !Digits(hours, 0, hours.size(), h) || !Digits(minutes, 0, minutes.size(), m)) {
    return std::nullopt;
  }
  int off = h * 3600 + m * 60;
  // The sign covers hours and minutes together: "-5:30" gives -(18000 + 1800) = -19800.
  return negative ? -off : off;
}

// A zone of the system database: transition times with their offsets.
struct Zone {
  // Parallel to offsets, one entry each; ZoneOffset relies on ascending order.
  std::vector<int64_t> transitions;
  std::vector<int32_t> offsets;  // offset after each transition
  // Offset for times before the first transition, or for all times if there are none.
  int32_t initial = 0;
};

// Reads n big-endian bytes as a signed number. Four-byte values go through int32_t to extend the
// sign: FF FF F1 F0 becomes -3600. The caller must ensure that the bytes exist.
int64_t ReadBig(const std::string& s, size_t pos, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

std::optional<Zone> LoadZone(std::string_view name) {
  // The name becomes part of a path, so absolute names and parent steps are refused to keep the
  // lookup below the database folder.
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/') return std::nullopt;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) {
      return std::nullopt;
    }
  }
  // A folder of the database (a name like "Europe/") opens as a stream but
  // fails to read, which libstdc++ reports by throwing: only regular files
  // are read, and a failed read is no zone.
  const std::string path = "/usr/share/zoneinfo/" + std::string(name);
  std::error_code ec;
  // The error_code overload reports a missing file as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string data;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
  if (data.size() > (1 << 20)) return std::nullopt;
  // Parses one TZif block at pos, with transition times of timesize bytes. After the 44-byte
  // header it walks the times, one type index per time, then the type records. It sets end only on
  // success.
  auto parse = [&](size_t pos, int timesize, size_t& end) -> std::optional<Zone> {
    if (data.size() < pos + 44 || data.compare(pos, 4, "TZif") != 0) return std::nullopt;
    int64_t isutcnt = ReadBig(data, pos + 20, 4), isstdcnt = ReadBig(data, pos + 24, 4);
    int64_t leapcnt = ReadBig(data, pos + 28, 4), timecnt = ReadBig(data, pos + 32, 4);
    int64_t typecnt = ReadBig(data, pos + 36, 4), charcnt = ReadBig(data, pos + 40, 4);
    if (timecnt < 0 || typecnt <= 0 || timecnt > 100000 || typecnt > 1000) return std::nullopt;
    size_t p = pos + 44;
    size_t need = timecnt * timesize + timecnt + typecnt * 6 + charcnt + leapcnt * (timesize + 4) + isstdcnt + isutcnt;
    if (data.size() < p + need) return std::nullopt;
    Zone z;
    std::vector<int> idx(timecnt);
    for (int64_t i = 0; i < timecnt; ++i) z.transitions.push_back(ReadBig(data, p + i * timesize, timesize));
    p += timecnt * timesize;
    for (int64_t i = 0; i < timecnt; ++i) idx[i] = static_cast<unsigned char>(data[p + i]);
    p += timecnt;
    std::vector<int32_t> types(typecnt);
    // Only the first four bytes of a six-byte type record, the UTC offset, are used.
    for (int64_t i = 0; i < typecnt; ++i) types[i] = static_cast<int32_t>(ReadBig(data, p + i * 6, 4));
    for (int64_t i = 0; i < timecnt; ++i) {
      if (idx[i] >= typecnt) return std::nullopt;
      z.offsets.push_back(types[idx[i]]);
    }
    z.initial = types[0];
    // The next block, if there is one, starts right after this one.
    end = pos + 44 + need;
    return z;
  };
  size_t end = 0;
  auto v1 = parse(0, 4, end);
  if (!v1) return std::nullopt;
  // From version 2 on, a second block repeats the data with 64-bit times, beyond the 1901 to 2038
  // reach of 32-bit ones. It can be found only through the end of the first block, which also
  // serves as the fallback.
  if (data.size() > 5 && data[4] >= '2') {
    size_t end2 = 0;
    if (auto v2 = parse(end, 8, end2)) return v2;
  }
  return v1;
}

std::optional<int32_t> ZoneOffset(std::string_view name, int64_t seconds) {
  static constinit sync::Mutex mu;
  // A nullopt entry remembers a name that did not load, so the file system is not asked again. The
  // transparent std::less<> allows lookup by string_view without building a string.
  static std::map<std::string, std::optional<Zone>, std::less<>> cache LANTORA_GUARDED_BY(mu);
  sync::MutexLock lock(mu);
  auto it = cache.find(name);
  if (it == cache.end()) {
    // Bounds the cache by dropping everything once it exceeds 256 entries. No reference into it is
    // held outside the lock, so clearing invalidates nothing in use.
    if (cache.size() > 256) cache.clear();
    it = cache.emplace(std::string(name), LoadZone(name)).first;
  }
  if (!it->second) return std::nullopt;
  const Zone& z = *it->second;
  int32_t off = z.initial;
  // Takes the last transition at or before seconds. With transitions 100 and 200, time 50 gets
  // initial, 150 the first offset and 200 already the second.
  for (size_t i = 0; i < z.transitions.size() && z.transitions[i] <= seconds; ++i) off = z.offsets[i];
  return off;
}
}  // namespace

bool TimestampInRange(const Timestamp& t) {
  return t.seconds >= kMinTimestampSeconds && t.seconds <= kMaxTimestampSeconds && t.nanos >= 0 && t.nanos < 1000000000;
}

std::optional<Timestamp> ParseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must come before the direct indexing: 20 characters is the shortest form,
  // "1970-01-01T00:00:00Z", and makes every fixed position valid.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays. A seconds value of 60 is refused, so leap
  // seconds cannot be written.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0) || h > 23 || mi > 59 ||
      se > 59) {
    return std::nullopt;
  }
  size_t p = 19;
  int32_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // A tenth fraction digit is an error, not rounded away. Each digit adds its own weight:
      // ".25" gives 200000000 + 50000000 nanoseconds.
      if (p - start >= 9) return std::nullopt;
      nanos += static_cast<int32_t>((s[p] - '0') * scale);
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int offset = 0;
  // Everything left must be the zone, so trailing text makes the timestamp invalid.
  std::string_view rest = s.substr(p);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (auto off = Rfc3339Offset(rest)) {
    offset = *off;
  } else {
    return std::nullopt;
  }
  // Local time minus the offset east of UTC gives UTC: "1970-01-01T02:00:00+02:00" is 7200 - 7200
  // = 0.
  Timestamp t{DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset, nanos};
  // Checked after the offset is applied, since that can cross the limit:
  // "0001-01-01T00:00:00+01:00" falls an hour too early.
  if (!TimestampInRange(t)) return std::nullopt;
  return t;
}

std::string FormatTimestamp(const Timestamp& t) {
  int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // second 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005". The
    // trimming loop ends because nanos is not zero here.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<int64_t> ParseDurationText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t p = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    ++p;
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s.substr(p) == "0") return 0;
  if (p == s.size()) return std::nullopt;
  // Accumulate in 128 bits to detect overflow.
  Int128 total = 0;
  while (p < s.size()) {
    Int128 whole = 0;
    size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      whole = whole * 10 + (s[p] - '0');
      // With whole at most 2^80 and the largest unit below 2^42, the product below fits in 128
      // bits.
      if (whole > (static_cast<Int128>(1) << 80)) return std::nullopt;
      ++p;
    }
    bool had_whole = p > start;
    Int128 frac = 0, scale = 1;
    bool had_frac = false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Fraction digits after the eighteenth are consumed but ignored, which keeps frac * mult
        // within 128 bits.
        if (scale < static_cast<Int128>(1000000000000000000LL)) {
          frac = frac * 10 + (s[p] - '0');
          scale *= 10;
        }
        had_frac = true;
        ++p;
      }
    }
    // One side of the point is enough: ".5s" and "1.s" pass, "." does not.
    if (!had_whole && !had_frac) return std::nullopt;
    size_t ustart = p;
    while (p < s.size() && !(s[p] >= '0' && s[p] <= '9') && s[p] != '.') ++p;
    std::string_view unit = s.substr(ustart, p - ustart);
    int64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000LL;
    } else if (unit == "m") {
      mult = 60000000000LL;
    } else if (unit == "h") {
      mult = 3600000000000LL;
    } else {
      return std::nullopt;
    }
    // For "1.5h" this adds 3600000000000 and 5 * 3600000000000 / 10, giving 5400 seconds. Parts
    // below a nanosecond are cut off. Units may repeat and come in any order.
    total += whole * mult + frac * mult / scale;
    // Checked for each component, so a long text cannot overflow the sum.
    if (total > (static_cast<Int128>(1) << 64)) return std::nullopt;
  }
  if (neg) total = -total;
  // Tested after the sign is applied, because the negative range reaches one nanosecond further
  // than the positive.
  if (total > INT64_MAX || total < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(total);
}

std::string FormatDurationSeconds(int64_t nanos) {
  bool neg = nanos < 0;
  // Widened before negating, as the negation of INT64_MIN does not fit in int64_t.
  UInt128 n = neg ? static_cast<UInt128>(-(static_cast<Int128>(nanos))) : nanos;
  uint64_t secs = static_cast<uint64_t>(n / 1000000000);
  uint64_t frac = static_cast<uint64_t>(n % 1000000000);
  std::string out = neg ? "-" : "";
  out += std::to_string(secs);
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::optional<CivilTime> ToCivil(const Timestamp& t, std::string_view zone) {
  int64_t offset = 0;
  if (zone.empty() || zone == "UTC" || zone == "Z") {
    offset = 0;
  } else if (auto fixed = ZoneArgOffset(zone)) {
    offset = *fixed;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    // "+0530" without colon is not accepted
    return std::nullopt;
  } else if (auto off = ZoneOffset(zone, t.seconds)) {
    offset = *off;
  } else {
    return std::nullopt;
  }
  // Shifts the time so that the UTC calendar arithmetic yields local fields. The zone lookup above
  // needs the unshifted seconds.
  int64_t local = t.seconds + offset;
  int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  // Counts from 0 for January 1, so February 1 is 31. It needs the year that CivilFromDays has
  // just filled in.
  c.dayOfYear = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  // Adding 7 keeps the remainder positive before 1970: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  c.dayOfWeek = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

}  // namespace lantora::platform::cel
