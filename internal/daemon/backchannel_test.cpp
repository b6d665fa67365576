/*
 * Checks when the back-channel logout receiver is set up and what is logged about it. One test
 * starts whole runs against a test OpenID provider and management peer and reads the outcome from
 * a log sink, with LogoutConfig and NewRun building the configuration and the run. The other calls
 * newBackchannelLogout directly with a relying party made from manual endpoints.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/backchannel.h"
#include "internal/daemon/daemon.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::daemon {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A fragment of the warning, checked for presence and for absence. If the warning is reworded, the
// round that expects it fails, so the absence check cannot go on passing unnoticed.
constexpr std::string_view kNotAnnounced = "does not announce backchannel_logout_supported";

// The checks are EXPECT because ASSERT needs a function that returns void. Port 0 in the listen
// address leaves the choice of a free port to the system.
config::Config LogoutConfig(const testsupport::OIDCProvider& idp, const testsupport::ManagementPeer& peer) {
  config::Config cfg = config::Default();
  EXPECT_THAT(cfg.OpenVPN.Addr.UnmarshalText(peer.Address()), IsOk());
  EXPECT_THAT(cfg.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
  EXPECT_THAT(cfg.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/"), IsOk());
  cfg.OAuth2.Client.ID = idp.Options().client_id;
  cfg.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
  cfg.HTTP.Secret = config::types::Secret("0123456789abcdef");
  cfg.HTTP.Listen = "127.0.0.1:0";
  cfg.OAuth2.BackchannelLogout.Enabled = true;
  return cfg;
}

// The caller keeps its share of the sink and reads from it what New logged.
Result<std::unique_ptr<Runtime>> NewRun(const config::Config& cfg, std::shared_ptr<platform::log::StringSink> sink) {
  auto storage = tokenstorage::NewInMemory("0123456789abcdef", 1h);
  if (!storage) return std::unexpected(storage.error());
  return New(Context::Background(),
             platform::log::Logger(platform::log::Format::Console, platform::log::Level::Info, sink), cfg,
             std::move(*storage), std::make_shared<sessionregistry::Registry>(), false);
}

// A provider whose discovery document lacks backchannel_logout_supported
// gets a warning, not a refused start.
TEST(BackchannelLogoutSetup, WarnsWhenDiscoveryDoesNotAnnounceIt) {
  auto peer = testsupport::ManagementPeer::Start();
  ASSERT_THAT(peer, IsOk());
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    testsupport::OIDCProviderOptions options;
    options.backchannel_logout_supported = announced;
    testsupport::OIDCProvider idp(options);
    auto sink = std::make_shared<platform::log::StringSink>();
    // Declared after the provider, the run is destroyed before it at the end of each round.
    auto rt = NewRun(LogoutConfig(idp, **peer), sink);
    ASSERT_THAT(rt, IsOk());
    EXPECT_THAT(sink->Text(), HasSubstr("back-channel logout receiver enabled"));
    if (announced) {
      EXPECT_THAT(sink->Text(), Not(HasSubstr(kNotAnnounced)));
    } else {
      EXPECT_THAT(sink->Text(), HasSubstr(kNotAnnounced));
    }
  }
}

// Manual OAuth 2.0 endpoints give no ID tokens, no issuer and no key set to
// check logout tokens against.
TEST(BackchannelLogoutSetup, NeedsAnOpenIDConnectProvider) {
  platform::oidc::OAuthConfig oc;
  oc.ClientID = "lantora";
  oc.Endpoint.AuthURL = "https://idp.example.com/auth";
  oc.Endpoint.TokenURL = "https://idp.example.com/token";
  auto rp = platform::oidc::RelyingParty::NewOAuth(oc, {});
  ASSERT_THAT(rp, IsOk());
  // The dependencies can all be null: the provider check returns its error before they are used.
  auto receiver = newBackchannelLogout(platform::log::Logger(), config::Default(), **rp, {});
  EXPECT_THAT(receiver,
              HasErrorText("oauth2.backchannel-logout.enabled requires an OpenID Connect provider found by discovery"));
}

}  // namespace
}  // namespace lantora::daemon
