#include "internal/platform/errors/error.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora {
namespace {

using ::lantora::testing::HasErrorText;

const Error ErrRequired = Error::New("required");

struct CommandFailure {
  std::string command;
};

TEST(ErrorTest, IdentitySurvivesWrappingButEqualTextIsNotIdentity) {
  Error wrapped = Wrap(Errorf("oauth2.issuer is {}", ErrRequired), "configuration validation error");
  EXPECT_EQ(wrapped.Text(), "configuration validation error: oauth2.issuer is required");
  EXPECT_TRUE(Is(wrapped, ErrRequired));
  EXPECT_FALSE(Is(wrapped, Error::New("required")));
  EXPECT_FALSE(Is(ErrRequired, wrapped));
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgument) {
  Error other = Error::New("other");
  Error err = Errorf("{} and {} ({})", ErrRequired, other, 42);
  EXPECT_EQ(err.Text(), "required and other (42)");
  EXPECT_TRUE(Is(err, ErrRequired));
  EXPECT_TRUE(Is(err, other));
}

TEST(ErrorTest, AsFindsPayloadDeepInChain) {
  Error base = Error::WithPayload("command failed", CommandFailure{"status 3"});
  Error err = Wrap(Wrap(base, "inner"), "outer");
  const CommandFailure* found = As<CommandFailure>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->command, "status 3");
  EXPECT_EQ(As<int>(err), nullptr);
}

TEST(ErrorTest, JoinSeparatesByLineFeedAndKeepsAllCauses) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  Error joined = Join({a, b});
  EXPECT_EQ(joined.Text(), "a\nb");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
}

TEST(ErrorTest, FailBuildsUnexpected) {
  auto f = []() -> Result<int> { return Fail("bad {}", 1); };
  auto r = f();
  EXPECT_THAT(r, HasErrorText("bad 1"));
}

}  // namespace
}  // namespace lantora
