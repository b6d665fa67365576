// What the profiling endpoints of the debug listener produce.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::daemon::profiling {

// The process's arguments separated by NUL bytes.
std::string CommandLine();

// pprof's symbol protocol: "num_symbols: 1", then "0xADDR name" for each
// address of the "+"-separated list that falls inside a known function.
// Names are as the binary stores them (mangled); pprof demangles them.
std::string LookupSymbols(std::string_view addresses);

// A CPU profile of the whole process over d (shorter when ctx ends first), in
// the gperftools format that pprof reads. One profile at a time. What the
// profiler reports on standard error at the end of a profile becomes a record
// of logger instead, so that the log stream keeps its format.
Result<std::string> CPUProfile(const Context& ctx, std::chrono::nanoseconds d, const platform::log::Logger& logger);

// Samples the scheduling state and CPU time of every thread every 10 ms over d
// (shorter when ctx ends first) and writes the spans in which a thread ran or
// waited uninterruptibly as Chrome trace-event JSON (Perfetto, chrome://tracing).
Result<std::string> ThreadTrace(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace lantora::daemon::profiling
