// Type checker and environment.
#include <fmt/format.h>

#include <map>

#include "internal/platform/cel/registry.h"

namespace lantora::platform::cel {

// ---------------------------------------------------------------- registry

std::optional<Type> Registry::TypeByName(std::string_view name) const {
  // A leading dot marks a root-scoped name. Dropping it makes ".int" and "int" find the same type.
  if (name.starts_with(".")) name.remove_prefix(1);
  // The transparent comparator lets find take a string_view without building a std::string for
  // each lookup.
  static const std::map<std::string, Type, std::less<>> builtin = {
      {"int", Type::Int()},
      {"uint", Type::Uint()},
      {"double", Type::Double()},
      {"bool", Type::Bool()},
      {"string", Type::String()},
      {"bytes", Type::Bytes()},
      {"list", Type::List(Type::Dyn())},
      {"map", Type::Map(Type::Dyn(), Type::Dyn())},
      {"null_type", Type::Null()},
      {"type", Type::TypeOf(Type::Dyn())},
      {"google.protobuf.Timestamp", Type::Timestamp()},
      {"google.protobuf.Duration", Type::Duration()},
  };
  // Built-in names are tried first, so they win over a registered record type of the same name.
  if (auto it = builtin.find(name); it != builtin.end()) return it->second;
  if (auto it = records.find(name); it != records.end()) return Type::Record(it->second);
  return std::nullopt;
}

namespace {
// Erased kind of a parameter type for the overlap test.
std::string Erased(const Type& t) {
  // Dyn and type parameters share one mark, so overloads that differ only in those count as the
  // same. A concrete type keeps its own name, so f(int) and f(dyn) may stand side by side.
  switch (t.Kind()) {
    case TypeKind::Dyn:
    case TypeKind::Param:
      return "*";
    case TypeKind::Record:
      return t.Name();
    default:
      return t.Name();
  }
}
}  // namespace

// Ids are compared only among overloads of the same function name. Both failures return before the
// push, so a rejected overload leaves the list as it was.
Status Registry::Add(std::string name, Overload o) {
  auto& list = functions[name];
  for (const auto& existing : list) {
    if (existing->id == o.id) return Fail("overload {} already declared", o.id);
    // A receiver call and a global call, or calls with different argument counts, can't be
    // confused, so such pairs skip the overlap test.
    if (existing->member != o.member || existing->params.size() != o.params.size()) continue;
    bool same = true;
    for (size_t i = 0; i < o.params.size() && same; ++i) {
      same = Erased(existing->params[i]) == Erased(o.params[i]);
    }
    if (same) return Fail("overload {} of {} overlaps with overload {}", o.id, name, existing->id);
  }
  // The overload is held by shared pointer to const because the checker stores plain pointers to
  // it in checked expressions. It must neither move nor change when the list grows.
  list.push_back(std::make_shared<const Overload>(std::move(o)));
  return {};
}

// Matches actual values against parameter types by outermost kind only. A list(int) parameter
// accepts a list of strings, since the elements are not looked at.
bool ArgsMatch(const Overload& o, std::span<const Value> args) {
  if (o.params.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const Type& p = o.params[i];
    Kind k = args[i].kind();
    switch (p.Kind()) {
      // These place no limit on the value. Parameters are not tied to each other either: f(A, A)
      // matches an int and a string here.
      case TypeKind::Dyn:
      case TypeKind::Param:
      case TypeKind::Error:
        break;
      case TypeKind::Null:
        if (k != Kind::Null) return false;
        break;
      case TypeKind::Bool:
        if (k != Kind::Bool) return false;
        break;
      case TypeKind::Int:
        if (k != Kind::Int) return false;
        break;
      case TypeKind::Uint:
        if (k != Kind::Uint) return false;
        break;
      case TypeKind::Double:
        if (k != Kind::Double) return false;
        break;
      case TypeKind::String:
        if (k != Kind::String) return false;
        break;
      case TypeKind::Bytes:
        if (k != Kind::Bytes) return false;
        break;
      case TypeKind::List:
        if (k != Kind::List) return false;
        break;
      case TypeKind::Map:
        if (k != Kind::Map) return false;
        break;
      case TypeKind::Timestamp:
        if (k != Kind::Timestamp) return false;
        break;
      case TypeKind::Duration:
        if (k != Kind::Duration) return false;
        break;
      case TypeKind::Type:
        if (k != Kind::Type) return false;
        break;
      case TypeKind::Record:
        // The kind test must stay first, because RecordValue is read only once the value is known
        // to be a record.
        if (k != Kind::Record || args[i].RecordValue().Type().Name() != p.Name()) return false;
        break;
    }
  }
  return true;
}

Value NoSuchOverload() { return Value::Error("no such overload"); }

// ---------------------------------------------------------------- name pre-pass

namespace {
// True for a plain chain such as a.b.c that starts at an identifier. A presence test or a field
// name that isn't plain breaks the chain.
bool IsQualified(const Expr& e) {
  if (e.kind == ExprKind::Ident) return true;
  return e.kind == ExprKind::Select && !e.testOnly && IsPlainName(e.name) && IsQualified(*e.target);
}
// Call this and FirstSegment only after IsQualified has returned true: both follow target without
// a null check.
std::string QualifiedName(const Expr& e) {
  if (e.kind == ExprKind::Ident) return e.name;
  return QualifiedName(*e.target) + "." + e.name;
}
std::string FirstSegment(const Expr& e) {
  if (e.kind == ExprKind::Ident) return e.name;
  return FirstSegment(*e.target);
}

// ResolveNames rewrites selection chains that name a declared variable or a
// type ("a.b.c" declared as one name) into identifiers, and receiver calls on
// a name that form a namespaced function ("strings.quote(x)") into global calls.
// Comprehension variables shadow declarations.
void ResolveNames(Expr& e, const Registry& reg, std::vector<std::string>& locals) {
  auto is_local = [&](const std::string& n) {
    for (const auto& l : locals) {
      if (l == n) return true;
    }
    return false;
  };
  switch (e.kind) {
    case ExprKind::Select:
      // If the chain starts with a comprehension variable it stays a field selection, so x.name
      // inside a loop over x never turns into a declared "x.name".
      if (IsQualified(e) && !is_local(FirstSegment(e))) {
        std::string q = QualifiedName(e);
        std::string_view root = q;
        bool root_scoped = root.starts_with(".");
        if (root_scoped) root.remove_prefix(1);
        // The outermost selection is tested before its target, so the longest declared name wins:
        // with both "a.b" and "a.b.c" declared, a.b.c becomes one identifier rather than field c
        // of a.b.
        if (reg.FindVariable(root) || (root.find('.') != std::string_view::npos && reg.TypeByName(root))) {
          e.kind = ExprKind::Ident;
          // The leading dot is kept so that CheckIdent still skips local variables for this name.
          // The node also keeps its id, which indexes the checker's tables.
          e.name = q;
          e.target.reset();
          return;
        }
      }
      // The full chain is not a declared name, so try the shorter one: after a.b.c comes a.b, and
      // c stays a field.
      ResolveNames(*e.target, reg, locals);
      return;
    case ExprKind::Call:
      if (e.target && IsQualified(*e.target) && !is_local(FirstSegment(*e.target))) {
        std::string q = QualifiedName(*e.target);
        std::string fn = q + "." + e.name;
        std::string_view plain = fn;
        if (plain.starts_with(".")) plain.remove_prefix(1);
        // A declared variable takes precedence over a namespace. If "strings" is a variable,
        // strings.quote(x) remains a receiver call on it.
        if (reg.Function(plain) && !reg.FindVariable(FirstSegment(*e.target))) {
          bool global = false;
          // One non-member overload is enough for the rewrite. With member overloads alone, the
          // call keeps its receiver.
          for (const auto& o : *reg.Function(plain)) global |= !o->member;
          if (global) {
            e.name = std::string(plain);
            e.target.reset();
          }
        }
      }
      // After a rewrite the target is gone and only the arguments are left to walk.
      if (e.target) ResolveNames(*e.target, reg, locals);
      for (auto& a : e.args) ResolveNames(*a, reg, locals);
      return;
    case ExprKind::List:
      for (auto& a : e.args) ResolveNames(*a, reg, locals);
      return;
    case ExprKind::Map:
    case ExprKind::Struct:
      for (auto& en : e.entries) {
        if (en.key) ResolveNames(*en.key, reg, locals);
        ResolveNames(*en.value, reg, locals);
      }
      return;
    case ExprKind::Comprehension:
      // The range and the initial value are evaluated outside the loop, so they must be walked
      // before any of the loop's own names are pushed.
      ResolveNames(*e.iterRange, reg, locals);
      ResolveNames(*e.accuInit, reg, locals);
      locals.push_back(e.accuVar);
      // The result sees the accumulator but not the iteration variables, so it is walked between
      // the two groups of pushes.
      ResolveNames(*e.result, reg, locals);
      locals.push_back(e.iterVar);
      // Pushed even when empty, so that three pushes always meet three pops.
      locals.push_back(e.iterVar2);
      ResolveNames(*e.loopCond, reg, locals);
      ResolveNames(*e.loopStep, reg, locals);
      locals.pop_back();
      locals.pop_back();
      locals.pop_back();
      return;
    default:
      return;
  }
}
}  // namespace

// ---------------------------------------------------------------- checker

class Checker {
 public:
  Checker(const Registry& reg, CheckedExpr& out) : reg_(reg), out_(out) {}

  // Runs the whole check once. On failure checked_ is not set and the recorded types may still
  // hold unbound variables, so the expression must not be used as a checked one.
  Status Run() {
    // Both tables are indexed by node id, so they need one slot more than the highest id: a
    // highest id of 7 gives 8 slots.
    out_.types_.resize(MaxId(*out_.root_) + 1);
    out_.refs_.resize(out_.types_.size());
    Type t = Check(*out_.root_);
    if (!errors_.empty()) {
      std::string msg;
      for (const auto& [off, m] : errors_) {
        if (!msg.empty()) msg += "\n";
        msg += out_.source_->Describe(off, m);
      }
      return Fail("{}", msg);
    }
    // This has to wait until the whole tree is checked, because a later expression may still bind
    // a variable in an earlier type. Ids without a recorded type stay empty.
    for (auto& ty : out_.types_) {
      if (ty) ty = Finalize(*ty);
    }
    out_.outputType_ = Finalize(t);
    out_.checked_ = true;
    return {};
  }

 private:
  // Must visit each kind of child. An id missed here could index past the end of the tables in
  // Set.
  static int64_t MaxId(const Expr& e) {
    int64_t m = e.id;
    auto visit = [&](const std::unique_ptr<Expr>& c) {
      if (c) m = std::max(m, MaxId(*c));
    };
    visit(e.target);
    for (const auto& a : e.args) visit(a);
    for (const auto& en : e.entries) {
      visit(en.key);
      visit(en.value);
    }
    visit(e.iterRange);
    visit(e.accuInit);
    visit(e.loopCond);
    visit(e.loopStep);
    visit(e.result);
    return m;
  }

  // Messages after the twentieth are dropped, but the run still fails because the list is not
  // empty.
  void Error(int32_t off, std::string msg) {
    if (errors_.size() < 20) errors_.emplace_back(off, std::move(msg));
  }

  // Records the type for the node and hands it back, so each branch can end with a return of Set.
  // The type may still contain unbound variables.
  Type Set(const Expr& e, Type t) {
    out_.types_[e.id] = t;
    return t;
  }

  // ---- substitution

  Type Fresh() { return Type::Param("_var" + std::to_string(fresh_++)); }

  // Follows a chain of bindings such as _var0 to _var1 to int, at the outermost level only. It
  // ends because Assign refuses bindings that would form a cycle.
  Type Resolve(const Type& t) const {
    if (t.Kind() == TypeKind::Param) {
      auto it = subst_.find(t.Name());
      if (it != subst_.end()) return Resolve(it->second);
    }
    return t;
  }

  // Substitute applies bindings deeply; unbound parameters stay.
  Type Substitute(const Type& t) const {
    Type r = Resolve(t);
    switch (r.Kind()) {
      case TypeKind::List:
        return Type::List(Substitute(r.Params()[0]));
      case TypeKind::Map:
        return Type::Map(Substitute(r.Params()[0]), Substitute(r.Params()[1]));
      case TypeKind::Type:
        if (r.Params().empty()) return r;
        return Type::TypeOf(Substitute(r.Params()[0]));
      default:
        return r;
    }
  }

  // Gives the type as seen from outside: bindings are applied, then whatever is still unbound
  // becomes dyn. An empty list literal that nothing constrains goes from list(_var0) to list(dyn).
  Type Finalize(const Type& t) const {
    Type r = Substitute(t);
    return Deparam(r);
  }
  static Type Deparam(const Type& t) {
    switch (t.Kind()) {
      case TypeKind::Param:
        return Type::Dyn();
      case TypeKind::List:
        return Type::List(Deparam(t.Params()[0]));
      case TypeKind::Map:
        return Type::Map(Deparam(t.Params()[0]), Deparam(t.Params()[1]));
      case TypeKind::Type:
        if (t.Params().empty()) return t;
        return Type::TypeOf(Deparam(t.Params()[0]));
      default:
        return t;
    }
  }

  // Guards against binding _var0 to list(_var0), which would make Substitute recurse without end.
  bool Occurs(const std::string& name, const Type& t) const {
    Type r = Resolve(t);
    if (r.Kind() == TypeKind::Param) return r.Name() == name;
    for (const auto& p : r.Params()) {
      if (Occurs(name, p)) return true;
    }
    return false;
  }

  // Assign: may a value of type b be used where a is expected? Binds parameters.
  bool Assign(const Type& a0, const Type& b0) {
    // Only parameters get bound, and bindings made before a mismatch stay in subst_. Callers that
    // carry on after a failure and need the old state must restore it, as TryAssign does.
    Type a = Resolve(a0), b = Resolve(b0);
    if (a.Kind() == TypeKind::Param) {
      // Comes before the Occurs test, which would find the variable in itself and wrongly refuse
      // the match.
      if (b.Kind() == TypeKind::Param && b.Name() == a.Name()) return true;
      if (Occurs(a.Name(), b)) return false;
      subst_[a.Name()] = b;
      return true;
    }
    if (b.Kind() == TypeKind::Param) {
      if (Occurs(b.Name(), a)) return false;
      subst_[b.Name()] = a;
      return true;
    }
    // Dyn fits in either direction, but binds nothing inside the other type: list(_var0) against
    // dyn leaves _var0 open.
    if (a.Kind() == TypeKind::Dyn || b.Kind() == TypeKind::Dyn) return true;
    // An error type has already been reported, so it fits everything and causes no second message.
    if (a.Kind() == TypeKind::Error || b.Kind() == TypeKind::Error) return true;
    if (a.Kind() != b.Kind()) return false;
    if (a.Kind() == TypeKind::Record) return a.Name() == b.Name();
    // Type values are compared at run time whatever they denote.
    if (a.Kind() == TypeKind::Type) return true;
    for (size_t i = 0; i < a.Params().size(); ++i) {
      if (!Assign(a.Params()[i], b.Params()[i])) return false;
    }
    return true;
  }

  // Takes back partial bindings. Matching map(_var0, int) with map(string, bool) binds _var0 to
  // string before the values fail, and that binding must not survive.
  bool TryAssign(const Type& a, const Type& b) {
    auto saved = subst_;
    if (Assign(a, b)) return true;
    subst_ = std::move(saved);
    return false;
  }

  // Instantiate renames an overload's type parameters to fresh variables.
  Type Instantiate(const Type& t, std::map<std::string, Type>& names) {
    // The names map must be shared by all parameters and the result of one overload, so that each
    // A becomes the same variable, while another call gets new ones.
    switch (t.Kind()) {
      case TypeKind::Param: {
        auto it = names.find(t.Name());
        if (it != names.end()) return it->second;
        Type f = Fresh();
        names.emplace(t.Name(), f);
        return f;
      }
      case TypeKind::List:
        return Type::List(Instantiate(t.Params()[0], names));
      case TypeKind::Map:
        return Type::Map(Instantiate(t.Params()[0], names), Instantiate(t.Params()[1], names));
      case TypeKind::Type:
        if (t.Params().empty()) return t;
        return Type::TypeOf(Instantiate(t.Params()[0], names));
      default:
        return t;
    }
  }

  // Finalizing first makes messages say dyn instead of an internal name such as _var3.
  std::string Show(const Type& t) const { return Finalize(t).ToString(); }

  // ---- expressions

  const Type* Local(const std::string& name) const {
    // Searches from the innermost scope outwards, so a nested comprehension variable hides an
    // outer one of the same name.
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  Type Check(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Const:
        return Set(e, e.constant.RuntimeType());
      case ExprKind::Ident:
        return CheckIdent(e);
      case ExprKind::Select:
        return CheckSelect(e);
      case ExprKind::Call:
        return CheckCall(e);
      case ExprKind::List: {
        // The first element fixes the type and later ones must fit it, otherwise the list turns to
        // dyn: [1, "a"] is list(dyn). In [[], [1]] the second element settles the open element
        // type of the first, giving list(list(int)).
        Type elem = Fresh();
        bool first = true;
        for (const auto& a : e.args) {
          Type t = Check(*a);
          if (first) {
            Assign(elem, t);
            first = false;
          } else if (!TryAssign(elem, t)) {
            elem = Type::Dyn();
          }
        }
        return Set(e, Type::List(elem));
      }
      case ExprKind::Map: {
        Type key = Fresh(), val = Fresh();
        bool first = true;
        for (const auto& en : e.entries) {
          Type kt = Check(*en.key);
          Type vt = Check(*en.value);
          // Dyn and unbound keys pass, as their real type isn't known yet. Error passes because it
          // was already reported.
          TypeKind kk = Resolve(kt).Kind();
          if (kk != TypeKind::Dyn && kk != TypeKind::Param && kk != TypeKind::Int && kk != TypeKind::Uint &&
              kk != TypeKind::Bool && kk != TypeKind::String && kk != TypeKind::Error) {
            Error(en.key->offset, fmt::format("unsupported map key type: {}", Show(kt)));
          }
          if (first) {
            Assign(key, kt);
            Assign(val, vt);
            first = false;
          } else {
            // Keys and values fall back to dyn separately: {1: "a", "b": "c"} becomes map(dyn,
            // string).
            if (!TryAssign(key, kt)) key = Type::Dyn();
            if (!TryAssign(val, vt)) val = Type::Dyn();
          }
        }
        return Set(e, Type::Map(key, val));
      }
      case ExprKind::Struct:
        // The values are checked first so that mistakes inside them are reported too.
        for (const auto& en : e.entries) Check(*en.value);
        Error(e.offset, fmt::format("undeclared reference to '{}' (in container '')", e.name));
        return Set(e, Type::Error());
      case ExprKind::Comprehension:
        return CheckComprehension(e);
    }
    return Type::Error();
  }

  Type CheckIdent(const Expr& e) {
    std::string_view name = e.name;
    bool root = name.starts_with(".");
    if (root) name.remove_prefix(1);
    // A leading dot skips the locals: inside a loop over x, ".x" means the declared variable x.
    if (!root) {
      if (const Type* t = Local(e.name)) return Set(e, *t);
    }
    auto& ref = out_.refs_[e.id];
    // Variables are tried before types, so a variable hides a type of the same name. Locals
    // returned above leave no entry in refs_.
    if (const Variable* v = reg_.FindVariable(name)) {
      ref.variable = static_cast<int>(v->index);
      return Set(e, v->type);
    }
    if (auto t = reg_.TypeByName(name)) {
      // A type name used as an expression is itself a value: int has the type type(int).
      ref.typeValue = *t;
      return Set(e, Type::TypeOf(*t));
    }
    Error(e.offset, fmt::format("undeclared reference to '{}' (in container '')", name));
    return Set(e, Type::Error());
  }

  Type CheckSelect(const Expr& e) {
    Type operand = Resolve(Check(*e.target));
    Type result = Type::Error();
    switch (operand.Kind()) {
      case TypeKind::Record: {
        const RecordType* rt = operand.Record();
        // A record type without a descriptor is treated like one that lacks the field.
        int idx = rt ? rt->FieldIndex(e.name) : -1;
        if (idx < 0) {
          Error(e.offset, fmt::format("undefined field '{}'", e.name));
        } else {
          result = rt->Fields()[idx].type;
        }
        break;
      }
      case TypeKind::Map:
        // Selecting m.f on a map means looking up the string key "f", so the key type must accept
        // a string. An unbound key type is bound to string here.
        if (!Assign(operand.Params()[0], Type::String())) {
          Error(e.offset, fmt::format("type '{}' does not support field selection", Show(operand)));
        }
        result = operand.Params()[1];
        break;
      case TypeKind::Dyn:
      case TypeKind::Param:
        result = Type::Dyn();
        break;
      case TypeKind::Error:
        break;
      default:
        Error(e.offset, fmt::format("type '{}' does not support field selection", Show(operand)));
    }
    // A presence test yields bool whatever the field's type, but only after the operand and field
    // were checked above.
    if (e.testOnly) return Set(e, Type::Bool());
    return Set(e, result);
  }

  Type CheckCall(const Expr& e) {
    std::vector<Type> args;
    // The receiver goes in as the first argument, so a member overload must list it as its first
    // parameter.
    if (e.target) args.push_back(Check(*e.target));
    for (const auto& a : e.args) args.push_back(Check(*a));
    for (const auto& t : args) {
      // Stops before overload matching, since an argument that already failed would only lead to a
      // misleading second error.
      if (Resolve(t).Kind() == TypeKind::Error) return Set(e, Type::Error());
    }
    const auto* overloads = reg_.Function(e.name);
    if (!overloads) {
      Error(e.offset, fmt::format("undeclared reference to '{}' (in container '')", e.name));
      return Set(e, Type::Error());
    }
    auto& ref = out_.refs_[e.id];
    std::optional<Type> result;
    bool member = e.target != nullptr;
    // Each overload is tried from these same bindings, so one attempt can't influence the next.
    const auto saved = subst_;
    std::map<std::string, Type> matched;
    for (const auto& o : *overloads) {
      if (o->member != member || o->params.size() != args.size()) continue;
      subst_ = saved;
      std::map<std::string, Type> names;
      bool ok = true;
      for (size_t i = 0; i < args.size() && ok; ++i) ok = Assign(Instantiate(o->params[i], names), args[i]);
      if (!ok) continue;
      // The result is substituted now because the next round resets subst_, and the bindings it
      // depends on would be lost.
      Type r = Substitute(Instantiate(o->result, names));
      ref.overloads.push_back(o.get());
      if (!result) {
        result = r;
        matched = subst_;
      } else if (!(Finalize(*result) == Finalize(r))) {
        result = Type::Dyn();
      }
    }
    // With several fitting overloads (dynamic arguments) no binding is kept.
    subst_ = ref.overloads.size() == 1 ? matched : saved;
    if (ref.overloads.empty()) {
      std::string list;
      // The receiver is printed in front of the dot instead of in the list, as in "string.(int)".
      for (size_t i = member ? 1 : 0; i < args.size(); ++i) {
        if (!list.empty()) list += ", ";
        list += Show(args[i]);
      }
      std::string applied = member ? fmt::format("{}.({})", Show(args[0]), list) : fmt::format("({})", list);
      Error(e.offset, fmt::format("found no matching overload for '{}' applied to '{}'", e.name, applied));
      return Set(e, Type::Error());
    }
    return Set(e, *result);
  }

  Type CheckComprehension(const Expr& e) {
    // Checked before any loop variable is in scope, as is the initial value below.
    Type range = Resolve(Check(*e.iterRange));
    // One variable: the element or the key. Two: the index or the key, then
    // the element or the value.
    bool two = !e.iterVar2.empty();
    // These defaults hold for ranges whose element type is unknown, and after a range error, so
    // the body can still be checked.
    Type var = Type::Dyn();
    Type var2 = Type::Dyn();
    switch (range.Kind()) {
      case TypeKind::List:
        // For a list of strings, one variable is a string, while with two the first is the int
        // index and the second the string.
        var = two ? Type::Int() : range.Params()[0];
        var2 = range.Params()[0];
        break;
      case TypeKind::Map:
        var = range.Params()[0];
        var2 = range.Params()[1];
        break;
      case TypeKind::Dyn:
      case TypeKind::Error:
      case TypeKind::Param:
        break;
      default:
        Error(e.iterRange->offset,
              fmt::format("expression of type '{}' cannot be range of a comprehension (must be list, map, or dynamic)",
                          Show(range)));
    }
    Type accu = Check(*e.accuInit);
    // The accumulator goes in first so that it is still there when the iteration variables have
    // been popped and the result is checked.
    locals_.emplace_back(e.accuVar, accu);
    locals_.emplace_back(e.iterVar, var);
    if (two) locals_.emplace_back(e.iterVar2, var2);
    Type cond = Check(*e.loopCond);
    if (!Assign(Type::Bool(), cond)) Error(e.loopCond->offset, "loop condition must be bool");
    Type step = Check(*e.loopStep);
    // This also settles an open accumulator type: starting from [] as list(_var0), a step of type
    // list(int) binds _var0 to int before the result is checked.
    if (!Assign(accu, step)) {
      Error(e.loopStep->offset,
            fmt::format("type mismatch of accumulator: expected '{}', got '{}'", Show(accu), Show(step)));
    }
    // One pop for the iteration variable and a second only if there were two, matching the pushes
    // above.
    locals_.pop_back();
    if (two) locals_.pop_back();
    Type result = Check(*e.result);
    locals_.pop_back();
    return Set(e, result);
  }

  const Registry& reg_;
  CheckedExpr& out_;
  // Maps a variable's name to its type, which may be another variable. Assign is what keeps it
  // free of cycles.
  std::map<std::string, Type> subst_;
  std::vector<std::pair<std::string, Type>> locals_;
  std::vector<std::pair<int32_t, std::string>> errors_;
  // Never reset during a run, so variable names stay unique across all calls and literals in the
  // expression.
  int fresh_ = 0;
};

// ---------------------------------------------------------------- env

std::optional<Value> MapActivation::ResolveName(std::string_view name) const {
  auto it = values_.find(name);
  // An empty optional means the name is unknown, which stays distinct from a name bound to a null
  // value.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Env::Env() : registry_(std::make_shared<Registry>()) { AddStandardLibrary(*registry_); }
Env::~Env() = default;
// The copy shares the registry until either side changes it, while its parse options are separate
// from the start.
Env::Env(const Env& other) = default;
Env& Env::operator=(const Env& other) = default;

// Every change to the registry has to go through here. Don't keep the reference beyond the current
// change: once the registry is shared again, writing through it would alter other holders.
Registry& Env::Mutable() {
  // Programs share the registry: copy on write keeps them unaffected.
  if (registry_.use_count() > 1) registry_ = std::make_shared<Registry>(*registry_);
  return *registry_;
}

Result<Variable> Env::AddVariable(std::string name, Type type, std::string description) {
  // Tested before Mutable, so a duplicate name doesn't cause a copy of the registry.
  if (registry_->FindVariable(name)) return Fail("variable {} already declared", name);
  Registry& r = Mutable();
  // The index is the position the variable is about to take, so it must be read before push_back:
  // the first variable gets 0, the second 1. The name is copied here because the next line moves
  // it.
  Variable v{name, std::move(type), r.variables.size(), std::move(description)};
  r.variableIndex.emplace(std::move(name), v.index);
  r.variables.push_back(v);
  return v;
}

Status Env::AddRecordType(std::shared_ptr<const RecordType> type) {
  if (!type) return Fail("nil record type");
  if (registry_->records.contains(type->Name())) return Fail("record type {} already registered", type->Name());
  Mutable().records.emplace(type->Name(), std::move(type));
  return {};
}

Status Env::AddFunction(std::string name, Overload overload) {
  if (!overload.impl) return Fail("overload {} has no implementation", overload.id);
  return Mutable().Add(std::move(name), std::move(overload));
}

void Env::EnableStringsExtension(int version) {
  // A version of zero or more means already enabled. The first call decides: asking for version 1
  // and then 3 leaves 1 in place.
  if (registry_->stringsVersion >= 0) return;
  Registry& r = Mutable();
  r.stringsVersion = version;
  AddStringsExtension(r, version);
}

void Env::EnableListsExtension(int version) {
  if (registry_->listsVersion >= 0) return;
  Registry& r = Mutable();
  r.listsVersion = version;
  AddListsExtension(r, version);
  // This option belongs to the parser and lives in the Env, not in the registry. It is reached
  // only on the first call.
  if (version >= 2) parseOptions_.sortByMacro = true;
}

void Env::EnableTwoVarComprehensions() {
  // Set on each call, whereas the registry part below runs only once.
  parseOptions_.twoVarComprehensions = true;
  if (registry_->twoVarComprehensions) return;
  Registry& r = Mutable();
  r.twoVarComprehensions = true;
  AddTwoVarComprehensions(r);
}

// The reference points into the current registry, so adding a variable or another declaration may
// invalidate it.
const std::vector<Variable>& Env::Variables() const { return registry_->variables; }

// Returns a copy, which stays valid when the environment changes later.
std::optional<Variable> Env::FindVariable(std::string_view name) const {
  if (const Variable* v = registry_->FindVariable(name)) return *v;
  return std::nullopt;
}

std::shared_ptr<const RecordType> Env::FindRecordType(std::string_view name) const {
  auto it = registry_->records.find(name);
  return it == registry_->records.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const CheckedExpr>> Env::ParseOnly(std::string_view text) const {
  LANTORA_ASSIGN_OR_RETURN(auto parsed, Parse(text, parseOptions_));
  std::vector<std::string> locals;
  // Names must be resolved before the tree is handed out as const. The list of locals starts empty
  // because no comprehension is open at the root.
  ResolveNames(*parsed.root, *registry_, locals);
  auto out = std::make_shared<CheckedExpr>();
  out->source_ = parsed.source;
  out->root_ = std::shared_ptr<Expr>(std::move(parsed.root));
  // Holding the registry keeps alive the overloads that the checker points to, and makes a later
  // change to the Env work on a copy.
  out->registry_ = registry_;
  return out;
}

Result<std::shared_ptr<const CheckedExpr>> Env::Compile(std::string_view text) const {
  auto parsed = ParseOnly(text);
  if (!parsed) return parsed;
  // Casting away const is valid because ParseOnly created the object as non-const, and nobody else
  // holds it yet.
  auto out = std::const_pointer_cast<CheckedExpr>(*parsed);
  Checker checker(*registry_, *out);
  // On a type error the partly filled expression is dropped and only the collected messages are
  // returned.
  LANTORA_RETURN_IF_ERROR(checker.Run());
  return std::shared_ptr<const CheckedExpr>(out);
}

}  // namespace lantora::platform::cel
