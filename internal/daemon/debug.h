// The debug listener: "/metrics" and, with debug.profiling, the runtime
// profiling endpoints under /debug/pprof/ (CPU profile in the pprof format,
// symbol lookup, command line, thread execution trace).
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/daemon/runtime.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"
#include "internal/metrics/metrics.h"
#include "internal/platform/log/logger.h"

namespace lantora::daemon {

// The registry of one run when debug.metrics is on, else none.
std::shared_ptr<metrics::Metrics> newMetrics(const config::Config& cfg);

// Where the profiling endpoints live; "GET /" redirects to it.
inline constexpr std::string_view kProfilingIndex = "/debug/pprof/";

// The router of the debug listener. The profiling handlers end their waits
// early once Stop is called (the listener is going down) or the request ends.
class DebugMux final : public httpserver::Handler {
 public:
  // logger receives what the profiler reports.
  DebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics,
           platform::log::Logger logger = platform::log::Logger());
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override;
  bool MayBlock(const httpserver::Request& r) const override;
  void Stop();

 private:
  DebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics, platform::log::Logger logger,
           std::pair<Context, CancelFunc> stop);
  bool profiling_;
  platform::log::Logger logger_;
  std::shared_ptr<metrics::Metrics> metrics_;
  Context stopped_;
  CancelFunc stop_;
};

// newDebugMux: "GET /metrics" when metrics is set; with profiling, "GET /"
// (307 to kProfilingIndex) and the profiling endpoints.
std::shared_ptr<DebugMux> newDebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics,
                                      platform::log::Logger logger = platform::log::Logger());

// The debug listener with its router.
struct DebugServer {
  std::shared_ptr<httpserver::Server> server;
  std::shared_ptr<DebugMux> mux;
  // Serves until ctx ends; profiles in progress end with it.
  Status Listen(const Context& ctx) const;
};

// newDebugServer: the mux of debug.profiling and the registry (null when
// metrics are off), served as plain HTTP on debug.listen under the name "debug".
std::shared_ptr<DebugServer> newDebugServer(const platform::log::Logger& logger, const config::Config& cfg,
                                            std::shared_ptr<metrics::Metrics> metrics,
                                            httpserver::Options options = {});

}  // namespace lantora::daemon
