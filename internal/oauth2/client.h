// The OAuth2 client: the daemon as an OpenID Connect relying party. It seals
// the login state for the OpenVPN side, answers the browser's start and
// callback requests, decides about the user and accepts or refuses the
// waiting VPN client through the management interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/cipher.h"
#include "internal/deny/reason.h"
#include "internal/httphandler/router.h"
#include "internal/oauth2/cel.h"
#include "internal/oauth2/metrics.h"
#include "internal/oauth2/providers/provider.h"
#include "internal/oauth2/refresh_record.h"
#include "internal/oauth2/request_gate.h"
#include "internal/oauth2/types/types.h"
#include "internal/openvpn/oauth2client.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/oidc/oidc.h"
#include "internal/platform/sync/mutex.h"
#include "internal/sessionregistry/registry.h"
#include "internal/state/state.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::oauth2 {

using httpserver::Request;
using httpserver::ResponseWriter;
using platform::log::Logger;

// The management side as the login needs it: accept or refuse a pending
// client (the OpenVPN management client implements it).
class OpenVPNManagementClient {
 public:
  virtual ~OpenVPNManagementClient() = default;
  // An error carrying a deny::Error names the reason to refuse with.
  // identity is who the login proved to be: one session per user is kept by it.
  virtual Status AcceptClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                              const std::string& username, const std::vector<std::string>& clientConfigNames,
                              const sessionregistry::Identity& identity) = 0;
  // Retry::Later tells the VPN client to try again after a back-off: the
  // identity provider or the network failed, not the user.
  virtual void DenyClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                          deny::Reason reason, deny::Retry retry) = 0;
};

using AuthorizeParams = std::vector<std::pair<std::string, std::string>>;

// The management client's settings the OAuth2 side acts on.
struct OpenVPNOptions {
  // How long a pending login may take (openvpn.auth-pending-timeout).
  std::chrono::nanoseconds authPendingTimeout{0};
  // The deadline of a decision sent from a login (openvpn.command-timeout).
  std::chrono::nanoseconds commandTimeout{0};
  // One session per user (openvpn.enforce-unique-user).
  bool enforceUniqueUser = false;
  // Per-user client configuration (openvpn.client-config.*).
  config::OpenVPNClientConfig clientConfig;
};
OpenVPNOptions OpenVPNOptionsFromConfig(const config::OpenVPN& conf);

// The cipher of login states, profile-selector tokens and every other token
// that comes back through a browser, valid for openvpn.auth-pending-timeout.
// Its key comes from http.secret; with the Redis back-end, where several
// daemons share that secret, from the secret and storage.node, so that a token
// one daemon issued (naming one of its own client IDs) opens at no other.
Result<std::shared_ptr<crypto::Cipher>> NewStateCipher(const config::Config& conf, crypto::NowFunc now = nullptr);

class Client final : public openvpn::OAuth2Client,
                     public httphandler::OAuth2Handlers,
                     public std::enable_shared_from_this<Client> {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  // Asks the provider for its endpoints, discovers the OpenID provider (or
  // takes the manual endpoints), and compiles the CEL programs.
  // The management client's settings come from openvpnOptions (conf's
  // OpenVPN section gives only the client-config expression to compile).
  static Result<std::shared_ptr<Client>> New(const Context& ctx, Logger logger, const config::Config& conf,
                                             OpenVPNOptions openvpnOptions, platform::httpclient::Client httpClient,
                                             std::shared_ptr<tokenstorage::Storage> storage,
                                             std::shared_ptr<const crypto::Cipher> stateCrypto,
                                             std::shared_ptr<const providers::Provider> provider,
                                             std::shared_ptr<OpenVPNManagementClient> openvpn);

  // Set once by the wiring before any traffic.
  void SetSessionRegistry(std::shared_ptr<sessionregistry::Registry> sessions) { sessions_ = std::move(sessions); }
  // Set once by the wiring before any traffic when metrics are enabled.
  void SetMetrics(std::shared_ptr<Metrics> metrics) { metrics_ = std::move(metrics); }
  // Tests fix the clock of the error IDs and registry entries.
  void SetNow(NowFunc now) { now_ = std::move(now); }
  // Tests shorten the time a callback may take (30 s).
  void SetCallbackTimeout(std::chrono::nanoseconds timeout) { callbackTimeout_ = timeout; }

  const platform::oidc::OAuthConfig& OAuthConfig() const { return relyingParty_->GetOAuthConfig(); }
  const platform::oidc::RelyingParty& RelyingParty() const { return *relyingParty_; }
  const AuthorizeParams& authorizeParams() const { return authorizeParams_; }

  // The extra parameters of one authorization request.
  AuthorizeParams requestAuthorizeParams(const state::State& st) const;

  // The client-credentials grant (the SSF receiver's token source).
  Result<platform::oidc::Tokens> ClientCredentialsToken(const Context& ctx, std::span<const std::string> scopes) const;

  // openvpn::OAuth2Client
  void ClientDisconnect(const Context& ctx, const Logger& logger, const openvpn::connection::Client& client) override;
  Result<std::string> EncryptState(const state::State& st) override;
  Result<std::string> ShortLoginHandle(const std::string& stateToken) override;
  openvpn::RefreshOutcome RefreshClientAuth(const Context& ctx, const Logger& logger,
                                            const openvpn::connection::Client& client) override;
  // The same through the request gate, one in flight per stored record: a
  // second event for the record waits for the first and shares its outcome
  // (the rotated refresh token is not presented again).
  void RefreshClientAuthAsync(const Context& ctx, const Logger& logger, const openvpn::connection::Client& client,
                              std::function<bool()> wanted, openvpn::OAuth2Client::RefreshDone done) override;
  // The bound on requests to the provider (oauth2.max-concurrent-requests).
  const RequestGate& requestGate() const { return *gate_; }
  void RegisterClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const sessionregistry::Identity& identity) override;
  Result<std::vector<std::string>> ResolveClientConfigNames(types::AuthMode mode, const state::State& st,
                                                            const types::Tokens* tokens,
                                                            const types::UserInfo& user) override;

  Result<openvpn::DeviceChallenge> StartDeviceAuthorization(const Context& ctx, const Logger& logger,
                                                            const openvpn::connection::Client& client) override;
  void DeviceChallengeAnswered(const Logger& logger, const openvpn::connection::Client& client) override;
  void AbandonDeviceAuthorization(uint64_t cid) override;
  // Diagnostics and tests: the sign-ins without a browser still pending, and
  // the poll interval of one.
  size_t pendingDeviceGrants() const;
  std::optional<std::chrono::seconds> deviceInterval(uint64_t cid) const;

  // Called by the revocation enforcer for each session it ends: deletes the
  // stored record (and revokes its provider refresh token).
  Status RevokeRefreshState(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry);
  // The same in two steps: deletes the stored record now and returns the
  // revocation of its provider refresh token, to run later (empty when there
  // is nothing to revoke), so that a slow provider holds up nothing.
  using ProviderRevocation = std::function<void(const Context&)>;
  Result<ProviderRevocation> DeleteRefreshState(const Context& ctx, const Logger& logger,
                                                const sessionregistry::Entry& entry);

  // Stores the record for silent re-authentication at the end of a browser
  // login (nothing unless oauth2.refresh.enabled); failures are only logged.
  void postCodeExchangeHandlerStoreRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                                const types::Tokens& tokens, const state::State& st,
                                                const sessionregistry::Identity& identity, const std::string& username,
                                                const std::vector<std::string>& clientConfigNames);

  Status CheckIdentityCEL(types::AuthMode mode, const state::State& st, const types::Tokens* tokens,
                          const types::UserInfo& user) const {
    return cel_.CheckIdentityCEL(mode, st, tokens, user);
  }

  // httphandler::OAuth2Handlers
  void OAuth2Start(ResponseWriter& w, const Request& r) override;
  void OAuth2Callback(ResponseWriter& w, const Request& r) override;
  // The callback without holding the calling thread while the provider is
  // asked: finish is called once the answer is written.
  void OAuth2CallbackAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) override;
  void OAuth2ProfileSubmit(ResponseWriter& w, const Request& r) override;
  // The POST of the confirmation page.
  void OAuth2Confirm(ResponseWriter& w, const Request& r) override;

  // Result pages.
  void writeHTTPError(ResponseWriter& w, const Logger& logger, int status, std::string_view title,
                      std::string_view message) const;
  void writeHTTPErrorWithLevel(ResponseWriter& w, const Logger& logger, int status, platform::log::Level level,
                               std::string_view title, std::string_view message) const;
  void writeHTTPSuccess(ResponseWriter& w, const Logger& logger) const;
  // The answer to a login link that is expired, damaged or unknown: 400.
  void writeInvalidLinkPage(ResponseWriter& w, const Logger& logger, std::string_view cause) const;
  // The page that names what a login authorises and asks to continue.
  void writeConfirmationPage(ResponseWriter& w, const Logger& logger, std::string_view commonName,
                             std::string_view address, std::string_view requestedAt, std::string_view rawState,
                             std::string_view value) const;
  void denyClient(const Context& ctx, ResponseWriter& w, const Logger& logger, deny::Reason reason,
                  std::string_view errorType, const state::ClientIdentifier& client, std::string_view message,
                  deny::Retry retry = deny::Retry::No) const;
  void httpErrorHandler(const Context& ctx, ResponseWriter& w, int status, std::string_view errorType,
                        std::string_view description, std::string_view rawState,
                        deny::Retry retry = deny::Retry::No) const;

 private:
  struct LoginContext;
  struct CallbackCall;
  void finishCallback(CallbackCall& call, ResponseWriter& w);
  struct denialError {  // NOLINT(readability-identifier-naming): kept under its established name
    Error err;
    std::string errorType;
    deny::Reason reason;
  };

  Client() = default;

  // Single-use decisions (login_links.cpp). A state is decided once a
  // client-auth or client-deny went out for it; claimDecision marks it and
  // is false when another request already did.
  bool stateDecided(const Context& ctx, const Logger& logger, std::string_view rawState) const;
  bool claimDecision(const Context& ctx, const Logger& logger, std::string_view rawState, const state::State& st) const;

  // The start of a login: the checks before anything is shown (false when
  // they answered), the confirmation page, and the redirect to the provider.
  bool admitStart(ResponseWriter& w, const Request& r, const Logger& logger, const std::string& raw,
                  const state::State& st);
  bool needsConfirmation(const Request& r, const state::State& st) const;
  // A link of this daemon's that redirects to a provider's verification URL
  // too long for a VPN client's challenge line, and what its handle names.
  Result<std::string> deviceLink(std::string_view target);
  Result<std::string> resolveDeviceLink(const Context& ctx, std::string_view handle) const;
  // The sealed state a short login link's handle stands for.
  Result<std::string> resolveLoginHandle(const Context& ctx, std::string_view handle) const;
  void askConfirmation(const Context& ctx, ResponseWriter& w, const Request& r, const Logger& logger,
                       const std::string& rawState, const state::State& st,
                       std::chrono::system_clock::time_point issued);
  void authorize(ResponseWriter& w, const Request& r, const Logger& logger, const std::string& raw,
                 const state::State& st, int status);

  // Callbacks of one state that may run at once: a state decides once, so a
  // second one in flight could only wait for a slow peer and hold a thread.
  static constexpr size_t kMaxCallbacksPerState = 1;
  struct InFlight {
    platform::sync::Mutex mu;                                                  // guards callbacks
    std::unordered_map<std::string, size_t> callbacks LANTORA_GUARDED_BY(mu);  // by stateKey
  };
  // Holds one place of a state's callbacks until it goes.
  class CallbackSlot {
   public:
    CallbackSlot(std::shared_ptr<InFlight> counts, std::string key)
        : counts_(std::move(counts)), key_(std::move(key)) {}
    CallbackSlot(CallbackSlot&& other) noexcept = default;
    CallbackSlot& operator=(CallbackSlot&&) = delete;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;
    ~CallbackSlot();

   private:
    std::shared_ptr<InFlight> counts_;
    std::string key_;
  };
  // None when the state has as many callbacks in flight as it may.
  std::optional<CallbackSlot> enterCallback(std::string_view rawState);

  // A decision is sent with a context of its own, bounded by
  // openvpn.command-timeout: the request's may have ended already.
  std::pair<Context, CancelFunc> decisionContext() const;

  Logger createSessionLogger(const state::State& st) const;
  Logger createSessionLoggerWithState(const state::State& st) const;
  std::string getClientID(const state::State& st) const;

  std::string getRefreshClientID(const openvpn::connection::Client& client) const;
  // With `over`, the record is written only while the stored one is still
  // that version (also when nothing new is written): ErrChanged otherwise,
  // every other failure is logged.
  Status storeProviderRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                   const types::Tokens& tokens, std::string_view sessionState,
                                   ProviderRefreshToken record, std::optional<uint64_t> over = std::nullopt);
  void storeInternalRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                 const sessionregistry::Identity& identity, const std::string& username,
                                 const std::vector<std::string>& clientConfigNames);
  // The stored value; none when nothing (usable) is stored.
  Result<std::optional<tokenstorage::Versioned>> loadRefreshToken(const Context& ctx, const Logger& logger,
                                                                  const std::string& clientID) const;
  Result<types::UserInfo> validateRefreshedUser(const Context& ctx, const Logger& logger, const state::State& st,
                                                const types::Tokens& tokens);
  Status deleteRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID);
  // Deletes the record under clientID; returns the revocation of its
  // provider refresh token (empty when there is none to revoke).
  Result<ProviderRevocation> removeRefreshRecord(const Context& ctx, const Logger& logger, const std::string& clientID);

  // What decides after the tokens, for a browser login (w set: its result
  // page is written) and for one without a browser (w null).
  void pipeline(const Context& ctx, ResponseWriter* w, LoginContext& login);
  // denyClient, or without a browser the denial and its log line alone.
  void decide(const Context& ctx, ResponseWriter* w, const Logger& logger, deny::Reason reason,
              std::string_view errorType, const state::ClientIdentifier& client, std::string_view message,
              deny::Retry retry = deny::Retry::No) const;
  std::optional<denialError> fetchUser(const Context& ctx, LoginContext& login, const types::UserInfo* userInfo);
  std::optional<denialError> validateInteractiveUser(const Context& ctx, LoginContext& login);
  void acceptOAuth2Client(const Context& ctx, ResponseWriter* w, LoginContext& login,
                          const std::vector<std::string>& names);
  Logger withCELPosition(const Logger& logger, const Error& err) const;

  // The profile page of the user-selector strategy (profile_selector.cpp).
  struct ProfileSelection {
    std::string client_id;
    std::string encrypted_state;
    sessionregistry::Identity identity;
    std::string username;
    std::vector<std::string> names;
  };
  // True when the page (or a denial) answered the browser; false when the
  // login is accepted with the names as they are (fewer than two).
  bool handleClientConfigSelector(const Context& ctx, ResponseWriter& w, const std::vector<std::string>& names,
                                  LoginContext& login);
  std::optional<denialError> renderClientConfigProfileSelector(const Context& ctx, ResponseWriter& w,
                                                               const Logger& logger, const ProfileSelection& selection);
  void storeSelectedProfileRefreshState(const Context& ctx, const Logger& logger, const std::string& clientID,
                                        const state::State& st, const sessionregistry::Identity& identity,
                                        const std::string& username, const std::string& profile);

  // Sign-in without a browser (device.cpp): the pending grants, polled by
  // threads of their own, and the end of one.
  struct DeviceGrant;
  struct DeviceGrants;
  struct DeviceGrantsDeleter {
    void operator()(DeviceGrants* g) const;
  };
  static DeviceGrants* newDeviceGrants();
  void pollDeviceGrants(std::stop_token stop);
  void finishDeviceGrant(const DeviceGrant& g, Result<platform::oidc::Tokens> tokens);
  // The tokens of a grant through the login's pipeline (handlers.cpp).
  void deviceLogin(const Context& ctx, const Logger& logger, const state::State& st, platform::oidc::Tokens tokens);

  std::shared_ptr<const platform::oidc::RelyingParty> relyingParty_;
  std::shared_ptr<OpenVPNManagementClient> openvpn_;
  std::shared_ptr<tokenstorage::Storage> storage_;
  // Where login links keep what they need beyond the state: storage_, or a
  // store of this client's own when none was given.
  std::shared_ptr<tokenstorage::Storage> linkStorage_;
  std::shared_ptr<const providers::Provider> provider_;
  CELPrograms cel_;
  Logger logger_;
  std::shared_ptr<const crypto::Cipher> stateCrypto_;
  std::shared_ptr<sessionregistry::Registry> sessions_;
  std::shared_ptr<Metrics> metrics_;
  config::Config conf_;
  OpenVPNOptions openvpnOptions_;
  AuthorizeParams authorizeParams_;
  NowFunc now_ = [] { return std::chrono::system_clock::now(); };
  std::chrono::nanoseconds callbackTimeout_ = std::chrono::seconds(30);
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
  std::string deviceAuthURL_;
  // The silent re-authentications in flight, by record key.
  struct RefreshFlight;
  struct RefreshFlights;
  std::shared_ptr<RefreshFlights> refreshFlights_;
  static std::shared_ptr<RefreshFlights> newRefreshFlights();
  void finishRefreshFlight(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                           const openvpn::RefreshOutcome& out);
  // Last: its pollers use the members above and end before they go.
  std::unique_ptr<DeviceGrants, DeviceGrantsDeleter> deviceGrants_;
  // After the pollers: its threads run requests over everything above.
  std::unique_ptr<RequestGate> gate_;
};

// userInfoFromClaims decodes a user-info answer ("sub", "email",
// "preferred_username", the groups claim named by oauth2.groups-claim,
// "roles"); groups and roles as providers::ListClaim reads them.
Result<types::UserInfo> userInfoFromClaims(const boost::json::object& claims, std::string_view groupsClaim);

// Whether the provider publishes a revocation endpoint (manual endpoints:
// none).
bool hasRevocationEndpoint(const platform::oidc::RelyingParty& rp);
// Tells the operator that oauth2.openvpn-username gave an empty username,
// with the expression and the names of what the provider sent.
void warnEmptyUsername(const Logger& logger, const config::Config& conf, const types::Tokens* tokens,
                       const types::UserInfo& user);

// validateClientConfigNames refuses empty names, names whose file would
// leave the configuration directory, and names unsafe in a page.
Result<std::vector<std::string>> validateClientConfigNames(std::vector<std::string> names);
bool clientConfigNameUnsafe(std::string_view name);

// The OIDC identity of a login's session: issuer, subject, "sid" (when a
// string) and e-mail from the ID token, else the user's e-mail alone.
sessionregistry::Identity sessionIdentity(const types::Tokens& tokens, const types::UserInfo& user);

}  // namespace lantora::oauth2
