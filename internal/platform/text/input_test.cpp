/*
 * Table-driven tests of the helpers that read or write text from outside: Base64, trimming, ASCII
 * case folding, URL unescaping and the check of relative paths. Where a call may be refused, a
 * row's expected text starts with "!" followed by the error message; otherwise it is the plain
 * result. The failing input is streamed into most messages so that its row can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text/base64.h"
#include "internal/platform/text/strings.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::text {
namespace {

using ::lantora::testing::HasErrorText;

// The bytes FB FF split into the 6-bit values 62, 63 and 60. The first two are the only places
// where the alphabets differ, hence "-_8" against "+/8=".
TEST(Base64Test, EncodesBothForms) {
  struct Case {
    std::string bytes, rawURL, std;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"\xfb\xff", "-_8", "+/8="},
      {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw", "dXNlcjpww6Rzcw=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.rawURL) << c.bytes;
    EXPECT_EQ(Base64Encode(c.bytes, kStdBase64), c.std) << c.bytes;
    EXPECT_EQ(Base64EncodedLen(c.bytes.size()), c.rawURL.size());
    EXPECT_EQ(Base64EncodedLen(c.bytes.size(), kStdBase64), c.std.size());
  }
  // Every length through the fast paths and back.
  std::string all;
  // 7 and 256 share no factor, so the first 256 steps produce every byte value once. The decoder's
  // eight-character loop needs 12 characters, that is 9 bytes, so the lengths from 0 to 300 run
  // both with and without it and end in every remainder of 3.
  for (int i = 0; i < 300; ++i) all += static_cast<char>(i * 7);
  for (size_t n = 0; n <= all.size(); ++n) {
    auto back = Base64URLDecode(Base64Encode(all.substr(0, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

// "Zh" holds the values 25 and 33, in bits 011001 100001: the first eight give "f" and the spare
// four are 0001, which Strict refuses at byte 1 and Lenient drops. In the longest row the fast
// loops decode 20 characters and stop at the quantum with the dot; the careful loop then finds its
// exact position, 22.
TEST(Base64Test, DecodesTheUnpaddedURLFormStrictOrLenient) {
  struct Case {
    std::string text;
    std::string strict, lenient;  // the bytes, or "!" and the error
  } cases[] = {
      {"Zm9vYmFy", "foobar", "foobar"},
      {"-_8", "\xfb\xff", "\xfb\xff"},
      {"Zg", "f", "f"},
      {"Zh", "!illegal base64 data at input byte 1", "f"},  // spare bits set: "Zg" is the one encoding
      {"Zm9", "!illegal base64 data at input byte 2", "fo"},
      {"Zm8", "fo", "fo"},
      {"Zm9v\r\nYmFy\n", "!illegal base64 data at input byte 4", "foobar"},
      {"Z", "!illegal base64 data at input byte 0", "!illegal base64 data at input byte 0"},
      {"Zm9vY", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4"},
      {"Zm9v=", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4"},
      {"Zm8=", "!illegal base64 data at input byte 3", "!illegal base64 data at input byte 3"},
      {"+/8", "!illegal base64 data at input byte 0", "!illegal base64 data at input byte 0"},
      {"Zm9vYmFyYmF6YmF6YmF6Yg.A", "!illegal base64 data at input byte 22", "!illegal base64 data at input byte 22"},
  };
  for (const Case& c : cases) {
    for (auto [check, want] : {std::pair{Base64Check::Strict, c.strict}, std::pair{Base64Check::Lenient, c.lenient}}) {
      auto got = Base64URLDecode(c.text, check);
      // The marker is unambiguous because no row expects decoded bytes that begin with "!".
      if (want.starts_with('!')) {
        EXPECT_THAT(got, HasErrorText(want.substr(1))) << c.text;
      } else {
        // value_or turns an unexpected failure into a readable mismatch instead of reading a value
        // that is not there.
        EXPECT_EQ(got.value_or("<error>"), want) << c.text;
      }
    }
  }
}

// The rows separate the two trims: TrimOWS strips only spaces and tabs at the ends, so it stops at
// a line break that TrimSpace removes too.
TEST(StringsTest, TrimsWhiteSpaceAndFoldsASCIICase) {
  struct Case {
    std::string_view in, space, ows;
  } trims[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {" 10.0.0.0/8 ", "10.0.0.0/8", "10.0.0.0/8"},
      {"\tmax-age=60\r\n", "max-age=60", "max-age=60\r\n"},
      {"a b", "a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII white space
  };
  for (const Case& c : trims) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimOWS(c.in), c.ows) << c.in;
  }

  struct Fold {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Content-Type", "content-type", true},
      {"NO-CACHE", "no-cache", true},
      {"", "", true},
      {"http", "https", false},
      {"Kelvin",
       "\xe2\x84\xaa"
       "elvin",
       false},                          // U+212A folds to k only under Unicode rules
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit, but are no letters
  };
  for (const Fold& f : folds) EXPECT_EQ(EqualFoldASCII(f.a, f.b), f.equal) << f.a << " " << f.b;
  // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so a range check off by one at either
  // end would show here. The two bytes of the umlaut must pass through unchanged.
  EXPECT_EQ(ToLowerASCII("GitHub \xc3\x84Z[@]"), "github \xc3\x84z[@]");
}

// Only the query form turns "+" into a space. "100%25" gives "100%", so a decoded percent sign is
// not read as the start of another escape. The error quotes at most three characters from the
// percent sign on: "%4g1" is reported as "%4g".
TEST(StringsTest, UnescapeDecodesOrRefuses) {
  struct Case {
    std::string_view in, query, path;  // "!" and the error when refused
  } cases[] = {
      {"", "", ""},
      {"a+b", "a b", "a+b"},
      {"%41%62%2b%2B", "Ab++", "Ab++"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"100%25", "100%", "100%"},
      {"%zz", "!invalid URL escape \"%zz\"", "!invalid URL escape \"%zz\""},
      {"a%4", "!invalid URL escape \"%4\"", "!invalid URL escape \"%4\""},
      {"%", "!invalid URL escape \"%\"", "!invalid URL escape \"%\""},
      {"%4g1", "!invalid URL escape \"%4g\"", "!invalid URL escape \"%4g\""},
  };
  auto expect = [](const Result<std::string>& got, std::string_view want, std::string_view in) {
    if (want.starts_with('!')) {
      EXPECT_THAT(got, HasErrorText(std::string(want.substr(1)))) << in;
    } else {
      EXPECT_EQ(got.value_or("<error>"), want) << in;
    }
  };
  for (const Case& c : cases) {
    expect(QueryUnescape(c.in), c.query, c.in);
    expect(PathUnescape(c.in), c.path, c.in);
  }
}

// What counts is the whole component between slashes: "..conf" and "a..b" pass, while an empty,
// "." or ".." component is refused wherever it stands. A leading, doubled or trailing slash fails
// because it leaves an empty component.
TEST(StringsTest, ValidRelativePathStaysInsideTheDirectory) {
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"alice.conf", true},
      {"team/alice.conf", true},
      {"..conf", true},
      {"a..b/c", true},
      {"", false},
      {".", false},
      {"..", false},
      {"/etc/passwd", false},
      {"../alice.conf", false},
      {"team/../../alice.conf", false},
      {"team/./alice.conf", false},
      {"team//alice.conf", false},
      {"team/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRelativePath(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace lantora::platform::text
