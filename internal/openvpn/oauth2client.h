// What the management client needs from the OAuth2 side, as an interface so
// that the two packages stay apart and tests can use a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/oauth2/types/types.h"
#include "internal/openvpn/connection/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/sessionregistry/registry.h"
#include "internal/state/state.h"

namespace lantora::openvpn {

// The OAuth2 side's own records, used as they are so that it implements this
// interface without conversions.
using AuthMode = oauth2::types::AuthMode;
using UserInfo = oauth2::types::UserInfo;

// The outcome of a silent re-authentication.
struct RefreshResult {
  std::shared_ptr<const oauth2::types::Tokens> Tokens;  // absent for internal records
  sessionregistry::Identity Identity;
  UserInfo User;
  std::vector<std::string> ClientConfigNames;
};

// Its outcome: a failure, no result (the client signs in through the browser
// instead), or the result to admit the client with.
using RefreshOutcome = Result<std::optional<RefreshResult>>;

// What a client that signs in without a browser is shown: a text for its
// CR_TEXT challenge and how long OpenVPN is to wait.
struct DeviceChallenge {
  std::string text;
  std::chrono::nanoseconds timeout{0};
};

class OAuth2Client {
 public:
  virtual ~OAuth2Client() = default;
  virtual void ClientDisconnect(const Context& ctx, const platform::log::Logger& logger,
                                const connection::Client& client) = 0;
  virtual Result<std::string> EncryptState(const state::State& state) = 0;
  // A handle of config::kLoginHandleLength characters that stands for the
  // sealed state in the short login link, for as long as the state lives.
  virtual Result<std::string> ShortLoginHandle(const std::string& stateToken) {
    (void)stateToken;
    return std::unexpected(Error::New("short login links are not supported"));
  }
  // Starts the sign-in of a client without a browser (the device
  // authorization grant) and returns its challenge; the login then decides
  // (client-auth or client-deny) on its own. A client whose grant is still
  // pending gets that one's challenge again, for its new key. An error:
  // nothing started, the caller denies.
  virtual Result<DeviceChallenge> StartDeviceAuthorization(const Context& ctx, const platform::log::Logger& logger,
                                                           const connection::Client& client) {
    (void)ctx, (void)logger, (void)client;
    return std::unexpected(Error::New("sign-in without a browser is not supported"));
  }
  // The client answered its challenge (CR_RESPONSE): its grant polls now.
  virtual void DeviceChallengeAnswered(const platform::log::Logger& logger, const connection::Client& client) {
    (void)logger, (void)client;
  }
  // The challenge could not be sent: the grant of this client ends.
  virtual void AbandonDeviceAuthorization(uint64_t cid) { (void)cid; }
  // ok false without an error: no usable record, the interactive login runs.
  virtual RefreshOutcome RefreshClientAuth(const Context& ctx, const platform::log::Logger& logger,
                                           const connection::Client& client) = 0;
  // RefreshClientAuth without holding the caller's thread while the
  // provider answers: done gets the outcome, on some other thread or (when
  // nothing had to be asked) at once. While the request waits for its turn,
  // wanted is asked whether the event still matters; false ends it with an
  // error and no request. The default runs RefreshClientAuth in place.
  using RefreshDone = std::function<void(RefreshOutcome)>;
  virtual void RefreshClientAuthAsync(const Context& ctx, const platform::log::Logger& logger,
                                      const connection::Client& client, std::function<bool()> wanted,
                                      RefreshDone done) {
    (void)wanted;
    done(RefreshClientAuth(ctx, logger, client));
  }
  virtual void RegisterClient(const Context& ctx, const platform::log::Logger& logger,
                              const state::ClientIdentifier& client, const std::string& username,
                              const sessionregistry::Identity& identity) = 0;
  virtual Result<std::vector<std::string>> ResolveClientConfigNames(AuthMode mode, const state::State& state,
                                                                    const oauth2::types::Tokens* tokens,
                                                                    const UserInfo& user) = 0;
};

}  // namespace lantora::openvpn
