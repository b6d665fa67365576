/*
 * Turns address and prefix text into bytes and back, and tests whether an address lies in a
 * prefix. ParseAddr leaves the reading to inet_pton and stores the result through From4 or From16,
 * while FormatTo picks one of two writers by the is4_ flag. ParsePrefix builds on ParseAddr and
 * stores IPv4-mapped networks as plain IPv4. Contains depends on that, because it unmaps the
 * address it is given but not the prefix's own.
 */
#include "internal/platform/net/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "internal/platform/text/quote.h"

namespace lantora::platform::net {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest text inet_pton reads: six groups and a dotted quad.
constexpr size_t kMaxParsedText = 45;

// Writes no terminating NUL and returns the position after the last character; callers take the
// length from it.
char* writeDotted(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so inner zeros survive: 105 writes 1, 0, 5, while 7
    // skips both this and the hundreds.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return p;
}

char* writeIPv6(char* p, const uint8_t* b) {
  if (std::memcmp(b, kMappedPrefix, 12) == 0) {
    std::memcpy(p, "::ffff:", 7);
    return writeDotted(p + 7, b + 12);
  }
  uint16_t g[8];
  // Joins the bytes high one first, so the groups come out the same on hosts of either byte order.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For 2001:db8:0:0:1:0:0:1 the runs start
    // at groups 2 and 5, both of length 2, and group 2 wins.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  // A single zero group is written as 0, not shortened to "::".
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  char* start = p;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // One less than the run, because the loop's own ++i takes the last step.
      i += bestLen - 1;
      continue;
    }
    // No colon goes before the first group or right after "::". Testing p against start first
    // keeps p[-1] from reading before the buffer.
    if (p != start && p[-1] != ':') *p++ = ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = g[i] >> shift & 0xF;
      // Skips leading zeros, but never the last digit: 0x0db8 gives db8, and a zero group still
      // gives 0.
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      *p++ = kHex[d];
    }
  }
  return p;
}

}  // namespace

Addr Addr::From4(std::span<const uint8_t, 4> bytes) {
  Addr a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.is4_ = true;
  return a;
}

Addr Addr::From16(std::span<const uint8_t, 16> bytes) {
  Addr a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

bool Addr::Is4In6() const { return !is4_ && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0; }

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(std::span<const uint8_t, 4>(bytes_.data() + 12, 4));
}

size_t Addr::FormatTo(char* out) const {
  char* end = is4_ ? writeDotted(out, bytes_.data()) : writeIPv6(out, bytes_.data());
  return static_cast<size_t>(end - out);
}

std::string Addr::String() const {
  char buf[kMaxTextSize];
  // The buffer holds no NUL, so the length has to be passed along.
  return std::string(buf, FormatTo(buf));
}

Result<Addr> ParseAddr(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text must not end it early.
  if (text.empty() || text.size() > kMaxParsedText || text.find('\0') != std::string_view::npos) {
    return Fail("{} is not an IP address", text::Quote(text));
  }
  // One byte more than the longest accepted text, for the terminator inet_pton needs.
  char buf[kMaxParsedText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1) return Addr::From4(std::span<const uint8_t, 4>(bytes, 4));
  if (inet_pton(AF_INET6, buf, bytes) == 1) return Addr::From16(bytes);
  return Fail("{} is not an IP address", text::Quote(text));
}

bool Prefix::Contains(const Addr& a) const {
  Addr u = a.Unmap();
  if (u.Is4() != addr.Is4()) return false;
  std::span<const uint8_t> want = addr.Bytes(), have = u.Bytes();
  // Expects bits between 0 and the address's bit length, as ParsePrefix ensures. For /20, two
  // whole bytes are compared and rest is 4, which gives the mask 0xF0 for the third. With /32 or
  // /128 rest is 0, so no byte past the end is read.
  int full = bits / 8;
  if (!std::equal(want.begin(), want.begin() + full, have.begin())) return false;
  if (int rest = bits % 8; rest != 0) {
    auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((want[full] & mask) != (have[full] & mask)) return false;
  }
  return true;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail("no \"/\" and prefix length");
  std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) {
    return Fail("a prefix cannot hold an IPv6 zone");
  }
  auto addr = ParseAddr(addrText);
  if (!addr) return std::unexpected(addr.error());
  // At most three digits keeps the value below 1000, so the sum below cannot overflow. A lone 0
  // passes, while 08 is refused.
  bool digits = !bitsText.empty() && bitsText.size() <= 3 && (bitsText.size() == 1 || bitsText[0] != '0') &&
                std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Fail("bad prefix length {}", text::Quote(bitsText));
  int bits = 0;
  for (char c : bitsText) bits = bits * 10 + (c - '0');
  if (bits > addr->BitLen()) {
    return Fail("prefix length {} is more than the {} bits of the address", bits, addr->BitLen());
  }
  // Runs after the range check, so bits is at most 128 and the result lies between 0 and 32: /104
  // becomes /8, and /96 becomes /0.
  if (addr->Is4In6()) {
    if (bits < 96) return Fail("an IPv4-mapped prefix needs at least 96 bits");
    return Prefix{.addr = addr->Unmap(), .bits = bits - 96};
  }
  return Prefix{.addr = *addr, .bits = bits};
}

}  // namespace lantora::platform::net
