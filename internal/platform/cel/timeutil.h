// Timestamp and duration text forms and calendar arithmetic.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/cel/value.h"

namespace lantora::platform::cel {

// 128-bit integers for overflow-free intermediate time arithmetic.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Valid timestamps lie in 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

bool TimestampInRange(const Timestamp& t);

// RFC 3339 with any offset; nullopt when malformed or out of range.
std::optional<Timestamp> ParseTimestamp(std::string_view text);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros.
std::string FormatTimestamp(const Timestamp& t);

// Durations like "1h30m", "-1.5s", "0", "250ms"; nullopt when malformed or
// out of the int64 nanosecond range.
std::optional<int64_t> ParseDurationText(std::string_view text);
// Seconds with a fraction and an "s": "60.001s", "-1.5s", "0s".
std::string FormatDurationSeconds(int64_t nanos);

// Civil time of a timestamp in a time zone.
struct CivilTime {
  int64_t year;
  int month;      // 1..12
  int day;        // 1..31
  int dayOfYear;  // 0..365
  int dayOfWeek;  // 0 = Sunday
  int hour, minute, second;
  int32_t nanos;
};
// Zone is "UTC", a fixed offset "+05:30", "-08:00" or "02:00" (without a
// sign: east of UTC) or a zone name of the system's time zone database;
// nullopt for an unknown zone.
std::optional<CivilTime> ToCivil(const Timestamp& t, std::string_view zone);

}  // namespace lantora::platform::cel
