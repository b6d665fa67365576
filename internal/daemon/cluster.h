// With storage.backend redis, the parts of one run that the daemons sharing
// the store need: revocations and admissions passed through the shared
// stream, the shared replay cache, and this daemon's sessions saved as they
// change and restored (and compared with OpenVPN's client list) at start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/cluster/cluster.h"
#include "internal/config/config.h"
#include "internal/oauth2/backchannel/logout.h"
#include "internal/openvpn/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"
#include "internal/revocation/enforcer.h"
#include "internal/sessionregistry/registry.h"
#include "internal/ssf/receiver.h"

namespace lantora::daemon {

// The time-to-live of a dormant entry, as the disconnect of a client gives it.
std::chrono::nanoseconds DormantTTL(const config::Config& cfg);

// Restored sessions compared with OpenVPN's client list once the management
// interface is ready: the entries of clients that are gone become dormant
// (or go), clients that no entry knows are logged once.
void ReconcileRestored(const Context& ctx, const platform::log::Logger& logger, const config::Config& cfg,
                       openvpn::Client& openvpn, sessionregistry::Registry& registry,
                       std::span<const cluster::StoredSession> restored);

struct ClusterDeps {
  std::shared_ptr<sessionregistry::Registry> registry;
  std::shared_ptr<revocation::Enforcer> enforcer;
  std::shared_ptr<revocation::SessionKiller> killer;
  std::shared_ptr<openvpn::Client> openvpn;
  std::shared_ptr<cluster::StoreMetrics> metrics;  // may be null
  // The first run of the process restores the saved sessions; later runs
  // (after a reload) have them in the registry already.
  bool restore = true;
};

class Cluster {
 public:
  static Result<std::shared_ptr<Cluster>> New(const platform::log::Logger& logger, const config::Config& cfg,
                                              ClusterDeps deps);

  // The SSF handler of the receiver: applies each event here and shares it.
  std::shared_ptr<ssf::Handler> SSFHandler() const;
  // The back-channel logout's revoker: ends the sessions here and shares it.
  std::shared_ptr<oauth2::backchannel::SessionRevoker> LogoutRevoker() const;
  std::shared_ptr<replay::Cache> Replay() const { return replay_; }

  // The services: reading the stream, and saving the sessions.
  Status RunBus(const Context& ctx);
  Status RunSessions(const Context& ctx);

  // A notice of another daemon, applied here.
  void Apply(const Context& ctx, const cluster::Notice& notice);

  // For tests and an orderly start: waits until the stream is read, and
  // until the saved sessions are back in the registry.
  bool WaitReading(std::chrono::nanoseconds timeout) { return bus_->WaitReading(timeout); }
  bool WaitRestored(std::chrono::nanoseconds timeout);

  class Observers;

 private:
  Cluster() = default;

  platform::log::Logger logger_;
  config::Config cfg_;
  ClusterDeps deps_;
  cluster::Keys keys_;
  std::shared_ptr<cluster::FaultLog> faults_;
  std::shared_ptr<cluster::Bus> bus_;
  std::shared_ptr<cluster::SessionStore> sessions_;
  std::shared_ptr<cluster::RedisReplayCache> replay_;
  std::shared_ptr<Observers> observers_;
  platform::sync::Mutex mu_;    // guards restored_
  platform::sync::CondVar cv_;  // restored_ became true
  bool restored_ LANTORA_GUARDED_BY(mu_) = false;
};

}  // namespace lantora::daemon
