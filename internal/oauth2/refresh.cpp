// Silent re-authentication: the record stored after a browser login, its use
// when OpenVPN asks again, and its removal on disconnect and revocation.
#include "internal/oauth2/refresh_record.h"

#include "internal/oauth2/client.h"

namespace lantora::oauth2 {

namespace log = platform::log;
using sessionregistry::Identity;

namespace {

// The state's session state tells a renewal of an authenticated session,
// whose provider may well issue no new refresh token, from a first login.
log::Level noRefreshTokenLevel(const Error& err, std::string_view sessionState) {
  if (Is(err, providers::ErrNoRefreshToken()) &&
      (sessionState == "Authenticated" || sessionState == "AuthenticatedEmptyUser")) {
    return log::Level::Debug;
  }
  return log::Level::Warn;
}

Identity identityFromTokens(const types::Tokens& tokens, const types::UserInfo& user) {
  Identity id;
  if (const auto& claims = tokens.IDTokenClaims) {
    id.Issuer = claims->Issuer;
    id.Subject = claims->Subject;
    id.Email = !claims->EMail.empty() ? claims->EMail : user.Email;
    if (const auto* sid = claims->ClaimsMap.if_contains("sid"); sid != nullptr && sid->is_string()) {
      id.SessionID = std::string(sid->get_string());
    }
  } else {
    id.Email = user.Email;
  }
  return id;
}

}  // namespace

std::string Client::getRefreshClientID(const openvpn::connection::Client& client) const {
  if (conf_.OAuth2.Refresh.UseSessionID && !client.SessionID.empty()) return client.SessionID;
  return std::to_string(client.CID);
}

void Client::postCodeExchangeHandlerStoreRefreshToken(const Context& ctx, const Logger& logger,
                                                      const std::string& clientID, const types::Tokens& tokens,
                                                      const state::State& st, const Identity& identity,
                                                      const std::string& username,
                                                      const std::vector<std::string>& clientConfigNames) {
  if (!conf_.OAuth2.Refresh.Enabled) return;
  if (!conf_.OAuth2.Refresh.ValidateUser) {
    // Without client configuration the login passes the username in place of
    // names; it is no name, and an empty or unusual username would make the
    // record unreadable.
    static const std::vector<std::string> kNone;
    storeInternalRefreshToken(ctx, logger, clientID, identity, username,
                              conf_.OpenVPN.ClientConfig.Enabled ? clientConfigNames : kNone);
    return;
  }
  storeProviderRefreshToken(ctx, logger, clientID, tokens, st.SessionState, {identity, "", st.Nonce, {}});
}

void Client::storeProviderRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                       const types::Tokens& tokens, std::string_view sessionState,
                                       ProviderRefreshToken record) {
  auto refreshToken = provider_->GetRefreshToken(&tokens);
  if (!refreshToken) {
    const log::Level level = noRefreshTokenLevel(refreshToken.error(), sessionState);
    std::vector<log::Attr> attrs;
    if (level == log::Level::Warn && Is(refreshToken.error(), providers::ErrNoRefreshToken())) {
      // A first login without one: the provider's usual reasons.
      attrs.push_back(log::String("hint",
                                  "providers issue refresh tokens for the offline_access scope (oauth2.scopes), many "
                                  "only after their consent page (oauth2.authorize-params=prompt=consent); check "
                                  "that this client may get them at the provider"));
    }
    logger.Log(level, fmt::format("oauth2.refresh is enabled, but {}", refreshToken.error()), attrs);
  }
  if (!refreshToken || refreshToken->empty()) {
    logger.Warn("refresh token is empty");
    return;
  }
  record.RefreshToken = std::move(*refreshToken);
  auto value = EncodeProviderRefreshToken(record);
  if (!value) {
    logger.Warn(fmt::format("unable to marshal provider refresh token: {}", value.error()));
    return;
  }
  if (auto st = storage_->Set(ctx, clientID, *value); !st) {
    logger.Warn("unable to store refresh token", log::Err(st.error()));
    return;
  }
  logger.Debug("refresh token for non-interactive re-authentication stored");
}

void Client::storeInternalRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                       const Identity& identity, const std::string& username,
                                       const std::vector<std::string>& clientConfigNames) {
  auto value = EncodeInternalRefreshToken({identity, username, clientConfigNames});
  if (!value) {
    logger.Warn(fmt::format("unable to marshal internal refresh token: {}", value.error()));
    return;
  }
  if (auto st = storage_->Set(ctx, clientID, *value); !st) {
    logger.Warn(fmt::format("unable to store internal refresh token: {}", st.error()));
    return;
  }
  logger.Debug("internal token for non-interactive re-authentication stored");
}

Result<std::optional<std::string>> Client::loadRefreshToken(const Context& ctx, const Logger& logger,
                                                            const std::string& clientID) const {
  auto value = storage_->Get(ctx, clientID);
  if (!value) {
    if (Is(value.error(), tokenstorage::ErrNotExist())) {
      logger.Debug("no refresh token found for client " + clientID);
      return std::optional<std::string>();
    }
    return Fail("error from token store: {}", value.error());
  }
  if (value->empty()) {
    logger.Warn("stored refresh token is empty. This should not happen. Please report this issue.");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*value));
}

openvpn::RefreshOutcome Client::RefreshClientAuth(const Context& ctx, const Logger& logger,
                                                  const openvpn::connection::Client& client) {
  auto failed = [](Error err) { return openvpn::RefreshOutcome{{}, false, std::move(err)}; };
  const std::string clientID = getRefreshClientID(client);
  auto stored = loadRefreshToken(ctx, logger, clientID);
  if (!stored) return failed(stored.error());
  if (!*stored) return {};

  if (!conf_.OAuth2.Refresh.ValidateUser) {
    auto record = DecodeInternalRefreshToken(**stored);
    if (!record) return failed(record.error());
    if (conf_.OpenVPN.EnforceUniqueUser && record->Username.empty()) {
      logger.Info("stored internal token has no username; interactive authentication is required");
      return {};
    }
    logger.Info("successful non-interactive authentication via internal token");
    openvpn::RefreshResult result;
    result.Identity = std::move(record->Identity);
    result.User.Username = std::move(record->Username);
    result.ClientConfigNames = std::move(record->ClientConfigNames);
    return {std::move(result), true, std::nullopt};
  }

  auto record = DecodeProviderRefreshToken(**stored);
  if (!record) return failed(record.error());
  const std::string nonce = conf_.OAuth2.Nonce ? record->Nonce : std::string();
  logger.Info("initiate non-interactive authentication via refresh token");
  auto tokens = provider_->Refresh(ctx, *relyingParty_, record->RefreshToken, nonce);
  if (!tokens) return failed(Errorf("error from non-interactive authentication via refresh token: {}", tokens.error()));

  state::State st{client.IPAddr,
                  client.IPPort,
                  client.SessionState,
                  "",
                  {client.SessionID, client.CommonName, client.CID, client.KID, client.UsernameIsDefined}};
  auto user = validateRefreshedUser(ctx, logger, st, *tokens);
  if (!user) return failed(user.error());
  logger.Info("successful authenticate via refresh token");

  Identity identity = identityFromTokens(*tokens, *user).Merge(record->Identity);
  storeProviderRefreshToken(ctx, logger, clientID, *tokens, client.SessionState,
                            {identity, "", record->Nonce, record->ClientConfigNames});

  openvpn::RefreshResult result;
  result.Tokens = std::make_shared<const types::Tokens>(std::move(*tokens));
  result.Identity = std::move(identity);
  result.User = std::move(*user);
  result.ClientConfigNames = std::move(record->ClientConfigNames);
  return {std::move(result), true, std::nullopt};
}

Result<types::UserInfo> Client::validateRefreshedUser(const Context& ctx, const Logger& logger, const state::State& st,
                                                      const types::Tokens& tokens) {
  std::optional<types::UserInfo> given;
  if (conf_.OAuth2.UserInfo) {
    if (!tokens.IDTokenClaims) {
      return Fail("user info subject unavailable: {}", Error::New("id_token missing"));
    }
    auto info = relyingParty_->UserInfo(ctx, tokens.AccessToken, tokens.TokenType, tokens.IDTokenClaims->Subject);
    if (!info) {
      return Fail("error during UserInfo request (subject: {}, token type: {}): {}", tokens.IDTokenClaims->Subject,
                  tokens.TokenType, info.error());
    }
    auto decoded = userInfoFromClaims(info->Claims, conf_.OAuth2.GroupsClaim);
    if (!decoded) {
      return Fail("error during UserInfo request (subject: {}, token type: {}): {}", tokens.IDTokenClaims->Subject,
                  tokens.TokenType, decoded.error());
    }
    given = std::move(*decoded);
  }
  auto user = provider_->GetUser(ctx, logger, &tokens, given ? &*given : nullptr);
  if (!user) return Fail("error fetch user data: {}", user.error());
  auto username = cel_.resolveUsername(types::AuthMode::NonInteractive, &tokens, st, *user);
  if (!username) return Fail("error fetch user data: {}", username.error());
  if (username->empty()) warnEmptyUsername(logger, conf_, &tokens, *user);
  user->Username = std::move(*username);
  if (auto checked = provider_->CheckUser(ctx, st, *user, &tokens); !checked) {
    return Fail("error check user data: {}", checked.error());
  }
  if (auto checked = cel_.CheckIdentityCEL(types::AuthMode::NonInteractive, st, &tokens, *user); !checked) {
    return Fail("error cel validation: {}", checked.error());
  }
  return user;
}

void Client::ClientDisconnect(const Context& ctx, const Logger& logger, const openvpn::connection::Client& client) {
  AbandonDeviceAuthorization(client.CID);
  const auto& refresh = conf_.OAuth2.Refresh;
  if (sessions_) {
    std::chrono::nanoseconds grace{0};
    if (refresh.Enabled && refresh.UseSessionID) grace = refresh.Expires;
    if (sessions_->Disconnect(client.CID, grace).second) logger.Debug("client removed from the session registry");
  }
  // A record kept under the session ID outlives the connection: the session
  // may come back with a new client ID.
  if (!refresh.Enabled || refresh.UseSessionID) return;
  if (auto st = deleteRefreshToken(ctx, logger, std::to_string(client.CID)); !st) logger.Warn(st.error().Text());
}

Status Client::RevokeRefreshState(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry) {
  const auto& refresh = conf_.OAuth2.Refresh;
  if (!refresh.Enabled) return {};
  if (refresh.UseSessionID && !entry.OpenVPNSessionID.empty()) {
    return deleteRefreshToken(ctx, logger, entry.OpenVPNSessionID);
  }
  if (entry.Connected) return deleteRefreshToken(ctx, logger, std::to_string(entry.CID));
  return Fail("dormant session registry entry has no OpenVPN session ID");
}

Status Client::deleteRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID) {
  auto value = storage_->Get(ctx, clientID);
  if (!value) {
    if (Is(value.error(), tokenstorage::ErrNotExist())) {
      logger.Debug(fmt::format("error from token store: {}", value.error()));
      return {};
    }
    // Unreadable (for example sealed under an older secret): remove it anyway.
    if (auto del = storage_->Delete(ctx, clientID); !del) {
      return std::unexpected(Join({Errorf("error from token store: {}", value.error()), del.error()}));
    }
    logger.Warn(fmt::format("deleted unreadable refresh token: {}", value.error()));
    return {};
  }
  if (auto del = storage_->Delete(ctx, clientID); !del) {
    return Fail("error delete refresh token from storage: {}", del.error());
  }
  if (!conf_.OAuth2.Refresh.ValidateUser) return {};
  auto record = DecodeProviderRefreshToken(*value);
  if (!record) {
    logger.Warn(record.error().Text());
    return {};
  }
  // Without an endpoint there is nothing to call; start-up said so once.
  if (!hasRevocationEndpoint(*relyingParty_)) return {};
  logger.Debug("revoke refresh token");
  if (auto st = provider_->RevokeRefreshToken(ctx, *relyingParty_, record->RefreshToken); !st) {
    logger.Warn(st.error().Text());
  }
  return {};
}

}  // namespace lantora::oauth2
