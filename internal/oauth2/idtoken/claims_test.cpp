/*
 * Decodes JSON documents into a claims record and checks three outcomes: typed fields plus a map
 * of the whole object, fields left empty for absent or null members, and an error that keeps
 * earlier values. Each case starts from a fresh record, makes one decoding call and then compares
 * fields or error text.
 */
#include "internal/oauth2/idtoken/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::oauth2::idtoken {
namespace {

using ::lantora::testing::HasErrorText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Claims, DecodesMembersAndTheWholeMap) {
  Claims c;
  c.SetSignatureAlgorithm("RS256");
  // A single string in aud must become a one-element list, and iat in exponent form, 1.6e9, must
  // come out as the integer 1600000000.
  ASSERT_TRUE(c.UnmarshalJSON(R"({"iss":"https://idp","sub":"u1","aud":"app","exp":1700000000,"iat":1.6e9,
    "nonce":"n","amr":["pwd","otp"],"preferred_username":"alice","at_hash":"h","ipaddr":"10.1.2.3",
    "email":"a@example.com","groups":["x"],"custom":{"k":null}})"));
  EXPECT_EQ(c.Issuer, "https://idp");
  EXPECT_EQ(c.Subject, "u1");
  EXPECT_THAT(c.Audience, ElementsAre("app"));
  EXPECT_EQ(c.Expiration, 1700000000);
  EXPECT_EQ(c.IssuedAt, 1600000000);
  EXPECT_THAT(c.AuthenticationMethodsReferences, ElementsAre("pwd", "otp"));
  EXPECT_EQ(c.PreferredUsername, "alice");
  EXPECT_EQ(c.AccessTokenHash, "h");
  EXPECT_EQ(c.IPAddr, "10.1.2.3");
  EXPECT_EQ(c.EMail, "a@example.com");
  EXPECT_EQ(c.GetSignatureAlgorithm(), "RS256");  // not a JSON member: kept
  // Counts the document's top-level members, those with a field of their own included.
  EXPECT_EQ(c.ClaimsMap.size(), 13u);
  EXPECT_TRUE(c.ClaimsMap.at("custom").is_object());
}

TEST(Claims, AudienceListAndMissingMembersStayEmpty) {
  Claims c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"aud":["a","b"],"email":null})"));
  EXPECT_THAT(c.Audience, ElementsAre("a", "b"));
  EXPECT_EQ(c.EMail, "");
  EXPECT_EQ(c.IPAddr, "");
  EXPECT_EQ(c.Expiration, 0);
}

TEST(Claims, ErrorsNameTheTargetAndLeaveTheRecord) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{", "into idtoken::Claims"},
      {"[1]", "claims: not a JSON object into idtoken::Claims"},
      {R"({"email":5})", R"(claims: member "email" is not a string into idtoken::Claims)"},
      {R"({"exp":"soon"})", "is not a numeric date"},
      {R"({"aud":[1]})", "is not a list of strings"},
      {R"({"exp":1e300})", "is not a numeric date"},
  };
  // 1e300 is a valid JSON number but far beyond a 64-bit integer, so dates are checked for range
  // as well as for type.
  for (const auto& tc : cases) {
    Claims c;
    // Set beforehand so that a decoder which clears the record before failing would be noticed.
    c.Subject = "before";
    EXPECT_THAT(c.UnmarshalJSON(tc.json), HasErrorText(HasSubstr(tc.want))) << tc.json;
    EXPECT_EQ(c.Subject, "before");
  }
}

}  // namespace
}  // namespace lantora::oauth2::idtoken
