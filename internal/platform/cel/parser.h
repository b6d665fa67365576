// Parser of the expression grammar with macro expansion.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/cel/ast.h"
#include "internal/platform/errors/error.h"

namespace lantora::platform::cel {

struct ParseOptions {
  // Longest accepted expression in code points.
  size_t maxExpressionSize = 100000;
  // Deepest accepted nesting of the syntax tree; deeper input is an error,
  // never a stack overflow.
  int maxDepth = 200;
  bool macros = true;
  bool sortByMacro = false;  // lists extension: list.sortBy(x, key)
  // The two-variable macros: all(k, v, p), exists(k, v, p),
  // existsOne(k, v, p), transformList, transformMap, transformMapEntry.
  bool twoVarComprehensions = false;
};

struct ParsedExpr {
  std::shared_ptr<const Source> source;
  std::unique_ptr<Expr> root;
  int64_t maxId = 0;
};

// Parse returns the tree or an error whose text lists every problem found as
// "ERROR: <input>:line:col: message" with the source line and a caret.
Result<ParsedExpr> Parse(std::string_view text, const ParseOptions& options = {});

}  // namespace lantora::platform::cel
