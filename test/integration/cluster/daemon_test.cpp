// Two daemons' shared parts over one real redis-server: a revocation that
// reaches one daemon ends the sessions on both, a user admitted on one loses
// their session on the other, and a restarted daemon still ends the sessions
// it restored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/config/config.h"
#include "internal/daemon/cluster.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/matchers/matchers.h"

namespace lantora::daemon {
namespace {

using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
using testsupport::RedisServer;
using namespace std::chrono_literals;

// The OpenVPN side: the clients it was told to kill.
class Killer final : public revocation::SessionKiller {
 public:
  Status KillClient(const Context&, const platform::log::Logger&, uint64_t cid) override {
    std::lock_guard lock(mu_);
    killed_.insert(cid);
    cv_.notify_all();
    return {};
  }
  bool WaitKilled(uint64_t cid) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return killed_.contains(cid); });
  }
  std::set<uint64_t> Killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint64_t> killed_;
};

class NoRefreshState final : public revocation::RefreshStateRevoker {
 public:
  Status RevokeRefreshState(const Context&, const platform::log::Logger&, const sessionregistry::Entry&) override {
    return {};
  }
};

// One daemon: its registry, enforcer and shared parts, the services running.
struct Node {
  Node(const config::Config& cfg, std::shared_ptr<platform::log::StringSink> sink,
       std::shared_ptr<sessionregistry::Registry> reg = std::make_shared<sessionregistry::Registry>(),
       bool restore = true)
      : registry(std::move(reg)) {
    platform::log::Logger logger(platform::log::Format::Console, platform::log::Level::Debug, sink);
    enforcer = std::make_shared<revocation::Enforcer>(logger, cfg, registry, std::make_shared<NoRefreshState>(), killer,
                                                      nullptr);
    auto c = Cluster::New(logger, cfg,
                          {.registry = registry,
                           .enforcer = enforcer,
                           .killer = killer,
                           .openvpn = nullptr,
                           .metrics = nullptr,
                           .restore = restore});
    EXPECT_THAT(c, IsOk());
    cluster = *c;
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop = cancel;
    bus = std::jthread([this, ctx] { (void)cluster->RunBus(ctx); });
    sessions = std::jthread([this, ctx] { (void)cluster->RunSessions(ctx); });
  }
  ~Node() {
    stop();
    bus = {};
    sessions = {};
  }
  std::shared_ptr<sessionregistry::Registry> registry;
  std::shared_ptr<Killer> killer = std::make_shared<Killer>();
  std::shared_ptr<revocation::Enforcer> enforcer;
  std::shared_ptr<Cluster> cluster;
  CancelFunc stop;
  std::jthread bus, sessions;
};

// Signed in now.
sessionregistry::Entry session(uint64_t cid, std::string user, std::string sid) {
  return {std::chrono::system_clock::now(),
          {"https://idp", user, std::move(sid), user + "@example.com"},
          "ovpn-" + std::to_string(cid),
          user,
          cid,
          true};
}

ssf::Event revoked(std::string jti, std::string sub, std::string sid) {
  ssf::Event e;
  e.ID = std::move(jti);
  e.IssuedAt = std::chrono::system_clock::now();
  e.Type = std::string(ssf::kSessionRevokedEventType);
  e.Subject = {"https://idp", std::move(sub), "", std::move(sid)};
  return e;
}

class SharedDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindProgram("redis-server").empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs redis-server)";
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto port = testsupport::FreePort();
    ASSERT_THAT(port, IsOk());
    auto s = RedisServer::Start("redis-server", dir_, "shared", *port, {"appendonly yes"});
    ASSERT_THAT(s, IsOk());
    server_ = std::make_unique<RedisServer>(std::move(*s));
    base_ = config::Default();
    base_.Storage.Backend = "redis";
    base_.Storage.Redis.URL = "redis://127.0.0.1:" + std::to_string(*port) + "/0";
    base_.Storage.Redis.Timeout = 1s;
    base_.HTTP.Secret = config::types::Secret("0123456789abcdef0123456789abcdef");
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  config::Config named(std::string node) {
    config::Config c = base_;
    c.Storage.Node = std::move(node);
    return c;
  }
  // Waits until the node reads the stream and observes its registry.
  static void waitReading(Node& n) {
    ASSERT_TRUE(n.cluster->WaitReading(20s));
    ASSERT_TRUE(n.cluster->WaitRestored(20s));
  }

  std::string dir_;
  std::unique_ptr<RedisServer> server_;
  config::Config base_;
  std::shared_ptr<platform::log::StringSink> sink_ = std::make_shared<platform::log::StringSink>();
  Context ctx_ = Context::Background();
};

TEST_F(SharedDaemons, RevocationOnOneDaemonEndsTheSessionOnTheOther) {
  Node a(named("vpn-a"), sink_), b(named("vpn-b"), sink_);
  waitReading(a);
  waitReading(b);
  a.registry->Add(session(3, "alice", "sid-1"));
  b.registry->Add(session(8, "alice", "sid-1"));
  b.registry->Add(session(9, "bob", "sid-2"));
  // Polled by b alone.
  auto r = b.cluster->SSFHandler()->HandleEvent(ctx_, revoked("jti-1", "alice", "sid-1"));
  ASSERT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 1);
  EXPECT_EQ(b.killer->Killed(), std::set<uint64_t>{8});
  ASSERT_TRUE(a.killer->WaitKilled(3));
  // A back-channel logout of bob on a reaches b.
  auto out = a.cluster->LogoutRevoker()->RevokeSessions(ctx_, {"https://idp", "bob", "", ""});
  ASSERT_THAT(out.status, IsOk());
  ASSERT_TRUE(b.killer->WaitKilled(9));
}

TEST_F(SharedDaemons, AUserAdmittedOnOneDaemonLosesTheSessionOnTheOther) {
  base_.OpenVPN.EnforceUniqueUser = true;
  Node a(named("vpn-a"), sink_), b(named("vpn-b"), sink_);
  waitReading(a);
  waitReading(b);
  a.registry->Add(session(3, "alice", "sid-1"));
  a.registry->Add(session(4, "carol", "sid-3"));
  a.registry->Add(session(3, "alice", "sid-1"));  // a renegotiation on a: b is not told
  b.registry->Add(session(8, "alice", "sid-2"));
  ASSERT_TRUE(a.killer->WaitKilled(3));
  EXPECT_EQ(a.killer->Killed(), std::set<uint64_t>{3});
  EXPECT_TRUE(b.killer->Killed().empty());
}

// A daemon stopped and started again restores its sessions and still ends
// them when a revocation comes through the other daemon; with Redis gone
// in the middle the revocation is applied where it arrived, not
// acknowledged, and reaches the other daemon once Redis is back.
TEST_F(SharedDaemons, RestartedDaemonAndRedisOutage) {
  auto b = std::make_unique<Node>(named("vpn-b"), sink_);
  {
    Node a(named("vpn-a"), sink_);
    ASSERT_TRUE(a.cluster->WaitRestored(20s));
    a.registry->Add(session(3, "alice", "sid-1"));
    a.registry->Add(session(4, "dave", "sid-4"));
    a.registry->Disconnect(4, 1h);  // dormant: its refresh record may bring it back
  }
  auto registry = std::make_shared<sessionregistry::Registry>();
  Node again(named("vpn-a"), sink_, registry);
  waitReading(again);
  waitReading(*b);
  ASSERT_TRUE(again.cluster->WaitRestored(20s));
  EXPECT_EQ(registry->Len(), 2u);
  auto r = b->cluster->SSFHandler()->HandleEvent(ctx_, revoked("jti-1", "alice", "sid-1"));
  ASSERT_THAT(r.status, IsOk());
  ASSERT_TRUE(again.killer->WaitKilled(3));

  b->registry->Add(session(8, "erin", "sid-5"));
  again.registry->Add(session(5, "erin", "sid-5"));
  server_->Kill();
  r = again.cluster->SSFHandler()->HandleEvent(ctx_, revoked("jti-2", "erin", "sid-5"));
  EXPECT_THAT(r.status, Not(IsOk()));  // not acknowledged: Redis did not take it
  EXPECT_EQ(r.revoked, 1);             // applied here all the same
  EXPECT_TRUE(again.killer->WaitKilled(5));
  ASSERT_THAT(server_->Restart(), IsOk());
  ASSERT_TRUE(b->killer->WaitKilled(8));
}

}  // namespace
}  // namespace lantora::daemon
