#include "internal/openvpn/command_channel.h"

#include <algorithm>
#include <cassert>

#include "internal/openvpn/errors.h"
#include "internal/platform/text/strings.h"

namespace lantora::openvpn {

using platform::sync::MutexLock;
using platform::sync::PlainCondVar;

std::string ManagementCommandName(std::string_view command) {
  std::string_view first = command.substr(0, command.find("\r\n"));
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = first.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = first.find_first_of(ws, b);
  return std::string(first.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

namespace {

// The command as errors show it: relayed commands only by name, so that a
// tool's arguments never reach the daemon's errors.
std::string commandForError(std::string_view command, bool passThrough) {
  if (passThrough) return ManagementCommandName(command);
  return std::string(command.substr(0, command.find("\r\n")));
}

std::shared_ptr<PlainCondVar> threadWaker() {
  thread_local auto waker = std::make_shared<PlainCondVar>();
  return waker;
}

}  // namespace

// One caller of Send, on its stack: first queued for the token, then holding
// it until its answer arrives.
struct CommandChannel::Pending {
  // Where the caller stands. The moves (checked by moveTo):
  //   Waiting -> Queued        joins the queue for the token
  //   Queued -> Waiting        leaves it (close, cancel)
  //   Waiting|Queued -> Holding     takes the token; writes its command itself
  //   Queued -> HandedOver     another thread took the token for it and writes its command
  //   Holding|HandedOver -> Answered | TimedOut
  // A caller returns from any stage; the channel's close is seen in State.
  enum class Stage : uint8_t { Waiting, Queued, Holding, HandedOver, Answered, TimedOut };

  static bool validMove(Stage from, Stage to) {
    switch (to) {
      case Stage::Waiting:
        return from == Stage::Queued;
      case Stage::Queued:
        return from == Stage::Waiting;
      case Stage::Holding:
        return from == Stage::Waiting || from == Stage::Queued;
      case Stage::HandedOver:
        return from == Stage::Queued;
      case Stage::Answered:
      case Stage::TimedOut:
        return from == Stage::Holding || from == Stage::HandedOver;
    }
    return false;
  }
  void moveTo(Stage to) {
    assert(validMove(stage, to));
    stage = to;
  }
  bool holdsToken() const { return stage != Stage::Waiting && stage != Stage::Queued; }

  std::string_view command;
  // The calling thread's own condition variable: woken for a token it must
  // write for itself, its answer, the time-out or the close. It outlives the
  // record, so a thread may wake the caller after releasing mu_.
  std::shared_ptr<PlainCondVar> cv = threadWaker();
  Stage stage = Stage::Waiting;
  // Other threads that still use the record without mu_ (writing its
  // command; the reader until its Flush): the caller returns only at zero.
  int users = 0;
  bool leaving = false;    // the caller waits for users to drop to zero
  Clock::TimePoint start;  // when the token became this caller's
  std::optional<std::string> response;
};

std::shared_ptr<CommandChannel> CommandChannel::New(Options options, Writer write, std::function<void()> onTimeout) {
  return std::shared_ptr<CommandChannel>(new CommandChannel(options, std::move(write), std::move(onTimeout)));
}

CommandChannel::CommandChannel(Options options, Writer write, std::function<void()> onTimeout)
    : options_(options), write_(std::move(write)), onTimeout_(std::move(onTimeout)) {}

CommandChannel::~CommandChannel() { timer_.Stop(); }

void CommandChannel::Detach() {
  {
    MutexLock lock(timeoutMu_);
    onTimeout_ = nullptr;
  }
  MutexLock lock(mu_);
  timer_.Stop();
}

bool CommandChannel::Closed() const { return state_.load() != State::Open; }
bool CommandChannel::TimedOut() const { return state_.load() == State::TimedOut; }

bool CommandChannel::WaitQueued(size_t n, const Context& ctx) const {
  MutexLock lock(mu_);
  return queuedCv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(mu_) { return waiters_.size() >= n; });
}

bool CommandChannel::CloseWhenIdle(Clock::TimePoint deadline) {
  MutexLock lock(mu_);
  // The deadline is on the channel's clock; the wait runs on the steady one.
  auto left = deadline - options_.clock->Now();
  bool idle = idleCv_.WaitFor(
      lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
      [&]() LANTORA_REQUIRES(mu_) { return !openLocked() || (token_ == Token::Free && waiters_.empty()); });
  if (!idle || !openLocked()) return false;
  closeLocked(State::Closed);
  return true;
}

void CommandChannel::Close() {
  MutexLock lock(mu_);
  closeLocked(State::Closed);
}

void CommandChannel::closeLocked(State to) {
  if (!openLocked()) return;
  state_.store(to);
  for (Pending* p : waiters_) p->cv->NotifyOne();
  if (holder_ != nullptr) holder_->cv->NotifyOne();
  strayCv_.NotifyAll();
  idleCv_.NotifyAll();
  timer_.Stop();
  armedAt_.reset();
}

void CommandChannel::CloseResponses() {
  MutexLock lock(mu_);
  responsesClosed_ = true;
  if (holder_ != nullptr) holder_->cv->NotifyOne();
  strayCv_.NotifyAll();
}

void CommandChannel::writeCommand(std::string_view command) {
  // A failed write leaves the connection unusable: nobody may wait for an
  // answer to a command that never left.
  if (!write_(command)) Close();
}

void CommandChannel::armLocked(Clock::TimePoint deadline) {
  deadline_ = deadline;
  // Deadlines only grow while the channel runs, so one armed timer serves
  // many commands: when it fires early it re-arms for the current deadline.
  if (armedAt_ && *armedAt_ <= deadline) return;
  timer_.Stop();
  armedAt_ = deadline;
  timer_ = options_.clock->AfterFunc(deadline, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void CommandChannel::onTimer() {
  {
    MutexLock lock(mu_);
    armedAt_.reset();
    if (!openLocked() || !deadline_) return;
    if (options_.clock->Now() < *deadline_) {
      armLocked(*deadline_);
      return;
    }
    if (token_ == Token::Abandoned) {
      // Nobody waits for the abandoned command's answer any more; the next
      // caller writes its own command (not on the timer thread).
      releaseTokenLocked(false);
      return;
    }
    if (holder_ != nullptr) holder_->moveTo(Pending::Stage::TimedOut);
    closeLocked(State::TimedOut);  // wakes the holder
    // The timed-out caller waits for no answer any more.
    holder_ = nullptr;
  }
  MutexLock lock(timeoutMu_);
  if (onTimeout_) onTimeout_();
}

void CommandChannel::takeTokenLocked(Pending& p) {
  token_ = Token::Held;
  holder_ = &p;
  p.start = options_.clock->Now();
  armLocked(p.start + std::chrono::duration_cast<Clock::Duration>(options_.timeout));
}

void CommandChannel::releaseTokenLocked(bool writeHere) {
  deadline_.reset();
  token_ = Token::Free;
  if (!openLocked() || waiters_.empty()) {
    idleCv_.NotifyAll();
    return;
  }
  Pending* next = waiters_.front();
  waiters_.pop_front();
  takeTokenLocked(*next);
  if (!writeHere) {
    next->moveTo(Pending::Stage::Holding);
    next->cv->NotifyOne();
    return;
  }
  next->moveTo(Pending::Stage::HandedOver);
  // The caller stays on its stack while it has users, so its command text
  // stays valid.
  ++next->users;
  std::string_view command = next->command;
  // Given up and taken again within the caller's scoped lock.
  mu_.unlock();
  writeCommand(command);
  mu_.lock();
  if (--next->users == 0 && next->leaving) next->cv->NotifyOne();
}

Status CommandChannel::acquire(const Context& ctx, Pending& p, MutexLock& lock) {
  auto stop = ctx.StopToken();
  auto leaveQueue = [&]() LANTORA_REQUIRES(mu_) {
    if (p.stage != Pending::Stage::Queued) return;
    std::erase(waiters_, &p);
    p.moveTo(Pending::Stage::Waiting);
  };
  for (;;) {
    if (p.holdsToken()) return {};
    if (!openLocked()) {
      leaveQueue();
      return std::unexpected(ErrConnectionTerminated());
    }
    if (token_ == Token::Free && (waiters_.empty() || waiters_.front() == &p)) {
      leaveQueue();
      takeTokenLocked(p);
      p.moveTo(Pending::Stage::Holding);
      return {};
    }
    if (stop.stop_requested()) {
      leaveQueue();
      return Fail("wait for command lock: {}", ctx.Err().value_or(ErrCanceled()));
    }
    if (p.stage == Pending::Stage::Waiting) {
      waiters_.push_back(&p);
      p.moveTo(Pending::Stage::Queued);
      queuedCv_.NotifyAll();
    }
    // A token handed over with the command written needs no wake: the caller
    // sleeps on until its answer (or the time-out, or the close).
    (void)p.cv->Wait(lock, stop,  // the loop looks at the outcome
                     [&]() LANTORA_REQUIRES(mu_) {
                       return p.holdsToken() || !openLocked() || (token_ == Token::Free && waiters_.front() == &p);
                     });
  }
}

CommandChannel::Outcome CommandChannel::awaitAnswer(const Context& ctx, Pending& p, MutexLock& lock,
                                                    const std::string& errorForm, bool& answered) {
  auto stop = ctx.StopToken();
  // Before returning: drop out as the holder and wait until no other thread
  // uses the record any more.
  auto leave = [&]() LANTORA_REQUIRES(mu_) {
    if (holder_ == &p) holder_ = nullptr;
    p.leaving = true;
    p.cv->Wait(lock, [&] { return p.users == 0; });
  };
  Outcome out;
  for (;;) {
    std::optional<std::string> text;
    if (p.stage == Pending::Stage::Answered) {
      // The reader has already passed the token on.
      leave();
      text = std::move(p.response);
    } else if (offered_) {
      // An answer that arrived while no command was in flight.
      text = std::move(offered_);
      offered_.reset();
      strayCv_.NotifyAll();
      leave();
      releaseTokenLocked(true);
    }
    if (text) {
      out.took = options_.clock->Now() - p.start;
      out.answer = std::move(*text);
      answered = true;
      return out;
    }
    if (p.stage == Pending::Stage::TimedOut) {
      leave();
      out.answer = Fail("command error '{}': {}", errorForm, ErrTimeout());
      return out;
    }
    if (!openLocked() || responsesClosed_) {
      leave();
      out.answer = std::unexpected(ErrConnectionTerminated());
      return out;
    }
    if (stop.stop_requested()) {
      // The token stays taken until the late answer, the time-out or the
      // close, so that the next command cannot receive this answer.
      token_ = Token::Abandoned;
      leave();
      out.abandoned = true;
      out.took = options_.clock->Now() - p.start;
      out.answer = Fail("command error '{}': {}", errorForm, ctx.Err().value_or(ErrCanceled()));
      return out;
    }
    (void)p.cv->Wait(lock, stop, [&]() LANTORA_REQUIRES(mu_) {  // the loop looks at the outcome
      return p.stage == Pending::Stage::Answered || p.stage == Pending::Stage::TimedOut || offered_.has_value() ||
             !openLocked() || responsesClosed_;
    });
  }
}

CommandChannel::Outcome CommandChannel::Send(const Context& ctx, std::string_view command, bool passThrough) {
  Outcome out;
  if (state_.load() != State::Open) {
    out.answer = std::unexpected(ErrConnectionTerminated());
    return out;
  }
  std::string errorForm = commandForError(command, passThrough);
  if (auto err = ctx.Err()) {
    out.answer = Fail("command error '{}': {}", errorForm, Errorf("wait for command lock: {}", *err));
    return out;
  }

  Pending p;
  p.command = command;
  MutexLock lock(mu_);
  if (auto st = acquire(ctx, p, lock); !st) {
    lock.Unlock();
    if (Is(st.error(), ErrConnectionTerminated())) {
      out.answer = std::unexpected(st.error());
    } else {
      out.answer = Fail("command error '{}': {}", errorForm, st.error());
    }
    return out;
  }
  if (p.stage == Pending::Stage::Holding) {
    // The token was free, or came back without the command written.
    lock.Unlock();
    writeCommand(command);
    lock.Lock();
  }
  bool answered = false;
  out = awaitAnswer(ctx, p, lock, errorForm, answered);
  lock.Unlock();
  if (answered && !passThrough) {
    const std::string& text = *out.answer;
    if (text.empty()) {
      out.answer = Fail("command error '{}': {}", errorForm, ErrEmptyResponse());
    } else if (text.starts_with("ERROR:")) {
      out.answer = std::unexpected(NewManagementCommandError(errorForm, std::string(platform::text::TrimSpace(text))));
    }
  }
  return out;
}

Result<bool> CommandChannel::Deliver(const Context& ctx, std::string message, bool limited) {
  auto stop = ctx.StopToken();
  MutexLock lock(mu_);
  if (token_ == Token::Abandoned) {
    // The late answer of an abandoned command: nobody may receive it.
    releaseTokenLocked(true);
    return true;
  }
  if (holder_ != nullptr) {
    // The token goes on to the next caller (whose command is written now);
    // the holder is woken for its answer at the next Flush.
    Pending* holder = holder_;
    holder_ = nullptr;
    holder->response = std::move(message);
    holder->moveTo(Pending::Stage::Answered);
    ++holder->users;
    answered_.push_back(holder);
    releaseTokenLocked(true);
    return true;
  }
  // No command in flight: a command that starts meanwhile takes it.
  lock.Unlock();
  Flush();
  lock.Lock();
  if (!openLocked()) return std::unexpected(ErrConnectionTerminated());
  offered_ = std::move(message);
  const uint64_t offer = ++offers_;
  if (holder_ != nullptr) holder_->cv->NotifyOne();
  Timer expiry;
  if (limited) {
    auto at = options_.clock->Now() + std::chrono::duration_cast<Clock::Duration>(options_.strayLimit);
    expiry = options_.clock->AfterFunc(at, [weak = weak_from_this(), offer] {
      auto self = weak.lock();
      if (!self) return;
      {
        MutexLock lock(self->mu_);
        self->expiredOffer_ = offer;
      }
      self->strayCv_.NotifyAll();
    });
  }
  strayCv_.Wait(lock, stop, [&]() LANTORA_REQUIRES(mu_) {
    return !offered_.has_value() || !openLocked() || expiredOffer_ == offer;
  });
  expiry.Stop();
  if (!offered_) return true;
  offered_.reset();
  if (!openLocked()) return std::unexpected(ErrConnectionTerminated());
  if (expiredOffer_ == offer) return false;
  return std::unexpected(ctx.Err().value_or(ErrCanceled()));
}

void CommandChannel::Flush() {
  if (answered_.empty()) return;
  // Woken after mu_ is released, so that they need not wait for it.
  {
    MutexLock lock(mu_);
    for (Pending* p : answered_) {
      --p->users;
      wakers_.push_back(p->cv);
    }
  }
  answered_.clear();
  for (const auto& cv : wakers_) cv->NotifyOne();
  wakers_.clear();
}

}  // namespace lantora::openvpn
