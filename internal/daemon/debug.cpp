/*
 * Answers the requests of the debug listener: metrics, an index page and the profiling endpoints.
 * DebugMux::ServeHTTP finds the route by path and checks the method afterwards, so that a known
 * path with a wrong method gets a 405 and not a 404. Profiles and traces run under a Wait, which
 * joins the request's context with the one that Stop cancels. DebugServer::Listen calls Stop as
 * soon as its own context ends, so a long profile does not hold up the shutdown.
 */
#include "internal/daemon/debug.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/daemon/profiling.h"

namespace lantora::daemon {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The links are relative and resolve because the page is served under a path that ends in a slash.
// The limits in the text, 300 and 60 seconds, are those that ServeHTTP passes to secondsParam and
// have to change together with them.
constexpr auto kIndexPage = R"(<html>
<head><title>lantora profiling</title></head>
<body>
<h1>lantora profiling</h1>
<ul>
<li><a href="cmdline">cmdline</a>: the command line of the process</li>
<li><a href="profile?seconds=30">profile</a>: CPU profile in the pprof format; ?seconds=N (default 30, at most 300)</li>
<li><a href="symbol">symbol</a>: symbol lookup for pprof; POST or query "0xADDR+0xADDR..."</li>
<li><a href="trace?seconds=1">trace</a>: execution trace of every thread in the Chrome trace-event format;
?seconds=N (default 1, at most 60)</li>
</ul>
</body>
</html>
)";

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

// HEAD is handled as GET throughout, so a HEAD for a profile runs the whole profile too.
bool isGet(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The "seconds" parameter: def when absent, nullopt when not a number in 1..max.
std::optional<int> secondsParam(const Request& r, int def, int max) {
  auto v = r.QueryValue("seconds");
  // An empty value, as in "?seconds=", counts as absent and gives the default.
  if (!v || v->empty()) return def;
  int n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that is no digit, so the end has to be checked as
  // well: "1x" reads as 1 but leaves the x, and is refused. A number too large for int is reported
  // through ec.
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0 || n > max) return std::nullopt;
  return n;
}

// A context that ends with the request or when the listener stops.
struct Wait {
  // pair has to be declared before onStop, whose callback copies the cancel function out of it. If
  // stopped has already ended, stop_callback runs the callback while it is being constructed, so
  // the context is cancelled from the start.
  Wait(const Context& request, const Context& stopped)
      : pair(WithCancel(request)), onStop(stopped.StopToken(), [c = pair.second] { c(); }) {}
  ~Wait() { pair.second(); }
  std::pair<Context, CancelFunc> pair;
  // The std::function gives the callback a type that can be written down for a member; that of the
  // lambda cannot.
  std::stop_callback<std::function<void()>> onStop;
};

// Called once the data is there, so that a failed profile can still be answered as plain text with
// a 500.
void attachment(ResponseWriter& w, std::string_view type, std::string_view name) {
  w.header().Set("Content-Type", type);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
}

}  // namespace

std::shared_ptr<metrics::Metrics> newMetrics(const config::Config& cfg) {
  if (!cfg.Debug.Metrics) return nullptr;
  return std::make_shared<metrics::Metrics>(LANTORA_BUILD_VERSION, LANTORA_BUILD_COMMIT);
}

// WithCancel returns a context and its cancel function as a pair, which the private constructor
// splits over two members. Calling it once for each member would leave Stop cancelling a context
// that nobody waits on.
DebugMux::DebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics, platform::log::Logger logger)
    : DebugMux(profiling, std::move(metrics), std::move(logger), WithCancel(Context::Background())) {}

DebugMux::DebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics, platform::log::Logger logger,
                   std::pair<Context, CancelFunc> stop)
    : profiling_(profiling),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      stopped_(std::move(stop.first)),
      stop_(std::move(stop.second)) {}

// The cancelled context is not replaced, so Stop is final: a profile asked for later ends at once.
void DebugMux::Stop() { stop_(); }

// Goes by the path alone, whatever the method or the profiling switch. A new endpoint that waits
// or works for long has to be added here.
bool DebugMux::MayBlock(const Request& r) const {
  return r.path == "/debug/pprof/profile" || r.path == "/debug/pprof/trace" || r.path == "/debug/pprof/symbol";
}

// A request that can be answered returns from its branch. What reaches the end has either a wrong
// method, with allow set, or no route, with allow empty. A switched-off feature counts as no
// route: without a registry, /metrics gives a 404 even to a POST.
void DebugMux::ServeHTTP(ResponseWriter& w, const Request& r) {
  // Which methods a path takes; empty when no route has the path.
  std::string_view allow;
  if (metrics_ && r.path == "/metrics") {
    allow = "GET, HEAD";
    if (isGet(r)) return metrics_->ServeHTTP(w, r);
  } else if (profiling_ && r.path == "/") {
    allow = "GET, HEAD";
    if (isGet(r)) {
      w.header().Set("Location", kProfilingIndex);
      w.WriteHeader(307);
      return;
    }
  } else if (profiling_ && r.path.starts_with(kProfilingIndex)) {
    std::string_view name = std::string_view(r.path).substr(kProfilingIndex.size());
    if (name == "symbol") {
      allow = "GET, HEAD, POST";
      if (isGet(r) || r.method == "POST") {
        // The raw query is passed on because the addresses are joined with "+", which the usual
        // query decoding would turn into spaces.
        writeText(w, 200, profiling::LookupSymbols(r.method == "POST" ? r.body : r.rawQuery));
        return;
      }
    } else if (name.empty() || name == "cmdline" || name == "profile" || name == "trace") {
      // Any other name, such as "heap", leaves allow empty and ends in the 404 below.
      allow = "GET, HEAD";
    }
    if (!allow.empty() && isGet(r)) {
      if (name.empty()) {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.Write(kIndexPage);
      } else if (name == "cmdline") {
        writeText(w, 200, profiling::CommandLine());
      } else if (name == "profile") {
        auto seconds = secondsParam(r, 30, 300);
        if (!seconds) return writeText(w, 400, "Bad Request: seconds must be a whole number from 1 to 300\n");
        // The profile ends at the first of three events: the seconds are over, the request ends,
        // or Stop is called.
        Wait until(r.context, stopped_);
        auto profile = profiling::CPUProfile(until.pair.first, std::chrono::seconds(*seconds), logger_);
        if (!profile) {
          return writeText(w, 500, fmt::format("Could not enable CPU profiling: {}\n", profile.error().Text()));
        }
        attachment(w, "application/octet-stream", "profile");
        w.Write(*profile);
      } else {
        auto seconds = secondsParam(r, 1, 60);
        if (!seconds) return writeText(w, 400, "Bad Request: seconds must be a whole number from 1 to 60\n");
        Wait until(r.context, stopped_);
        auto trace = profiling::ThreadTrace(until.pair.first, std::chrono::seconds(*seconds));
        if (!trace) return writeText(w, 500, fmt::format("Could not trace the threads: {}\n", trace.error().Text()));
        attachment(w, "application/json", "trace.json");
        w.Write(*trace);
      }
      return;
    }
  }
  if (allow.empty()) return writeText(w, 404, "404 page not found\n");
  w.header().Set("Allow", allow);
  writeText(w, 405, "Method Not Allowed\n");
}

std::shared_ptr<DebugMux> newDebugMux(bool profiling, std::shared_ptr<metrics::Metrics> metrics,
                                      platform::log::Logger logger) {
  return std::make_shared<DebugMux>(profiling, std::move(metrics), std::move(logger));
}

Status DebugServer::Listen(const Context& ctx) const {
  // Registered before the server starts to listen; if ctx has already ended, Stop runs right here.
  std::stop_callback stopProfiles(ctx.StopToken(), [m = mux] { m->Stop(); });
  return server->Listen(ctx);
}

std::shared_ptr<DebugServer> newDebugServer(const platform::log::Logger& logger, const config::Config& cfg,
                                            std::shared_ptr<metrics::Metrics> metrics, httpserver::Options options) {
  auto d = std::make_shared<DebugServer>();
  d->mux = newDebugMux(cfg.Debug.Profiling, std::move(metrics), logger);
  // A fresh config::HTTP with nothing but the address set, so no setting of the main listener in
  // cfg.HTTP reaches this server.
  config::HTTP http;
  http.Listen = cfg.Debug.Listen;
  // A few operators' tools at a time, never the socket of the main listener.
  options.ioThreads = 1;
  // Several handlers, since one profile can take up to 300 seconds. Both thread counts replace
  // whatever the caller put into options.
  options.handlerThreads = 4;
  d->server = httpserver::NewHTTPServer("debug", logger, d->mux, http, std::move(options));
  return d;
}

}  // namespace lantora::daemon
