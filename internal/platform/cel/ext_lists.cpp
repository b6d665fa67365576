// The lists extension library.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "internal/platform/cel/stdlib_util.h"

namespace lantora::platform::cel {

namespace {
using S = std::span<const Value>;

// Largest list these functions build (lists.range, flatten), so that one
// call cannot exhaust memory.
constexpr int64_t kMaxBuiltList = 1 << 20;

// A single key of another kind, such as a list, a map or null, makes SortedOrder fail for the
// whole list.
bool Sortable(Kind k) {
  switch (k) {
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
    case Kind::Bool:
    case Kind::Duration:
    case Kind::Timestamp:
    case Kind::String:
    case Kind::Bytes:
      return true;
    default:
      return false;
  }
}

// SortedOrder returns the stable order of `keys`, or an error value when the
// keys are not all of one sortable kind.
std::variant<std::vector<size_t>, Value> SortedOrder(const ListImpl& keys) {
  std::vector<Value> k;
  k.reserve(keys.Size());
  for (size_t i = 0; i < keys.Size(); ++i) {
    k.push_back(keys.Get(i));
    // The first key is compared with itself, so only its own kind matters there; later keys must
    // match it exactly. [1, 2u] is an error although both are numbers, and an empty list passes
    // with an empty order.
    if (!Sortable(k.back().kind()) || k.back().kind() != k.front().kind()) {
      return Value::Error("list elements must have the same type");
    }
  }
  std::vector<size_t> order(k.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted instead of values, so the caller can apply the order to a different list.
  // Keys [3, 1, 2] give [1, 2, 0].
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    auto c = Compare(k[a], k[b]);
    return c && *c < 0;
  });
  return order;
}

// depth is the number of nested levels still to open; lists below that are kept as elements. At
// depth 1, [1, [2, [3]]] becomes [1, 2, [3]]. A false return means the size cap was passed and out
// holds a partial result to discard.
bool Flatten(const ListImpl& l, int64_t depth, std::vector<Value>& out) {
  for (size_t i = 0; i < l.Size(); ++i) {
    Value v = l.Get(i);
    if (v.kind() == Kind::List && depth > 0) {
      if (!Flatten(v.ListValue(), depth - 1, out)) return false;
    } else {
      out.push_back(std::move(v));
    }
    // Checked after each element at each level, so out never grows more than one past the cap.
    if (static_cast<int64_t>(out.size()) > kMaxBuiltList) return false;
  }
  return true;
}
}  // namespace

// Versions are cumulative: slice is always registered, version 1 adds flatten, and version 2 adds
// the rest.
void AddListsExtension(Registry& r, int version) {
  Def(r, "slice", "list_slice", {"list(A)", "int", "int"}, "list(A)", true, [](S a) {
    const ListImpl& l = a[0].ListValue();
    int64_t b = a[1].IntValue(), e = a[2].IntValue();
    if (b < 0 || e < 0) return Value::Error(fmt::format("cannot slice({}, {}), negative indexes not supported", b, e));
    if (b > e)
      return Value::Error(
          fmt::format("cannot slice({}, {}), start index must be less than or equal to end index", b, e));
    // Checking the end is enough, since the start is already known not to exceed it. A slice
    // starting and ending at the length is valid and empty.
    if (e > static_cast<int64_t>(l.Size())) {
      return Value::Error(fmt::format("cannot slice({}, {}), list is length {}", b, e, l.Size()));
    }
    std::vector<Value> out;
    for (int64_t i = b; i < e; ++i) out.push_back(l.Get(static_cast<size_t>(i)));
    return Value::List(std::move(out));
  });
  if (version >= 1) {
    auto flatten = [](S a) {
      // One function serves both overloads; without a level it opens one.
      int64_t depth = a.size() > 1 ? a[1].IntValue() : 1;
      if (depth < 0) return Value::Error("level must be non-negative");
      std::vector<Value> out;
      // The level also bounds the recursion, so a huge argument is cut to 1000 before it can use
      // up the stack.
      if (!Flatten(a[0].ListValue(), std::min<int64_t>(depth, 1000), out)) return Value::Error("list too large");
      return Value::List(std::move(out));
    };
    Def(r, "flatten", "list_flatten", {"list(dyn)"}, "list(dyn)", true, flatten);
    Def(r, "flatten", "list_flatten_int", {"list(dyn)", "int"}, "list(dyn)", true, flatten);
  }
  if (version >= 2) {
    Def(r, "distinct", "list_distinct", {"list(A)"}, "list(A)", true, [](S a) {
      const ListImpl& l = a[0].ListValue();
      std::vector<Value> out;
      for (size_t i = 0; i < l.Size(); ++i) {
        Value v = l.Get(i);
        bool seen = false;
        // Compares with each value kept so far, so the first of several equal elements survives
        // and input order is preserved. The work grows with the square of the number of distinct
        // values.
        for (const Value& o : out) {
          if (Equal(o, v)) {
            seen = true;
            break;
          }
        }
        if (!seen) out.push_back(std::move(v));
      }
      return Value::List(std::move(out));
    });
    Def(r, "lists.range", "lists_range", {"int"}, "list(int)", false, [](S a) {
      int64_t n = a[0].IntValue();
      // Only the upper end needs a check: zero or a negative count skips the loop and gives an
      // empty list.
      if (n > kMaxBuiltList) return Value::Error("list too large");
      std::vector<Value> out;
      for (int64_t i = 0; i < n; ++i) out.push_back(Value::Int(i));
      return Value::List(std::move(out));
    });
    Def(r, "reverse", "list_reverse", {"list(A)"}, "list(A)", true, [](S a) {
      const ListImpl& l = a[0].ListValue();
      std::vector<Value> out;
      out.reserve(l.Size());
      // Counts from the size down to 1 and reads i - 1, because an unsigned index could never drop
      // below zero to end the loop.
      for (size_t i = l.Size(); i > 0; --i) out.push_back(l.Get(i - 1));
      return Value::List(std::move(out));
    });
    Def(r, "sort", "list_sort", {"list(A)"}, "list(A)", true, [](S a) {
      const ListImpl& l = a[0].ListValue();
      auto order = SortedOrder(l);
      if (auto* err = std::get_if<Value>(&order)) return *err;
      std::vector<Value> out;
      for (size_t i : std::get<std::vector<size_t>>(order)) out.push_back(l.Get(i));
      return Value::List(std::move(out));
    });
    Def(r, "@sortByAssociatedKeys", "list_sort_by_associated_keys", {"list(A)", "list(B)"}, "list(A)", true, [](S a) {
      const ListImpl& l = a[0].ListValue();
      const ListImpl& keys = a[1].ListValue();
      // Keys belong to elements by position, so a shorter list would be read out of range below.
      if (l.Size() != keys.Size()) return Value::Error("sortBy: keys and list differ in size");
      auto order = SortedOrder(keys);
      if (auto* err = std::get_if<Value>(&order)) return *err;
      std::vector<Value> out;
      // The order comes from the keys but picks from the list: ["a", "b", "c"] with keys [3, 1, 2]
      // gives ["b", "c", "a"].
      for (size_t i : std::get<std::vector<size_t>>(order)) out.push_back(l.Get(i));
      return Value::List(std::move(out));
    });
  }
}

}  // namespace lantora::platform::cel
