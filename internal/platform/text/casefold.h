// Unicode simple case folding for comparisons that ignore letter case (e-mail
// addresses and the like). Covers the bicameral scripts in common use: Latin,
// Greek, Cyrillic, Armenian, Georgian and the fullwidth Latin letters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantora::platform::text {

// SimpleFold maps a code point to its case-folded form (usually lower case).
int32_t SimpleFold(int32_t r);

// EqualFold reports whether a and b are equal under simple case folding
// (invalid UTF-8 bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lantora::platform::text
