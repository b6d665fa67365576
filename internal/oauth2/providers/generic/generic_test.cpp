#include "internal/oauth2/providers/generic/generic.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "test/support/matchers/matchers.h"

namespace lantora::oauth2::providers::generic {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

// Uses EXPECT_THAT because the ASSERT macros need a function returning void. Bad JSON therefore
// marks the test as failed but still returns the object.
std::shared_ptr<const idtoken::Claims> claimsOf(std::string_view json) {
  auto c = std::make_shared<idtoken::Claims>();
  EXPECT_THAT(c->UnmarshalJSON(json), IsOk());
  return c;
}

// sink must stay declared before logger: members are initialised in declaration order, and
// logger's initialiser reads sink.
struct Fixture {
  config::Config conf = config::Default();
  std::shared_ptr<platform::log::StringSink> sink = std::make_shared<platform::log::StringSink>();
  platform::log::Logger logger{platform::log::Format::Console, platform::log::Level::Debug, sink};
};

TEST(GenericProvider, UserFromClaimsKeepsUserInfoFieldsAndTellsAbsentFromEmptyLists) {
  Fixture f;
  f.conf.OAuth2.Validate.Groups = {"vpn"};
  Provider p(f.conf);
  types::Tokens tokens;
  tokens.IDTokenClaims = claimsOf(
      R"({"sub":"s1","email":"a@example.org","preferred_username":"alice","groups":["vpn","ops"],"roles":[]})");
  types::UserInfo given;
  // Only the e-mail address is preset, so the expectations below show one field that is kept and
  // the others filled from the claims.
  given.Email = "userinfo@example.org";
  auto user = p.GetUser(Context::Background(), f.logger, &tokens, &given);
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->Subject, "s1");
  EXPECT_EQ(user->Email, "userinfo@example.org");
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Groups, (std::vector<std::string>{"vpn", "ops"}));
  // "roles":[] must give a present, empty list. The ASSERT also guards the dereference on the next
  // line.
  ASSERT_TRUE(user->Roles.has_value());
  EXPECT_TRUE(user->Roles->empty());
  EXPECT_THAT(p.CheckUser(Context::Background(), {}, *user, &tokens), IsOk());

  // Without the claim the list stays absent, a warning names the gap, and
  // the group check fails with "missing claim: groups".
  tokens.IDTokenClaims = claimsOf(R"({"sub":"s1","groups":null})");
  // Here groups is null and roles is missing, and both must end up absent. Passing no given user
  // keeps the earlier e-mail address out of the result.
  auto bare = p.GetUser(Context::Background(), f.logger, &tokens, nullptr);
  ASSERT_THAT(bare, IsOk());
  EXPECT_FALSE(bare->Groups.has_value());
  EXPECT_FALSE(bare->Roles.has_value());
  // This warning appears only because the configuration requires the group "vpn"; without required
  // groups GetUser stays silent.
  EXPECT_NE(f.sink->Text().find("provider did not return a groups claim. validation of groups is not possible."),
            std::string::npos);
  auto st = p.CheckUser(Context::Background(), {}, *bare, &tokens);
  EXPECT_THAT(st, ErrorIs(ErrMissingClaim()));
  EXPECT_THAT(st, HasErrorText("missing claim: groups"));
}

TEST(GenericProvider, GroupsAndRolesClaimsAreListsOrOneString) {
  Fixture f;
  f.conf.OAuth2.GroupsClaim = "grp";
  Provider p(f.conf);
  using Strings = std::vector<std::string>;
  struct Case {
    std::string claims;
    std::optional<Strings> groups;
    std::optional<Strings> roles;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      // A multi-valued attribute with one value arrives as that value alone.
      {R"({"grp":"vpn","roles":"admin"})", Strings{"vpn"}, Strings{"admin"}, ""},
      {R"({"grp":"","roles":null})", Strings{""}, std::nullopt, ""},
      {R"({"grp":["vpn","ops"],"roles":[]})", Strings{"vpn", "ops"}, Strings{}, ""},
      {R"({"groups":"vpn"})", std::nullopt, std::nullopt, ""},  // another claim's name
      {R"({"grp":["vpn",3]})", {}, {}, "invalid claim type: grp claim contains non-string element: number"},
      {R"({"grp":[["vpn"]]})", {}, {}, "invalid claim type: grp claim contains non-string element: array"},
      {R"({"grp":3})", {}, {}, "invalid claim type: grp claim: number"},
      {R"({"grp":true})", {}, {}, "invalid claim type: grp claim: bool"},
      {R"({"grp":{"vpn":1}})", {}, {}, "invalid claim type: grp claim: object"},
      {R"({"grp":["vpn"],"roles":{"a":1}})", {}, {}, "invalid claim type: roles claim: object"},
      {R"({"grp":"vpn","roles":7})", {}, {}, "invalid claim type: roles claim: number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    types::Tokens tokens;
    tokens.IDTokenClaims = claimsOf(c.claims);
    auto user = p.GetUser(Context::Background(), f.logger, &tokens, nullptr);
    if (!c.error.empty()) {
      EXPECT_THAT(user, ErrorIs(ErrInvalidClaimType()));
      EXPECT_THAT(user, HasErrorText(c.error));
      continue;
    }
    ASSERT_THAT(user, IsOk());
    EXPECT_EQ(user->Groups, c.groups);
    EXPECT_EQ(user->Roles, c.roles);
  }
}

// GetUser succeeds in both steps although no claims exist; only the log tells them apart. The sink
// keeps the text of both calls, which is harmless because the two warnings are worded differently.
TEST(GenericProvider, WithoutVerifiedClaimsTheGivenUserIsUsedAndTheGapLogged) {
  Fixture f;
  Provider p(f.conf);
  types::Tokens tokens;
  tokens.AccessToken = "at";
  auto user = p.GetUser(Context::Background(), f.logger, &tokens, nullptr);
  ASSERT_THAT(user, IsOk());
  EXPECT_TRUE(user->Subject.empty());
  EXPECT_NE(f.sink->Text().find("provider did not return an ID token. validation of user data is not possible."),
            std::string::npos);
  tokens.IDToken = "x.y.z";
  ASSERT_THAT(p.GetUser(Context::Background(), f.logger, &tokens, nullptr), IsOk());
  EXPECT_NE(f.sink->Text().find("provider returned an ID token, but it was not parsed correctly."), std::string::npos);
}

TEST(GenericProvider, GroupCheck) {
  // With nothing required, even a user without any group list passes.
  EXPECT_THAT(CheckGroups({}, types::UserInfo{}), IsOk());
  types::UserInfo empty;
  // emplace makes the list present but empty, so the expected error is the missing required group
  // and not the missing claim.
  empty.Groups.emplace();
  EXPECT_THAT(CheckGroups({"a"}, empty), ErrorIs(ErrMissingRequiredGroup()));
  types::UserInfo some;
  some.Groups.emplace(std::initializer_list<std::string>{"B", "c"});
  EXPECT_THAT(CheckGroups({"b"}, some), ErrorIs(ErrMissingRequiredGroup()));  // case matters
  // "x" matches nothing and "c" does, which shows that one of the required groups is enough.
  EXPECT_THAT(CheckGroups({"x", "c"}, some), IsOk());
}

// Walks through the endpoint combinations in order: none, the token URL alone, then both. A new
// Provider is built for each step, since an existing one would not see the later edits to conf.
TEST(GenericProvider, EndpointsAndScopes) {
  Fixture f;
  auto pc = Provider(f.conf).GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_TRUE(pc->Endpoint.IsEmpty());
  EXPECT_TRUE(pc->AuthCodeOptions.empty());
  EXPECT_EQ(pc->Scopes, (std::vector<std::string>{"openid", "profile", "offline_access"}));

  ASSERT_THAT(f.conf.OAuth2.Endpoints.Token.UnmarshalText("https://idp.example/token"), IsOk());
  EXPECT_THAT(Provider(f.conf).GetProviderConfig(),
              HasErrorText("both oauth2.endpoints.tokenUrl and oauth2.endpoints.authUrl are required"));
  ASSERT_THAT(f.conf.OAuth2.Endpoints.Auth.UnmarshalText("https://idp.example/auth"), IsOk());
  pc = Provider(f.conf).GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ(pc->Endpoint.AuthURL, "https://idp.example/auth");
  EXPECT_EQ(pc->Endpoint.TokenURL, "https://idp.example/token");
  EXPECT_EQ(pc->Endpoint.AuthStyle, 0);
}

TEST(GenericProvider, RefreshTokenToStore) {
  Fixture f;
  Provider p(f.conf);
  EXPECT_THAT(p.GetRefreshToken(nullptr), HasErrorText("no tokens provided"));
  types::Tokens tokens;
  // A token set without a refresh token has its own message, different from having no token set at
  // all.
  EXPECT_THAT(p.GetRefreshToken(&tokens), HasErrorText("no refresh token received from provider"));
  tokens.RefreshToken = "rt";
  EXPECT_EQ(p.GetRefreshToken(&tokens).value(), "rt");
}

}  // namespace
}  // namespace lantora::oauth2::providers::generic
