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

// The client reason travels as one quoted parameter of "client-deny": OpenVPN
// reads at most 255 bytes of it and takes quotes and backslashes as syntax.
// Only the provider's failures are TEMP (the reason that is one, and any
// reason when the caller saw the provider or the network fail), and in the
// form OpenVPN parses: "TEMP[" flags "]" message.
TEST(Reason, ClientReasonsFitOpenVPNsCommandAndTempForm) {
  for (Retry retry : {Retry::No, Retry::Later}) {
    for (int i = 0; i <= 12; ++i) {
      const auto r = static_cast<Reason>(i);
      SCOPED_TRACE(fmt::format("reason {}, retry {}", i, retry == Retry::Later));
      const std::string_view text = ClientReason(r, retry);
      EXPECT_FALSE(text.empty());
      EXPECT_LE(text.size(), 255u);
      for (char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f && c != '"' && c != '\\') << text;
      }
      EXPECT_NE(text, String(r)) << "the client is told something of its own";
      const bool temp = text.starts_with("TEMP");
      EXPECT_EQ(temp, retry == Retry::Later || r == Reason::UserDataUnavailable) << text;
      if (temp) {
        EXPECT_TRUE(text.starts_with("TEMP[backoff ")) << text;
        EXPECT_NE(text.find("]: "), std::string_view::npos) << text;
      }
    }
  }
  EXPECT_EQ(ClientReason(static_cast<Reason>(200)), ClientReason(Reason::Unspecified));
  EXPECT_EQ(ClientReason(Reason::ClientRejected), ClientReason(Reason::ClientRejected, Retry::No));
  EXPECT_EQ(ClientReason(Reason::ClientRejected, Retry::Later),
            "TEMP[backoff 30,advance no]: the identity provider is not available, retrying");
  // A reason that is a provider failure already keeps its own message.
  EXPECT_EQ(ClientReason(Reason::UserDataUnavailable, Retry::Later), ClientReason(Reason::UserDataUnavailable));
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
