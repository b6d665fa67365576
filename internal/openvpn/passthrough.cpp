/*
 * Shares OpenVPN's management interface with one tool at a time over a TCP or UNIX socket. Run
 * listens and then serves on the calling thread, where handleClient checks the password, reads
 * commands and hands permitted ones to sender_. A second thread, writer, sends the greeting,
 * answers and notifications from one queue; answers enter through queue(), which waits for room,
 * notifications through Forward, which drops them instead. queueMu_ guards the queue and its
 * counts, connMu_ the current connection, and writer never holds both. Cancelling the context ends
 * writer, which closes listener and connection and so releases the serving thread.
 */
#include "internal/openvpn/passthrough.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "internal/managementauth/auth.h"
#include "internal/openvpn/passthrough_conn.h"
#include "internal/openvpn/passthrough_filter.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/strings.h"
#include "internal/utils/group.h"
#include "internal/utils/unixsocket.h"

namespace lantora::openvpn {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// The texts here carry no line end, because writer appends "\r\n" to what it sends.
constexpr std::string_view kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info";
constexpr std::string_view kNotAllowed = "ERROR: command not allowed";
constexpr std::string_view kHoldReleased = "SUCCESS: hold release succeeded";
constexpr auto kAuthLimit = 1s;
// How long a leaving tool's last answers may take to go out.
constexpr auto kDrainLimit = 2s;

// Command words in logs are cut here: a refused line may be one long word.
constexpr size_t kLoggedNameLimit = 64;

// The first word of the command's first line: what logs show of a command.
std::string_view commandName(std::string_view command) {
  // Without a "\r\n", find returns npos and substr keeps the whole text. For "  status 2", start
  // stops at 2 and end at 8, which gives "status"; arguments stay out of the logs. Blank input
  // gives an empty view. The result points into the caller's text and must not outlive it.
  command = command.substr(0, command.find("\r\n"));
  size_t start = 0;
  while (start < command.size() && platform::text::IsSpace(command[start])) ++start;
  size_t end = start;
  while (end < command.size() && !platform::text::IsSpace(command[end])) ++end;
  return command.substr(start, end - start);
}

// The host of "host:port" or "[v6]:port".
std::string hostOf(std::string_view address) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own: "[::1]:7505"
  // becomes "[::1]" and then "::1". The port has to go because it differs between connections, and
  // failed passwords are counted per host.
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) address = address.substr(0, colon);
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  return std::string(address);
}

}  // namespace

const Error& ErrPassthroughUnknownProtocol() {
  static const Error e = Error::New("unknown protocol");
  return e;
}

// Asks the same decision function as a live session, on a trimmed line as there, so both agree on
// what is refused. Lines that are answered locally or end the session do not count as reserved.
bool passThroughCommandReserved(std::string_view command) {
  return DecidePassthroughLine(platform::text::TrimSpace(command)).action == PassthroughDecision::Action::Refuse;
}

// Returns whether listening_ was set within the timeout. A failed Listen does not notify, so a
// waiter then sits out the full timeout and gets false.
bool Passthrough::WaitListening(std::chrono::milliseconds timeout) {
  platform::sync::MutexLock lock(listenMu_);
  return listenCv_.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(listenMu_) { return listening_; });
}

// throttle_ reads options_, not the moved-from parameter, so options_ must be initialised first.
// The clock is dereferenced here and must not be null.
Passthrough::Passthrough(log::Logger logger, PassthroughOptions options, PassthroughCommandSender& sender)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      sender_(sender),
      throttle_(options_.loginLimits, *options_.clock) {}

Passthrough::~Passthrough() = default;

std::string Passthrough::Network() const { return listener_ ? listener_->Network() : ""; }
std::string Passthrough::Address() const { return listener_ ? listener_->Address() : ""; }

Status Passthrough::Run(const Context& ctx) {
  if (auto st = Listen(ctx); !st) {
    // Serve, which stops the queue at its end, is not reached on this path.
    stopQueue();
    return Fail("error setup openvpn management pass-through listener: {}", st.error());
  }
  return Serve(ctx);
}

Status Passthrough::Listen(const Context& ctx) {
  auto st = listen(ctx);
  if (st) {
    {
      // Set only once listen() has finished, so a waiter finds a UNIX socket that already has its
      // final group and mode.
      platform::sync::MutexLock lock(listenMu_);
      listening_ = true;
    }
    listenCv_.NotifyAll();
  }
  return st;
}

Status Passthrough::listen(const Context& ctx) {
  const std::string& scheme = options_.scheme;
  if (scheme == "tcp") {
    auto l = PassthroughListener::Listen("tcp", options_.address);
    if (!l) return Fail("error listen: {}", l.error());
    listener_ = std::move(*l);
    return {};
  }
  if (scheme == "unix") {
    if (auto st = utils::PrepareUnixSocket(ctx, options_.address); !st) {
      return Fail("error prepare unix socket: {}", st.error());
    }
    auto l = PassthroughListener::Listen("unix", options_.address);
    if (!l) return Fail("error listen: {}", l.error());
    listener_ = std::move(*l);
    if (auto st = setupUNIXSocketPermissions(); !st) {
      listener_.reset();  // closes and removes the socket file
      return st;
    }
    return {};
  }
  return Fail("{} {}", ErrPassthroughUnknownProtocol(), scheme);
}

Status Passthrough::setupUNIXSocketPermissions() {
  const std::string& path = options_.address;
  // An empty group leaves the group as it is. The group changes before the mode, so that group
  // permissions are not granted to the former group in between. The uid of -1 tells lchown to keep
  // the owner.
  if (!options_.socketGroup.empty()) {
    auto gid = utils::LookupGroup(options_.socketGroup);
    if (!gid) return Fail("error lookup group: {}", gid.error());
    // lchown: the socket file itself, never the target of a link put there.
    while (::lchown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
      if (errno == EINTR) continue;
      return Fail("error chown: {}", utils::SyscallError("chown", path, errno));
    }
  }
  if (::fchmodat(AT_FDCWD, path.c_str(), options_.socketMode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail("error chmod: {}", utils::SyscallError("chmod", path, errno));
  }
  return {};
}

Status Passthrough::Serve(const Context& parent) {
  if (!listener_) return Fail("pass-through listener is not set up");
  logger_.Info(fmt::format("start pass-through listener on {}://{}", listener_->Network(), listener_->Address()));

  auto [ctx, cancel] = WithCancel(parent);
  Status result;
  {
    // This thread must run before the first client, since queue() relies on it to make room and
    // drain() to raise handledCount_.
    std::jthread writerTask([this, ctx] { writer(ctx); });
    try {
      for (;;) {
        auto accepted = listener_->Accept();
        if (!accepted) {
          // A closed listener, a cancelled context or a closed sender is an ordinary end and
          // leaves result a success.
          if (!Is(accepted.error(), ErrPassthroughClosed()) && !ctx.Done() && !sender_.Closed()) {
            result = Fail("error accepting: {}", accepted.error());
          }
          break;
        }
        std::unique_ptr<PassthroughConn> conn = std::move(*accepted);
        {
          // Published before the password check, so that a shutdown can close a connection that is
          // still authenticating.
          platform::sync::MutexLock lock(connMu_);
          current_ = conn.get();
        }
        // Declared after conn and therefore destroyed before it, also on an exception. Taking
        // connMu_ waits for a write in progress, so writer cannot be left using a destroyed
        // connection.
        struct Detach {
          Passthrough* self;
          ~Detach() {
            platform::sync::MutexLock lock(self->connMu_);
            self->connected_ = 0;
            self->current_ = nullptr;
          }
        } detach{this};
        // Runs to its end before the next Accept, which is what keeps it to one tool at a time.
        handleClient(ctx, *conn);
      }
    } catch (const std::exception& e) {
      result = Fail("panic: {}", e.what());
    } catch (...) {
      result = Fail("panic: unknown exception");
    }
    // Must come before the end of this block, where the jthread joins: writer waits on ctx's stop
    // token and would otherwise never return. The catch clauses above make sure that an exception
    // gets here too.
    cancel();
  }
  listener_->Close();
  stopQueue();
  platform::sync::MutexLock lock(queueMu_);
  // The accept loop's own error wins; a writer failure replaces only a success, which is what the
  // listener closed by writer looks like.
  if (result && writerFailure_) result = std::unexpected(*writerFailure_);
  return result;
}

void Passthrough::writer(const Context& ctx) {
  try {
    for (;;) {
      std::string text;
      {
        // The lock is released before the socket write, so a slow tool does not block callers of
        // Forward or queue().
        platform::sync::MutexLock lock(queueMu_);
        if (!queueCv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(queueMu_) { return !queue_.empty(); })) break;
        text = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!text.empty() && text != "\r\n") {
        platform::sync::MutexLock lock(connMu_);
        // connected_ is 1 only after the password was accepted; texts taken at other times are
        // discarded. connMu_ stays held through the write so that the connection cannot go away
        // under it.
        if (current_ != nullptr && connected_.load() == 1) {
          text += "\r\n";
          auto st = current_->SetWriteDeadline(std::chrono::steady_clock::now() + options_.writeLimit);
          if (st) st = current_->Write(text);
          if (!st) {
            logger_.Warn(fmt::format("unable to write message to client {}", st.error().Text()),
                         log::String("client", current_->RemoteAddr()));
            // A tool that takes nothing for a whole second is let go, so that
            // what follows is dropped at once instead of a second per text.
            connected_ = 0;
            current_->Close();
          }
        }
      }
      {
        platform::sync::MutexLock lock(queueMu_);
        // Counts discarded and failed texts as well, or drain() would wait in vain for them.
        ++handledCount_;
      }
      queueCv_.NotifyAll();
    }
  } catch (const std::exception& e) {
    logger_.Error("panic in handlePassThrough", log::String("err", e.what()));
    platform::sync::MutexLock lock(queueMu_);
    writerFailure_ = Errorf("panic: {}", e.what());
  }
  logger_.Info("shutdown OpenVPN pass-through connection");
  // Accept and ReadLine do not watch the context; closing both ends is what unblocks the serving
  // thread.
  listener_->Close();
  platform::sync::MutexLock lock(connMu_);
  if (current_ != nullptr) current_->Close();
}

// Never waits for room, so a slow tool cannot hold up the caller.
void Passthrough::Forward(const Context&, std::string text) {
  if (text.empty() || text == "\r\n" || connected_.load() != 1) return;
  uint64_t report = 0;
  {
    platform::sync::MutexLock lock(queueMu_);
    if (queueStopped_) return;
    // Leaves the last slot to queue(): with a capacity of N, notifications stop at N-1 waiting
    // texts, while an answer may still be the Nth.
    if (queue_.size() + 1 < kQueueCapacity) {
      queue_.push_back(std::move(text));
      ++queuedCount_;
    } else {
      dropped_.fetch_add(1);
      ++toolDropped_;
      // A tool that reads slowly drops every other notification: one line
      // per burst, with the count, not one per drop.
      report = toolDrops_.Note(options_.clock->Now());
    }
  }
  if (report > 0) {
    logger_.Warn("pass-through: client too slow, dropping notifications", log::Uint("dropped", report));
  } else {
    queueCv_.NotifyAll();
  }
}

// Waits for room instead of dropping, since a tool expects its answers. Gives up silently when the
// context is cancelled or the queue is stopped.
void Passthrough::queue(const Context& ctx, std::string text) {
  {
    platform::sync::MutexLock lock(queueMu_);
    bool ok = queueCv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(queueMu_) {
      return queueStopped_ || queue_.size() < kQueueCapacity;
    });
    if (!ok || queueStopped_) return;
    queue_.push_back(std::move(text));
    ++queuedCount_;
  }
  queueCv_.NotifyAll();
}

void Passthrough::drain(const Context& ctx) {
  platform::sync::MutexLock lock(queueMu_);
  // The target is fixed on entry: with 7 queued and 5 handled it waits for two more, and
  // notifications that arrive meanwhile do not prolong it.
  const uint64_t target = queuedCount_;
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  queueCv_.WaitUntil(lock, ctx.StopToken(), until,
                     [&]() LANTORA_REQUIRES(queueMu_) { return queueStopped_ || handledCount_ >= target; });
}

void Passthrough::stopQueue() {
  {
    platform::sync::MutexLock lock(queueMu_);
    queueStopped_ = true;
    // The cleared texts are never counted as handled, so drain() also checks queueStopped_; the
    // notification below wakes it and a waiting queue().
    queue_.clear();
  }
  queueCv_.NotifyAll();
}

void Passthrough::handleClient(const Context& ctx, PassthroughConn& conn) {
  log::Logger logger =
      logger_.With({log::String("client", conn.Network() == "tcp" ? conn.RemoteAddr() : conn.Network())});
  logger.Info("pass-through: accepted connection");

  // Guessing is slowed down per peer: an IP address, or the local users of
  // a UNIX socket together.
  const std::string peer = conn.Network() == "tcp" ? hostOf(conn.RemoteAddr()) : conn.Network();
  // Checked before any password is read. Without a configured password there is nothing to guess,
  // and the throttle is not consulted.
  if (!options_.password.empty() && !throttle_.Allowed(peer)) {
    logBurst(&Passthrough::turnedAway_, logger, "pass-through: too many failed passwords, client turned away",
             "attempts");
    conn.Close();
    return;
  }
  if (auto st = handleClientAuth(ctx, conn, peer); !st) {
    if (Is(st.error(), managementauth::ErrInvalidClientPassword())) {
      logBurst(&Passthrough::badPasswords_, logger, st.error().Text(), "failures");
    } else {
      logger.Warn(st.error().Text());
    }
    conn.Close();
    return;
  }

  {
    platform::sync::MutexLock lock(queueMu_);
    // The drop counts are per tool, so they restart before connected_ lets Forward in.
    toolDropped_ = 0;
    toolDrops_ = BurstLog(kDropLogInterval);
  }
  // Must precede the greeting, which writer would otherwise discard.
  connected_ = 1;
  queue(ctx, std::string(kGreeting));

  if (auto st = handleClientCommands(ctx, conn, logger); !st) {
    logger.Warn(st.error().Text());
  }
  // Answers already queued still reach a tool that quits or stops sending.
  drain(ctx);
  conn.Close();
  uint64_t dropped = 0;
  {
    platform::sync::MutexLock lock(queueMu_);
    dropped = toolDropped_;
  }
  if (dropped > 0) {
    logger.Warn("pass-through: notifications dropped for a slow client", log::Uint("dropped", dropped));
  }
  logger.Info("pass-through: closed connection");
}

Status Passthrough::handleClientAuth(const Context& ctx, PassthroughConn& conn, const std::string& peer) {
  auto slowDown = [&] {
    throttle_.Failed(peer);
    throttle_.Delay(ctx);
  };
  if (auto st = managementauth::Authenticate(conn, conn, options_.password, kAuthLimit, slowDown); !st) {
    return Fail("pass-through: {}", st.error());
  }
  return {};
}

// The member pointer selects which kind of event is counted, so each has its own bursts. A count
// of 0 from Note means nothing is logged now; logging happens outside the lock.
void Passthrough::logBurst(BurstLog Passthrough::*burst, const log::Logger& logger, std::string_view message,
                           std::string_view countName) {
  uint64_t count = 0;
  {
    platform::sync::MutexLock lock(burstMu_);
    count = (this->*burst).Note(options_.clock->Now());
  }
  if (count > 0) logger.Warn(std::string(message), log::Uint(std::string(countName), count));
}

Status Passthrough::handleClientCommands(const Context& ctx, PassthroughConn& conn, const log::Logger& logger) {
  for (;;) {
    auto read = conn.ReadLine();
    if (!read) {
      // The tool hanging up, or writer closing the connection, ends the session without an error.
      if (Is(read.error(), ErrPassthroughEOF()) || Is(read.error(), ErrPassthroughClosed())) return {};
      return Fail("pass-through: unable to read from client: {}", read.error());
    }
    // line and name are views into read and hold only for this pass of the loop.
    std::string_view line = platform::text::TrimSpace(*read);
    if (line.empty()) continue;

    std::string_view name = commandName(line);
    if (name.size() > kLoggedNameLimit) name = name.substr(0, kLoggedNameLimit);
    logger.Debug("received command", log::String("command", name));

    const PassthroughDecision decision = DecidePassthroughLine(line);
    switch (decision.action) {
      case PassthroughDecision::Action::Refuse:
        queue(ctx, std::string(kNotAllowed));
        logger.Warn("pass-through: reserved command rejected", log::String("command", name),
                    log::String("reason", decision.why));
        // Inside the switch, continue goes on to the tool's next line, while the break under Relay
        // leaves only the switch and reaches the sending loop.
        continue;
      case PassthroughDecision::Action::Hold:
        // The daemon releases the hold itself.
        queue(ctx, std::string(kHoldReleased));
        continue;
      case PassthroughDecision::Action::Close:
        return {};
      case PassthroughDecision::Action::Relay:
        break;
    }
    // One line may stand for several commands, sent in order. The first failure skips the rest of
    // them, but the session goes on.
    for (const std::string& command : decision.commands) {
      auto response = sender_.SendCommand(ctx, command, true);
      if (!response) {
        logger.Warn("pass-through: command failed", log::String("command", name),
                    log::String("err", response.error().Text()));
        break;
      }
      // Trimmed because writer adds the line end itself.
      queue(ctx, std::string(platform::text::TrimSpace(*response)));
    }
  }
}

}  // namespace lantora::openvpn
