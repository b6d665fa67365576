// The SSF receiver of one run: discovery of the transmitter, the verifier of
// its event tokens and the poll receiver, and the service that runs it (or,
// after a configuration reload, keeps trying to set it up).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/config/config.h"
#include "internal/oauth2/client.h"
#include "internal/openvpn/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/revocation/enforcer.h"
#include "internal/sessionregistry/registry.h"
#include "internal/ssf/receiver.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::daemon {

// The client-credentials grant of oauth2.client (the oauth2 client's
// ClientCredentialsToken).
using ClientCredentials =
    std::function<Result<platform::oidc::Tokens>(const Context& ctx, std::span<const std::string> scopes)>;

// What every set-up of the receiver needs besides the configuration.
struct SSFDeps {
  platform::httpclient::Client client{nullptr};
  std::shared_ptr<ssf::Handler> handler;
  std::shared_ptr<ssf::Metrics> metrics;  // may be null
  ClientCredentials credentials;
  // Counts a failed set-up after a reload as a failed poll; may be empty.
  std::function<void()> setupFailed;
  // The clock of the receiver's waits (tests move it); null: the real one.
  const Clock* clock = nullptr;
  // Where applied events are remembered across reloads; null: in memory,
  // for one receiver.
  std::shared_ptr<tokenstorage::Storage> storage;
  // The replay cache shared with the other daemons; takes the place of one
  // in storage.
  std::shared_ptr<replay::Cache> replay;
};

// The bearer tokens for the transmitter: ssf.poll.token when set, else
// tokens of the client-credentials grant with ssf.poll.scopes, cached.
std::shared_ptr<ssf::TokenSource> ssfTokenSource(const config::Config& cfg, const ClientCredentials& credentials);

// Discovers the transmitter and builds the verifier and the receiver.
// Errors: "discover SSF transmitter %s: %w".
Result<std::shared_ptr<ssf::Receiver>> NewSSFReceiver(const Context& ctx, const platform::log::Logger& logger,
                                                      const config::Config& cfg, const SSFDeps& deps);

// The service after a reload: sets the receiver up in the background,
// retrying from ssf.poll.interval on, doubling up to 5 min, until it works or
// the context ends; then runs it.
std::function<Status(const Context&)> retryingSSFService(platform::log::Logger logger, config::Config cfg,
                                                         SSFDeps deps);

// The SSF service of one run with its enforcer: deps.handler when set, else
// one revoking through registry, refreshState and killer. On the first run the receiver is set up now and a
// failure is returned; after a reload the service sets it up in the
// background (retryingSSFService).
Result<std::function<Status(const Context&)>> newSSFService(
    const Context& ctx, const platform::log::Logger& logger, const config::Config& cfg, SSFDeps deps,
    std::shared_ptr<sessionregistry::Registry> registry, std::shared_ptr<revocation::RefreshStateRevoker> refreshState,
    std::shared_ptr<revocation::SessionKiller> killer, std::shared_ptr<revocation::Metrics> revocationMetrics,
    bool reloaded);

// The management client as the enforcer's session killer.
class OpenVPNSessionKiller final : public revocation::SessionKiller {
 public:
  explicit OpenVPNSessionKiller(std::shared_ptr<openvpn::Client> client) : client_(std::move(client)) {}
  Status KillClient(const Context& ctx, const platform::log::Logger& logger, uint64_t cid) override {
    return client_->KillClient(ctx, logger, cid);
  }

 private:
  std::shared_ptr<openvpn::Client> client_;
};

// The oauth2 client as the enforcer's refresh-state revoker.
class OAuth2RefreshStateRevoker final : public revocation::RefreshStateRevoker {
 public:
  explicit OAuth2RefreshStateRevoker(std::shared_ptr<oauth2::Client> client) : client_(std::move(client)) {}
  Status RevokeRefreshState(const Context& ctx, const platform::log::Logger& logger,
                            const sessionregistry::Entry& entry) override {
    return client_->RevokeRefreshState(ctx, logger, entry);
  }
  Result<ProviderRevocation> DeleteRefreshState(const Context& ctx, const platform::log::Logger& logger,
                                                const sessionregistry::Entry& entry) override {
    return client_->DeleteRefreshState(ctx, logger, entry);
  }

 private:
  std::shared_ptr<oauth2::Client> client_;
};

}  // namespace lantora::daemon
