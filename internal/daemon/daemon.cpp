/*
 * Assembles the components of one run and hands them as a list of services to a Runtime. New logs
 * the startup warnings, lets setupOpenVPNClient create the management client, the OAuth2 client,
 * the HTTP router and the optional revocation and cluster parts, and then adds the optional SSF
 * and debug services. A step that fails ends the build with an error and no Runtime.
 * ManagementCarry outlives the single run: it passes an open management connection from one run to
 * the next, and RegistryFileSection leaves restored sessions in it.
 */
#include "internal/daemon/daemon.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/daemon/backchannel.h"
#include "internal/daemon/cluster.h"
#include "internal/daemon/debug.h"
#include "internal/daemon/recorders.h"
#include "internal/daemon/ssf.h"
#include "internal/daemon/warnings.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/server.h"
#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/providers.h"
#include "internal/openvpn/client.h"
#include "internal/openvpn/passthrough_binding.h"
#include "internal/utils/useragent.h"

namespace lantora::daemon {

namespace {

// The management client as the login's acceptance side; the OAuth2 client
// owns it through this: a login's decision always finds the management client.
class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> client) : client_(std::move(client)) {}
  Status AcceptClient(const Context& ctx, const platform::log::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return client_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const platform::log::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    client_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> client_;
};

// The main listener re-reads its certificate.
class ServerReloader final : public Reloader {
 public:
  explicit ServerReloader(std::shared_ptr<httpserver::Server> server) : server_(std::move(server)) {}
  Status Reload(const Context& ctx) override { return server_->Reload(ctx); }

 private:
  std::shared_ptr<httpserver::Server> server_;
};

// What setupOpenVPNClient hands back to New. The management client holds passThrough by raw
// pointer, so whoever runs openvpn has to keep passThrough alive as well.
struct OpenVPNSetup {
  std::shared_ptr<openvpn::Client> openvpn;
  std::shared_ptr<openvpn::PassthroughBinding> passThrough;  // with openvpn.pass-through.enabled
  std::shared_ptr<oauth2::Client> oauth2;
  std::shared_ptr<httpserver::Handler> router;
  // With ssf.enabled, oauth2.backchannel-logout.enabled or a shared store:
  // the one enforcer that all revoke through.
  std::shared_ptr<revocation::Enforcer> enforcer;
  // With storage.backend redis.
  std::shared_ptr<Cluster> cluster;
};

// The order counts. The management client comes first because the pass-through binding, the
// ManagementSide of the OAuth2 client and the session killers all wrap it; its link back to the
// OAuth2 client is set once that exists. On an error the partly filled setup is released and just
// the message goes back to New.
Result<OpenVPNSetup> setupOpenVPNClient(const Context& ctx, const platform::log::Logger& logger,
                                        const config::Config& cfg, const platform::httpclient::Client& httpClient,
                                        std::shared_ptr<tokenstorage::Storage> storage,
                                        std::shared_ptr<sessionregistry::Registry> registry,
                                        const std::shared_ptr<metrics::Metrics>& metricsRegistry, bool reloaded) {
  auto provider = oauth2::providers::New(ctx, cfg, httpClient);
  if (!provider) return Fail("error creating oauth2 provider: {}", provider.error());
  OpenVPNSetup s;
  s.openvpn =
      openvpn::Client::New(logger, openvpn::OptionsFromConfig(cfg), recorderFor<openvpn::Metrics>(metricsRegistry));
  if (cfg.OpenVPN.Passthrough.Enabled) {
    s.passThrough = std::make_shared<openvpn::PassthroughBinding>(logger, cfg.OpenVPN.Passthrough, *s.openvpn);
    s.openvpn->SetPassThrough(s.passThrough.get());
  }
  auto cipher = oauth2::NewStateCipher(cfg);
  if (!cipher) return Fail("create state cipher: {}", cipher.error());
  auto client = oauth2::Client::New(ctx, logger, cfg, oauth2::OpenVPNOptionsFromConfig(cfg.OpenVPN), httpClient,
                                    storage, *cipher, *provider, std::make_shared<ManagementSide>(s.openvpn));
  if (!client) return Fail("error creating oauth2 client: {}", client.error());
  s.oauth2 = *client;
  // Both clients get the registry that New was given, the same one that the enforcer and the
  // cluster use, so all of them work on one set of sessions.
  s.openvpn->SetSessionRegistry(registry);
  s.oauth2->SetSessionRegistry(registry);
  s.oauth2->SetMetrics(recorderFor<oauth2::Metrics>(metricsRegistry));
  s.openvpn->SetOAuth2Client(s.oauth2);
  // A shared store alone is reason enough for an enforcer: the cluster below takes it as a
  // dependency even when SSF and back-channel logout are both off in this daemon.
  const bool shared = cfg.Storage.Backend == "redis";
  if (cfg.SSF.Enabled || cfg.OAuth2.BackchannelLogout.Enabled || shared) {
    s.enforcer = std::make_shared<revocation::Enforcer>(
        logger, cfg, registry, std::make_shared<OAuth2RefreshStateRevoker>(s.oauth2),
        std::make_shared<OpenVPNSessionKiller>(s.openvpn), recorderFor<revocation::Metrics>(metricsRegistry));
  }
  if (shared) {
    auto cluster = Cluster::New(logger, cfg,
                                {.registry = registry,
                                 .enforcer = s.enforcer,
                                 .killer = std::make_shared<OpenVPNSessionKiller>(s.openvpn),
                                 .openvpn = s.openvpn,
                                 .metrics = recorderFor<cluster::StoreMetrics>(metricsRegistry),
                                 .restore = !reloaded});
    if (!cluster) return Fail(cluster.error());
    s.cluster = *cluster;
  }
  std::shared_ptr<httpserver::Handler> logout;
  if (cfg.OAuth2.BackchannelLogout.Enabled) {
    // Without a cluster, replay and revoker stay null and the receiver gets the storage and the
    // enforcer alone. With one, it uses the shared replay cache and the revoker that also tells
    // the other daemons. storage is moved away here, so nothing further down may use it.
    auto receiver = newBackchannelLogout(logger, cfg, s.oauth2->RelyingParty(),
                                         {.storage = std::move(storage),
                                          .replay = s.cluster ? s.cluster->Replay() : nullptr,
                                          .revoker = s.cluster ? s.cluster->LogoutRevoker() : nullptr,
                                          .enforcer = s.enforcer,
                                          .metrics = recorderFor<oauth2::backchannel::Metrics>(metricsRegistry)});
    if (!receiver) return Fail("error setting up the back-channel logout receiver: {}", receiver.error());
    logout = *receiver;
  }
  // The router's readiness callback holds the management client weakly and answers false once the
  // client is gone, so the callback does not prolong its life.
  std::weak_ptr<openvpn::Client> ready = s.openvpn;
  s.router = httphandler::New(cfg, s.oauth2, {[ready] {
                                auto c = ready.lock();
                                return c && c->Ready();
                              }},
                              std::move(logout));
  return s;
}

}  // namespace

// Constructor and destructor are defined here because the header merely forward-declares
// KeptConnection, and a unique_ptr needs the complete type where it is destroyed.
ManagementCarry::ManagementCarry() = default;
ManagementCarry::~ManagementCarry() = default;

// Copies the client out under the lock and calls it after the lock is released, so that the call
// cannot hold up or deadlock with Attach, Put or Take. The strong reference keeps the client alive
// meanwhile. Before the first Attach, or when the attached client is gone, nothing happens.
void ManagementCarry::KeepOnStop() {
  std::shared_ptr<openvpn::Client> client;
  {
    platform::sync::MutexLock lock(mu_);
    client = current_.lock();
  }
  if (client) client->KeepConnectionOnStop();
}

// Stores a weak reference, so the carry does not keep the client of a finished run alive. The
// Attach of a later run replaces the earlier client, and KeepOnStop then acts on the newer one.
void ManagementCarry::Attach(std::shared_ptr<openvpn::Client> client) {
  platform::sync::MutexLock lock(mu_);
  current_ = std::move(client);
}

// Address and password are noted with the connection because Take compares them with those of the
// next run. A connection still held from before is destroyed by the assignment.
void ManagementCarry::Put(std::unique_ptr<openvpn::KeptConnection> kept, const config::Config& cfg) {
  platform::sync::MutexLock lock(mu_);
  kept_ = std::move(kept);
  addr_ = cfg.OpenVPN.Addr.String();
  password_ = cfg.OpenVPN.Password.Value();
}

// Empties the slot whether or not the connection fits, so one connection is handed out at most
// once. If a reload changes just the password, the addresses match but the passwords differ: kept
// is reset, which drops the old connection, and the caller gets null.
std::unique_ptr<openvpn::KeptConnection> ManagementCarry::Take(const config::Config& cfg) {
  platform::sync::MutexLock lock(mu_);
  std::unique_ptr<openvpn::KeptConnection> kept = std::move(kept_);
  if (kept && (addr_ != cfg.OpenVPN.Addr.String() || password_ != cfg.OpenVPN.Password.Value())) kept.reset();
  return kept;
}

void ManagementCarry::PutRestored(std::vector<cluster::StoredSession> restored) {
  platform::sync::MutexLock lock(mu_);
  restored_ = std::move(restored);
}

// Leaves an empty list behind, so the first caller gets the sessions and a later run gets none
// until PutRestored is called again.
std::vector<cluster::StoredSession> ManagementCarry::TakeRestored() {
  platform::sync::MutexLock lock(mu_);
  return std::exchange(restored_, {});
}

tokenstorage::FileSection RegistryFileSection(std::shared_ptr<sessionregistry::Registry> registry,
                                              std::shared_ptr<ManagementCarry> carry) {
  tokenstorage::FileSection section;
  section.name = "sessions";
  // A wall-clock time goes in with the snapshot: the text is read by a later process, to which the
  // reading of a steady clock may mean nothing.
  section.save = [registry] {
    return cluster::EncodeSessionSection(registry->Snapshot(), std::chrono::system_clock::now());
  };
  section.restore = [registry, carry](std::string_view text) -> Status {
    auto restored = cluster::DecodeSessionSection(text);
    // Text that does not decode is refused before the registry is touched.
    if (!restored) return Fail(restored.error());
    // The registry takes the saved part of each entry, the carry the whole StoredSession. The
    // copies have to be made before the vector is moved into the carry. With a null carry the
    // sessions are still restored, but nobody can compare them with the client list afterwards.
    std::vector<sessionregistry::Saved> saved;
    for (const auto& s : *restored) saved.push_back(s.saved);
    registry->Restore(saved);
    if (carry) carry->PutRestored(std::move(*restored));
    return {};
  };
  return section;
}

Result<std::unique_ptr<Runtime>> New(const Context& ctx, const platform::log::Logger& logger, const config::Config& cfg,
                                     std::shared_ptr<tokenstorage::Storage> storage,
                                     std::shared_ptr<sessionregistry::Registry> registry, bool reloaded,
                                     std::shared_ptr<ManagementCarry> carry) {
  // LISTEN_PID is the socket activation variable of systemd and names the process that the sockets
  // are meant for. A value inherited from another process does not count: LISTEN_PID=412 seen by
  // process 413 gives false.
  const char* listenPID = std::getenv("LISTEN_PID");
  for (const StartupWarning& w :
       StartupWarnings(cfg, listenPID != nullptr && listenPID == std::to_string(::getpid()))) {
    std::vector<platform::log::Attr> attrs;
    for (const auto& [key, value] : w.settings) attrs.push_back(platform::log::String(key, value));
    logger.Log(platform::log::Level::Warn, w.message, attrs);
  }
  // Null when debug.metrics is off; recorderFor passes the null on, so the components then get no
  // recorder.
  std::shared_ptr<metrics::Metrics> metricsRegistry = newMetrics(cfg);
  if (storage) storage->SetMetrics(recorderFor<tokenstorage::Metrics>(metricsRegistry));
  platform::httpclient::Client httpClient = utils::NewHTTPClient();
  auto setup = setupOpenVPNClient(ctx, logger, cfg, httpClient, storage, registry, metricsRegistry, reloaded);
  if (!setup) return Fail("error setting up openvpn client: {}", setup.error());
  std::shared_ptr<httpserver::Server> server = httpserver::NewHTTPServer("server", logger, setup->router, cfg.HTTP);

  std::vector<service> services;
  services.push_back({[server](const Context& c) { return server->Listen(c); }, "error http listener"});
  // The HTTP router owns the OAuth2 client, which owns the management
  // client; the management client holds the OAuth2 client only weakly. The
  // pass-through socket is not owned by the connection that calls into it:
  // the service keeps it. The connection stops last: the logins and
  // revocations still in flight when the run stops send their decisions over
  // it.
  if (carry) {
    // The adoption happens before the service below is started, so Connect finds the connection of
    // the last run in place.
    if (auto kept = carry->Take(cfg)) setup->openvpn->AdoptConnection(std::move(kept));
    carry->Attach(setup->openvpn);
  }
  // passThrough is not used in the body; capturing it is what keeps it alive. cfg is captured by
  // value because Put needs the address and password long after New has returned. TakeConnection
  // is asked after Connect has returned, and the status of Connect is returned unchanged. Without
  // a carry, a connection taken here is destroyed right away.
  services.push_back({[openvpn = setup->openvpn, passThrough = setup->passThrough, carry, cfg](const Context& c) {
                        Status st = openvpn->Connect(c);
                        if (auto kept = openvpn->TakeConnection(); kept && carry) carry->Put(std::move(kept), cfg);
                        return st;
                      },
                      "openvpn", true});
  if (cfg.SSF.Enabled) {
    SSFDeps deps;
    deps.client = httpClient;
    // With a cluster each event is applied here and shared; without one it goes straight to the
    // enforcer. That one cannot be null here, as SSF.Enabled is among the conditions under which
    // setupOpenVPNClient creates it.
    deps.handler = setup->cluster ? setup->cluster->SSFHandler() : setup->enforcer;
    deps.storage = storage;
    if (setup->cluster) deps.replay = setup->cluster->Replay();
    deps.metrics = recorderFor<ssf::Metrics>(metricsRegistry);
    // Left unset without metrics, so the callback never meets a null registry.
    if (metricsRegistry) deps.setupFailed = [metricsRegistry] { metricsRegistry->SSFPollError(); };
    deps.credentials = [oauth2 = setup->oauth2](const Context& c, std::span<const std::string> scopes) {
      return oauth2->ClientCredentialsToken(c, scopes);
    };
    auto ssfService = newSSFService(ctx, logger, cfg, std::move(deps), registry,
                                    std::make_shared<OAuth2RefreshStateRevoker>(setup->oauth2),
                                    std::make_shared<OpenVPNSessionKiller>(setup->openvpn),
                                    recorderFor<revocation::Metrics>(metricsRegistry), reloaded);
    if (!ssfService) return Fail("error setting up SSF receiver: {}", ssfService.error());
    services.push_back({std::move(*ssfService), "ssf receiver"});
  }

  if (setup->cluster) {
    // Two services, so that reading the stream does not wait for the saving of sessions. Both hold
    // the same Cluster by shared pointer.
    services.push_back(
        {[cluster = setup->cluster](const Context& c) { return cluster->RunBus(c); }, "shared store notices"});
    services.push_back(
        {[cluster = setup->cluster](const Context& c) { return cluster->RunSessions(c); }, "shared store sessions"});
  }

  // Either switch opens the listener. With profiling alone metricsRegistry is null, and the mux
  // then has no /metrics route.
  if (cfg.Debug.Profiling || cfg.Debug.Metrics) {
    auto debug = newDebugServer(logger, cfg, metricsRegistry);
    services.push_back({[debug](const Context& c) { return debug->Listen(c); }, "error debug http listener"});
  }
  // The reloader covers the main listener alone; the debug listener speaks plain HTTP and has no
  // certificate to read again.
  return std::make_unique<Runtime>(logger, std::move(services), std::make_shared<ServerReloader>(server));
}

}  // namespace lantora::daemon
