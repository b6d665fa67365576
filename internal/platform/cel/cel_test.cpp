#include "internal/platform/cel/cel.h"

#include <gtest/gtest.h>

namespace lantora::platform::cel {
namespace {
TEST(Cel, Smoke) {
  Env env;
  auto ast = env.Compile("1 + 2");
  ASSERT_TRUE(ast) << ast.error().Text();
  auto p = env.Plan(*ast);
  ASSERT_TRUE(p);
  MapActivation act;
  auto v = p->Eval(act);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->IntValue(), 3);
}
}  // namespace
}  // namespace lantora::platform::cel
