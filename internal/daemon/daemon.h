// Builds the components of one run from the validated configuration and runs
// the long-lived ones as services under one Runtime.
#pragma once

#include <memory>
#include <string>

#include "internal/cluster/cluster.h"
#include "internal/config/config.h"
#include "internal/daemon/runtime.h"
#include "internal/platform/sync/mutex.h"
#include "internal/sessionregistry/registry.h"
#include "internal/tokenstorage/file.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::openvpn {
class Client;
struct KeptConnection;
}  // namespace lantora::openvpn

namespace lantora::daemon {

// Carries the management connection from a run that a configuration reload
// stops to the next run, so that what OpenVPN sends in between (it sends a
// client event once, to whoever is attached) reaches the next run. The next
// run takes it over only when it connects to the same address with the same
// password; otherwise it is closed and the next run dials anew.
// Thread safety: every member may be called from any thread.
class ManagementCarry {
 public:
  ManagementCarry();
  ~ManagementCarry();
  // The running run keeps its connection when it stops.
  void KeepOnStop();

  // For New: the run's client, and the connection it leaves behind.
  void Attach(std::shared_ptr<openvpn::Client> client);
  void Put(std::unique_ptr<openvpn::KeptConnection> kept, const config::Config& cfg);
  // The kept connection when cfg connects as it did, else none (and the
  // kept one is closed).
  std::unique_ptr<openvpn::KeptConnection> Take(const config::Config& cfg);
  // The sessions restored from storage.memory.file at start, for the first
  // run to compare with OpenVPN's client list.
  void PutRestored(std::vector<cluster::StoredSession> restored);
  std::vector<cluster::StoredSession> TakeRestored();

 private:
  platform::sync::Mutex mu_;
  std::weak_ptr<openvpn::Client> current_ LANTORA_GUARDED_BY(mu_);
  std::unique_ptr<openvpn::KeptConnection> kept_ LANTORA_GUARDED_BY(mu_);
  std::string addr_ LANTORA_GUARDED_BY(mu_);
  std::string password_ LANTORA_GUARDED_BY(mu_);
  std::vector<cluster::StoredSession> restored_ LANTORA_GUARDED_BY(mu_);
};

// The session registry's part of storage.memory.file: its entries, saved on
// every write of the file; at start they go back into the registry and to
// carry (PutRestored).
tokenstorage::FileSection RegistryFileSection(std::shared_ptr<sessionregistry::Registry> registry,
                                              std::shared_ptr<ManagementCarry> carry);

// New builds every component of one run in order. reloaded is true for the
// runs after a configuration reload. carry, when given, hands the management
// connection from run to run.
Result<std::unique_ptr<Runtime>> New(const Context& ctx, const platform::log::Logger& logger, const config::Config& cfg,
                                     std::shared_ptr<tokenstorage::Storage> storage,
                                     std::shared_ptr<sessionregistry::Registry> registry, bool reloaded,
                                     std::shared_ptr<ManagementCarry> carry = nullptr);

}  // namespace lantora::daemon
