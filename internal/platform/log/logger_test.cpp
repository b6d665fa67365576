/*
 * Drives a Logger with a StringSink behind it and compares the captured lines with the expected
 * text, for the JSON and console formats and for journal mode. The remaining tests call the
 * helpers around that path directly: level parsing and naming, the match of a descriptor against a
 * journal stream name, and JSON string quoting. Each test builds its own sink, so no lines carry
 * over between tests.
 */
#include "internal/platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::log {
namespace {

using ::lantora::testing::HasErrorText;

using namespace std::chrono_literals;

TEST(LoggerTest, JSONRecordHasTimeLevelMessageThenAttributesInOrder) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(Format::JSON, Level::Info, sink);
  // The attribute given to With comes before those of the call itself, so cid must appear between
  // msg and kid.
  logger.With({String("cid", "1")})
      .Info("client \"x\"", Int("kid", 2), Bool("ok", true), Duration("timeout", 30s), Err(Error::New("boom\nline")),
            Strings("groups", {"a", "b"}), JSON("config", "{\"a\":1}"));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  RE2 want(
      R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"INFO","msg":"client \\"x\\"","cid":"1","kid":2,"ok":true,"timeout":"30s","err":"boom\\nline","groups":\["a","b"\],"config":\{"a":1\}\})");
  EXPECT_TRUE(RE2::FullMatch(lines[0], want)) << lines[0];
}

TEST(LoggerTest, ConsoleQuotesOnlyWhereNeeded) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(Format::Console, Level::Debug, sink);
  // One attribute per quoting cause: a space, an empty value and an equals sign. The dots in the
  // ip value are no cause, so it stays bare.
  logger.Debug("lantora started", String("ip", "10.0.0.1"), String("name", "a b"), String("empty", ""),
               String("eq", "k=v"));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  RE2 want(R"(time=\S+ level=DEBUG msg="lantora started" ip=10\.0\.0\.1 name="a b" empty="" eq="k=v")");
  EXPECT_TRUE(RE2::FullMatch(lines[0], want)) << lines[0];
}

TEST(LoggerTest, LevelFiltersRecords) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(Format::Console, Level::Warn, sink);
  logger.Info("dropped");
  logger.Debug("dropped");
  logger.Warn("kept");
  logger.Error("kept");
  EXPECT_EQ(sink->Lines().size(), 2u);
  // A default-constructed Logger reports even Error as disabled.
  EXPECT_FALSE(Logger().Enabled(Level::Error));
}

TEST(LoggerTest, UnknownFormatIsRefused) {
  auto r = Logger::New("text", Level::Info, std::make_shared<StringSink>());
  EXPECT_THAT(r, HasErrorText("unknown log format: text"));
  // A null sink is accepted; only the format name is refused here.
  EXPECT_TRUE(Logger::New("json", Level::Info, nullptr).has_value());
}

TEST(LoggerTest, LevelNamesParseInAnyCase) {
  EXPECT_EQ(*ParseLevel("DeBuG"), Level::Debug);
  EXPECT_EQ(*ParseLevel("WARN"), Level::Warn);
  EXPECT_FALSE(ParseLevel("verbose").has_value());
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
  // A value with no name of its own is written as a named level plus the distance to it: 2 becomes
  // INFO+2.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
}

TEST(LoggerTest, JournalLinesStartWithTheirSyslogPriority) {
  auto sink = std::make_shared<StringSink>(/*journal=*/true);
  Logger logger(Format::Console, Level::Debug, sink);
  // The four calls cover the mapping from level to priority: Error 3, Warn 4, Info 6, Debug 7. The
  // prefix is joined to the line without a space.
  logger.Error("e", String("cid", "1"));
  logger.Warn("w");
  logger.Info("i");
  logger.Debug("d");
  // journald records the time itself: console lines leave it out.
  EXPECT_THAT(sink->Lines(), ::testing::ElementsAre("<3>level=ERROR msg=e cid=1", "<4>level=WARN msg=w",
                                                    "<6>level=INFO msg=i", "<7>level=DEBUG msg=d"));

  // JSON keeps its whole object (time included) after the prefix.
  auto jsonSink = std::make_shared<StringSink>(true);
  Logger(Format::JSON, Level::Info, jsonSink).Error("e");
  // Must stay an ASSERT: the next check indexes element 0, which an empty list does not have.
  ASSERT_EQ(jsonSink->Lines().size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(jsonSink->Lines()[0], R"(<3>\{"time":"[^"]+","level":"ERROR","msg":"e"\})"))
      << jsonSink->Lines()[0];
}

TEST(LoggerTest, JournalStreamMatchesOnlyTheDescriptorItNames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  // The name has the form device:inode in decimal, taken from fstat of the pipe's write end.
  std::string names = fmt::format("{}:{}", st.st_dev, st.st_ino);
  EXPECT_TRUE(IsJournalStream(fds[1], names));
  // The device still matches here, so this fails unless the inode is compared as well.
  EXPECT_FALSE(IsJournalStream(fds[1], fmt::format("{}:{}", st.st_dev, st.st_ino + 1)));
  for (const char* bad : {"", ":", "1", "a:b", "1:2:3", " 1:2"}) EXPECT_FALSE(IsJournalStream(fds[1], bad)) << bad;
  // The closes come before the last check on purpose: the name is still well formed, but the
  // descriptor number no longer refers to an open file.
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(IsJournalStream(fds[1], names)) << "a closed descriptor";
}

TEST(LoggerTest, JSONQuoteEscapesControlAndInvalidUTF8) {
  EXPECT_EQ(JSONQuote(std::string("a\x01\xff", 3)), "\"a\\u0001\\ufffd\"");
}

}  // namespace
}  // namespace lantora::platform::log
