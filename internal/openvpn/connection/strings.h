// Small text helpers shared by the management client's parsers.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::openvpn::connection {

// ParseUint64 reads a decimal unsigned 64-bit number; nothing else may follow.
Result<uint64_t> ParseUint64(std::string_view s);

}  // namespace lantora::openvpn::connection
