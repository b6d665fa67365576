// Client notifications: parsing and ordering them per client, and deciding
// what happens to a connecting client (bypass, refusal, silent
// re-authentication, or the pending-authentication login URL).
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/openvpn/client.h"

namespace lantora::openvpn {

namespace log = platform::log;

namespace {

// Counted from the moment RunEvents takes the event up, not from when it was read. It covers the
// wait for the provider as well as the commands sent with the event's context.
constexpr auto kEventTimeout = std::chrono::seconds(30);
// Measured in bytes over the whole command without its line end: 1023 bytes pass, 1024 are
// refused.
constexpr size_t kMaxPendingAuthCommand = 1023;

// Carries the session ID regardless of configuration. StartClientAuth builds its own identifier
// instead, because the one in the login URL leaves the session ID out unless it is in use.
state::ClientIdentifier IdentifierOf(const connection::Client& c) {
  return state::ClientIdentifier{c.SessionID, c.CommonName, c.CID, c.KID, c.UsernameIsDefined};
}

// The level is checked before anything else is done. The span points into the caller's temporary
// list, which lives until the call returns.
void LogAt(const log::Logger& logger, log::Level level, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  if (!logger.Enabled(level)) return;
  logger.Log(level, msg, std::span<const log::Attr>(attrs.begin(), attrs.size()));
}

}  // namespace

// CID 12, KID 3, no flags and 3 minutes give: client-pending-auth 12 3 "WEB_AUTH::<url>" 180. Both
// colons stay when the flags are empty.
Result<std::string> BuildClientPendingAuthCommand(std::string_view url, std::chrono::nanoseconds timeout,
                                                  const connection::Client& client, std::string_view webAuthFlags) {
  // The cast cuts fractions off: 90.5 s is sent as 90.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string cmd = fmt::format("client-pending-auth {} {} \"WEB_AUTH:{}:{}\" {}", client.CID, client.KID, webAuthFlags,
                                url, seconds);
  // Too long a command is refused, not cut: the closing quote and the timeout stand at its end and
  // would be lost first.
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
    // The loop variable has to be unsigned: as signed char, UTF-8 bytes from 0x80 up would be
    // negative and fail the first test. CR and LF fall under 0x20; let through, they would end
    // this command and start another.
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

// One event being handled, over the provider request it may wait for.
struct Client::EventRun {
  // Filled only after the run has been entered in chains_, so other threads that find the run
  // there must leave this field alone; they use gone and cancel.
  QueuedEvent event;
  Logger logger;
  // A placeholder until RunEvents puts in a context with a timeout, derived from eventsCtx_.
  Context ctx = Context::Background();
  CancelFunc cancel;
  // The client's DISCONNECT has been read meanwhile.
  std::atomic<bool> gone{false};
};

// Runs for each client message as it is read, and must not wait for a worker: the same reader
// delivers the answers to commands, so blocking on a full queue would let a pending command time
// out. An event therefore goes to its worker's queue if there is room, and to the backlog
// otherwise.
Status Client::HandleClientMessage(const Context&, const std::string& message) {
  if (logger_.Enabled(log::Level::Debug)) logger_.Debug(connection::MaskPasswords(message));
  auto client = connection::NewClient(opts_.openvpn.CommonName.EnvironmentVariableName, message);
  if (!client) {
    EventHandled();
    return Fail("error parsing client message: {}", client.error());
  }
  // The address arrives in a message of its own ahead of ESTABLISHED and is used only when the
  // CIDs match.
  if (client->Reason == "ESTABLISHED" && client->CID == pendingClientAddress_.cid) {
    client->VPNAddress = pendingClientAddress_.addr;
  }
  // Any parsed client message clears the address. ADDRESS for 6, then ESTABLISHED for 7, then
  // ESTABLISHED for 6 leaves both without one.
  pendingClientAddress_ = {};
  if (client->Reason == "DISCONNECT") {
    // What is still queued or waiting for the provider for this client is
    // of no use any more.
    platform::sync::MutexLock lock(chainsMu_);
    // Noted at reading time, ahead of the events still queued. RunEvents checks this set under the
    // same lock under which it publishes its run, so a run either finds the CID here or is found
    // below and marked.
    disconnected_.insert(client->CID);
    if (auto it = chains_.find(client->CID); it != chains_.end() && it->second.running) {
      it->second.running->gone = true;
    }
  }
  // The time is taken here so that waiting in the backlog, the queue and the chain all count
  // towards the hand-window in Abandoned.
  QueuedEvent event{std::move(*client), clock_->Now()};
  {
    platform::sync::MutexLock lock(dispatchMu_);
    // After an abort nothing takes events from the backlog any more, so this one is uncounted and
    // refused.
    if (backlogAborted_) {
      --unhandledEvents_;
      return std::unexpected(ErrConnectionTerminated());
    }
    // Straight to the worker when nothing read earlier can still be on its
    // way there, so the events of one client keep their order.
    const size_t worker = event.client.CID % kEventWorkers;
    // An item without a run is a fresh event; one with a run and a function is a resumption made
    // by Resume.
    WorkItem item{std::move(event), nullptr, nullptr};
    // An empty backlog is not enough: the dispatcher may have taken its last event and still be
    // pushing it, which dispatching_ shows. Without that test a newer event could overtake it. A
    // failed push must leave the item intact, as its event is moved to the backlog below.
    if (backlog_.empty() && !dispatching_ && workerQueues_[worker]->TryPushQuiet(item)) {
      if (metrics_) metrics_->ClientQueued();
      workersToWake_.set(worker);
      return {};
    }
    backlog_.push_back(std::move(item.event));
  }
  dispatchCv_.NotifyOne();
  return {};
}

// A message that cannot be parsed costs only a log line; the connection goes on.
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
    // There is a single slot. A second primary address for CID 5 is ignored, while one for CID 6
    // replaces that of 5.
    pendingClientAddress_ = {addr->address, addr->cid};
  }
}

// Several workers can fail at the same time; only the first failure is reported.
void Client::ReportClientsFailure(const Error& err) {
  std::call_once(clientsReported_, [&] { Report(Source::Clients, err); });
}

// An exception leaving a worker's thread function would terminate the process. As fn is cut short,
// callers must preset whatever they read afterwards, as RunEvents does with finished.
void Client::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // A failure inside the OAuth2 side ends the connection, not the process.
    ReportClientsFailure(Errorf("panic: {}", e.what()));
  } catch (...) {
    ReportClientsFailure(Error::New("panic: unknown failure"));
  }
}

// Starts the workers, then acts as the dispatcher from backlog to queues until the backlog is
// closed and empty, or the connection stops. The shutdown order matters: close the queues, join
// the workers, clear what is left in the queues, cancel the runs waiting for the provider, and
// return only when none of them is outstanding.
void Client::HandleClients(const Context& ctx) {
  {
    platform::sync::MutexLock lock(chainsMu_);
    eventsCtx_ = ctx;
  }
  // Undoes the increment made in HandleClientAuthentication. It is called after the resumed work
  // has ended, so a count of zero means no run is still using this object. The workers hold it by
  // reference and are joined while it exists.
  auto resumed = [this] {
    {
      platform::sync::MutexLock lock(chainsMu_);
      --waitingEvents_;
    }
    chainsCv_.NotifyAll();
  };
  std::vector<std::jthread> workers;
  workers.reserve(kEventWorkers);
  for (auto& q : workerQueues_) {
    workers.emplace_back([this, &ctx, &resumed, queue = q.get()] {
      for (;;) {
        WorkItem item;
        if (queue->Pop(item, ctx) != QueueStatus::Ok) return;
        // Events still queued when the connection ends are dropped: their
        // commands could not be answered any more.
        const bool ending = ctx.Done() || closed_.load() == 1;
        // A resumption continues an event whose chain is still held, so it bypasses StartEvent,
        // which would queue it behind itself. When it ends, this worker goes on with the client's
        // next event.
        if (item.run) {
          if (ending) {
            DropChain(*item.run);
          } else {
            Guarded(item.rest);
            if (auto next = EndEvent(*item.run)) RunEvents(std::move(*next));
          }
          resumed();
          continue;
        }
        // Resumptions are left out of the queue metric, since they were not counted as queued
        // either.
        if (metrics_) metrics_->ClientDequeued();
        if (ending) {
          EventHandled();
          continue;
        }
        StartEvent(std::move(item.event));
      }
    });
  }

  auto stop = ctx.StopToken();
  for (;;) {
    QueuedEvent event;
    {
      platform::sync::MutexLock lock(dispatchMu_);
      // Closing lets the loop work off the backlog first; an abort ends it with events still
      // inside.
      bool ok = dispatchCv_.Wait(lock, stop, [&]() LANTORA_REQUIRES(dispatchMu_) {
        return backlogClosed_ || backlogAborted_ || !backlog_.empty();
      });
      if (!ok || backlog_.empty() || backlogAborted_ || ctx.Done()) break;
      event = std::move(backlog_.front());
      backlog_.pop_front();
      // While set, the event is in neither the backlog nor a queue. The lock is released for the
      // push, which can block on a full queue while the reader keeps adding to the backlog.
      dispatching_ = true;
    }
    // Counted before the push, because the worker may take the event and count it out before Push
    // returns. A failed push is balanced below.
    if (metrics_) metrics_->ClientQueued();
    auto& queue = *workerQueues_[event.client.CID % kEventWorkers];
    bool handed = queue.Push(WorkItem{std::move(event), nullptr, nullptr}, ctx) == QueueStatus::Ok;
    {
      platform::sync::MutexLock lock(dispatchMu_);
      dispatching_ = false;
    }
    if (!handed) {
      if (metrics_) metrics_->ClientDequeued();
      break;
    }
  }
  // Closing has to come before the join: if the backlog was closed without a stop of ctx, a worker
  // waiting in Pop would not leave otherwise.
  for (auto& q : workerQueues_) q->Close();
  workers.clear();  // joins
  // A worker that found its queue empty at the stop has left: what reached
  // the queue after that goes here.
  for (auto& q : workerQueues_) {
    WorkItem item;
    // ctx may already be stopped and could end Pop early, hence the background context. The closed
    // queue ends the loop once it is empty.
    while (q->Pop(item, Context::Background()) == QueueStatus::Ok) {
      if (item.run) {
        DropChain(*item.run);
        resumed();
      } else {
        if (metrics_) metrics_->ClientDequeued();
        EventHandled();
      }
    }
  }
  // Events still waiting for the provider end with their contexts; their
  // resumptions find the workers gone and drop them.
  std::vector<CancelFunc> waiting;
  {
    platform::sync::MutexLock lock(chainsMu_);
    for (auto& [cid, chain] : chains_) {
      // Copied here and called without the lock: a cancel can lead to DropChain, which takes
      // chainsMu_ itself and erases from the map being walked.
      if (chain.running) waiting.push_back(chain.running->cancel);
    }
  }
  for (auto& cancel : waiting) cancel();
  platform::sync::MutexLock lock(chainsMu_);
  // The provider callbacks hold this object's pointer, so it must outlive them. The wait has no
  // time limit and relies on RefreshClientAuthAsync calling its callback exactly once, also after
  // a cancel.
  chainsCv_.Wait(lock, [&]() LANTORA_REQUIRES(chainsMu_) { return waitingEvents_ == 0; });
}

// An entry in chains_ means that an event of this client is being handled or waits for the
// provider. A later event then joins the entry's waiting list, and the worker is free for other
// clients.
void Client::StartEvent(QueuedEvent event) {
  {
    platform::sync::MutexLock lock(chainsMu_);
    auto [it, fresh] = chains_.try_emplace(event.client.CID);
    if (!fresh) {
      // Behind the one of this client that is being handled.
      it->second.waiting.push_back(std::move(event));
      return;
    }
  }
  RunEvents(std::move(event));
}

// Handles the event and then those that queued up behind it, one at a time. If ProcessClient
// returns false the chain stays in place, and the worker returns until Resume brings the event
// back.
void Client::RunEvents(QueuedEvent event) {
  for (;;) {
    const connection::Client& client = event.client;
    auto run = std::make_shared<EventRun>();
    run->logger = logger_.With({
        log::String("ip", client.IPAddr + ":" + client.IPPort),
        log::Uint("cid", client.CID),
        log::Uint("kid", client.KID),
        log::String("common_name", client.CommonName),
        log::String("reason", client.Reason),
        log::String("session_id", client.SessionID),
        log::String("session_state", client.SessionState),
    });
    {
      platform::sync::MutexLock lock(chainsMu_);
      std::tie(run->ctx, run->cancel) = WithTimeout(eventsCtx_, kEventTimeout, *clock_);
      // Covers a DISCONNECT read while this event was still queued, when there was no running
      // entry to mark. It is also true for the DISCONNECT event itself, which Abandoned lets
      // through.
      run->gone = disconnected_.contains(client.CID);
      chains_[client.CID].running = run;
    }
    // Moved only now: client refers into event and was needed for the log attributes and the chain
    // key above.
    run->event = std::move(event);
    // Stays true if ProcessClient throws, so that a failed event is still ended below.
    bool finished = true;
    Guarded([&] { finished = ProcessClient(run); });
    if (!finished) return;
    auto next = EndEvent(*run);
    if (!next) return;
    event = std::move(*next);
  }
}

// Ends one event and hands back the client's next one, which the caller must run. With nothing
// waiting the chain is erased, so the next event of this client starts a new one.
std::optional<Client::QueuedEvent> Client::EndEvent(EventRun& run) {
  run.cancel();
  EventHandled();
  platform::sync::MutexLock lock(chainsMu_);
  auto it = chains_.find(run.event.client.CID);
  if (it == chains_.end()) return std::nullopt;
  if (it->second.waiting.empty()) {
    chains_.erase(it);
    return std::nullopt;
  }
  QueuedEvent next = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  // Until RunEvents enters the next run, a DISCONNECT must not mark the finished one; it is found
  // through disconnected_ instead.
  it->second.running.reset();
  return next;
}

// Gives up a run and everything waiting behind it. A CONNECT at the provider with one REAUTH
// behind it makes two EventHandled calls, made after the lock is released.
void Client::DropChain(EventRun& run) {
  run.cancel();
  size_t dropped = 1;
  {
    platform::sync::MutexLock lock(chainsMu_);
    if (auto it = chains_.find(run.event.client.CID); it != chains_.end()) {
      dropped += it->second.waiting.size();
      chains_.erase(it);
    }
  }
  for (size_t i = 0; i < dropped; ++i) EventHandled();
}

// Called from the provider's callback. It brings the rest of the event back to the worker that
// serves this CID, so the client's events stay on one worker.
void Client::Resume(const std::shared_ptr<EventRun>& run, std::function<void()> rest) {
  auto& queue = *workerQueues_[run->event.client.CID % kEventWorkers];
  // Fails once the queue is closed. The event is then dropped here, and the count lowered last,
  // because HandleClients may return as soon as it reaches zero.
  if (queue.PushAlways(WorkItem{{}, run, std::move(rest)})) return;
  DropChain(*run);
  {
    platform::sync::MutexLock lock(chainsMu_);
    --waitingEvents_;
  }
  chainsCv_.NotifyAll();
}

// Returns the log text, or null if the event is still wanted. Only CONNECT and REAUTH can be
// abandoned, as they have a client waiting for an answer; a DISCONNECT must be handled however old
// it is. An age equal to the hand-window still counts as in time.
const char* Client::Abandoned(const EventRun& run) const {
  const std::string& reason = run.event.client.Reason;
  if (reason != "CONNECT" && reason != "REAUTH") return nullptr;
  if (run.gone.load()) return "dropping client event: the client has disconnected meanwhile";
  if (clock_->Now() - run.event.received > opts_.openvpn.HandWindow) {
    return "dropping client event older than openvpn.hand-window: its client has given up on it";
  }
  return nullptr;
}

// A dropped event gets no answer at all, not even a denial. Checked when an event starts and again
// when it returns from the provider.
bool Client::DropIfAbandoned(const EventRun& run) const {
  const char* why = Abandoned(run);
  if (why == nullptr) return false;
  run.logger.Warn(why, log::Duration("age", clock_->Now() - run.event.received));
  return true;
}

// Returns true when the event is finished, and false only when it waits for the provider and
// Resume will end it.
bool Client::ProcessClient(const std::shared_ptr<EventRun>& run) {
  const connection::Client& client = run->event.client;
  const Logger& logger = run->logger;
  const Context& ctx = run->ctx;
  if (DropIfAbandoned(*run)) return true;
  if (client.Reason == "CONNECT") {
    return HandleClientAuthentication(run);
  } else if (client.Reason == "REAUTH") {
    if (opts_.openvpn.ReAuthentication) return HandleClientAuthentication(run);
    logger.Info("client re-authentication not enabled");
    DenyClient(ctx, logger, IdentifierOf(client), Reason::ReauthDisabled);
  } else if (client.Reason == "ESTABLISHED") {
    logger.Info("client established", log::String("vpn_ip", client.VPNAddress));
  } else if (client.Reason == "CR_RESPONSE") {
    // The user of a client without a browser says the sign-in is done; the
    // answer itself carries nothing this daemon needs.
    logger.Debug("client answered its challenge");
    if (auto oauth2 = oauth2_.lock(); oauth2 && opts_.deviceAuthorization)
      oauth2->DeviceChallengeAnswered(logger, client);
  } else if (client.Reason == "DISCONNECT") {
    {
      platform::sync::MutexLock lock(chainsMu_);
      // Events read before the DISCONNECT have been through the chain by now, so the mark has done
      // its work. Left in place, it would drop later events with the same CID.
      disconnected_.erase(client.CID);
    }
    logger.Info("client disconnected");
    if (auto oauth2 = oauth2_.lock()) oauth2->ClientDisconnect(ctx, logger, client);
  } else {
    // CR_RESPONSE (any VPN client with a valid certificate can make OpenVPN
    // send one) and reasons this daemon does not know are no cause to stop.
    logger.Debug("ignoring client event");
  }
  return true;
}

// The order of the checks matters: the bypass comes first so that a matching client needs no
// sign-in support, and the provider is asked last, when nothing local has settled the case.
bool Client::HandleClientAuthentication(const std::shared_ptr<EventRun>& run) {
  const connection::Client& client = run->event.client;
  const Logger& logger = run->logger;
  const Context& ctx = run->ctx;
  logger.Info("new client authentication");
  if (CheckAuthBypass(client)) {
    AcceptBypassedClient(ctx, logger, client);
    return true;
  }
  const bool webAuth = client.IvSSO.find("webauth") != std::string::npos;
  // A client that shows text challenges but opens no browser signs in on
  // another device; one that can do both keeps the browser.
  const bool textOnly = !webAuth && opts_.deviceAuthorization && client.IvSSO.find("crtext") != std::string::npos;
  // With "openurl,crtext" the client is refused unless device authorization is on; with
  // "webauth,crtext" it gets the browser login.
  if (!webAuth && !textOnly) {
    LogAt(logger, ReasonLogLevel(Reason::SSONotSupported), ReasonText(Reason::SSONotSupported), {});
    DenyClient(ctx, logger, IdentifierOf(client), Reason::SSONotSupported);
    return true;
  }
  // A value here settles the matter without the provider: an error leads to a denial, an empty
  // outcome to the interactive login.
  if (auto decided = SilentReAuthenticationPrecheck(logger, client)) {
    ContinueClientAuthentication(*run, textOnly, std::move(*decided));
    return true;
  }
  std::shared_ptr<OAuth2Client> oauth2 = oauth2_.lock();
  if (!oauth2) {
    ContinueClientAuthentication(*run, textOnly, RefreshOutcome(Fail("oauth2 client not set")));
    return true;
  }
  // The provider is asked without holding this worker; the client's next
  // event waits in its chain meanwhile.
  {
    platform::sync::MutexLock lock(chainsMu_);
    // Raised before the request, as the callback may run before the call returns and its decrement
    // must not come first.
    ++waitingEvents_;
  }
  // The references handed over point into *run, which the callbacks keep alive. The first one
  // tells the provider side whether the answer is still wanted; the second only passes the outcome
  // to the worker, so no command is sent from the provider's thread.
  oauth2->RefreshClientAuthAsync(
      ctx, logger, client, [this, run] { return !run->ctx.Done() && Abandoned(*run) == nullptr; },
      [this, run, textOnly](RefreshOutcome out) {
        Resume(run, [this, run, textOnly, out = std::move(out)]() mutable {
          // Checked again because the client may have left, or the hand-window passed, during the
          // wait.
          if (DropIfAbandoned(*run)) return;
          if (run->ctx.Done()) {
            run->logger.Warn("client event ran out of time while it waited for the provider; its client asks again");
            return;
          }
          ContinueClientAuthentication(*run, textOnly, SilentReAuthenticationDone(run->logger, std::move(out)));
        });
      });
  return false;
}

// The outcome has three forms: an error denies the client, a result accepts it, and an empty value
// starts the interactive login, by text challenge or browser.
void Client::ContinueClientAuthentication(const EventRun& run, bool textOnly, RefreshOutcome refreshed) {
  const connection::Client& client = run.event.client;
  const Logger& logger = run.logger;
  const Context& ctx = run.ctx;
  if (!refreshed) {
    Reason reason =
        Is(refreshed.error(), ErrSessionStateInvalid()) ? Reason::SessionStateInvalid : Reason::InternalError;
    DenyClient(ctx, logger, IdentifierOf(client), reason);
    LogAt(logger, ReasonLogLevel(reason), "error refreshing client auth", {log::Err(refreshed.error())});
    return;
  }
  if (*refreshed) {
    AcceptSilentlyReAuthenticatedClient(ctx, logger, client, **refreshed);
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

// If the configured variable is "username", the patterns are matched against the certificate's
// name instead of CommonName. An empty name is not bypassed, even by a pattern such as ".*".
bool Client::CheckAuthBypass(const connection::Client& client) const {
  const auto& patterns = opts_.openvpn.Bypass.CommonNames;
  if (patterns.empty()) return false;
  const std::string& name =
      opts_.openvpn.CommonName.EnvironmentVariableName == "username" ? client.CertificateCommonName : client.CommonName;
  if (name.empty()) return false;
  // The configured patterns carry their own anchors.
  return patterns.MatchAny(name);
}

void Client::AcceptBypassedClient(const Context& ctx, const Logger& logger, const connection::Client& client) {
  logger.Info("client bypass authentication");
  // The list holds one empty name rather than being empty, so the bypass asks for no client config
  // file.
  auto st = AcceptClient(ctx, logger, IdentifierOf(client), client.CommonName, {std::string()});
  if (!st) {
    Reason reason = ReasonOf(st.error(), Reason::AcceptFailed);
    LogAt(logger, ReasonLogLevel(reason), "failed to accept bypassed client", {log::Err(st.error())});
    DenyClient(ctx, logger, IdentifierOf(client), reason);
  }
}

// No value means "ask the provider". A value holding an empty outcome means "go on to the login",
// and one holding an error means "deny".
std::optional<RefreshOutcome> Client::SilentReAuthenticationPrecheck(const Logger& logger,
                                                                     const connection::Client& client) const {
  if (!opts_.refresh) {
    logger.Debug("silent re-authentication disabled by configuration");
    return RefreshOutcome(std::nullopt);
  }
  if (opts_.refreshUseSessionID) {
    const auto& s = client.SessionState;
    bool valid = s == "Initial" || s == "AuthenticatedEmptyUser" || s == "Authenticated";
    // Both parts are required: a missing session ID is refused just like a state such as
    // "Expired".
    if (client.SessionID.empty() || !valid) return RefreshOutcome(Fail(ErrSessionStateInvalid()));
  } else if (!client.SessionID.empty()) {
    logger.Warn(
        "detected client session ID but not configured to use it. Please enable --oauth2.refresh.use-session-id");
  }
  if (oauth2_.expired()) return RefreshOutcome(Fail("oauth2 client not set"));
  return std::nullopt;
}

// A provider error becomes an empty outcome, so an outage sends the user to the login instead of
// locking them out. Errors from the precheck do not pass through here and do deny.
RefreshOutcome Client::SilentReAuthenticationDone(const Logger& logger, RefreshOutcome out) {
  if (!out) {
    logger.Warn("error refreshing client auth", log::Err(out.error()));
    if (metrics_) metrics_->SilentReAuth("error");
    out = std::nullopt;
  } else if (metrics_) {
    metrics_->SilentReAuth(out->has_value() ? "success" : "fallback");
  }
  logger.Debug("silent re-authentication", log::Bool("result", out->has_value()));
  return out;
}

void Client::AcceptSilentlyReAuthenticatedClient(const Context& ctx, const Logger& logger,
                                                 const connection::Client& client, const RefreshResult& result) {
  auto id = IdentifierOf(client);
  std::vector<std::string> names = result.ClientConfigNames;
  std::shared_ptr<OAuth2Client> oauth2 = oauth2_.lock();
  // Names are resolved only when the provider side returned tokens but no names; names already
  // present are used as they are.
  if (result.Tokens && names.empty() && oauth2) {
    state::State st{client.IPAddr, client.IPPort, client.SessionState, "", id};
    auto resolved = oauth2->ResolveClientConfigNames(AuthMode::NonInteractive, st, result.Tokens.get(), result.User);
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
  // Registered only after AcceptClient has succeeded, so a client refused by a closed connection
  // leaves no record.
  if (oauth2) oauth2->RegisterClient(ctx, logger, id, username, result.Identity);
}

// Sends the login URL and returns; an error leaves the denial to the caller. IP address, port and
// session ID enter the state only when configured, which also keeps the URL short.
Status Client::StartClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client) {
  state::ClientIdentifier id{opts_.refreshUseSessionID ? client.SessionID : std::string(), client.CommonName,
                             client.CID, client.KID, client.UsernameIsDefined};
  state::State st{opts_.stateClientIP ? client.IPAddr : std::string(),
                  opts_.stateClientPort ? client.IPPort : std::string(), client.SessionState, std::string(), id};
  std::shared_ptr<OAuth2Client> oauth2 = oauth2_.lock();
  if (!oauth2) return Fail("error encoding state: {}", Error::New("oauth2 client not set"));
  auto token = oauth2->EncryptState(st);
  if (!token) return Fail("error encoding state: {}", token.error());

  std::string base = opts_.baseURL.String();
  if (base.ends_with('/')) base.pop_back();
  std::string url = base + "/oauth2/start?state=" + *token;
  if (url.size() > config::kMaxLoginURLLength) {
    // The VPN client would drop it: send the short form.
    auto handle = oauth2->ShortLoginHandle(*token);
    if (!handle) return Fail("error encoding state: {}", handle.error());
    url = base + std::string(config::kShortLoginPath) + *handle;
  }

  // Even the short form can be too long if the base URL itself is; the command's own limit catches
  // that.
  auto cmd = BuildClientPendingAuthCommand(url, opts_.openvpn.AuthPendingTimeout, client, webAuthFlags_);
  if (!cmd) return std::unexpected(cmd.error());
  logger.Info("sent client-pending-auth command");
  if (auto resp = SendCommand(ctx, *cmd, false); !resp) {
    return Fail("error sending client-pending-auth command: {}", resp.error());
  }
  return {};
}

// The timeout comes with the challenge, not from AuthPendingTimeout. Once the authorization has
// started, each later failure must abandon it, since the user will not see the challenge.
Status Client::StartDeviceClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client) {
  std::shared_ptr<OAuth2Client> oauth2 = oauth2_.lock();
  if (!oauth2) return Fail("oauth2 client not set");
  auto challenge = oauth2->StartDeviceAuthorization(ctx, logger, client);
  if (!challenge) return std::unexpected(challenge.error());
  auto cmd = BuildClientPendingTextCommand(challenge->text, challenge->timeout, client);
  if (!cmd) {
    oauth2->AbandonDeviceAuthorization(client.CID);
    return std::unexpected(cmd.error());
  }
  logger.Info("sent client-pending-auth command with a text challenge");
  if (auto resp = SendCommand(ctx, *cmd, false); !resp) {
    oauth2->AbandonDeviceAuthorization(client.CID);
    return Fail("error sending client-pending-auth command: {}", resp.error());
  }
  return {};
}

}  // namespace lantora::openvpn
