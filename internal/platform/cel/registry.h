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
  std::map<std::string, size_t, std::less<>> variable_index;
  std::map<std::string, std::shared_ptr<const RecordType>, std::less<>> records;
  std::map<std::string, std::vector<std::shared_ptr<const Overload>>, std::less<>> functions;
  int strings_version = -1;
  int lists_version = -1;

  const std::vector<std::shared_ptr<const Overload>>* Function(std::string_view name) const {
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
  }
  const Variable* FindVariable(std::string_view name) const {
    auto it = variable_index.find(name);
    return it == variable_index.end() ? nullptr : &variables[it->second];
  }
  // TypeByName resolves identifiers that name types (int, list, a record).
  std::optional<Type> TypeByName(std::string_view name) const;
  // Add adds an overload, refusing one that overlaps an existing overload.
  Status Add(std::string name, Overload o);
};

// Library set-up (stdlib.cpp, ext_strings.cpp, ext_lists.cpp).
void AddStandardLibrary(Registry& r);
void AddStringsExtension(Registry& r, int version);
void AddListsExtension(Registry& r, int version);

// ArgsMatch reports whether runtime values fit an overload's parameters.
bool ArgsMatch(const Overload& o, std::span<const Value> args);

// Shared helpers for function implementations.
inline Value ErrorValue(std::string msg) { return Value::Error(std::move(msg)); }
Value NoSuchOverload();
std::string FormatDouble(double d);

}  // namespace lantora::platform::cel
