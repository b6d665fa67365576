// Client notifications: parsing and ordering them per client, and deciding
// what happens to a connecting client (bypass, refusal, silent
// re-authentication, or the pending-authentication login URL).
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/openvpn/client.h"

namespace lantora::openvpn {

namespace log = platform::log;

namespace {

constexpr auto kEventTimeout = std::chrono::seconds(30);
constexpr size_t kMaxPendingAuthCommand = 1023;

state::ClientIdentifier IdentifierOf(const connection::Client& c) {
  return state::ClientIdentifier{c.SessionID, c.CommonName, c.CID, c.KID, c.UsernameIsDefined};
}

void LogAt(const log::Logger& logger, log::Level level, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  if (!logger.Enabled(level)) return;
  logger.Log(level, msg, std::span<const log::Attr>(attrs.begin(), attrs.size()));
}

}  // namespace

Result<std::string> BuildClientPendingAuthCommand(std::string_view url, std::chrono::nanoseconds timeout,
                                                  const connection::Client& client, std::string_view webAuthFlags) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string cmd = fmt::format("client-pending-auth {} {} \"WEB_AUTH:{}:{}\" {}", client.CID, client.KID, webAuthFlags,
                                url, seconds);
  if (cmd.size() > kMaxPendingAuthCommand) {
    return Fail("client-pending-auth command is {} bytes; OpenVPN accepts at most {} bytes", cmd.size(),
                kMaxPendingAuthCommand);
  }
  return cmd;
}

Result<std::string> BuildClientPendingTextCommand(std::string_view text, std::chrono::nanoseconds timeout,
                                                  const connection::Client& client) {
  // The text travels inside double quotes of one command line.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      return Fail("challenge text holds a control character, a quote or a backslash");
    }
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string cmd = fmt::format("client-pending-auth {} {} \"CR_TEXT:E:{}\" {}", client.CID, client.KID, text, seconds);
  if (cmd.size() > kMaxPendingAuthCommand) {
    return Fail("client-pending-auth command is {} bytes; OpenVPN accepts at most {} bytes", cmd.size(),
                kMaxPendingAuthCommand);
  }
  return cmd;
}

Status Client::HandleClientMessage(const Context&, const std::string& message) {
  if (logger_.Enabled(log::Level::Debug)) logger_.Debug(connection::MaskPasswords(message));
  auto client = connection::NewClient(conf_.OpenVPN.CommonName.EnvironmentVariableName, message);
  if (!client) {
    EventHandled();
    return Fail("error parsing client message: {}", client.error());
  }
  if (client->Reason == "ESTABLISHED" && client->CID == pendingClientAddress_.cid) {
    client->VPNAddress = pendingClientAddress_.addr;
  }
  pendingClientAddress_ = {};
  {
    std::lock_guard lock(dispatchMu_);
    if (backlogAborted_) {
      --unhandledEvents_;
      return std::unexpected(ErrConnectionTerminated());
    }
    // Straight to the worker when nothing read earlier can still be on its
    // way there, so the events of one client keep their order.
    const size_t worker = client->CID % kEventWorkers;
    if (backlog_.empty() && !dispatching_ && workerQueues_[worker]->TryPushQuiet(*client)) {
      if (metrics_) metrics_->ClientQueued();
      workersToWake_.set(worker);
      return {};
    }
    backlog_.push_back(std::move(*client));
  }
  dispatchCv_.notify_one();
  return {};
}

void Client::HandleClientAddressMessage(const std::string& message) {
  auto addr = connection::ParseClientAddress(message);
  if (!addr) {
    logger_.Warn("unable to parse client address message", log::Err(addr.error()));
    return;
  }
  if (logger_.Enabled(log::Level::Debug)) {
    logger_.Debug("client address learned", log::Uint("cid", addr->cid), log::String("vpn_ip", addr->address),
                  log::Bool("primary", addr->primary));
  }
  // The first primary address of a client wins until the next client message.
  if (addr->primary && !(pendingClientAddress_.cid == addr->cid && !pendingClientAddress_.addr.empty())) {
    pendingClientAddress_ = {addr->address, addr->cid};
  }
}

void Client::HandleClients(const Context& ctx) {
  std::once_flag reported;
  auto reportOnce = [&](const Error& err) { std::call_once(reported, [&] { Report(Source::Clients, err); }); };

  std::vector<std::jthread> workers;
  workers.reserve(kEventWorkers);
  for (auto& q : workerQueues_) {
    workers.emplace_back([this, &ctx, &reportOnce, queue = q.get()] {
      for (;;) {
        connection::Client client;
        if (queue->Pop(client, ctx) != QueueStatus::Ok) return;
        if (metrics_) metrics_->ClientDequeued();
        // Events still queued when the connection ends are dropped: their
        // commands could not be answered any more.
        if (ctx.Done() || closed_.load() == 1) {
          EventHandled();
          continue;
        }
        Status st;
        try {
          st = ProcessClient(ctx, client);
        } catch (const std::exception& e) {
          // A failure inside the OAuth2 side ends the connection, not the process.
          st = Fail("panic: {}", e.what());
        } catch (...) {
          st = Fail("panic: unknown failure");
        }
        EventHandled();
        if (!st) {
          reportOnce(st.error());
          return;
        }
      }
    });
  }

  auto stop = ctx.StopToken();
  for (;;) {
    connection::Client client;
    {
      std::unique_lock lock(dispatchMu_);
      bool ok = dispatchCv_.wait(lock, stop, [&] { return backlogClosed_ || backlogAborted_ || !backlog_.empty(); });
      if (!ok || backlog_.empty() || backlogAborted_ || ctx.Done()) break;
      client = std::move(backlog_.front());
      backlog_.pop_front();
      dispatching_ = true;
    }
    if (metrics_) metrics_->ClientQueued();
    auto& queue = *workerQueues_[client.CID % kEventWorkers];
    bool handed = queue.Push(std::move(client), ctx) == QueueStatus::Ok;
    {
      std::lock_guard lock(dispatchMu_);
      dispatching_ = false;
    }
    if (!handed) {
      if (metrics_) metrics_->ClientDequeued();
      break;
    }
  }
  for (auto& q : workerQueues_) q->Close();
  workers.clear();  // joins
}

Status Client::ProcessClient(const Context& parent, const connection::Client& client) {
  Logger logger = logger_.With({
      log::String("ip", client.IPAddr + ":" + client.IPPort),
      log::Uint("cid", client.CID),
      log::Uint("kid", client.KID),
      log::String("common_name", client.CommonName),
      log::String("reason", client.Reason),
      log::String("session_id", client.SessionID),
      log::String("session_state", client.SessionState),
  });
  auto [ctx, cancel] = WithTimeout(parent, kEventTimeout, *clock_);
  if (client.Reason == "CONNECT") {
    HandleClientAuthentication(ctx, logger, client);
  } else if (client.Reason == "REAUTH") {
    if (conf_.OpenVPN.ReAuthentication) {
      HandleClientAuthentication(ctx, logger, client);
    } else {
      logger.Info("client re-authentication not enabled");
      DenyClient(ctx, logger, IdentifierOf(client), Reason::ReauthDisabled);
    }
  } else if (client.Reason == "ESTABLISHED") {
    logger.Info("client established", log::String("vpn_ip", client.VPNAddress));
  } else if (client.Reason == "CR_RESPONSE") {
    // The user of a client without a browser says the sign-in is done; the
    // answer itself carries nothing this daemon needs.
    logger.Debug("client answered its challenge");
    if (oauth2_ != nullptr && conf_.OAuth2.DeviceAuthorization.Enabled)
      oauth2_->DeviceChallengeAnswered(logger, client);
  } else if (client.Reason == "DISCONNECT") {
    logger.Info("client disconnected");
    if (oauth2_ != nullptr) oauth2_->ClientDisconnect(ctx, logger, client);
  } else {
    // CR_RESPONSE (any VPN client with a valid certificate can make OpenVPN
    // send one) and reasons this daemon does not know are no cause to stop.
    logger.Debug("ignoring client event");
  }
  cancel();
  return {};
}

void Client::HandleClientAuthentication(const Context& ctx, const Logger& logger, const connection::Client& client) {
  logger.Info("new client authentication");
  if (CheckAuthBypass(client)) {
    AcceptBypassedClient(ctx, logger, client);
    return;
  }
  const bool webAuth = client.IvSSO.find("webauth") != std::string::npos;
  // A client that shows text challenges but opens no browser signs in on
  // another device; one that can do both keeps the browser.
  const bool textOnly =
      !webAuth && conf_.OAuth2.DeviceAuthorization.Enabled && client.IvSSO.find("crtext") != std::string::npos;
  if (!webAuth && !textOnly) {
    LogAt(logger, ReasonLogLevel(Reason::SSONotSupported), ReasonText(Reason::SSONotSupported), {});
    DenyClient(ctx, logger, IdentifierOf(client), Reason::SSONotSupported);
    return;
  }
  RefreshOutcome refreshed = SilentReAuthentication(ctx, logger, client);
  if (refreshed.err) {
    Reason reason = Is(*refreshed.err, ErrSessionStateInvalid()) ? Reason::SessionStateInvalid : Reason::InternalError;
    DenyClient(ctx, logger, IdentifierOf(client), reason);
    LogAt(logger, ReasonLogLevel(reason), "error refreshing client auth", {log::Err(*refreshed.err)});
    return;
  }
  if (refreshed.ok) {
    AcceptSilentlyReAuthenticatedClient(ctx, logger, client, refreshed.result);
    return;
  }
  if (textOnly) {
    if (auto st = StartDeviceClientAuth(ctx, logger, client); !st) {
      LogAt(logger, ReasonLogLevel(Reason::InternalError), "error starting sign-in without a browser",
            {log::Err(st.error())});
      DenyClient(ctx, logger, IdentifierOf(client), Reason::InternalError);
    }
    return;
  }
  if (auto st = StartClientAuth(ctx, logger, client); !st) {
    LogAt(logger, ReasonLogLevel(Reason::InternalError), "error starting client auth", {log::Err(st.error())});
    DenyClient(ctx, logger, IdentifierOf(client), Reason::InternalError);
  }
}

bool Client::CheckAuthBypass(const connection::Client& client) const {
  const auto& patterns = conf_.OpenVPN.Bypass.CommonNames;
  if (patterns.empty()) return false;
  const std::string& name =
      conf_.OpenVPN.CommonName.EnvironmentVariableName == "username" ? client.CertificateCommonName : client.CommonName;
  if (name.empty()) return false;
  // The configured patterns carry their own anchors.
  return patterns.MatchAny(name);
}

void Client::AcceptBypassedClient(const Context& ctx, const Logger& logger, const connection::Client& client) {
  logger.Info("client bypass authentication");
  auto st = AcceptClient(ctx, logger, IdentifierOf(client), client.CommonName, {std::string()});
  if (!st) {
    Reason reason = ReasonOf(st.error(), Reason::AcceptFailed);
    LogAt(logger, ReasonLogLevel(reason), "failed to accept bypassed client", {log::Err(st.error())});
    DenyClient(ctx, logger, IdentifierOf(client), reason);
  }
}

RefreshOutcome Client::SilentReAuthentication(const Context& ctx, const Logger& logger,
                                              const connection::Client& client) {
  if (!conf_.OAuth2.Refresh.Enabled) {
    logger.Debug("silent re-authentication disabled by configuration");
    return {};
  }
  if (conf_.OAuth2.Refresh.UseSessionID) {
    const auto& s = client.SessionState;
    bool valid = s == "Initial" || s == "AuthenticatedEmptyUser" || s == "Authenticated";
    if (client.SessionID.empty() || !valid) return RefreshOutcome{{}, false, ErrSessionStateInvalid()};
  } else if (!client.SessionID.empty()) {
    logger.Warn(
        "detected client session ID but not configured to use it. Please enable --oauth2.refresh.use-session-id");
  }
  if (oauth2_ == nullptr) return RefreshOutcome{{}, false, Error::New("oauth2 client not set")};

  RefreshOutcome out = oauth2_->RefreshClientAuth(ctx, logger, client);
  if (out.err) {
    logger.Warn("error refreshing client auth", log::Err(*out.err));
    if (metrics_) metrics_->SilentReAuth("error");
    out.err.reset();
  } else if (metrics_) {
    metrics_->SilentReAuth(out.ok ? "success" : "fallback");
  }
  logger.Debug("silent re-authentication", log::Bool("result", out.ok));
  return out;
}

void Client::AcceptSilentlyReAuthenticatedClient(const Context& ctx, const Logger& logger,
                                                 const connection::Client& client, const RefreshResult& result) {
  auto id = IdentifierOf(client);
  std::vector<std::string> names = result.ClientConfigNames;
  if (result.Tokens && names.empty() && oauth2_ != nullptr) {
    state::State st{client.IPAddr, client.IPPort, client.SessionState, "", id};
    auto resolved = oauth2_->ResolveClientConfigNames(AuthMode::NonInteractive, st, result.Tokens.get(), result.User);
    if (!resolved) {
      LogAt(logger, ReasonLogLevel(Reason::InvalidClientConfig), "failed to resolve client config",
            {log::Err(resolved.error())});
      DenyClient(ctx, logger, id, Reason::InvalidClientConfig);
      return;
    }
    names = std::move(*resolved);
  }
  const std::string& username = result.User.Username;
  if (auto st = AcceptClient(ctx, logger, id, username, names, result.Identity); !st) {
    Reason reason = ReasonOf(st.error(), Reason::AcceptFailed);
    LogAt(logger, ReasonLogLevel(reason), "failed to accept silently re-authenticated client", {log::Err(st.error())});
    DenyClient(ctx, logger, id, reason);
    return;
  }
  if (oauth2_ != nullptr) oauth2_->RegisterClient(ctx, logger, id, username, result.Identity);
}

Status Client::StartClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client) {
  state::ClientIdentifier id{conf_.OAuth2.Refresh.UseSessionID ? client.SessionID : std::string(), client.CommonName,
                             client.CID, client.KID, client.UsernameIsDefined};
  bool wantIP = conf_.Log.VPNClientIP || conf_.HTTP.Check.IPAddr || !conf_.OAuth2.Validate.Expression.empty() ||
                conf_.HTTP.ConfirmLogin != config::types::ConfirmLogin::Never;
  state::State st{wantIP ? client.IPAddr : std::string(), conf_.Log.VPNClientIP ? client.IPPort : std::string(),
                  client.SessionState, std::string(), id};
  if (oauth2_ == nullptr) return Fail("error encoding state: {}", Error::New("oauth2 client not set"));
  auto token = oauth2_->EncryptState(st);
  if (!token) return Fail("error encoding state: {}", token.error());

  std::string base = conf_.HTTP.BaseURL.String();
  if (base.ends_with('/')) base.pop_back();
  std::string url = base + "/oauth2/start?state=" + *token;
  if (url.size() > config::kMaxLoginURLLength) {
    // The VPN client would drop it: send the short form.
    auto handle = oauth2_->ShortLoginHandle(*token);
    if (!handle) return Fail("error encoding state: {}", handle.error());
    url = base + std::string(config::kShortLoginPath) + *handle;
  }

  auto cmd = BuildClientPendingAuthCommand(url, conf_.OpenVPN.AuthPendingTimeout, client, webAuthFlags_);
  if (!cmd) return std::unexpected(cmd.error());
  logger.Info("sent client-pending-auth command");
  if (auto resp = SendCommand(ctx, *cmd, false); !resp) {
    return Fail("error sending client-pending-auth command: {}", resp.error());
  }
  return {};
}

Status Client::StartDeviceClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client) {
  if (oauth2_ == nullptr) return Fail("oauth2 client not set");
  auto challenge = oauth2_->StartDeviceAuthorization(ctx, logger, client);
  if (!challenge) return std::unexpected(challenge.error());
  auto cmd = BuildClientPendingTextCommand(challenge->text, challenge->timeout, client);
  if (!cmd) {
    oauth2_->AbandonDeviceAuthorization(client.CID);
    return std::unexpected(cmd.error());
  }
  logger.Info("sent client-pending-auth command with a text challenge");
  if (auto resp = SendCommand(ctx, *cmd, false); !resp) {
    oauth2_->AbandonDeviceAuthorization(client.CID);
    return Fail("error sending client-pending-auth command: {}", resp.error());
  }
  return {};
}

}  // namespace lantora::openvpn
