#include "internal/openvpn/command_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/openvpn/errors.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using namespace std::chrono_literals;
using lantora::testing::ErrorIs;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;

constexpr auto kTimeout = 10s;

// A channel on a manual clock whose "connection" records what was written and
// by which thread; the test thread plays the connection's reader.
class Harness {
 public:
  // (All public: the tests drive it directly.)
  struct Written {
    std::string command;
    std::thread::id by;
  };

  Harness() {
    CommandChannel::Options options;
    options.timeout = kTimeout;
    options.clock = &clock_;
    channel_ = CommandChannel::New(
        options,
        [this](std::string_view command) -> Status {
          std::lock_guard lock(mu_);
          written_.push_back({std::string(command), std::this_thread::get_id()});
          cv_.notify_all();
          if (failWrites_) return Fail("write: broken pipe");
          return {};
        },
        [this] { ++timeouts_; });
  }
  ~Harness() {
    channel_->Close();
    channel_->Detach();
  }

  std::future<CommandChannel::Outcome> SendAsync(std::string command, bool passThrough = false,
                                                 Context ctx = Context::Background()) {
    return std::async(std::launch::async,
                      [this, command, passThrough, ctx] { return channel_->Send(ctx, command, passThrough); });
  }
  std::optional<Written> NextWritten() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !written_.empty(); })) return std::nullopt;
    Written w = written_.front();
    written_.pop_front();
    return w;
  }
  bool NothingWritten() {
    std::lock_guard lock(mu_);
    return written_.empty();
  }
  // Waits until n callers queue for the token.
  bool Queued(size_t n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    return channel_->WaitQueued(n, ctx);
  }
  // The reader: an answer arrives, and the reader is about to read again.
  void Answer(std::string text) {
    EXPECT_THAT(channel_->Deliver(Context::Background(), std::move(text), true), IsOk());
    channel_->Flush();
  }
  static CommandChannel::Outcome Get(std::future<CommandChannel::Outcome>& f) {
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "Send did not return";
      return {};
    }
    return f.get();
  }

  ManualClock clock_;
  std::shared_ptr<CommandChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Written> written_;
  bool failWrites_ = false;
  std::atomic<int> timeouts_{0};
};

class ChannelTest : public ::testing::Test, public Harness {};

// A queued caller's command is written by the thread that frees the token (the
// reader, on the answer), and each caller gets its own answer.
TEST_F(ChannelTest, QueuedCommandIsWrittenOnHandOver) {
  auto a = SendAsync("first");
  auto w = NextWritten();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->command, "first");
  auto b = SendAsync("second");
  ASSERT_TRUE(Queued(1));
  EXPECT_TRUE(NothingWritten()) << "a second command while one is in flight";

  Answer("SUCCESS: first\r\n");
  w = NextWritten();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->command, "second");
  EXPECT_EQ(w->by, std::this_thread::get_id()) << "written by the thread that delivered the answer";
  EXPECT_EQ(Get(a).answer, std::string("SUCCESS: first\r\n"));

  clock_.Advance(3s);
  Answer("SUCCESS: second\r\n");
  auto out = Get(b);
  EXPECT_EQ(out.answer, std::string("SUCCESS: second\r\n"));
  ASSERT_TRUE(out.took);
  EXPECT_EQ(*out.took, 3s) << "measured from the hand-over to the answer";
}

// A command in flight ends at the time-out whoever wrote it, also for callers
// without a deadline and for relayed commands: the channel closes, the owner
// hears of it once, and the callers queued behind are released.
TEST_F(ChannelTest, HandedOverCommandTimesOut) {
  struct Case {
    std::string name;
    bool passThrough;
    std::string wantText;
  } cases[] = {
      {"daemon command", false, "command error 'client-deny 1 2 \"x\"': timeout"},
      {"relayed command", true, "command error 'client-deny': timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = h.SendAsync("first");
    ASSERT_TRUE(h.NextWritten());
    auto b = h.SendAsync("client-deny 1 2 \"x\"", c.passThrough);
    ASSERT_TRUE(h.Queued(1));
    h.clock_.Advance(kTimeout / 2);
    h.Answer("SUCCESS: first\r\n");
    auto w = h.NextWritten();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->by, std::this_thread::get_id()) << "written on hand-over";
    EXPECT_THAT(Get(a).answer, IsOk());
    // The peer never answers the second command.
    auto queued = h.SendAsync("third");
    ASSERT_TRUE(h.Queued(1));

    h.clock_.Advance(kTimeout - 1ns);
    EXPECT_FALSE(h.channel_->TimedOut());
    EXPECT_EQ(h.timeouts_.load(), 0);
    h.clock_.Advance(1ns);
    EXPECT_TRUE(h.channel_->TimedOut());
    EXPECT_EQ(h.timeouts_.load(), 1);
    auto out = Get(b);
    EXPECT_THAT(out.answer, ErrorIs(ErrTimeout()));
    EXPECT_THAT(out.answer, HasErrorText(c.wantText));
    EXPECT_THAT(Get(queued).answer, ErrorIs(ErrConnectionTerminated()));
    EXPECT_THAT(h.channel_->Send(Context::Background(), "later", false).answer, ErrorIs(ErrConnectionTerminated()));
    EXPECT_TRUE(h.NothingWritten()) << "nothing is written after the time-out";
  }
}

// A caller that gives up while its command is in flight keeps the token
// taken: the next command is written only after the late answer (which it
// never sees) or, without one, after the time-out, which then is no fault of
// the connection.
TEST_F(ChannelTest, AbandonedCommandHoldsTheTokenUntilLateAnswerOrTimeout) {
  for (bool lateAnswer : {true, false}) {
    SCOPED_TRACE(lateAnswer ? "late answer" : "no answer");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto a = SendAsync("slow", false, ctx);
    ASSERT_TRUE(NextWritten());
    cancel();
    auto out = Get(a);
    EXPECT_TRUE(out.abandoned);
    EXPECT_THAT(out.answer, HasErrorText("command error 'slow': context canceled"));
    EXPECT_THAT(out.answer, ErrorIs(ErrCanceled()));

    auto b = SendAsync("next");
    ASSERT_TRUE(Queued(1));
    EXPECT_TRUE(NothingWritten());
    if (lateAnswer) {
      Answer("SUCCESS: late\r\n");
    } else {
      clock_.Advance(kTimeout);
    }
    auto w = NextWritten();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->command, "next");
    EXPECT_FALSE(channel_->TimedOut());
    Answer("SUCCESS: next\r\n");
    EXPECT_EQ(Get(b).answer, std::string("SUCCESS: next\r\n"));
  }
  EXPECT_EQ(timeouts_.load(), 0);
}

// A queued caller that gives up leaves the line at once; the others keep
// their turn.
TEST_F(ChannelTest, QueuedCallerGivesUp) {
  auto a = SendAsync("first");
  ASSERT_TRUE(NextWritten());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto quitter = SendAsync("quitter", false, ctx);
  ASSERT_TRUE(Queued(1));
  auto c = SendAsync("third");
  ASSERT_TRUE(Queued(2));
  cancel();
  auto q = Get(quitter);
  EXPECT_THAT(q.answer, HasErrorText("command error 'quitter': wait for command lock: context canceled"));
  EXPECT_FALSE(q.took);
  EXPECT_EQ(a.wait_for(0ms), std::future_status::timeout) << "the quitter did not wait for the holder";

  Answer("SUCCESS: first\r\n");
  auto w = NextWritten();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->command, "third");
  Answer("SUCCESS: third\r\n");
  EXPECT_THAT(Get(a).answer, IsOk());
  EXPECT_EQ(Get(c).answer, std::string("SUCCESS: third\r\n"));
}

TEST_F(ChannelTest, AnswersAreChecked) {
  struct Case {
    std::string answer;
    bool passThrough;
    std::string wantText;  // empty: succeeds with the answer
    const Error* wantIs;
  } cases[] = {
      {"SUCCESS: ok\r\n", false, "", nullptr},
      {"", false, "command error 'cmd 1': empty response", &ErrEmptyResponse()},
      {"ERROR: no\r\n", false, "command error \"cmd 1\": ERROR: no", &ErrErrorResponse()},
      {"ERROR: no\r\n", true, "", nullptr},
      {"", true, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + (c.passThrough ? " relayed" : ""));
    auto f = SendAsync("cmd 1\r\nmore", c.passThrough);
    ASSERT_TRUE(NextWritten());
    Answer(c.answer);
    auto out = Get(f);
    if (c.wantText.empty()) {
      EXPECT_EQ(out.answer, c.answer);
      continue;
    }
    EXPECT_THAT(out.answer, HasErrorText(c.wantText));
    EXPECT_THAT(out.answer, ErrorIs(*c.wantIs));
  }
}

// An answer with no command in flight is offered for a while: a command that
// starts meanwhile takes it; otherwise it is dropped when the time is up.
TEST_F(ChannelTest, StrayAnswer) {
  auto dropped =
      std::async(std::launch::async, [&] { return channel_->Deliver(Context::Background(), "SUCCESS: x", true); });
  ASSERT_TRUE(clock_.WaitArmed(1, 5000ms));
  clock_.Advance(2s);
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  auto r = dropped.get();
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(*r);

  auto taken =
      std::async(std::launch::async, [&] { return channel_->Deliver(Context::Background(), "SUCCESS: y", true); });
  ASSERT_TRUE(clock_.WaitArmed(1, 5000ms));
  auto out = channel_->Send(Context::Background(), "status", false);
  EXPECT_EQ(out.answer, std::string("SUCCESS: y"));
  r = taken.get();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
}

TEST_F(ChannelTest, CloseReleasesEveryCallerAndRefusesLaterOnes) {
  auto a = SendAsync("first");
  ASSERT_TRUE(NextWritten());
  auto b = SendAsync("second");
  ASSERT_TRUE(Queued(1));
  channel_->Close();
  channel_->Close();  // idempotent
  EXPECT_THAT(Get(a).answer, ErrorIs(ErrConnectionTerminated()));
  EXPECT_THAT(Get(b).answer, ErrorIs(ErrConnectionTerminated()));
  EXPECT_THAT(channel_->Send(Context::Background(), "later", false).answer, ErrorIs(ErrConnectionTerminated()));
  EXPECT_FALSE(channel_->TimedOut());
  EXPECT_TRUE(NothingWritten());
}

TEST_F(ChannelTest, ReaderEndOrFailedWriteEndsTheCommand) {
  auto a = SendAsync("first");
  ASSERT_TRUE(NextWritten());
  channel_->CloseResponses();
  EXPECT_THAT(Get(a).answer, ErrorIs(ErrConnectionTerminated()));

  Harness fresh;
  fresh.failWrites_ = true;
  EXPECT_THAT(fresh.channel_->Send(Context::Background(), "x", false).answer, ErrorIs(ErrConnectionTerminated()));
  EXPECT_TRUE(fresh.channel_->Closed());
}

}  // namespace
}  // namespace lantora::openvpn
