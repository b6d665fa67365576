#include "internal/openvpn/passthrough.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/linesocket/linesocket.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The first line a tool reads once it is attached. With a password set, it comes only after the
// password has been accepted.
constexpr std::string_view kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info";

// Stands in for the management client's command channel with the
// pass-through flag: one command at a time, answers returned raw with the
// management interface's CR LF line ends, failures as errors.
class FakeSender : public PassthroughCommandSender {
 public:
  // Keys are matched against the command exactly as it is relayed, so they carry no line end and
  // no surrounding white space.
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> failures;

  // The command is recorded before the lookup, so a failed one shows up in Commands() too.
  // Failures win over answers, and a command found in neither map gets OpenVPN's error line as a
  // successful result, not as a failure.
  Result<std::string> SendCommand(const Context&, std::string_view command, bool passthrough) override {
    std::lock_guard lock(mu_);
    commands_.emplace_back(command);
    EXPECT_TRUE(passthrough) << command;
    if (auto f = failures.find(std::string(command)); f != failures.end()) return Fail("{}", f->second);
    if (auto a = answers.find(std::string(command)); a != answers.end()) return a->second;
    return std::string("ERROR: unknown command, enter 'help' for more options\r\n");
  }
  bool Closed() const override { return false; }

  // Returns a copy made under the lock, since the relaying side may still be adding commands on
  // another thread.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> commands_;
};

// The tool's side of a pass-through connection.
using Tool = testsupport::LineSocket;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so it needs this writable string rather than a
    // temporary.
    std::string tmpl = (fs::temp_directory_path() / "passthrough-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A running pass-through socket; stopped and checked at the end of the test.
class Running {
 public:
  Running(PassthroughOptions options, FakeSender& sender, std::shared_ptr<platform::log::StringSink> sink = nullptr)
      : pt(platform::log::Logger(platform::log::Format::Console, platform::log::Level::Debug,
                                 sink ? sink : std::make_shared<platform::log::StringSink>()),
           std::move(options), sender) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    cancel_ = cancel;
    auto st = pt.Listen(ctx);
    EXPECT_THAT(st, IsOk());
    if (st) task_ = std::jthread([this] { result_ = pt.Serve(ctx); });
  }
  // Stops the task and returns its result.
  Status Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
    return result_;
  }
  ~Running() { EXPECT_THAT(Stop(), IsOk()); }

  Passthrough pt;
  Context ctx = Context::Background();

 private:
  CancelFunc cancel_;
  std::jthread task_;
  Status result_;
};

// Port 0 lets the kernel pick a free port, so the address to dial must come from pt.Address().
// With the empty default password the greeting comes without a prompt.
PassthroughOptions TCP(std::string password = "") {
  return PassthroughOptions{.scheme = "tcp", .address = "127.0.0.1:0", .password = std::move(password)};
}

TEST(Passthrough, RelaysCommandsAndKeepsClientAuthenticationToTheDaemon) {
  FakeSender sender;
  sender.answers["status"] = "TITLE\tOpenVPN 2.6\r\nHEADER\tCLIENT_LIST\tCommon Name\r\nEND\r\n";
  sender.answers["pid"] = "SUCCESS: pid=42\r\n";
  sender.failures["kill someone"] = "command error 'kill': timeout";
  Running run(TCP(), sender);
  Tool tool = Tool::DialTCP(run.pt.Address());
  EXPECT_EQ(tool.Line(), kGreeting);

  // A block answer ends with END and one CR LF: the next line is the next answer.
  tool.Send("status\r\n");
  EXPECT_EQ(tool.Line(), "TITLE\tOpenVPN 2.6");
  EXPECT_EQ(tool.Line(), "HEADER\tCLIENT_LIST\tCommon Name");
  EXPECT_EQ(tool.Line(), "END");
  // Answered without asking the sender: "hold" has no entry in the answers and is missing from the
  // recorded commands at the end.
  tool.Send("hold\r\n");
  EXPECT_EQ(tool.Line(), "SUCCESS: hold release succeeded");

  // Letter case, missing arguments and surrounding white space make no difference: "  Test 5  " is
  // refused just like "test".
  for (std::string reserved : {"client-deny 1 2 \"no\" \"go away\"", "CLIENT-AUTH-NT 1 2", "client-auth 3 4",
                               "client-pending-auth 1 2 WEB_AUTH::http://x 60", "test", "  Test 5  "}) {
    tool.Send(reserved + "\r\n");
    EXPECT_EQ(tool.Line(), "ERROR: command not allowed") << reserved;
  }

  // OpenVPN's own error answers are text; a failed relay sends nothing.
  tool.Send("bogus\n");
  EXPECT_EQ(tool.Line(), "ERROR: unknown command, enter 'help' for more options");
  // Neither the failed command nor the empty line after it produces output, so the next line the
  // tool reads must already be the answer to pid.
  tool.Send("  kill someone \r\n\r\n");
  tool.Send("pid\r\n");
  EXPECT_EQ(tool.Line(), "SUCCESS: pid=42");

  // Notifications keep their own CR LF, so an empty line follows them.
  run.pt.Forward(run.ctx, ">CLIENT:ESTABLISHED,0\r\n>CLIENT:ENV,END\r\n");
  run.pt.Forward(run.ctx, "\r\n");
  EXPECT_EQ(tool.Line(), ">CLIENT:ESTABLISHED,0");
  EXPECT_EQ(tool.Line(), ">CLIENT:ENV,END");
  EXPECT_EQ(tool.Line(), "");

  tool.Send("quit\r\n");
  EXPECT_TRUE(tool.Closed());
  EXPECT_EQ(tool.Pending(), "");
  // The failed kill is listed because it was relayed, with its white space trimmed. The hold, the
  // refused lines, the empty line and quit are absent.
  EXPECT_THAT(sender.Commands(), ElementsAre("status", "bogus", "kill someone", "pid"));
}

// Every relayed command gets exactly one answer, in order; lines that
// OpenVPN would answer twice go out as two commands, and the daemon's own
// session and hold never reach OpenVPN from a tool.
TEST(Passthrough, KeepsAnswersPairedWithCommands) {
  FakeSender sender;
  sender.answers["log on"] = "SUCCESS: real-time log notification set to ON\r\n";
  sender.answers["log all"] = "1797340860,I,started\r\nEND\r\n";
  sender.answers["pid"] = "SUCCESS: pid=42\r\n";
  Running run(TCP(), sender);
  Tool tool = Tool::DialTCP(run.pt.Address());
  EXPECT_EQ(tool.Line(), kGreeting);

  // Goes out as "log on" and then "log all", which is why the sender has an answer for each half
  // and none for the whole line.
  tool.Send("log on all\r\n");
  EXPECT_EQ(tool.Line(), "SUCCESS: real-time log notification set to ON");
  EXPECT_EQ(tool.Line(), "1797340860,I,started");
  EXPECT_EQ(tool.Line(), "END");
  // Five lines in one write must give five answers in the same order. The comment line and
  // "version 3" get an error line too, so a tool that counts answers does not fall out of step.
  tool.Send("hold release\r\n\"client-auth-nt\" 1 2\r\nversion 3\r\n# note\r\npid\r\n");
  EXPECT_EQ(tool.Line(), "SUCCESS: hold release succeeded");
  EXPECT_EQ(tool.Line(), "ERROR: command not allowed");
  EXPECT_EQ(tool.Line(), "ERROR: command not allowed");
  EXPECT_EQ(tool.Line(), "ERROR: command not allowed");
  EXPECT_EQ(tool.Line(), "SUCCESS: pid=42");
  tool.Send("exit now\r\n");
  EXPECT_TRUE(tool.Closed());
  EXPECT_EQ(tool.Pending(), "");
  EXPECT_THAT(sender.Commands(), ElementsAre("log on", "log all", "pid"));
}

// A tool that stops reading never holds up the management connection's
// reader: Forward returns at once, what does not fit is dropped and counted,
// and the tool is let go once a write has waited a second.
TEST(Passthrough, SlowToolNeverBlocksTheReader) {
  FakeSender sender;
  sender.answers["pid"] = "SUCCESS: pid=42\r\n";
  auto sink = std::make_shared<platform::log::StringSink>();
  Running run(TCP(), sender, sink);
  Tool tool = Tool::DialTCP(run.pt.Address());
  EXPECT_EQ(tool.Line(), kGreeting);

  // The tool reads nothing: notifications go on until the socket buffers are
  // full and a write has waited its second.
  const std::string big = ">LOG:" + std::string(256 * 1024, 'x') + "\r\n";
  // Forwarding runs on its own thread so that the test can time it. The loop gives up by itself
  // after 20 s, so if the 30 s wait below runs out, a single Forward call is stuck.
  auto forwarded = std::async(std::launch::async, [&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    uint64_t n = 0;
    // Normally ends because the slow tool is disconnected, which turns Connected() false; the
    // clock is only the fallback.
    while (run.pt.Connected() && std::chrono::steady_clock::now() < until) {
      run.pt.Forward(run.ctx, big);
      ++n;
    }
    return n;
  });
  ASSERT_EQ(forwarded.wait_for(30s), std::future_status::ready);
  const uint64_t sent = forwarded.get();
  EXPECT_FALSE(run.pt.Connected());
  // Both bounds matter: something was dropped, yet not everything, since the first notifications
  // still found room.
  EXPECT_GT(run.pt.DroppedNotifications(), 0u);
  EXPECT_LT(run.pt.DroppedNotifications(), sent);

  EXPECT_TRUE(tool.Closed(10s));  // let go
  // Losing the slow tool must not end Serve: the next one is greeted and gets its answer as usual.
  Tool next = Tool::DialTCP(run.pt.Address());
  EXPECT_EQ(next.Line(), kGreeting);
  next.Send("pid\r\n");
  EXPECT_EQ(next.Line(), "SUCCESS: pid=42");
  next.Send("quit\r\n");
  EXPECT_TRUE(next.Closed());
  EXPECT_THAT(sink->Text(), HasSubstr("pass-through: client too slow, dropping notifications"));
  EXPECT_THAT(sink->Text(), HasSubstr("pass-through: notifications dropped for a slow client"));
}

// A tool that reads, but too slowly, drops notifications in many short
// bursts (each taken notification makes room for one more): the log gets one
// line per burst interval with the count, and the total when the tool leaves.
TEST(Passthrough, SlowReaderIsWarnedOncePerBurst) {
  ManualClock clock;  // never advanced: everything below is one burst
  // A UNIX socket: a read makes room for the writer at once (TCP waits for
  // a window update worth sending).
  TempDir dir;
  PassthroughOptions options{.scheme = "unix", .address = dir.Path("pt.sock")};
  options.clock = &clock;
  options.writeLimit = 60s;  // slow, but never let go for it
  FakeSender sender;
  auto sink = std::make_shared<platform::log::StringSink>();
  Running run(options, sender, sink);
  Tool tool = Tool::DialUnix(options.address);
  EXPECT_EQ(tool.Line(), kGreeting);

  // Large enough that the socket buffers fill after a few.
  const std::string big = ">LOG:" + std::string(256 * 1024, 'x') + "\r\n";
  const size_t onWire = big.size() + 2;  // the writer adds CR LF
  // Forwards until one is taken (accepted) or dropped; the writer frees a
  // place only once its blocked write has gone out.
  auto forwardUntil = [&](bool accepted) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const uint64_t before = run.pt.DroppedNotifications();
      run.pt.Forward(run.ctx, big);
      if ((run.pt.DroppedNotifications() == before) == accepted) return true;
      if (!run.pt.Connected()) return false;
      std::this_thread::yield();
    }
    return false;
  };
  ASSERT_TRUE(forwardUntil(false));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The tool takes one notification; room for one more opens up.
    ASSERT_EQ(tool.Read(onWire, 10s).size(), onWire);
    ASSERT_TRUE(forwardUntil(true));
    ASSERT_TRUE(forwardUntil(false));
  }
  tool.CloseWrite();
  while (tool.Read(onWire, 10s).size() == onWire) {
  }
  EXPECT_TRUE(tool.Closed(10s));
  const uint64_t dropped = run.pt.DroppedNotifications();
  ASSERT_GE(dropped, 6u);
  ASSERT_TRUE(run.Stop());
  const std::string log = sink->Text();
  size_t warnings = 0;
  for (size_t at = log.find("client too slow"); at != std::string::npos; at = log.find("client too slow", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  const size_t summary = log.find("notifications dropped for a slow client");
  ASSERT_NE(summary, std::string::npos) << log;
  EXPECT_THAT(log.substr(summary, log.find('\n', summary) - summary),
              ::testing::EndsWith(fmt::format(" dropped={}", dropped)));
}

TEST(Passthrough, AnswersReachAToolThatQuitsRightAway) {
  FakeSender sender;
  sender.answers["status"] = "TITLE\tx\r\nEND\r\n";
  Running run(TCP(), sender);
  {
    Tool tool = Tool::DialTCP(run.pt.Address());
    EXPECT_EQ(tool.Line(), kGreeting);
    // Both lines arrive together, so quit may already be waiting while status is being answered.
    // The whole answer must still be written before the connection closes.
    tool.Send("status\r\nquit\r\n");
    EXPECT_EQ(tool.Line(), "TITLE\tx");
    EXPECT_EQ(tool.Line(), "END");
    EXPECT_TRUE(tool.Closed());
  }
  {
    Tool tool = Tool::DialTCP(run.pt.Address());
    EXPECT_EQ(tool.Line(), kGreeting);
    tool.Send("status\r\n");
    // Shuts down the sending direction only, so the tool can still read the answer that is due.
    tool.CloseWrite();  // end of stream instead of quit
    EXPECT_EQ(tool.Line(), "TITLE\tx");
    EXPECT_EQ(tool.Line(), "END");
    EXPECT_TRUE(tool.Closed());
  }
}

TEST(Passthrough, PasswordExchange) {
  // Only the line end is stripped from what is typed: "s3cret " with a trailing space is a wrong
  // password. An empty answer means that the connection closes without a further line.
  struct Case {
    std::string name;
    std::optional<std::string> typed;  // nothing typed: the 1 s limit ends it
    std::string answer;
    bool attached;
  } cases[] = {
      {"right", "s3cret\r\n", "SUCCESS: password is correct", true},
      {"bare LF", "s3cret\n", "SUCCESS: password is correct", true},
      {"wrong", "s3cret \r\n", "ERROR: bad password", false},
      {"silent", std::nullopt, "", false},
  };
  FakeSender sender;
  sender.answers["pid"] = "SUCCESS: pid=1\r\n";
  Running run(TCP("s3cret"), sender);
  // All cases use one listener in turn, so a refused or silent tool must leave it ready for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool = Tool::DialTCP(run.pt.Address());
    // The prompt has no line end, so it is read by length: "ENTER PASSWORD:" is 15 characters.
    EXPECT_EQ(tool.Read(15), "ENTER PASSWORD:");
    if (c.typed) tool.Send(*c.typed);
    if (c.attached) {
      EXPECT_EQ(tool.Line(), c.answer);
      EXPECT_EQ(tool.Line(), kGreeting);
      EXPECT_TRUE(run.pt.Connected());
      tool.Send("pid\r\n");
      EXPECT_EQ(tool.Line(), "SUCCESS: pid=1");
      tool.Send("exit\r\n");
    } else if (!c.answer.empty()) {
      EXPECT_EQ(tool.Line(), c.answer);
    }
    EXPECT_TRUE(tool.Closed());
    EXPECT_EQ(tool.Pending(), "");
  }
  // One pid from each of the two accepted cases; the wrong and the silent tool get nothing
  // relayed.
  EXPECT_THAT(sender.Commands(), ElementsAre("pid", "pid"));
}

// Password guessing: each failure is answered late, and a peer that fails
// too often is turned away unheard until its failures leave the window; the
// log gets one line per burst, not one per guess.
TEST(Passthrough, PasswordGuessingIsSlowedAndCapped) {
  ManualClock clock;
  PassthroughOptions options = TCP("s3cret");
  options.loginLimits = {.delay = 1s, .perPeer = 3, .total = 10, .window = 1min};
  options.clock = &clock;
  FakeSender sender;
  auto sink = std::make_shared<platform::log::StringSink>();
  Running run(options, sender, sink);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Tool tool = Tool::DialTCP(run.pt.Address());
    EXPECT_EQ(tool.Read(15), "ENTER PASSWORD:");
    tool.Send("guess\r\n");
    // The refusal waits for the delay's timer.
    ASSERT_TRUE(clock.WaitArmed(1, 5s));
    EXPECT_EQ(tool.Line(100ms), std::nullopt);
    clock.Advance(1s);
    EXPECT_EQ(tool.Line(), "ERROR: bad password");
    EXPECT_TRUE(tool.Closed());
  }
  {
    SCOPED_TRACE("turned away without a prompt, even with the right password");
    Tool tool = Tool::DialTCP(run.pt.Address());
    tool.Send("s3cret\r\n");
    EXPECT_TRUE(tool.Closed());
    EXPECT_EQ(tool.Pending(), "");
    EXPECT_FALSE(run.pt.Connected());
  }
  {
    SCOPED_TRACE("the window has passed");
    clock.Advance(1min);
    Tool tool = Tool::DialTCP(run.pt.Address());
    EXPECT_EQ(tool.Read(15), "ENTER PASSWORD:");
    tool.Send("s3cret\r\n");
    EXPECT_EQ(tool.Line(), "SUCCESS: password is correct");
    EXPECT_EQ(tool.Line(), kGreeting);
    tool.Send("quit\r\n");
    EXPECT_TRUE(tool.Closed());
  }
  const std::string log = sink->Text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("client provide invalid password"), 1u) << log;
  EXPECT_EQ(count("client turned away"), 1u) << log;
}

TEST(LoginThrottle, CapsPerPeerAndAcrossPeers) {
  ManualClock clock;
  LoginThrottle throttle({.delay = 0s, .perPeer = 2, .total = 3, .window = 1min}, clock);
  throttle.Failed("a");
  throttle.Failed("a");
  EXPECT_FALSE(throttle.Allowed("a"));
  EXPECT_TRUE(throttle.Allowed("b"));
  clock.Advance(30s);
  throttle.Failed("b");  // the third failure in all: everyone waits
  EXPECT_FALSE(throttle.Allowed("b"));
  EXPECT_FALSE(throttle.Allowed("c"));
  clock.Advance(30s);  // a's failures have left the window, b's has not
  EXPECT_TRUE(throttle.Allowed("a"));
  EXPECT_TRUE(throttle.Allowed("c"));
  clock.Advance(30s);
  EXPECT_TRUE(throttle.Allowed("b"));
}

TEST(BurstLog, FirstAtOnceThenOneLinePerIntervalWithTheCount) {
  BurstLog burst(10s);
  const Clock::TimePoint t0{};
  EXPECT_EQ(burst.Note(t0), 1u);
  EXPECT_EQ(burst.Note(t0 + 1s), 0u);
  EXPECT_EQ(burst.Note(t0 + 9s), 0u);
  EXPECT_EQ(burst.Note(t0 + 10s), 3u);  // the two held back and this one
  EXPECT_EQ(burst.Note(t0 + 11s), 0u);
  EXPECT_EQ(burst.TakeUnlogged(), 1u);
  EXPECT_EQ(burst.TakeUnlogged(), 0u);
  EXPECT_EQ(burst.Note(t0 + 30s), 1u);
}

TEST(Passthrough, ServesOneToolAtATime) {
  FakeSender sender;
  Running run(TCP("pw"), sender);
  Tool first = Tool::DialTCP(run.pt.Address());
  EXPECT_EQ(first.Read(15), "ENTER PASSWORD:");
  first.Send("pw\r\n");
  EXPECT_EQ(first.Line(), "SUCCESS: password is correct");
  EXPECT_EQ(first.Line(), kGreeting);

  Tool second = Tool::DialTCP(run.pt.Address());
  // The kernel completes the connection, so dialling succeeds, but no prompt comes while the first
  // tool is attached.
  EXPECT_EQ(second.Read(15, 300ms), "");  // waits in the listen queue

  run.pt.Forward(run.ctx, ">LOG:for the first\r\n");
  EXPECT_EQ(first.Line(), ">LOG:for the first");

  first.Send("quit\r\n");
  EXPECT_TRUE(first.Closed());
  // The second tool is taken up only now and has to give the password itself; the first tool's
  // login does not carry over.
  EXPECT_EQ(second.Read(15), "ENTER PASSWORD:");
  second.Send("pw\r\n");
  EXPECT_EQ(second.Line(), "SUCCESS: password is correct");
  EXPECT_EQ(second.Line(), kGreeting);
  // Nothing queued for the first tool reaches the second.
  EXPECT_EQ(second.Line(200ms), std::nullopt);
}

TEST(Passthrough, StopEndsAnAttachedTool) {
  FakeSender sender;
  auto run = std::make_unique<Running>(TCP(), sender);
  Tool tool = Tool::DialTCP(run->pt.Address());
  EXPECT_EQ(tool.Line(), kGreeting);
  EXPECT_THAT(run->Stop(), IsOk());
  EXPECT_TRUE(tool.Closed());
  run.reset();
}

TEST(Passthrough, UnixSocketWithGroupAndMode) {
  TempDir dir;
  const std::string path = dir.Path("mgmt.sock");
  // A socket left behind by a dead process is taken over.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so the path stays NUL-terminated although its terminator is
    // not copied.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing does not remove the file: the path stays behind with nobody listening, as after a
    // crash.
    close(fd);
  }
  // Root can hand the socket to another group; others use their own.
  const gid_t group = geteuid() == 0 ? 4242 : getegid();
  FakeSender sender;
  sender.answers["pid"] = "SUCCESS: pid=7\r\n";
  {
    Running run(PassthroughOptions{.scheme = "unix",
                                   .address = path,
                                   .password = "",
                                   .socketGroup = std::to_string(group),
                                   .socketMode = 0640},
                sender);
    EXPECT_EQ(run.pt.Network(), "unix");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0640 with none
    // of them set.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);

    Tool tool = Tool::DialUnix(path);
    EXPECT_EQ(tool.Line(), kGreeting);
    tool.Send("pid\r\n");
    EXPECT_EQ(tool.Line(), "SUCCESS: pid=7");
  }
  // The inner block has ended, so Running's destructor has stopped the listener. symlink_status
  // looks at the path itself and does not follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // removed on stop
}

TEST(Passthrough, ListenerSetupFailures) {
  TempDir dir;
  const std::string live = dir.Path("live.sock");
  int liveFd = socket(AF_UNIX, SOCK_STREAM, 0);
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, live.data(), live.size());
    ASSERT_EQ(bind(liveFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(liveFd, 1), 0);
  }
  const std::string file = dir.Path("file");
  std::ofstream(file) << "x";
  const std::string fresh = dir.Path("fresh.sock");

  struct Case {
    PassthroughOptions options;
    std::string text;
  } cases[] = {
      {{.scheme = "udp", .address = "127.0.0.1:1"},
       "error setup openvpn management pass-through listener: unknown protocol udp"},
      {{.scheme = "unix", .address = live},
       "error setup openvpn management pass-through listener: error prepare unix socket: unix socket path \"" + live +
           "\" is already in use"},
      {{.scheme = "unix", .address = file},
       "error setup openvpn management pass-through listener: error prepare unix socket: unix socket path \"" + file +
           "\" exists and is not a socket"},
      {{.scheme = "unix", .address = fresh, .socketGroup = "no-such-group-here"},
       "error setup openvpn management pass-through listener: error lookup group: error lookup group: group: "
       "unknown group no-such-group-here"},
  };
  for (auto& c : cases) {
    FakeSender sender;
    Passthrough pt(platform::log::Logger(), c.options, sender);
    auto st = pt.Run(Context::Background());
    ASSERT_THAT(st, HasErrorText(c.text));
    // A failed set-up leaves no socket behind and never blocks a forwarder.
    EXPECT_FALSE(fs::exists(fresh));
    for (int i = 0; i < 20; ++i) pt.Forward(Context::Background(), "x");
  }
  FakeSender sender;
  Passthrough udp(platform::log::Logger(), {.scheme = "udp"}, sender);
  auto st = udp.Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrPassthroughUnknownProtocol()));
  EXPECT_TRUE(fs::exists(live));
  close(liveFd);
}

TEST(Passthrough, LogsWithoutArguments) {
  FakeSender sender;
  // The failure text names only the command word, so an argument in the log could come only from
  // the pass-through code itself.
  sender.failures["kill secret-name"] = "command error 'kill': timeout";
  auto sink = std::make_shared<platform::log::StringSink>();
  {
    Running run(TCP(), sender, sink);
    Tool tool = Tool::DialTCP(run.pt.Address());
    EXPECT_EQ(tool.Line(), kGreeting);
    // Both lines carry "secret-" in their arguments: one is refused, the other is relayed and
    // fails, which covers both log messages.
    tool.Send("client-deny 1 2 secret-reason\r\nkill secret-name\r\nquit\r\n");
    EXPECT_EQ(tool.Line(), "ERROR: command not allowed");
    EXPECT_TRUE(tool.Closed());
  }
  // Read after the block has ended, when the serving thread has been joined and can log nothing
  // more.
  const std::string logs = sink->Text();
  EXPECT_THAT(logs, HasSubstr("pass-through: reserved command rejected"));
  EXPECT_THAT(logs, HasSubstr("pass-through: command failed"));
  EXPECT_THAT(logs, HasSubstr("start pass-through listener on tcp://127.0.0.1:"));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("secret-")));
}

}  // namespace
}  // namespace lantora::openvpn
