// The two-variable comprehensions: the macros are expanded by the parser;
// transformMap and transformMapEntry build their result with cel.@mapInsert.
#include <fmt/format.h>

#include "internal/platform/cel/stdlib_util.h"

namespace lantora::platform::cel {

namespace {

// The key as the error message shows it: strings without quotes.
std::string KeyText(const Value& k) {
  switch (k.kind()) {
    case Kind::String:
      return std::string(k.StringValue());
    case Kind::Uint:
      return std::to_string(k.UintValue());
    default:
      return k.DebugString();
  }
}

// Doubles are left out, so a key of 1.0 is refused, not converted.
bool ValidKey(const Value& k) {
  Kind kk = k.kind();
  return kk == Kind::String || kk == Kind::Int || kk == Kind::Uint || kk == Kind::Bool;
}

}  // namespace

// With a value this adds one pair; without one it adds the entries of keyOrEntries. Failures come
// back as the result, and a key already present is an error, not an overwrite: adding a:2 to {a:1}
// fails.
Value MapInsert(Value map, Value keyOrEntries, std::optional<Value> value) {
  if (map.kind() != Kind::Map || (!value && keyOrEntries.kind() != Kind::Map)) return NoSuchOverload();
  const auto* entries = dynamic_cast<const EntryMap*>(&map.MapValue());
  // Inserting in place needs an EntryMap with no other holder. A map inserted into itself has two
  // holders, so it is copied too, and the loop below never reads the map it is growing.
  if (entries == nullptr || map.Ref().use_count() != 1) {
    // Shared or foreign: insert into a copy.
    const MapImpl& m = map.MapValue();
    std::vector<std::pair<Value, Value>> copy;
    copy.reserve(m.Size() + 1);
    for (size_t i = 0; i < m.Size(); ++i) copy.emplace_back(m.KeyAt(i), m.ValueAt(i));
    map = Value::Map(std::make_shared<const EntryMap>(std::move(copy)));
    entries = static_cast<const EntryMap*>(&map.MapValue());
  }
  // The map is held by `map` alone here.
  auto* target = const_cast<EntryMap*>(entries);
  auto insert = [&](Value k, Value v) -> std::optional<Value> {
    if (!ValidKey(k)) return Value::Error(fmt::format("unsupported key type: {}", k.RuntimeType().Name()));
    // Taken before the insert, because k has been moved away by the time the message needs it.
    std::string text = KeyText(k);
    if (!target->Insert(std::move(k), std::move(v))) {
      return Value::Error(fmt::format("insert failed: key {} already exists", text));
    }
    return std::nullopt;
  };
  if (value) {
    if (auto err = insert(std::move(keyOrEntries), std::move(*value))) return *err;
    return map;
  }
  const MapImpl& add = keyOrEntries.MapValue();
  for (size_t i = 0; i < add.Size(); ++i) {
    // Stops at the first bad key. Entries already added vanish with the map, which is not returned
    // and has no other holder.
    if (auto err = insert(add.KeyAt(i), add.ValueAt(i))) return *err;
  }
  return map;
}

void AddTwoVarComprehensions(Registry& r) {
  using S = std::span<const Value>;
  Def(r, std::string(kMapInsert), "cel_@mapInsert_map_key_value", {"map(K, V)", "K", "V"}, "map(K, V)", false,
      [](S a) { return MapInsert(a[0], a[1], a[2]); });
  // The missing value is what selects the merge form in MapInsert.
  Def(r, std::string(kMapInsert), "cel_@mapInsert_map_map", {"map(K, V)", "map(K, V)"}, "map(K, V)", false,
      [](S a) { return MapInsert(a[0], a[1], std::nullopt); });
}

}  // namespace lantora::platform::cel
