// The management pass-through socket: lets one other tool at a time use the
// OpenVPN management interface through the daemon's own connection. It
// emulates the interface's password prompt and greeting, relays the tool's
// commands through the command channel, forwards the server's notifications
// and refuses the client authentication commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/openvpn/passthrough_throttle.h"
#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

class PassthroughConn;
class PassthroughListener;

// "unknown protocol"
const Error& ErrPassthroughUnknownProtocol();

// The openvpn.pass-through.* settings.
struct PassthroughOptions {
  std::string scheme{};        // "tcp" or "unix"
  std::string address{};       // host:port for tcp, the socket path for unix
  std::string password{};      // empty: no password exchange
  std::string socketGroup{};   // unix only; empty keeps the process's group
  uint32_t socketMode = 0660;  // unix only
  // Failed password exchanges (with a password set), counted per peer: the
  // tool's IP address, or all UNIX socket peers as one.
  LoginThrottle::Limits loginLimits{};
  const Clock* clock = &Clock::Real();  // for the delays; must outlive the socket
  // A tool that takes nothing for this long is let go.
  std::chrono::milliseconds writeLimit{1000};
};

// The management connection as the pass-through socket uses it.
class PassthroughCommandSender {
 public:
  virtual ~PassthroughCommandSender() = default;
  // Sends one command through the command channel and returns the answer
  // unchecked (the pass-through flag is set, so "ERROR:" answers are text).
  virtual Result<std::string> SendCommand(const Context& ctx, std::string_view command, bool passthrough) = 0;
  // True once the management connection has been shut down.
  virtual bool Closed() const = 0;
};

// True for the lines a pass-through client may not send: the client
// authentication commands in any letter case, and every line that OpenVPN
// would read as another command than it shows or answer other than once
// (see passthrough_filter.h).
bool passThroughCommandReserved(std::string_view command);

// Serves one management connection: Run (or Listen and Serve) once, then
// discard it; a new connection gets a new one.
class Passthrough {
 public:
  // Texts waiting for the attached tool (notifications and answers). The
  // last place is kept for answers: notifications never take it.
  static constexpr size_t kQueueCapacity = 10;
  // At most one line per interval about a slow tool's dropped notifications.
  static constexpr std::chrono::seconds kDropLogInterval{10};

  Passthrough(platform::log::Logger logger, PassthroughOptions options, PassthroughCommandSender& sender);
  ~Passthrough();
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;

  // The task of the management connection: sets up the listener and serves
  // tools one at a time until ctx ends. Returns the error to report on the
  // pass-through error queue, none on a normal stop.
  Status Run(const Context& ctx);

  // The two halves of Run, for callers that need the bound address first.
  Status Listen(const Context& ctx);
  Status Serve(const Context& ctx);

  // The listener's network and bound address (after Listen).
  std::string Network() const;
  std::string Address() const;

  // Queues a notification of the management interface for the attached tool.
  // Never waits: the caller is the reader of the management connection, which
  // must not fall behind a slow tool. With no tool attached, or no room left,
  // the text is dropped (and counted).
  void Forward(const Context& ctx, std::string text);

  // True while an authenticated tool is attached.
  bool Connected() const { return connected_.load() == 1; }
  // Notifications dropped because the attached tool did not read them in time.
  uint64_t DroppedNotifications() const { return dropped_.load(); }
  // Waits until Listen has succeeded; false at the time-out.
  bool WaitListening(std::chrono::milliseconds timeout);

 private:
  void writer(const Context& ctx);
  void handleClient(const Context& ctx, PassthroughConn& conn);
  Status handleClientAuth(const Context& ctx, PassthroughConn& conn, const std::string& peer);
  // Logs one of a burst of repeated events (see BurstLog); burst names one
  // of the logs that burstMu_ guards.
  void logBurst(BurstLog Passthrough::*burst, const platform::log::Logger& logger, std::string_view message,
                std::string_view countName);
  Status handleClientCommands(const Context& ctx, PassthroughConn& conn, const platform::log::Logger& logger);
  Status listen(const Context& ctx);
  Status setupUNIXSocketPermissions();
  void queue(const Context& ctx, std::string text);
  void drain(const Context& ctx);
  void stopQueue();

  platform::log::Logger logger_;
  PassthroughOptions options_;
  PassthroughCommandSender& sender_;
  std::unique_ptr<PassthroughListener> listener_;

  // The current tool's connection, shared by the accept loop and the writer.
  platform::sync::Mutex connMu_;  // also held while writing to the connection
  PassthroughConn* current_ LANTORA_GUARDED_BY(connMu_) = nullptr;
  std::atomic<int32_t> connected_{0};

  // The pass-through queue (capacity kQueueCapacity).
  platform::sync::Mutex queueMu_;
  platform::sync::CondVar queueCv_;  // a text queued or handled; the queue stopped
  std::deque<std::string> queue_ LANTORA_GUARDED_BY(queueMu_);
  bool queueStopped_ LANTORA_GUARDED_BY(queueMu_) = false;
  uint64_t queuedCount_ LANTORA_GUARDED_BY(queueMu_) = 0;   // texts ever queued
  uint64_t handledCount_ LANTORA_GUARDED_BY(queueMu_) = 0;  // texts the writer has written or dropped
  std::optional<Error> writerFailure_ LANTORA_GUARDED_BY(queueMu_);
  std::atomic<uint64_t> dropped_{0};
  uint64_t toolDropped_ LANTORA_GUARDED_BY(queueMu_) = 0;  // dropped for the attached tool
  BurstLog toolDrops_ LANTORA_GUARDED_BY(queueMu_){kDropLogInterval};

  LoginThrottle throttle_;
  platform::sync::Mutex burstMu_;
  BurstLog badPasswords_ LANTORA_GUARDED_BY(burstMu_){std::chrono::minutes(1)};
  BurstLog turnedAway_ LANTORA_GUARDED_BY(burstMu_){std::chrono::minutes(1)};

  platform::sync::Mutex listenMu_;
  platform::sync::CondVar listenCv_;  // Listen succeeded
  bool listening_ LANTORA_GUARDED_BY(listenMu_) = false;
};

}  // namespace lantora::openvpn
