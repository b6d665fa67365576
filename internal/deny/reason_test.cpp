/*
 * Pins the reason table from the outside and checks that a reason survives wrapping. The first
 * test repeats the expected rows, including two values beyond the enum; the second builds error
 * chains and asks for their reason.
 */
#include "internal/deny/reason.h"

#include <gtest/gtest.h>

namespace lantora::deny {
namespace {

using platform::log::Level;

TEST(Reason, TableDecidesTextStatusAndLevel) {
  struct Case {
    Reason reason;
    std::string_view text;
    bool internal;
  };
  // Written out again rather than read from the table, so a swapped or shifted row fails.
  const Case cases[] = {
      {Reason::Unspecified, "internal error", true},
      {Reason::ClientRejected, "client rejected", false},
      {Reason::SSONotSupported, "OpenVPN Client does not support SSO authentication via webauth", false},
      {Reason::ReauthDisabled, "client re-authentication not enabled", false},
      {Reason::SessionStateInvalid, "client session state invalid or expired", false},
      {Reason::InvalidClientConfig, "invalid client config", false},
      {Reason::InvalidProfile, "invalid profile selection", false},
      {Reason::InternalError, "internal error", true},
      {Reason::UserDataUnavailable, "unable to fetch user data", true},
      {Reason::ProfileSelectorFailed, "unable to create profile selector", true},
      {Reason::ClientConfigNotFound, "client configuration not found", true},
      {Reason::AcceptFailed, "authentication acceptance failed", true},
      // Values outside the list behave like the zero value.
      {static_cast<Reason>(12), "internal error", true},
      {static_cast<Reason>(200), "internal error", true},
  };
  for (const auto& c : cases) {
    // Adds the numeric reason to a failure message, since one loop body serves all the rows.
    SCOPED_TRACE(static_cast<int>(c.reason));
    EXPECT_EQ(String(c.reason), c.text);
    EXPECT_EQ(Internal(c.reason), c.internal);
    EXPECT_EQ(HTTPStatus(c.reason), c.internal ? 500 : 403);
    EXPECT_EQ(LogLevel(c.reason), c.internal ? Level::Error : Level::Warn);
  }
}

TEST(Reason, ReasonOfFindsTheDenyErrorThroughWrappings) {
  const lantora::Error cause = lantora::Error::New("open DEFAULT.conf: no such file");
  const lantora::Error denied = NewError(cause, Reason::ClientConfigNotFound);
  EXPECT_EQ(denied.Text(), cause.Text());
  // The new error keeps the cause's text and still matches it by identity.
  EXPECT_TRUE(Is(denied, cause));

  // Two wrappings deep, the reason is found and the default AcceptFailed is not used.
  const lantora::Error twice = Errorf("outer: {}", Errorf("middle: {}", denied));
  EXPECT_EQ(ReasonOf(twice, Reason::AcceptFailed), Reason::ClientConfigNotFound);
  EXPECT_EQ(ReasonOf(cause, Reason::AcceptFailed), Reason::AcceptFailed);
  // In a join the search goes past the first error, which carries no reason, to the second.
  EXPECT_EQ(ReasonOf(Join({cause, denied}), Reason::AcceptFailed), Reason::ClientConfigNotFound);
}

}  // namespace
}  // namespace lantora::deny
