#include "cmd/lantora/runloop.h"

#include <signal.h>

#include <algorithm>

#include <sstream>
#include <thread>

#include "internal/daemon/daemon.h"
#include "internal/daemon/storage.h"

namespace lantora::cmd {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

constexpr auto kReloadPause = 300ms;
constexpr auto kFailedStartPause = 1s;

using ReloadFunc = std::function<Result<Loaded>()>;

// next holds the configuration for the following run when code is kRunAgain; failures while a run
// is being set up leave it empty.
struct RunResult {
  int code;
  std::optional<Loaded> next;
};

Result<config::Config> setupConfiguration(const std::vector<std::string>& args, const config::Environment& env,
                                          log::Sink& out) {
  // The text is buffered so that it reaches the sink in one write, ahead of the error the caller
  // prints: an undefined flag is named first and the "configuration error" line follows.
  std::ostringstream usage;
  auto cfg = config::New(args, env, usage);
  if (!usage.str().empty()) out.Write(usage.str());
  // initializeConfigAndLogger looks for the help and version requests through this wrapping, so
  // the original error must stay its cause.
  if (!cfg) return Fail("configuration error: {}", cfg.error());
  if (auto valid = config::Validate(*cfg); !valid) return Fail("configuration validation error: {}", valid.error());
  return cfg;
}

Result<log::Logger> setupLogger(const config::Config& cfg, std::shared_ptr<log::Sink> out) {
  return log::Logger::New(cfg.Log.Format, cfg.Log.Level, std::move(out));
}

// initializeConfigAndLogger: kContinue with a configuration, else the exit code.
std::pair<std::optional<Loaded>, int> initializeConfigAndLogger(const std::vector<std::string>& args,
                                                                const config::Environment& env,
                                                                std::shared_ptr<log::Sink> out) {
  auto loaded = loadConfigAndLogger(args, env, out);
  if (loaded) {
    log::SetDefault(loaded->logger);
    return {std::move(*loaded), kContinue};
  }
  if (Is(loaded.error(), config::ErrHelpRequested())) return {std::nullopt, 0};
  if (Is(loaded.error(), config::ErrVersionRequested())) {
    printVersion(*out);
    return {std::nullopt, 0};
  }
  // Under the journal each line (several errors of one file come on several)
  // is ranked as an error, as the logger's are.
  std::string text = loaded.error().Text() + "\n";
  if (out->Journal()) {
    std::string ranked;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      ranked += std::string(log::PriorityPrefix(log::Level::Error)) + text.substr(start, nl + 1 - start);
    }
    text = std::move(ranked);
  }
  out->Write(text);
  return {std::nullopt, 1};
}

// Maps the reason a runtime ended to a result: no cause or a cancellation gives 0, a reload gives
// kRunAgain, and any other cause is logged and gives 1.
int handleContextDone(const log::Logger& logger, const std::optional<Error>& cause) {
  if (!cause || Is(*cause, ErrCanceled())) return 0;
  if (Is(*cause, ErrReload())) return kRunAgain;
  logger.Error(cause->Text());
  return 1;
}

// Returns the reloaded configuration when the signal was SIGUSR1 and it loaded.
std::optional<Loaded> handleSignal(const Context& ctx, int sig, const log::Logger& logger, daemon::Runtime& runtime,
                                   daemon::ManagementCarry& management, const ReloadFunc& reload) {
  logger.Info(std::string("receiving signal: ") + SignalDescription(sig));
  switch (sig) {
    case SIGHUP:
      if (auto r = runtime.Reload(ctx); !r) runtime.Stop(r.error());
      return std::nullopt;
    case SIGUSR1: {
      logger.Info("reloading configuration");
      auto loaded = reload();
      if (!loaded) {
        logger.Error("configuration reload failed, keeping current configuration", log::Err(loaded.error()));
        return std::nullopt;
      }
      // The next run goes on with this run's management connection, so that
      // no client event is lost between the two.
      management.KeepOnStop();
      runtime.Stop(ErrReload());
      return std::move(*loaded);
    }
    default:
      runtime.Stop();
      return std::nullopt;
  }
}

bool isStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM; }

RunResult handleSignalsAndShutdown(const Context& ctx, SignalQueue& signals, const log::Logger& logger,
                                   daemon::Runtime& runtime, daemon::ManagementCarry& management,
                                   const ReloadFunc& reload) {
  std::optional<Loaded> next;
  bool stopRequested = false;
  Context done = runtime.Done();
  for (;;) {
    std::optional<int> sig = signals.Wait(done);
    if (!sig) {
      int code = handleContextDone(logger, runtime.Err());
      // A stop request that arrives while a reload is already stopping the
      // runtime finds the reload cause recorded; it must still end the
      // daemon rather than be swallowed by the next run.
      if (code == kRunAgain && stopRequested) return {0, std::nullopt};
      return {code, std::move(next)};
    }
    stopRequested = stopRequested || isStopSignal(*sig);
    if (auto loaded = handleSignal(ctx, *sig, logger, runtime, management, reload)) next = std::move(loaded);
  }
}

// The pause between two runs. Signals still count here: a stop request ends
// the daemon (its exit code is returned), a further reload request reads the
// configuration again, and a certificate reload has nothing to do because
// the next run reads the certificate anyway.
std::optional<int> pauseBetweenRuns(SignalQueue& signals, Loaded& next, const ReloadFunc& reload) {
  auto [pause, cancel] = WithTimeout(Context::Background(), kReloadPause);
  for (;;) {
    std::optional<int> sig = signals.Wait(pause);
    if (!sig) return std::nullopt;
    next.logger.Info(std::string("receiving signal: ") + SignalDescription(*sig));
    if (isStopSignal(*sig)) return 0;
    if (*sig != SIGUSR1) continue;
    next.logger.Info("reloading configuration");
    auto loaded = reload();
    if (!loaded) {
      next.logger.Error("configuration reload failed, keeping current configuration", log::Err(loaded.error()));
      continue;
    }
    next = std::move(*loaded);
    log::SetDefault(next.logger);
  }
}

RunResult run(const Context& ctx, const Loaded& current, LongLived& state, SignalQueue& signals,
              const ReloadFunc& reload, bool reloaded) {
  const config::Config& cfg = current.cfg;
  const log::Logger& logger = current.logger;
  logger.Debug("config", log::JSON("config", cfg.String()));

  daemon::StorageState storageState{state.data, state.fileSections};
  auto created = daemon::NewStorage(ctx, logger, cfg, storageState, reloaded);
  if (!created) {
    logger.Error("error creating token storage", log::Err(created.error()));
    return {1, std::nullopt};
  }
  std::shared_ptr<tokenstorage::Storage> storage = std::move(*created);

  auto runtime = daemon::New(ctx, logger, cfg, storage, state.registry, reloaded, state.management);
  if (!runtime) {
    logger.Error(runtime.error().Text(), log::Err(runtime.error()));
    (void)storage->Close();
    return {1, std::nullopt};
  }
  (*runtime)->Start(ctx);
  logger.Info("lantora started with base url " + cfg.HTTP.BaseURL.String());

  RunResult result = handleSignalsAndShutdown(ctx, signals, logger, **runtime, *state.management, reload);
  (*runtime)->Wait();
  (void)storage->Close();
  return result;
}

}  // namespace

const Error& ErrReload() {
  static const Error err = Error::New("reload");
  return err;
}

Result<Loaded> loadConfigAndLogger(const std::vector<std::string>& args, const config::Environment& env,
                                   std::shared_ptr<log::Sink> out) {
  auto cfg = setupConfiguration(args, env, *out);
  if (!cfg) return std::unexpected(cfg.error());
  auto logger = setupLogger(*cfg, out);
  if (!logger) return Fail("error setupConfiguration logging: {}", logger.error());
  return Loaded{std::move(*cfg), std::move(*logger)};
}

void printVersion(log::Sink& out) {
  out.Write(fmt::format("version: {}\ncommit: {}\ndate: {}\ncompiler: {}\n", LANTORA_BUILD_VERSION,
                        LANTORA_BUILD_COMMIT, LANTORA_BUILD_DATE, "g++ " __VERSION__));
}

int runLoop(const std::vector<std::string>& args, const config::Environment& env, std::shared_ptr<log::Sink> out,
            SignalQueue& signals) {
  return runLoop(args, env, std::move(out), signals, LongLived{});
}

int runLoop(const std::vector<std::string>& args, const config::Environment& env, std::shared_ptr<log::Sink> out,
            SignalQueue& signals, LongLived state) {
  if (std::none_of(state.fileSections.begin(), state.fileSections.end(),
                   [](const auto& s) { return s.name == "sessions"; })) {
    state.fileSections.push_back(daemon::RegistryFileSection(state.registry, state.management));
  }
  auto [loaded, code] = initializeConfigAndLogger(args, env, out);
  if (code != kContinue) return code;
  ReloadFunc reload = [args, env, out] { return loadConfigAndLogger(args, env, out); };
  bool reloaded = false;
  Loaded current = std::move(*loaded);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    RunResult result = run(Context::Background(), current, state, signals, reload, reloaded);
    if (result.code == 1 && !reloaded) {
      // The unit restarts lantora at once: a start that fails (OpenVPN not
      // listening yet) is then tried again once a second, not in a loop that
      // asks the provider for its discovery document as fast as it can.
      std::this_thread::sleep_until(started + kFailedStartPause);
    }
    if (result.code != kRunAgain) return result.code;
    current = std::move(*result.next);
    log::SetDefault(current.logger);
    if (auto code = pauseBetweenRuns(signals, current, reload)) return *code;
    reloaded = true;
  }
}

}  // namespace lantora::cmd
