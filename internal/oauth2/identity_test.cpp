/*
 * Checks, over a table of cases, that sessionIdentity takes issuer, subject and session id from
 * the ID token's claims alone, and falls back to the user's e-mail when the claims have none or
 * there is no token.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/oauth2/client.h"

namespace lantora::oauth2 {
namespace {

// Revocation finds a session by this identity: login, profile choice and
// refresh must all register the same one.
TEST(SessionIdentity, ComesFromTheIDTokenElseFromTheUser) {
  // Issuer and subject are the same in each claims case; only the raw claim map, where "sid" is
  // looked up, and the typed e-mail vary. The e-mail goes straight into EMail, so the JSON need
  // not carry it.
  auto claims = [](std::string_view json, std::string email) {
    auto c = std::make_shared<idtoken::Claims>();
    c->Issuer = "https://idp.example";
    c->Subject = "sub-1";
    c->EMail = std::move(email);
    c->ClaimsMap = boost::json::parse(json).as_object();
    return c;
  };
  struct Case {
    std::string name;
    std::shared_ptr<const idtoken::Claims> claims;
    sessionregistry::Identity want;
  } cases[] = {
      {"claims with sid and e-mail",
       claims(R"({"sid":"s-9"})", "token@example.com"),
       {.Issuer = "https://idp.example", .Subject = "sub-1", .SessionID = "s-9", .Email = "token@example.com"}},
      {"e-mail only from the user",
       claims(R"({})", ""),
       {.Issuer = "https://idp.example", .Subject = "sub-1", .SessionID = "", .Email = "user@example.com"}},
      {"a sid that is no string is none",
       claims(R"({"sid":7})", ""),
       {.Issuer = "https://idp.example", .Subject = "sub-1", .SessionID = "", .Email = "user@example.com"}},
      {"no ID token", nullptr, {.Issuer = "", .Subject = "", .SessionID = "", .Email = "user@example.com"}},
  };
  // Subject "user-sub" differs from the token's "sub-1", so a subject wrongly taken from the user
  // would show up, above all in the case without a token, which wants it empty.
  const types::UserInfo user{
      .Subject = "user-sub", .Email = "user@example.com", .Username = "", .Groups = {}, .Roles = {}};
  for (const Case& c : cases) {
    types::Tokens tokens;
    tokens.IDTokenClaims = c.claims;
    sessionregistry::Identity got = sessionIdentity(tokens, user);
    EXPECT_EQ(got.Issuer, c.want.Issuer) << c.name;
    EXPECT_EQ(got.Subject, c.want.Subject) << c.name;
    EXPECT_EQ(got.SessionID, c.want.SessionID) << c.name;
    EXPECT_EQ(got.Email, c.want.Email) << c.name;
  }
}

}  // namespace
}  // namespace lantora::oauth2
