/*
 * Builds the SSF receiver and wraps it in a service function. A set-up picks a token source,
 * discovers the transmitter, makes a verifier from what was discovered and puts it into a receiver
 * together with the poll settings. On a first run this happens before the service exists, so a
 * failure reaches the caller; after a reload it happens inside the service, which tries again with
 * growing waits. Either way the service ends up in the receiver's Run, under the context the
 * service is given.
 */
#include "internal/daemon/ssf.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/platform/text/quote.h"

namespace lantora::daemon {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// The longest wait between set-up attempts after a reload.
constexpr std::chrono::nanoseconds kMaxSetupRetry = 300s;

// An empty list counts as delivering, so a transmitter that names no events causes no warning. The
// answer decides only about that warning; the receiver is built in both cases.
bool deliversSessionRevoked(const std::vector<std::string>& events) {
  return events.empty() || std::find(events.begin(), events.end(), ssf::kSessionRevokedEventType) != events.end();
}

// Discovery comes first because the key address, issuer, audience and poll endpoint are all taken
// from its result. Discovery and the later polls share one token source.
Result<std::shared_ptr<ssf::Receiver>> setupSSFReceiver(const Context& ctx, const log::Logger& logger,
                                                        const config::Config& cfg, const SSFDeps& deps,
                                                        std::shared_ptr<ssf::TokenSource> tokens) {
  const std::string issuer = cfg.SSFIssuer().String();
  auto found = ssf::Discover(ctx, deps.client, issuer, tokens);
  if (!found) return Fail("discover SSF transmitter {}: {}", issuer, found.error());
  const ssf::StreamConfiguration& stream = found->Stream;
  const ssf::TransmitterMetadata& metadata = found->Metadata;
  logger.Info("discovered SSF stream", log::String("issuer", metadata.Issuer),
              log::String("stream_id", stream.StreamID), log::Strings("aud", stream.Audience),
              log::String("endpoint", stream.Delivery.EndpointURL));
  if (!deliversSessionRevoked(stream.EventsDelivered)) {
    logger.Warn("the SSF stream does not deliver session-revoked events; no sessions will be revoked",
                log::Strings("events_delivered", stream.EventsDelivered));
  }
  platform::oidc::RemoteKeySetOptions keyOptions;
  keyOptions.clock = deps.clock;
  ssf::VerifierConfig vc;
  vc.KeySet = std::make_shared<platform::oidc::RemoteKeySet>(deps.client, metadata.JWKSURI, keyOptions);
  vc.Issuer = metadata.Issuer;
  vc.Audience = stream.Audience;
  vc.CriticalSubjectMembers = metadata.CriticalSubjectMembers;
  vc.MaxAge = cfg.SSF.MaxAge;
  vc.AllowEmail = cfg.SSF.Subject.AllowEmail;
  // The shared cache goes before the storage. A StorageCache is made anew at each set-up, but what
  // it remembers lies in deps.storage and so outlasts the receiver. With neither, vc.Replay stays
  // unset.
  if (deps.replay) {
    vc.Replay = deps.replay;
  } else if (deps.storage) {
    vc.Replay = std::make_shared<replay::StorageCache>(deps.storage);
  }

  ssf::ReceiverConfig rc;
  rc.Client = deps.client;
  rc.Verifier = ssf::NewVerifier(std::move(vc));
  rc.Handler = deps.handler;
  rc.Metrics = deps.metrics;
  rc.TokenSource = std::move(tokens);
  rc.Endpoint = stream.Delivery.EndpointURL;
  rc.Interval = cfg.SSF.Poll.Interval;
  rc.MaxEvents = cfg.SSF.Poll.MaxEvents;
  if (deps.clock != nullptr) rc.Clock = deps.clock;
  return std::make_shared<ssf::Receiver>(logger, std::move(rc));
}

}  // namespace

// A configured token wins, and the credentials are then not looked at. Otherwise the returned
// source keeps its own copies of the credentials and scopes, so it does not depend on cfg staying
// alive.
std::shared_ptr<ssf::TokenSource> ssfTokenSource(const config::Config& cfg, const ClientCredentials& credentials) {
  if (!cfg.SSF.Poll.Token.Value().empty()) return ssf::StaticToken(std::string(cfg.SSF.Poll.Token.Value()));
  std::vector<std::string> scopes(cfg.SSF.Poll.Scopes.begin(), cfg.SSF.Poll.Scopes.end());
  return ssf::CachedTokenSource([credentials, scopes](const Context& ctx) -> Result<platform::oidc::Tokens> {
    // Missing credentials show up only when a token is requested, as an error of that request, not
    // while the source is built.
    if (!credentials) return Fail("no client credentials to request a token with");
    return credentials(ctx, scopes);
  });
}

Result<std::shared_ptr<ssf::Receiver>> NewSSFReceiver(const Context& ctx, const log::Logger& logger,
                                                      const config::Config& cfg, const SSFDeps& deps) {
  return setupSSFReceiver(ctx, logger, cfg, deps, ssfTokenSource(cfg, deps.credentials));
}

// The function owns its logger, configuration and deps, since it runs after this call has
// returned. deps.clock is a plain pointer, so the clock must outlive the service.
std::function<Status(const Context&)> retryingSSFService(log::Logger logger, config::Config cfg, SSFDeps deps) {
  return [logger = std::move(logger), cfg = std::move(cfg), deps = std::move(deps)](const Context& ctx) -> Status {
    const Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::Real();
    std::chrono::nanoseconds interval = cfg.SSF.Poll.Interval;
    for (;;) {
      auto receiver = NewSSFReceiver(ctx, logger, cfg, deps);
      // Once a set-up has worked the loop is left for good: whatever Run returns is the result of
      // the service.
      if (receiver) return (*receiver)->Run(ctx);
      // A stop during the set-up is a clean end, so it is neither counted nor logged as a failure.
      if (ctx.Done()) return {};
      if (deps.setupFailed) deps.setupFailed();
      logger.Error("unable to set up the SSF receiver after a reload; retrying", log::Err(receiver.error()),
                   log::Duration("retry_in", interval));
      // The wait is a child of ctx, so it ends at the timeout or as soon as the service is
      // stopped; the check below tells the two apart.
      auto [wait, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::Duration>(interval), clock);
      wait.Wait();
      cancel();
      if (ctx.Done()) return {};
      // From a poll interval of 30s the waits are 30s, 60s, 120s, 240s and then 300s, since 480s
      // is over the limit.
      interval = std::min(interval * 2, kMaxSetupRetry);
    }
  };
}

Result<std::function<Status(const Context&)>> newSSFService(
    const Context& ctx, const log::Logger& logger, const config::Config& cfg, SSFDeps deps,
    std::shared_ptr<sessionregistry::Registry> registry, std::shared_ptr<revocation::RefreshStateRevoker> refreshState,
    std::shared_ptr<revocation::SessionKiller> killer, std::shared_ptr<revocation::Metrics> revocationMetrics,
    bool reloaded) {
  // The run's enforcer when the caller has one (shared with the back-channel
  // logout), else one of its own.
  if (!deps.handler) {
    // The registry, refresh state, killer and metrics are used only here; with a given handler
    // they are ignored. deps is this call's own copy, so the caller's deps keep an empty handler.
    deps.handler = std::make_shared<revocation::Enforcer>(logger, cfg, std::move(registry), std::move(refreshState),
                                                          std::move(killer), std::move(revocationMetrics));
  }
  if (reloaded) return retryingSSFService(logger, cfg, std::move(deps));
  auto receiver = NewSSFReceiver(ctx, logger, cfg, deps);
  if (!receiver) return std::unexpected(receiver.error());
  return [receiver = *receiver](const Context& c) { return receiver->Run(c); };
}

}  // namespace lantora::daemon
