#include "internal/platform/text/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace lantora::platform::text {

namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kURLAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

// The fast path's tables: the 6-bit value of a character already shifted to
// its place in a 4-character quantum (18, 12, 6, 0 bits), so a quantum is
// four lookups and three ORs; bad characters set bit 31.
using ShiftedTable = std::array<uint32_t, 256>;
constexpr ShiftedTable makeShiftedTable(int shift) {
  ShiftedTable t{};
  for (size_t c = 0; c < 256; ++c) t[c] = kDecode[c] == 0xFF ? 0x80000000u : uint32_t(kDecode[c]) << shift;
  return t;
}
constexpr std::array<ShiftedTable, 4> kShifted = {makeShiftedTable(18), makeShiftedTable(12), makeShiftedTable(6),
                                                  makeShiftedTable(0)};

Error illegalAt(size_t i) { return Errorf("illegal base64 data at input byte {}", i); }

}  // namespace

void Base64EncodeTo(char* dst, const uint8_t* src, size_t n, Base64Encoding enc) {
  const char* alphabet = enc.url ? kURLAlphabet : kStdAlphabet;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    *dst++ = alphabet[v >> 18 & 0x3F];
    *dst++ = alphabet[v >> 12 & 0x3F];
    *dst++ = alphabet[v >> 6 & 0x3F];
    *dst++ = alphabet[v & 0x3F];
  }
  size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = uint32_t(src[i]) << 16;
  if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
  *dst++ = alphabet[v >> 18 & 0x3F];
  *dst++ = alphabet[v >> 12 & 0x3F];
  if (rest == 2) *dst++ = alphabet[v >> 6 & 0x3F];
  if (enc.padding) {
    *dst++ = '=';
    if (rest == 1) *dst++ = '=';
  }
}

std::string Base64Encode(std::string_view bytes, Base64Encoding enc) {
  std::string out;
  const size_t len = Base64EncodedLen(bytes.size(), enc);
  // The callback returns len, not its second argument: libstdc++ 12 passes
  // the grown capacity there.
  out.resize_and_overwrite(len, [&](char* p, size_t) {
    Base64EncodeTo(p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), enc);
    return len;
  });
  return out;
}

Result<size_t> Base64URLDecodeTo(uint8_t* dst, std::string_view src, Base64Check check) {
  size_t out = 0;
  size_t i = 0;
  // Fast paths over whole quanta (8 characters at a time, then 4); line
  // breaks and bad characters (0xFF in the table) leave them for the careful
  // loop below. Eight characters give six bytes, written with one eight-byte
  // store while at least twelve characters remain (so the two extra bytes
  // land inside dst and are overwritten next).
  auto quantum = [&](size_t at) {
    return kShifted[0][static_cast<uint8_t>(src[at])] | kShifted[1][static_cast<uint8_t>(src[at + 1])] |
           kShifted[2][static_cast<uint8_t>(src[at + 2])] | kShifted[3][static_cast<uint8_t>(src[at + 3])];
  };
  for (; i + 12 <= src.size(); i += 8) {
    uint32_t x = quantum(i), y = quantum(i + 4);
    if ((x | y) & 0x80000000u) break;
    uint64_t be = uint64_t(x) << 40 | uint64_t(y) << 16;  // the six bytes first, in memory order
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
    std::memcpy(dst + out, &be, sizeof be);
    out += 6;
  }
  for (; i + 4 <= src.size(); i += 4) {
    uint8_t a = kDecode[static_cast<uint8_t>(src[i])], b = kDecode[static_cast<uint8_t>(src[i + 1])],
            c = kDecode[static_cast<uint8_t>(src[i + 2])], d = kDecode[static_cast<uint8_t>(src[i + 3])];
    if ((a | b | c | d) & 0x80) break;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    dst[out++] = static_cast<uint8_t>(v >> 16);
    dst[out++] = static_cast<uint8_t>(v >> 8);
    dst[out++] = static_cast<uint8_t>(v);
  }
  const bool lenient = check == Base64Check::Lenient;
  uint32_t acc = 0;
  int have = 0;
  size_t lastPos = 0;
  for (; i < src.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(src[i]);
    if (lenient && (c == '\r' || c == '\n')) continue;
    uint8_t v = kDecode[c];
    if (v == 0xFF) return std::unexpected(illegalAt(i));
    acc = acc << 6 | v;
    lastPos = i;
    if (++have == 4) {
      dst[out++] = static_cast<uint8_t>(acc >> 16);
      dst[out++] = static_cast<uint8_t>(acc >> 8);
      dst[out++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // Two characters carry one byte and four spare bits, three carry two bytes
  // and two spare bits.
  switch (have) {
    case 1:
      return std::unexpected(illegalAt(lastPos));
    case 2:
      if (!lenient && (acc & 0xF) != 0) return std::unexpected(illegalAt(lastPos));
      dst[out++] = static_cast<uint8_t>(acc >> 4);
      break;
    case 3:
      if (!lenient && (acc & 0x3) != 0) return std::unexpected(illegalAt(lastPos));
      dst[out++] = static_cast<uint8_t>(acc >> 10);
      dst[out++] = static_cast<uint8_t>(acc >> 2);
      break;
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view src, Base64Check check) {
  std::string out;
  Status failed;
  // The fast path may write two bytes past the decoded length, never past
  // the bound.
  out.resize_and_overwrite(Base64DecodedMaxLen(src.size()), [&](char* p, size_t) {
    auto n = Base64URLDecodeTo(reinterpret_cast<uint8_t*>(p), src, check);
    if (!n) {
      failed = std::unexpected(n.error());
      return size_t{0};
    }
    return *n;
  });
  if (!failed) return std::unexpected(failed.error());
  return out;
}

}  // namespace lantora::platform::text
