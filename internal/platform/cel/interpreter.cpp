// Planner and evaluator: the checked tree becomes a tree of nodes with
// variables, fields and overloads resolved ahead of evaluation.
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/platform/cel/registry.h"

namespace lantora::platform::cel {

namespace {
constexpr std::string_view kCostExceeded = "operation cancelled: actual cost limit exceeded";
}

// State of one evaluation. Nodes are const and keep nothing between calls, so whatever changes
// during a run lives here. slots holds comprehension variables by planned position, and vars
// caches activation variables by index. The two pointers are borrowed and must outlive the run.
struct Frame {
  const Activation* activation;
  const Registry* registry;
  std::vector<Value> slots;
  std::vector<std::optional<Value>> vars;
  uint64_t cost = 0;
  uint64_t limit = 0;
  bool exhausted = false;

  // Reaching the limit exactly is allowed: with a limit of 10, the eleventh unit fails. Once set,
  // exhausted stays set, so later charges fail as well and callers must return at once.
  bool Charge(uint64_t n) {
    cost += n;
    if (cost > limit) exhausted = true;
    return !exhausted;
  }
};

// A planned expression. Eval reports failures as error values, not exceptions, so each parent
// decides whether an error passes through, is absorbed or is replaced.
class Node {
 public:
  virtual ~Node() = default;
  virtual Value Eval(Frame& f) const = 0;
  void SetOffset(int32_t offset) { offset_ = offset; }

 protected:
  int32_t offset() const { return offset_; }
  // Raise marks an error made by this node with the node's source offset;
  // only the error paths pay for it.
  Value Raise(Value err) const {
    err.MarkErrorOffset(offset_);
    return err;
  }

 private:
  // -1 means no position was set; EvalError then leaves the position out.
  int32_t offset_ = -1;
};

namespace {
using NodePtr = std::unique_ptr<Node>;

Value CostError() { return Value::Error(std::string(kCostExceeded)); }

// Also carries errors found while planning, which then surface only if this part of the expression
// is evaluated.
class ConstNode final : public Node {
 public:
  explicit ConstNode(Value v) : v_(std::move(v)) {}
  Value Eval(Frame&) const override { return v_; }

 private:
  Value v_;
};

// Hands out a copy and leaves the slot filled, so the slot stays a second holder of the value.
// AppendNode and MapInsertNode empty the slot for that reason.
class SlotNode final : public Node {
 public:
  explicit SlotNode(size_t slot) : slot_(slot) {}
  Value Eval(Frame& f) const override { return f.slots[slot_]; }

 private:
  size_t slot_;
};

// Asks the activation on first use and keeps the answer in the frame, so a variable read in a loop
// is resolved once per evaluation and unused ones not at all.
class VarNode final : public Node {
 public:
  explicit VarNode(Variable v) : var_(std::move(v)) {}
  Value Eval(Frame& f) const override {
    const auto& cached = f.vars[var_.index];
    if (cached && !cached->IsError()) [[likely]]
      return *cached;
    return Resolve(f);
  }

 private:
  // Slow path for the first use and for cached errors. A variable that is not found is cached as
  // an error, so it is not looked up again.
  Value Resolve(Frame& f) const {
    auto& cached = f.vars[var_.index];
    if (!cached) {
      auto v = f.activation->Resolve(var_);
      cached = v ? std::move(*v) : Value::Error(fmt::format("no such attribute: {}", var_.name));
    }
    // Each reference reports its own position, so the cache keeps none.
    Value v = *cached;
    v.MarkErrorOffset(offset());
    return v;
  }

  Variable var_;
};

// Last resort for names the planner could not resolve. The lookup is by name and is repeated on
// each evaluation.
class NameNode final : public Node {
 public:
  explicit NameNode(std::string name) : name_(std::move(name)) {}
  Value Eval(Frame& f) const override {
    if (auto v = f.activation->ResolveName(name_)) return *v;
    return Raise(Value::Error(fmt::format("undeclared reference to '{}' (in container '')", name_)));
  }

 private:
  std::string name_;
};

class SelectNode final : public Node {
 public:
  SelectNode(NodePtr operand, std::string field, int static_index, bool testOnly)
      : operand_(std::move(operand)),
        field_(std::move(field)),
        key_(Value::String(field_)),
        index_(static_index),
        testOnly_(testOnly) {}
  Value Eval(Frame& f) const override {
    Value v = operand_->Eval(f);
    if (!f.Charge(1)) return CostError();
    switch (v.kind()) {
      case Kind::Record: {
        const Record& r = v.RecordValue();
        // The planned index is valid only for the record type seen by the checker. A value of
        // another type, or an expression without type information, falls back to a lookup by name.
        int idx = index_ >= 0 && r.Type().Name() == RecordName() ? index_ : r.Type().FieldIndex(field_);
        // An unknown field is an error even in a presence test, whereas a missing map key then
        // simply gives false.
        if (idx < 0) return Raise(Value::Error(fmt::format("no such field: {}", field_)));
        if (testOnly_) return Value::Bool(r.HasField(idx));
        return r.Field(idx);  // never an error: fields hold values of their declared type
      }
      case Kind::Map: {
        auto found = v.MapValue().Find(key_);
        if (testOnly_) return Value::Bool(found.has_value());
        if (!found) return Raise(Value::Error(fmt::format("no such key: {}", field_)));
        return *found;
      }
      // Passed on unchanged, so the error keeps the position of the operand that caused it.
      case Kind::Error:
        return v;
      default:
        return Raise(Value::Error(
            fmt::format("no such overload: type '{}' does not support field selection", v.RuntimeType().Name())));
    }
  }
  void SetRecordName(std::string n) { recordName_ = std::move(n); }

 private:
  const std::string& RecordName() const { return recordName_; }
  NodePtr operand_;
  std::string field_;
  // Initialised from field_, so it must stay declared after it.
  Value key_;
  int index_;
  bool testOnly_;
  std::string recordName_;
};

class IndexNode final : public Node {
 public:
  IndexNode(NodePtr operand, NodePtr index) : operand_(std::move(operand)), index_(std::move(index)) {}
  Value Eval(Frame& f) const override {
    Value v = operand_->Eval(f);
    // A failed operand ends the evaluation before the index is looked at, so its error is the one
    // reported.
    if (v.IsError()) return v;
    Value i = index_->Eval(f);
    if (i.IsError()) return i;
    if (!f.Charge(1)) return CostError();
    if (v.kind() == Kind::List) {
      int64_t idx;
      switch (i.kind()) {
        case Kind::Int:
          idx = i.IntValue();
          break;
        case Kind::Uint:
          // Such a value would not fit the signed index, so it is refused before the cast.
          if (i.UintValue() > static_cast<uint64_t>(INT64_MAX)) return Raise(Value::Error("index out of range"));
          idx = static_cast<int64_t>(i.UintValue());
          break;
        case Kind::Double: {
          double d = i.DoubleValue();
          // Accepts whole numbers only: 2.0 becomes 2 and 2.5 is an error. NaN fails the first
          // comparison because it differs from itself, and the limits keep the cast within
          // int64_t.
          if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return Raise(Value::Error("unsupported index value"));
          idx = static_cast<int64_t>(d);
          break;
        }
        default:
          return Raise(NoSuchOverload());
      }
      const ListImpl& l = v.ListValue();
      // The negative test must come first, since the cast would turn -1 into a huge unsigned
      // number.
      if (idx < 0 || static_cast<uint64_t>(idx) >= l.Size()) {
        return Raise(Value::Error(fmt::format("index out of range: {}", idx)));
      }
      return l.Get(static_cast<size_t>(idx));
    }
    if (v.kind() == Kind::Map) {
      switch (i.kind()) {
        case Kind::String:
        case Kind::Int:
        case Kind::Uint:
        case Kind::Bool:
        // A double may be used for lookup although MapNode does not accept one as a key.
        case Kind::Double:
          break;
        default:
          return Raise(NoSuchOverload());
      }
      auto found = v.MapValue().Find(i);
      if (!found) {
        std::string key = i.kind() == Kind::String ? std::string(i.StringValue()) : i.DebugString();
        return Raise(Value::Error(fmt::format("no such key: {}", key)));
      }
      return *found;
    }
    return Raise(NoSuchOverload());
  }

 private:
  NodePtr operand_, index_;
};

// Calls a function by picking an overload from the run-time arguments. Candidates are tried in
// order and the first match wins, so their order matters when several fit.
class CallNode final : public Node {
 public:
  CallNode(std::string name, std::vector<NodePtr> args, std::vector<const Overload*> candidates)
      : name_(std::move(name)), args_(std::move(args)), candidates_(std::move(candidates)) {}
  Value Eval(Frame& f) const override {
    // Up to four arguments stay on the stack, which spares most calls a heap allocation for the
    // argument array.
    Value small[4];
    std::vector<Value> big;
    Value* vals = small;
    if (args_.size() > 4) {
      big.resize(args_.size());
      vals = big.data();
    }
    for (size_t i = 0; i < args_.size(); ++i) {
      vals[i] = args_[i]->Eval(f);
      // Arguments are strict: the first error is the result and the remaining arguments are not
      // evaluated. Operators that must tolerate errors have their own nodes.
      if (vals[i].IsError()) return vals[i];
    }
    if (!f.Charge(1)) return CostError();
    std::span<const Value> span(vals, args_.size());
    for (const Overload* o : candidates_) {
      if (ArgsMatch(*o, span)) {
        Value r = o->impl(span);
        // Building strings and lists costs in proportion to their size.
        switch (r.kind()) {
          case Kind::String:
          case Kind::Bytes:
            // One unit per 16 bytes, so a result of 1600 bytes adds 100 and one under 16 bytes
            // adds nothing.
            if (!f.Charge(r.StringValue().size() / 16)) return CostError();
            break;
          case Kind::List:
            if (!f.Charge(r.ListValue().Size())) return CostError();
            break;
          case Kind::Error:
            // Implementations do not know where they were called from, so the position is added
            // here.
            r.MarkErrorOffset(offset());
            break;
          default:
            break;
        }
        return r;
      }
    }
    // Separates a function nobody provides from one that exists but does not accept these
    // arguments.
    if (candidates_.empty()) return Raise(Value::Error(fmt::format("unbound function: {}", name_)));
    return Raise(NoSuchOverload());
  }

 private:
  std::string name_;
  std::vector<NodePtr> args_;
  std::vector<const Overload*> candidates_;
};

// Evaluates && and || with one rule. An error or non-bool on the left does not stop evaluation,
// because the right side may still decide: error && false is false, while error && true is the
// error.
class AndOrNode final : public Node {
 public:
  AndOrNode(bool is_and, NodePtr a, NodePtr b) : and_(is_and), a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    // The deciding value (false for &&, true for ||) wins over errors on either side.
    const bool decisive = !and_;
    Value a = a_->Eval(f);
    if (a.kind() == Kind::Bool && a.BoolValue() == decisive) return a;
    // A spent budget must not be hidden by the right side, so it is not evaluated.
    if (f.exhausted) return CostError();
    Value b = b_->Eval(f);
    if (b.kind() == Kind::Bool && b.BoolValue() == decisive) return b;
    // Neither side decided, so both hold the same neutral value and either one is the answer.
    if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return b;
    if (a.IsError()) return a;
    if (b.IsError()) return b;
    return Raise(NoSuchOverload());
  }

 private:
  bool and_;
  NodePtr a_, b_;
};

// Turns errors and non-bool values into true. Used as a loop condition, it lets a comprehension go
// on past a failing element, so a later one can still settle the result.
class NotStrictlyFalseNode final : public Node {
 public:
  explicit NotStrictlyFalseNode(NodePtr a) : a_(std::move(a)) {}
  Value Eval(Frame& f) const override {
    Value a = a_->Eval(f);
    if (a.kind() == Kind::Bool) return a;
    return Value::Bool(true);
  }

 private:
  NodePtr a_;
};

// Only the chosen branch is evaluated, so an error in the other one never shows and adds no cost.
class TernaryNode final : public Node {
 public:
  TernaryNode(NodePtr c, NodePtr a, NodePtr b) : c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    Value c = c_->Eval(f);
    if (c.IsError()) return c;
    if (c.kind() != Kind::Bool) return Raise(NoSuchOverload());
    return c.BoolValue() ? a_->Eval(f) : b_->Eval(f);
  }

 private:
  NodePtr c_, a_, b_;
};

class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<NodePtr> items) : items_(std::move(items)) {}
  Value Eval(Frame& f) const override {
    // Charged for all elements up front, before any of them is evaluated.
    if (!f.Charge(1 + items_.size())) return CostError();
    std::vector<Value> out;
    out.reserve(items_.size());
    for (const auto& n : items_) {
      Value v = n->Eval(f);
      if (v.IsError()) return v;
      out.push_back(std::move(v));
    }
    return Value::List(std::move(out));
  }

 private:
  std::vector<NodePtr> items_;
};

class MapNode final : public Node {
 public:
  explicit MapNode(std::vector<std::pair<NodePtr, NodePtr>> entries) : entries_(std::move(entries)) {}
  Value Eval(Frame& f) const override {
    if (!f.Charge(1 + entries_.size())) return CostError();
    std::vector<std::pair<Value, Value>> out;
    out.reserve(entries_.size());
    std::vector<std::string> keys;
    for (const auto& [kn, vn] : entries_) {
      Value k = kn->Eval(f);
      if (k.IsError()) return k;
      Value v = vn->Eval(f);
      if (v.IsError()) return v;
      Kind kk = k.kind();
      if (kk != Kind::String && kk != Kind::Int && kk != Kind::Uint && kk != Kind::Bool) {
        return Raise(Value::Error(fmt::format("unsupported key type: {}", k.RuntimeType().Name())));
      }
      // The kind check above has to come first, because the encoding is dereferenced without a
      // test.
      keys.push_back(*KeyEncoding(k));
      out.emplace_back(std::move(k), std::move(v));
    }
    // Sorting puts equal keys side by side, which finds repeats without comparing each pair. It
    // runs after all entries are evaluated, so an error in any entry is reported ahead of a
    // repeated key.
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
      return Raise(Value::Error("Failed with repeated key"));
    }
    return Value::Map(std::move(out));
  }

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

// accu + [elem] inside a comprehension appends in place when the accumulator
// list is not shared, so map() and filter() stay linear.
class AppendNode final : public Node {
 public:
  AppendNode(size_t slot, NodePtr elem) : slot_(slot), elem_(std::move(elem)) {}
  Value Eval(Frame& f) const override {
    // Moving the list out leaves acc as its holder. A copy left in the slot would keep the count
    // above one and force a full copy at each step. The enclosing comprehension stores the
    // returned list back into the slot.
    Value acc = std::move(f.slots[slot_]);
    f.slots[slot_] = Value();
    // An error from an earlier step stays the accumulator, and the new element is not evaluated.
    if (acc.IsError()) return acc;
    if (acc.kind() != Kind::List) return Raise(NoSuchOverload());
    Value elem = elem_->Eval(f);
    if (elem.IsError()) return elem;
    if (!f.Charge(1)) return CostError();
    const auto& ref = acc.Ref();
    auto* vl = dynamic_cast<const VectorList*>(&acc.ListValue());
    // Changing the list is allowed only when no one else can see it; otherwise the elements are
    // copied below, and the new list is unshared for the next step.
    if (vl && ref.use_count() == 1) {
      const_cast<VectorList*>(vl)->Items().push_back(std::move(elem));
      return acc;
    }
    std::vector<Value> items;
    const ListImpl& l = acc.ListValue();
    items.reserve(l.Size() + 1);
    for (size_t i = 0; i < l.Size(); ++i) items.push_back(l.Get(i));
    items.push_back(std::move(elem));
    return Value::List(std::move(items));
  }

 private:
  size_t slot_;
  NodePtr elem_;
};

// cel.@mapInsert(accu, key, value) and cel.@mapInsert(accu, entries) inside a
// comprehension insert in place when the accumulator map is not shared, so
// transformMap() and transformMapEntry() stay linear.
class MapInsertNode final : public Node {
 public:
  MapInsertNode(size_t slot, NodePtr key, NodePtr value)
      : slot_(slot), key_(std::move(key)), value_(std::move(value)) {}
  Value Eval(Frame& f) const override {
    // Emptied for the same reason as in AppendNode: MapInsert copies the map if the slot still
    // holds it.
    Value acc = std::move(f.slots[slot_]);
    f.slots[slot_] = Value();
    if (acc.IsError()) return acc;
    if (acc.kind() != Kind::Map) return Raise(NoSuchOverload());
    Value a = key_->Eval(f);
    if (a.IsError()) return a;
    std::optional<Value> b;
    // A null value_ marks the two-argument form, where the key operand must itself be a map of
    // entries to add.
    if (value_) {
      b = value_->Eval(f);
      if (b->IsError()) return *b;
    } else if (a.kind() != Kind::Map) {
      return Raise(NoSuchOverload());
    }
    if (!f.Charge(1)) return CostError();
    // Moved all the way through, so the map reaches MapInsert without gaining a holder.
    Value out = MapInsert(std::move(acc), std::move(a), std::move(b));
    if (out.IsError()) return Raise(std::move(out));
    return out;
  }

 private:
  size_t slot_;
  NodePtr key_, value_;
};

// Runs the loop that macros such as all(), map() and filter() expand to. Each pass sets the
// iteration slots, tests the condition and replaces the accumulator with the step's value; the
// result expression then reads the accumulator.
class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(size_t iterSlot, std::optional<size_t> iterSlot2, size_t accuSlot, NodePtr range, NodePtr init,
                    NodePtr cond, NodePtr step, NodePtr result)
      : iterSlot_(iterSlot),
        iterSlot2_(iterSlot2),
        accuSlot_(accuSlot),
        range_(std::move(range)),
        init_(std::move(init)),
        cond_(std::move(cond)),
        step_(std::move(step)),
        result_(std::move(result)) {}
  Value Eval(Frame& f) const override {
    Value range = range_->Eval(f);
    if (range.IsError()) return range;
    if (range.kind() != Kind::List && range.kind() != Kind::Map) {
      return Raise(Value::Error(fmt::format("no such overload: cannot iterate over {}", range.RuntimeType().Name())));
    }
    f.slots[accuSlot_] = init_->Eval(f);
    bool isList = range.kind() == Kind::List;
    size_t n = isList ? range.ListValue().Size() : range.MapValue().Size();
    for (size_t i = 0; i < n; ++i) {
      if (!f.Charge(1)) return CostError();
      // With one variable a list gives its elements and a map its keys. With two, a list gives
      // index and element, and a map gives key and value.
      if (!iterSlot2_) {
        f.slots[iterSlot_] = isList ? range.ListValue().Get(i) : range.MapValue().KeyAt(i);
      } else if (isList) {
        f.slots[iterSlot_] = Value::Int(static_cast<int64_t>(i));
        f.slots[*iterSlot2_] = range.ListValue().Get(i);
      } else {
        f.slots[iterSlot_] = range.MapValue().KeyAt(i);
        f.slots[*iterSlot2_] = range.MapValue().ValueAt(i);
      }
      Value c = cond_->Eval(f);
      // Only a plain false ends the loop; an error or another kind lets it continue.
      if (c.kind() == Kind::Bool && !c.BoolValue()) break;
      // An error from the step is stored, not returned, so a later step can still override it, as
      // when error || true gives true.
      f.slots[accuSlot_] = step_->Eval(f);
      // Running out of budget is the exception: it ends the loop at once and no later step can
      // absorb it.
      if (f.exhausted) return CostError();
    }
    // The iteration variables are out of scope in the result expression, and comprehensions
    // planned inside it reuse these slots.
    f.slots[iterSlot_] = Value();
    if (iterSlot2_) f.slots[*iterSlot2_] = Value();
    Value r = result_->Eval(f);
    // Drops the slot's hold on the accumulator, so a list or map returned as r is not shared with
    // the frame.
    f.slots[accuSlot_] = Value();
    return r;
  }

 private:
  size_t iterSlot_;
  std::optional<size_t> iterSlot2_;
  size_t accuSlot_;
  NodePtr range_, init_, cond_, step_, result_;
};

// matches() with a constant pattern compiles the expression once.
class MatchesNode final : public Node {
 public:
  MatchesNode(NodePtr text, std::shared_ptr<const re2::RE2> re) : text_(std::move(text)), re_(std::move(re)) {}
  Value Eval(Frame& f) const override {
    Value t = text_->Eval(f);
    if (t.IsError()) return t;
    if (t.kind() != Kind::String) return Raise(NoSuchOverload());
    // The cost follows the length of the text: 160 bytes cost 11.
    if (!f.Charge(1 + t.StringValue().size() / 16)) return CostError();
    re2::StringPiece sp(t.StringValue().data(), t.StringValue().size());
    // Finds the pattern anywhere in the text; only anchors in the pattern itself force a full
    // match.
    return Value::Bool(re2::RE2::PartialMatch(sp, *re_));
  }

 private:
  NodePtr text_;
  std::shared_ptr<const re2::RE2> re_;
};

// ---------------------------------------------------------------- planner

class Planner {
 public:
  // Keeps references to both arguments, so they must outlive the planner.
  Planner(const CheckedExpr& expr, const Registry& reg) : expr_(expr), reg_(reg) {}

  // Children are planned through here and not through PlanNode, so that each node receives its
  // source offset.
  NodePtr Plan(const Expr& e) {
    NodePtr n = PlanNode(e);
    n->SetOffset(e.offset);
    return n;
  }

  // The deepest nesting of variables seen, not their total, because comprehensions side by side
  // reuse the same slots. A one-variable map() nested in the step of another needs 4.
  size_t maxSlots = 0;

 private:
  NodePtr PlanNode(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Const:
        return std::make_unique<ConstNode>(e.constant);
      case ExprKind::Ident:
        return PlanIdent(e);
      case ExprKind::Select: {
        // Stays -1 unless the checker knows the operand's record type; the field is then found by
        // name at run time.
        int idx = -1;
        std::string record;
        if (const Type* t = expr_.TypeOf(e.target->id); t && t->Kind() == TypeKind::Record && t->Record()) {
          idx = t->Record()->FieldIndex(e.name);
          record = t->Name();
        }
        auto n = std::make_unique<SelectNode>(Plan(*e.target), e.name, idx, e.testOnly);
        n->SetRecordName(std::move(record));
        return n;
      }
      case ExprKind::Call:
        return PlanCall(e);
      case ExprKind::List: {
        std::vector<NodePtr> items;
        for (const auto& a : e.args) items.push_back(Plan(*a));
        return std::make_unique<ListNode>(std::move(items));
      }
      case ExprKind::Map: {
        std::vector<std::pair<NodePtr, NodePtr>> entries;
        for (const auto& en : e.entries) entries.emplace_back(Plan(*en.key), Plan(*en.value));
        return std::make_unique<MapNode>(std::move(entries));
      }
      case ExprKind::Struct: {
        Value err = Value::Error(fmt::format("unknown type: {}", e.name));
        // Marked here because a ConstNode returns its value as it is and never adds a position.
        err.MarkErrorOffset(e.offset);
        return std::make_unique<ConstNode>(std::move(err));
      }
      case ExprKind::Comprehension: {
        // Range and initial value are planned before any variable is pushed, so names in them
        // refer to the enclosing scope.
        NodePtr range = Plan(*e.iterRange);
        NodePtr init = Plan(*e.accuInit);
        size_t accu = Push(e.accuVar);
        NodePtr result;
        size_t iter = Push(e.iterVar);
        std::optional<size_t> iter2;
        if (!e.iterVar2.empty()) iter2 = Push(e.iterVar2);
        NodePtr cond = Plan(*e.loopCond);
        NodePtr step = Plan(*e.loopStep);
        if (iter2) Pop();
        Pop();
        // Planned after the iteration variables are popped but before the accumulator is, so the
        // result can name only the latter.
        result = Plan(*e.result);
        Pop();
        return std::make_unique<ComprehensionNode>(iter, iter2, accu, std::move(range), std::move(init),
                                                   std::move(cond), std::move(step), std::move(result));
      }
    }
    return std::make_unique<ConstNode>(Value::Error("unknown expression"));
  }

  // The slot number is the current nesting depth, which is why each Push needs a matching Pop in
  // reverse order.
  size_t Push(const std::string& name) {
    scopes_.emplace_back(name, scopes_.size());
    maxSlots = std::max(maxSlots, scopes_.size());
    return scopes_.size() - 1;
  }
  void Pop() { scopes_.pop_back(); }

  // Searches from the innermost scope outwards, so an inner variable hides an outer one of the
  // same name. Nested comprehensions can share one accumulator name for this reason.
  std::optional<size_t> Local(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }

  // Tries comprehension variables first, then what the checker recorded, then registry variables
  // and types by name. A leading dot skips the comprehension variables, so it reaches a name that
  // one of them hides.
  NodePtr PlanIdent(const Expr& e) {
    if (!e.name.starts_with(".")) {
      if (auto slot = Local(e.name)) return std::make_unique<SlotNode>(*slot);
    }
    std::string_view name = e.name;
    if (name.starts_with(".")) name.remove_prefix(1);
    const auto* ref = expr_.Ref(e.id);
    if (ref && ref->variable >= 0) return std::make_unique<VarNode>(reg_.variables[ref->variable]);
    if (ref && ref->typeValue) return std::make_unique<ConstNode>(Value::TypeValue(*ref->typeValue));
    if (const Variable* v = reg_.FindVariable(name)) return std::make_unique<VarNode>(*v);
    if (auto t = reg_.TypeByName(name)) return std::make_unique<ConstNode>(Value::TypeValue(*t));
    return std::make_unique<NameNode>(std::string(name));
  }

  NodePtr PlanCall(const Expr& e) {
    const std::string& fn = e.name;
    bool member = e.target != nullptr;
    // The receiver counts as an argument, so x.f(y) and f(x, y) both have two.
    size_t argc = e.args.size() + (member ? 1 : 0);
    // These operators need their own nodes because CallNode evaluates all arguments and stops at
    // the first error.
    if (!member && (fn == "_&&_" || fn == "_||_") && argc == 2) {
      return std::make_unique<AndOrNode>(fn == "_&&_", Plan(*e.args[0]), Plan(*e.args[1]));
    }
    if (!member && fn == "_?_:_" && argc == 3) {
      return std::make_unique<TernaryNode>(Plan(*e.args[0]), Plan(*e.args[1]), Plan(*e.args[2]));
    }
    if (!member && fn == "@not_strictly_false" && argc == 1) {
      return std::make_unique<NotStrictlyFalseNode>(Plan(*e.args[0]));
    }
    if (!member && fn == "_[_]" && argc == 2) {
      return std::make_unique<IndexNode>(Plan(*e.args[0]), Plan(*e.args[1]));
    }
    // Recognises accu + [elem] with exactly one element. Other additions, and an accumulator name
    // that is not in scope, remain ordinary calls.
    if (!member && fn == "_+_" && argc == 2 && e.args[0]->kind == ExprKind::Ident && e.args[0]->name == kAccuVar &&
        e.args[1]->kind == ExprKind::List && e.args[1]->args.size() == 1) {
      if (auto slot = Local(e.args[0]->name)) {
        return std::make_unique<AppendNode>(*slot, Plan(*e.args[1]->args[0]));
      }
    }
    // The same shortcut for map inserts, with the value present only in the three-argument form.
    if (!member && fn == kMapInsert && (argc == 2 || argc == 3) && e.args[0]->kind == ExprKind::Ident &&
        e.args[0]->name == kAccuVar) {
      if (auto slot = Local(e.args[0]->name)) {
        return std::make_unique<MapInsertNode>(*slot, Plan(*e.args[1]), argc == 3 ? Plan(*e.args[2]) : nullptr);
      }
    }
    if (fn == "matches" && argc == 2) {
      const Expr& pattern = *e.args.back();
      if (pattern.kind == ExprKind::Const && pattern.constant.kind() == Kind::String) {
        auto re = std::make_shared<const re2::RE2>(std::string(pattern.constant.StringValue()), re2::RE2::Quiet);
        // A pattern that does not compile is left to the ordinary call below, so planning itself
        // does not fail.
        if (re->ok()) return std::make_unique<MatchesNode>(Plan(member ? *e.target : *e.args[0]), std::move(re));
      }
    }
    std::vector<NodePtr> args;
    // The receiver becomes argument 0, the position where overload implementations expect it.
    if (member) args.push_back(Plan(*e.target));
    for (const auto& a : e.args) args.push_back(Plan(*a));
    std::vector<const Overload*> candidates;
    const auto* ref = expr_.Ref(e.id);
    // The checker has already narrowed the choice. Without its help, each overload with the same
    // call style and argument count is kept, and CallNode decides by the actual values.
    if (expr_.IsChecked() && ref && !ref->overloads.empty()) {
      candidates = ref->overloads;
    } else if (const auto* all = reg_.Function(fn)) {
      for (const auto& o : *all) {
        if (o->member == member && o->params.size() == argc) candidates.push_back(o.get());
      }
    }
    // An empty candidate list is accepted here and reported as an unbound function only if the
    // call is evaluated.
    return std::make_unique<CallNode>(fn, std::move(args), std::move(candidates));
  }

  const CheckedExpr& expr_;
  const Registry& reg_;
  std::vector<std::pair<std::string, size_t>> scopes_;
};

}  // namespace

Result<Program> Env::Plan(std::shared_ptr<const CheckedExpr> expr) const {
  if (!expr) return Fail("no expression to plan");
  const Registry& reg = *expr->registry_;
  Planner planner(*expr, reg);
  Program p;
  p.root_ = std::shared_ptr<const Node>(planner.Plan(expr->Root()).release());
  // The nodes hold plain pointers to overloads in the registry, so the program must keep it alive.
  p.registry_ = expr->registry_;
  p.slots_ = planner.maxSlots;
  p.variables_ = reg.variables.size();
  // Moved last, because the lines above still read through expr.
  p.expr_ = std::move(expr);
  p.options_ = evalOptions_;
  return p;
}

// Builds a new Frame for each call, sized by the counts found while planning, so nothing is
// carried over from one evaluation to the next.
Value Program::EvalValue(const Activation& activation) const {
  Frame f;
  f.activation = &activation;
  f.registry = registry_.get();
  f.slots.resize(slots_);
  f.vars.resize(variables_);
  f.limit = options_.costLimit;
  Value v = root_->Eval(f);
  // Checked again at the end because a node may have absorbed the cost error, for example by
  // turning it into true. An exhausted run must not yield a normal value.
  if (f.exhausted) return CostError();
  return v.Owned();
}

namespace {
// The position travels as a payload beside the message, where ErrorOffset finds it again. Without
// a position a plain error is made.
[[gnu::noinline]] Error EvalError(const Value& v) {
  if (v.ErrorOffset() < 0) return Errorf("{}", v.ErrorMessage());
  return Error::WithPayload(v.ErrorMessage(), EvalErrorPosition{v.ErrorOffset()});
}
}  // namespace

Result<Value> Program::Eval(const Activation& activation) const {
  Value v = EvalValue(activation);
  if (v.IsError()) [[unlikely]]
    return std::unexpected(EvalError(v));
  return v;
}

// Errors that carry a position are described against the source text; others give just their
// message.
std::string Program::Describe(const Error& err) const {
  auto offset = ErrorOffset(err);
  if (!offset) return err.Text();
  return GetSource().Describe(*offset, err.Text());
}

// Empty for errors that did not come from an evaluation or had no position.
std::optional<int32_t> ErrorOffset(const Error& err) {
  if (const auto* p = As<EvalErrorPosition>(err)) return p->offset;
  return std::nullopt;
}

}  // namespace lantora::platform::cel
