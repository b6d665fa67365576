/*
 * Compares UTF-8 strings without regard to letter case, one code point at a time. EqualFold
 * decodes both strings in step and calls SimpleFold when two code points differ. SimpleFold is a
 * chain of range tests, and a code point that no test covers folds to itself.
 */
#include "internal/platform/text/casefold.h"

#include "internal/platform/text/quote.h"

namespace lantora::platform::text {

int32_t SimpleFold(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1: À-Þ except ×.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0xB5) return 0x3BC;  // micro sign folds to Greek mu
  // Latin Extended-A: mostly even/odd pairs.
  if (r >= 0x100 && r <= 0x137) return r | 1;
  // Capitals are odd in this stretch, so r | 1 would not work: 0x141 becomes 0x142, and 0x142
  // stays.
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  if (r == 0x17F) return 's';
  // Greek.
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  // Cyrillic.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x460 && r <= 0x481) return r | 1;
  if (r >= 0x48A && r <= 0x4BF) return r | 1;
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
  if (r >= 0x4D0 && r <= 0x52F) return r | 1;
  // Armenian.
  if (r >= 0x531 && r <= 0x556) return r + 48;
  // Georgian.
  if (r >= 0x10A0 && r <= 0x10C5) return r + 7264;
  // Latin Extended Additional and Greek Extended pairs.
  if (r >= 0x1E00 && r <= 0x1E95) return r | 1;
  if (r >= 0x1EA0 && r <= 0x1EFF) return r | 1;
  // Fullwidth Latin.
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each string has its own position, because matching letters may differ in byte length: U+017F
  // takes two bytes and matches the one-byte "s". Unequal sizes therefore do not rule out a match.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 1, nb = 1;
    int32_t ra = DecodeRune(a, i, na);
    int32_t rb = DecodeRune(b, j, nb);
    if (ra < 0 || rb < 0) {
      // Once either side is negative, folding is skipped and both the results and the raw bytes
      // must agree.
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  // Both strings must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace lantora::platform::text
