// Helpers shared by the function libraries (internal).
#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cel/registry.h"

namespace lantora::platform::cel {

// Def declares an overload from type notation ("list(A)", "map(K, V)");
// a malformed builtin declaration is a programming error and aborts.
void Def(Registry& r, std::string name, std::string id, std::vector<std::string_view> params, std::string_view result,
         bool member, std::function<Value(std::span<const Value>)> impl);
Type ParseDeclType(std::string_view text);

// FormatDoubleGo renders a double as string(double) does: shortest digits,
// exponent form below 1e-4 and from 1e21.
std::string FormatDoubleGo(double d);
bool ValidUtf8(std::string_view s);
int64_t CodePointCount(std::string_view s);

}  // namespace lantora::platform::cel
