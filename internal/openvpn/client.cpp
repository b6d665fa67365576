/*
 * Runs one connection to the OpenVPN management interface from dial or adoption to its end.
 * Connect starts the reader, the hold writer and the event dispatcher before the version check,
 * because the reader has to deliver that answer. A command goes from SendCommand through the
 * channel back to WriteCommand, while the reader sorts what comes in into answers, client events
 * and hold requests. The first outcome passed to Report wakes Connect and is the one it judges; a
 * stop of the caller's context leads to HandOver or Shutdown instead. Where writeMu_ and connMu_
 * are both held, writeMu_ is taken first.
 */
#include "internal/openvpn/client.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::openvpn {

namespace log = platform::log;
using SteadyClock = std::chrono::steady_clock;  // socket deadlines are real time
using connection::MessageType;

namespace {

constexpr size_t kWorkerQueue = 32;
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kProbeTimeout = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(1);
constexpr auto kResponseHandoverLimit = std::chrono::seconds(2);
// Compared with the whole probe in HandlePassword, so its 15 characters and the size of that
// buffer must change together.
constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
// How long a hand-over may wait for the events and commands in flight (as
// long as the HTTP listener's graceful stop).
constexpr auto kHandoverLimit = std::chrono::seconds(10);
constexpr std::string_view kPasswordAccepted = "SUCCESS: password is correct";

// Runs fn when the scope ends.
class Defer {
 public:
  // fn runs in a destructor, so an exception leaving it would terminate the process.
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;  // a copy would run fn twice
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// The constructor is private and out of reach of std::make_shared, hence the plain new.
std::shared_ptr<Client> Client::New(Logger logger, Options opts, std::shared_ptr<Metrics> metrics, const Clock& clock) {
  return std::shared_ptr<Client>(new Client(std::move(logger), std::move(opts), std::move(metrics), clock));
}

Client::Client(Logger logger, Options opts, std::shared_ptr<Metrics> metrics, const Clock& clock)
    : logger_(std::move(logger)),
      opts_(std::move(opts)),
      metrics_(std::move(metrics)),
      sessions_(std::make_shared<sessionregistry::Registry>()),
      clock_(&clock) {
  // Joins the flags without leaving empty fields: "a", "" and "b" become "a,b".
  for (const std::string& flag : opts_.openvpn.WebAuthFlags) {
    if (flag.empty()) continue;
    if (!webAuthFlags_.empty()) webAuthFlags_ += ',';
    webAuthFlags_ += flag;
  }
  commandsBuffer_.reserve(512);
  for (auto& q : workerQueues_) q = std::make_unique<BoundedQueue<WorkItem>>(kWorkerQueue);
  CommandChannel::Options options;
  options.timeout = opts_.openvpn.CommandTimeout;
  options.strayLimit = kResponseHandoverLimit;
  options.clock = clock_;
  // Both callbacks hold a bare this, which is why the destructor detaches the channel.
  commands_ = CommandChannel::New(
      options, [this](std::string_view command) { return WriteCommand(command); },
      // A command without an answer leaves the connection out of step: end it.
      [this] { Shutdown(Context::Background()); });
}

// The channel is shared and may outlive the client, so it is detached while the members its
// callbacks use still exist.
Client::~Client() { commands_->Detach(); }

void Client::SetOAuth2Client(std::weak_ptr<OAuth2Client> oauth2) { oauth2_ = std::move(oauth2); }
void Client::SetPassThrough(PassThroughService* passThrough) { passThrough_ = passThrough; }
void Client::SetSessionRegistry(std::shared_ptr<sessionregistry::Registry> sessions) {
  sessions_ = std::move(sessions);
}

// closed_ is tested as well because a Shutdown can fall between the version check and the moment
// Connect sets ready_; the flag alone would then stay true for a closed connection.
bool Client::Ready() const { return ready_.load() && closed_.load() == 0; }

// finished_ ends the wait when Connect fails before it was ever ready. It stays set, so calls
// after the end of Connect return false at once.
bool Client::WaitReady(const Context& ctx) {
  platform::sync::MutexLock lock(reportMu_);
  reportCv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(reportMu_) { return finished_ || Ready(); });
  return Ready();
}

// An empty err stands for an end without an error. Consequences of the first failure, such as the
// reader ending after a failed write, come later and are dropped, so Connect names the cause.
void Client::Report(Source source, std::optional<Error> err) {
  {
    platform::sync::MutexLock lock(reportMu_);
    if (report_) return;  // only the first outcome matters
    report_.emplace(source, std::move(err));
  }
  reportCv_.NotifyAll();
}

Status Client::Connect(const Context& parent) {
  // The exchange tests and sets in one step, so of two concurrent calls just one goes on. A failed
  // Connect cannot be repeated on the same object either.
  if (connected_.exchange(true)) return Fail("openvpn management client connects only once");
  // The tasks end with the caller's context, unless the connection is to be
  // handed over: the hand-over needs them until it is done.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before cleanup and so destroyed after it: cleanup can still join the threads on every
  // return path.
  std::vector<std::jthread> tasks;
  bool tasksStarted = false;
  // The order matters: Shutdown and cancel release tasks that are blocked, the join waits for
  // them, and then the reader and connection they were using are destroyed. finished_ is set after
  // the join, so a waiter in WaitReady sees a settled state.
  Defer cleanup([&] {
    if (tasksStarted) Shutdown(ctx);
    ready_ = false;
    cancel();
    tasks.clear();  // joins every task
    {
      platform::sync::MutexLock lock(reportMu_);
      finished_ = true;
    }
    reportCv_.NotifyAll();
    // A caller that got the token just before the shutdown may still be
    // writing its command.
    platform::sync::MutexLock write(writeMu_);
    platform::sync::MutexLock lock(connMu_);
    scanner_.reset();
    conn_.reset();
  });
  // Before the client is ready there is nothing worth handing over, so a stop cancels at once even
  // with keepOnStop_ set. If the parent has stopped already, the callback runs right here.
  std::stop_callback onParentStop(parent.StopToken(), [this, cancel] {
    if (!keepOnStop_.load() || !ready_.load()) cancel();
  });

  // Remembered separately because adopted_ is reset below, while the password step still has to
  // know.
  const bool adopted = adopted_ != nullptr;
  if (adopted) {
    logger_.Info("continue on the openvpn management connection of the previous run " + opts_.openvpn.Addr.String());
    platform::sync::MutexLock lock(connMu_);
    conn_ = std::move(adopted_->conn);
    // The previous client interrupted this connection to stop its own reader; that is undone
    // before a new reader uses it.
    conn_->ClearInterrupt();
    seed_ = std::move(adopted_->unread);
    // The address was announced to the previous client, and the message carrying it is not in the
    // unread bytes; without this copy the coming ESTABLISHED would lack it.
    pendingClientAddress_ = {std::move(adopted_->pending_address), adopted_->pending_address_cid};
    adopted_.reset();
  } else {
    logger_.Info("connect to openvpn management interface " + opts_.openvpn.Addr.String());
    if (auto st = SetupConnection(); !st) {
      return Fail("unable to connect to openvpn management interface {}: {}", opts_.openvpn.Addr.String(), st.error());
    }
  }
  // Called when the line reader needs more bytes. It keeps a bare pointer to the connection, so
  // scanner_ has to go before conn_ and the reader task must have ended before either does.
  scanner_ =
      std::make_unique<connection::LineReader>([this, conn = conn_.get()](char* buf, size_t n) -> Result<size_t> {
        // The read below may block for long, so workers and callers that were handed something are
        // woken first.
        WakeDeferred();
        if (seedPos_ < seed_.size()) {
          // Serves the inherited bytes in pieces before the socket: with 5000 of them and a
          // 4096-byte buffer, the calls give 4096, then 904, then fresh input. As this comes
          // before the stopReading_ test, a hand-over soon after an adoption still passes all of
          // them on.
          size_t take = std::min(n, seed_.size() - seedPos_);
          std::memcpy(buf, seed_.data() + seedPos_, take);
          seedPos_ += take;
          return take;
        }
        // Only between two messages may a hand-over stop the reader.
        const bool boundary = message_.empty();
        if (boundary && stopReading_.load()) return std::unexpected(ErrReadInterrupted());
        return conn->Read(buf, n, boundary);
      });

  if (!adopted) {
    // A stop during the handshake must not wait for a silent peer.
    std::stop_callback onStop(ctx.StopToken(), [this] {
      platform::sync::MutexLock lock(connMu_);
      if (conn_) conn_->Shutdown();
    });
    if (auto st = HandlePassword(); !st) {
      platform::sync::MutexLock lock(connMu_);
      // Cleanup calls Shutdown only once tasks have started, so the socket is shut down here.
      conn_->Shutdown();
      return Fail("unable to authenticate with OpenVPN management interface: {}", st.error());
    }
  }

  // Set before the first thread starts, so that cleanup also shuts the connection down when a
  // later start throws.
  tasksStarted = true;
  tasks.emplace_back([this, ctx] { HandleMessages(ctx); });
  tasks.emplace_back([this, ctx] { HandleClients(ctx); });
  tasks.emplace_back([this, ctx] { HandleCommands(ctx); });
  logger_.Info("connection to OpenVPN management interface established");
  if (opts_.openvpn.Passthrough.Enabled && passThrough_ != nullptr) {
    // The tool's commands stop with the caller's context, also when the
    // connection is handed over.
    tasks.emplace_back([this, ctx, parent] {
      auto [ptCtx, ptCancel] = WithCancel(ctx);
      std::stop_callback onStop(parent.StopToken(), [c = ptCancel] { c(); });
      auto st = passThrough_->Run(ptCtx);
      // A Run that returns without an error is not reported and leaves the connection up.
      if (!st) Report(Source::PassThrough, st.error());
    });
  }

  if (auto st = CheckManagementInterfaceVersion(ctx); !st) {
    if (commands_->TimedOut()) return std::unexpected(ErrTimeout());
    // A stop during the check is an ordinary end, not a failed version check.
    if (Is(st.error(), ErrConnectionTerminated()) && ctx.Done()) return {};
    return Fail("unable to check OpenVPN management interface version: {}", st.error());
  }
  {
    platform::sync::MutexLock lock(reportMu_);
    // Set under reportMu_ although it is atomic: otherwise it could change between a waiter's test
    // and its sleep, and the wake-up would be lost.
    ready_ = true;
  }
  reportCv_.NotifyAll();

  std::optional<Error> result;
  {
    platform::sync::MutexLock lock(reportMu_);
    reportCv_.Wait(lock, parent.StopToken(), [&]() LANTORA_REQUIRES(reportMu_) { return report_.has_value(); });
    if (!report_) {
      // HandOver locks reportMu_ itself, and the reader needs it to announce its end.
      lock.Unlock();
      if (keepOnStop_.load() && !ctx.Done() && !HandOver()) {
        logger_.Warn("unable to keep the OpenVPN management connection for the next run; closing it");
      }
      // After a successful hand-over conn_ is null, so this stops the tasks but leaves the socket
      // open.
      Shutdown(ctx);
    } else {
      auto [source, err] = *report_;
      lock.Unlock();
      switch (source) {
        case Source::Messages:
          // The reader ended cleanly although nobody asked for a stop: the peer has closed the
          // connection, which the caller must see as an error.
          if (!err && !ctx.Done() && closed_.load() == 0) err = connection::ErrUnexpectedEOF();
          if (err) result = Errorf("error handling messages: {}", *err);
          break;
        case Source::Clients:
          if (err) result = Errorf("error handling clients: {}", *err);
          break;
        case Source::Commands:
          if (err) result = Errorf("error handling commands: {}", *err);
          break;
        case Source::PassThrough:
          if (err) result = Errorf("error handling passthrough: {}", *err);
          break;
      }
    }
  }
  // Tested before the report because a command time-out shuts the connection down itself; the
  // reader's report would then show just a plain end and hide the reason.
  if (commands_->TimedOut()) return Fail("openvpn management error: {}", ErrTimeout());
  if (result) return Fail("openvpn management error: {}", *result);
  return {};
}

void Client::KeepConnectionOnStop() { keepOnStop_ = true; }

std::unique_ptr<KeptConnection> Client::TakeConnection() {
  platform::sync::MutexLock lock(reportMu_);
  return std::move(kept_);
}

void Client::AdoptConnection(std::unique_ptr<KeptConnection> kept) { adopted_ = std::move(kept); }

// Until keeping_ is set every message is handled here and client events are counted. After that,
// events, holds and addresses are stored, and answers join them once the reader is told to stop or
// the channel has closed.
bool Client::KeepForNextClient(MessageType type, const std::string& message) {
  const bool answer = type == MessageType::Success || type == MessageType::Error || type == MessageType::Response ||
                      type == MessageType::Info;
  platform::sync::MutexLock lock(dispatchMu_);
  // Answers still go to the commands in flight until the channel has closed.
  if (!keeping_ || (answer && !stopReading_.load() && !commands_->Closed())) {
    // Counted under the lock that also guards keeping_: an event is either in the count HandOver
    // waits for or in keptMessages_, never lost between the two.
    if (type == MessageType::Client) ++unhandledEvents_;
    return false;
  }
  keptMessages_.append(message);
  return true;
}

// Undoes one count of KeepForNextClient, so it must run exactly once for each counted event. One
// call too few makes HandOver run into its limit; one too many wraps the unsigned counter.
void Client::EventHandled() {
  {
    platform::sync::MutexLock lock(dispatchMu_);
    --unhandledEvents_;
  }
  handledCv_.NotifyAll();
}

// Works in a fixed order: let counted events finish, close the command channel when idle, stop the
// reader, then collect the unread bytes and the connection. A false return leaves the connection
// here for the caller to close.
bool Client::HandOver() {
  // One limit covers all the waits. If the events take 4 of the 10 seconds, the commands get the
  // remaining 6, converted to clock_ because the channel runs on that clock.
  const auto started = SteadyClock::now();
  {
    platform::sync::MutexLock lock(dispatchMu_);
    keeping_ = true;
    handledCv_.WaitUntil(lock, started + kHandoverLimit, [&]() LANTORA_REQUIRES(dispatchMu_) {
      return unhandledEvents_ == 0 || backlogClosed_ || backlogAborted_;
    });
    // The wait also ends on the time limit and when the connection closes, so the state is tested
    // again.
    if (unhandledEvents_ != 0 || backlogClosed_ || backlogAborted_) return false;
  }
  // From here on no command starts, and none is waiting for its answer (a
  // late answer would reach the next client's first command).
  if (!commands_->CloseWhenIdle(clock_->Now() + (kHandoverLimit - (SteadyClock::now() - started)))) return false;
  // Set before the interrupt: a reader busy with a message finds the flag at its next boundary,
  // and one blocked in a read is woken by the interrupt.
  stopReading_ = true;
  {
    platform::sync::MutexLock lock(connMu_);
    if (conn_) conn_->Interrupt();
  }
  {
    // A peer that stops in the middle of a message keeps the reader waiting
    // for its end: then the connection is closed after all.
    platform::sync::MutexLock lock(reportMu_);
    reportCv_.WaitUntil(lock, started + kHandoverLimit, [&]() LANTORA_REQUIRES(reportMu_) { return readerDone_; });
    // A reader that ended without being interrupted met the end of the connection or an error, so
    // there is nothing to pass on. readInterrupted_ may be read here because readerDone_ was set
    // after it under this mutex.
    if (!readerDone_ || !readInterrupted_) return false;
  }
  auto kept = std::make_unique<KeptConnection>();
  {
    platform::sync::MutexLock lock(dispatchMu_);
    kept->unread = std::move(keptMessages_);
  }
  // Keeps the order of arrival: whole messages first, then a message begun, then bytes the line
  // reader had fetched ahead. The next client reads them as its seed.
  kept->unread.append(message_);
  kept->unread.append(scanner_->Buffered());
  kept->pending_address = pendingClientAddress_.addr;
  kept->pending_address_cid = pendingClientAddress_.cid;
  {
    platform::sync::MutexLock write(writeMu_);
    platform::sync::MutexLock lock(connMu_);
    // Taken under writeMu_ too, so a late writer finds conn_ null and fails with
    // ErrConnectionTerminated instead of writing into the next client's connection.
    kept->conn = std::move(conn_);
  }
  logger_.Info("keeping the OpenVPN management connection for the next run",
               log::Uint("unread_bytes", kept->unread.size()));
  platform::sync::MutexLock lock(reportMu_);
  kept_ = std::move(kept);
  return true;
}

void Client::Shutdown(const Context&) {
  int32_t expected = 0;
  // The first caller does the teardown; later ones return at once, possibly before it is complete.
  // closed_ changes first so that the errors which follow count as expected.
  if (!closed_.compare_exchange_strong(expected, 1)) return;
  ready_ = false;
  commands_->Close();
  {
    platform::sync::MutexLock lock(holdMu_);
    // Changed under the mutex so that a waiter between its test and its sleep cannot miss the
    // notification.
    holdStopped_ = true;
  }
  holdCv_.NotifyAll();
  {
    platform::sync::MutexLock lock(dispatchMu_);
    backlogAborted_ = true;
  }
  dispatchCv_.NotifyAll();
  logger_.Info("shutdown OpenVPN management connection");
  platform::sync::MutexLock lock(connMu_);
  // Only shut down, not destroyed: the reader may be inside a read on it. Connect's cleanup frees
  // it after joining the tasks.
  if (conn_) conn_->Shutdown();
}

Status Client::SetupConnection() {
  platform::sync::MutexLock lock(connMu_);
  const auto& addr = opts_.openvpn.Addr;
  std::string scheme = addr.Scheme();
  Result<std::unique_ptr<Conn>> conn = Fail("unset");
  if (scheme == "tcp") {
    conn = Conn::Dial("tcp", addr.Host(), kDialTimeout);
  } else if (scheme == "unix") {
    conn = Conn::Dial("unix", addr.Path(), kDialTimeout);
  } else {
    conn_.reset();
    return Fail("unable to connect to openvpn management interface: {} {}", ErrUnknownProtocol(), scheme);
  }
  if (!conn) {
    conn_.reset();
    return std::unexpected(conn.error());
  }
  conn_ = std::move(*conn);
  return {};
}

// Reads exactly 15 bytes because the prompt has no line end and a line read would wait for more. A
// server without a password gives ">INFO:OpenVPN M" instead, and the rest of that line is
// discarded. A password on just one of the two sides is an error.
Status Client::HandlePassword() {
  char probe[15];
  conn_->SetReadDeadline(SteadyClock::now() + kProbeTimeout);
  auto st = scanner_->ReadFull(probe, sizeof probe);
  // Cleared before the result is looked at, since later reads may rightly stay idle much longer.
  conn_->SetReadDeadline(std::nullopt);
  if (!st) return Fail("error probe password: {}", st.error());
  std::string_view got(probe, sizeof probe);
  logger_.Debug("password probe: " + std::string(got));

  const bool havePassword = !opts_.openvpn.Password.IsEmpty();
  if (got == kPasswordPrompt) {
    if (!havePassword) return Fail("management password required");
    return SendPassword();
  }
  if (havePassword) return Fail("management password expected, but server does not ask for me");
  (void)scanner_->ReadLine();  // the rest of the greeting
  return {};
}

// Bypasses the command channel, as no reader task runs yet. RawCommand logs the name it is given,
// so the password stays out of the log.
Status Client::SendPassword() {
  if (auto st = RawCommand(opts_.openvpn.Password.Value(), "management-password"); !st) {
    return Fail("error from password command: {}", st.error());
  }
  char answer[15];
  // A peer that never answers must not hold the daemon forever.
  conn_->SetReadDeadline(SteadyClock::now() + opts_.openvpn.CommandTimeout);
  auto st = scanner_->ReadFull(answer, sizeof answer);
  conn_->SetReadDeadline(std::nullopt);
  if (!st) return Fail("unable to read answer after sending password: {}", st.error());
  // The 15 bytes must occur in the success text: "SUCCESS: passwo" does, while "ERROR: bad pass"
  // does not.
  if (kPasswordAccepted.find(std::string_view(answer, sizeof answer)) == std::string_view::npos) {
    return std::unexpected(ErrInvalidPassword());
  }
  (void)scanner_->ReadLine();
  return {};
}

// Passes on a time-out or a stop as the connection's end, and otherwise demands a well-formed
// answer with a high enough interface version. An adopted connection goes through it as well.
Status Client::CheckManagementInterfaceVersion(const Context& ctx) {
  auto resp = SendCommand(ctx, "version", false);
  if (!resp) {
    // A stop (or the time-out) during the check surfaces as the connection's end.
    if (Is(resp.error(), ErrConnectionTerminated())) return std::unexpected(resp.error());
    // Only an "ERROR:" answer carries text; other failures surface through
    // the tasks' reports.
    if (As<ManagementCommandError>(resp.error()) == nullptr) return {};
    return Fail("error from version command: {}", resp.error());
  }
  const std::string& text = *resp;
  if (!text.starts_with("OpenVPN Version: ")) {
    return Fail("error from version command: {}: {}", ErrErrorResponse(), text);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t pos = rest.find("\r\n");
    if (pos == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, pos));
    rest.remove_prefix(pos + 2);
  }
  // Each CR LF adds a piece, so four pieces mean exactly three line ends; when the text ends in CR
  // LF, the fourth piece is empty.
  if (lines.size() != 4) return Fail("{}: {}", ErrUnexpectedVersionResponse(), text);
  logger_.Info(lines[0]);

  if (lines[0].starts_with("OpenVPN Version: lantora")) {
    if (opts_.openvpn.EnforceUniqueUser) return std::unexpected(ErrShimUniqueUser());
    if (opts_.ssf) return std::unexpected(ErrShimSSF());
  }

  constexpr std::string_view kPrefix = "Management Version: ";
  if (!lines[1].starts_with(kPrefix)) return Fail("{}: {}", ErrUnexpectedVersionResponse(), lines[1]);
  std::string_view number = lines[1].substr(kPrefix.size());
  int64_t version = 0;
  // The parse stops at the first non-digit, so the end pointer is compared as well: "5a" is
  // refused here. "-1" parses and then fails the minimum below.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), version, 10);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) {
    return Fail("unable to parse openvpn management interface version: {}",
                Errorf("{} is not a decimal number", platform::text::Quote(number)));
  }
  if (version < 5) return std::unexpected(ErrVersionTooOld());
  WarnAboutServerVersion(lines[0]);
  return {};
}

void Client::WarnAboutServerVersion(std::string_view versionLine) const {
  // "OpenVPN Version: OpenVPN 2.6.14 x86_64-pc-linux-gnu [...]"; the shim and
  // unknown forms say nothing about the server's options.
  constexpr std::string_view kServer = "OpenVPN Version: OpenVPN ";
  if (!versionLine.starts_with(kServer)) return;
  std::string_view number = versionLine.substr(kServer.size());
  number = number.substr(0, number.find(' '));
  int major = 0, minor = 0;
  const char* end = number.data() + number.size();
  // For "2.6.14" this gives major 2 and stops at the dot; the minor is then 6 and the rest is
  // ignored. The parts are compared as numbers, so 2.10 counts as later than 2.7. A form that does
  // not parse gives no warning.
  auto [dot, ec] = std::from_chars(number.data(), end, major);
  if (ec != std::errc() || dot == end || *dot != '.') return;
  if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return;
  if (opts_.openvpn.OverrideUsername && (major < 2 || (major == 2 && minor < 7))) {
    logger_.Warn(
        "openvpn.override-username needs OpenVPN 2.7 or later; this server ignores the directive "
        "(\"Unrecognized option\") and keeps the username the client sent",
        log::String("server_version", number));
  }
}

// ---- commands ----

Result<std::string> Client::SendCommand(const Context& ctx, std::string_view command, bool passThrough) {
  // A command of one NUL byte is answered with an empty text and nothing is sent.
  if (command == std::string_view("\0", 1)) return std::string();
  auto out = commands_->Send(ctx, command, passThrough);
  // Has to come before the return, which moves the answer out of the outcome.
  ObserveCommand(command, out, passThrough);
  return std::move(out.answer);
}

// Measures commands the server answered, including those answered with an error. Time-outs and
// lost connections are left out, as their duration says nothing about the server's response.
void Client::ObserveCommand(std::string_view command, const CommandChannel::Outcome& out, bool passThrough) {
  if (passThrough || out.abandoned || !out.took || !metrics_) return;
  if (!out.answer && (Is(out.answer.error(), ErrTimeout()) || Is(out.answer.error(), ErrConnectionTerminated()))) {
    return;
  }
  metrics_->ObserveCommand(ManagementCommandName(command), *out.took);
}

// Shared by the command channel and the hold writer. After a Shutdown a failed write is expected
// and is returned without a report.
Status Client::WriteCommand(std::string_view command) {
  Status written = RawCommand(command, ManagementCommandName(command));
  // A failed write on a live connection ends the command channel.
  if (!written && closed_.load() == 0) Report(Source::Commands, written.error());
  return written;
}

Status Client::RawCommand(std::string_view command, std::string_view logName) {
  if (logger_.Enabled(log::Level::Debug)) logger_.Debug("send command", log::String("command", logName));
  // Held across the null test and the write: whoever takes conn_ away holds it too, and two
  // commands cannot mix their bytes on the wire.
  platform::sync::MutexLock write(writeMu_);
  if (!conn_) return std::unexpected(ErrConnectionTerminated());
  commandsBuffer_.clear();
  commandsBuffer_.append(command);
  commandsBuffer_.append("\r\n");
  if (auto st = conn_->Write(commandsBuffer_, kWriteTimeout); !st) {
    return Fail("unable to write into OpenVPN management connection: {}", st.error());
  }
  return {};
}

// Writes just the queued hold releases; other commands are written through the channel's callback.
// The mutex is released before the write, so the reader can go on queueing while the write blocks.
void Client::HandleCommands(const Context& ctx) {
  auto stop = ctx.StopToken();
  for (;;) {
    std::string command;
    {
      platform::sync::MutexLock lock(holdMu_);
      holdCv_.Wait(lock, stop, [&]() LANTORA_REQUIRES(holdMu_) { return holdStopped_ || !holdQueue_.empty(); });
      if (holdStopped_ || holdQueue_.empty()) return;
      command = std::move(holdQueue_.front());
      holdQueue_.pop_front();
    }
    // The reader may be waiting in HandleMessage for room in a full queue.
    holdCv_.NotifyAll();
    if (!WriteCommand(command)) return;
  }
}

void Client::HandleMessages(const Context& ctx) {
  // An alias of message_, which lets the read callback tell from its emptiness whether the reader
  // is between two messages.
  std::string& buf = message_;
  buf.reserve(4096);
  std::optional<Error> outcome;
  for (;;) {
    auto r = connection::ReadMessage(*scanner_, buf);
    if (r.err) {
      Error err = *r.err;
      // The hand-over stopped the reader, so it ends without an outcome and without the warning
      // about a lost connection.
      if (Is(err, ErrReadInterrupted())) {
        readInterrupted_ = true;
        break;
      }
      // After a Shutdown a read error is the expected result of closing the socket, so it is
      // treated as a plain end.
      if (!Is(err, connection::ErrEOF()) && closed_.load() == 1) err = connection::ErrEOF();
      if (Is(err, connection::ErrEOF())) {
        logger_.Warn("OpenVPN management interface connection terminated");
      } else {
        outcome = Errorf("error reading message: {}", err);
      }
      break;
    }
    if (auto st = HandleMessage(ctx, r.type, buf); !st) {
      const Error& err = st.error();
      auto ctxErr = ctx.Err();
      bool quiet = (ctxErr && Is(err, *ctxErr)) || (closed_.load() == 1 && Is(err, ErrConnectionTerminated()));
      if (!quiet) outcome = err;
      break;
    }
  }
  // The loop may have ended with wake-ups still pending, and no further read will deliver them.
  WakeDeferred();
  {
    platform::sync::MutexLock lock(dispatchMu_);
    backlogClosed_ = true;
  }
  dispatchCv_.NotifyAll();
  // With the reader gone no answer can arrive any more, so the channel is told not to expect one.
  commands_->CloseResponses();
  {
    platform::sync::MutexLock lock(reportMu_);
    readerDone_ = true;
  }
  Report(Source::Messages, outcome);
  // Report returns without a notification when an earlier outcome exists, but HandOver still has
  // to learn of readerDone_.
  reportCv_.NotifyAll();
}

// An error returned from here ends the reader and with it the connection, so unknown messages and
// unclaimed answers are only logged or forwarded.
Status Client::HandleMessage(const Context& ctx, MessageType type, const std::string& message) {
  if (KeepForNextClient(type, message)) return {};
  switch (type) {
    case MessageType::Success:
    case MessageType::Error:
    case MessageType::Response:
      return HandleCommandResponse(ctx, type, message);
    case MessageType::Client:
      return HandleClientMessage(ctx, message);
    case MessageType::ClientAddress:
      HandleClientAddressMessage(message);
      return {};
    case MessageType::Hold: {
      WakeDeferred();  // the writer may take a moment
      auto stop = ctx.StopToken();
      {
        platform::sync::MutexLock lock(holdMu_);
        holdCv_.Wait(lock, stop,
                     [&]() LANTORA_REQUIRES(holdMu_) { return holdStopped_ || holdQueue_.size() < kHoldQueueLimit; });
        // The wait also ends through the stop token, so shutdown and a queue that is still full
        // are told apart here.
        if (holdStopped_) return std::unexpected(ErrConnectionTerminated());
        if (holdQueue_.size() >= kHoldQueueLimit)
          return Fail("enqueue hold release: {}", ctx.Err().value_or(ErrCanceled()));
        holdQueue_.push_back("hold release");
      }
      holdCv_.NotifyAll();
      return {};
    }
    case MessageType::Info: {
      // The greeting answers no command. After a password login it arrives here, because
      // HandlePassword has read no further than the password's answer.
      if (message.starts_with(">INFO:OpenVPN Management Interface Version")) return {};
      auto taken = commands_->Deliver(ctx, message, false);
      if (!taken) {
        if (Is(taken.error(), ErrConnectionTerminated())) return std::unexpected(taken.error());
        return Fail("dispatch info response: {}", taken.error());
      }
      return {};
    }
    case MessageType::Unknown:
      logger_.Warn("unknown message from OpenVPN management interface",
                   log::String("message", platform::text::TrimSpace(message)));
      [[fallthrough]];
    default:
      if (opts_.openvpn.Passthrough.Enabled && passThrough_ != nullptr) {
        WakeDeferred();  // forwarding may wait for the tool
        passThrough_->Forward(ctx, message);
      }
      return {};
  }
}

// Must run on the reader thread, as workersToWake_ has no lock. A burst of 20 events for workers 1
// and 4 costs two wakes.
void Client::WakeDeferred() {
  commands_->Flush();
  if (workersToWake_.none()) return;
  for (size_t i = 0; i < kEventWorkers; ++i) {
    if (workersToWake_.test(i)) workerQueues_[i]->Wake();
  }
  workersToWake_.reset();
}

Status Client::HandleCommandResponse(const Context& ctx, MessageType type, const std::string& message) {
  // The writer task sends the release outside the command channel, so no caller waits for this
  // answer; delivering it could pass it off as the answer of the command in flight.
  if (type == MessageType::Success && message.starts_with("SUCCESS: hold release")) {
    logger_.Info("hold release succeeded");
    return {};
  }
  auto taken = commands_->Deliver(ctx, message, true);
  if (!taken) {
    if (Is(taken.error(), ErrConnectionTerminated())) return std::unexpected(taken.error());
    return Fail("dispatch command response: {}", taken.error());
  }
  // Not taken differs from failed: the channel still works, but no command claimed the answer, so
  // it is dropped and the reader goes on.
  if (!*taken) {
    logger_.Warn("command response not accepted. Was there a timeout before? Dropping message",
                 log::String("message", message));
  }
  return {};
}

}  // namespace lantora::openvpn
