/*
 * Tests the cookie codec through its public calls: round trips, secret lengths, foreign or damaged
 * text, age and length limits. FakeClock drives the time where age matters; the other tests run on
 * the system clock. Refusals are checked against a particular sentinel, so a refusal for another
 * reason fails the test too.
 */
#include "internal/platform/securecookie/securecookie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::securecookie {
namespace {

using lantora::testing::ErrorIs;
using lantora::testing::IsOk;
using namespace std::chrono_literals;

// Also cut to 16 or 24 bytes, which makes the shorter keys prefixes of this one.
const std::string kSecret32 = "0123456789abcdef0123456789abcdef";

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1700000000s);
  Clock fn() {
    // The lambda holds a pointer to this object, so the clock must stay in place and outlive the
    // codec. Later changes to now reach the codec through it.
    return [this] { return now; };
  }
};

TEST(SecureCookieTest, RoundTripsUnderEveryKeySize) {
  for (std::string secret : {kSecret32.substr(0, 16), kSecret32.substr(0, 24), kSecret32}) {
    auto codec = Codec::New(secret, {.maxAge = 185s});
    ASSERT_THAT(codec, IsOk());
    // Empty, plain, binary and long values. The explicit length 4 keeps the embedded NUL, and 1500
    // bytes become 2076 characters, under the default limit of 4096.
    for (std::string value :
         {std::string(), std::string("state-value"), std::string("a\0b\xff", 4), std::string(1500, 'v')}) {
      auto text = codec->Encode("state", value);
      ASSERT_THAT(text, IsOk());
      EXPECT_THAT(*text, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
      // The plain value must not show in the text. An empty string is found in any text, so
      // "\x01", which base64url cannot contain, takes its place.
      EXPECT_EQ(text->find(value.empty() ? "\x01" : value), std::string::npos);
      auto back = codec->Decode("state", *text);
      ASSERT_THAT(back, IsOk());
      EXPECT_EQ(*back, value);
    }
    // A fresh IV each time: equal values do not give equal cookies.
    EXPECT_NE(codec->Encode("state", "x").value(), codec->Encode("state", "x").value());
  }
}

TEST(SecureCookieTest, SecretMustBe16Or24Or32Bytes) {
  for (size_t n : {0, 1, 15, 17, 23, 31, 33, 64}) {
    EXPECT_THAT(Codec::New(std::string(n, 's')), ErrorIs(ErrInvalidSecret())) << n;
  }
}

TEST(SecureCookieTest, ForeignValuesAreRefused) {
  auto codec = Codec::New(kSecret32);
  ASSERT_THAT(codec, IsOk());
  auto text = codec->Encode("state", "v");
  ASSERT_THAT(text, IsOk());

  // Another cookie's name, including a prefix of this one.
  for (std::string_view name : {"pkce", "stat", "state ", ""}) {
    EXPECT_THAT(codec->Decode(name, *text), ErrorIs(ErrInvalidValue())) << name;
  }
  // Another key, and a key that only differs in length (a prefix of it).
  std::string other = kSecret32;
  other[0] = 'X';
  for (std::string secret : {other, kSecret32.substr(0, 16)}) {
    auto codec2 = Codec::New(secret);
    ASSERT_THAT(codec2, IsOk());
    EXPECT_THAT(codec2->Decode("state", *text), ErrorIs(ErrInvalidValue()));
  }
  // Empty text decodes to zero bytes and fails the 57-byte minimum; the text after it fails at its
  // space.
  EXPECT_THAT(codec->Decode("state", ""), ErrorIs(ErrInvalidValue()));
  EXPECT_THAT(codec->Decode("state", "not base64!"), ErrorIs(ErrInvalidValue()));
}

TEST(SecureCookieTest, EveryAlterationOrTruncationIsRefused) {
  auto codec = Codec::New(kSecret32);
  ASSERT_THAT(codec, IsOk());
  // The 24-byte value makes 81 raw bytes, so 108 characters with no unused bits in the last one.
  auto text = codec->Encode("pkce", "code-verifier-0123456789");
  ASSERT_THAT(text, IsOk());
  for (size_t i = 0; i < text->size(); ++i) {
    std::string altered = *text;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_THAT(codec->Decode("pkce", altered), ErrorIs(ErrInvalidValue())) << "changed at " << i;
    EXPECT_THAT(codec->Decode("pkce", text->substr(0, i)), ErrorIs(ErrInvalidValue())) << "cut at " << i;
  }
  // One more character makes 109, a length base64url cannot have. Two more decode to an 82nd byte,
  // which shifts the MAC's position and fails the comparison.
  EXPECT_THAT(codec->Decode("pkce", *text + "A"), ErrorIs(ErrInvalidValue()));
  EXPECT_THAT(codec->Decode("pkce", *text + "AA"), ErrorIs(ErrInvalidValue()));
}

TEST(SecureCookieTest, MaximumAgeAndFutureStamps) {
  FakeClock clock;
  auto codec = Codec::New(kSecret32, {.maxAge = 185s, .clock = clock.fn()});
  ASSERT_THAT(codec, IsOk());
  auto text = codec->Encode("state", "v");
  ASSERT_THAT(text, IsOk());

  clock.now += 185s;
  // The stamp equals now - 185 s here, the oldest that passes.
  EXPECT_THAT(codec->Decode("state", *text), IsOk());
  clock.now += 1s;
  EXPECT_THAT(codec->Decode("state", *text), ErrorIs(ErrExpired()));

  // The clock stepped back: a minute is tolerated, more is not.
  clock.now -= 186s + 60s;
  // 185 + 1 - 186 - 60 leaves the clock 60 s before the stamp, exactly the tolerance.
  EXPECT_THAT(codec->Decode("state", *text), IsOk());
  clock.now -= 1s;
  EXPECT_THAT(codec->Decode("state", *text), ErrorIs(ErrExpired()));

  // Without a maximum age only the future check remains.
  FakeClock later;
  auto unlimited = Codec::New(kSecret32, {.clock = later.fn()});
  ASSERT_THAT(unlimited, IsOk());
  auto old = unlimited->Encode("state", "v");
  ASSERT_THAT(old, IsOk());
  later.now += 24h * 365;
  EXPECT_THAT(unlimited->Decode("state", *old), IsOk());
}

TEST(SecureCookieTest, LengthLimits) {
  auto codec = Codec::New(kSecret32, {.maxLength = 200});
  ASSERT_THAT(codec, IsOk());
  // 57 bytes of overhead: 200 characters hold 150 bytes, a value of 93.
  auto fits = codec->Encode("state", std::string(93, 'v'));
  ASSERT_THAT(fits, IsOk());
  EXPECT_LE(fits->size(), 200u);
  EXPECT_THAT(codec->Decode("state", *fits), IsOk());
  // 94 bytes make 151 raw ones, and (151 * 4 + 2) / 3 = 202 characters.
  EXPECT_THAT(codec->Encode("state", std::string(94, 'v')), ErrorIs(ErrTooLong()));
  // The length check has to come before decoding: 201 characters are also malformed base64url and
  // would otherwise give ErrInvalidValue.
  EXPECT_THAT(codec->Decode("state", std::string(201, 'A')), ErrorIs(ErrTooLong()));
}

}  // namespace
}  // namespace lantora::platform::securecookie
