/*
 * Checks key derivation against fixed vectors and drives the cipher through its public calls:
 * sealing, opening, and refusing altered, stale or badly formed input. Each cipher test moves time
 * by hand through a fake clock handed to the cipher, so issue times and ages are exact. The small
 * base64 encoder here is written apart from the production codec, which lets tests build tokens
 * the timed calls would not produce. Expected lengths rest on a ten-digit issue second, which with
 * its space puts 11 bytes before each payload.
 */
#include "internal/crypto/cipher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "test/support/matchers/matchers.h"

namespace lantora::crypto {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because the cipher reads the clock from several threads in the concurrency test. The
  // ten-digit starting second fixes the length of the time prefix, which the size checks below
  // count on.
  std::atomic<int64_t> ns{1'700'000'000LL * 1'000'000'000};
  // The returned function holds a pointer to this clock, not a copy, so later moves are seen by a
  // cipher already built. The clock must outlive that cipher; the tests declare it first.
  NowFunc Func() {
    return [this] { return WallClock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Set(Duration sinceEpoch) { ns = sinceEpoch.count(); }
  void Advance(Duration d) { ns += d.count(); }
};

// Unpadded base64url. Bits collect in acc and leave six at a time from the top, so 27 bytes become
// exactly 36 characters.
std::string B64(ByteView b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    // The accumulator is never masked: stale high bits fall off the 32-bit value or are cut by the
    // & 63. At most 4 bits wait between bytes, so 12 are live at once.
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  // The 2 or 4 bits left over are filled with zeros on the right. A lone byte 0xff gives '_' for
  // its first six bits, then 3 << 4 = 48, which is 'w'.
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// A view without ownership: the string must live until the call that takes the view returns.
ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::shared_ptr<Cipher> Make(std::string_view secret, Duration maxAge, FakeClock& clock) {
  auto c = Cipher::NewWithMaxAge(secret, maxAge, clock.Func());
  EXPECT_THAT(c, IsOk());
  return *c;
}

TEST(DeriveKey, MatchesHKDFSHA256WithoutSaltAndWithTheInfo) {
  // Reference values computed with an independent HKDF implementation.
  // A context follows the info after a NUL; none leaves the info as it was.
  struct Case {
    std::string secret, context, hex;
  } cases[] = {
      {"test-secret", "", "892600742910ac59ee7eae6f188cf21b42e847d7c2b07ac37c07ea6d0e35135a"},
      {"", "", "cf4a8a18261733ad4fc5c07d903a50f08e5822a9a48f25509911f4f828c5c2a5"},
      {"test-secret", "state node vpn-a", "76d12ab017fd439a5c526a6c78bc266b88f7b50eaae296b4a9aff3235e40dcfd"},
  };
  for (const auto& c : cases) {
    auto key = DeriveKey(c.secret, c.context);
    ASSERT_THAT(key, IsOk());
    std::string hex;
    // Two digits per byte, zero-padded, keep the text at 64 characters; without the padding a byte
    // such as 0x06 would shift everything after it.
    for (uint8_t b : *key) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex) << c.secret << " / " << c.context;
  }
}

TEST(Cipher, OpensATokenSealedElsewhereWithTheSameSecret) {
  // Sealed outside this program: nonce 00..0b, plaintext "1700000000 hello world".
  const std::string token = "AAECAwQFBgcICQoLb1WEVlsycTn7XeSYbPdBfJFEMbcM9W1an-bdK9Sa_h-5sfgL6ug";
  FakeClock clock;
  // Thirty seconds after the issue time sealed in the token, well inside the two-minute limit.
  clock.Set(1'700'000'030s);
  auto c = Make("test-secret", 2min, clock);
  auto payload = c->DecryptStringWithTime(token);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(*payload, "hello world");

  // Another secret derives another key, so the tag check fails before the issue time is even
  // parsed.
  auto other = Make("other-secret", 2min, clock);
  auto bad = other->DecryptStringWithTime(token);
  EXPECT_THAT(bad, ErrorIs(ErrAuthenticationFailed()));
  EXPECT_THAT(bad, HasErrorText("ciphertext authentication failed"));
}

TEST(Cipher, UntimedSealAndOpen) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  // The empty plaintext covers the path with no ciphertext body, where the sealed form is just
  // nonce and tag, 28 bytes.
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'a')}) {
    auto sealed = c->EncryptBytes(AsBytes(plain));
    ASSERT_THAT(sealed, IsOk());
    ASSERT_EQ(sealed->size(), plain.size() + kOverhead);
    auto opened = c->DecryptBytes(*sealed);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

    Bytes altered = *sealed;
    // The middle byte lands in different parts: index 14 is in the tag for the two shortest
    // inputs, while index 514 of 1028 is in the ciphertext.
    altered[altered.size() / 2] ^= 1;
    auto bad = c->DecryptBytes(altered);
    EXPECT_THAT(bad, HasErrorText("ciphertext authentication failed"));
    // Only failure is asserted because the reason differs: the empty plaintext leaves 27 bytes and
    // is too short, the others reach the tag check and fail there.
    auto truncated = c->DecryptBytes(ByteView(*sealed).first(sealed->size() - 1));
    EXPECT_FALSE(truncated.has_value());
  }
  auto shortInput = c->DecryptBytes(Bytes(27));
  EXPECT_THAT(shortInput, ErrorIs(ErrCiphertextTooShort()));
  EXPECT_THAT(shortInput, HasErrorText("ciphertext block size is too short"));
}

TEST(Cipher, TimedRoundTripsOfPayloads) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  // Payloads with spaces show that only the first space splits off the time, and the three-byte
  // one that NUL and 0xff survive. With the prefix and overhead, 117 bytes make 11 + 117 + 28 =
  // 156, the last size sealed on the stack; 118 takes the heap path. The longest gives 3039 sealed
  // bytes, or 4052 characters, still under the token limit.
  for (std::string payload : {std::string(), std::string("a b  c "), std::string("\0 \xff", 3), std::string(117, 'p'),
                              std::string(118, 'p'), std::string(3000, 'q')}) {
    auto token = c->EncryptStringWithTime(payload);
    ASSERT_THAT(token, IsOk());
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto out = c->DecryptStringWithTime(*token);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, payload);

    auto bytesToken = c->EncryptBytesWithTime(payload);
    ASSERT_THAT(bytesToken, IsOk());
    auto outBytes = c->DecryptBytesWithTime(*bytesToken);
    ASSERT_THAT(outBytes, IsOk());
    EXPECT_EQ(std::string(outBytes->begin(), outBytes->end()), payload);

    // One byte per token character is more than decoding needs, so the short-buffer answer cannot
    // occur here.
    std::vector<uint8_t> dst(token->size());
    auto into = c->DecryptStringWithTimeInto(dst, *token);
    ASSERT_FALSE(into.err.has_value()) << into.err->Text();
    EXPECT_EQ(std::string(dst.begin(), dst.begin() + static_cast<long>(into.n)), payload);
  }
}

TEST(Cipher, TimedPlaintextIsRoundedSecondsSpacePayload) {
  FakeClock clock;
  clock.Set(1'700'000'000s + 500ms);  // halves round up
  auto c = Make("s", 2min, clock);
  auto token = c->EncryptStringWithTime(std::string_view("a b"));
  ASSERT_THAT(token, IsOk());
  Bytes sealed;
  // Decodes by hand, four characters to three bytes, so that the untimed call can show the raw
  // plaintext with its time prefix.
  for (size_t i = 0; i < token->size(); i += 4) {
    std::string_view chunk = std::string_view(*token).substr(i, 4);
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t acc = 0;
    for (char ch : chunk) acc = acc << 6 | static_cast<uint32_t>(a.find(ch));
    // A chunk of fewer than four characters is moved up to fill 24 bits, so the byte shifts below
    // hold for it too; it yields one byte less than its characters.
    acc <<= 6 * (4 - chunk.size());
    for (size_t k = 0; k + 1 < chunk.size(); ++k) sealed.push_back(static_cast<uint8_t>(acc >> (16 - 8 * k)));
  }
  auto plain = c->DecryptBytes(sealed);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "1700000001 a b");
  EXPECT_EQ(token->size(), 56u);  // 14 + 28 = 42 sealed bytes

  std::set<std::string> seen;
  // Clock and payload stand still, so the nonce is the only input that changes between these
  // tokens.
  for (int i = 0; i < 20; ++i) seen.insert(*c->EncryptStringWithTime(std::string_view("same")));
  EXPECT_EQ(seen.size(), 20u) << "every seal draws a fresh nonce";
}

TEST(Cipher, AgeWindow) {
  FakeClock clock;
  clock.Set(1'700'000'000s);
  auto c = Make("s", 3min, clock);
  auto token = c->EncryptStringWithTime(std::string_view("p"));
  ASSERT_THAT(token, IsOk());

  struct Case {
    // Negative values open the token before its issue second. Both limits are exclusive: one
    // nanosecond inside passes, exactly 3min or -5s is refused.
    Duration openAt;  // relative to the issue second
    std::string err;  // empty: accepted
  } cases[] = {
      {0s, ""},
      {3min - 1ns, ""},
      {3min, "invalid data: expired after 3m0s, issued at: 3m0s"},
      {1h + 5s, "invalid data: expired after 3m0s, issued at: 1h0m5s"},
      {-4s, ""},
      {-5s + 1ns, ""},
      {-5s, "invalid data: issued in future, issued at: -5s"},
      {-7s, "invalid data: issued in future, issued at: -7s"},
  };
  for (const auto& tc : cases) {
    // The same token is opened each time and only the clock moves. The figure after "issued at:"
    // in the messages is the age, not a date.
    clock.Set(1'700'000'000s + tc.openAt);
    auto out = c->DecryptStringWithTime(*token);
    if (tc.err.empty()) {
      EXPECT_THAT(out, IsOk()) << tc.openAt.count();
    } else {
      EXPECT_THAT(out, HasErrorText(tc.err)) << tc.openAt.count();
      EXPECT_THAT(out, ErrorIs(ErrInvalidData()));
    }
  }
}

TEST(Cipher, MalformedTokens) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  auto good = *c->EncryptStringWithTime(std::string_view("payload"));
  // Seals any text under the cipher's own key without adding a time. The tag is then valid, so the
  // token gets past authentication and reaches the time parsing under test.
  auto sealedText = [&](std::string_view plain) { return B64(*c->EncryptBytes(AsBytes(plain))); };

  struct Case {
    // An empty err stands for a base64 decode error, not for success. The impossible length leaves
    // one character over: 62 / 4 * 4 - 3 = 57, and a single character cannot hold a byte. The far
    // future and far past cases use the extremes of a 64-bit second, whose age is clamped to the
    // nanosecond range, so only the start of the message is compared.
    std::string name, token, err;
  } cases[] = {
      {"empty", "", "ciphertext block size is too short"},
      {"padding", good + "==", ""},
      {"plus", "+" + good.substr(1), ""},
      {"slash", good.substr(0, 5) + "/" + good.substr(6), ""},
      {"impossible length", good.substr(0, good.size() / 4 * 4 - 3), ""},
      {"27 bytes", B64(Bytes(27)), "ciphertext block size is too short"},
      {"truncated", good.substr(0, good.size() - 4), "ciphertext authentication failed"},
      {"no timestamp", sealedText("1700000000payload"), "invalid data format: no timestamp found"},
      {"bad timestamp", sealedText("17x0 payload"), "parse issued timestamp: parsing \"17x0\": invalid syntax"},
      {"timestamp overflow", sealedText("99999999999999999999 p"),
       "parse issued timestamp: parsing \"99999999999999999999\": value out of range"},
      {"far future", sealedText("9223372036854775807 p"), "invalid data: issued in future, issued at: "},
      {"far past", sealedText("-9223372036854775808 p"), "invalid data: expired after 2m0s, issued at: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = c->DecryptStringWithTime(tc.token);
    ASSERT_FALSE(out.has_value());
    if (tc.err.empty()) {
      EXPECT_THAT(out, HasErrorText(StartsWith("base64 decode \"")));
      EXPECT_THAT(out, HasErrorText(HasSubstr("illegal base64 data at input byte")));
    } else {
      EXPECT_THAT(out, HasErrorText(StartsWith(tc.err)));
    }
  }
  // Index 7 is the "no timestamp" case, so cases added before it shift this number. Its text
  // begins with "invalid data" too, yet it is a separate error that callers testing for
  // ErrInvalidData() do not match.
  EXPECT_FALSE(Is(c->DecryptStringWithTime(cases[7].token).error(), ErrInvalidData()));

  // A bad character deep inside is reported at its own offset.
  std::string late = good;
  late[good.size() - 9] = '*';
  auto bad = c->DecryptStringWithTime(late);
  EXPECT_THAT(bad, HasErrorText(HasSubstr(fmt::format("illegal base64 data at input byte {}", good.size() - 9))));

  // Every byte outside the alphabet, at every position of a long token (so
  // through the eight- and four-character paths and the careful loop), is reported at its
  // own offset.
  auto longToken = c->EncryptStringWithTime(std::string(150, 'p'));
  // 11 + 150 + 28 = 189 sealed bytes, which is 252 characters with no partial group at the end.
  ASSERT_THAT(longToken, IsOk());
  // CR and LF are listed with the alphabet because the decoder skips them instead of reporting
  // them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_\r\n";
  for (size_t at = 0; at < longToken->size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      const char outside = static_cast<char>(byte);
      if (alphabet.find(outside) != std::string::npos) continue;
      std::string broken = *longToken;
      broken[at] = outside;
      auto refused = c->DecryptStringWithTime(broken);
      ASSERT_THAT(refused, HasErrorText(HasSubstr(fmt::format("illegal base64 data at input byte {}", at))))
          << "at " << at << " with " << byte;
    }
  }

  // Line breaks inside the text are skipped by the decoder.
  std::string wrapped = good.substr(0, 10) + "\r\n" + good.substr(10);
  auto out = c->DecryptStringWithTime(wrapped);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "payload");
}

TEST(Cipher, TokenSizeLimitComesBeforeDecoding) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  std::string atLimit(4096, '!');  // not base64: only the decoder can refuse it
  auto out = c->DecryptStringWithTime(atLimit);
  EXPECT_THAT(out, HasErrorText(StartsWith("base64 decode")));

  std::string over(4097, '!');
  // The empty destination shows that the size limit is checked before the buffer length; in the
  // other order this call would answer "short buffer".
  for (const Error& err : {c->DecryptStringWithTime(over).error(), c->DecryptBytesWithTime(AsBytes(over)).error(),
                           *c->DecryptStringWithTimeInto(std::span<uint8_t>(), over).err}) {
    EXPECT_EQ(err.Text(), "invalid data: token too large");
    EXPECT_TRUE(Is(err, ErrInvalidData()));
  }

  // A valid token that fills the limit exactly still opens.
  std::string payload(4096 / 4 * 3 - kOverhead - 11, 'x');
  // The payload is 3072 - 28 - 11 = 3033 bytes, so 3072 bytes are sealed and encode to exactly
  // 4096 characters.
  auto token = c->EncryptStringWithTime(payload);
  ASSERT_THAT(token, IsOk());
  ASSERT_EQ(token->size(), 4096u);
  EXPECT_THAT(c->DecryptStringWithTime(*token), IsOk());
}

TEST(Cipher, DecryptIntoReportsTheLengthItNeeds) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  std::string payload(117, 'z');  // "1700000000 " + 117 bytes = 128: the largest sealed on the stack
  auto token = c->EncryptStringWithTime(payload);
  ASSERT_THAT(token, IsOk());
  ASSERT_EQ(token->size(), 208u);

  uint8_t small[10];
  auto first = c->DecryptStringWithTimeInto(small, *token);
  ASSERT_TRUE(first.err.has_value());
  EXPECT_TRUE(Is(*first.err, ErrShortBuffer()));
  EXPECT_EQ(first.err->Text(), "short buffer");
  // With a short buffer, n carries the length to allocate: 208 characters decode to 156 bytes, tag
  // and nonce included, not just the payload's 117.
  EXPECT_EQ(first.n, 156u);

  std::vector<uint8_t> dst(first.n);
  auto second = c->DecryptStringWithTimeInto(dst, *token);
  ASSERT_FALSE(second.err.has_value()) << second.err->Text();
  EXPECT_EQ(second.n, payload.size());
  // The payload is opened at bytes 23 to 139 and moved to 0 to 116, so 117 to 139 still held its
  // tail until wiped; that is the range counted next.
  EXPECT_EQ(std::string(dst.begin(), dst.begin() + 117), payload);
  // Moving the payload to the front leaves no copy of it behind.
  EXPECT_EQ(std::count(dst.begin() + 117, dst.begin() + 140, 'z'), 0);

  // In place the payload stays behind the nonce and "<seconds> ".
  std::vector<uint8_t> buf(first.n);
  auto inPlace = c->DecryptStringWithTimeInPlace(buf, *token);
  ASSERT_FALSE(inPlace.err.has_value()) << inPlace.err->Text();
  EXPECT_EQ(inPlace.offset, kNonceSize + 11);
  EXPECT_EQ(std::string(buf.begin() + 23, buf.begin() + 140), payload);

  // Refused for its age after opening: no plaintext is left in the buffer.
  clock.Advance(3min);
  // The tag is still valid, so the plaintext is written into buf before the age of three minutes
  // is found to exceed the two allowed.
  auto expired = c->DecryptStringWithTimeInPlace(buf, *token);
  ASSERT_TRUE(expired.err.has_value());
  EXPECT_TRUE(Is(*expired.err, ErrInvalidData()));
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 140, 'z'), 0);

  // A failure after the size check reports no count.
  auto bad = c->DecryptStringWithTimeInto(dst, token->substr(0, 200));
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_EQ(bad.n, 0u);
}

TEST(Cipher, ConcurrentUseOfOneCipher) {
  FakeClock clock;
  auto c = Make("s", 2min, clock);
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // A payload unique to its thread and item makes any mix-up between pooled contexts show as
        // a wrong result.
        std::string payload = fmt::format("thread {} item {}", t, i);
        auto token = c->EncryptStringWithTime(payload);
        auto out = token ? c->DecryptStringWithTime(*token) : Result<std::string>(std::unexpected(token.error()));
        auto sealed = c->EncryptBytes(AsBytes(payload));
        auto opened = c->DecryptBytes(*sealed);
        if (!out || *out != payload || !opened || std::string(opened->begin(), opened->end()) != payload) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all the counting is done before the total is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lantora::crypto
