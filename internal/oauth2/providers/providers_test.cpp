/*
 * Checks that the provider is chosen by the exact, case-sensitive name in the configuration, and
 * that the chosen object reports that same name.
 */
#include "internal/oauth2/providers/providers.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::oauth2::providers {
namespace {

using ::lantora::testing::IsOk;

using ::lantora::testing::HasErrorText;

TEST(Providers, NewChoosesByExactName) {
  config::Config conf = config::Default();
  // A client made from a null pointer is enough here, since the test only constructs providers and
  // asks their names.
  platform::httpclient::Client client(nullptr);
  auto p = New(Context::Background(), conf, client);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ((*p)->GetName(), "generic");

  // Differs from the known name by its capital letter alone, which must be an error and not a
  // fallback to the default.
  conf.OAuth2.Provider = "Generic";
  EXPECT_THAT(New(Context::Background(), conf, client), HasErrorText("unknown oauth2 provider: Generic"));
  for (const char* name : {"github", "google"}) {
    conf.OAuth2.Provider = name;
    auto named = New(Context::Background(), conf, client);
    ASSERT_THAT(named, IsOk()) << name;
    EXPECT_EQ((*named)->GetName(), name);
  }
  conf.OAuth2.Provider = "GitHub";
  EXPECT_THAT(New(Context::Background(), conf, client), HasErrorText("unknown oauth2 provider: GitHub"));
}

}  // namespace
}  // namespace lantora::oauth2::providers
