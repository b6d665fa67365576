/*
 * Turns conformance files into counts of passed, failed and skipped cases. RunFolder lists the
 * files and hands each to RunFile, which parses it with ParseText and gives the test nodes of its
 * sections to RunCase. RunCase converts declarations, bindings and expected results with ToType
 * and ToValue, then parses, checks, plans and evaluates the expression and compares the results
 * with Same. Its returned string carries the outcome to RunFile. The converters explain what they
 * cannot represent through a skip string passed by reference, which RunCase turns into a skipped
 * case.
 */
#include "internal/platform/cel/conformance/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/platform/cel/cel.h"
#include "internal/platform/cel/conformance/textproto.h"

namespace lantora::platform::cel::conformance {

namespace {

// Unsupported marks a case that needs features outside the engine's scope.
struct Unsupported {
  std::string why;
};

// Declared ahead because ValueFields and ToValue call each other for list items and map entries.
std::optional<Value> ToValue(const TextNode& n, std::string& skip);

// Number readers that report malformed data instead of throwing.
template <typename T>
std::optional<T> ReadInt(const std::string& s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports success even if it stops early, so the end pointer is tested too: "12x"
  // would otherwise read as 12. A number out of range for T shows up in ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<double> ReadDouble(const std::string& s) {
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "1.5x" is refused. Empty text needs its own test, because
  // there the end pointer equals both the start and the end.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// The first child alone decides the result, since every path through the loop body returns.
// Whenever the result is nullopt, skip holds the reason.
std::optional<Value> ValueFields(const TextNode& v, std::string& skip) {
  for (const auto& f : v.children) {
    const std::string& k = f.name;
    if (k == "null_value") return Value::Null();
    if (k == "bool_value") return Value::Bool(f.scalar == "true");
    if (k == "int64_value" || k == "uint64_value") {
      // A failed read falls through to the malformed number text. For example, int64_value
      // 9223372036854775808 is one above the largest int64_t, so the case is skipped instead of
      // wrapping to a negative number.
      if (k == "int64_value") {
        if (auto i = ReadInt<int64_t>(f.scalar)) return Value::Int(*i);
      } else if (auto u = ReadInt<uint64_t>(f.scalar)) {
        return Value::Uint(*u);
      }
      skip = "malformed number " + f.scalar;
      return std::nullopt;
    }
    if (k == "double_value") {
      std::string s = f.scalar;
      // Only the copy is lowered, so that "Infinity" and "NaN" match the names below; ordinary
      // numbers are read from the original text.
      std::transform(s.begin(), s.end(), s.begin(), ::tolower);
      if (s == "inf" || s == "infinity") return Value::Double(INFINITY);
      if (s == "-inf" || s == "-infinity") return Value::Double(-INFINITY);
      if (s == "nan") return Value::Double(NAN);
      if (auto d = ReadDouble(f.scalar)) return Value::Double(*d);
      skip = "malformed number " + f.scalar;
      return std::nullopt;
    }
    if (k == "string_value") return Value::String(f.scalar);
    if (k == "bytes_value") return Value::Bytes(f.scalar);
    // A name that Type::Parse does not accept becomes a type parameter of that name, which still
    // gives Same a name to compare.
    if (k == "type_value") {
      // Compared by name.
      return Value::TypeValue(Type::Parse(f.scalar).value_or(Type::Param(f.scalar)));
    }
    if (k == "list_value") {
      std::vector<Value> items;
      for (const auto* item : f.Children("values")) {
        auto iv = ToValue(*item, skip);
        if (!iv) return std::nullopt;
        items.push_back(*iv);
      }
      return Value::List(std::move(items));
    }
    if (k == "map_value") {
      std::vector<std::pair<Value, Value>> entries;
      for (const auto* e : f.Children("entries")) {
        const TextNode* key = e->Child("key");
        const TextNode* val = e->Child("value");
        if (!key || !val) {
          skip = "malformed map entry";
          return std::nullopt;
        }
        auto kv = ToValue(*key, skip);
        auto vv = ToValue(*val, skip);
        if (!kv || !vv) return std::nullopt;
        entries.emplace_back(*kv, *vv);
      }
      return Value::Map(std::move(entries));
    }
    skip = "value kind " + k;
    return std::nullopt;
  }
  // Reached only when the node has no children.
  skip = "empty value";
  return std::nullopt;
}

std::optional<Value> ToValue(const TextNode& n, std::string& skip) { return ValueFields(n, skip); }

// As in ValueFields, the first child decides and nullopt comes with a reason in skip. The reason
// for a nested type that fails is passed up unchanged.
std::optional<Type> ToType(const TextNode& t, std::string& skip) {
  for (const auto& f : t.children) {
    const std::string& k = f.name;
    if (k == "dyn") return Type::Dyn();
    if (k == "null") return Type::Null();
    if (k == "primitive") {
      static const std::map<std::string, Type> prim = {{"BOOL", Type::Bool()},     {"INT64", Type::Int()},
                                                       {"UINT64", Type::Uint()},   {"DOUBLE", Type::Double()},
                                                       {"STRING", Type::String()}, {"BYTES", Type::Bytes()}};
      auto it = prim.find(f.scalar);
      // A primitive that is not in the table matches none of the later tests either and ends as
      // "type kind primitive". An unlisted well_known name takes the same path.
      if (it != prim.end()) return it->second;
    }
    if (k == "well_known") {
      if (f.scalar == "TIMESTAMP") return Type::Timestamp();
      if (f.scalar == "DURATION") return Type::Duration();
    }
    if (k == "list_type") {
      const TextNode* e = f.Child("elem_type");
      // Absent element, key and value types all mean dyn, so an empty list_type is list(dyn) and
      // an empty map_type is map(dyn, dyn).
      if (!e) return Type::List(Type::Dyn());
      auto et = ToType(*e, skip);
      if (!et) return std::nullopt;
      return Type::List(*et);
    }
    if (k == "map_type") {
      const TextNode* kt = f.Child("key_type");
      const TextNode* vt = f.Child("value_type");
      auto a = kt ? ToType(*kt, skip) : std::optional<Type>(Type::Dyn());
      auto b = vt ? ToType(*vt, skip) : std::optional<Type>(Type::Dyn());
      if (!a || !b) return std::nullopt;
      return Type::Map(*a, *b);
    }
    if (k == "type") {
      auto inner = ToType(f, skip);
      if (!inner) return std::nullopt;
      return Type::TypeOf(*inner);
    }
    if (k == "type_param") return Type::Param(f.scalar);
    skip = "type kind " + k;
    return std::nullopt;
  }
  // A type node without children also counts as dyn.
  return Type::Dyn();
}

// Compares a result with the expected value more strictly than by value alone: the kinds must
// match first, so an int 1 does not pass for a double 1.0. Lists and maps recurse through Same,
// which applies this at every depth.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double: {
      double x = a.DoubleValue(), y = b.DoubleValue();
      // NaN is unequal to itself under ==, so without this line a case that expects NaN could not
      // pass.
      if (std::isnan(x) && std::isnan(y)) return true;
      return x == y;
    }
    case Kind::List: {
      const ListImpl& x = a.ListValue();
      const ListImpl& y = b.ListValue();
      if (x.Size() != y.Size()) return false;
      for (size_t i = 0; i < x.Size(); ++i) {
        if (!Same(x.Get(i), y.Get(i))) return false;
      }
      return true;
    }
    case Kind::Map: {
      const MapImpl& x = a.MapValue();
      const MapImpl& y = b.MapValue();
      if (x.Size() != y.Size()) return false;
      // Entry order does not matter: each entry of x is searched for in all of y. With equal sizes
      // and distinct keys, searching in this one direction is enough.
      for (size_t i = 0; i < x.Size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < y.Size() && !found; ++j) {
          found = Same(x.KeyAt(i), y.KeyAt(j)) && Same(x.ValueAt(i), y.ValueAt(j));
        }
        if (!found) return false;
      }
      return true;
    }
    case Kind::Type:
      return a.TypeValueRef().Name() == b.TypeValueRef().Name();
    default:
      return Equal(a, b);
  }
}

// Searches the tree, including the comprehension parts that macros expand to, so a message literal
// inside a macro body is found as well. The single child pointers and entry keys may be null; args
// and entry values are dereferenced directly and must not be.
bool HasStruct(const Expr& e) {
  if (e.kind == ExprKind::Struct) return true;
  auto check = [](const std::unique_ptr<Expr>& c) { return c && HasStruct(*c); };
  if (check(e.target) || check(e.iterRange) || check(e.accuInit) || check(e.loopCond) || check(e.loopStep) ||
      check(e.result)) {
    return true;
  }
  for (const auto& a : e.args) {
    if (HasStruct(*a)) return true;
  }
  for (const auto& en : e.entries) {
    if ((en.key && HasStruct(*en.key)) || HasStruct(*en.value)) return true;
  }
  return false;
}

// Outcome of one case: empty = passed; "skip: ..." = skipped; else failure text.
std::string RunCase(const TextNode& test) {
  // A missing field reads as the empty string, so an absent container and an empty one are treated
  // alike.
  auto str = [&](std::string_view field) -> std::string {
    const TextNode* n = test.Child(field);
    return n ? n->scalar : std::string();
  };
  std::string expr = str("expr");
  if (!str("container").empty()) return "skip: container";
  if (test.Child("unknown") || test.Child("any_unknowns")) return "skip: unknowns";
  // Looks at the raw expression text, so one of these prefixes inside a string literal also skips
  // the case.
  if (expr.find("google.protobuf.") != std::string::npos || expr.find("proto2.") != std::string::npos ||
      expr.find("proto3.") != std::string::npos) {
    return "skip: protobuf types";
  }
  // A new environment for each case keeps the variables of one case from being visible in the
  // next.
  Env env;
  // Every case runs with the extension libraries the engine has, as in the
  // daemon's environment, so the extensions' own test files run as well.
  env.EnableStringsExtension();
  env.EnableListsExtension();
  env.EnableTwoVarComprehensions();
  // Set before ParseOnly and Compile because macros are expanded during parsing.
  env.MutableParseOptions().macros = str("disable_macros") != "true";
  std::string skip;
  for (const auto* decl : test.Children("type_env")) {
    const TextNode* ident = decl->Child("ident");
    if (!ident) return "skip: function declarations";
    const TextNode* t = ident->Child("type");
    auto type = t ? ToType(*t, skip) : std::optional<Type>(Type::Dyn());
    if (!type) return "skip: " + skip;
    // A declaration the engine refuses counts as a failure, whereas a type that ToType cannot
    // express is a skip.
    if (auto v = env.AddVariable(decl->Child("name") ? decl->Child("name")->scalar : "", *type); !v) {
      return "declaration failed: " + v.error().Text();
    }
  }
  MapActivation act;
  for (const auto* b : test.Children("bindings")) {
    const TextNode* key = b->Child("key");
    const TextNode* val = b->Child("value");
    if (!key || !val) return "skip: malformed binding";
    // The value sits two levels down: bindings { key: "x" value { value { int64_value: 5 } } }
    // binds x to 5.
    const TextNode* inner = val->Child("value");
    if (!inner) return "skip: binding without value";
    auto v = ToValue(*inner, skip);
    if (!v) return "skip: " + skip;
    act.Bind(key->scalar, *v);
  }
  std::optional<Value> want;
  std::optional<Type> want_type;
  bool wantError = test.Child("eval_error") || test.Child("any_eval_errors");
  // An explicit value comes before a typed_result, and the default of true applies only if neither
  // is present and no error is wanted.
  if (const TextNode* v = test.Child("value")) {
    want = ToValue(*v, skip);
    if (!want) return "skip: " + skip;
  } else if (const TextNode* tr = test.Child("typed_result")) {
    if (const TextNode* r = tr->Child("result")) {
      want = ToValue(*r, skip);
      if (!want) return "skip: " + skip;
    }
    if (const TextNode* dt = tr->Child("deduced_type")) {
      want_type = ToType(*dt, skip);
      if (!want_type) return "skip: " + skip;
    }
  } else if (!wantError) {
    want = Value::Bool(true);  // the format's default result
  }
  bool check = str("disable_check") != "true";
  // Parsing separately lets a message literal be skipped before the checker can report it as a
  // compile error. With disable_check this result is also the one planned below.
  auto parsed = env.ParseOnly(expr);
  if (parsed && HasStruct((*parsed)->Root())) return "skip: message literal";
  auto compiled = check ? env.Compile(expr) : parsed;
  if (!compiled) {
    // With checking disabled, a parse error satisfies a case that wants an error. With checking
    // on, a compile error is reported as a failure.
    if (wantError && !check) return {};
    return "compile error: " + compiled.error().Text();
  }
  if (want_type && !((*compiled)->OutputType() == *want_type)) {
    return fmt::format("deduced type {}, want {}", (*compiled)->OutputType().ToString(), want_type->ToString());
  }
  // Placed after the type comparison, so a check_only case still has its deduced type verified but
  // is not evaluated.
  if (str("check_only") == "true") return {};
  auto program = env.Plan(*compiled);
  if (!program) return "plan error: " + program.error().Text();
  Value got = program->EvalValue(act);
  // Evaluation reports errors as values, so a wanted error is looked for in the result itself. Its
  // text is not compared.
  if (wantError) {
    if (got.IsError()) return {};
    return fmt::format("got {}, want an error", got.DebugString());
  }
  if (got.IsError()) return fmt::format("error {}, want {}", got.ErrorMessage(), want->DebugString());
  if (!Same(got, *want)) return fmt::format("got {}, want {}", got.DebugString(), want->DebugString());
  return {};
}

}  // namespace

Result<FileReport> RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open {}: cannot read", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto root = ParseText(data);
  // A syntax error fails the whole file, because no cases are run from a partly read tree.
  if (!root) return Fail("read {}: {}", path, root.error());
  FileReport report;
  report.file = std::filesystem::path(path).filename().string();
  for (const auto* section : root->Children("section")) {
    std::string sname = section->Child("name") ? section->Child("name")->scalar : "";
    for (const auto* test : section->Children("test")) {
      std::string tname = test->Child("name") ? test->Child("name")->scalar : "";
      std::string outcome = RunCase(*test);
      // The outcome is told apart by its text alone, so a failure message from RunCase must not
      // begin with "skip: ".
      if (outcome.empty()) {
        ++report.passed;
      } else if (outcome.starts_with("skip: ")) {
        ++report.skipped;
      } else {
        ++report.failed;
        std::string expr = test->Child("expr") ? test->Child("expr")->scalar : "";
        report.failures.push_back(fmt::format("{}/{}: {}: {}", sname, tname, expr, outcome));
      }
    }
  }
  return report;
}

Result<std::vector<FileReport>> RunFolder(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code overload, a folder that cannot be opened gives an empty range instead of
  // an exception, which is why ec is tested after the loop.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".textproto") files.push_back(entry.path().string());
  }
  if (ec) return Fail("read folder {}: {}", folder, ec.message());
  // Directory order is unspecified; sorting makes reports comparable between runs.
  std::sort(files.begin(), files.end());
  std::vector<FileReport> out;
  for (const auto& f : files) {
    auto r = RunFile(f);
    // One unreadable file ends the run and drops the reports collected so far.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::string Summary(const std::vector<FileReport>& reports) {
  std::string out;
  int p = 0, f = 0, s = 0;
  for (const auto& r : reports) {
    // Skipped cases are left out of the percentage: 3 passed, 1 failed and 6 skipped show 75.0%. A
    // file with nothing run shows 100.0% instead of dividing by zero.
    int run = r.passed + r.failed;
    out += fmt::format("{:<24} passed {:4}  failed {:4}  skipped {:4}  ({:.1f}% of run)\n", r.file, r.passed, r.failed,
                       r.skipped, run ? 100.0 * r.passed / run : 100.0);
    p += r.passed;
    f += r.failed;
    s += r.skipped;
  }
  out += fmt::format("{:<24} passed {:4}  failed {:4}  skipped {:4}  ({:.1f}% of run)\n", "total", p, f, s,
                     p + f ? 100.0 * p / (p + f) : 100.0);
  return out;
}

}  // namespace lantora::platform::cel::conformance
