// Sealing of what the daemons keep in Redis.
#pragma once

#include <string>
#include <string_view>

#include "internal/crypto/cipher.h"
#include "internal/platform/errors/error.h"

namespace lantora::cluster {

Result<std::string> Seal(const crypto::Cipher& cipher, std::string_view plain);
Result<std::string> Open(const crypto::Cipher& cipher, std::string_view sealed);

}  // namespace lantora::cluster
