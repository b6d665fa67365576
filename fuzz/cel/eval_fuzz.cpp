// Parse, check and evaluate: errors are fine, crashes and hangs are not; an
// evaluation error must point inside the source. The environment declares a
// record, lists, maps, both extension libraries and the two-variable
// comprehensions so that most of the engine is reachable. A small cost limit
// keeps runs short.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/platform/cel/cel.h"

namespace cel = lantora::platform::cel;

namespace {
struct Fixture {
  cel::Env env;
  cel::MapActivation activation;
  Fixture() {
    auto user = std::make_shared<const cel::RecordType>(
        "fuzz.User",
        std::vector<cel::RecordType::Field>{{"email", cel::Type::String()},
                                            {"groups", cel::Type::List(cel::Type::String())},
                                            {"claims", cel::Type::Map(cel::Type::String(), cel::Type::Dyn())}});
    (void)env.AddRecordType(user);
    (void)env.AddVariable("user", cel::Type::Record(user));
    (void)env.AddVariable("n", cel::Type::Int());
    (void)env.AddVariable("d", cel::Type::Dyn());
    env.EnableStringsExtension();
    env.EnableListsExtension();
    env.EnableTwoVarComprehensions();
    env.MutableEvalOptions().costLimit = 100'000;
    activation.Bind(
        "user",
        cel::Value::Record(std::make_shared<cel::FieldRecord>(
            user, std::vector<cel::Value>{cel::Value::String("a@example.com"),
                                          cel::Value::List({cel::Value::String("g1"), cel::Value::String("g2")}),
                                          cel::Value::Map({{cel::Value::String("k"), cel::Value::Int(1)}})})));
    activation.Bind("n", cel::Value::Int(3));
    activation.Bind("d", cel::Value::List({cel::Value::Double(1.5), cel::Value::Null()}));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Checked and unchecked paths both run.
  for (bool check : {true, false}) {
    auto expr = check ? f->env.Compile(text) : f->env.ParseOnly(text);
    if (!expr) continue;
    auto program = f->env.Plan(*expr);
    if (!program) continue;
    auto v = program->Eval(f->activation);
    if (v) {
      (void)v->DebugString();
      continue;
    }
    // An error's position lies inside the source and renders with its caret.
    if (auto offset = cel::ErrorOffset(v.error()); offset && (*offset < 0 || static_cast<size_t>(*offset) > size)) {
      __builtin_trap();
    }
    (void)program->Describe(v.error());
  }
  return 0;
}
