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
  // Both conditions must hold for the quiet level: another kind of error is still a warning during
  // a renewal, and so is a missing token at a first login.
  if (Is(err, providers::ErrNoRefreshToken()) &&
      (sessionState == "Authenticated" || sessionState == "AuthenticatedEmptyUser")) {
    return log::Level::Debug;
  }
  return log::Level::Warn;
}

// The refreshed ID token's nonce as oauth2.refresh-nonce says, against the
// login's (empty for a record stored without one): auto takes the login's or
// none, empty only none, equal only the login's.
Status checkRefreshedNonce(config::types::OAuth2RefreshNonce mode, const std::string& stored,
                           const types::Tokens& tokens) {
  if (!tokens.IDTokenClaims) return {};  // plain OAuth 2.0: no ID token
  const std::string& got = tokens.IDTokenClaims->Nonce;
  // Starts as a refusal, so a mode that matches no case below is rejected.
  bool ok = false;
  switch (mode) {
    case config::types::OAuth2RefreshNonce::Auto:
      // With "n1" stored, "n1" and an absent nonce pass and "n2" fails. With nothing stored, only
      // an absent nonce passes.
      ok = got.empty() || got == stored;
      break;
    case config::types::OAuth2RefreshNonce::Empty:
      ok = got.empty();
      break;
    case config::types::OAuth2RefreshNonce::Equal:
      ok = got == stored;
      break;
  }
  if (ok) return {};
  return Fail("{}: the refreshed ID token's nonce is not the one oauth2.refresh-nonce={} expects",
              platform::oidc::ErrNonceMismatch(), config::types::String(mode));
}

}  // namespace

// Gives the storage key of a client's refresh record. With session IDs enabled but none reported,
// client 7 falls back to the key "7". ClientDisconnect and DeleteRefreshState build their keys
// themselves, so a change to this rule must be made there too, or records are left behind.
std::string Client::getRefreshClientID(const openvpn::connection::Client& client) const {
  if (conf_.OAuth2.Refresh.UseSessionID && !client.SessionID.empty()) return client.SessionID;
  return std::to_string(client.CID);
}

void Client::postCodeExchangeHandlerStoreRefreshToken(const Context& ctx, const Logger& logger,
                                                      const std::string& clientID, const types::Tokens& tokens,
                                                      const state::State& st, const Identity& identity,
                                                      const std::string& username,
                                                      const std::vector<std::string>& clientConfigNames) {
  // Which kind of record is written depends on ValidateUser, and the readers below choose their
  // decoder by the same setting, not by looking at the record.
  if (!conf_.OAuth2.Refresh.Enabled) return;
  if (!conf_.OAuth2.Refresh.ValidateUser) {
    // Without client configuration the login passes the username in place of
    // names; it is no name, and an empty or unusual username would make the
    // record unreadable.
    static const std::vector<std::string> kNone;
    storeInternalRefreshToken(ctx, logger, clientID, identity, username,
                              openvpnOptions_.clientConfig.Enabled ? clientConfigNames : kNone);
    return;
  }
  (void)storeProviderRefreshToken(ctx, logger, clientID, tokens, st.SessionState,
                                  {identity, "", st.Nonce, {}});  // unconditional: failures are logged
}

// Encodes and stores the provider's refresh token. With over set, the write succeeds only on the
// version that the caller read, and an error tells the caller that this record is gone or
// replaced. Other failures are logged and leave the previous record in place, so that a login or
// renewal does not fail just because no new token could be saved.
Status Client::storeProviderRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID,
                                         const types::Tokens& tokens, std::string_view sessionState,
                                         ProviderRefreshToken record, std::optional<uint64_t> over) {
  // Nothing new to write: the record read must still be there all the same.
  auto unchanged = [&]() -> Status {
    if (!over) return {};
    auto now = storage_->GetVersioned(ctx, clientID);
    // A read that fails for any reason counts as a change, so an unreachable store refuses the
    // client instead of admitting it on an unconfirmed record.
    if (!now || now->Version != *over) return Fail(tokenstorage::ErrChanged());
    return {};
  };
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
  // A provider may answer a renewal without a new refresh token. The stored record then stays as
  // it is, with its earlier token, provided that it is still there.
  if (!refreshToken || refreshToken->empty()) {
    logger.Warn("refresh token is empty");
    return unchanged();
  }
  record.RefreshToken = std::move(*refreshToken);
  auto value = EncodeProviderRefreshToken(record);
  if (!value) {
    logger.Warn(fmt::format("unable to marshal provider refresh token: {}", value.error()));
    return unchanged();
  }
  // Comparing and writing must be one operation of the store: with a separate check before a plain
  // Set, a deletion between the two would be undone by the write.
  auto st = over ? storage_->SetIfVersion(ctx, clientID, *value, *over) : storage_->Set(ctx, clientID, *value);
  if (!st) {
    // A changed record is passed up instead of being logged as a storage problem, because
    // RefreshClientAuth must refuse the client on it.
    if (Is(st.error(), tokenstorage::ErrChanged())) return st;
    logger.Warn("unable to store refresh token", log::Err(st.error()));
    return unchanged();
  }
  logger.Debug("refresh token for non-interactive re-authentication stored");
  return {};
}

// Stores a record without any provider token: the identity, username and configuration names are
// all that a later renewal gets. Failures are only logged, so the login that led here still
// stands.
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

// Tells three outcomes apart: an error when the store fails, nullopt when there is no usable
// record, and otherwise the value with its version. The version must travel along, since the later
// conditional write depends on it.
Result<std::optional<tokenstorage::Versioned>> Client::loadRefreshToken(const Context& ctx, const Logger& logger,
                                                                        const std::string& clientID) const {
  auto value = storage_->GetVersioned(ctx, clientID);
  if (!value) {
    if (Is(value.error(), tokenstorage::ErrNotExist())) {
      logger.Debug("no refresh token found for client " + clientID);
      return std::optional<tokenstorage::Versioned>();
    }
    return Fail("error from token store: {}", value.error());
  }
  if (value->Value.empty()) {
    logger.Warn("stored refresh token is empty. This should not happen. Please report this issue.");
    return std::optional<tokenstorage::Versioned>();
  }
  return std::optional<tokenstorage::Versioned>(std::move(*value));
}

// Tries to authenticate a client from its stored record. An empty outcome means there is nothing
// to use and an interactive login is needed; an error means the attempt failed. An internal record
// is accepted as it stands, while a provider record is exchanged for new tokens, whose nonce and
// user are then checked before the record is rewritten and the client admitted.
openvpn::RefreshOutcome Client::RefreshClientAuth(const Context& ctx, const Logger& logger,
                                                  const openvpn::connection::Client& client) {
  auto failed = [](const Error& err) -> openvpn::RefreshOutcome { return Fail(err); };
  const std::string clientID = getRefreshClientID(client);
  // Only a record kept under the client ID is stale in this way. One kept under a session ID goes
  // on to the normal path, which lets a returning session reconnect silently.
  if (client.Reason == "CONNECT" && clientID == std::to_string(client.CID)) {
    // A client ID is new with every connection: a record found under it on
    // CONNECT was kept across a restart of OpenVPN, which counts client IDs
    // from 0 again, and belongs to whoever had the ID before.
    auto stale = storage_->Get(ctx, clientID);
    // A missing record is the normal case. One that exists but cannot be read goes on to be
    // deleted like a readable one.
    if (!stale && Is(stale.error(), tokenstorage::ErrNotExist())) return {};
    logger.Info("deleting the refresh record of an earlier connection with this client ID (OpenVPN restarted)");
    // The failure must be reported: a record left behind would be found by this client's next
    // re-authentication, which no longer has the reason CONNECT, and would give it the earlier
    // client's identity.
    if (auto st = deleteRefreshToken(ctx, logger, clientID); !st) return failed(st.error());
    return {};
  }
  auto stored = loadRefreshToken(ctx, logger, clientID);
  if (!stored) return failed(stored.error());
  if (!*stored) return {};

  if (!conf_.OAuth2.Refresh.ValidateUser) {
    auto record = DecodeInternalRefreshToken((*stored)->Value);
    if (!record) return failed(record.error());
    // With unique users enforced, a record without a name is not enough to admit the client, so it
    // is sent back to the interactive login.
    if (openvpnOptions_.enforceUniqueUser && record->Username.empty()) {
      logger.Info("stored internal token has no username; interactive authentication is required");
      return {};
    }
    logger.Info("successful non-interactive authentication via internal token");
    openvpn::RefreshResult result;
    result.Identity = std::move(record->Identity);
    result.User.Username = std::move(record->Username);
    result.ClientConfigNames = std::move(record->ClientConfigNames);
    return std::optional(std::move(result));
  }

  auto record = DecodeProviderRefreshToken((*stored)->Value);
  if (!record) return failed(record.error());
  // An empty nonce tells the provider that none is expected, which switches off its comparison
  // when nonces are disabled.
  const std::string nonce = conf_.OAuth2.Nonce ? record->Nonce : std::string();
  logger.Info("initiate non-interactive authentication via refresh token");
  auto tokens = provider_->Refresh(ctx, *relyingParty_, record->RefreshToken, nonce);
  if (!tokens) return failed(Errorf("error from non-interactive authentication via refresh token: {}", tokens.error()));
  // Checked here whatever the provider did: also with the empty mode, and
  // for a record stored without a nonce.
  if (conf_.OAuth2.Nonce) {
    if (auto st = checkRefreshedNonce(conf_.OAuth2.RefreshNonce, record->Nonce, *tokens); !st) {
      return failed(Errorf("error from non-interactive authentication via refresh token: {}", st.error()));
    }
  }

  // There is no browser login to take a state from, so one is built from what OpenVPN reports
  // about the client. The fields are set by position and must follow the order of the structs.
  state::State st{client.IPAddr,
                  client.IPPort,
                  client.SessionState,
                  "",
                  {client.SessionID, client.CommonName, client.CID, client.KID, client.UsernameIsDefined}};
  // The user is validated before anything is stored, so a refused user leaves the record
  // unchanged.
  auto user = validateRefreshedUser(ctx, logger, st, *tokens);
  if (!user) return failed(user.error());
  logger.Info("successful authenticate via refresh token");

  // Must be computed before the tokens and the user are moved into the result. The record written
  // next keeps the nonce of the original login, not that of the refreshed token, so later renewals
  // are still compared with the login.
  Identity identity = sessionIdentity(*tokens, *user).Merge(record->Identity);
  // A revocation (or a new login) while the provider was asked has deleted
  // or replaced the record read above: this re-authentication must neither
  // bring it back nor admit the client.
  if (auto st = storeProviderRefreshToken(ctx, logger, clientID, *tokens, client.SessionState,
                                          {identity, "", record->Nonce, record->ClientConfigNames}, (*stored)->Version);
      !st) {
    return failed(Errorf("the refresh record was deleted during the non-interactive authentication: {}", st.error()));
  }

  openvpn::RefreshResult result;
  // The tokens are moved only now because storing the record above still reads them.
  result.Tokens = std::make_shared<const types::Tokens>(std::move(*tokens));
  result.Identity = std::move(identity);
  result.User = std::move(*user);
  result.ClientConfigNames = std::move(record->ClientConfigNames);
  return std::optional(std::move(result));
}

// One provider request for one record, with the callers that wait for its outcome. An empty wanted
// function means that the caller always wants the answer.
struct Client::RefreshFlight {
  struct Waiter {
    std::function<bool()> wanted;
    openvpn::OAuth2Client::RefreshDone done;
  };
  // Guarded by RefreshFlights::mu (a mutex of another object, which the
  // analysis cannot name here).
  std::vector<Waiter> waiters;
};

// The flights in progress, by the key from getRefreshClientID. They are held through a shared_ptr
// so that a queued job's wanted check can keep them alive by itself.
struct Client::RefreshFlights {
  platform::sync::Mutex mu;  // guards byKey and each flight's waiters
  std::unordered_map<std::string, std::shared_ptr<RefreshFlight>> byKey LANTORA_GUARDED_BY(mu);
};

std::shared_ptr<Client::RefreshFlights> Client::newRefreshFlights() { return std::make_shared<RefreshFlights>(); }

// Lets concurrent requests for one record share a single provider call. Run separately, two of
// them would read the same version and send the same refresh token, and the slower one would then
// fail its conditional write and be refused. The first caller submits the job; later ones only add
// themselves as waiters.
void Client::RefreshClientAuthAsync(const Context& ctx, const Logger& logger, const openvpn::connection::Client& client,
                                    std::function<bool()> wanted, openvpn::OAuth2Client::RefreshDone done) {
  if (!conf_.OAuth2.Refresh.ValidateUser) {
    // The internal record asks no provider.
    done(RefreshClientAuth(ctx, logger, client));
    return;
  }
  std::string key = getRefreshClientID(client);
  std::shared_ptr<RefreshFlight> flight;
  bool first = false;
  {
    platform::sync::MutexLock lock(refreshFlights_->mu);
    // Creates an empty slot for an unknown key. It is filled under the same lock, so another
    // caller sees either no entry or a complete flight.
    auto& slot = refreshFlights_->byKey[key];
    if (!slot) {
      slot = std::make_shared<RefreshFlight>();
      first = true;
    }
    // Joining happens under the lock that finishRefreshFlight takes to remove the flight and
    // collect its waiters, so nobody can join a flight whose outcome has already been handed out.
    slot->waiters.push_back({std::move(wanted), std::move(done)});
    flight = slot;
  }
  if (!first) {
    logger.Debug("waiting for the silent re-authentication of the same record already in flight");
    return;
  }
  RequestGate::Job job;
  job.wanted = [flights = refreshFlights_, flight] {
    // The functions are copied out and called without the lock, since they are foreign code that
    // may take its time or start another request. One interested waiter is enough to keep the job.
    std::vector<std::function<bool()>> asks;
    {
      platform::sync::MutexLock lock(flights->mu);
      for (const auto& w : flight->waiters) asks.push_back(w.wanted);
    }
    for (const auto& ask : asks) {
      if (!ask || ask()) return true;
    }
    return false;
  };
  // The job may run after this call has returned, so the client, context and logger are copied.
  // The Client object itself is captured as a plain pointer and must outlive the job.
  job.run = [this, key, flight, ctx, logger, client] {
    finishRefreshFlight(key, flight, RefreshClientAuth(ctx, logger, client));
  };
  // A dropped job must finish its flight as well: otherwise the key would stay in byKey, and later
  // requests for it would join a flight that never answers.
  job.dropped = [this, key, flight] {
    finishRefreshFlight(key, flight, openvpn::RefreshOutcome(Fail("dropped before its request: nobody waits for it")));
  };
  gate_->Submit(std::move(job));
}

void Client::finishRefreshFlight(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                                 const openvpn::RefreshOutcome& out) {
  std::vector<RefreshFlight::Waiter> waiters;
  {
    platform::sync::MutexLock lock(refreshFlights_->mu);
    // Removes the entry only if it is still this flight. Once it is gone, the next request for the
    // key starts a new provider call.
    if (auto it = refreshFlights_->byKey.find(key); it != refreshFlights_->byKey.end() && it->second == flight) {
      refreshFlights_->byKey.erase(it);
    }
    waiters.swap(flight->waiters);
  }
  // The callbacks run after the lock is released, because one that starts another
  // re-authentication would take the same mutex again. All waiters get the same outcome.
  for (auto& w : waiters) w.done(out);
}

// Puts the refreshed tokens through the user checks in a fixed order: user info if configured, the
// normalised user, the username, the provider's group check and the CEL rule. The first failure
// ends it. Nothing is stored here.
Result<types::UserInfo> Client::validateRefreshedUser(const Context& ctx, const Logger& logger, const state::State& st,
                                                      const types::Tokens& tokens) {
  std::optional<types::UserInfo> given;
  if (conf_.OAuth2.UserInfo) {
    // The user-info answer is requested for the subject of the ID token; without that subject
    // there is nothing to tie the answer to, so the renewal fails.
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
  // The name must be in place before the two checks below, which receive this user. An empty one
  // is warned about but does not fail by itself.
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
    // The registry entry gets a grace period only when records live under session IDs, and then
    // for as long as the refresh setting's expiry. In the other cases it is zero.
    std::chrono::nanoseconds grace{0};
    if (refresh.Enabled && refresh.UseSessionID) grace = refresh.Expires;
    if (sessions_->Disconnect(client.CID, grace).second) logger.Debug("client removed from the session registry");
  }
  // A record kept under the session ID outlives the connection: the session
  // may come back with a new client ID.
  if (!refresh.Enabled || refresh.UseSessionID) return;
  // The client ID is the right key here because session IDs are off at this point. A failure is
  // only logged.
  if (auto st = deleteRefreshToken(ctx, logger, std::to_string(client.CID)); !st) logger.Warn(st.error().Text());
}

Status Client::RevokeRefreshState(const Context& ctx, const Logger& logger, const sessionregistry::Entry& entry) {
  auto revoke = DeleteRefreshState(ctx, logger, entry);
  if (!revoke) return Fail(revoke.error());
  if (*revoke) (*revoke)(ctx);
  return {};
}

// Deletes the stored record at once and returns the call to the provider as a function, so the
// caller decides when to run it. An empty function means that the provider need not be asked.
// RevokeRefreshState runs it directly.
Result<Client::ProviderRevocation> Client::DeleteRefreshState(const Context& ctx, const Logger& logger,
                                                              const sessionregistry::Entry& entry) {
  const auto& refresh = conf_.OAuth2.Refresh;
  if (!refresh.Enabled) return ProviderRevocation();
  if (refresh.UseSessionID && !entry.OpenVPNSessionID.empty()) {
    return removeRefreshRecord(ctx, logger, entry.OpenVPNSessionID);
  }
  // A client ID identifies the record only while its client is connected; afterwards the number
  // can belong to somebody else, so a dormant entry without a session ID is an error.
  if (entry.Connected) return removeRefreshRecord(ctx, logger, std::to_string(entry.CID));
  return Fail("dormant session registry entry has no OpenVPN session ID");
}

Status Client::deleteRefreshToken(const Context& ctx, const Logger& logger, const std::string& clientID) {
  auto revoke = removeRefreshRecord(ctx, logger, clientID);
  if (!revoke) return Fail(revoke.error());
  if (*revoke) (*revoke)(ctx);
  return {};
}

// Reads the record first, because its token is needed for the provider, and deletes it before
// anything is asked of the provider. An unreachable provider therefore cannot keep the record
// usable, and a renewal in flight fails its conditional write.
Result<Client::ProviderRevocation> Client::removeRefreshRecord(const Context& ctx, const Logger& logger,
                                                               const std::string& clientID) {
  auto value = storage_->Get(ctx, clientID);
  if (!value) {
    if (Is(value.error(), tokenstorage::ErrNotExist())) {
      logger.Debug(fmt::format("error from token store: {}", value.error()));
      return ProviderRevocation();
    }
    // Unreadable (for example sealed under an older secret): remove it anyway.
    if (auto del = storage_->Delete(ctx, clientID); !del) {
      return std::unexpected(Join({Errorf("error from token store: {}", value.error()), del.error()}));
    }
    logger.Warn(fmt::format("deleted unreadable refresh token: {}", value.error()));
    return ProviderRevocation();
  }
  if (auto del = storage_->Delete(ctx, clientID); !del) {
    return Fail("error delete refresh token from storage: {}", del.error());
  }
  if (!conf_.OAuth2.Refresh.ValidateUser) return ProviderRevocation();
  auto record = DecodeProviderRefreshToken(*value);
  if (!record) {
    // The record is already deleted at this point, so an undecodable value costs only the
    // provider's revocation and still counts as success.
    logger.Warn(record.error().Text());
    return ProviderRevocation();
  }
  // Without an endpoint there is nothing to call; start-up said so once.
  if (!hasRevocationEndpoint(*relyingParty_)) return ProviderRevocation();
  // The function carries its own copies of what it uses and takes the context at the call, so it
  // can run later without this Client.
  return ProviderRevocation(
      [provider = provider_, rp = relyingParty_, token = std::move(record->RefreshToken), logger](const Context& c) {
        logger.Debug("revoke refresh token");
        // A failed revocation is only logged: the local record is gone, and the function has no
        // result to report it with.
        if (auto st = provider->RevokeRefreshToken(c, *rp, token); !st) logger.Warn(st.error().Text());
      });
}

}  // namespace lantora::oauth2
