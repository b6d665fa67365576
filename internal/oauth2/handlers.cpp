// The browser's side of a login: the start request that sends the browser to
// the identity provider, and the callback that decides about the user and the
// waiting VPN client.
#include <array>
#include <cctype>
#include <cstring>
#include <tuple>

#include "internal/oauth2/client.h"
#include "internal/oauth2/client_internal.h"
#include "internal/platform/cel/cel.h"
#include "internal/platform/net/addr.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2 {

namespace oidc = platform::oidc;
namespace log = platform::log;

// Takes a login from the browser's first request to the one decision that OpenVPN is told.
// OAuth2Start turns the link into a state, checks it and redirects to the provider.
// OAuth2CallbackAsync checks the provider's redirect on the handler thread, then leaves the code
// exchange to finishCallback behind the request gate. That claims the state before it enters
// pipeline, so a second callback cannot decide again. A device grant joins the same pipeline
// through deviceLogin with a null ResponseWriter, so the steps from there on test for a browser
// before they answer one. LoginContext carries the tokens, user and logger through them.
const Error& ErrClientRejected() {
  static const Error err = Error::New("client rejected");
  return err;
}

namespace {

// Splits at the port and keeps an IPv6 host without its brackets: "[::1]:5000" gives "::1" and
// "5000". The port is not checked and may be empty, but the colon before it is required.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // The size test comes before the index, so "[::1]" fails here instead of reading past the end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail("address {}: missing port in address", addr);
    }
    // In "[::1]:5000" the bracket closes at 4: the host is the 3 characters from 1, and the port
    // starts at 6, behind the colon.
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("address {}: missing port in address", addr);
  // A second colon without brackets means a bare IPv6 address, where the last group could be taken
  // for a port: "::1" is refused.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return Fail("address {}: too many colons", addr);
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

}  // namespace

// Recognizes a provider's complaint about the redirect URI, for which providers use different
// codes and wording.
bool redirectURIRefused(std::string_view error, std::string_view description) {
  auto mentions = [](std::string_view text) {
    std::string lower = platform::text::ToLowerASCII(text);
    return lower.find("redirect_uri") != std::string::npos || lower.find("redirect uri") != std::string::npos;
  };
  // The error code counts by itself, as with "redirect_uri_mismatch". The description counts only
  // under invalid_request, since under another code it may mention the URI in passing.
  return mentions(error) || (error == "invalid_request" && mentions(description));
}

// Tells the VPN client to try again only when the provider could not be reached or was
// unavailable; any other error would come back the same way.
deny::Retry retryAfter(const Error& err) {
  return Is(err, platform::httpclient::ErrUnavailable()) ? deny::Retry::Later : deny::Retry::No;
}

deny::Retry retryAfterProviderError(std::string_view error) {
  // RFC 6749 section 4.1.2.1: the authorization server's own failures.
  return error == "server_error" || error == "temporarily_unavailable" ? deny::Retry::Later : deny::Retry::No;
}

// An address that cannot be parsed is not a trusted proxy.
bool addrTrustedProxy(std::string_view addr, const config::types::CIDRSlice& trustedProxies) {
  auto ip = platform::net::ParseAddr(addr);
  return ip && trustedProxies.Contains(*ip);
}

// Finds the browser's address by walking the chain from the nearest hop outwards: last header line
// first, and each line from right to left. Each proxy appends the address it saw, so an entry
// counts only if the hop that wrote it is trusted. With remote p1, header "x, c, p2" and p1 and p2
// trusted, the walk goes p1, p2, c and stops there; x was written by c and is ignored.
std::string clientIPFromForwardedChain(std::string_view remoteHost, std::span<const std::string> headerLines,
                                       const config::types::CIDRSlice& trustedProxies) {
  std::string current(remoteHost);
  for (auto line = headerLines.rbegin(); line != headerLines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      size_t comma = rest.rfind(',');
      std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      // Tested before the next entry is taken over: that entry is the word of the current hop. An
      // entry that is not an address also ends the walk here.
      if (!addrTrustedProxy(current, trustedProxies)) return current;
      hop = platform::text::TrimSpace(hop);
      // An empty entry, as in "a,,b", is skipped and leaves the current hop in place.
      if (!hop.empty()) current = std::string(hop);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Every hop that was read came from a trusted proxy, so the outermost entry is the best answer;
  // without entries it is the remote host.
  return current;
}

Result<std::string> browserAddress(const Request& r, const config::Config& conf) {
  auto hostPort = splitHostPort(r.remoteAddr);
  if (!hostPort) return Fail("unable to split remote address {}: {}", r.remoteAddr, hostPort.error());
  std::string clientIP = hostPort->first;
  // The header is read only when the direct peer is a trusted proxy. Otherwise a browser could
  // name an address of its choice.
  if (conf.HTTP.EnableProxyHeaders && addrTrustedProxy(clientIP, conf.HTTP.TrustedProxies)) {
    auto lines = r.header.Values("X-Forwarded-For");
    if (!lines.empty()) clientIP = clientIPFromForwardedChain(clientIP, lines, conf.HTTP.TrustedProxies);
  }
  return clientIP;
}

// Two failures that admitStart tells apart: an unreadable remote address comes back as a plain
// error, a mismatch carries ErrClientRejected. The addresses are compared as text.
Status checkClientIPAddr(const Request& r, const state::State& st, const config::Config& conf) {
  auto clientIP = browserAddress(r, conf);
  if (!clientIP) return std::unexpected(clientIP.error());
  if (*clientIP == st.IPAddr) return {};
  return Fail("{}: http client ip {} and vpn ip {} is different", ErrClientRejected(), *clientIP, st.IPAddr);
}

// The limit starts from the background context, not from the request's: a browser that goes away
// or a callback that runs out of time must not cut off the command to OpenVPN. The caller calls
// the returned function when the command is done.
std::pair<Context, CancelFunc> Client::decisionContext() const {
  return WithTimeout(Context::Background(), openvpnOptions_.commandTimeout);
}

Logger Client::createSessionLogger(const state::State& st) const {
  return logger_.With({log::String("ip", st.IPAddr + ":" + st.IPPort), log::Uint("cid", st.Client.CID),
                       log::Uint("kid", st.Client.KID), log::String("common_name", st.Client.CommonName)});
}

Logger Client::createSessionLoggerWithState(const state::State& st) const {
  return logger_.With({log::String("ip", st.IPAddr + ":" + st.IPPort), log::Uint("cid", st.Client.CID),
                       log::Uint("kid", st.Client.KID), log::String("common_name", st.Client.CommonName),
                       log::String("session_id", st.Client.SessionID), log::String("session_state", st.SessionState)});
}

// The key under which the refresh record is kept. The session ID is used only if configured and
// present; otherwise it is the CID, so client 12 gets "12".
std::string Client::getClientID(const state::State& st) const {
  if (conf_.OAuth2.Refresh.UseSessionID && !st.Client.SessionID.empty()) return st.Client.SessionID;
  return std::to_string(st.Client.CID);
}

// Accepts three forms of link: the full state, a login handle that stands for a state, and a
// device link. A state in the query wins over both others. The device form ends here with its
// redirect; the other two go through the same checks.
void Client::OAuth2Start(ResponseWriter& w, const Request& r) {
  std::string raw = r.QueryValue("state").value_or("");
  if (std::string device = r.QueryValue("device").value_or(""); raw.empty() && !device.empty()) {
    // The short form of a provider's device verification URL.
    auto target = resolveDeviceLink(r.context, device);
    if (!target) {
      writeInvalidLinkPage(w, logger_, "invalid device link: " + target.error().Text());
      return;
    }
    // Asks the browser to keep no copy: the redirect belongs to one pending sign-in.
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Location", *target);
    w.WriteHeader(302);
    return;
  }
  if (std::string handle = r.QueryValue("login").value_or(""); raw.empty() && !handle.empty()) {
    // The short form of the link: the handle stands for the state.
    auto resolved = resolveLoginHandle(r.context, handle);
    if (!resolved) {
      writeInvalidLinkPage(w, logger_, "invalid login handle: " + resolved.error().Text());
      return;
    }
    // From here a handle is treated like the full link, with the same decryption and checks.
    raw = std::move(*resolved);
  }
  // An expired or damaged link is the most common mistake: it gets a page
  // that says what to do, with an error ID for the log.
  if (raw.empty()) {
    writeInvalidLinkPage(w, logger_, "invalid state: state is empty");
    return;
  }
  state::State st;
  std::chrono::system_clock::time_point issued;
  // The time of issue is filled in along with the state, for the confirmation page.
  if (auto dec = state::Decrypt(stateCrypto_.get(), raw, st, &issued); !dec) {
    writeInvalidLinkPage(w, logger_, "invalid state: " + dec.error().Text());
    return;
  }
  Logger logger = createSessionLogger(st);
  // On false the response is already written; nothing may be added to it.
  if (!admitStart(w, r, logger, raw, st)) return;
  if (needsConfirmation(r, st)) {
    askConfirmation(r.context, w, r, logger, raw, st, issued);
    return;
  }
  authorize(w, r, logger, raw, st, 302);
}

// Decides whether a start request may go on. On false it has answered the browser itself, and in
// the case of a wrong address it may have denied the VPN client as well.
bool Client::admitStart(ResponseWriter& w, const Request& r, const Logger& logger, const std::string& raw,
                        const state::State& st) {
  // A decided state starts nothing: its client was told already.
  if (stateDecided(r.context, logger, raw)) {
    writeInvalidLinkPage(w, logger, "invalid state: login state was already decided");
    return false;
  }
  if (conf_.HTTP.Check.IPAddr) {
    if (auto ip = checkClientIPAddr(r, st, conf_); !ip) {
      deny::Reason reason =
          Is(ip.error(), ErrClientRejected()) ? deny::Reason::ClientRejected : deny::Reason::InternalError;
      logger.Log(deny::LogLevel(reason), ip.error().Text(), {});
      // Only the request that claims the state may deny the client, so repeated requests with the
      // same link send OpenVPN one command. The browser gets its status either way.
      if (claimDecision(r.context, logger, raw, st)) {
        auto [decision, done] = decisionContext();
        openvpn_->DenyClient(decision, logger, st.Client, reason, deny::Retry::No);
        done();
      }
      w.WriteHeader(deny::HTTPStatus(reason));
      return false;
    }
  }
  // A state without a nonce would fail in the callback after the user has signed in, so it is
  // stopped before the redirect.
  if (conf_.OAuth2.Nonce && st.Nonce.empty()) {
    writeHTTPError(w, logger, 400, "Invalid State", "state does not contain a nonce");
    return false;
  }
  return true;
}

// Sends the browser to the provider. The encrypted state itself travels as the OAuth state
// parameter, and the callback gets it back from there, so no login has to be looked up.
void Client::authorize(ResponseWriter& w, const Request& r, const Logger& logger, const std::string& raw,
                       const state::State& st, int status) {
  logger.Info("initialize authorization via oauth2");
  AuthorizeParams params = requestAuthorizeParams(st);
  auto redirect = relyingParty_->AuthorizeRedirectFor(raw, params);
  if (!redirect) {
    httpErrorHandler(r.context, w, 401, "Unauthorized", redirect.error().Text(), raw);
    return;
  }
  // Added one by one, since each cookie needs a header line of its own, and before WriteHeader,
  // which ends the headers.
  for (const auto& cookie : redirect->set_cookies) w.header().Add("Set-Cookie", cookie);
  w.header().Set("Location", redirect->url);
  w.WriteHeader(status);
}

// What is known about a login, filled on the way: the callback sets state, client ID and logger,
// the exchange adds tokens and user info, and fetchUser replaces the user and sets the username. A
// device login leaves encryptedState empty; only the profile page uses it, and that needs a
// browser.
struct Client::LoginContext {
  Logger logger;
  types::Tokens tokens;
  types::UserInfo user;
  state::State st;
  std::string encryptedState;
  std::string clientID;
  std::string username;
};

// One callback between its checks on the handler thread and its end after
// the provider's answers.
struct Client::CallbackCall {
  Context ctx = Context::Background();
  CancelFunc cancel;
  oidc::CallbackRequest cb;
  oidc::CallbackOptions opts;
  LoginContext login;
  // Marks this state as having a callback in flight; it is empty until the checks before it have
  // passed.
  std::optional<CallbackSlot> slot;
};

// The blocking form, for a caller whose response must be complete on return. It waits for finish,
// because w, mu and cv are used by reference until then.
void Client::OAuth2Callback(ResponseWriter& w, const Request& r) {
  platform::sync::Mutex mu;    // guards finished
  platform::sync::CondVar cv;  // finished became true
  bool finished = false;
  OAuth2CallbackAsync(w, r, [&] {
    // Notifying under the lock keeps the waiter inside Wait until the call is over; otherwise it
    // could return and destroy cv while it is in use.
    platform::sync::MutexLock lock(mu);
    finished = true;
    cv.NotifyAll();
  });
  platform::sync::MutexLock lock(mu);
  // After an early refusal finish has already run on this thread, before the wait begins. The
  // predicate sees that, so the missed notification does no harm.
  cv.Wait(lock, [&] { return finished; });
}

// Checks the request at once and leaves the rest to the gate. finish is called once on either
// path: by the guard after an early return, or by the job at its end. The response must live until
// then; what the job needs from the request is copied into the call.
void Client::OAuth2CallbackAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) {
  // Shared, because the job outlives this function and its two callbacks both hold the call.
  auto call = std::make_shared<CallbackCall>();
  // The time-out starts now, so it covers the wait in the gate as well as the requests to the
  // provider.
  std::tie(call->ctx, call->cancel) = WithTimeout(r.context, callbackTimeout_);
  // Ends the call on each early return, after the refusal was written. It refers to the finish
  // parameter, so clearing that parameter disarms it.
  struct FinishOnReturn {
    CallbackCall& call;
    std::function<void()>& finish;
    ~FinishOnReturn() {
      if (!finish) return;
      call.cancel();
      finish();
    }
  } early{*call, finish};
  const Context& ctx = call->ctx;
  oidc::CallbackRequest& cb = call->cb;
  cb.state = r.QueryValue("state").value_or("");
  if (cb.state.empty()) {
    writeHTTPError(w, logger_, 400, "Bad Request", "state is empty");
    return;
  }
  LoginContext& login = call->login;
  if (auto dec = state::Decrypt(stateCrypto_.get(), cb.state, login.st); !dec) {
    writeHTTPError(w, logger_, 400, "Invalid State", dec.error().Text());
    return;
  }
  login.logger = createSessionLoggerWithState(login.st);
  login.clientID = getClientID(login.st);
  login.encryptedState = cb.state;
  // A replayed callback (the same code, or a new login with the link of a
  // decided client) must not reach OpenVPN again.
  if (stateDecided(ctx, login.logger, cb.state)) {
    writeHTTPError(w, login.logger, 400, "Invalid State", "login state was already decided");
    return;
  }
  // One callback per state at a time. A second one that arrives during the exchange gets 429, as
  // the code can be redeemed only once.
  if (auto slot = enterCallback(cb.state)) {
    call->slot.emplace(std::move(*slot));
  } else {
    writeHTTPError(w, login.logger, 429, "Too Many Requests", "another callback of this login is in flight");
    return;
  }

  oidc::CallbackOptions& opts = call->opts;
  if (conf_.OAuth2.Nonce) {
    if (login.st.Nonce.empty()) {
      writeHTTPError(w, login.logger, 400, "Invalid State", "state does not contain a nonce");
      return;
    }
    // The expected value comes from the encrypted state, not from the query, and is compared with
    // the nonce in the ID token.
    opts.expected_nonce = login.st.Nonce;
  }
  opts.user_info = conf_.OAuth2.UserInfo;
  cb.code = r.QueryValue("code").value_or("");
  cb.error = r.QueryValue("error").value_or("");
  cb.error_description = r.QueryValue("error_description").value_or("");
  cb.cookie_headers = r.header.Values("Cookie");

  // The code exchange and what follows wait for the provider: they run
  // behind the request gate, and this handler thread is free meanwhile. A
  // callback whose deadline passes while it waits there fails at once, with
  // no request.
  RequestGate::Job job;
  job.wanted = [call] { return !call->ctx.Done(); };
  // finish is captured by copy, so the job keeps its own when the parameter is cleared below. w is
  // captured by reference and stays valid until finish is called.
  job.run = [this, call, &w, finish] {
    finishCallback(*call, w);
    // The slot is given back before the answer goes out: a callback the
    // browser sends after this answer must not find this one in flight.
    call->slot.reset();
    call->cancel();
    finish();
  };
  // A dropped job still has to answer the browser and call finish. Its context is done by then, so
  // the same code fails without a request.
  job.dropped = job.run;
  // After the job has copied it, and before Submit: once submitted, the job may finish at any
  // moment, and the guard must not call finish a second time.
  finish = nullptr;
  gate_->Submit(std::move(job));
}

// Runs behind the gate: exchanges the code, converts the tokens and user info, claims the state
// and starts the pipeline. Each failure answers the browser and returns.
void Client::finishCallback(CallbackCall& call, ResponseWriter& w) {
  const Context& ctx = call.ctx;
  LoginContext& login = call.login;
  const oidc::CallbackRequest& cb = call.cb;
  const auto exchangeStart = std::chrono::steady_clock::now();
  oidc::CallbackOutcome outcome = relyingParty_->HandleCallback(ctx, cb, call.opts);
  // Before the outcome is looked at, because each branch below writes a response and cookies
  // cannot be added after that.
  for (const auto& cookie : outcome.set_cookies) w.header().Add("Set-Cookie", cookie);
  switch (outcome.kind) {
    case oidc::CallbackOutcome::Kind::ProviderError:
      // Only an extra log line for the operator; the browser still gets the ordinary error below.
      if (redirectURIRefused(outcome.error, outcome.error_description)) {
        // Every login fails the same way until the operator registers it.
        login.logger.Error(fmt::format("the identity provider refused the redirect URI: register {} as a redirect "
                                       "URI of client {} at the provider",
                                       OAuthConfig().RedirectURL, OAuthConfig().ClientID),
                           log::String("redirect_uri", OAuthConfig().RedirectURL));
      }
      httpErrorHandler(ctx, w, 500, outcome.error, outcome.error_description, outcome.state,
                       retryAfterProviderError(outcome.error));
      return;
    case oidc::CallbackOutcome::Kind::Unauthorized:
      // Without a cause there is no sign of an outage, so the client is told not to retry.
      httpErrorHandler(ctx, w, 401, "Unauthorized", outcome.description, outcome.state,
                       outcome.cause ? retryAfter(*outcome.cause) : deny::Retry::No);
      return;
    case oidc::CallbackOutcome::Kind::Success:
      break;
  }
  auto tokens = providers::TokensFromOIDC(outcome.tokens);
  if (!tokens) {
    httpErrorHandler(ctx, w, 401, "Unauthorized", "failed to exchange token: " + tokens.error().Text(), outcome.state);
    return;
  }
  login.tokens = std::move(*tokens);
  std::optional<types::UserInfo> userInfo;
  if (outcome.user_info) {
    auto decoded = userInfoFromClaims(outcome.user_info->Claims, conf_.OAuth2.GroupsClaim);
    if (!decoded) {
      httpErrorHandler(ctx, w, 401, "Unauthorized", "userinfo failed: " + decoded.error().Text(), outcome.state);
      return;
    }
    userInfo = std::move(*decoded);
  }
  // Without a user info answer the user stays empty here; the provider's GetUser fills it from the
  // tokens in the pipeline.
  login.user = userInfo.value_or(types::UserInfo{});
  // Only an exchange whose tokens and user info were usable is measured, including the user info
  // request.
  if (metrics_) metrics_->ObserveCodeExchange(std::chrono::steady_clock::now() - exchangeStart);
  // From here the login ends in one decision (or the profile page, whose
  // submission decides): another callback of this state may not.
  if (!claimDecision(ctx, login.logger, cb.state, login.st)) {
    writeHTTPError(w, login.logger, 400, "Invalid State", "login state was already decided");
    return;
  }
  pipeline(ctx, &w, login);
}

// The device counterpart of finishCallback. There is no browser, so each failure goes to decide()
// with a null writer, which logs it and denies the VPN client.
void Client::deviceLogin(const Context& ctx, const Logger& logger, const state::State& st, oidc::Tokens tokens) {
  LoginContext login;
  login.logger = logger;
  login.st = st;
  login.clientID = getClientID(st);
  auto converted = providers::TokensFromOIDC(tokens);
  if (!converted) {
    decide(ctx, nullptr, logger, deny::Reason::ClientRejected, "device authorization", st.Client,
           "failed to exchange token: " + converted.error().Text());
    return;
  }
  login.tokens = std::move(*converted);
  if (conf_.OAuth2.UserInfo) {
    // The user info request is made for the subject of the ID token; without claims there is
    // nothing to tie the answer to this login.
    if (!tokens.Claims) {
      decide(ctx, nullptr, logger, deny::Reason::ClientRejected, "device authorization", st.Client,
             "userinfo failed: " + oidc::ErrIDTokenMissing().Text());
      return;
    }
    auto info = relyingParty_->UserInfo(ctx, tokens.AccessToken, tokens.TokenType, tokens.Claims->Subject);
    // The user info answer is decoded only if the request succeeded; otherwise its error takes the
    // same path as a decoding error.
    auto decoded = info ? userInfoFromClaims(info->Claims, conf_.OAuth2.GroupsClaim)
                        : Result<types::UserInfo>(std::unexpected(info.error()));
    if (!decoded) {
      decide(ctx, nullptr, logger, deny::Reason::ClientRejected, "device authorization", st.Client,
             "userinfo failed: " + decoded.error().Text());
      return;
    }
    login.user = std::move(*decoded);
  }
  logger.Info("device authorization granted by the provider");
  pipeline(ctx, nullptr, login);
}

// Adds the place in the CEL expression to the log. Errors without an offset come from elsewhere
// and leave the logger as it was.
Logger Client::withCELPosition(const Logger& logger, const Error& err) const {
  if (!cel::ErrorOffset(err)) return logger;
  // The validation program raised it: point the operator at the place.
  if (cel_.validationCELPrg) return logger.With({log::String("cel_error", cel_.validationCELPrg->Describe(err))});
  return logger;
}

// Gets the user from the provider and settles the username. An empty result means success;
// otherwise it holds the reason for denial, and login.user is unchanged.
std::optional<Client::denialError> Client::fetchUser(const Context& ctx, LoginContext& login,
                                                     const types::UserInfo* userInfo) {
  auto user = provider_->GetUser(ctx, login.logger, &login.tokens, userInfo);
  if (!user) {
    return denialError{Errorf("get user from provider: {}", user.error()), "fetchUser",
                       deny::Reason::UserDataUnavailable};
  }
  auto username = cel_.resolveUsername(types::AuthMode::Interactive, &login.tokens, login.st, *user);
  if (!username) return denialError{username.error(), "fetchUser", deny::Reason::UserDataUnavailable};
  // An empty username is only logged; the login goes on.
  if (username->empty()) warnEmptyUsername(login.logger, conf_, &login.tokens, *user);
  user->Username = *username;
  // The username was written into the user before this move, and the line below reads it from
  // login.user because the local user is moved from.
  login.user = std::move(*user);
  login.username = login.user.Username;
  return std::nullopt;
}

// The provider's own rules come first, then the configured CEL expression; the first failure ends
// the check. Both count as a rejection, not as missing data.
std::optional<Client::denialError> Client::validateInteractiveUser(const Context& ctx, LoginContext& login) {
  if (auto st = provider_->CheckUser(ctx, login.st, login.user, &login.tokens); !st) {
    return denialError{st.error(), "user validation", deny::Reason::ClientRejected};
  }
  if (auto st = cel_.CheckIdentityCEL(types::AuthMode::Interactive, login.st, &login.tokens, login.user); !st) {
    return denialError{st.error(), "user validation", deny::Reason::ClientRejected};
  }
  return std::nullopt;
}

// The common end of browser and device logins: fetch the user, validate, choose the config names,
// accept. It ends in an acceptance, a denial or the profile page. A null w means no browser, and
// decide() and acceptOAuth2Client take it on in the same sense.
void Client::pipeline(const Context& ctx, ResponseWriter* w, LoginContext& login) {
  if (const auto& claims = login.tokens.IDTokenClaims) {
    login.logger =
        login.logger.With({log::String("idtoken_subject", claims->Subject), log::String("idtoken_email", claims->EMail),
                           log::String("idtoken_preferred_username", claims->PreferredUsername)});
  }
  // A copy, because fetchUser replaces login.user and its input should not be the object it
  // overwrites.
  types::UserInfo given = login.user;
  bool hasUserInfo = conf_.OAuth2.UserInfo;
  // A null pointer tells the provider that no user info was requested; an empty object would look
  // like an answer without data.
  if (auto d = fetchUser(ctx, login, hasUserInfo ? &given : nullptr)) {
    decide(ctx, w, login.logger, d->reason, d->errorType, login.st.Client, d->err.Text(), retryAfter(d->err));
    return;
  }
  login.logger = login.logger.With(
      {log::String("user_subject", login.user.Subject), log::String("user_username", login.username)});
  if (auto d = validateInteractiveUser(ctx, login)) {
    // A provider check that could not ask the provider's API may pass later.
    decide(ctx, w, withCELPosition(login.logger, d->err), d->reason, d->errorType, login.st.Client, d->err.Text(),
           retryAfter(d->err));
    return;
  }
  login.logger.Info("successful authorization via oauth2");
  std::vector<std::string> names;
  if (openvpnOptions_.clientConfig.Enabled) {
    auto resolved = ResolveClientConfigNames(types::AuthMode::Interactive, login.st, &login.tokens, login.user);
    if (!resolved) {
      decide(ctx, w, login.logger, deny::Reason::InvalidClientConfig, "client config", login.st.Client,
             resolved.error().Text());
      return;
    }
    names = std::move(*resolved);
    if (openvpnOptions_.clientConfig.Strategy == config::types::OpenVPNConfigStrategy::UserSelector) {
      if (w == nullptr) {
        // Without a browser there is no page to choose on.
        if (names.size() > 1) {
          login.logger.Info("no browser to choose a client config profile: using the first",
                            log::String("config", names.front()));
          // With three names the second and third are dropped, so AcceptClient gets one profile,
          // as it would after a choice on the page.
          names.resize(1);
        }
      } else if (handleClientConfigSelector(ctx, *w, names, login)) {
        // The page was sent, or its failure answered. The login is decided when the choice is
        // submitted, so it must not be accepted here.
        return;
      }
    }
  } else {
    // Without client configs the username is the only name passed on.
    names = {login.username};
  }
  acceptOAuth2Client(ctx, w, login, names);
}

// Accepts at OpenVPN first. Only then are the session registered and the refresh token stored, so
// a client that OpenVPN did not take leaves no record from this step. The browser hears of success
// last.
void Client::acceptOAuth2Client(const Context& ctx, ResponseWriter* w, LoginContext& login,
                                const std::vector<std::string>& names) {
  sessionregistry::Identity identity = sessionIdentity(login.tokens, login.user);
  auto [decision, done] = decisionContext();
  Status accepted = openvpn_->AcceptClient(decision, login.logger, login.st.Client, login.username, names, identity);
  done();
  if (!accepted) {
    // Takes the reason the error carries, and AcceptFailed if it has none.
    deny::Reason reason = deny::ReasonOf(accepted.error(), deny::Reason::AcceptFailed);
    decide(ctx, w, login.logger, reason, "OpenVPN", login.st.Client, accepted.error().Text());
    return;
  }
  RegisterClient(ctx, login.logger, login.st.Client, login.username, identity);
  postCodeExchangeHandlerStoreRefreshToken(ctx, login.logger, login.clientID, login.tokens, login.st, identity,
                                           login.username, names);
  if (w != nullptr) writeHTTPSuccess(*w, login.logger);
}

// Denies the client on either path. With a browser denyClient answers both sides; without one the
// log line and the command to OpenVPN are all there is. It does not claim the state, so the caller
// has to hold the decision already.
void Client::decide(const Context& ctx, ResponseWriter* w, const Logger& logger, deny::Reason reason,
                    std::string_view errorType, const state::ClientIdentifier& client, std::string_view message,
                    deny::Retry retry) const {
  if (w != nullptr) {
    denyClient(ctx, *w, logger, reason, errorType, client, message, retry);
    return;
  }
  logger.Log(deny::LogLevel(reason), fmt::format("{}: {}", errorType, message), {});
  auto [decision, done] = decisionContext();
  openvpn_->DenyClient(decision, logger, client, reason, retry);
  done();
}

// Returns false when there is nothing to choose, with none or one name, and the caller then
// accepts at once. True means the browser has its answer, be it the page or a refusal.
bool Client::handleClientConfigSelector(const Context& ctx, ResponseWriter& w, const std::vector<std::string>& names,
                                        LoginContext& login) {
  if (names.size() < 2) return false;
  // Carries what the later submission needs to accept the client without another exchange,
  // including the encrypted state of this login.
  ProfileSelection selection{login.clientID, login.encryptedState, sessionIdentity(login.tokens, login.user),
                             login.username, names};
  // The provider's refresh token of this login exists only now: keep it
  // until the choice arrives and joins it.
  if (conf_.OAuth2.Refresh.ValidateUser) {
    // Stored with no names, since the profile is not chosen yet.
    postCodeExchangeHandlerStoreRefreshToken(ctx, login.logger, login.clientID, login.tokens, login.st,
                                             selection.identity, login.username, {});
  }
  if (auto d = renderClientConfigProfileSelector(ctx, w, login.logger, selection)) {
    denyClient(ctx, w, login.logger, d->reason, d->errorType, login.st.Client, d->err.Text());
  }
  // True also after a failed page: the client was denied and the response written, so the caller
  // has nothing left to do.
  return true;
}

}  // namespace lantora::oauth2
