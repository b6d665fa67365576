// What the management client needs from the OAuth2 side, as an interface so
// that the two packages stay apart and tests can use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/openvpn/connection/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/sessionregistry/registry.h"
#include "internal/state/state.h"

namespace lantora::oauth2 {
// The token set of one code exchange or refresh; owned by the OAuth2 side and
// only handed back to it from here.
struct TokenSet;
}  // namespace lantora::oauth2

namespace lantora::openvpn {

enum class AuthMode { Interactive, NonInteractive };

// The normalised user, as far as the management client looks at it.
struct UserInfo {
  std::string Subject;
  std::string Email;
  std::string PreferredUsername;
  std::string Username;
  std::optional<std::vector<std::string>> Groups;
  std::optional<std::vector<std::string>> Roles;
};

// The outcome of a silent re-authentication.
struct RefreshResult {
  std::shared_ptr<const oauth2::TokenSet> Tokens;  // absent for internal records
  sessionregistry::Identity Identity;
  UserInfo User;
  std::vector<std::string> ClientConfigNames;
};

struct RefreshOutcome {
  RefreshResult result;
  bool ok = false;
  std::optional<Error> err;
};

class OAuth2Client {
 public:
  virtual ~OAuth2Client() = default;
  virtual void ClientDisconnect(const Context& ctx, const platform::log::Logger& logger,
                                const connection::Client& client) = 0;
  virtual Result<std::string> EncryptState(const state::State& state) = 0;
  // ok false without an error: no usable record, the interactive login runs.
  virtual RefreshOutcome RefreshClientAuth(const Context& ctx, const platform::log::Logger& logger,
                                           const connection::Client& client) = 0;
  virtual void RegisterClient(const Context& ctx, const platform::log::Logger& logger,
                              const state::ClientIdentifier& client, const std::string& username,
                              const sessionregistry::Identity& identity) = 0;
  virtual Result<std::vector<std::string>> ResolveClientConfigNames(AuthMode mode, const state::State& state,
                                                                    const oauth2::TokenSet* tokens,
                                                                    const UserInfo& user) = 0;
};

}  // namespace lantora::openvpn
