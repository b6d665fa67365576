#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/redis/reader.h"
#include "internal/platform/redis/redis.h"
#include "internal/platform/redis/url_impl.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::redis {
namespace {

using testing::ErrorIs;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;

TEST(ParseURL, ReadsEachForm) {
  struct Case {
    std::string url;
    std::string password;
    Endpoint want;
  };
  const Case cases[] = {
      {"redis://localhost:6380/2", "", {false, "", "localhost", "6380", "", "", 2}},
      {"redis://cache", "", {false, "", "cache", "6379", "", "", 0}},
      {"rediss://app:s%40cret@10.0.0.1:6390/0", "", {true, "", "10.0.0.1", "6390", "app", "s@cret", 0}},
      {"rediss://app@[::1]:6390", "given", {true, "", "::1", "6390", "app", "given", 0}},
      {"redis://:legacy@h:1/3", "", {false, "", "h", "1", "", "legacy", 3}},
      {"redis://h:1?db=4", "", {false, "", "h", "1", "", "", 4}},
      {"unix:///run/redis/redis.sock?db=5", "pw", {false, "/run/redis/redis.sock", "", "", "", "pw", 5}},
      {"unix:///tmp/r.sock", "", {false, "/tmp/r.sock", "", "", "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseURL(c.url, c.password, false);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->tls, c.want.tls);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->db, c.want.db);
  }
}

TEST(ParseURL, RefusesBadInputWithoutThePassword) {
  struct Case {
    std::string url;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"http://u:hunter2@host:1/0", "", "unsupported URL scheme \"http\""},
      {"redis://u:hunter2@host:1/0", "hunter2", "both in the URL and given separately"},
      {"redis://u:hunter2@host:1/zero", "", "database must be a number"},
      {"redis://u:hunter2@host:1/-1", "", "database must be a number"},
      {"redis://u:hunter2@host:1/1?db=2", "", "given twice"},
      {"redis://u:hunter2@host:1/1?timeout=2", "", "unknown URL parameter \"timeout\""},
      {"redis://u:hunter2@:1/1", "", "no host"},
      {"unix://u:hunter2@host/x", "", "no host"},
      {"unix://", "", "absolute socket path"},
      {"not a url hunter2", "", "does not parse"},
      {"", "hunter2", "no URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseURL(c.url, c.password, false);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("hunter2")));
  }
}

TEST(Client, NewRefusesBadOptions) {
  struct Case {
    Options options;
    std::string want;
  };
  const std::string source = std::getenv("LANTORA_SOURCE_DIR") != nullptr ? std::getenv("LANTORA_SOURCE_DIR") : ".";
  auto opts = [](std::string url, std::string ca, std::string master, std::vector<std::string> addrs) {
    Options o;
    o.url = std::move(url);
    o.ca_file = std::move(ca);
    o.sentinel_master = std::move(master);
    o.sentinel_addrs = std::move(addrs);
    return o;
  };
  Options zeroTimeout = opts("redis://h:1", "", "", {});
  zeroTimeout.timeout = std::chrono::milliseconds(0);
  const Case cases[] = {
      {opts("rediss://h:1", source + "/README.md", "", {}), "reading the CA file"},
      {opts("rediss://h:1", "/nonexistent/ca.pem", "", {}), "reading the CA file"},
      {opts("redis://h:1", "/etc/ssl/certs/ca-certificates.crt", "", {}), "not rediss://"},
      {opts("", "", "m", {}), "needs both"},
      {opts("", "", "m", {"nocolon"}), "not host:port"},
      {opts("unix:///tmp/s", "", "m", {"h:1"}), "unix"},
      {zeroTimeout, "time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(Client::New(c.options), HasErrorText(HasSubstr(c.want)));
  }
  EXPECT_THAT(Client::New(opts("", "", "m", {"[::1]:26379", "h:1"})), IsOk());
  auto client = Client::New(opts("redis://127.0.0.1:1", "", "", {}));
  ASSERT_THAT(client, IsOk());
  EXPECT_THAT(client->Do(Context::Background(), std::span<const std::string_view>()),
              HasErrorText("redis: an empty command"));
}

Result<std::vector<Reply>> readAll(std::string_view wire, std::size_t chunk, std::size_t limit = 1 << 20) {
  Reader reader(limit);
  std::vector<Reply> out;
  for (std::size_t i = 0; i < wire.size(); i += chunk) {
    if (auto st = reader.Feed(wire.substr(i, chunk)); !st) return std::unexpected(st.error());
    for (;;) {
      auto next = reader.Next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(Reader, BuildsEveryTypeFromAnySplit) {
  const std::string wire =
      "+OK\r\n-OOM command not allowed\r\n:-42\r\n$5\r\nab\r\nc\r\n$-1\r\n"
      "*3\r\n$1\r\nx\r\n*2\r\n:1\r\n$-1\r\n*0\r\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, wire.size()}) {
    SCOPED_TRACE(chunk);
    auto replies = readAll(wire, chunk);
    ASSERT_THAT(replies, IsOk());
    ASSERT_EQ(replies->size(), 6u);
    const auto& r = *replies;
    EXPECT_THAT(r[0].Ok(), IsOk());
    EXPECT_THAT(r[1].String(), ErrorIs(ErrServer()));
    const auto err = r[1].ServerErr();
    ASSERT_NE(err, std::nullopt);
    const auto* payload = As<ServerError>(*err);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->code, "OOM");
    EXPECT_EQ(payload->message, "OOM command not allowed");
    EXPECT_EQ(r[2].Int().value(), -42);
    EXPECT_EQ(r[3].String().value(), "ab\r\nc");
    EXPECT_TRUE(r[4].IsNil());
    EXPECT_THAT(r[4].String(), ErrorIs(ErrNil()));
    EXPECT_EQ(r[4].OptionalString().value(), std::nullopt);
    auto elements = r[5].Elements();
    ASSERT_THAT(elements, IsOk());
    ASSERT_EQ(elements->size(), 3u);
    EXPECT_EQ((*elements)[0].String().value(), "x");
    auto inner = (*elements)[1].Elements();
    ASSERT_THAT(inner, IsOk());
    ASSERT_EQ(inner->size(), 2u);
    EXPECT_EQ((*inner)[0].Int().value(), 1);
    EXPECT_TRUE((*inner)[1].IsNil());
    EXPECT_EQ((*elements)[2].Elements()->size(), 0u);
    EXPECT_THAT(r[2].String(), ErrorIs(ErrProtocol()));
    EXPECT_THAT(r[3].Int(), ErrorIs(ErrProtocol()));
  }
}

TEST(Reader, RefusesWhatIsNotTheProtocolOrTooLarge) {
  EXPECT_THAT(readAll("HTTP/1.1 400 Bad Request\r\n", 64), ErrorIs(ErrProtocol()));
  EXPECT_THAT(readAll(":12x\r\n", 64), ErrorIs(ErrProtocol()));
  // An array header announcing more elements than any reply may have is
  // refused before anything is allocated for it.
  EXPECT_THAT(readAll("*2000000000\r\n", 64), ErrorIs(ErrProtocol()));
  // A bulk string larger than the limit is refused while it comes in.
  EXPECT_THAT(readAll("$100000\r\n" + std::string(5000, 'a'), 1000, 4096), ErrorIs(ErrProtocol()));
  EXPECT_THAT(readAll("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", 64),
              ErrorIs(ErrProtocol()));
}

TEST(Batch, FormatsCommandsWithBinaryArguments) {
  Batch b;
  b.Add({"SET", std::string_view("k\0y", 3), ""});
  b.Add(std::vector<std::string>{"GET", "k"});
  EXPECT_EQ(b.Size(), 2u);
  EXPECT_EQ(b.Wire(), std::string("*3\r\n$3\r\nSET\r\n$3\r\nk\0y\r\n$0\r\n\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", 48));
}

}  // namespace
}  // namespace lantora::platform::redis
