// The parsed form of a template: a tree of text, actions and control nodes.
// Built once by Parse, annotated with escapers by the context pass, then only
// read by Execute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/htmltemplate/template.h"

namespace lantora::platform::htmltemplate::detail {

enum class Func : uint8_t { Not, And, Or, Eq, Ne, Lt, Le, Gt, Ge, Len, Index };

struct Pipe;

struct Arg {
  enum class Kind : uint8_t { Dot, Field, Root, Literal, Sub, Func };
  Kind kind = Kind::Dot;
  Func func = Func::Not;
  std::vector<std::string> path;  // Field (from dot) and Root (from $)
  Value literal;
  std::unique_ptr<Pipe> sub;
};

// One command: a function with its arguments, or a single operand.
struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  std::vector<Command> cmds;
};

// How an action's value is made safe: an inner step chosen by the language of
// the place (URL, JS, ...) and an outer step for the HTML around it.
enum class Inner : uint8_t { None, URLFilter, URLNormalize, URLQuery, JSValue, JSString, JSRegexp, Refuse, Elide };
enum class Outer : uint8_t { None, HTML, HTMLUnquoted };

struct Node {
  enum class Kind : uint8_t { Text, Action, If, With, Range };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;  // Text: the literal; others: the action's source, for messages
  Pipe pipe;
  std::vector<Node> body;
  std::vector<Node> else_body;
  Inner inner = Inner::None;
  Outer outer = Outer::HTML;
};

using NodeList = std::vector<Node>;

// Parses the template syntax. Errors read "template: NAME:LINE: ...".
Result<NodeList> ParseTree(std::string_view name, std::string_view text);

// Walks the tree with an HTML tokenizer and sets every action's escapers;
// fails for actions in places that cannot be escaped and for branches that
// end in different contexts.
Status AnnotateContexts(std::string_view name, NodeList& tree, int last_line);

// The deepest nesting of control actions and parentheses Parse accepts.
inline constexpr int kMaxDepth = 100;

}  // namespace lantora::platform::htmltemplate::detail
