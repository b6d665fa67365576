#include "internal/openvpn/client.h"

#include <bit>
#include <charconv>
#include <functional>
#include <thread>

#include "internal/openvpn/connection/strings.h"
#include "internal/platform/text/quote.h"

namespace lantora::openvpn {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;
using connection::MessageType;

namespace {

constexpr size_t kWorkerQueue = 32;
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kProbeTimeout = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(1);
constexpr auto kResponseHandoverLimit = std::chrono::seconds(2);
constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
constexpr std::string_view kPasswordAccepted = "SUCCESS: password is correct";

// Runs fn when the scope ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }

 private:
  std::function<void()> fn_;
};

std::string ManagementCommandForError(std::string_view command, bool passThrough) {
  if (passThrough) return ManagementCommandName(command);
  return std::string(command.substr(0, command.find("\r\n")));
}

}  // namespace

namespace {
std::shared_ptr<std::condition_variable_any> ThreadWaker() {
  thread_local auto waker = std::make_shared<std::condition_variable_any>();
  return waker;
}
}  // namespace

// One caller of SendCommand, on its stack: first waiting for the token, then
// holding it until its answer arrives.
struct Client::Pending {
  std::string_view command;
  // The calling thread's own condition variable: woken for a granted token
  // (only when leaving), the answer, or the shutdown. It outlives the record,
  // so a thread may wake the caller after releasing mu_.
  std::shared_ptr<std::condition_variable_any> cv = ThreadWaker();
  bool queued = false;      // in lockWaiters_
  bool holding = false;     // the token is this caller's
  bool handedOver = false;  // another thread took the token for it and wrote the command
  bool busy = false;        // another thread still uses this record (writing, answering)
  bool leaving = false;     // waits for that thread before returning
  Clock::time_point start;  // when the token became this caller's
  std::optional<std::string> response;
};

std::string ManagementCommandName(std::string_view command) {
  std::string_view first = command.substr(0, command.find("\r\n"));
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = first.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = first.find_first_of(ws, b);
  return std::string(first.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

std::shared_ptr<Client> Client::New(Logger logger, const config::Config& conf, std::shared_ptr<Metrics> metrics) {
  return std::shared_ptr<Client>(new Client(std::move(logger), conf, std::move(metrics)));
}

Client::Client(Logger logger, const config::Config& conf, std::shared_ptr<Metrics> metrics)
    : logger_(std::move(logger)), conf_(conf), metrics_(std::move(metrics)) {
  commandsBuffer_.reserve(512);
  for (auto& q : workerQueues_) q = std::make_unique<BoundedQueue<connection::Client>>(kWorkerQueue);
}

Client::~Client() = default;

void Client::SetOAuth2Client(OAuth2Client* oauth2) { oauth2_ = oauth2; }
void Client::SetPassThrough(PassThroughService* passThrough) { passThrough_ = passThrough; }

bool Client::Ready() const { return ready_.load() && closed_.load() == 0; }

void Client::Report(Source source, std::optional<Error> err) {
  {
    std::lock_guard lock(reportMu_);
    if (report_) return;  // only the first outcome matters
    report_.emplace(source, std::move(err));
  }
  reportCv_.notify_all();
}

Status Client::Connect(const Context& parent) {
  if (connected_.exchange(true)) return Fail("openvpn management client connects only once");
  auto [ctx, cancel] = WithCancel(parent);
  std::vector<std::jthread> tasks;
  bool tasksStarted = false;
  Defer cleanup([&] {
    if (tasksStarted) Shutdown(ctx);
    ready_ = false;
    cancel();
    tasks.clear();  // joins every task
    // A caller that got the token just before the shutdown may still be
    // writing its command.
    std::lock_guard write(writeMu_);
    std::lock_guard lock(connMu_);
    scanner_.reset();
    conn_.reset();
  });

  logger_.Info("connect to openvpn management interface " + conf_.OpenVPN.Addr.String());
  if (auto st = SetupConnection(); !st) {
    return Fail("unable to connect to openvpn management interface {}: {}", conf_.OpenVPN.Addr.String(), st.error());
  }
  scanner_ = std::make_unique<connection::LineReader>([this, conn = conn_.get()](char* buf, size_t n) {
    WakeDeferred();
    return conn->Read(buf, n);
  });

  {
    // A stop during the handshake must not wait for a silent peer.
    std::stop_callback onStop(ctx.StopToken(), [this] {
      std::lock_guard lock(connMu_);
      if (conn_) conn_->Shutdown();
    });
    if (auto st = HandlePassword(); !st) {
      std::lock_guard lock(connMu_);
      conn_->Shutdown();
      return Fail("unable to authenticate with OpenVPN management interface: {}", st.error());
    }
  }

  tasksStarted = true;
  tasks.emplace_back([this, ctx] { HandleMessages(ctx); });
  tasks.emplace_back([this, ctx] { HandleClients(ctx); });
  tasks.emplace_back([this, ctx] { HandleCommands(ctx); });
  logger_.Info("connection to OpenVPN management interface established");
  if (conf_.OpenVPN.Passthrough.Enabled && passThrough_ != nullptr) {
    tasks.emplace_back([this, ctx] {
      auto st = passThrough_->Run(ctx);
      if (!st) Report(Source::PassThrough, st.error());
    });
  }

  if (auto st = CheckManagementInterfaceVersion(ctx); !st) {
    if (commandTimedOut_) return std::unexpected(ErrTimeout());
    if (Is(st.error(), ErrConnectionTerminated()) && ctx.Done()) return {};
    return Fail("unable to check OpenVPN management interface version: {}", st.error());
  }
  ready_ = true;

  std::optional<Error> result;
  {
    std::unique_lock lock(reportMu_);
    reportCv_.wait(lock, ctx.StopToken(), [&] { return report_.has_value(); });
    if (!report_) {
      lock.unlock();
      Shutdown(ctx);
    } else {
      auto [source, err] = *report_;
      lock.unlock();
      switch (source) {
        case Source::Messages:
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
  if (commandTimedOut_) return Fail("openvpn management error: {}", ErrTimeout());
  if (result) return Fail("openvpn management error: {}", *result);
  return {};
}

void Client::Shutdown(const Context&) {
  int32_t expected = 0;
  if (!closed_.compare_exchange_strong(expected, 1)) return;
  ready_ = false;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (Pending* p : lockWaiters_) p->cv->notify_one();
    if (holder_ != nullptr) holder_->cv->notify_one();
    cmdItemCv_.notify_all();
    cmdRoomCv_.notify_all();
    strayCv_.notify_all();
  }
  {
    std::lock_guard lock(dispatchMu_);
    backlogAborted_ = true;
  }
  dispatchCv_.notify_all();
  logger_.Info("shutdown OpenVPN management connection");
  std::lock_guard lock(connMu_);
  if (conn_) conn_->Shutdown();
}

Status Client::SetupConnection() {
  std::lock_guard lock(connMu_);
  const auto& addr = conf_.OpenVPN.Addr;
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

Status Client::HandlePassword() {
  char probe[15];
  conn_->SetReadDeadline(Clock::now() + kProbeTimeout);
  auto st = scanner_->ReadFull(probe, sizeof probe);
  conn_->SetReadDeadline(std::nullopt);
  if (!st) return Fail("error probe password: {}", st.error());
  std::string_view got(probe, sizeof probe);
  logger_.Debug("password probe: " + std::string(got));

  const bool havePassword = !conf_.OpenVPN.Password.IsEmpty();
  if (got == kPasswordPrompt) {
    if (!havePassword) return Fail("management password required");
    return SendPassword();
  }
  if (havePassword) return Fail("management password expected, but server does not ask for me");
  (void)scanner_->ReadLine();  // the rest of the greeting
  return {};
}

Status Client::SendPassword() {
  if (auto st = RawCommand(conf_.OpenVPN.Password.Value(), "management-password"); !st) {
    return Fail("error from password command: {}", st.error());
  }
  char answer[15];
  // A peer that never answers must not hold the daemon forever.
  conn_->SetReadDeadline(Clock::now() + conf_.OpenVPN.CommandTimeout);
  auto st = scanner_->ReadFull(answer, sizeof answer);
  conn_->SetReadDeadline(std::nullopt);
  if (!st) return Fail("unable to read answer after sending password: {}", st.error());
  if (kPasswordAccepted.find(std::string_view(answer, sizeof answer)) == std::string_view::npos) {
    return std::unexpected(ErrInvalidPassword());
  }
  (void)scanner_->ReadLine();
  return {};
}

Status Client::CheckManagementInterfaceVersion(const Context& ctx) {
  auto resp = SendCommand(ctx, "version", false);
  if (!resp) {
    // Only an "ERROR:" answer carries text; other failures surface through
    // the tasks' reports.
    if (As<ManagementCommandError>(resp.error()) == nullptr) return {};
    return Fail("error from version command: {}", resp.error());
  }
  const std::string& text = *resp;
  if (text.empty()) return {};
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
  if (lines.size() != 4) return Fail("{}: {}", ErrUnexpectedVersionResponse(), text);
  logger_.Info(lines[0]);

  if (lines[0].starts_with("OpenVPN Version: lantora")) {
    if (conf_.OpenVPN.EnforceUniqueUser) return std::unexpected(ErrShimUniqueUser());
    if (conf_.SSF.Enabled) return std::unexpected(ErrShimSSF());
  }

  constexpr std::string_view kPrefix = "Management Version: ";
  if (!lines[1].starts_with(kPrefix)) return Fail("{}: {}", ErrUnexpectedVersionResponse(), lines[1]);
  std::string_view number = lines[1].substr(kPrefix.size());
  int64_t version = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), version, 10);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) {
    return Fail("unable to parse openvpn management interface version: {}",
                Errorf("strconv.Atoi: parsing {}: invalid syntax", platform::text::Quote(number)));
  }
  if (version < 5) return std::unexpected(ErrVersionTooOld());
  return {};
}

// ---- command channel ----

void Client::ReleaseTokenLocked(std::unique_lock<std::mutex>& lock) {
  timerDeadline_.reset();
  tokenFree_ = true;
  if (shutdown_ || lockWaiters_.empty()) return;
  // Hand the token to the first waiting caller and write its command here:
  // it need not wake up before its answer arrives.
  Pending* next = lockWaiters_.front();
  lockWaiters_.pop_front();
  next->queued = false;
  next->holding = true;
  next->handedOver = true;
  next->busy = true;
  next->start = Clock::now();
  tokenFree_ = false;
  holder_ = next;
  timerDeadline_ = next->start + conf_.OpenVPN.CommandTimeout;
  // The caller stays on its stack while `busy` is set, so its command text
  // stays valid.
  std::string_view command = next->command;
  lock.unlock();
  (void)WriteCommand(command);
  lock.lock();
  next->busy = false;
  if (next->leaving) next->cv->notify_one();
}

void Client::ExpireAbandonedLocked(std::unique_lock<std::mutex>& lock) {
  // The abandoned command's time-out passed: its answer is given up.
  if (abandoned_ && timerDeadline_ && Clock::now() >= *timerDeadline_) {
    abandoned_ = false;
    ReleaseTokenLocked(lock);
  }
}

Status Client::AcquireCommandToken(const Context& ctx, Pending& p, std::unique_lock<std::mutex>& lock) {
  auto stop = ctx.StopToken();
  auto leaveQueue = [&] {
    if (!p.queued) return;
    std::erase(lockWaiters_, &p);
    p.queued = false;
  };
  for (;;) {
    ExpireAbandonedLocked(lock);
    if (p.holding) return {};
    if (tokenFree_ && !shutdown_) {
      if (lockWaiters_.empty() || (lockWaiters_.front() == &p)) {
        leaveQueue();
        tokenFree_ = false;
        p.holding = true;
        holder_ = &p;
        p.start = Clock::now();
        timerDeadline_ = p.start + conf_.OpenVPN.CommandTimeout;
        return {};
      }
      ReleaseTokenLocked(lock);  // the first in line gets it
      continue;
    }
    if (shutdown_) {
      leaveQueue();
      return std::unexpected(ErrConnectionTerminated());
    }
    if (stop.stop_requested()) {
      leaveQueue();
      return Fail("wait for command lock: {}", ctx.Err().value_or(ErrCanceled()));
    }
    if (!p.queued) {
      lockWaiters_.push_back(&p);
      p.queued = true;
    }
    auto pred = [&] { return p.holding || tokenFree_ || shutdown_; };
    if (abandoned_ && timerDeadline_) {
      p.cv->wait_until(lock, stop, Clock::time_point(*timerDeadline_), pred);
    } else {
      p.cv->wait(lock, stop, pred);
    }
  }
}

Client::Response Client::WaitForCommandResponse(const Context& ctx, Pending& p, std::unique_lock<std::mutex>& lock,
                                                const std::string& errorForm, bool passThrough) {
  auto stop = ctx.StopToken();
  // Before returning: drop out as the holder and wait until no other thread
  // uses the record any more.
  auto leave = [&] {
    if (holder_ == &p) holder_ = nullptr;
    p.leaving = true;
    p.cv->wait(lock, [&] { return !p.busy; });
  };
  for (;;) {
    std::optional<std::string> text;
    if (p.response) {
      // The reader has already passed the token on.
      leave();
      text = std::move(p.response);
    } else if (offered_) {
      // An answer that arrived while no command was in flight.
      text = std::move(offered_);
      offered_.reset();
      strayCv_.notify_all();
      leave();
      ReleaseTokenLocked(lock);
    }
    if (text) {
      lock.unlock();
      Response r{std::move(*text), false, std::nullopt};
      if (passThrough) return r;
      if (r.text.empty()) {
        r.err = Errorf("command error '{}': {}", errorForm, ErrEmptyResponse());
      } else if (r.text.starts_with("ERROR:")) {
        r.err = NewManagementCommandError(errorForm, std::string(connection::TrimSpace(r.text)));
      }
      return r;
    }
    if (shutdown_ || responsesClosed_) {
      leave();
      lock.unlock();
      return Response{{}, false, ErrConnectionTerminated()};
    }
    if (timerDeadline_ && Clock::now() >= *timerDeadline_) {
      leave();
      lock.unlock();
      commandTimedOut_ = true;
      Shutdown(ctx);
      return Response{{}, false, Errorf("command error '{}': {}", errorForm, ErrTimeout())};
    }
    if (stop.stop_requested()) {
      // The token stays taken until the late answer, the time-out or the
      // shutdown, so that the next command cannot receive this answer.
      abandoned_ = true;
      leave();
      lock.unlock();
      return Response{{}, true, Errorf("command error '{}': {}", errorForm, ctx.Err().value_or(ErrCanceled()))};
    }
    auto pred = [&] { return p.response.has_value() || offered_.has_value() || shutdown_ || responsesClosed_; };
    if (timerDeadline_) {
      p.cv->wait_until(lock, stop, Clock::time_point(*timerDeadline_), pred);
    } else {
      p.cv->wait(lock, stop, pred);
    }
  }
}

Result<std::string> Client::SendCommand(const Context& ctx, std::string_view command, bool passThrough) {
  if (command == std::string_view("\0", 1) || closed_.load() == 1) return std::string();
  std::string errorForm = ManagementCommandForError(command, passThrough);
  if (auto err = ctx.Err()) {
    return Fail("command error '{}': {}", errorForm, Errorf("wait for command lock: {}", *err));
  }

  Pending p;
  p.command = command;
  std::unique_lock lock(mu_);
  if (auto st = AcquireCommandToken(ctx, p, lock); !st) {
    lock.unlock();
    if (Is(st.error(), ErrConnectionTerminated())) return std::unexpected(st.error());
    return Fail("command error '{}': {}", errorForm, st.error());
  }
  if (!p.handedOver) {
    // The token was free: the caller writes its own command.
    lock.unlock();
    (void)WriteCommand(command);
    lock.lock();
  }
  Response r = WaitForCommandResponse(ctx, p, lock, errorForm, passThrough);
  ObserveCommand(command, p.start, passThrough || r.abandoned, r.err);
  if (r.err) return std::unexpected(*r.err);
  return std::move(r.text);
}

void Client::ObserveCommand(std::string_view command, Clock::time_point start, bool skip,
                            const std::optional<Error>& err) {
  if (skip || !metrics_) return;
  if (err && (Is(*err, ErrTimeout()) || Is(*err, ErrConnectionTerminated()))) return;
  metrics_->ObserveCommand(ManagementCommandName(command), Clock::now() - start);
}

Status Client::WriteCommand(std::string_view command) {
  Status written;
  {
    std::lock_guard write(writeMu_);
    written = RawCommand(command, ManagementCommandName(command));
  }
  // A failed write on a live connection ends the command channel.
  if (!written && closed_.load() == 0) Report(Source::Commands, written.error());
  return written;
}

Status Client::RawCommand(std::string_view command, std::string_view logName) {
  if (logger_.Enabled(log::Level::Debug)) logger_.Debug("send command", log::String("command", logName));
  if (!conn_) return std::unexpected(ErrConnectionTerminated());
  commandsBuffer_.clear();
  commandsBuffer_.append(command);
  commandsBuffer_.append("\r\n");
  if (auto st = conn_->Write(commandsBuffer_, kWriteTimeout); !st) {
    return Fail("unable to write into OpenVPN management connection: {}", st.error());
  }
  return {};
}

void Client::HandleCommands(const Context& ctx) {
  auto stop = ctx.StopToken();
  for (;;) {
    std::string command;
    {
      std::unique_lock lock(mu_);
      cmdItemCv_.wait(lock, stop, [&] { return shutdown_ || !commands_.empty(); });
      if (shutdown_ || commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
      cmdRoomCv_.notify_one();
    }
    if (!WriteCommand(command)) return;
  }
}

void Client::HandleMessages(const Context& ctx) {
  std::string buf;
  buf.reserve(4096);
  std::optional<Error> outcome;
  for (;;) {
    auto r = connection::ReadMessage(*scanner_, buf);
    if (r.err) {
      Error err = *r.err;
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
  WakeDeferred();
  {
    std::lock_guard lock(dispatchMu_);
    backlogClosed_ = true;
  }
  dispatchCv_.notify_all();
  {
    std::lock_guard lock(mu_);
    responsesClosed_ = true;
    if (holder_ != nullptr) holder_->cv->notify_one();
    strayCv_.notify_all();
  }
  Report(Source::Messages, outcome);
}

Status Client::HandleMessage(const Context& ctx, MessageType type, const std::string& message) {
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
      std::unique_lock lock(mu_);
      cmdRoomCv_.wait(lock, stop, [&] { return shutdown_ || commands_.size() < 10; });
      if (shutdown_) return std::unexpected(ErrConnectionTerminated());
      if (commands_.size() >= 10) return Fail("enqueue hold release: {}", ctx.Err().value_or(ErrCanceled()));
      commands_.push_back("hold release");
      cmdItemCv_.notify_one();
      return {};
    }
    case MessageType::Info: {
      if (message.starts_with(">INFO:OpenVPN Management Interface Version")) return {};
      auto taken = OfferResponse(ctx, message, std::nullopt);
      if (!taken) {
        if (Is(taken.error(), ErrConnectionTerminated())) return std::unexpected(taken.error());
        return Fail("dispatch info response: {}", taken.error());
      }
      return {};
    }
    case MessageType::Unknown:
      logger_.Warn("unknown message from OpenVPN management interface",
                   log::String("message", connection::TrimSpace(message)));
      [[fallthrough]];
    default:
      if (conf_.OpenVPN.Passthrough.Enabled && passThrough_ != nullptr) {
        WakeDeferred();  // forwarding may wait for the tool
        passThrough_->Forward(ctx, message);
      }
      return {};
  }
}

Result<bool> Client::OfferResponse(const Context& ctx, const std::string& message,
                                   std::optional<Clock::duration> limit) {
  auto stop = ctx.StopToken();
  std::unique_lock lock(mu_);
  ExpireAbandonedLocked(lock);
  if (abandoned_) {
    // The late answer of an abandoned command: nobody may receive it.
    abandoned_ = false;
    ReleaseTokenLocked(lock);
    return true;
  }
  if (holder_ != nullptr) {
    // The token goes on to the next caller (whose command is written now);
    // the holder is woken for its answer before the reader waits again.
    Pending* holder = holder_;
    holder_ = nullptr;
    holder->response = message;
    holder->busy = true;
    answered_.push_back(holder);
    ReleaseTokenLocked(lock);
    return true;
  }
  // No command in flight: a command that starts meanwhile takes it.
  lock.unlock();
  WakeDeferred();
  lock.lock();
  strayCv_.wait(lock, stop, [&] { return !offered_.has_value() || shutdown_; });
  if (shutdown_) return std::unexpected(ErrConnectionTerminated());
  if (offered_) return std::unexpected(ctx.Err().value_or(ErrCanceled()));
  offered_ = message;
  if (holder_ != nullptr) holder_->cv->notify_one();
  auto taken = [&] { return !offered_.has_value() || shutdown_; };
  bool done = limit ? strayCv_.wait_until(lock, stop, Clock::now() + *limit, taken) : strayCv_.wait(lock, stop, taken);
  if (!offered_) return true;
  offered_.reset();
  if (shutdown_) return std::unexpected(ErrConnectionTerminated());
  if (!done && stop.stop_requested()) return std::unexpected(ctx.Err().value_or(ErrCanceled()));
  return false;
}

void Client::WakeDeferred() {
  if (!answered_.empty()) {
    // Woken after mu_ is released, so that they need not wait for it.
    wakers_.clear();
    {
      std::lock_guard lock(mu_);
      for (Pending* p : answered_) {
        p->busy = false;
        wakers_.push_back(p->cv);
      }
    }
    answered_.clear();
    for (const auto& cv : wakers_) cv->notify_one();
    wakers_.clear();
  }
  for (uint32_t bits = workersToWake_; bits != 0; bits &= bits - 1) {
    workerQueues_[size_t(std::countr_zero(bits))]->Wake();
  }
  workersToWake_ = 0;
}

Status Client::HandleCommandResponse(const Context& ctx, MessageType type, const std::string& message) {
  if (type == MessageType::Success && message.starts_with("SUCCESS: hold release")) {
    logger_.Info("hold release succeeded");
    return {};
  }
  auto taken = OfferResponse(ctx, message, kResponseHandoverLimit);
  if (!taken) {
    if (Is(taken.error(), ErrConnectionTerminated())) return std::unexpected(taken.error());
    return Fail("dispatch command response: {}", taken.error());
  }
  if (!*taken) {
    logger_.Warn("command response not accepted. Was there a timeout before? Dropping message",
                 log::String("message", message));
  }
  return {};
}

}  // namespace lantora::openvpn
