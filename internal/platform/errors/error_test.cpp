/*
 * Checks that an error's text and its identity are separate things. Wrapping builds new text
 * around a cause, while Is and As walk down the causes to find the original value or its payload.
 * The last test follows one failure through both macros and counts the steps that ran.
 */
#include "internal/platform/errors/error.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "test/support/matchers/matchers.h"

namespace lantora {
namespace {

using ::lantora::testing::HasErrorText;

// Used only inside test bodies, which run after static initialisation, so the order of that
// initialisation does not matter.
const Error ErrRequired = Error::New("required");

struct CommandFailure {
  std::string command;
};

TEST(ErrorTest, IdentitySurvivesWrappingButEqualTextIsNotIdentity) {
  Error wrapped = Wrap(Errorf("oauth2.issuer is {}", ErrRequired), "configuration validation error");
  EXPECT_EQ(wrapped.Text(), "configuration validation error: oauth2.issuer is required");
  EXPECT_TRUE(Is(wrapped, ErrRequired));
  EXPECT_FALSE(Is(wrapped, Error::New("required")));
  // The search runs from an error to its causes, never back to what wraps it.
  EXPECT_FALSE(Is(ErrRequired, wrapped));
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgument) {
  Error other = Error::New("other");
  // The number is formatted but adds no cause; only arguments of type Error are collected.
  Error err = Errorf("{} and {} ({})", ErrRequired, other, 42);
  EXPECT_EQ(err.Text(), "required and other (42)");
  EXPECT_TRUE(Is(err, ErrRequired));
  EXPECT_TRUE(Is(err, other));
}

TEST(ErrorTest, AsFindsPayloadDeepInChain) {
  Error base = Error::WithPayload("command failed", CommandFailure{"status 3"});
  Error err = Wrap(Wrap(base, "inner"), "outer");
  // The pointer leads into data shared by the error handles, so it is valid while err is alive.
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

// The macros pass the very failure up (its identity, not a copy of its text)
// and stop at it: nothing after a failed step runs.
TEST(ErrorTest, MacrosPassTheFailureUpAndStopThere) {
  const Error sentinel = Error::New("sentinel");
  int steps = 0;
  auto value = [&](bool ok) -> Result<std::pair<int, int>> {
    ++steps;
    if (!ok) return Fail("step {}: {}", steps, sentinel);
    return std::pair<int, int>{steps, 2 * steps};
  };
  auto status = [&](bool ok) -> Status {
    LANTORA_ASSIGN_OR_RETURN(auto pair, value(ok));
    EXPECT_EQ(pair.second, 2 * pair.first);
    return {};
  };
  auto run = [&](bool first, bool second) -> Result<int> {
    LANTORA_RETURN_IF_ERROR(status(first));
    std::pair<int, int> last;
    // The commas inside the map's braces split the macro's arguments, and the variadic part joins
    // them again. last already exists, so this covers assignment where status covers declaration.
    LANTORA_ASSIGN_OR_RETURN(last, std::map<int, int>{{1, 1}}.size() == 1 ? value(second) : value(false));
    return last.first + 1;
  };
  // The first value call makes steps 1, the second makes it 2 and returns {2, 4}, so the result is
  // 2 + 1.
  EXPECT_EQ(run(true, true), 3);
  EXPECT_EQ(steps, 2);

  steps = 0;
  auto early = run(false, true);
  ASSERT_FALSE(early);
  // The failure crossed from a pair Result to a Status to a Result of int and still wraps the same
  // sentinel.
  EXPECT_TRUE(Is(early.error(), sentinel));
  EXPECT_EQ(early.error().Text(), "step 1: sentinel");
  EXPECT_EQ(steps, 1);

  steps = 0;
  auto late = run(true, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "step 2: sentinel");
}

}  // namespace
}  // namespace lantora
