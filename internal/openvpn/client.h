// The management client: the daemon's one connection to the OpenVPN
// management interface. Connect dials, answers the password prompt, checks the
// interface version and then runs the message reader, the command writer and
// the client-event dispatcher with its workers until the connection ends.
// Commands go through the connection's CommandChannel (one in flight).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/openvpn/command_channel.h"
#include "internal/openvpn/conn.h"
#include "internal/openvpn/connection/client.h"
#include "internal/openvpn/errors.h"
#include "internal/openvpn/metrics.h"
#include "internal/openvpn/oauth2client.h"
#include "internal/openvpn/options.h"
#include "internal/openvpn/queue.h"
#include "internal/openvpn/reason.h"
#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"
#include "internal/state/state.h"

namespace lantora::openvpn {

// The pass-through socket as seen from the connection: a task that runs while
// the connection is up, and a sink for the interface's notifications.
// Thread safety: Run is called once, on its own thread; Forward only from the
// connection's reader thread.
class PassThroughService {
 public:
  virtual ~PassThroughService() = default;
  // Runs until ctx ends; an error ends the connection.
  virtual Status Run(const Context& ctx) = 0;
  // A notification (with its CR LF line ends) for the attached tool.
  virtual void Forward(const Context& ctx, std::string message) = 0;
};

// The "client-pending-auth" line for a connecting client, with the WEB_AUTH
// flags (comma-separated, may be empty); fails when OpenVPN would refuse it
// as too long (1023 bytes at most).
Result<std::string> BuildClientPendingAuthCommand(std::string_view url, std::chrono::nanoseconds timeout,
                                                  const connection::Client& client, std::string_view webAuthFlags = {});

// The "client-pending-auth" line with a CR_TEXT challenge (echoed answer);
// refuses text that would break the command line.
Result<std::string> BuildClientPendingTextCommand(std::string_view text, std::chrono::nanoseconds timeout,
                                                  const connection::Client& client);

// An open management connection passed from a stopping client to the next
// one: the connection, what was read from it but not handled yet (whole
// messages with their CR LF line ends, then the bytes of the next one), and
// the primary address announced for the client whose ESTABLISHED comes next.
struct KeptConnection {
  std::unique_ptr<Conn> conn;
  std::string unread;
  std::string pending_address;
  uint64_t pending_address_cid = 0;
};

// Thread safety: Connect runs once, on a thread of its own; SetOAuth2Client,
// SetPassThrough and AdoptConnection only before it; TakeConnection after it;
// every other member from any thread.
class Client {
 public:
  using Logger = platform::log::Logger;

  // The time-outs of commands and client events run on clock (which must
  // outlive the client); tests move time with a ManualClock.
  static std::shared_ptr<Client> New(Logger logger, Options opts, std::shared_ptr<Metrics> metrics = nullptr,
                                     const Clock& clock = Clock::Real());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The OAuth2 side; set once before Connect. Held weakly: the OAuth2 side
  // owns this client (it sends its login decisions here), so whoever owns
  // the OAuth2 side (the daemon's HTTP router) keeps both alive. An event
  // that finds it gone is handled as without one.
  void SetOAuth2Client(std::weak_ptr<OAuth2Client> oauth2);
  // The pass-through socket, run when openvpn.pass-through.enabled (not owned).
  void SetPassThrough(PassThroughService* passThrough);
  // The process's session registry: with openvpn.enforce-unique-user it names
  // the sessions a login replaces (without one, a registry of this client's
  // own acceptances does). Set once before Connect.
  void SetSessionRegistry(std::shared_ptr<sessionregistry::Registry> sessions);

  // Runs the connection until it ends or ctx ends; a Client connects once.
  Status Connect(const Context& ctx);

  // Asks Connect to hand its connection over instead of closing it when its
  // context ends (a configuration reload): the events read until then are
  // still handled here, whatever is read after that is kept unhandled, and
  // once no command is in flight the reader stops between two messages.
  // When that does not happen within the hand-over limit, the connection is
  // closed as usual.
  void KeepConnectionOnStop();
  // The connection Connect kept, once it has returned (null when it closed it).
  std::unique_ptr<KeptConnection> TakeConnection();
  // Goes on with a connection another client kept instead of dialling: no
  // password exchange; the version is checked again and what the other client
  // left unread is handled first.
  void AdoptConnection(std::unique_ptr<KeptConnection> kept);
  // True between a passed version check and the end of Connect.
  bool Ready() const;
  // Waits until Ready() or until Connect has ended or ctx ends; returns Ready().
  bool WaitReady(const Context& ctx);
  // Idempotent teardown; every waiting caller is released.
  void Shutdown(const Context& ctx);

  // Sends one command (possibly several CR LF-separated lines) and returns its
  // answer. An "ERROR:" answer fails with a ManagementCommandError (which
  // carries the answer) unless passThrough is set; then it is returned as is.
  // Once the connection is closed every command fails with
  // ErrConnectionTerminated.
  Result<std::string> SendCommand(const Context& ctx, std::string_view command, bool passThrough = false);
  template <typename... Args>
  Result<std::string> SendCommandf(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    return SendCommand(ctx, fmt::format(format, std::forward<Args>(args)...), false);
  }

  // The command channel (diagnostics and tests).
  const CommandChannel& Commands() const { return *commands_; }

  // Accepts a pending client, with its client configuration and username
  // directives. An error carrying a DenyError names the reason to deny with.
  // identity is who the login proved to be (empty for bypassed clients); with
  // openvpn.enforce-unique-user the other sessions of that identity or of the
  // username end first.
  Status AcceptClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& clientConfigNames = {},
                      const sessionregistry::Identity& identity = {});
  // Refuses a pending client; failures are logged only. With Retry::Later
  // the VPN client is told to try again after a back-off.
  void DenyClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client, Reason reason,
                  deny::Retry retry = deny::Retry::No);
  // Ends a session ("client-kill ... HALT"); a session already gone is no error.
  Status KillClient(const Context& ctx, const Logger& logger, uint64_t cid);

 private:
  Client(Logger logger, Options opts, std::shared_ptr<Metrics> metrics, const Clock& clock);

  enum class Source { Messages, Clients, Commands, PassThrough };
  void Report(Source source, std::optional<Error> err);

  // Connection set-up.
  Status SetupConnection();
  Status HandlePassword();
  Status SendPassword();
  Status CheckManagementInterfaceVersion(const Context& ctx);
  // Warns about settings the server's version (the first line of the
  // "version" answer) does not support.
  void WarnAboutServerVersion(std::string_view versionLine) const;

  // Commands.
  void ObserveCommand(std::string_view command, const CommandChannel::Outcome& out, bool passThrough);
  Status RawCommand(std::string_view command, std::string_view logName) LANTORA_EXCLUDES(writeMu_);
  // Writes a command under the write lock, reporting a failure on a live connection.
  Status WriteCommand(std::string_view command);
  void HandleCommands(const Context& ctx);
  void HandleMessages(const Context& ctx);
  // While the connection is being handed over: keeps the message for the
  // next client (true), or counts a client event to be handled here.
  bool KeepForNextClient(connection::MessageType type, const std::string& message);
  // The hand-over of KeepConnectionOnStop; false when it could not be done.
  bool HandOver();
  void EventHandled();
  Status HandleMessage(const Context& ctx, connection::MessageType type, const std::string& message);
  Status HandleCommandResponse(const Context& ctx, connection::MessageType type, const std::string& message);

  // Client events. A worker takes an event, or the rest of one whose
  // provider request has come back; the events of one client form a chain:
  // the next one waits behind the one being handled (also while that waits
  // for the provider), never holding a worker.
  struct QueuedEvent {
    connection::Client client;
    Clock::TimePoint received{};  // when the reader read it
  };
  struct EventRun;
  struct WorkItem {
    QueuedEvent event;
    // Set: the rest of this event, run instead.
    std::shared_ptr<EventRun> run;
    std::function<void()> rest;
  };
  struct Chain {
    std::shared_ptr<EventRun> running;
    std::deque<QueuedEvent> waiting;
  };
  Status HandleClientMessage(const Context& ctx, const std::string& message);
  void HandleClientAddressMessage(const std::string& message);
  void HandleClients(const Context& ctx);
  // Runs the event and the ones of its client that queued up behind it,
  // until one waits for the provider.
  void StartEvent(QueuedEvent event);
  void RunEvents(QueuedEvent event);
  // The end of an event: the next one of its client, if any.
  std::optional<QueuedEvent> EndEvent(EventRun& run);
  // The connection has ended: the event and its client's queued ones go.
  void DropChain(EventRun& run);
  // Hands the rest of an event back to a worker (or drops it once the
  // workers have stopped).
  void Resume(const std::shared_ptr<EventRun>& run, std::function<void()> rest);
  void ReportClientsFailure(const Error& err);
  // Runs fn, turning an exception into a report that ends the connection.
  void Guarded(const std::function<void()>& fn);
  // Why the event's client no longer wants an answer (it disconnected or
  // gave up), or null; DropIfAbandoned also logs it.
  const char* Abandoned(const EventRun& run) const;
  bool DropIfAbandoned(const EventRun& run) const;
  // False: the event waits for the provider and finishes in a resumption.
  bool ProcessClient(const std::shared_ptr<EventRun>& run);
  bool HandleClientAuthentication(const std::shared_ptr<EventRun>& run);
  void ContinueClientAuthentication(const EventRun& run, bool textOnly, RefreshOutcome refreshed);
  bool CheckAuthBypass(const connection::Client& client) const;
  void AcceptBypassedClient(const Context& ctx, const Logger& logger, const connection::Client& client);
  // The checks of a silent re-authentication that need no provider: an
  // outcome when they decide, none when the OAuth2 side is to be asked.
  std::optional<RefreshOutcome> SilentReAuthenticationPrecheck(const Logger& logger,
                                                               const connection::Client& client) const;
  RefreshOutcome SilentReAuthenticationDone(const Logger& logger, RefreshOutcome out);
  void AcceptSilentlyReAuthenticatedClient(const Context& ctx, const Logger& logger, const connection::Client& client,
                                           const RefreshResult& result);
  Status StartClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client);
  // The challenge of a client that signs in without a browser.
  Status StartDeviceClientAuth(const Context& ctx, const Logger& logger, const connection::Client& client);

  // Acceptance.
  Result<std::vector<std::string>> LoadClientConfig(const Logger& logger, const std::vector<std::string>& names,
                                                    const std::string& username, const state::ClientIdentifier& client);
  Result<std::vector<std::string>> ReadClientConfigs(const Logger& logger, const std::vector<std::string>& names);
  Result<std::vector<std::string>> ReadClientConfig(const std::string& name);
  // Empty result: skip the name.
  std::optional<Error> HandleClientConfigReadError(const Logger& logger, const std::string& name, const Error& err);
  std::vector<std::string> ApplyUsernameConfig(std::vector<std::string> lines, const std::string& username,
                                               const state::ClientIdentifier& client) const;
  Status SendClientAuth(const Context& ctx, const std::vector<std::string>& lines,
                        const state::ClientIdentifier& client);
  Status EnforceUniqueUser(const Context& ctx, const Logger& logger, uint64_t cid, const std::string& username,
                           const sessionregistry::Identity& identity);

  Logger logger_;
  Options opts_;
  std::shared_ptr<Metrics> metrics_;
  std::weak_ptr<OAuth2Client> oauth2_;
  std::shared_ptr<sessionregistry::Registry> sessions_;
  std::string webAuthFlags_;  // openvpn.web-auth-flags joined with ","
  PassThroughService* passThrough_ = nullptr;

  // Guards conn_ and scanner_ being replaced or shut down (the reader and
  // the writers use them without it between those moments).
  platform::sync::Mutex connMu_;
  platform::sync::Mutex writeMu_;  // guards commandsBuffer_; orders writes of token holders and the writer task
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<connection::LineReader> scanner_;
  std::string message_;  // reader-only: the message being read

  // Hand-over between two clients on one connection.
  std::atomic<bool> keepOnStop_{false};
  std::unique_ptr<KeptConnection> adopted_;  // before Connect
  std::unique_ptr<KeptConnection> kept_ LANTORA_GUARDED_BY(reportMu_);
  std::string seed_;  // reader-only: read before the connection
  size_t seedPos_ = 0;
  std::atomic<bool> stopReading_{false};  // the reader stops at the next message boundary
  bool readInterrupted_ = false;          // reader-only until readerDone_
  std::string commandsBuffer_ LANTORA_GUARDED_BY(writeMu_);

  std::shared_ptr<CommandChannel> commands_;

  // The automatic "hold release", written by the writer task so that the
  // reader never waits for a write.
  platform::sync::Mutex holdMu_;    // guards holdQueue_ and holdStopped_
  platform::sync::CondVar holdCv_;  // a hold release queued, room, shutdown
  // Hold releases not yet written; the reader waits for room beyond this.
  static constexpr size_t kHoldQueueLimit = 10;
  std::deque<std::string> holdQueue_ LANTORA_GUARDED_BY(holdMu_);
  bool holdStopped_ LANTORA_GUARDED_BY(holdMu_) = false;

  // Client events. The reader hands an event straight to its worker's queue
  // when that has room and nothing read earlier is still on its way; else it
  // goes to the backlog that the dispatcher drains in order. The backlog is
  // unbounded: the reader must never wait for the event workers, or the
  // answer of the command in flight (read by the same reader) would stay
  // unread behind a burst of events until the command time-out ends the
  // connection. The worker queues keep their bound; the dispatcher waits there.
  // The events of one client always go to the same worker (CID modulo kEventWorkers).
  static constexpr size_t kEventWorkers = 10;
  std::array<std::unique_ptr<BoundedQueue<WorkItem>>, kEventWorkers> workerQueues_;
  platform::sync::Mutex dispatchMu_;    // guards backlog_, dispatching_, backlogClosed_ and backlogAborted_
  platform::sync::CondVar dispatchCv_;  // an event in the backlog; closed or aborted
  std::deque<QueuedEvent> backlog_ LANTORA_GUARDED_BY(dispatchMu_);
  bool dispatching_ LANTORA_GUARDED_BY(dispatchMu_) = false;     // the dispatcher holds an event from the backlog
  bool backlogClosed_ LANTORA_GUARDED_BY(dispatchMu_) = false;   // the reader has ended
  bool backlogAborted_ LANTORA_GUARDED_BY(dispatchMu_) = false;  // shutdown: no more events
  // Also guards keeping_, unhandledEvents_ and keptMessages_.
  bool keeping_ LANTORA_GUARDED_BY(dispatchMu_) = false;        // messages are kept for the next client
  size_t unhandledEvents_ LANTORA_GUARDED_BY(dispatchMu_) = 0;  // read and not yet handled by a worker
  platform::sync::CondVar handledCv_;                           // a worker handled an event
  std::string keptMessages_ LANTORA_GUARDED_BY(dispatchMu_);

  // The chains of the clients with an event being handled, and the clients
  // whose DISCONNECT has been read but not handled yet: their earlier
  // CONNECT and REAUTH events are dropped before the provider is asked.
  platform::sync::Mutex chainsMu_;  // guards chains_, disconnected_, eventsCtx_, workersStopped_ and waitingEvents_
  platform::sync::PlainCondVar chainsCv_;
  std::unordered_map<uint64_t, Chain> chains_ LANTORA_GUARDED_BY(chainsMu_);
  std::unordered_set<uint64_t> disconnected_ LANTORA_GUARDED_BY(chainsMu_);
  Context eventsCtx_ LANTORA_GUARDED_BY(chainsMu_) = Context::Background();
  bool workersStopped_ LANTORA_GUARDED_BY(chainsMu_) = false;
  size_t waitingEvents_ LANTORA_GUARDED_BY(chainsMu_) = 0;  // events waiting for the provider
  std::once_flag clientsReported_;

  // Reader-only state. The reader wakes the workers it handed events to,
  // and the callers it handed answers to, only before it waits for more
  // input: a burst read at once costs one wake per thread, and the reader
  // is not pushed off the processor in the middle of it.
  void WakeDeferred();
  std::bitset<kEventWorkers> workersToWake_;  // bit per worker queue

  struct PendingAddress {
    std::string addr;
    uint64_t cid = 0;
  } pendingClientAddress_;

  // Guards no member: serialises acceptances under the one-session-per-user rule,
  // so that two logins of one user cannot both see the other missing.
  platform::sync::Mutex acceptMu_;

  const Clock* clock_;

  platform::sync::Mutex reportMu_;    // guards report_, finished_, readerDone_ and kept_
  platform::sync::CondVar reportCv_;  // a report; readiness; the end of Connect
  std::optional<std::pair<Source, std::optional<Error>>> report_ LANTORA_GUARDED_BY(reportMu_);
  bool finished_ LANTORA_GUARDED_BY(reportMu_) = false;    // Connect has returned
  bool readerDone_ LANTORA_GUARDED_BY(reportMu_) = false;  // the message reader has ended

  std::atomic<int32_t> closed_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> connected_{false};  // Connect has been called
};

}  // namespace lantora::openvpn
