/*
 * Checks the Result matchers on one success and two failures, both for what they match and for
 * what they explain on a mismatch.
 */
#include "test/support/matchers/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lantora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The static gives each call the same Error, so the error wrapped in failed and the one asked for
// are the same.
const Error& ErrSentinel() {
  static const Error err = Error::New("sentinel");
  return err;
}

TEST(Matchers, MatchOutcomes) {
  Result<int> ok = 1;
  Status failed = Fail("reading: {}", ErrSentinel());
  Status other = Fail("something else");

  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(failed, Not(IsOk()));

  EXPECT_THAT(failed, ErrorIs(ErrSentinel()));
  EXPECT_THAT(other, Not(ErrorIs(ErrSentinel())));
  // A success must not match an error matcher; it has no error to look at.
  EXPECT_THAT(ok, Not(ErrorIs(ErrSentinel())));

  EXPECT_THAT(failed, HasErrorText("reading: sentinel"));
  EXPECT_THAT(failed, HasErrorText(HasSubstr("sentinel")));
  EXPECT_THAT(other, Not(HasErrorText("reading: sentinel")));
  EXPECT_THAT(ok, Not(HasErrorText(HasSubstr(""))));
}

// A failed text match shows the text it saw, whatever matcher compared it.
TEST(Matchers, TextMismatchShowsTheErrorText) {
  Status other = Fail("something else");
  ::testing::StringMatchResultListener listener;
  // Called directly instead of through EXPECT_THAT, so the expected mismatch does not fail the
  // test and its explanation lands in listener.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasErrorText(::testing::StartsWith("reading")), other, &listener));
  EXPECT_THAT(listener.str(), HasSubstr("failed with \"something else\""));
}

}  // namespace
}  // namespace lantora::testing
