/*
 * Drives runLoop from outside: arguments, an environment, a signal queue and an output sink go in,
 * the exit code and the written lines come out. Starts that end by themselves run on the test's
 * own thread. Whole runs go to a second thread, against an in-process provider and management
 * peer, and each is ended by a stop request from the test. The shared sink keeps both threads in
 * step, since a test waits for log lines to learn how far the daemon has come. The order inside
 * the queue is checked separately, without a daemon.
 */
#include "cmd/lantora/runloop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "test/support/managementpeer/peer.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::cmd {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

// A configuration that starts a whole run: the in-process provider answers
// discovery and the fake OpenVPN the management connection.
std::string configFor(const testsupport::OIDCProvider& idp, const testsupport::ManagementPeer& peer) {
  // Port 0 lets the kernel pick a free port, so runs don't collide. The secret has 16 characters,
  // one of the accepted lengths. The text ends with a newline at top level, so a test can append a
  // further section such as "log:".
  return "http:\n  secret: \"0123456789abcdef\"\n  listen: \"127.0.0.1:0\"\n"
         "oauth2:\n  issuer: " +
         idp.Issuer() + "\n  client:\n    id: " + idp.Options().client_id + "\n    secret: \"" +
         idp.Options().client_secret + "\"\nopenvpn:\n  addr: " + peer.Address() + "\n";
}

// Collects the daemon's output and wakes waiters on every record.
class WaitableSink : public log::Sink {
 public:
  // Records are appended as they come and split into lines only on reading. Waiters are woken
  // after the lock is released, so they don't run straight into a held mutex.
  void Write(std::string_view record) override {
    {
      std::lock_guard lock(mu_);
      text_.append(record);
    }
    cv_.notify_all();
  }

  // Returns a copy made under the lock, so a test can walk through it while the daemon goes on
  // writing.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return splitLines(text_);
  }

  // Waits until the output holds `count` lines containing `text`, at most
  // `deadline` long.
  bool WaitFor(const std::string& text, size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    // Each wakeup counts over the whole text again, so lines written before the call count too. To
    // wait for a repeated message, a caller passes the total expected since the sink was created.
    // A line that holds the text twice counts once.
    return cv_.wait_for(lock, deadline, [&] {
      size_t seen = 0;
      for (const auto& line : splitLines(text_)) seen += line.find(text) != std::string::npos;
      return seen >= count;
    });
  }

 private:
  // A final newline opens no extra line, but an empty line in the middle is kept: "a\n\nb\n" gives
  // "a", "" and "b". Unterminated text at the end counts as a line, and empty text gives none.
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Gives each test a running peer, a valid configuration file, an empty environment and its own
// queue and sink.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer has to listen first, because its address goes into the configuration text.
    auto peer = testsupport::ManagementPeer::Start();
    ASSERT_TRUE(peer.has_value());
    peer_ = std::move(*peer);
    validConfig_ = configFor(idp_, *peer_);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("lantora-runloop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    configPath_ = (dir_ / "config.yaml").string();
    WriteConfig(validConfig_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream truncates the file, then flushes and closes it at the end of the
  // statement, so a reload signalled afterwards reads the complete text.
  void WriteConfig(const std::string& text) { std::ofstream(configPath_) << text; }

  // Runs the daemon on its own thread and returns its exit code as a future. Copying state copies
  // its shared pointers, so the caller's LongLived still sees the run's token map and registry.
  // The future's destructor waits for the thread, so the run needs a stop request before the
  // future goes away.
  std::future<int> Start(std::vector<std::string> extra = {}, LongLived state = {}) {
    std::vector<std::string> args = {"lantora", "--config", configPath_};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::async(std::launch::async, [this, args, state] { return runLoop(args, env_, sink_, signals_, state); });
  }

  bool WaitForLog(const std::string& text, size_t count = 1) { return sink_->WaitFor(text, count, 10s); }

  testsupport::OIDCProvider idp_;
  std::unique_ptr<testsupport::ManagementPeer> peer_;
  std::string validConfig_;
  std::filesystem::path dir_;
  std::string configPath_;
  // The tests' own environment: nothing from the process reaches loading.
  config::Environment env_;
  // Table tests and loops replace it for each round, so earlier output can't satisfy a later
  // check.
  std::shared_ptr<WaitableSink> sink_ = std::make_shared<WaitableSink>();
  SignalQueue signals_;
};

TEST_F(RunLoopTest, InformationalAndFailingStarts) {
  // An empty config still overwrites the file, but matters only to a case that passes its path.
  // With both -h and --version the help text is expected.
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int code;
    std::string firstLine;
  } cases[] = {
      {{"lantora", "--version"}, "", 0, "version: dev"},
      {{"lantora", "-h", "--version"}, "", 0, "Documentation available at "},
      {{"lantora"}, "", 1, "configuration validation error: oauth2.issuer is required"},
      {{"lantora", "--log.format=text", "--config", "CONFIG"},
       validConfig_,
       1,
       "error setupConfiguration logging: unknown log format: text"},
      {{"lantora", "--no-such-option"}, "", 1, "flag provided but not defined: -no-such-option"},
      // A device as configuration file ends with the error and exit code 1,
      // not with an allocation failure.
      {{"lantora", "--config", "/dev/zero"},
       "",
       1,
       "configuration error: error opening config file /dev/zero: /dev/zero is not a regular file"},
  };
  for (auto& c : cases) {
    sink_ = std::make_shared<WaitableSink>();
    WriteConfig(c.config);
    for (auto& a : c.args)
      if (a == "CONFIG") a = configPath_;
    // Called directly, without a second thread: a case that got as far as a whole run would block
    // here, as nobody offers a signal.
    EXPECT_EQ(runLoop(c.args, env_, sink_, signals_), c.code) << c.args.back();
    auto lines = sink_->Lines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the line is left open.
    EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << lines[0];
  }
}

// What an operator's first mistakes print: one line that names the option, the
// value (never a secret's) and what to write instead.
TEST_F(RunLoopTest, MisconfigurationsFailInOneLineThatSaysWhatToFix) {
  const std::string base =
      "oauth2:\n  issuer: https://idp.example.com\n  client:\n    id: lantora\n    secret: client-secret\n";
  // Kept apart from base because the cases about a bad http option in the file bring their own
  // http section.
  const std::string secret = "http:\n  secret: 0123456789abcdef\n";
  struct Case {
    std::string config;
    std::vector<std::string> args;
    config::Environment env;
    std::string line;  // after "CONFIG" is replaced by the file's path
  } cases[] = {
      {base + "http:\n  secret: 0123456789abcdef\n  tls: true\n",
       {},
       {},
       "configuration validation error: http.cert is required when http.tls is true"},
      {base + secret + "openvpn:\n  auth-pending-timeout: 180\n",
       {},
       {},
       "configuration error: error decoding config file CONFIG: yaml: unmarshal errors: line 9: "
       "openvpn.auth-pending-timeout: cannot unmarshal !!int `180` into time.Duration; a duration needs a unit: use "
       "3m0s for 180 seconds"},
      {base + secret,
       {"--openvpn.auth-pending-timeout=180"},
       {},
       "configuration error: error parsing command line arguments: invalid value \"180\" for flag "
       "-openvpn.auth-pending-timeout: parse error; a duration needs a unit: use 3m0s for 180 seconds (see lantora "
       "--help)"},
      {base + secret + "log:\n  level: warning\n",
       {},
       {},
       "configuration error: error decoding config file CONFIG: yaml: line 9: log.level: slog: level string "
       "\"warning\": unknown name; use warn"},
      {base + secret,
       {},
       {{"LANTORA_LOG_LEVEL", "warning"}},
       "configuration error: error parsing environment variables: invalid value for environment variable "
       "LANTORA_LOG_LEVEL: slog: level string \"warning\": unknown name; use warn"},
      {base + "http:\n  secret: q8NdP2e1lQbD3r6mt7dKX4Lh3u4E5pB4fJq1q7aVm7w=\n",
       {},
       {},
       "configuration validation error: http.secret requires a length of 16, 24 or 32: got 44 characters; 16, 24 or "
       "32 are accepted (openssl rand -base64 32 gives 44: use openssl rand -hex 16, which gives 32)"},
      {base + "http:\n  secret: CONFIG\n",
       {},
       {},
       "configuration validation error: http.secret is the path of a file, not a secret: a path needs file:// "
       "(file://CONFIG)"},
      {base + secret,
       {"--oauth2.provider=keycloak"},
       {},
       "configuration validation error: oauth2.provider: unknown oauth2 provider: keycloak; use generic, github or "
       "google"},
      {base + secret,
       {"--http.tls=yes"},
       {},
       "configuration error: error parsing command line arguments: invalid boolean value \"yes\" for -http.tls: parse "
       "error; use --http.tls or --http.tls=false (see lantora --help)"},
      {base + secret,
       {"--http.listen"},
       {},
       "configuration error: error parsing command line arguments: flag needs an argument: -http.listen (see lantora "
       "--help)"},
  };
  for (auto& c : cases) {
    sink_ = std::make_shared<WaitableSink>();
    // Applied to both the configuration and the expected line, as one case uses the path as its
    // secret. The search restarts at the beginning after each replacement, so it ends only if the
    // path itself doesn't contain CONFIG.
    auto replace = [&](std::string text) {
      for (size_t at; (at = text.find("CONFIG")) != std::string::npos;) text.replace(at, 6, configPath_);
      return text;
    };
    WriteConfig(replace(c.config));
    std::vector<std::string> args = {"lantora", "--config", configPath_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runLoop(args, c.env, sink_, signals_), 1) << c.line;
    // Exactly the one line: no usage text after a bad value.
    EXPECT_EQ(sink_->Lines(), std::vector<std::string>{replace(c.line)});
  }
}

TEST_F(RunLoopTest, UnderTheJournalEveryLineOfAStartErrorIsRankedAsAnError) {
  // Two errors of one file: two lines, both at priority 3.
  WriteConfig("http:\n  tls: maybe\n  listenn: x\n");
  auto journal = std::make_shared<log::StringSink>(/*journal=*/true);
  EXPECT_EQ(runLoop({"lantora", "--config", configPath_}, env_, journal, signals_), 1);
  auto lines = journal->Lines();
  ASSERT_EQ(lines.size(), 2u) << journal->Text();
  EXPECT_EQ(lines[0].rfind("<3>configuration error: error decoding config file ", 0), 0u) << lines[0];
  // The journal reads the priority prefix line by line, so the continuation line needs its own
  // <3>, placed before the indentation. The unknown field is on the third line of the text above.
  EXPECT_EQ(lines[1].rfind("<3>  line 3: field listenn not found", 0), 0u) << lines[1];
}

TEST_F(RunLoopTest, VersionPrintsFourLines) {
  EXPECT_EQ(runLoop({"lantora", "--version"}, env_, sink_, signals_), 0);
  auto lines = sink_->Lines();
  // The last line is only counted; its text is not compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "version: dev");
  EXPECT_EQ(lines[1], "commit: none");
  EXPECT_EQ(lines[2], "date: unknown");
}

TEST_F(RunLoopTest, TerminateEndsWithZero) {
  auto result = Start();
  // The configuration sets no http.baseurl, so this is the default, independent of the port the
  // listener got.
  ASSERT_TRUE(WaitForLog("lantora started with base url http://localhost:9000"));
  signals_.Offer(SIGTERM);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(WaitForLog("receiving signal: terminated"));
}

TEST_F(RunLoopTest, ABaseURLTheListenerCannotServeIsWarnedAboutAtStart) {
  // https in front of a plain listener, no proxy configured: a warning, and
  // the daemon runs all the same.
  auto result = Start({"--http.baseurl=https://vpn.example.com/"});
  ASSERT_TRUE(WaitForLog("lantora started with base url https://vpn.example.com/"));
  bool warned = false;
  // The lines are read once, without waiting, so the warning must already be out when the start
  // line appears.
  for (const auto& line : sink_->Lines()) {
    warned |= line.find("level=WARN msg=\"http.baseurl starts with https:// but the listener serves plain HTTP") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
  signals_.Offer(SIGTERM);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
}

// One run goes through three reloads: two that fail and leave it running, then one that replaces
// it while tokens and sessions stay.
TEST_F(RunLoopTest, ReloadKeepsRunningOnInvalidAndRestartsOnValidConfiguration) {
  LongLived state;
  auto result = Start({}, state);
  ASSERT_TRUE(WaitForLog("lantora started"));

  WriteConfig("http:\n  secret: short\n");
  signals_.Offer(SIGUSR1);
  ASSERT_TRUE(WaitForLog("configuration reload failed, keeping current configuration"));
  EXPECT_TRUE(WaitForLog("configuration validation error: oauth2.issuer is required"));

  // A FIFO in place of the file (no writer): the reload fails at once.
  std::filesystem::remove(configPath_);
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that opened it
  // without checking the file type would hang here.
  ASSERT_EQ(::mkfifo(configPath_.c_str(), 0600), 0);
  signals_.Offer(SIGUSR1);
  // The first failure is still in the sink, so a count of 1 would return at once without proving
  // anything about this reload.
  ASSERT_TRUE(WaitForLog("configuration reload failed, keeping current configuration", 2));
  EXPECT_TRUE(WaitForLog(configPath_ + " is not a regular file"));
  // The FIFO must go before the next WriteConfig, which would otherwise block on opening it with
  // no reader.
  std::filesystem::remove(configPath_);

  // A stored token written by this run's storage survives the reload.
  auto store = tokenstorage::NewInMemoryWithGC("", std::chrono::hours(1), std::chrono::nanoseconds(0));
  ASSERT_TRUE(store.has_value());
  // This second storage works on the map the run was given, so the token set through it lands in
  // state.data.
  ASSERT_TRUE((*store)->SetStorage(state.data).has_value());
  ASSERT_TRUE((*store)->Set(Context::Background(), "cid-1", "refresh").has_value());
  // And so does a registered session.
  sessionregistry::Entry session;
  session.Identity = {"https://idp.example.com", "user-1", "sid-1", ""};
  session.CID = 1;
  state.registry->Add(session);

  // The switch to JSON tells the new run's start line from the first one, which was written in
  // text format and has no "msg": key.
  WriteConfig(validConfig_ + "log:\n  format: json\n");
  auto before = std::chrono::steady_clock::now();
  signals_.Offer(SIGUSR1);
  ASSERT_TRUE(WaitForLog("\"msg\":\"lantora started with base url"));
  // The clock started before the signal was offered, so this covers the whole reload and holds it
  // to a minimum pause between the runs.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(state.data->Contains("cid-1"));
  EXPECT_EQ(state.registry->Lookup(session.Identity).size(), 1u);

  signals_.Offer(SIGINT);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
}

// Signals of different kinds pending at once are all kept (the same one
// twice counts once), and a stop request is taken before the others.
TEST(SignalQueueTest, KeepsEveryKindAndTakesAStopRequestFirst) {
  SignalQueue queue;
  EXPECT_TRUE(queue.Offer(SIGHUP));
  EXPECT_TRUE(queue.Offer(SIGUSR1));
  EXPECT_FALSE(queue.Offer(SIGHUP));
  EXPECT_TRUE(queue.Offer(SIGTERM));
  EXPECT_TRUE(queue.Offer(SIGINT));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Pending is now SIGHUP, SIGUSR1, SIGTERM, SIGINT. Both stop requests go first, in their own
  // arrival order, then the other two in theirs.
  EXPECT_EQ(queue.Wait(ctx), SIGTERM);
  EXPECT_EQ(queue.Wait(ctx), SIGINT);
  EXPECT_EQ(queue.Wait(ctx), SIGHUP);
  EXPECT_EQ(queue.Wait(ctx), SIGUSR1);
  cancel();
  // With nothing pending, the ended context makes Wait return instead of block.
  EXPECT_EQ(queue.Wait(ctx), std::nullopt);
}

TEST_F(RunLoopTest, StopRequestRightBehindAReloadRequestEndsTheDaemon) {
  for (int first : {SIGHUP, SIGUSR1}) {
    sink_ = std::make_shared<WaitableSink>();
    auto result = Start();
    ASSERT_TRUE(WaitForLog("lantora started"));
    ASSERT_TRUE(signals_.Offer(first));
    ASSERT_TRUE(signals_.Offer(SIGTERM)) << "the stop request was dropped";
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << first;
    EXPECT_EQ(result.get(), 0);
    // The next round connects to the same peer, so the old connection has to be gone first.
    ASSERT_TRUE(peer_->WaitForDisconnect(10s));
  }
}

TEST_F(RunLoopTest, StopRequestDuringAReloadEndsTheDaemon) {
  auto result = Start();
  ASSERT_TRUE(WaitForLog("lantora started"));
  signals_.Offer(SIGUSR1);
  ASSERT_TRUE(WaitForLog("reloading configuration"));
  // The reload has taken the runtime down (or is about to): the stop request
  // finds the reload cause recorded, or arrives in the pause between runs.
  ASSERT_TRUE(signals_.Offer(SIGTERM));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the stop request was swallowed by the reload";
  EXPECT_EQ(result.get(), 0);
  // The run has returned, so the output is final, and a single start line proves that no second
  // run came up.
  size_t started = 0;
  for (const auto& line : sink_->Lines()) started += line.find("lantora started") != std::string::npos;
  EXPECT_EQ(started, 1u) << "a new run was built after the stop request";
}

}  // namespace
}  // namespace lantora::cmd
