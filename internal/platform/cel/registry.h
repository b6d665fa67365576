// Declarations shared by the checker and the planner (internal).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/cel/cel.h"

namespace lantora::platform::cel {

class Registry {
 public:
  std::vector<Variable> variables;
  std::map<std::string, size_t, std::less<>> variableIndex;
  std::map<std::string, std::shared_ptr<const RecordType>, std::less<>> records;
  std::map<std::string, std::vector<std::shared_ptr<const Overload>>, std::less<>> functions;
  int stringsVersion = -1;
  int listsVersion = -1;
  bool twoVarComprehensions = false;

  const std::vector<std::shared_ptr<const Overload>>* Function(std::string_view name) const {
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
  }
  const Variable* FindVariable(std::string_view name) const {
    auto it = variableIndex.find(name);
    return it == variableIndex.end() ? nullptr : &variables[it->second];
  }
  // TypeByName resolves identifiers that name types (int, list, a record).
  std::optional<Type> TypeByName(std::string_view name) const;
  // Add adds an overload, refusing one that overlaps an existing overload.
  Status Add(std::string name, Overload o);
};

// Library set-up (stdlib.cpp, ext_strings.cpp, ext_lists.cpp, ext_comprehensions.cpp).
void AddStandardLibrary(Registry& r);
void AddStringsExtension(Registry& r, int version);
void AddListsExtension(Registry& r, int version);
void AddTwoVarComprehensions(Registry& r);

// MapInsert adds key and value (or, without a value, the entries of the map
// keyOrEntries) to the map, in place when no other value shares it; an error
// value for a key that is present already.
Value MapInsert(Value map, Value keyOrEntries, std::optional<Value> value);

// ArgsMatch reports whether runtime values fit an overload's parameters.
bool ArgsMatch(const Overload& o, std::span<const Value> args);

// Shared helpers for function implementations.
inline Value ErrorValue(std::string msg) { return Value::Error(std::move(msg)); }
Value NoSuchOverload();
std::string FormatDouble(double d);

}  // namespace lantora::platform::cel
