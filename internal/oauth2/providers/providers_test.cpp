/*
 * Checks that the factory picks a provider by exact name and words its two refusals differently.
 * The HTTP client can be built on nullptr because New ignores it.
 */
#include "internal/oauth2/providers/providers.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::oauth2::providers {
namespace {

using ::lantora::testing::HasErrorText;

TEST(Providers, NewChoosesByExactName) {
  config::Config conf = config::Default();
  platform::httpclient::Client client(nullptr);
  auto p = New(Context::Background(), conf, client);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->GetName(), "generic");

  // Only the capital letter differs from the accepted name.
  conf.OAuth2.Provider = "Generic";
  EXPECT_THAT(New(Context::Background(), conf, client), HasErrorText("unknown oauth2 provider: Generic"));
  conf.OAuth2.Provider = "github";
  EXPECT_THAT(New(Context::Background(), conf, client),
              HasErrorText("oauth2 provider github is not available in this build"));
}

}  // namespace
}  // namespace lantora::oauth2::providers
