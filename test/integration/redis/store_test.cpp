// The token storage's Redis back-end against Debian's redis-server, over TLS
// with an ACL user that may run only the commands the store needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "internal/tokenstorage/redis.h"
#include "test/integration/openvpn/pki.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/matchers/matchers.h"

namespace lantora::tokenstorage {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RedisServer;
using namespace std::chrono_literals;
namespace log = platform::log;
namespace redis = platform::redis;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kPassword = "store-Pw-4471";
constexpr const char* kAdminPassword = "admin-Pw-8120";

// Both the counters, behind a mutex, and the atomic flag can be written by one thread while the
// test reads them from another. The flag starts as true, so a false reading proves that an outage
// was reported.
class FakeMetrics final : public Metrics {
 public:
  void StorageError(std::string_view op) override {
    std::lock_guard lock(mu_);
    ++errors_[std::string(op)];
  }
  void StorageReachable(bool reachable) override { reachable_ = reachable; }
  int Errors(const std::string& op) {
    std::lock_guard lock(mu_);
    // An operation without errors gets a fresh entry of 0 here.
    return errors_[op];
  }
  bool Reachable() const { return reachable_; }

 private:
  std::mutex mu_;
  std::map<std::string, int> errors_;
  std::atomic<bool> reachable_{true};
};

redis::Options plain(std::string url, std::string password = "") {
  redis::Options o;
  o.url = std::move(url);
  o.password = std::move(password);
  return o;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa", at 0 and 2. The searched text
// must not be empty, since the position would then never advance.
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One server and one certificate authority serve the whole suite. Each test gets its own admin
// client and log sink, and starts on an emptied database, so records and leases do not carry over
// from one test to the next.
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program server_ stays null, and SetUp skips each test by the same check.
    if (testsupport::FindProgram("redis-server").empty()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-store-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, not a literal.
    dir_ = new std::string(::mkdtemp(tmpl.data()));
    auto pki = testsupport::TestPKI::Create(*dir_);
    ASSERT_THAT(pki, IsOk());
    // The certificate names localhost, which is why the TLS URL in options() uses that name and
    // not 127.0.0.1.
    auto cert = (*pki)->Issue("localhost", true);
    ASSERT_THAT(cert, IsOk());
    ca_ = new std::string((*pki)->CAPath());
    auto port = testsupport::FreePort(), tlsPort = testsupport::FreePort();
    ASSERT_TRUE(port && tlsPort);
    tlsPort_ = *tlsPort;
    // The store's user may run the commands it needs on its keys, nothing
    // else; the admin user looks behind its back.
    auto s = RedisServer::Start("redis-server", *dir_, "store", *port,
                                {"user default off", std::string("user admin on >") + kAdminPassword + " ~* &* +@all",
                                 std::string("user lantora on >") + kPassword +
                                     " ~lantora:* -@all +get +set +getdel +del +pexpire +eval +ping +select",
                                 "tls-port " + std::to_string(*tlsPort), "tls-cert-file " + cert->cert,
                                 "tls-key-file " + cert->key, "tls-ca-cert-file " + *ca_, "tls-auth-clients no"});
    ASSERT_THAT(s, IsOk());
    server_ = new RedisServer(std::move(*s));
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its socket, log and configuration.
    delete server_;
    server_ = nullptr;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
  }
  void SetUp() override {
    if (testsupport::FindProgram("redis-server").empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs redis-server)";
    }
    // A failed assertion in SetUpTestSuite leaves the pointer null, and this stops the test before
    // it is dereferenced.
    ASSERT_NE(server_, nullptr);
    // The admin client uses the plain port with its own user, so it can read and plant data that
    // the store's restricted user could not.
    auto admin =
        redis::Client::New(plain("redis://admin@127.0.0.1:" + std::to_string(server_->Port()), kAdminPassword));
    ASSERT_THAT(admin, IsOk());
    admin_.emplace(std::move(*admin));
    // Also removes leases left by the test before, so "vpn-a" can be taken again without waiting.
    ASSERT_THAT(admin_->Do(ctx_, {"FLUSHALL"}), IsOk());
  }

  // An empty url selects the suite's server over TLS as the restricted user. The lease of 1.5
  // seconds keeps the tests that wait for one to lapse short. Stores made in one test share one
  // log sink, so a count over the log covers them all.
  RedisOptions options(std::string node, std::string url = "") {
    RedisOptions o;
    o.client.url = url.empty() ? "rediss://lantora@localhost:" + std::to_string(tlsPort_) : url;
    o.client.password = kPassword;
    o.client.ca_file = *ca_;
    o.client.timeout = 2s;
    o.secret = std::string(kSecret);
    o.expires = 1h;
    o.node = std::move(node);
    o.lease = 1500ms;
    o.logger = log::Logger(log::Format::JSON, log::Level::Debug, logs_);
    return o;
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and gives a null pointer, which the caller must check.
  std::unique_ptr<Redis> store(std::string node = "vpn-a") {
    auto s = Redis::New(ctx_, options(std::move(node)));
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
  // Reads the bytes as Redis holds them, without unsealing. An absent key and a failed command
  // both give "<nil>".
  std::string raw(const std::string& key) {
    auto r = admin_->Do(ctx_, {"GET", key});
    return r && !r->IsNil() ? r->String().value_or("") : "<nil>";
  }
  bool exists(const std::string& key) { return admin_->Do(ctx_, {"EXISTS", key})->Int().value_or(-1) == 1; }

  static inline std::string* dir_ = nullptr;
  static inline std::string* ca_ = nullptr;
  static inline int tlsPort_ = 0;
  static inline RedisServer* server_ = nullptr;
  std::optional<redis::Client> admin_;
  // GoogleTest builds a new fixture object for each test, so the log starts empty every time.
  std::shared_ptr<log::StringSink> logs_ = std::make_shared<log::StringSink>();
  Context ctx_ = Context::Background();
};

// Follows single records through their life and compares what the store returns with what the
// admin client finds in Redis.
TEST_F(RedisStoreTest, KeepsSealedValuesThatTheServerExpires) {
  auto s = store();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->HoldsLease());
  EXPECT_THAT(s->Get(ctx_, "7"), ErrorIs(ErrNotExist()));
  ASSERT_THAT(s->Set(ctx_, "7", "refresh-token-of-seven"), IsOk());
  EXPECT_EQ(s->Get(ctx_, "7").value_or("?"), "refresh-token-of-seven");
  // In Redis: sealed, under the node's key, with the store's lifetime.
  EXPECT_EQ(s->KeyFor("7"), "lantora:node:vpn-a:record:7");
  const std::string stored = raw(s->KeyFor("7"));
  EXPECT_THAT(stored, Not(HasSubstr("refresh-token")));
  EXPECT_GT(stored.size(), crypto::kOverhead);
  auto ttl = admin_->Do(ctx_, {"PTTL", s->KeyFor("7")})->Int().value_or(-1);
  // One hour is 3,600,000 ms. The lower bound allows 100 seconds to pass between the write and
  // this look.
  EXPECT_GT(ttl, 3'500'000);
  EXPECT_LE(ttl, 3'600'000);
  ASSERT_THAT(s->SetFor(ctx_, "ssf-set-applied:jti-1", "", 50ms), IsOk());
  // The time given to SetFor replaces the store's hour. PTTL answers -2 for a key that has already
  // lapsed, which passes too.
  EXPECT_LE(admin_->Do(ctx_, {"PTTL", s->KeyFor("ssf-set-applied:jti-1")})->Int().value_or(-1), 50);

  // Consumed once; deleting an absent key is no error.
  EXPECT_EQ(s->Consume(ctx_, "7").value_or("?"), "refresh-token-of-seven");
  // The first Consume removed the record, so the second finds none, and the Delete after it meets
  // an absent key.
  EXPECT_THAT(s->Consume(ctx_, "7"), ErrorIs(ErrNotExist()));
  EXPECT_THAT(s->Delete(ctx_, "7"), IsOk());

  // A conditional write only over the version read; never brings a deleted
  // value back.
  ASSERT_THAT(s->Set(ctx_, "sess-A", "first"), IsOk());
  auto v = s->GetVersioned(ctx_, "sess-A");
  ASSERT_THAT(v, IsOk());
  EXPECT_THAT(s->SetIfVersion(ctx_, "sess-A", "second", v->Version), IsOk());
  // The version belongs to "first", which "second" has replaced by now, so the same version that
  // worked a line earlier is refused.
  EXPECT_THAT(s->SetIfVersion(ctx_, "sess-A", "third", v->Version), ErrorIs(ErrChanged()));
  EXPECT_EQ(s->Get(ctx_, "sess-A").value_or("?"), "second");
  auto v2 = s->GetVersioned(ctx_, "sess-A");
  ASSERT_THAT(v2, IsOk());
  EXPECT_NE(v2->Version, v->Version);
  ASSERT_THAT(s->Delete(ctx_, "sess-A"), IsOk());
  // v2 was the current version when the record was deleted, so the refusal comes from the missing
  // record and not from an outdated version.
  EXPECT_THAT(s->SetIfVersion(ctx_, "sess-A", "revived", v2->Version), ErrorIs(ErrChanged()));
  EXPECT_FALSE(exists(s->KeyFor("sess-A")));
}

// Key 5 must become two separate records, one per node, while the session key written through one
// store must be readable through the other.
TEST_F(RedisStoreTest, ClientIDKeysArePerNodeAndSessionKeysShared) {
  auto a = store("vpn-a");
  auto b = store("vpn-b");
  ASSERT_TRUE(a && b);
  ASSERT_THAT(a->Set(ctx_, "5", "client 5 on a"), IsOk());
  ASSERT_THAT(b->Set(ctx_, "5", "client 5 on b"), IsOk());
  EXPECT_EQ(a->Get(ctx_, "5").value_or("?"), "client 5 on a");
  EXPECT_EQ(b->Get(ctx_, "5").value_or("?"), "client 5 on b");
  ASSERT_THAT(a->Set(ctx_, "c2Vzc2lvbi1pZA", "reconnects anywhere"), IsOk());
  EXPECT_EQ(b->Get(ctx_, "c2Vzc2lvbi1pZA").value_or("?"), "reconnects anywhere");
  // The shared key carries no node name, in contrast to the form lantora:node:vpn-a:record:7 that
  // a client ID gets.
  EXPECT_EQ(a->KeyFor("c2Vzc2lvbi1pZA"), "lantora:record:c2Vzc2lvbi1pZA");
}

// Two daemons consuming one selector token or record at once: one winner.
TEST_F(RedisStoreTest, ConsumeHasOneWinnerAcrossDaemons) {
  auto a = store("vpn-a");
  auto b = store("vpn-b");
  ASSERT_TRUE(a && b);
  // Each round uses a new key, so a leftover from one round cannot decide the next.
  for (int round = 0; round < 20; ++round) {
    const std::string key = "shared-token-" + std::to_string(round);
    ASSERT_THAT(a->Set(ctx_, key, "once"), IsOk());
    std::atomic<int> winners = 0, losers = 0;
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i) {
      // Even threads use one store and odd threads the other, four each, so the race runs within a
      // store as well as between the two. The pointer is captured by value because it ends with
      // the loop pass, while the references outlive the threads.
      Redis* s = i % 2 == 0 ? a.get() : b.get();
      racers.emplace_back([&, s] {
        auto r = s->Consume(ctx_, key);
        if (r) {
          EXPECT_EQ(*r, "once");
          ++winners;
        } else {
          EXPECT_THAT(r, ErrorIs(ErrNotExist()));
          ++losers;
        }
      });
    }
    // Destroying the jthreads joins them, so the counters are final when read. Of 8 threads, 1
    // must win and 7 must find nothing.
    racers.clear();
    EXPECT_EQ(winners.load(), 1) << key;
    EXPECT_EQ(losers.load(), 7) << key;
  }
}

// A value that another program wrote, a truncated one, one sealed under
// another secret, another type of key: refused, never trusted, and deleted.
TEST_F(RedisStoreTest, BadDataIsRefusedAndDeleted) {
  auto s = store();
  ASSERT_NE(s, nullptr);
  // Supplies the bytes for the truncated cases and serves at the end as proof that refusing bad
  // records leaves others alone.
  ASSERT_THAT(s->Set(ctx_, "good", "value"), IsOk());
  const std::string good = raw(s->KeyFor("good"));
  // The second store needs a node name of its own, since the lease on "vpn-a" is held by the
  // first.
  RedisOptions other = options("elsewhere");
  other.secret = "another-secret-0123456789abcdef";
  auto foreign = Redis::New(ctx_, std::move(other));
  ASSERT_THAT(foreign, IsOk());
  ASSERT_THAT((*foreign)->Set(ctx_, "sealed-elsewhere", "value"), IsOk());

  // Each case plants its value through the admin client, past the store's own sealing.
  struct Case {
    std::string name;
    std::function<void(const std::string& key)> write;
  };
  const Case cases[] = {
      {"plain text",
       [&](const std::string& k) {
         ASSERT_THAT(admin_->Do(ctx_, {"SET", k, "refresh-token"}), IsOk());
       }},
      {"truncated",
       [&](const std::string& k) {
         ASSERT_THAT(admin_->Do(ctx_, {"SET", k, good.substr(0, good.size() - 5)}), IsOk());
       }},
      {"header only",
       [&](const std::string& k) {
         ASSERT_THAT(admin_->Do(ctx_, {"SET", k, good.substr(0, 10)}), IsOk());
       }},
      {"another secret",
       [&](const std::string& k) {
         ASSERT_THAT(admin_->Do(ctx_, {"SET", k, raw((*foreign)->KeyFor("sealed-elsewhere"))}), IsOk());
       }},
      {"a hash",
       [&](const std::string& k) {
         // HSET fails on a key that holds a string, so this relies on the case before having ended
         // with the key deleted.
         ASSERT_THAT(admin_->Do(ctx_, {"HSET", k, "f", "v"}), IsOk());
       }},
  };
  for (const Case& c : cases) {
    // Get and Consume must both delete the bad value, so it is written afresh for each of them.
    for (bool consume : {false, true}) {
      SCOPED_TRACE(c.name + (consume ? " (consume)" : " (get)"));
      c.write(s->KeyFor("9"));
      auto r = consume ? s->Consume(ctx_, "9") : s->Get(ctx_, "9");
      EXPECT_FALSE(r.has_value());
      // Reported as missing, a damaged record could not be told from one that was never there.
      EXPECT_THAT(r, Not(ErrorIs(ErrNotExist())));
      EXPECT_FALSE(exists(s->KeyFor("9")));
    }
  }
  EXPECT_EQ(s->Get(ctx_, "good").value_or("?"), "value");
}

// Goes through three states of a node's lease in turn: held and renewed, given back by Close, and
// left behind without an owner.
TEST_F(RedisStoreTest, ARunningDaemonsNodeNameIsRefused) {
  auto first = store("vpn-a");
  ASSERT_NE(first, nullptr);
  // Renewed while the second waits: a running daemon's.
  auto second = Redis::New(ctx_, options("vpn-a"));
  ASSERT_FALSE(second);
  EXPECT_THAT(second, ErrorIs(ErrNodeInUse()));
  EXPECT_THAT(second, HasErrorText(HasSubstr("storage.node \"vpn-a\" is held by another running lantora")));
  // The refused attempt must not have cost the running store its lease.
  EXPECT_TRUE(first->HoldsLease());

  // Given back on a clean stop: the next one starts at once.
  ASSERT_THAT(first->Close(), IsOk());
  // Earlier attempts may have logged a wait, so the count is taken first and must not grow when
  // the lease is free.
  const size_t waits = count(logs_->Text(), "waiting up to");
  auto next = Redis::New(ctx_, options("vpn-a"));
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(count(logs_->Text(), "waiting up to"), waits);

  // One left behind by a daemon that died: taken over once it lapses.
  ASSERT_THAT((*next)->Close(), IsOk());
  // Plants a lease under an owner that does not exist. It lasts 700 ms and nothing renews it, so
  // it lapses while the new store waits.
  ASSERT_THAT(admin_->Do(ctx_, {"SET", "lantora:node:vpn-a:lease", "dead-daemon", "PX", "700"}), IsOk());
  auto after = Redis::New(ctx_, options("vpn-a"));
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE((*after)->HoldsLease());
  EXPECT_THAT(logs_->Text(), HasSubstr("took over storage.node"));
}

// A rejected password makes New fail, whereas a server that does not answer lets it succeed, as
// the outage tests below show. The error must name the setting to check but not the password
// itself.
TEST_F(RedisStoreTest, WrongCredentialsAtStartAreAnErrorWithoutThePassword) {
  RedisOptions o = options("vpn-a");
  o.client.password = "wrong-Pw-0042";
  auto s = Redis::New(ctx_, std::move(o));
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasErrorText(HasSubstr("WRONGPASS")));
  EXPECT_THAT(s, HasErrorText(HasSubstr("check storage.redis.password")));
  EXPECT_THAT(s, HasErrorText(Not(HasSubstr("wrong-Pw-0042"))));
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("wrong-Pw-0042")));
}

// A Sentinel that names a master nobody can reach: said at start, with the
// master's name, and the daemon runs on without the store.
TEST_F(RedisStoreTest, AnUnreachableMasterNamedBySentinelIsSaidAtStart) {
  if (testsupport::FindProgram("redis-sentinel").empty()) GTEST_SKIP() << "redis-sentinel is not installed";
  // Nothing is started on deadPort, so Sentinel hands out an address where no master answers.
  auto sPort = testsupport::FreePort(), deadPort = testsupport::FreePort();
  ASSERT_TRUE(sPort && deadPort);
  auto sentinel = RedisServer::Start("redis-sentinel", *dir_, "sentinel", *sPort,
                                     {"sentinel monitor vpnstore 127.0.0.1 " + std::to_string(*deadPort) + " 1"});
  ASSERT_THAT(sentinel, IsOk());
  // An empty url would make options() fill in the TLS address, so a placeholder is passed and
  // cleared on the next line, which leaves Sentinel as the way to find the server.
  RedisOptions o = options("vpn-a", "redis://");
  o.client.url.clear();
  o.client.password.clear();
  o.client.ca_file.clear();
  o.client.timeout = 500ms;
  o.client.sentinel_master = "vpnstore";
  o.client.sentinel_addrs = {"127.0.0.1:" + std::to_string(*sPort)};
  auto s = Redis::New(ctx_, std::move(o));
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(logs_->Text(), HasSubstr("Redis does not answer at start"));
  // The log is JSON, so the quotes around the master's name appear in it with a backslash before
  // them.
  EXPECT_THAT(logs_->Text(), HasSubstr("master \\\"vpnstore\\\" from sentinel"));
  EXPECT_FALSE((*s)->Reachable());
}

// Redis away at start, lost, full: the store starts, each failure is
// counted, a burst is logged once with what to check, and the store goes on
// when Redis is back; the items of a browser login never needed it.
TEST_F(RedisStoreTest, OutagesAreCountedLoggedOnceAndOutlived) {
  // The port is chosen now but stays unused until the server is started on it further down, so one
  // URL covers both the outage and the recovery.
  auto port = testsupport::FreePort();
  ASSERT_THAT(port, IsOk());
  const std::string url = "redis://127.0.0.1:" + std::to_string(*port);
  RedisOptions o = options("vpn-a", url);
  o.client.password.clear();
  o.client.ca_file.clear();
  o.client.timeout = 500ms;
  auto created = Redis::New(ctx_, std::move(o));
  ASSERT_THAT(created, IsOk()) << "no Redis at start is no reason not to start";
  // Split takes the store as a shared pointer, and the test keeps a reference of its own to ask
  // about the lease later.
  std::shared_ptr<Redis> shared = std::move(*created);
  EXPECT_THAT(logs_->Text(), HasSubstr("Redis does not answer at start"));
  auto metrics = std::make_shared<FakeMetrics>();
  auto local = NewInMemoryWithGC(kSecret, 1h, 0s);
  ASSERT_THAT(local, IsOk());
  // Keys that begin with "login-" go to the in-memory storage and the others to Redis.
  Split split(std::shared_ptr<Storage>(std::move(*local)), shared,
              [](std::string_view k) { return k.starts_with("login-"); });
  split.SetMetrics(metrics);
  // The failure came before the metrics were attached, so attaching them must pass on the current
  // state.
  EXPECT_FALSE(metrics->Reachable());

  // The failed start has already opened a burst, so the three reads and the write that follow must
  // add no further line.
  const size_t burstsBefore = count(logs_->Text(), "further failures are not logged");
  for (int i = 0; i < 3; ++i) {
    auto r = split.Get(ctx_, "3");
    EXPECT_FALSE(r.has_value());
    EXPECT_THAT(r, Not(ErrorIs(ErrNotExist()))) << "an outage is no missing record";
  }
  EXPECT_THAT(split.Set(ctx_, "3", "v"), Not(IsOk()));
  // Each failed call counts, even though the log mentions the burst once.
  EXPECT_EQ(metrics->Errors("get"), 3);
  EXPECT_EQ(metrics->Errors("set"), 1);
  EXPECT_EQ(count(logs_->Text(), "further failures are not logged"), burstsBefore);  // still the start's burst
  EXPECT_THAT(logs_->Text(), HasSubstr("check that Redis runs and is reachable"));
  // The login's own items are in memory.
  ASSERT_THAT(split.Set(ctx_, "login-link:abc", "state"), IsOk());
  EXPECT_EQ(split.Get(ctx_, "login-link:abc").value_or("?"), "state");

  // The store is not created again: the same object has to find the server by itself.
  auto server = RedisServer::Start("redis-server", *dir_, "outage", *port, {});
  ASSERT_THAT(server, IsOk());
  ASSERT_THAT(split.Set(ctx_, "3", "after the outage"), IsOk());
  // The successful write just made is what turns the flag back and logs the recovery.
  EXPECT_TRUE(metrics->Reachable());
  EXPECT_EQ(count(logs_->Text(), "Redis answers again"), 1u);
  // The lease is taken within a renewal once Redis answers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!shared->HoldsLease() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(shared->HoldsLease());

  // Lost while running: a new burst, logged once.
  server->Kill();
  EXPECT_FALSE(split.Get(ctx_, "3").has_value());
  EXPECT_FALSE(split.Get(ctx_, "3").has_value());
  EXPECT_FALSE(metrics->Reachable());
  // The recovery closed the first burst, so this loss opens exactly one more, although two reads
  // failed.
  EXPECT_EQ(count(logs_->Text(), "further failures are not logged"), burstsBefore + 1);
  ASSERT_THAT(server->Restart(), IsOk());
  // Redis kept nothing (no persistence configured): the record is gone, not wrong.
  EXPECT_THAT(split.Get(ctx_, "3"), ErrorIs(ErrNotExist()));
  EXPECT_TRUE(metrics->Reachable());

  // Full: an error answer with the server's reason; Redis still answers.
  auto admin = redis::Client::New(plain(url));
  ASSERT_THAT(admin, IsOk());
  ASSERT_THAT(admin->Do(ctx_, {"CONFIG", "SET", "maxmemory-policy", "noeviction"}), IsOk());
  ASSERT_THAT(admin->Do(ctx_, {"CONFIG", "SET", "maxmemory", "1mb"}), IsOk());
  const std::string big(64 << 10, 'x');
  // 64 values of 65,536 bytes make 4 MiB, well past the limit of 1 MB. With noeviction Redis
  // refuses writes instead of dropping keys, so the later ones are expected to fail and their
  // results are ignored.
  for (int i = 0; i < 64; ++i) (void)admin->Do(ctx_, {"SET", "fill" + std::to_string(i), big});
  auto full = split.Set(ctx_, "4", "v");
  // A limit of 0 means none. It is lifted before the checks so that the last write can succeed.
  ASSERT_THAT(admin->Do(ctx_, {"CONFIG", "SET", "maxmemory", "0"}), IsOk());
  EXPECT_THAT(full, HasErrorText(HasSubstr("OOM")));
  // An OOM reply is still an answer, so it must not count as an outage.
  EXPECT_TRUE(metrics->Reachable());
  EXPECT_THAT(logs_->Text(), HasSubstr("Redis is full (maxmemory)"));
  EXPECT_THAT(split.Set(ctx_, "4", "v"), IsOk());
  EXPECT_EQ(split.Get(ctx_, "4").value_or("?"), "v");
}

}  // namespace
}  // namespace lantora::tokenstorage
