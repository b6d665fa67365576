/*
 * Turns template text into a node tree and renders that tree against data. Parse builds the tree,
 * lets the context pass go over it and then freezes it in a shared Impl; Execute makes a
 * short-lived Exec that walks the tree and appends to the caller's string. Values travel through
 * the walk as Ref, mostly borrowed from the data or the tree, and Emit puts a result through the
 * inner and outer escaper its node names. A failure is recorded once in Exec and passed up as
 * false, after which Execute cuts the output back to its old length.
 */
#include "internal/platform/htmltemplate/template.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/htmltemplate/ast.h"
#include "internal/platform/htmltemplate/escape.h"

namespace lantora::platform::htmltemplate {

Value Value::Strings(const std::vector<std::string>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l));
}

bool Value::Truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return v != 0;
        } else {
          // Strings, lists and maps end up here because they share empty(); a further alternative
          // in the variant needs that method or a branch of its own.
          return !v.empty();
        }
      },
      v_);
}

struct Template::Impl {
  std::string name;
  detail::NodeList tree;
};

namespace {

using detail::Arg;
using detail::Command;
using detail::Func;
using detail::Inner;
using detail::Node;
using detail::NodeList;
using detail::Outer;
using detail::Pipe;

// One shared absent value with static lifetime, so a Ref or a path lookup can point at it when a
// key is missing.
const Value& Null() {
  static const Value v;
  return v;
}

const char* TypeName(const Value& v) {
  if (v.IsNull()) return "nil";
  // The As* calls return pointers, so this tests the type and not the value: false still gives
  // "bool" and 0 still gives "int".
  if (v.AsBool()) return "bool";
  if (v.AsInt()) return "int";
  if (v.AsString()) return "string";
  if (v.AsList()) return "list";
  return "map";
}

// A value produced during evaluation: a reference into the data or the
// template, or a small value of its own (function results).
struct Ref {
  // Starting on the shared null keeps get() valid before anything is assigned, for example as the
  // result of a pipe without commands.
  const Value* ptr = &Null();
  Value own;
  // A flag is used instead of aiming ptr at own, because Refs are moved about and such a pointer
  // would still refer to the old object.
  bool owned = false;

  const Value& get() const { return owned ? own : *ptr; }
  // Borrows v without a copy, so v has to outlive this Ref and must not live in its own member,
  // which a later Own overwrites.
  void Point(const Value& v) {
    ptr = &v;
    owned = false;
  }
  void Own(Value v) {
    own = std::move(v);
    owned = true;
  }
};

// State of a single run. The step count and the error build up and are not reset, so a new run
// needs a new Exec.
class Exec {
 public:
  Exec(const Template::Impl& t, std::string& out, const Value& root, const Limits& limits)
      : t_(t), out_(out), root_(root), limits_(limits), start_(out.size()) {}

  Status Run() {
    // Reading err_ unchecked relies on false starting in Fail; a new failure path that returns
    // false without calling it would dereference an empty optional.
    if (!Walk(t_.tree, root_)) return std::unexpected(*err_);
    return {};
  }

 private:
  // Keeps the first error and returns false, so callers can write "return Fail(...)" and unwind in
  // one step.
  bool Fail(const Node& n, std::string_view msg) {
    if (!err_) err_ = Errorf("template: {}:{}: executing \"{}\" at <{}>: {}", t_.name, n.line, t_.name, n.text, msg);
    return false;
  }

  bool Step(const Node& n) {
    // The count goes up before the test: with max_steps 1000 the 1000th step passes and the 1001st
    // fails.
    if (++steps_ > limits_.max_steps) return Fail(n, "too many steps");
    return true;
  }

  bool Walk(const NodeList& list, const Value& dot) {
    for (const Node& n : list) {
      if (!Step(n)) return false;
      switch (n.kind) {
        case Node::Kind::Text:
          out_ += n.text;
          break;
        case Node::Kind::Action: {
          Ref r;
          if (!EvalPipe(n, n.pipe, dot, r)) return false;
          Emit(n, r.get());
          break;
        }
        case Node::Kind::If:
        case Node::Kind::With: {
          Ref r;
          if (!EvalPipe(n, n.pipe, dot, r)) return false;
          // With makes the result the new dot, and that value may sit inside r, so r has to stay
          // in scope until the body is done. If uses the result for the test alone and keeps the
          // old dot.
          bool ok =
              r.get().Truthy() ? Walk(n.body, n.kind == Node::Kind::With ? r.get() : dot) : Walk(n.else_body, dot);
          if (!ok) return false;
          break;
        }
        case Node::Kind::Range: {
          Ref r;
          if (!EvalPipe(n, n.pipe, dot, r)) return false;
          const Value& v = r.get();
          if (const auto* l = v.AsList()) {
            if (l->empty()) {
              if (!Walk(n.else_body, dot)) return false;
            }
            for (const Value& e : *l) {
              if (!Walk(n.body, e)) return false;
            }
          } else if (const auto* m = v.AsMap()) {
            if (m->empty()) {
              if (!Walk(n.else_body, dot)) return false;
            }
            // std::map iterates in key order, which makes the output repeatable. The body sees the
            // value; the key is dropped.
            for (const auto& [k, e] : *m) {
              if (!Walk(n.body, e)) return false;
            }
          } else if (v.IsNull()) {
            // An absent value counts as an empty list, whereas a present scalar, even 0 or "", is
            // an error.
            if (!Walk(n.else_body, dot)) return false;
          } else {
            return Fail(n, fmt::format("range can't iterate over {}", TypeName(v)));
          }
          break;
        }
      }
      // Measured from start_, so bytes that were in out before the run do not count. Nested bodies
      // pass through here too, which stops a long range part way.
      if (out_.size() - start_ > limits_.max_output) return Fail(n, "output too large");
    }
    return true;
  }

  // The second escaping layer, for the HTML around the value. In an onclick attribute a JS value
  // arrives here with its double quotes, and they become &#34; so they can't end the attribute.
  void WriteOuter(const Node& n, std::string_view s) {
    switch (n.outer) {
      case Outer::None:
        out_ += s;
        break;
      case Outer::HTML:
        detail::EscapeHTML(out_, s);
        break;
      case Outer::HTMLUnquoted:
        detail::EscapeHTMLUnquoted(out_, s);
        break;
    }
  }

  // The plain text of v without copying strings.
  std::string_view Text(const Value& v, std::string& scratch) {
    // The result points into v or into scratch, so both must outlive its use; Emit keeps text_buf
    // for its whole body for this reason.
    if (const auto* s = v.AsString()) return *s;
    detail::PrintValue(scratch, v);
    return scratch;
  }

  void Emit(const Node& n, const Value& v) {
    std::string text_buf;
    std::string buf;
    switch (n.inner) {
      case Inner::None:
        WriteOuter(n, Text(v, text_buf));
        return;
      case Inner::URLFilter: {
        std::string_view s = Text(v, text_buf);
        // A refused scheme replaces the whole value. The substitute starts with #, a fragment, so
        // the link stays on the page.
        if (!detail::IsSafeURL(s)) s = "#ZgotmplZ";
        detail::NormalizeURL(buf, s);
        break;
      }
      case Inner::URLNormalize:
        detail::NormalizeURL(buf, Text(v, text_buf));
        break;
      case Inner::URLQuery:
        detail::EscapeURLQuery(buf, Text(v, text_buf));
        break;
      case Inner::JSValue:
        // Takes the Value itself and not its text, since the type decides the form: the integer 3
        // and the string "3" differ in JS.
        detail::WriteJSValue(buf, v);
        break;
      case Inner::JSString:
        detail::EscapeJSString(buf, Text(v, text_buf));
        break;
      case Inner::JSRegexp:
        detail::EscapeJSRegexp(buf, Text(v, text_buf));
        break;
      case Inner::Refuse:
        buf = "ZgotmplZ";
        break;
      // The pipeline has already run by now, so an error in it still fails the render although its
      // result is dropped.
      case Inner::Elide:
        return;
    }
    WriteOuter(n, buf);
  }

  // Feeds the result of one command to the next as its last argument. For .s | eq "hello" the
  // first command yields "hello", the second compares the two and the result is true.
  bool EvalPipe(const Node& n, const Pipe& p, const Value& dot, Ref& result) {
    Ref prev;
    bool have_prev = false;
    for (const Command& c : p.cmds) {
      Ref r;
      if (!EvalCommand(n, c, dot, have_prev ? &prev : nullptr, r)) return false;
      prev = std::move(r);
      have_prev = true;
    }
    result = std::move(prev);
    return true;
  }

  bool EvalArg(const Node& n, const Arg& a, const Value& dot, Ref& r) {
    switch (a.kind) {
      case Arg::Kind::Dot:
        r.Point(dot);
        return true;
      case Arg::Kind::Field:
      case Arg::Kind::Root: {
        // A Root path starts from the top data whatever dot is, so $.n still works inside a with
        // or range that moved dot.
        const Value* cur = a.kind == Arg::Kind::Field ? &dot : &root_;
        for (const std::string& key : a.path) {
          if (cur->IsNull()) break;  // an absent key has absent fields
          const auto* m = cur->AsMap();
          // A present value that is not a map is an error: .s.x fails on the string s, while
          // .missing.deeper ends quietly as null.
          if (m == nullptr) return Fail(n, fmt::format("can't evaluate field {} in type {}", key, TypeName(*cur)));
          auto it = m->find(key);
          cur = it == m->end() ? &Null() : &it->second;
        }
        r.Point(*cur);
        return true;
      }
      case Arg::Kind::Literal:
        r.Point(a.literal);
        return true;
      case Arg::Kind::Sub:
        return EvalPipe(n, *a.sub, dot, r);
      case Arg::Kind::Func:
        break;
    }
    return Fail(n, "unexpected function");
  }

  bool EvalCommand(const Node& n, const Command& c, const Value& dot, Ref* piped, Ref& r) {
    if (!Step(n)) return false;
    const Arg& first = c.args[0];
    if (first.kind != Arg::Kind::Func) return EvalArg(n, first, dot, r);
    // Counts the written arguments without the function name, plus the piped one: .s | eq "hello"
    // has two args entries, so argc is 2 - 1 + 1 = 2.
    size_t argc = c.args.size() - 1 + (piped ? 1 : 0);
    // Arguments are evaluated in order, the piped value last; and/or stop early.
    auto arg = [&](size_t i, Ref& out) -> bool {
      if (i + 1 < c.args.size()) return EvalArg(n, c.args[i + 1], dot, out);
      // This moves the piped value out, so its index may be asked for once per command.
      out = std::move(*piped);
      return true;
    };
    switch (first.func) {
      case Func::And:
      case Func::Or: {
        // Or stops at the first true argument, And at the first false one. The result is that
        // argument itself, or the last one if none decides: "and .t .f .s" gives false, "or .zero
        // .empty" gives the empty string.
        bool want = first.func == Func::Or;
        for (size_t i = 0; i < argc; ++i) {
          if (!arg(i, r)) return false;
          if (r.get().Truthy() == want) return true;
        }
        return true;
      }
      default:
        break;
    }
    std::vector<Ref> args(argc);
    for (size_t i = 0; i < argc; ++i) {
      if (!arg(i, args[i])) return false;
    }
    switch (first.func) {
      case Func::Not:
        r.Own(Value(!args[0].get().Truthy()));
        return true;
      case Func::Eq:
      case Func::Ne: {
        bool eq = false;
        // Further arguments are alternatives: eq .s "x" "hello" is true if s equals either one.
        // The loop ends at the first match, so arguments after it are not compared or
        // type-checked.
        for (size_t i = 1; i < argc && !eq; ++i) {
          int cmp = 0;
          if (!Compare(n, args[0].get(), args[i].get(), true, cmp)) return false;
          eq = cmp == 0;
        }
        r.Own(Value(first.func == Func::Eq ? eq : !eq));
        return true;
      }
      case Func::Lt:
      case Func::Le:
      case Func::Gt:
      case Func::Ge: {
        int cmp = 0;
        if (!Compare(n, args[0].get(), args[1].get(), false, cmp)) return false;
        bool v = first.func == Func::Lt   ? cmp < 0
                 : first.func == Func::Le ? cmp <= 0
                 : first.func == Func::Gt ? cmp > 0
                                          : cmp >= 0;
        r.Own(Value(v));
        return true;
      }
      case Func::Len: {
        const Value& v = args[0].get();
        int64_t len = 0;
        // The length of a string is in bytes, so an é in UTF-8 counts as 2. An absent value keeps
        // the 0.
        if (const auto* s = v.AsString())
          len = static_cast<int64_t>(s->size());
        else if (const auto* l = v.AsList())
          len = static_cast<int64_t>(l->size());
        else if (const auto* m = v.AsMap())
          len = static_cast<int64_t>(m->size());
        else if (!v.IsNull())
          return Fail(n, fmt::format("len of type {}", TypeName(v)));
        r.Own(Value(len));
        return true;
      }
      case Func::Index:
        return Index(n, args, r);
      default:
        return Fail(n, "unknown function");
    }
  }

  bool Index(const Node& n, std::vector<Ref>& args, Ref& r) {
    // r is the current position and each key moves it one level down: index .m "inner" "x" goes
    // from m to the inner map and then to "deep".
    r = std::move(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
      const Value& cur = r.get();
      const Value& key = args[i].get();
      const Value* next = nullptr;
      if (cur.IsNull()) {
        next = &Null();
      } else if (const auto* l = cur.AsList()) {
        const auto* k = key.AsInt();
        if (k == nullptr) return Fail(n, fmt::format("cannot index list with {}", TypeName(key)));
        if (*k < 0 || static_cast<uint64_t>(*k) >= l->size()) return Fail(n, fmt::format("index out of range: {}", *k));
        next = &(*l)[static_cast<size_t>(*k)];
      } else if (const auto* m = cur.AsMap()) {
        const auto* k = key.AsString();
        if (k == nullptr) return Fail(n, fmt::format("cannot index map with {}", TypeName(key)));
        auto it = m->find(*k);
        next = it == m->end() ? &Null() : &it->second;
      } else if (const auto* s = cur.AsString()) {
        const auto* k = key.AsInt();
        if (k == nullptr) return Fail(n, fmt::format("cannot index string with {}", TypeName(key)));
        if (*k < 0 || static_cast<uint64_t>(*k) >= s->size()) return Fail(n, fmt::format("index out of range: {}", *k));
        // Going through unsigned char keeps bytes above 127 positive: 0xC3 gives 195, not -61. The
        // new Value is complete before Own replaces r, which may hold the string, and next is
        // still null here, hence the continue.
        r.Own(Value(static_cast<int64_t>(static_cast<unsigned char>((*s)[static_cast<size_t>(*k)]))));
        continue;
      } else {
        return Fail(n, fmt::format("can't index item of type {}", TypeName(cur)));
      }
      if (r.owned) {
        Value copy = *next;  // the element lives in r itself
        r.Own(std::move(copy));
      } else {
        r.Point(*next);
      }
    }
    return true;
  }

  // Three-way comparison of basic values. Equality (eq/ne) also accepts
  // absent values, which equal only each other.
  bool Compare(const Node& n, const Value& a, const Value& b, bool equality, int& cmp) {
    auto basic = [](const Value& v) { return !v.AsList() && !v.AsMap(); };
    if (!basic(a) || !basic(b)) return Fail(n, "non-comparable type");
    if (a.IsNull() || b.IsNull()) {
      if (!equality) return Fail(n, "invalid type for comparison");
      // The 1 means unequal and implies no order; ordering comparisons were turned away above.
      cmp = a.IsNull() && b.IsNull() ? 0 : 1;
      return true;
    }
    if (const auto* x = a.AsInt(); x && b.AsInt()) {
      cmp = *x < *b.AsInt() ? -1 : *x > *b.AsInt() ? 1 : 0;
      return true;
    }
    if (const auto* x = a.AsString(); x && b.AsString()) {
      int c = x->compare(*b.AsString());
      cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
      return true;
    }
    if (const auto* x = a.AsBool(); x && b.AsBool()) {
      if (!equality) return Fail(n, "invalid type for comparison");
      cmp = *x == *b.AsBool() ? 0 : 1;
      return true;
    }
    // Mixed types fail even for eq, so eq .s 1 is an error, while eq .missing 0 was already
    // answered with false by the null case.
    return Fail(n, "incompatible types for comparison");
  }

  const Template::Impl& t_;
  std::string& out_;
  const Value& root_;
  const Limits& limits_;
  size_t start_;
  uint64_t steps_ = 0;
  std::optional<Error> err_;
};

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  LANTORA_ASSIGN_OR_RETURN(auto tree, detail::ParseTree(name, text));
  // The last line is one more than the number of newlines: "a\nb" gives 2. The context pass gets
  // it before the tree is moved into impl.
  int last_line = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  LANTORA_RETURN_IF_ERROR(detail::AnnotateContexts(name, tree, last_line));
  auto impl = std::make_shared<Impl>();
  impl->name = std::string(name);
  impl->tree = std::move(tree);
  return Template(std::move(impl));
}

const std::string& Template::Name() const { return impl_->name; }

Status Template::Execute(std::string& out, const Value& data) const { return Execute(out, data, Limits{}); }

Status Template::Execute(std::string& out, const Value& data, const Limits& limits) const {
  size_t start = out.size();
  Status st = Exec(*impl_, out, data, limits).Run();
  // Only the bytes of this run are cut off; what the caller had in out stays.
  if (!st) out.resize(start);
  return st;
}

}  // namespace lantora::platform::htmltemplate
