// An evaluator for the Common Expression Language: parse, type-check and
// plan an expression once, then evaluate the immutable program as often as
// needed, from any number of threads.
//
//   cel::Env env;
//   env.AddRecordType(user_type);                       // "app.User"
//   auto user = env.AddVariable("user", cel::Type::Record(user_type));
//   env.EnableStringsExtension();
//   auto ast = env.Compile(R"("admins" in user.groups)");
//   auto program = env.Plan(*ast);
//   auto result = program->Eval(activation);            // Result<Value>
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cel/ast.h"
#include "internal/platform/cel/parser.h"
#include "internal/platform/cel/value.h"
#include "internal/platform/errors/error.h"

namespace lantora::platform::cel {

// A declared variable; its index is the position of its declaration. The
// description is for people (help texts, tools).
struct Variable {
  std::string name;
  Type type;
  size_t index = 0;
  std::string description;
};

// Activation supplies variable values for one evaluation. Resolve is called
// lazily, at most once per evaluation and variable, only when the expression
// reaches the variable. Returning nullopt makes the variable an error value.
class Activation {
 public:
  virtual ~Activation() = default;
  virtual std::optional<Value> Resolve(const Variable& var) const = 0;
  // ResolveName serves names that were not declared (unchecked expressions).
  virtual std::optional<Value> ResolveName(std::string_view /*name*/) const { return std::nullopt; }
};

// MapActivation binds variables by name (tests, tools, unchecked expressions).
class MapActivation : public Activation {
 public:
  void Bind(std::string name, Value v) { values_[std::move(name)] = std::move(v); }
  std::optional<Value> Resolve(const Variable& var) const override { return ResolveName(var.name); }
  std::optional<Value> ResolveName(std::string_view name) const override;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

// A function overload. Parameter types may use the type parameters A, B, K, V
// (Type::Param). Arguments are checked against the parameter kinds before the
// implementation runs, and error arguments never reach it (strict functions).
struct Overload {
  std::string id;
  std::vector<Type> params;  // the receiver first for member overloads
  Type result;
  bool member = false;
  std::function<Value(std::span<const Value>)> impl;
};

struct EvalOptions {
  // Evaluation stops with an error once the cost passes this limit. Every
  // call, comprehension step and selection costs 1; building a list costs one
  // per element, building strings and bytes one per 16 bytes.
  // The default bounds one evaluation to roughly a hundred megabytes and a
  // fraction of a second.
  uint64_t costLimit = 2'000'000;
};

class Registry;

// A parsed and possibly type-checked expression.
class CheckedExpr {
 public:
  const Type& OutputType() const { return outputType_; }
  bool IsChecked() const { return checked_; }
  const Source& GetSource() const { return *source_; }
  const Expr& Root() const { return *root_; }

  // Per-node facts, indexed by expression id.
  struct Reference {
    int variable = -1;                       // declared variable index
    std::vector<const Overload*> overloads;  // candidate overloads of a call
    std::optional<Type> typeValue;           // identifier naming a type
    std::string qualifiedName;               // identifier formed from a selection chain
    bool dropTarget = false;                 // namespaced call: receiver is a name
  };
  const Reference* Ref(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < refs_.size() ? &refs_[id] : nullptr;
  }
  const Type* TypeOf(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < types_.size() && types_[id] ? &*types_[id] : nullptr;
  }

 private:
  friend class Env;
  friend class Checker;
  std::shared_ptr<const Source> source_;
  std::shared_ptr<Expr> root_;
  Type outputType_;
  bool checked_ = false;
  std::vector<Reference> refs_;
  std::vector<std::optional<Type>> types_;
  std::shared_ptr<const Registry> registry_;
};

class Node;

// EvalErrorPosition is the payload of an evaluation error that knows where
// in the source it arose (see ErrorOffset and Program::Describe).
struct EvalErrorPosition {
  int32_t offset = 0;
};

// ErrorOffset finds the source offset that an evaluation error carries,
// also through wrapping errors.
std::optional<int32_t> ErrorOffset(const Error& err);

// An immutable evaluation plan; Eval may run concurrently from many threads.
class Program {
 public:
  // Eval returns the value, or an error whose text is the evaluation error
  // ("division by zero", "no such key: x", ...) and which carries the offset
  // of the expression that raised it (ErrorOffset).
  Result<Value> Eval(const Activation& activation) const;
  // EvalValue keeps errors as values (Kind::Error, with ErrorOffset), for
  // callers that compare error results.
  Value EvalValue(const Activation& activation) const;

  const Source& GetSource() const { return expr_->GetSource(); }
  // Describe renders an error of Eval like a compile error:
  // "ERROR: <input>:L:C: message" with the source line and a caret; an
  // error without a position gives its text alone.
  std::string Describe(const Error& err) const;

 private:
  friend class Env;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const CheckedExpr> expr_;
  size_t slots_ = 0;
  size_t variables_ = 0;
  EvalOptions options_;
};

// Env holds declarations: variables, record types, functions, extension
// libraries and options. Configure it before compiling; programs keep what
// they need, so an Env may be changed or dropped afterwards.
class Env {
 public:
  Env();
  ~Env();
  Env(const Env&);
  Env& operator=(const Env&);

  // AddVariable declares a variable; redeclaring a name is an error.
  Result<Variable> AddVariable(std::string name, Type type, std::string description = {});
  // AddRecordType registers a native record type under its name, so that
  // the name can be used as a type and its fields selected.
  Status AddRecordType(std::shared_ptr<const RecordType> type);
  // AddFunction adds an overload to a (new or standard) function; an
  // overload whose parameters overlap an existing one is an error.
  Status AddFunction(std::string name, Overload overload);
  // The strings extension (charAt, indexOf, join, split, format, ...) and the
  // lists extension (slice, flatten, distinct, range, reverse, sort, sortBy)
  // up to the given library version.
  void EnableStringsExtension(int version = 5);
  void EnableListsExtension(int version = 5);
  // The two-variable comprehension macros: all(k, v, p), exists(k, v, p),
  // existsOne(k, v, p) and transformList, transformMap, transformMapEntry
  // with (k, v, [filter,] transform), binding the index or key and the value
  // of each element of a list or map.
  void EnableTwoVarComprehensions();

  ParseOptions& MutableParseOptions() { return parseOptions_; }
  EvalOptions& MutableEvalOptions() { return evalOptions_; }

  const std::vector<Variable>& Variables() const;
  std::optional<Variable> FindVariable(std::string_view name) const;
  std::shared_ptr<const RecordType> FindRecordType(std::string_view name) const;

  // Parse without checking (names and overloads are resolved when evaluating).
  Result<std::shared_ptr<const CheckedExpr>> ParseOnly(std::string_view text) const;
  // Compile parses and type-checks. Errors read like
  // "ERROR: <input>:1:5: undeclared reference to 'x' (in container '')".
  Result<std::shared_ptr<const CheckedExpr>> Compile(std::string_view text) const;
  // Plan builds the evaluation tree.
  Result<Program> Plan(std::shared_ptr<const CheckedExpr> expr) const;

 private:
  Registry& Mutable();
  std::shared_ptr<Registry> registry_;
  ParseOptions parseOptions_;
  EvalOptions evalOptions_;
};

}  // namespace lantora::platform::cel
