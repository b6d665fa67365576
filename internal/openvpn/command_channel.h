// The command channel of the management connection. The management interface
// answers commands strictly in order and its answers carry nothing that names
// their command, so exactly one command may be in flight: a caller takes the
// one token, writes its command, waits for the next answer the reader hands
// over, and gives the token back. Callers that find the token taken queue up;
// whoever frees the token hands it to the first of them and writes that
// caller's command at once, so a queued caller wakes only for its answer.
//
// Every command in flight ends at the command time-out, whoever wrote it and
// whether or not its caller watches: the time-out closes the channel,
// releases every queued caller and calls the owner's time-out handler (which
// ends the connection). A caller that gives up while its command is in flight
// leaves the token taken until the late answer or the time-out, so that the
// late answer cannot reach the next command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::openvpn {

// The first line of a command: what logs, metrics and pass-through errors show.
std::string ManagementCommandName(std::string_view command);

// Thread safety: Send, Close, TimedOut, Closed and WaitQueued may be called
// from any thread; Deliver, Flush and CloseResponses only from the connection's one
// reader thread; Detach from the owner, once, before it goes away.
class CommandChannel : public std::enable_shared_from_this<CommandChannel> {
 public:
  // Writes one command (one or more CR LF-separated lines, no final line
  // end) to the connection.
  using Writer = std::function<Status(std::string_view command)>;

  struct Options {
    std::chrono::nanoseconds timeout{std::chrono::seconds(10)};  // per command in flight
    // How long the reader offers an answer that no command waits for.
    std::chrono::nanoseconds strayLimit{std::chrono::seconds(2)};
    const Clock* clock = &Clock::Real();
  };

  // onTimeout runs (on the clock's timer thread) when a command in flight
  // timed out, after the channel has closed.
  static std::shared_ptr<CommandChannel> New(Options options, Writer write, std::function<void()> onTimeout);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  struct Outcome {
    Result<std::string> answer = std::string();
    // The caller gave up while its command was in flight.
    bool abandoned = false;
    // From taking the token to the answer; none when the token was never held.
    std::optional<Clock::Duration> took;
  };
  // Sends one command and waits for its answer. An "ERROR:" answer fails with
  // a ManagementCommandError (which carries it) and an empty one with
  // ErrEmptyResponse, unless passThrough is set: then the answer is returned
  // unchecked. A closed channel fails with ErrConnectionTerminated.
  Outcome Send(const Context& ctx, std::string_view command, bool passThrough);

  // An answer read from the connection: goes to the command in flight, or is
  // offered to the next command for `limit` (none: until taken or closed).
  // Returns false when nobody took it in time.
  Result<bool> Deliver(const Context& ctx, std::string message, bool limited);
  // Wakes the callers whose answers were delivered since the last call; the
  // reader calls it before it waits for more input, so a burst read at once
  // costs one wake per caller and the reader is not pushed off the processor
  // in the middle of it.
  void Flush();
  // The reader has ended: no answer will come.
  void CloseResponses();

  // Releases every caller with ErrConnectionTerminated; later sends fail at
  // once. Idempotent.
  void Close();
  bool Closed() const;
  // Waits until at least n callers are queued for the token, or ctx ends
  // (diagnostics and tests: shows that a caller waits behind another).
  bool WaitQueued(size_t n, const Context& ctx) const;
  // A command in flight timed out (the channel is closed then).
  bool TimedOut() const;
  // Waits until no command is in flight or queued (an abandoned one counts
  // until its late answer or its time-out), then closes the channel so that
  // none starts; false, with the channel left open, when deadline passed
  // first or the channel closed meanwhile.
  bool CloseWhenIdle(Clock::TimePoint deadline);
  // The time-out handler will not run any more once this returns.
  void Detach();

 private:
  struct Pending;
  // The channel as a whole. Open -> Closed (Close, a failed write) or
  // Open -> TimedOut (a command in flight timed out); both are final.
  enum class State : uint8_t { Open, Closed, TimedOut };
  // The one token. Free -> Held (a caller takes it, or it is handed to the
  // first queued caller); Held -> Abandoned (its caller gave up while its
  // command was in flight); Held | Abandoned -> Free (the answer, or the
  // time-out of an abandoned command).
  enum class Token : uint8_t { Free, Held, Abandoned };
  CommandChannel(Options options, Writer write, std::function<void()> onTimeout);

  Status acquire(const Context& ctx, Pending& p, platform::sync::MutexLock& lock) LANTORA_REQUIRES(mu_);
  // Returns with mu_ held; answered tells an answer (unchecked) from a failure.
  Outcome awaitAnswer(const Context& ctx, Pending& p, platform::sync::MutexLock& lock, const std::string& errorForm,
                      bool& answered) LANTORA_REQUIRES(mu_);
  void takeTokenLocked(Pending& p) LANTORA_REQUIRES(mu_);
  // Frees the token and hands it to the first queued caller. With writeHere
  // this thread writes that caller's command (and mu_ is released meanwhile);
  // otherwise the caller is woken to write it.
  void releaseTokenLocked(bool writeHere) LANTORA_REQUIRES(mu_);
  void armLocked(Clock::TimePoint deadline) LANTORA_REQUIRES(mu_);
  void onTimer() LANTORA_EXCLUDES(mu_, timeoutMu_);
  void closeLocked(State to) LANTORA_REQUIRES(mu_);
  // Under mu_ the relaxed load sees every change (all are made under it).
  bool openLocked() const LANTORA_REQUIRES(mu_) { return state_.load(std::memory_order_relaxed) == State::Open; }
  void writeCommand(std::string_view command) LANTORA_EXCLUDES(mu_);

  const Options options_;
  const Writer write_;

  // Guards every member below up to the reader-only ones, and the Pending
  // records of the callers (their stage, users, leaving and response).
  // (The analysis cannot name the Pending records' mutex, which is this one.)
  mutable platform::sync::Mutex mu_;
  platform::sync::CondVar strayCv_;           // an offered answer was taken or expired; closed
  mutable platform::sync::CondVar queuedCv_;  // a caller queued for the token
  platform::sync::CondVar idleCv_;            // the token came back with nobody queued
  // Written under mu_; read without it by Closed, TimedOut and Send's fast path.
  std::atomic<State> state_{State::Open};
  Token token_ LANTORA_GUARDED_BY(mu_) = Token::Free;
  std::deque<Pending*> waiters_ LANTORA_GUARDED_BY(mu_);
  Pending* holder_ LANTORA_GUARDED_BY(mu_) = nullptr;                 // the token holder waiting for its answer
  std::optional<Clock::TimePoint> deadline_ LANTORA_GUARDED_BY(mu_);  // of the command in flight
  std::optional<Clock::TimePoint> armedAt_ LANTORA_GUARDED_BY(mu_);   // when the armed timer fires
  Timer timer_ LANTORA_GUARDED_BY(mu_);
  // An answer that arrived with no command in flight.
  std::optional<std::string> offered_ LANTORA_GUARDED_BY(mu_);
  uint64_t offers_ LANTORA_GUARDED_BY(mu_) = 0;
  uint64_t expiredOffer_ LANTORA_GUARDED_BY(mu_) = 0;
  bool responsesClosed_ LANTORA_GUARDED_BY(mu_) = false;

  // Reader-only: callers answered since the last Flush.
  std::vector<Pending*> answered_;
  std::vector<std::shared_ptr<platform::sync::PlainCondVar>> wakers_;

  platform::sync::Mutex timeoutMu_;  // guards onTimeout_; held while the time-out handler runs
  std::function<void()> onTimeout_ LANTORA_GUARDED_BY(timeoutMu_);
};

}  // namespace lantora::openvpn
