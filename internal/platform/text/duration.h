// Durations in the compact notation used in configuration, messages and logs
// (30s, 3m0s, 1h0m5s, 1.5ms).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::text {

using Duration = std::chrono::nanoseconds;

// FormatDuration writes d as e.g. "1h0m5s", "3m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

// ParseDuration reads a signed sequence of decimal numbers with unit suffixes
// ("300ms", "-1.5h", "2h45m"); units are ns, us (or µs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace lantora::platform::text
