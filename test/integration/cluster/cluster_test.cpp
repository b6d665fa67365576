// Notices, saved sessions and the replay cache shared through a real
// redis-server, with the server killed and started again in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/cluster/cluster.h"
#include "internal/platform/log/logger.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/matchers/matchers.h"

namespace lantora::cluster {
namespace {

using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
using testsupport::RedisServer;
using namespace std::chrono_literals;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-cluster-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

// What one daemon's bus handed on.
class Collected {
 public:
  void Add(const Notice& n) {
    std::lock_guard lock(mu_);
    notices_.push_back(n);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return notices_.size() >= n; });
  }
  // Notices are handed on at least once: one whose position was not saved
  // before Redis went away comes again.
  bool WaitForNotice(const Notice& n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return std::find(notices_.begin(), notices_.end(), n) != notices_.end(); });
  }
  std::vector<Notice> Get() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
};

class Counting final : public StoreMetrics {
 public:
  void StorageError(std::string_view op) override {
    std::lock_guard lock(mu_);
    ++errors[std::string(op)];
  }
  void StorageReachable(bool r) override { reachable = r; }
  std::mutex mu_;
  std::map<std::string, int> errors;
  std::atomic<bool> reachable{true};
};

// One daemon's side: its bus, running on a thread of its own.
struct Daemon {
  Daemon(const std::string& node, redis::Client client, std::shared_ptr<const crypto::Cipher> cipher,
         std::shared_ptr<platform::log::StringSink> sink, std::shared_ptr<Counting> metrics = nullptr)
      : faults(std::make_shared<FaultLog>(
            platform::log::Logger(platform::log::Format::Console, platform::log::Level::Debug, sink), metrics, "test")),
        bus(platform::log::Logger(platform::log::Format::Console, platform::log::Level::Debug, sink), client,
            BusOptions{.keys = {"t:", node}, .cipher = std::move(cipher), .block = 200ms}, faults) {}
  void Start() {
    auto [c, cancel] = WithCancel(Context::Background());
    stop = cancel;
    thread = std::jthread([this, c = c] { (void)bus.Run(c, [this](const Context&, const Notice& n) { got.Add(n); }); });
    EXPECT_TRUE(bus.WaitReading(10s));
  }
  void Stop() {
    stop();
    thread = {};
  }
  ~Daemon() {
    if (thread.joinable()) Stop();
  }
  std::shared_ptr<FaultLog> faults;
  Bus bus;
  Collected got;
  CancelFunc stop;
  std::jthread thread;
};

Notice revoke(std::string jti, std::string sub) {
  Notice n;
  n.scope = "ssf";
  n.id = std::move(jti);
  n.keepUntil = std::chrono::system_clock::now() + 1h;
  n.source = "ssf";
  n.identity = {"https://idp", std::move(sub), "", ""};
  n.issuedAt = std::chrono::system_clock::now();
  n.node = "a";
  return n;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindProgram("redis-server").empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs redis-server)";
    }
    dir_ = tempDir();
    auto port = testsupport::FreePort();
    ASSERT_THAT(port, IsOk());
    auto s = RedisServer::Start("redis-server", dir_, "shared", *port,
                                // The ACL that the documentation gives.
                                {"user app on >app-Pw-1 ~t:* resetchannels -@all +@read +@write +@stream +@scripting "
                                 "+ping +select +auth +hello",
                                 "appendonly yes"});
    ASSERT_THAT(s, IsOk());
    server_ = std::make_unique<RedisServer>(std::move(*s));
    redis::Options o;
    o.url = "redis://app@127.0.0.1:" + std::to_string(*port) + "/0";
    o.password = "app-Pw-1";
    o.timeout = 1s;
    client_ = std::make_unique<redis::Client>(redis::Client::New(o).value());
    cipher_ = crypto::Cipher::New("the daemons' shared secret").value();
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<redis::Client> client_;
  std::shared_ptr<const crypto::Cipher> cipher_;
  std::shared_ptr<platform::log::StringSink> sink_ = std::make_shared<platform::log::StringSink>();
  Context ctx_ = Context::Background();
};

// A notice shared by one daemon reaches the others once, never its own
// reader; a daemon started again goes on from where it stopped, and a
// daemon that never ran starts at the end.
TEST_F(ClusterTest, NoticesReachEveryOtherDaemonOnceAndResume) {
  Daemon a("a", *client_, cipher_, sink_), b("b", *client_, cipher_, sink_);
  a.Start();
  b.Start();
  Notice first = revoke("jti-1", "alice");
  EXPECT_EQ(a.bus.Share(ctx_, first).value(), true);
  // The same event delivered again, to either daemon, enters no more.
  EXPECT_EQ(a.bus.Share(ctx_, first).value(), false);
  Notice second = first;
  second.node = "b";
  EXPECT_EQ(b.bus.Share(ctx_, second).value(), false);
  Notice admit;
  admit.kind = Notice::Kind::Admit;
  admit.username = "alice";
  admit.admittedAt = std::chrono::system_clock::now();
  admit.cid = 12;
  admit.node = "a";
  EXPECT_EQ(a.bus.Share(ctx_, admit).value(), true);
  ASSERT_TRUE(b.got.WaitFor(2));
  EXPECT_EQ(b.got.Get(), (std::vector<Notice>{first, admit}));

  b.Stop();
  Notice third = revoke("jti-3", "bob");
  ASSERT_THAT(a.bus.Share(ctx_, third), IsOk());
  Daemon again("b", *client_, cipher_, sink_), fresh("c", *client_, cipher_, sink_);
  again.Start();
  fresh.Start();
  ASSERT_TRUE(again.got.WaitFor(1));
  EXPECT_EQ(again.got.Get(), std::vector<Notice>{third});
  Notice fourth = revoke("jti-4", "carol");
  ASSERT_THAT(a.bus.Share(ctx_, fourth), IsOk());
  ASSERT_TRUE(fresh.got.WaitFor(1));
  EXPECT_EQ(fresh.got.Get(), std::vector<Notice>{fourth});
  ASSERT_TRUE(again.got.WaitFor(2));
  EXPECT_TRUE(a.got.Get().empty());
}

// Redis gone: sharing fails (the caller acknowledges nothing), the notice
// is kept, the failure logged once for the burst and counted; once Redis is
// back the kept notice reaches the other daemon without a restart.
TEST_F(ClusterTest, NoticesThatCannotBeSharedAreKeptAndSentLater) {
  auto metrics = std::make_shared<Counting>();
  Daemon a("a", *client_, cipher_, sink_, metrics), b("b", *client_, cipher_, sink_);
  a.Start();
  b.Start();
  ASSERT_THAT(a.bus.Share(ctx_, revoke("jti-0", "zed")), IsOk());
  ASSERT_TRUE(b.got.WaitFor(1));
  server_->Kill();
  Notice n = revoke("jti-1", "alice");
  EXPECT_THAT(a.bus.Share(ctx_, n), HasErrorText(HasSubstr("share with the other daemons: ")));
  EXPECT_THAT(a.bus.Share(ctx_, n), Not(IsOk()));  // a redelivery: kept once
  EXPECT_EQ(a.bus.Kept(), 1u);
  EXPECT_FALSE(metrics->reachable);
  ASSERT_THAT(server_->Restart(), IsOk());
  ASSERT_TRUE(b.got.WaitForNotice(n));
  // A share whose answer was lost when Redis came back is tried again; the
  // second finds the notice in the stream already.
  EXPECT_TRUE(a.bus.WaitShared(30s));
  a.Stop();
  std::string log = sink_->Text();
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("the shared Redis store failed", at)) != std::string::npos; ++at) ++warnings;
  // One burst per daemon: a's sharing and reading, b's reading.
  EXPECT_LE(warnings, 2u);
  EXPECT_GE(metrics->errors["share"], 2);
  EXPECT_THAT(log, HasSubstr("the shared Redis store answers again"));
  EXPECT_TRUE(metrics->reachable);
}

// A full Redis (OOM answers) is a failure like any other: the notice is
// kept and shared once Redis has room again.
TEST_F(ClusterTest, AFullRedisKeepsTheNoticeUntilItHasRoom) {
  redis::Options o;
  o.url = "redis://127.0.0.1:" + std::to_string(server_->Port()) + "/0";
  auto admin = redis::Client::New(o).value();
  Daemon a("a", *client_, cipher_, sink_), b("b", *client_, cipher_, sink_);
  a.Start();
  b.Start();
  ASSERT_THAT(admin.Do(ctx_, {"CONFIG", "SET", "maxmemory", "1"}), IsOk());
  Notice n = revoke("jti-1", "alice");
  EXPECT_THAT(a.bus.Share(ctx_, n), HasErrorText(HasSubstr("OOM")));
  EXPECT_EQ(a.bus.Kept(), 1u);
  ASSERT_THAT(admin.Do(ctx_, {"CONFIG", "SET", "maxmemory", "0"}), IsOk());
  ASSERT_TRUE(b.got.WaitForNotice(n));
  EXPECT_THAT(sink_->Text(), HasSubstr("the shared Redis store failed"));
}

// What another program put into the stream is refused and deleted; the
// notices after it still arrive.
TEST_F(ClusterTest, ForeignStreamEntriesAreRefusedAndDeleted) {
  Daemon a("a", *client_, cipher_, sink_), b("b", *client_, cipher_, sink_);
  b.Start();
  ASSERT_THAT(a.bus.Share(ctx_, revoke("jti-0", "zed")), IsOk());
  ASSERT_TRUE(b.got.WaitFor(1));
  auto other = crypto::Cipher::New("another secret").value();
  ASSERT_THAT(client_->Do(ctx_, {"XADD", "t:notices", "*", "n", "{\"kind\":\"revoke\"}"}), IsOk());
  ASSERT_THAT(client_->Do(ctx_, {"XADD", "t:notices", "*", "x", "y"}), IsOk());
  Daemon stranger("a", *client_, other, sink_);
  ASSERT_THAT(stranger.bus.Share(ctx_, revoke("jti-9", "mallory")), IsOk());
  Notice n = revoke("jti-1", "alice");
  ASSERT_THAT(a.bus.Share(ctx_, n), IsOk());
  ASSERT_TRUE(b.got.WaitFor(2));
  EXPECT_EQ(b.got.Get().back(), n);
  EXPECT_EQ(client_->Do(ctx_, {"XLEN", "t:notices"})->Int().value(), 2);
  EXPECT_THAT(sink_->Text(), HasSubstr("refusing a notice in the shared Redis store"));
}

TEST_F(ClusterTest, ReplayCacheIsSetIfAbsentWithTheServersExpiry) {
  auto faults = std::make_shared<FaultLog>(platform::log::Logger(), nullptr, "test");
  RedisReplayCache a(*client_, {"t:", "a"}, faults), b(*client_, {"t:", "b"}, faults);
  auto until = std::chrono::system_clock::now() + 1min;
  EXPECT_EQ(a.Seen(ctx_, "logout:iss", "j1").value(), false);
  // Two daemons at once: exactly one finds it new.
  std::atomic<int> fresh{0};
  {
    std::jthread t1([&] { fresh += a.CheckAndAdd(ctx_, "logout:iss", "j1", until).value() ? 0 : 1; });
    std::jthread t2([&] { fresh += b.CheckAndAdd(ctx_, "logout:iss", "j1", until).value() ? 0 : 1; });
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(b.Seen(ctx_, "logout:iss", "j1").value(), true);
  EXPECT_EQ(a.Seen(ctx_, "ssf", "j1").value(), false);
  auto ttl = client_->Do(ctx_, {"PTTL", Keys{"t:", "a"}.Replay("logout:iss", "j1")})->Int().value();
  EXPECT_GT(ttl, 50000);
  EXPECT_LE(ttl, 60000);
  // Redis gone: each daemon goes on with what it saw itself.
  server_->Kill();
  EXPECT_EQ(a.CheckAndAdd(ctx_, "ssf", "j2", until).value(), false);
  EXPECT_EQ(a.CheckAndAdd(ctx_, "ssf", "j2", until).value(), true);
  EXPECT_EQ(a.Seen(ctx_, "ssf", "j2").value(), true);
  EXPECT_EQ(b.Seen(ctx_, "ssf", "j2").value(), false);
}

// The registry's changes reach Redis as they happen and come back at a
// restart; what Redis could not take is written once it answers again.
TEST_F(ClusterTest, SessionsAreSavedAsTheyChangeAndLoadedBack) {
  using sessionregistry::Entry;
  using sessionregistry::Identity;
  auto logger = platform::log::Logger(platform::log::Format::Console, platform::log::Level::Debug, sink_);
  auto faults = std::make_shared<FaultLog>(logger, nullptr, "test");
  auto registry = std::make_shared<sessionregistry::Registry>();
  auto store = std::make_shared<SessionStore>(
      logger, *client_,
      SessionStoreOptions{.keys = {"t:", "a"}, .cipher = cipher_, .clock = &lantora::Clock::Real(), .now = {}}, faults);
  registry->SetObserver(store);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread writer([store, c = ctx] { (void)store->Run(c); });

  auto now = std::chrono::system_clock::now();
  registry->Add(Entry{now, Identity{"https://idp", "alice", "sid-1", "alice@example.com"}, "ovpn-1", "alice", 3, true});
  registry->Add(Entry{now, Identity{"https://idp", "bob", "", ""}, "ovpn-2", "bob", 4, true});
  registry->Add(Entry{now, Identity{"https://idp", "carol", "", ""}, "", "carol", 5, true});
  registry->Disconnect(4, 1h);
  registry->Disconnect(5, 1h);
  ASSERT_TRUE(store->WaitWritten(10s));
  auto loaded = store->Load(ctx_);
  ASSERT_THAT(loaded, IsOk());
  std::vector<sessionregistry::Saved> saved;
  for (const auto& s : *loaded) saved.push_back(s.saved);
  std::sort(saved.begin(), saved.end(),
            [](const auto& x, const auto& y) { return x.Entry.Connected > y.Entry.Connected; });
  EXPECT_EQ(saved, registry->Snapshot());
  // Never in the clear.
  auto raw = client_->Do(ctx_, {"HGETALL", "t:sessions:a"});
  ASSERT_THAT(raw, IsOk());
  auto items = raw->Elements().value();
  for (const auto& item : items) EXPECT_THAT(item.Raw(), Not(HasSubstr("alice@example.com")));

  server_->Kill();
  registry->Add(Entry{now, Identity{"https://idp", "dave", "", ""}, "ovpn-6", "dave", 6, true});
  registry->Disconnect(3, 0ns);
  ASSERT_THAT(server_->Restart(), IsOk());
  ASSERT_TRUE(store->WaitWritten(20s));
  // Another program's value, and one sealed under another secret, are
  // refused and deleted.
  ASSERT_THAT(client_->Do(ctx_, {"HSET", "t:sessions:a", "c:9", "plain"}), IsOk());
  cancel();
  writer = {};

  auto next = std::make_shared<SessionStore>(
      logger, *client_,
      SessionStoreOptions{.keys = {"t:", "a"}, .cipher = cipher_, .clock = &lantora::Clock::Real(), .now = {}}, faults);
  auto back = next->Load(ctx_);
  ASSERT_THAT(back, IsOk());
  std::vector<uint64_t> cids;
  for (const auto& s : *back) {
    if (s.saved.Entry.Connected) cids.push_back(s.saved.Entry.CID);
  }
  EXPECT_EQ(cids, std::vector<uint64_t>{6});
  EXPECT_EQ(back->size(), 2u);  // dave, and bob's dormant session
  EXPECT_EQ(client_->Do(ctx_, {"HEXISTS", "t:sessions:a", "c:9"})->Int().value(), 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("refusing saved sessions"));
}

}  // namespace
}  // namespace lantora::cluster
