// Group lookup in the system's group database.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::utils {

// LookupGroup takes a decimal number as the group id itself and looks any
// other text up as a group name.
Result<gid_t> LookupGroup(std::string_view group);

}  // namespace lantora::utils
