// GoogleMock matchers for Result<T> and Status: what a test says about an
// outcome instead of hand-written checks of .has_value() and .error().Text().
//
//   EXPECT_THAT(cipher.Decrypt(token), IsOk());
//   EXPECT_THAT(storage.Get("k"), ErrorIs(ErrNotExist()));
//   EXPECT_THAT(Parse("x"), HasErrorText("invalid data"));
//   EXPECT_THAT(Parse("x"), HasErrorText(testing::HasSubstr("invalid")));
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "internal/platform/errors/error.h"

namespace lantora::testing {

// IsOk matches a Result or Status that holds a value.
MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().Text() << "\"";
  return false;
}

// ErrorIs matches a failed Result whose error is `sentinel` or wraps it.
MATCHER_P(ErrorIs, sentinel, "fails with an error that is \"" + sentinel.Text() + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Text() << "\"";
  return ::lantora::Is(arg.error(), sentinel);
}

// HasErrorText matches a failed Result whose error text matches `text`
// (a string for equality, or any string matcher).
MATCHER_P(HasErrorText, text, "fails with text that " + ::testing::DescribeMatcher<std::string>(text)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  if (::testing::ExplainMatchResult(text, arg.error().Text(), result_listener)) return true;
  *result_listener << " (failed with \"" << arg.error().Text() << "\")";
  return false;
}

}  // namespace lantora::testing
