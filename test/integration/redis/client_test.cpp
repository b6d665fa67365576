// The Redis client against Debian's redis-server and redis-sentinel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/platform/redis/redis.h"
#include "test/integration/openvpn/pki.h"
#include "test/integration/redis/redisserver.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::redis {
namespace {

using testing::ErrorIs;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
using testsupport::RedisServer;
using namespace std::chrono_literals;

constexpr const char* kLegacyPassword = "legacy-Pw-7731";
constexpr const char* kAppPassword = "app-Pw-5510";

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lantora-redis-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

Options url(std::string u, std::string password = "") {
  Options o;
  o.url = std::move(u);
  o.password = std::move(password);
  return o;
}

Client mustClient(Options o) {
  auto c = Client::New(std::move(o));
  EXPECT_THAT(c, IsOk());
  if (!c) std::abort();
  return *c;
}

std::string tcpURL(const RedisServer& s, int db = 0, const std::string& user = "app") {
  return "redis://" + user + "@127.0.0.1:" + std::to_string(s.Port()) + "/" + std::to_string(db);
}

// One server for the cases that do not stop it: a legacy password for the
// default user, an ACL user "app", a UNIX socket and a TLS port.
class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::FindProgram("redis-server").empty()) return;
    dir_ = new std::string(tempDir());
    auto pki = testsupport::TestPKI::Create(*dir_);
    ASSERT_THAT(pki, IsOk());
    auto cert = (*pki)->Issue("localhost", true);
    ASSERT_THAT(cert, IsOk());
    ca_ = new std::string((*pki)->CAPath());
    auto port = testsupport::FreePort();
    auto tlsPort = testsupport::FreePort();
    ASSERT_THAT(port, IsOk());
    ASSERT_THAT(tlsPort, IsOk());
    tlsPort_ = *tlsPort;
    auto s = RedisServer::Start(
        "redis-server", *dir_, "main", *port,
        {std::string("requirepass ") + kLegacyPassword, std::string("user app on >") + kAppPassword + " ~* &* +@all",
         "tls-port " + std::to_string(*tlsPort), "tls-cert-file " + cert->cert, "tls-key-file " + cert->key,
         "tls-ca-cert-file " + *ca_, "tls-auth-clients no"});
    ASSERT_THAT(s, IsOk());
    server_ = new RedisServer(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (dir_ != nullptr && std::getenv("LANTORA_KEEP_REDIS_DIR") == nullptr) std::filesystem::remove_all(*dir_);
  }
  void SetUp() override {
    if (testsupport::FindProgram("redis-server").empty()) {
      GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs redis-server)";
    }
    ASSERT_NE(server_, nullptr);
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* ca_ = nullptr;
  static inline int tlsPort_ = 0;
  static inline RedisServer* server_ = nullptr;
  Context ctx_ = Context::Background();
};

// The operations a token store needs: set with expiry, read, consume once,
// delete, on each kind of connection and login.
TEST_F(RedisTest, StoresConsumesAndDeletesOverEachTransport) {
  Options tls = url("rediss://app@localhost:" + std::to_string(tlsPort_) + "/4", kAppPassword);
  tls.ca_file = *ca_;
  Options tlsByIP = url("rediss://app@127.0.0.1:" + std::to_string(tlsPort_) + "/4", kAppPassword);
  tlsByIP.ca_file = *ca_;
  tlsByIP.tls_server_name = "localhost";
  struct Case {
    std::string name;
    Options options;
  };
  const Case cases[] = {
      {"ACL user over TCP", url(tcpURL(*server_, 3), kAppPassword)},
      {"legacy password in the URL",
       url("redis://:" + std::string(kLegacyPassword) + "@127.0.0.1:" + std::to_string(server_->Port()) + "/1")},
      {"UNIX socket", url("unix://" + server_->SocketPath() + "?db=2", kLegacyPassword)},
      {"TLS", tls},
      {"TLS to an address, checking the certificate's name", tlsByIP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = mustClient(c.options);
    ASSERT_THAT(client.Ping(ctx_), IsOk());
    // One command after another reuses the pooled connection.
    auto id = client.Do(ctx_, {"CLIENT", "ID"});
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(client.Do(ctx_, {"CLIENT", "ID"})->Int().value(), id->Int().value());
    ASSERT_THAT(client.Do(ctx_, {"SET", "token", std::string("sealed\0bytes", 12), "PX", "60000"}), IsOk());
    auto ttl = client.Do(ctx_, {"PTTL", "token"});
    ASSERT_THAT(ttl, IsOk());
    EXPECT_GT(*ttl->Int(), 0);
    EXPECT_LE(*ttl->Int(), 60000);
    EXPECT_EQ(client.Do(ctx_, {"GET", "token"})->String().value(), std::string("sealed\0bytes", 12));
    // Consuming is atomic on the server: the second one finds nothing.
    EXPECT_EQ(client.Do(ctx_, {"GETDEL", "token"})->OptionalString().value(), std::string("sealed\0bytes", 12));
    EXPECT_EQ(client.Do(ctx_, {"GETDEL", "token"})->OptionalString().value(), std::nullopt);
    ASSERT_THAT(client.Do(ctx_, {"SET", "gone", "x"}), IsOk());
    EXPECT_EQ(client.Do(ctx_, {"DEL", "gone"})->Int().value(), 1);
    EXPECT_TRUE(client.Do(ctx_, {"GET", "gone"})->IsNil());
  }
  // The database in the URL is the one used.
  Client db3 = mustClient(url(tcpURL(*server_, 3), kAppPassword));
  Client db5 = mustClient(url(tcpURL(*server_, 5), kAppPassword));
  ASSERT_THAT(db3.Do(ctx_, {"SET", "where", "3"}), IsOk());
  EXPECT_TRUE(db5.Do(ctx_, {"GET", "where"})->IsNil());
}

TEST_F(RedisTest, ConsumesThroughAScriptOnceAmongManyThreads) {
  Client client = mustClient(url(tcpURL(*server_, 6), kAppPassword));
  const char* script = "local v = redis.call('GET', KEYS[1]) if v then redis.call('DEL', KEYS[1]) end return v";
  ASSERT_THAT(client.Do(ctx_, {"SET", "once", "v", "PX", "60000"}), IsOk());
  std::atomic<int> winners = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = client.Do(ctx_, {"EVAL", script, "1", "once"});
      ASSERT_THAT(r, IsOk());
      if (!r->IsNil()) ++winners;
    });
  }
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(RedisTest, ExpiresKeysOnTheServer) {
  Client client = mustClient(url(tcpURL(*server_, 7), kAppPassword));
  ASSERT_THAT(client.Do(ctx_, {"SET", "short", "v", "PX", "50"}), IsOk());
  EXPECT_FALSE(client.Do(ctx_, {"GET", "short"})->IsNil());
  // The passing of time is what this is about: the server drops the key.
  SleepFor(ctx_, 120ms);
  EXPECT_TRUE(client.Do(ctx_, {"GET", "short"})->IsNil());
}

TEST_F(RedisTest, PipelinesWithErrorRepliesInPlace) {
  Client client = mustClient(url(tcpURL(*server_, 8), kAppPassword));
  Batch b;
  for (int i = 0; i < 200; ++i) b.Add({"SET", "k" + std::to_string(i), "v" + std::to_string(i), "PX", "60000"});
  b.Add({"INCR", "k0"});  // not a number: an error reply in its place
  for (int i = 0; i < 200; ++i) b.Add({"GET", "k" + std::to_string(i)});
  auto replies = client.Do(ctx_, b);
  ASSERT_THAT(replies, IsOk());
  ASSERT_EQ(replies->size(), 401u);
  for (int i = 0; i < 200; ++i) EXPECT_THAT((*replies)[i].Ok(), IsOk());
  EXPECT_THAT((*replies)[200].Int(), ErrorIs(ErrServer()));
  EXPECT_THAT((*replies)[200].Int(), HasErrorText(HasSubstr("ERR value is not an integer")));
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*replies)[201 + i].String().value(), "v" + std::to_string(i));
}

TEST_F(RedisTest, LoginFailuresSayWhyWithoutThePassword) {
  const std::string wrong = "wrong-Pw-9912";
  struct Case {
    Options options;
    std::string want;
  };
  Options system = url("rediss://app@localhost:" + std::to_string(tlsPort_) + "/0", kAppPassword);
  Options byIP = url("rediss://app@127.0.0.1:" + std::to_string(tlsPort_) + "/0", kAppPassword);
  byIP.ca_file = *ca_;
  Options otherName = byIP;
  otherName.tls_server_name = "redis.example";
  const Case cases[] = {
      {url(tcpURL(*server_, 0), wrong), "WRONGPASS"},
      {url(tcpURL(*server_, 0, "nobody"), wrong), "WRONGPASS"},
      {url("redis://127.0.0.1:" + std::to_string(server_->Port()) + "/0"), "NOAUTH"},
      {url(tcpURL(*server_, 99), kAppPassword), "selecting database 99"},
      // A certificate that the system's store does not know, or that does
      // not name the host connected to.
      {system, "self-signed certificate in certificate chain"},
      {byIP, "IP address mismatch"},
      {otherName, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Client client = mustClient(c.options);
    auto st = client.Ping(ctx_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(wrong)));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr(kAppPassword)));
  }
}

TEST_F(RedisTest, ADeadlineEndsACommandAgainstAPausedServer) {
  Client admin = mustClient(url(tcpURL(*server_, 0), kAppPassword));
  Options o = url(tcpURL(*server_, 0), kAppPassword);
  o.timeout = 300ms;
  Client client = mustClient(o);
  ASSERT_THAT(client.Ping(ctx_), IsOk());
  ASSERT_THAT(admin.Ping(ctx_), IsOk());
  ASSERT_THAT(admin.Do(ctx_, {"CLIENT", "PAUSE", "10000", "WRITE"}), IsOk());
  // The client's own time-out, then the caller's deadline when it is sooner.
  EXPECT_THAT(client.Do(ctx_, {"SET", "k", "v"}), ErrorIs(ErrTimeout()));
  Options patient = o;
  patient.timeout = 4s;
  Client patientClient = mustClient(patient);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 200ms);
  EXPECT_THAT(patientClient.Do(short_ctx, {"SET", "k", "v"}), ErrorIs(ErrDeadlineExceeded()));
  ASSERT_THAT(admin.Do(ctx_, {"CLIENT", "UNPAUSE"}), IsOk());
  // The connection that timed out was dropped; the next command gets a fresh one.
  EXPECT_THAT(client.Do(ctx_, {"SET", "k", "v"}), IsOk());
}

TEST_F(RedisTest, OutOfMemoryIsAnErrorWithTheServersText) {
  Client client = mustClient(url(tcpURL(*server_, 9), kAppPassword));
  ASSERT_THAT(client.Do(ctx_, {"CONFIG", "SET", "maxmemory-policy", "noeviction"}), IsOk());
  ASSERT_THAT(client.Do(ctx_, {"CONFIG", "SET", "maxmemory", "1mb"}), IsOk());
  const std::string value(64 << 10, 'x');
  std::optional<Error> refused;
  for (int i = 0; i < 64 && !refused; ++i) {
    auto r = client.Do(ctx_, {"SET", "fill" + std::to_string(i), value});
    if (!r) refused = r.error();
  }
  ASSERT_THAT(client.Do(ctx_, {"CONFIG", "SET", "maxmemory", "0"}), IsOk());
  ASSERT_THAT(client.Do(ctx_, {"FLUSHDB"}), IsOk());
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(Is(*refused, ErrServer()));
  ASSERT_NE(As<ServerError>(*refused), nullptr);
  EXPECT_EQ(As<ServerError>(*refused)->code, "OOM");
  EXPECT_THAT(refused->Text(), HasSubstr("OOM command not allowed"));
}

TEST_F(RedisTest, ReconnectsAfterTheServerWasKilledAndRestarted) {
  auto port = testsupport::FreePort();
  ASSERT_THAT(port, IsOk());
  auto s = RedisServer::Start("redis-server", *dir_, "restarted", *port, {});
  ASSERT_THAT(s, IsOk());
  Options o = url("redis://127.0.0.1:" + std::to_string(*port));
  o.pool_size = 4;
  Client client = mustClient(o);
  // Several pooled connections, all of which die with the server.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_THAT(client.Ping(ctx_), IsOk()); });
  threads.clear();
  s->Kill();
  auto down = client.Ping(ctx_);
  EXPECT_THAT(down, ErrorIs(ErrConnection()));
  ASSERT_THAT(s->Restart(), IsOk());
  EXPECT_THAT(client.Ping(ctx_), IsOk());
  ASSERT_THAT(client.Do(ctx_, {"SET", "after", "restart"}), IsOk());
  EXPECT_EQ(client.Do(ctx_, {"GET", "after"})->String().value(), "restart");

  // Restarted between two commands: the pooled connections that the old
  // process closed are not used, and the very next command succeeds.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_THAT(client.Ping(ctx_), IsOk()); });
  threads.clear();
  s->Kill();
  ASSERT_THAT(s->Restart(), IsOk());
  EXPECT_THAT(client.Do(ctx_, {"SET", "again", "1"}), IsOk());
}

TEST_F(RedisTest, FindsTheMasterThroughSentinelAndAgainAfterAFailover) {
  if (testsupport::FindProgram("redis-sentinel").empty()) GTEST_SKIP() << "redis-sentinel is not installed";
  auto mPort = testsupport::FreePort(), rPort = testsupport::FreePort(), sPort = testsupport::FreePort(),
       ghostPort = testsupport::FreePort();
  ASSERT_TRUE(mPort && rPort && sPort && ghostPort);
  auto master = RedisServer::Start("redis-server", *dir_, "m", *mPort, {});
  ASSERT_THAT(master, IsOk());
  auto replica =
      RedisServer::Start("redis-server", *dir_, "r", *rPort, {"replicaof 127.0.0.1 " + std::to_string(*mPort)});
  ASSERT_THAT(replica, IsOk());
  ASSERT_THAT(testsupport::WaitForText(replica->LogPath(), "sync: Finished with success", replica->Proc(), 30s),
              IsOk());
  auto sentinel =
      RedisServer::Start("redis-sentinel", *dir_, "s", *sPort,
                         {"sentinel monitor lantora 127.0.0.1 " + std::to_string(*mPort) + " 1",
                          "sentinel down-after-milliseconds lantora 5000", "sentinel failover-timeout lantora 10000",
                          "sentinel monitor ghost 127.0.0.1 " + std::to_string(*ghostPort) + " 1"});
  ASSERT_THAT(sentinel, IsOk());
  // Sentinel learns of the replica from the master's INFO.
  ASSERT_THAT(testsupport::WaitForText(sentinel->LogPath(), "+slave slave 127.0.0.1:" + std::to_string(*rPort),
                                       sentinel->Proc(), 30s),
              IsOk());

  Options o;
  o.sentinel_master = "lantora";
  o.sentinel_addrs = {"127.0.0.1:" + std::to_string(*ghostPort), "127.0.0.1:" + std::to_string(*sPort)};
  Client client = mustClient(o);
  ASSERT_THAT(client.Do(ctx_, {"SET", "before", "1"}), IsOk());
  EXPECT_EQ(client.Address(), "127.0.0.1:" + std::to_string(*mPort));

  const std::size_t from = testsupport::FileSize(sentinel->LogPath());
  Client toSentinel = mustClient(url("redis://127.0.0.1:" + std::to_string(*sPort)));
  // Sentinel tells no event when it has read the replica's own INFO, which
  // it needs before it promotes it: the request is repeated until accepted.
  for (int i = 0;; ++i) {
    auto r = toSentinel.Do(ctx_, {"SENTINEL", "FAILOVER", "lantora"});
    if (r || i == 200 || !r.error().Text().starts_with("redis: NOGOODSLAVE")) {
      ASSERT_THAT(r, IsOk());
      break;
    }
    SleepFor(ctx_, 100ms);
  }
  ASSERT_THAT(testsupport::WaitForText(sentinel->LogPath(), "+switch-master lantora", sentinel->Proc(), 30s, from),
              IsOk());
  // Sentinel turns the old master into a replica of the new one at its next
  // look (seconds later, and it drops the old master's clients then): here
  // the test does that at once, so that the client's connection to the old
  // master stays open and answers READONLY. The write then goes to the
  // master that Sentinel names now.
  Client oldMaster = mustClient(url("redis://127.0.0.1:" + std::to_string(*mPort)));
  ASSERT_THAT(oldMaster.Do(ctx_, {"REPLICAOF", "127.0.0.1", std::to_string(*rPort)}), IsOk());
  ASSERT_THAT(client.Do(ctx_, {"SET", "after", "2"}), IsOk());
  EXPECT_EQ(client.Address(), "127.0.0.1:" + std::to_string(*rPort));
  EXPECT_EQ(client.Do(ctx_, {"GET", "before"})->String().value(), "1");

  // A Sentinel that names a master nobody answers for.
  Options ghost;
  ghost.sentinel_master = "ghost";
  ghost.sentinel_addrs = {"127.0.0.1:" + std::to_string(*sPort)};
  auto st = mustClient(ghost).Ping(ctx_);
  EXPECT_THAT(st, ErrorIs(ErrConnection()));
  EXPECT_THAT(st, HasErrorText(HasSubstr("127.0.0.1:" + std::to_string(*ghostPort))));
  EXPECT_THAT(st, HasErrorText(HasSubstr("\"ghost\"")));
  Options unknown = ghost;
  unknown.sentinel_master = "nobody";
  EXPECT_THAT(mustClient(unknown).Ping(ctx_), HasErrorText(HasSubstr("does not know the master")));
}

}  // namespace
}  // namespace lantora::platform::redis
