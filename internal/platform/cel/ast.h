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

enum class ExprKind : uint8_t { kConst, kIdent, kSelect, kCall, kList, kMap, kStruct, kComprehension };

struct Expr {
  int64_t id = 0;
  int32_t offset = 0;  // byte offset in the source
  ExprKind kind = ExprKind::kConst;

  Value constant;                           // kConst
  std::string name;                         // kIdent name, kSelect field, kCall function, kStruct type name
  bool test_only = false;                   // kSelect inside has()
  std::unique_ptr<Expr> target;             // kSelect operand, kCall receiver (may be null)
  std::vector<std::unique_ptr<Expr>> args;  // kCall arguments, kList elements

  struct Entry {
    std::string field;          // kStruct
    std::unique_ptr<Expr> key;  // kMap
    std::unique_ptr<Expr> value;
    int32_t offset = 0;
  };
  std::vector<Entry> entries;  // kMap, kStruct

  // kComprehension
  std::string iter_var;
  std::string accu_var;
  std::unique_ptr<Expr> iter_range, accu_init, loop_cond, loop_step, result;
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

}  // namespace lantora::platform::cel
