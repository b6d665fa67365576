// A small reader of the protocol buffer text format, enough for test data
// files: messages, scalars, strings with escapes, lists, comments.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::platform::cel::conformance {

struct TextNode {
  std::string name;
  bool isMessage = false;
  std::string scalar;   // decoded string, number or identifier text
  bool quoted = false;  // scalar was a string literal
  std::vector<TextNode> children;

  // First child with this name, or nullptr.
  const TextNode* Child(std::string_view n) const;
  std::vector<const TextNode*> Children(std::string_view n) const;
};

// ParseText reads a whole document into a root message node.
Result<TextNode> ParseText(std::string_view text);

}  // namespace lantora::platform::cel::conformance
