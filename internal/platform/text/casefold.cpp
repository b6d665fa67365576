/*
 * Folds ASCII letters by arithmetic and other code points by binary search in a sorted table.
 * EqualFold builds on this: it walks two UTF-8 strings in step and compares them rune by rune.
 */
#include "internal/platform/text/casefold.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "internal/platform/text/quote.h"

namespace lantora::platform::text {

namespace {

struct Fold {
  int32_t from;
  int32_t to;
};

// Must stay sorted by from, ascending: SimpleFold finds entries with lower_bound and would miss
// one out of order.
constexpr Fold kFolds[] = {
#include "internal/platform/text/casefold_table.inc"
};

}  // namespace

std::span<const std::pair<int32_t, int32_t>> SimpleFoldTable() {
  static const std::vector<std::pair<int32_t, int32_t>> table = [] {
    std::vector<std::pair<int32_t, int32_t>> t;
    for (const Fold& f : kFolds) t.emplace_back(f.from, f.to);
    return t;
  }();
  return table;
}

int32_t SimpleFold(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const Fold* end = std::end(kFolds);
  const Fold* it = std::lower_bound(std::begin(kFolds), end, r, [](const Fold& f, int32_t v) { return f.from < v; });
  return it != end && it->from == r ? it->to : r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 1, nb = 1;
    int32_t ra = DecodeRune(a, i, na);
    int32_t rb = DecodeRune(b, j, nb);
    // A negative rune has no fold, so it matches only another of the same value with the same
    // byte.
    if (ra < 0 || rb < 0) {
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) {
      return false;
    }
    // Separate indexes, as runes that fold alike may differ in encoded length.
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace lantora::platform::text
