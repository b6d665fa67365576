#include <gtest/gtest.h>

#include "internal/platform/text/casefold.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::text {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, FormatMatchesCompactNotation) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {nanoseconds(1500000), "1.5ms"},
      {milliseconds(250), "250ms"},
      {seconds(30), "30s"},
      {minutes(3), "3m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {hours(8), "8h0m0s"},
      {milliseconds(1500), "1.5s"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParseAcceptsUnitsFractionsAndSigns) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"30s", seconds(30)},
      {"1h30m", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+3m", minutes(3)},
      {"300ms", milliseconds(300)},
      {"1.5us", nanoseconds(1500)},
      {"1\xc2\xb5s", nanoseconds(1000)},
      {".5s", milliseconds(500)},
      {"1h0m5s", hours(1) + seconds(5)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrorsNameTheInput) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    EXPECT_THAT(got, HasErrorText(c.want)) << c.in;
  }
}

TEST(QuoteTest, EscapesLikeGoQuote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
  EXPECT_EQ(Quote("\xe2\x80\x8b"), "\"\\u200b\"");
  EXPECT_EQ(Quote("\xf3\xb0\x80\x80"), "\"\\U000f0000\"");
  EXPECT_EQ(QuoteList({"a", "b c"}), "[\"a\" \"b c\"]");
}

TEST(CaseFoldTest, EqualFoldAcrossScripts) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Alice@Example.COM", "alice@example.com", true},
      {"J\xc3\x9cRGEN@x.de", "j\xc3\xbcrgen@x.de", true},                              // Ü / ü
      {"\xd0\x9f\xd0\xb5\xd1\x82\xd1\x8f", "\xd0\xbf\xd0\x95\xd0\xa2\xd0\xaf", true},  // Петя / пЕТЯ
      {"\xce\xa3", "\xcf\x82", true},                                                  // Σ / ς
      {"alice", "alice2", false},
      {"alice", "alicf", false},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace lantora::platform::text
