// Base64 (RFC 4648) for every package: tokens, cookies and JOSE parts in the
// unpadded URL-safe form, HTTP basic credentials and OpenVPN directives in the
// padded standard form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::text {

struct Base64Encoding {
  bool url = true;       // "-" and "_" (section 5) in place of "+" and "/"
  bool padding = false;  // "=" up to a multiple of four characters
};
inline constexpr Base64Encoding kRawURLBase64{.url = true, .padding = false};
inline constexpr Base64Encoding kStdBase64{.url = false, .padding = true};

constexpr size_t Base64EncodedLen(size_t n, Base64Encoding enc = kRawURLBase64) {
  return enc.padding ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}
// Writes exactly Base64EncodedLen(n, enc) characters to dst.
void Base64EncodeTo(char* dst, const uint8_t* src, size_t n, Base64Encoding enc = kRawURLBase64);
std::string Base64Encode(std::string_view bytes, Base64Encoding enc = kRawURLBase64);

// What the daemon reads is the unpadded URL-safe form only ("=", "+" and "/"
// fail). Strict takes every byte string in exactly one encoding: no line
// breaks, and the unused low bits of the last character must be zero.
// Lenient skips CR and LF and ignores those bits (the timed tokens' rule).
enum class Base64Check { Strict, Lenient };

// An upper bound of the bytes decoded from n characters.
constexpr size_t Base64DecodedMaxLen(size_t n) { return 3 * (n / 4) + (6 * (n % 4)) / 8; }
// Decodes src into dst (room for Base64DecodedMaxLen(src.size()) bytes) and
// returns the number of bytes; fails with "illegal base64 data at input byte
// %d".
Result<size_t> Base64URLDecodeTo(uint8_t* dst, std::string_view src, Base64Check check);
Result<std::string> Base64URLDecode(std::string_view src, Base64Check check = Base64Check::Strict);

}  // namespace lantora::platform::text
