/*
 * Checks duration formatting and parsing, quoting and case folding, mostly with tables of inputs
 * and expected results. Each table loop streams the failing input into the message, since the
 * assertion line is the same for every row. The last test differs: it rebuilds the folding table
 * from the system's Unicode data file and compares it with the compiled one, so it depends on that
 * file being installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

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

// Once a larger unit appears, the smaller ones stay even at zero (8h is "8h0m0s"), while below one
// second a single unit with a fraction is used. INT64_MIN is the edge case for the sign: its
// magnitude is one more than INT64_MAX, so it cannot be negated as a signed 64-bit value.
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

// A bare "0" is the one row without a unit. The last row is exactly INT64_MAX nanoseconds, so the
// overflow check has to let the largest value through.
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
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // value after a failed parse.
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The two overflow rows reach the limit differently: 9999999999999999999 is already above
// INT64_MAX as a plain number, while 2562048 fits and exceeds the range only once multiplied by
// the nanoseconds of an hour. The "." in ".s" has no digit on either side, so it is no number.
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
  // The explicit length 2 keeps the NUL byte; built from the bare literal, the string would end
  // before it and be empty.
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
  // These three bytes decode to U+200B, the zero width space: well-formed UTF-8, yet not
  // printable, so it must not appear raw.
  EXPECT_EQ(Quote("\xe2\x80\x8b"), "\"\\u200b\"");
  EXPECT_EQ(Quote("\xf3\xb0\x80\x80"), "\"\\U000f0000\"");
  EXPECT_EQ(QuoteList({"a", "b c"}), "[\"a\" \"b c\"]");
}

// Several pairs match only through a shared folding: U+03A3 and U+03C2 both fold to U+03C3. The
// "\xff" and "\xfe" row guards invalid input: DecodeRune gives -1 for either byte, so comparing
// decoded values alone would call them equal.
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
      {"\u212A", "k", true},               // Kelvin sign / k
      {"\u212A", "K", true},               // Kelvin sign / K
      {"\u212B", "\u00E5", true},          // Angstrom sign / å
      {"\u212B", "\u00C5", true},          // Angstrom sign / Å
      {"\u1E9E", "\u00DF", true},          // capital sharp s / ß
      {"\u1E9E", "ss", false},             // full folding only
      {"\u01C4", "\u01C6", true},          // DŽ / dž
      {"\u01C5", "\u01C6", true},          // Dž / dž
      {"\U00010400", "\U00010428", true},  // Deseret long I
      {"\U00010427", "\U0001044F", true},  // Deseret EW
      {"\u0130", "\u0131", false},         // İ / ı: Turkic mappings are not simple folding
      {"\u0130", "i", false},
      {"\u0131", "i", false},
      {"\u0130", "\u0130", true},
      {"\u017F", "s", true},               // long s
      {"\u1E9B", "\u1E61", true},          // long s with dot / ṡ
      {"\u13F8", "\u13F0", true},          // Cherokee small letter ye / YE
      {"\uAB70", "\u13A0", true},          // Cherokee small a / A
      {"\U0001E900", "\U0001E922", true},  // Adlam
      {"Ab\u212A\u212B", "aBk\u00E5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The generated table holds exactly the C and S mappings of the Unicode
// data Debian ships (scripts/setup.sh installs unicode-data).
TEST(CaseFoldTest, TableIsTheUnicodeSimpleFolding) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  ASSERT_TRUE(in) << "install unicode-data (scripts/setup.sh)";
  std::vector<std::pair<int32_t, int32_t>> want;
  for (std::string line; std::getline(in, line);) {
    // Drops the trailing comment; a line that is only a comment becomes empty, yields no fields
    // and is skipped below.
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    // A field counts only when a ";" closes it. "0041; C; 0061; # ..." gives "0041", "C" and
    // "0061", and what follows the last ";" is ignored.
    for (size_t from = 0, semi; (semi = line.find(';', from)) != std::string::npos; from = semi + 1) {
      std::string f = line.substr(from, semi - from);
      f.erase(0, f.find_first_not_of(' '));
      fields.push_back(f);
    }
    // The F (full) and T (Turkic) rows are left out: full foldings may expand to several code
    // points, which a table of pairs cannot hold.
    if (fields.size() < 3 || (fields[1] != "C" && fields[1] != "S")) continue;
    want.emplace_back(std::stoi(fields[0], nullptr, 16), std::stoi(fields[2], nullptr, 16));
  }
  // Vector equality depends on order, so this also requires the compiled table to be sorted by
  // source code point.
  std::sort(want.begin(), want.end());
  auto table = SimpleFoldTable();
  EXPECT_EQ(std::vector(table.begin(), table.end()), want) << "run scripts/gen-casefold.py";
  // Checks the lookup itself as well as the data; ASSERT stops at the first wrong mapping instead
  // of reporting every later one.
  for (const auto& [from, to] : want) ASSERT_EQ(SimpleFold(from), to) << std::hex << from;
  EXPECT_EQ(SimpleFold(0x130), 0x130);  // İ: only full and Turkic mappings
  EXPECT_EQ(SimpleFold(0x10FFFF), 0x10FFFF);
}

}  // namespace
}  // namespace lantora::platform::text
