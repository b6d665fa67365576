// Syntax tree of a parsed expression. Operators are calls of specially named
// functions ("_+_", "_[_]", "_?_:_", "!_", "-_"); macros are expanded into
// comprehensions while parsing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cel/value.h"

namespace lantora::platform::cel {

enum class ExprKind : uint8_t { Const, Ident, Select, Call, List, Map, Struct, Comprehension };

struct Expr {
  int64_t id = 0;
  int32_t offset = 0;  // byte offset in the source
  ExprKind kind = ExprKind::Const;

  Value constant;                           // Const
  std::string name;                         // Ident name, Select field, Call function, Struct type name
  bool testOnly = false;                    // Select inside has()
  std::unique_ptr<Expr> target;             // Select operand, Call receiver (may be null)
  std::vector<std::unique_ptr<Expr>> args;  // Call arguments, List elements

  struct Entry {
    std::string field;          // Struct
    std::unique_ptr<Expr> key;  // Map
    std::unique_ptr<Expr> value;
    int32_t offset = 0;
  };
  std::vector<Entry> entries;  // Map, Struct

  // Comprehension; iterVar2 is empty unless the comprehension binds two
  // variables (index or key, then value).
  std::string iterVar;
  std::string iterVar2;
  std::string accuVar;
  std::unique_ptr<Expr> iterRange, accuInit, loopCond, loopStep, result;
};

// Source keeps the expression text to turn offsets into line:column positions.
class Source {
 public:
  explicit Source(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // Position of a byte offset: 1-based line, 1-based column in code points.
  void Location(int32_t offset, int& line, int& column) const;
  // Describe renders "ERROR: <input>:L:C: message" with the source line and a caret.
  std::string Describe(int32_t offset, std::string_view message) const;

 private:
  std::string text_;
};

inline constexpr std::string_view kAccuVar = "@result";
// transformMap and transformMapEntry build their map with this function:
// (map, key, value) adds one entry, (map, map) adds the entries of the second;
// a key that is already present is an error.
inline constexpr std::string_view kMapInsert = "cel.@mapInsert";

// IsPlainName reports whether a selected field name is an identifier, which
// a name quoted in backticks (`content-type`) need not be. Only such names
// form qualified names of variables and types.
inline bool IsPlainName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace lantora::platform::cel
