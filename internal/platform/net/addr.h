// IP addresses and address prefixes as they come from outside (the browser's
// address, X-Forwarded-For hops, configured proxy networks): one parser and
// one canonical text form for every package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::net {

// Addr: an IPv4 or IPv6 address without zone. An IPv4-mapped IPv6 address
// (::ffff:192.0.2.1) stays IPv6 until Unmap.
class Addr {
 public:
  // The longest canonical text: eight groups of four hex digits, seven colons.
  static constexpr size_t kMaxTextSize = 39;

  Addr() = default;  // the IPv6 address ::
  static Addr From4(std::span<const uint8_t, 4> bytes);
  static Addr From16(std::span<const uint8_t, 16> bytes);

  bool Is4() const { return is4_; }
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address stands for; any other unchanged.
  Addr Unmap() const;
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const uint8_t> Bytes() const { return std::span(bytes_).first(is4_ ? 4 : 16); }
  int BitLen() const { return is4_ ? 32 : 128; }

  // RFC 5952: dotted quad; lower-case hex without leading zeros, the longest
  // run of two or more zero groups (the first of equal runs) as "::", an
  // IPv4-mapped address as ::ffff: and the dotted quad.
  std::string String() const;
  // Writes String() to out (room for kMaxTextSize) and returns its length.
  size_t FormatTo(char* out) const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
};

// ParseAddr reads a dotted quad (no leading zeros) or an IPv6 address; zones
// ("%eth0") and anything else fail.
Result<Addr> ParseAddr(std::string_view text);

// Prefix: a network in CIDR notation. Host bits may be set; Contains ignores
// them.
struct Prefix {
  Addr addr;
  int bits = 0;

  // Whether a lies in the network; an IPv4-mapped address counts as the IPv4
  // address it maps.
  bool Contains(const Addr& a) const;
};

// ParsePrefix reads address "/" length (decimal, no leading zeros, at most the
// address's bit length). An IPv4-mapped prefix (::ffff:10.0.0.0/104) is the
// IPv4 prefix with 96 bits less (10.0.0.0/8); one shorter than 96 bits would
// reach beyond the mapped range and fails.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace lantora::platform::net
