/*
 * Lets several daemons act as one by sharing revocations, admissions and sessions through Redis. A
 * revocation received here goes to the local enforcer first and then onto the bus; a notice read
 * from the bus goes through Apply to the local enforcer or killer. The registry reports its
 * changes to an observer, which passes them to the session store and announces new admissions.
 * RunSessions fills the registry from the store before it installs that observer, and then
 * releases the callers of WaitRestored.
 */
#include "internal/daemon/cluster.h"

#include "internal/daemon/storage.h"
#include "internal/openvpn/status.h"

namespace lantora::daemon {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// The cipher of what the daemons keep in Redis: from http.secret, which they
// share, apart from the cipher of the login state.
constexpr std::string_view kSealLabel = "lantora shared store\n";

// Leaves the replay fields scope, id and keepUntil unset; a caller that wants the notice to carry
// a replay key fills them in.
cluster::Notice revocationNotice(const std::string& node, const sessionregistry::Identity& identity,
                                 revocation::Source source, std::optional<cluster::TimePoint> issuedAt) {
  cluster::Notice n;
  n.kind = cluster::Notice::Kind::Revoke;
  n.source = std::string(revocation::SourceLabel(source));
  n.identity = identity;
  n.issuedAt = issuedAt;
  n.node = node;
  return n;
}

// Applies an SSF event here and then shares it, so that the other daemons can end the sessions
// they hold.
class SharingSSFHandler final : public ssf::Handler {
 public:
  SharingSSFHandler(std::shared_ptr<revocation::Enforcer> enforcer, std::shared_ptr<cluster::Bus> bus, std::string node,
                    std::chrono::nanoseconds maxAge)
      : enforcer_(std::move(enforcer)), bus_(std::move(bus)), node_(std::move(node)), maxAge_(maxAge) {}

  // The event is shared even when applying it here failed, because the subject's sessions may be
  // on another daemon. The result is a failure if either step failed, with both errors joined if
  // both did. An event without a timestamp of its own counts from its time of issue.
  ssf::HandleResult HandleEvent(const Context& ctx, const ssf::Event& event) override {
    ssf::HandleResult r = enforcer_->HandleEvent(ctx, event);
    const auto& s = event.Subject;
    cluster::Notice n = revocationNotice(
        node_, sessionregistry::Identity{s.Issuer, s.Subject, s.SessionID, s.Email}, revocation::Source::SSF,
        event.EventTimestamp != ssf::TimePoint{} ? event.EventTimestamp : event.IssuedAt);
    // Applied here: it enters the stream with its replay key, so that a
    // redelivery to any daemon is a replay. Failed here: it enters without,
    // so that a redelivery is applied here again (and shared once more).
    if (r.status) {
      n.scope = std::string(ssf::kReplayScope);
      n.id = event.ID;
      // The replay key is kept until the event is maxAge old: with a maxAge of 10 minutes, an
      // event issued at 12:00 is kept until 12:10.
      n.keepUntil = event.IssuedAt + std::chrono::duration_cast<ssf::TimePoint::duration>(maxAge_);
    }
    if (auto shared = bus_->Share(ctx, n); !shared) {
      r.status = r.status ? Status(Fail(shared.error())) : Status(Fail(Join({r.status.error(), shared.error()})));
    }
    return r;
  }

 private:
  std::shared_ptr<revocation::Enforcer> enforcer_;
  std::shared_ptr<cluster::Bus> bus_;
  std::string node_;
  std::chrono::nanoseconds maxAge_;
};

// Does the same for back-channel logouts. RevokeSessions is handed an identity but no token time,
// so the notice carries the moment of sharing as its time of issue.
class SharingLogoutRevoker final : public oauth2::backchannel::SessionRevoker {
 public:
  SharingLogoutRevoker(std::shared_ptr<revocation::Enforcer> enforcer, std::shared_ptr<cluster::Bus> bus,
                       std::string node)
      : enforcer_(std::move(enforcer)), bus_(std::move(bus)), node_(std::move(node)) {}
  oauth2::backchannel::RevokeOutcome RevokeSessions(const Context& ctx,
                                                    const sessionregistry::Identity& identity) override {
    auto r = enforcer_->Revoke(ctx, identity, revocation::Source::BackchannelLogout);
    // The shared replay cache took the token's ID already.
    auto shared = bus_->Share(ctx, revocationNotice(node_, identity, revocation::Source::BackchannelLogout,
                                                    std::chrono::system_clock::now()));
    // Sessions ended here stay in the count when sharing fails; the status alone turns into an
    // error.
    if (!shared) {
      r.status = r.status ? Status(Fail(shared.error())) : Status(Fail(Join({r.status.error(), shared.error()})));
    }
    return {r.revoked, r.status};
  }

 private:
  std::shared_ptr<revocation::Enforcer> enforcer_;
  std::shared_ptr<cluster::Bus> bus_;
  std::string node_;
};

}  // namespace

// The registry's observers: the session store, and the admissions shared for
// one session per user.
class Cluster::Observers final : public sessionregistry::Observer {
 public:
  Observers(std::shared_ptr<cluster::SessionStore> store, std::shared_ptr<cluster::Bus> bus, std::string node,
            bool uniqueUser)
      : store_(std::move(store)), bus_(std::move(bus)), node_(std::move(node)), uniqueUser_(uniqueUser) {}

  // An admission is announced when one session per user is enforced and the entry is new,
  // connected and has a username. A renewal is no new sign-in, and announcing it could end a later
  // session on another daemon. The method returns nothing, so a failed share cannot be reported to
  // the registry.
  void Stored(const sessionregistry::Saved& saved, bool renewed) override {
    store_->Stored(saved, renewed);
    const auto& e = saved.Entry;
    if (!uniqueUser_ || renewed || !e.Connected || e.Username.empty()) return;
    cluster::Notice n;
    n.kind = cluster::Notice::Kind::Admit;
    n.username = e.Username;
    n.admittedAt = std::chrono::system_clock::now();
    n.cid = e.CID;
    n.node = node_;
    bus_->ShareLater(n);
  }
  void Erased(const sessionregistry::Entry& entry) override { store_->Erased(entry); }
  void Reset(std::vector<sessionregistry::Saved> all) override { store_->Reset(std::move(all)); }

 private:
  std::shared_ptr<cluster::SessionStore> store_;
  std::shared_ptr<cluster::Bus> bus_;
  std::string node_;
  bool uniqueUser_;
};

// Both settings are needed for a session to outlive its connection. With an expiry of 8h the
// result is 8h if both are on, and 0 if either is off.
std::chrono::nanoseconds DormantTTL(const config::Config& cfg) {
  return cfg.OAuth2.Refresh.Enabled && cfg.OAuth2.Refresh.UseSessionID ? cfg.OAuth2.Refresh.Expires : 0ns;
}

// Corrects the registry after a restart: clients that left while the daemon was down are
// disconnected in it, and connected clients it does not know are logged. If OpenVPN never becomes
// ready, the restored sessions stay as they are.
void ReconcileRestored(const Context& ctx, const log::Logger& logger, const config::Config& cfg,
                       openvpn::Client& openvpn, sessionregistry::Registry& registry,
                       std::span<const cluster::StoredSession> restored) {
  if (!openvpn.WaitReady(ctx)) return;
  auto status = openvpn.SendCommand(ctx, "status 3");
  Result<std::vector<openvpn::StatusClient>> clients =
      status ? openvpn::StatusClients(*status) : Result<std::vector<openvpn::StatusClient>>(Fail(status.error()));
  // A failed listing does not show that anyone left, so nothing is dropped.
  if (!clients) {
    logger.Warn("unable to compare the restored sessions with OpenVPN's client list; keeping them",
                log::Err(clients.error()));
    return;
  }
  // OpenVPN counts client IDs from the start again after its own restart, so the ID goes together
  // with the connect time.
  std::vector<cluster::ListedClient> listed;
  for (const auto& c : *clients) listed.push_back({c.cid, c.connectedSince});
  cluster::Reconciled r = cluster::Reconcile(restored, listed);
  int dropped = 0;
  for (const auto& gone : r.gone) {
    const uint64_t cid = gone.CID;
    // Unless a client registered under that ID meanwhile.
    auto now = registry.Connected(std::span<const uint64_t>(&cid, 1));
    // The registry is live by now. If client 7 was restored for one user and 7 has since been
    // registered for another, identity or session ID differ and the new entry stays.
    if (now.empty() || now[0].Identity != gone.Identity || now[0].OpenVPNSessionID != gone.OpenVPNSessionID) continue;
    registry.Disconnect(cid, DormantTTL(cfg));
    ++dropped;
  }
  std::vector<std::string> unknown;
  // Looked up again in the registry, since a client that signed in after the restore is missing
  // from the restored list but is registered.
  auto known = registry.Connected(r.unknown);
  for (uint64_t cid : r.unknown) {
    bool registered = std::any_of(known.begin(), known.end(), [&](const auto& e) { return e.CID == cid; });
    if (!registered) unknown.push_back(std::to_string(cid));
  }
  logger.Info("compared the restored sessions with OpenVPN's client list", log::Int("restored", restored.size()),
              log::Int("disconnected_meanwhile", dropped));
  if (!unknown.empty()) {
    logger.Info(
        "clients connected to OpenVPN have no session in the registry (not signed in through lantora, "
        "or signed in while it was stopped); a revocation cannot end them",
        log::Strings("cids", unknown));
  }
}

// Bus, session store and replay cache work over one Redis client, one set of keys and one fault
// log. The reading and writing is left to RunBus and RunSessions.
Result<std::shared_ptr<Cluster>> Cluster::New(const log::Logger& logger, const config::Config& cfg, ClusterDeps deps) {
  auto client = platform::redis::Client::New(RedisClientOptions(cfg));
  if (!client) return Fail("storage.{}", client.error());
  auto cipher = crypto::Cipher::New(std::string(kSealLabel) + std::string(cfg.HTTP.Secret.Value()));
  if (!cipher) return Fail("create the shared store's cipher: {}", cipher.error());
  std::shared_ptr<Cluster> c(new Cluster());
  c->logger_ = logger;
  c->cfg_ = cfg;
  c->deps_ = std::move(deps);
  c->keys_ = cluster::Keys{cfg.Storage.Redis.KeyPrefix, cfg.Storage.NodeName()};
  c->faults_ = std::make_shared<cluster::FaultLog>(logger, c->deps_.metrics, client->Address());
  cluster::BusOptions bo;
  bo.keys = c->keys_;
  bo.cipher = *cipher;
  // A read waits at most half the time-out, so that it never times out.
  bo.block = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Storage.Redis.Timeout) / 2, 1ms);
  // A time-out of 3s gives 1500ms, cut to 1000ms here; one of 1ms gives 0, raised to 1ms above,
  // since a block time of 0 makes a Redis stream read wait without limit.
  bo.block = std::min<std::chrono::milliseconds>(bo.block, 1000ms);
  c->bus_ = std::make_shared<cluster::Bus>(logger, *client, bo, c->faults_);
  c->sessions_ = std::make_shared<cluster::SessionStore>(
      logger, *client,
      cluster::SessionStoreOptions{.keys = c->keys_, .cipher = *cipher, .clock = &Clock::Real(), .now = {}},
      c->faults_);
  c->replay_ = std::make_shared<cluster::RedisReplayCache>(*client, c->keys_, c->faults_);
  c->observers_ = std::make_shared<Observers>(c->sessions_, c->bus_, c->keys_.node, cfg.OpenVPN.EnforceUniqueUser);
  return c;
}

std::shared_ptr<ssf::Handler> Cluster::SSFHandler() const {
  return std::make_shared<SharingSSFHandler>(deps_.enforcer, bus_, keys_.node, cfg_.SSF.MaxAge);
}

std::shared_ptr<oauth2::backchannel::SessionRevoker> Cluster::LogoutRevoker() const {
  return std::make_shared<SharingLogoutRevoker>(deps_.enforcer, bus_, keys_.node);
}

// Calls the enforcer and the killer directly, not through the sharing classes above, so a notice
// from the bus is not shared again. A source label other than that of back-channel logout counts
// as SSF, while the log keeps the label received.
void Cluster::Apply(const Context& ctx, const cluster::Notice& n) {
  if (n.kind == cluster::Notice::Kind::Revoke) {
    const revocation::Source source = n.source == revocation::SourceLabel(revocation::Source::BackchannelLogout)
                                          ? revocation::Source::BackchannelLogout
                                          : revocation::Source::SSF;
    auto r = deps_.enforcer->Revoke(ctx, n.identity, source, n.issuedAt);
    log::Logger l = logger_.With({log::String("node", n.node), log::String("source", n.source),
                                  log::String("subject_sub", n.identity.Subject),
                                  log::String("subject_sid", n.identity.SessionID)});
    if (!r.status) {
      l.Warn("unable to apply a revocation of another daemon", log::Int("revoked", r.revoked),
             log::Err(r.status.error()));
      return;
    }
    l.Info("applied a revocation of another daemon", log::Int("revoked", r.revoked));
    return;
  }
  if (!cfg_.OpenVPN.EnforceUniqueUser) return;
  // With an admission at 12:00:05, a session authenticated at 12:00:03 is ended and one from
  // 12:00:07 stays. The times come from two daemons, so their clocks must agree. A failed kill is
  // logged and the loop goes on.
  for (const auto& e : deps_.registry->ConnectedByUsername(n.username)) {
    // A session begun here after that admission is the user's newest.
    if (e.AuthenticatedAt > n.admittedAt) continue;
    logger_.Info("terminate existing OpenVPN session", log::String("user_username", n.username),
                 log::Uint("existing_cid", e.CID), log::String("admitted_on", n.node));
    if (auto st = deps_.killer->KillClient(ctx, logger_, e.CID); !st) {
      logger_.Warn("failed to terminate existing OpenVPN sessions", log::Err(st.error(), "error"));
    }
  }
}

// Returns true at once if the restore is already done, and false if the time runs out first.
bool Cluster::WaitRestored(std::chrono::nanoseconds timeout) {
  platform::sync::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(mu_) { return restored_; });
}

Status Cluster::RunBus(const Context& ctx) {
  // The callback holds this, so the Cluster must outlive the call.
  return bus_->Run(ctx, [this](const Context& c, const cluster::Notice& n) { Apply(c, n); });
}

Status Cluster::RunSessions(const Context& ctx) {
  std::vector<cluster::StoredSession> restored;
  if (deps_.restore) {
    // A failed load is retried after 1s, 2s, 4s and so on up to kMaxRetry, rather than going on
    // with an empty registry. If the context ends meanwhile, the method returns success but
    // restored_ stays false, so waiters run into their time-out.
    std::chrono::nanoseconds retry = 1s;
    for (;;) {
      auto loaded = sessions_->Load(ctx);
      if (loaded) {
        restored = std::move(*loaded);
        break;
      }
      if (ctx.Done()) return {};
      (void)ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(retry));
      if (ctx.Done()) return {};
      retry = std::min<std::chrono::nanoseconds>(retry * 2, cluster::kMaxRetry);
    }
    std::vector<sessionregistry::Saved> saved;
    for (const auto& s : restored) saved.push_back(s.saved);
    deps_.registry->Restore(saved);
    logger_.Info("restored sessions from the shared Redis store", log::Int("sessions", saved.size()));
  }
  // Installed after Restore, so that the loaded sessions do not come back through Stored as
  // changes.
  deps_.registry->SetObserver(observers_);
  {
    // Set last, so that a released waiter finds the registry filled and observed. Without
    // deps_.restore this happens at once, with nothing loaded.
    platform::sync::MutexLock lock(mu_);
    restored_ = true;
    cv_.NotifyAll();
  }
  // The writer runs beside the comparison below, which may wait long for OpenVPN and itself
  // changes the registry.
  std::jthread writer([this, ctx] { (void)sessions_->Run(ctx); });
  bool connected = std::any_of(restored.begin(), restored.end(), [](const auto& s) { return s.saved.Entry.Connected; });
  if (connected && deps_.openvpn) ReconcileRestored(ctx, logger_, cfg_, *deps_.openvpn, *deps_.registry, restored);
  // Blocks until the store's Run returns; the observer is removed after that, so it stays in place
  // as long as the writer works.
  writer.join();
  deps_.registry->SetObserver(nullptr);
  return {};
}

}  // namespace lantora::daemon
