#include "internal/state/state.h"

#include <gtest/gtest.h>

#include "internal/state/codec.h"
#include "test/support/matchers/matchers.h"

namespace lantora::state {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Encode(const State& st) {
  EncodedState buf;
  encodeState(st, buf);
  auto v = buf.view();
  return Bytes(v.begin(), v.end());
}

// Views let a part hold NUL bytes through an explicit length. Separate parts also end a hex
// escape: in one literal, \x14 followed by abcde would be read as a single escape.
Bytes Concat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CID 300 is a base-128 varint, low group first: 300 & 0x7F is 0x2C, with the continuation bit
// 0xAC, then 300 >> 7 is 2. Unset fields add neither a flag nor a length byte.
TEST(StateCodec, MinimalStateLayout) {
  State st;
  st.Client.CID = 300;
  st.Client.KID = 1;
  EXPECT_EQ(Encode(st), (Bytes{2, 0x00, '0', 0xAC, 0x02, 0x01}));
  State out;
  // Filled beforehand to show that a successful decode replaces the whole State, fields absent
  // from the payload included.
  out.Nonce = "left over";
  ASSERT_TRUE(decodeState(Encode(st), out));
  EXPECT_EQ(out, st);
}

TEST(StateCodec, FullStateRoundTrip) {
  State st{"192.0.2.1", "51234", "Authenticated", "n0nce", ClientIdentifier{"sess-1", "client one", UINT64_MAX, 2, 5}};
  Bytes enc = Encode(st);
  EXPECT_EQ(enc[1], kFlagSessionID | kFlagCommonName | kFlagIPv4 | kFlagIPPort | kFlagUsernameDefined | kFlagNonce);
  EXPECT_EQ(enc[2], '3');
  // CID 2^64-1 takes ten varint bytes.
  EXPECT_EQ(Bytes(enc.begin() + 3, enc.begin() + 13),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  State out;
  ASSERT_TRUE(decodeState(enc, out));
  st.Client.UsernameIsDefined = 1;  // only zero / non-zero survives
  EXPECT_EQ(out, st);
}

TEST(StateCodec, SessionStates) {
  for (std::string_view name :
       {"Empty", "Initial", "Authenticated", "Expired", "Invalid", "AuthenticatedEmptyUser", "ExpiredEmptyUser"}) {
    State st;
    st.SessionState = std::string(name);
    State out;
    ASSERT_TRUE(decodeState(Encode(st), out));
    EXPECT_EQ(out.SessionState, name);
  }
  // An unknown name is written as '0', the digit also used for an empty name, so it comes back
  // empty instead of failing. "Empty" is a real name and survives the round trip.
  State unknown;
  unknown.SessionState = "Bogus";
  EXPECT_EQ(Encode(unknown)[2], '0');
  State out;
  ASSERT_TRUE(decodeState(Encode(unknown), out));
  EXPECT_EQ(out.SessionState, "");
  ASSERT_TRUE(decodeState(Bytes{2, 0, '9', 0, 0}, out));
  EXPECT_EQ(out.SessionState, "");
}

TEST(StateCodec, AddressFormsRoundTripExactly) {
  // Binary form is expected only where printing the bytes gives back the same text. 2001:DB8::1
  // would return in lower case, so it stays text: 11 characters plus a length byte, 12 in all.
  struct Case {
    std::string addr;
    uint8_t flag;
    size_t bytes;  // encoded size of the address field
  } cases[] = {
      {"192.0.2.1", kFlagIPv4, 4},
      {"2001:db8::1", kFlagIPv6, 16},
      {"2001:DB8::1", kFlagIPText, 12},
      {"2001:db8:0:0:0:0:0:1", kFlagIPText, 21},
      {"2001:db8:0:1:1:1:1:1", kFlagIPv6, 16},  // a single zero group is not compressed
      {"::ffff:192.0.2.1", kFlagIPv6, 16},
      {"::", kFlagIPv6, 16},
      {"fe80::1%eth0", kFlagIPText, 13},
      {"192.000.2.1", kFlagIPText, 12},
      {"vpn.example.com", kFlagIPText, 16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    State st;
    st.IPAddr = tc.addr;
    Bytes enc = Encode(st);
    EXPECT_EQ(enc[1], tc.flag);
    // The 5 covers version, flags, session state, and one byte each for CID and KID, which are
    // both 0.
    EXPECT_EQ(enc.size(), 5 + tc.bytes);
    State out;
    ASSERT_TRUE(decodeState(enc, out));
    EXPECT_EQ(out.IPAddr, tc.addr);
  }

  // Raw bytes from elsewhere are printed canonically.
  struct Raw {
    Bytes addr;
    std::string text;
  } raws[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
  };
  // The first row prints in hex, not dotted form. The second has two zero runs of equal length,
  // and the first of them is shortened.
  for (const auto& raw : raws) {
    Bytes enc{2, kFlagIPv6, '0', 0, 0};
    enc.insert(enc.end(), raw.addr.begin(), raw.addr.end());
    State out;
    ASSERT_TRUE(decodeState(enc, out));
    EXPECT_EQ(out.IPAddr, raw.text);
  }
}

TEST(StateCodec, DecodeErrors) {
  Bytes tenthByteTwo = {2, 0, '0', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0};
  Bytes elevenBytes = {2, 0, '0', 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0};
  struct Case {
    std::string name;
    Bytes payload;
    std::string err;
  } cases[] = {
      {"two bytes", {2, 0}, "state is too short: 2 bytes"},
      {"empty", {}, "state is too short: 0 bytes"},
      {"version 1", {1, 0, '0', 0, 0}, "unsupported state version: 1"},
      {"CID missing", {2, 0, '0'}, "read CID: invalid uvarint"},
      {"CID cut", {2, 0, '0', 0x80}, "read CID: invalid uvarint"},
      {"CID tenth byte 2", tenthByteTwo, "read CID: invalid uvarint"},
      {"CID eleven bytes", elevenBytes, "read CID: invalid uvarint"},
      {"KID missing", {2, 0, '0', 0}, "read KID: invalid uvarint"},
      {"common name too long", Concat({std::string_view("\x02\x02\x30\x00\x00\x14", 6), "abcde"}),
       "read CommonName: string length 20 exceeds remaining data 5"},
      {"session id length cut", {2, kFlagSessionID, '0', 0, 0, 0x80}, "read SessionID: invalid uvarint"},
      {"huge length",
       {2, kFlagNonce, '0', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "read Nonce: string length 18446744073709551615 exceeds remaining data 0"},
      {"port", {2, kFlagIPPort, '0', 0, 0, 3, '1'}, "read IPPort: string length 3 exceeds remaining data 1"},
      {"ipv4 short", {2, kFlagIPv4, '0', 0, 0, 192, 0, 2}, "read IPAddr: ipv4 length exceeds remaining data 3"},
      {"ipv6 short", {2, kFlagIPv6, '0', 0, 0, 1}, "read IPAddr: ipv6 length exceeds remaining data 1"},
      {"text address short",
       {2, kFlagIPText, '0', 0, 0, 9, 'a'},
       "read IPAddr: string length 9 exceeds remaining data 1"},
      {"trailing", {2, 0, '0', 0, 0, 7}, "unexpected trailing state data: 1 bytes"},
      {"flags without bytes",
       {2, kFlagIPv4 | kFlagIPv6, '0', 0, 0, 1, 2, 3, 4, 5},
       "unexpected trailing state data: 1 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    State out;
    out.Nonce = "untouched";
    auto st = decodeState(tc.payload, out);
    EXPECT_THAT(st, HasErrorText(tc.err));
    EXPECT_EQ(out.Nonce, "untouched");
  }
  // Over-long encodings of small values are accepted.
  State out;
  ASSERT_TRUE(decodeState(Bytes{2, 0, '0', 0x85, 0x80, 0x00, 0x01}, out));
  EXPECT_EQ(out.Client.CID, 5u);
  EXPECT_EQ(out.Client.KID, 1u);
}

// The returned function points to this object, so a Clock must outlive the cipher using it; each
// test declares it first. The start, 1.7e18 ns, still fits in int64_t.
struct Clock {
  std::atomic<int64_t> ns{1'700'000'000LL * 1'000'000'000};
  crypto::NowFunc Func() {
    return [this] { return crypto::WallClock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
};

TEST(State, EncryptDecrypt) {
  Clock clock;
  auto cipher = *crypto::Cipher::NewWithMaxAge("secret", 3min, clock.Func());
  State st{"2001:db8::7", "1194", "Initial", "abcdefghijklmnopqrstuv", ClientIdentifier{"", "alice", 42, 0, 1}};
  auto token = Encrypt(cipher.get(), st);
  ASSERT_THAT(token, IsOk());
  State out;
  ASSERT_TRUE(Decrypt(cipher.get(), *token, out));
  EXPECT_EQ(out, st);

  // A state too large for the stack buffer takes the second pass.
  st.Client.CommonName = std::string(400, 'c');
  token = Encrypt(cipher.get(), st);
  ASSERT_THAT(token, IsOk());
  ASSERT_TRUE(Decrypt(cipher.get(), *token, out));
  EXPECT_EQ(out, st);

  // The time it was sealed comes back to the second, a minute later too.
  const auto sealedAt = std::chrono::system_clock::time_point(std::chrono::nanoseconds(clock.ns));
  clock.ns += std::chrono::nanoseconds(1min).count();
  std::chrono::system_clock::time_point issued;
  ASSERT_TRUE(Decrypt(cipher.get(), *token, out, &issued));
  EXPECT_EQ(out, st);
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(sealedAt), issued);
}

TEST(State, FailuresLeaveTheStateEmpty) {
  Clock clock;
  auto cipher = *crypto::Cipher::NewWithMaxAge("secret", 3min, clock.Func());
  auto other = *crypto::Cipher::NewWithMaxAge("another", 3min, clock.Func());
  State st{"192.0.2.1", "1194", "Initial", "", ClientIdentifier{"s", "alice", 1, 2, 0}};
  std::string token = *Encrypt(cipher.get(), st);
  std::string notAState = *cipher->EncryptStringWithTime(std::string_view("\x01\x00\x30\x00\x00", 5));

  EXPECT_THAT(Encrypt(nullptr, st), HasErrorText("cipher is required"));

  State out = st;
  clock.ns += std::chrono::nanoseconds(3min).count();
  auto expired = Decrypt(cipher.get(), token, out);
  clock.ns -= std::chrono::nanoseconds(3min).count();
  struct Case {
    std::string name;
    Status got;
    std::string err;
  } cases[] = {
      {"no cipher", Decrypt(nullptr, token, out = st), "cipher is required"},
      {"expired", expired, "decrypt state: invalid data: expired after 3m0s, issued at: 3m0s"},
      {"other key", Decrypt(other.get(), token, out = st), "decrypt state: ciphertext authentication failed"},
      {"too large", Decrypt(cipher.get(), std::string(5000, 'A'), out = st),
       "decrypt state: invalid data: token too large"},
      {"bad base64", Decrypt(cipher.get(), "a=", out = st), "decrypt state: base64 decode \"a=\": "},
      {"not a state", Decrypt(cipher.get(), notAState, out = st), "decode state: unsupported state version: 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(tc.got, HasErrorText(StartsWith(tc.err)));
  }
  // Each call above ran with `out` filled in; a failure must clear it.
  out = st;
  ASSERT_FALSE(Decrypt(other.get(), token, out));
  EXPECT_EQ(out, State{});
  out = st;
  ASSERT_FALSE(Decrypt(cipher.get(), notAState, out));
  EXPECT_EQ(out, State{});
  EXPECT_THAT(expired, ErrorIs(crypto::ErrInvalidData()));
}

}  // namespace
}  // namespace lantora::state
