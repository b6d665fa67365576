/*
 * Runs the Google provider against a stub Cloud Identity API and checks the users it builds, its
 * errors and the exact request targets it sends. The tests build their own Fixture, set options in
 * f.conf and call getUser, which packs ID-token claims and an access token into Tokens for the
 * shared base fixture. Where admission matters, the resulting user goes on to CheckUser, so that
 * the list of groups and the decision drawn from it are tested apart. Later steps of a test change
 * f.conf again and expect the next call to follow it.
 */
#include "internal/oauth2/providers/google/google.h"

#include <gtest/gtest.h>

#include "test/support/cloudidentity/cloudidentity.h"
#include "test/support/matchers/matchers.h"
#include "test/support/providerapi/providerapi.h"

namespace lantora::oauth2::providers::google {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::lantora::testsupport::CloudIdentity;
using ::lantora::testsupport::CloudIdentityMember;
using ::lantora::testsupport::ServerRequest;
using ::lantora::testsupport::ServerResponse;
using ::testing::HasSubstr;

// The ID and address equal sub and email in getUser's default claims, so the default user is this
// member whichever of the two a lookup compares.
const CloudIdentityMember kAlice{"1001", "alice@example.org"};

// The stub answers for cloudidentity.googleapis.com through a host mapping
// and a certificate the daemon's own client trusts.
struct Fixture : testsupport::ProviderFixture<CloudIdentity, Provider> {
  Fixture() {
    api.AddToken("tok");
    std::vector<CloudIdentityMember> five;
    for (int i = 1; i <= 4; ++i) five.push_back({"90" + std::to_string(i), "u" + std::to_string(i) + "@example.org"});
    // She comes last on purpose: in pages of two the group reads 901 and 902, 903 and 904, then
    // alice, so a lookup that stops early misses her.
    five.push_back(kAlice);
    api.AddGroup("03big", five);
    api.AddGroup("03inner", {kAlice});
    // Alice belongs to this group only through 03inner, which makes direct and transitive lookups
    // give different answers for it.
    api.AddGroup("03outer", {{"902", "u2@example.org"}}, {"03inner"});
    api.AddGroup("03other", {{"902", "u2@example.org"}});
  }

  // The user of verified ID-token claims and an access token.
  Result<types::UserInfo> getUser(const std::string& claims = R"({"sub":"1001","email":"alice@example.org"})",
                                  const std::string& token = "tok") const {
    types::Tokens tokens;
    tokens.AccessToken = token;
    auto c = std::make_shared<idtoken::Claims>();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function with a result.
    EXPECT_THAT(c->UnmarshalJSON(claims), IsOk());
    tokens.IDTokenClaims = c;
    // The qualified name is needed: the getUser above hides the base fixture's function of the
    // same name.
    return ProviderFixture::getUser(tokens);
  }
};

TEST(GoogleProvider, DirectMembershipOverPagesAndNoAccessAsNoMembership) {
  Fixture f;
  f.api.SetDefaultPageSize(2);
  // No access to the first group ("Error(4001):") counts as not a member;
  // the member is listed on the third page of the next one.
  f.conf.OAuth2.Validate.Groups = {"03secret", "03big", "03other"};
  auto user = f.getUser();
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->Subject, "1001");
  EXPECT_EQ(user->Groups, (std::vector<std::string>{"03big"}));
  EXPECT_THAT(f.provider().CheckUser(Context::Background(), {}, *user, nullptr), IsOk());
  auto targets = f.api.Targets();
  // One request for the refused group, three for the pages of 03big (2 + 2 + 1 members) and one
  // for 03other: the refusal does not stop the later groups from being checked.
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0], "/v1/groups/03secret/memberships");
  EXPECT_EQ(targets[1], "/v1/groups/03big/memberships");
  // The page token goes back as a query parameter, so its closing "=" must arrive escaped as %3D.
  EXPECT_EQ(targets[2], "/v1/groups/03big/memberships?pageToken=CiQ2_03big%3D");
  EXPECT_EQ(targets[3], "/v1/groups/03big/memberships?pageToken=CiQ4_03big%3D");
  EXPECT_EQ(targets[4], "/v1/groups/03other/memberships");

  // A member of none: the list is present but empty.
  f.conf.OAuth2.Validate.Groups = {"03secret", "03other", "03outer"};
  auto none = f.getUser();
  ASSERT_THAT(none, IsOk());
  // Presence is asserted before the list is read: an absent list would mean that no groups were
  // looked up, which is different from having looked and found none.
  ASSERT_TRUE(none->Groups.has_value());
  EXPECT_TRUE(none->Groups->empty());
  EXPECT_THAT(f.provider().CheckUser(Context::Background(), {}, *none, nullptr), ErrorIs(ErrMissingRequiredGroup()));
}

TEST(GoogleProvider, TransitiveMembership) {
  Fixture f;
  f.conf.OAuth2.Validate.Groups = {"03outer"};
  // Direct mode: alice is only in the nested group.
  auto direct = f.getUser();
  ASSERT_THAT(direct, IsOk());
  EXPECT_THAT(f.provider().CheckUser(Context::Background(), {}, *direct, nullptr), ErrorIs(ErrMissingRequiredGroup()));

  f.conf.Provider.Google.Validate.GroupsTransitive = true;
  // The stub's list of targets grows over the fixture's life, so the old size is the index of the
  // next request.
  size_t before = f.api.Targets().size();
  auto transitive = f.getUser();
  ASSERT_THAT(transitive, IsOk());
  EXPECT_EQ(transitive->Groups, (std::vector<std::string>{"03outer"}));
  EXPECT_EQ(
      f.api.Targets().at(before),
      "/v1/groups/03outer/memberships:checkTransitiveMembership?query=member_key_id+%3D%3D+%27alice%40example.org%27");

  // Without an e-mail address the subject is the member key; a "false"
  // answer leaves the member out.
  auto bySubject = f.getUser(R"({"sub":"1001"})");
  ASSERT_THAT(bySubject, IsOk());
  EXPECT_EQ(bySubject->Groups, (std::vector<std::string>{"03outer"}));
  auto stranger = f.getUser(R"({"sub":"777","email":"x@example.org"})");
  ASSERT_THAT(stranger, IsOk());
  EXPECT_EQ(stranger->Groups, (std::vector<std::string>{}));

  // A key that would end the quotes of the query is never sent.
  before = f.api.Targets().size();
  EXPECT_THAT(f.getUser(R"({"sub":"1","email":"a' || member_key_id == 'b@example.org"})"),
              HasErrorText(HasSubstr("cannot check Google group membership of member key")));
  // An unchanged count shows that the key is refused before a request is made, not after an answer
  // to it.
  EXPECT_EQ(f.api.Targets().size(), before);
}

TEST(GoogleProvider, BadAnswersFailTheUser) {
  const std::string pageURL = "https://cloudidentity.googleapis.com/v1/groups/03big/memberships";
  // Pads an empty object with trailing spaces, which JSON allows, to a valid body of exactly n
  // bytes. n must be at least 2, or the unsigned subtraction wraps around.
  auto jsonOfSize = [](size_t n) {
    std::string s = "{}";
    s.append(n - s.size(), ' ');
    return s;
  };
  // Keeps the status of a prepared answer and replaces its body, for error answers that do not
  // carry Google's error record.
  auto withBody = [](ServerResponse r, std::string body) {
    r.body = std::move(body);
    return r;
  };
  struct Case {
    std::string name;
    bool transitive;
    ServerResponse answer;  // for the first request to 03big
    std::string error;      // expected in the error text ("" for success)
  };
  // Error texts are compared as substrings. The long body has 5001 characters, of which "{" and
  // 4095 x's remain, a cut at 4096. A record without a message is reported by its raw body.
  // Error(4001) means "not a member" on a 404 and in transitive mode too, and 1048576 bytes are
  // still accepted where one more is not.
  const Case cases[] = {
      {.name = "401 with Google's error record",
       .transitive = false,
       .answer = CloudIdentity::ErrorAnswer(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED"),
       .error = "error from Google API " + pageURL +
                ": http status code: 401; message: Request had invalid authentication credentials."},
      {.name = "403 other than Error(4001)",
       .transitive = false,
       .answer = CloudIdentity::ErrorAnswer(403, "Forbidden by policy", "PERMISSION_DENIED"),
       .error = "http status code: 403; message: Forbidden by policy"},
      {.name = "Error(4001) on a 404",
       .transitive = true,
       .answer = CloudIdentity::ErrorAnswer(404, "Error(4001): not visible", "NOT_FOUND"),
       .error = ""},
      {.name = "500 without a record",
       .transitive = false,
       .answer = withBody(CloudIdentity::ErrorAnswer(500, "", ""), "backend error"),
       .error = "http status code: 500; message: backend error"},
      {.name = "error record with an empty message",
       .transitive = false,
       .answer = withBody(CloudIdentity::ErrorAnswer(503, "", ""), R"({"error":{"code":503}})"),
       .error = R"(http status code: 503; message: {"error":{"code":503}})"},
      {.name = "long error body",
       .transitive = false,
       .answer = withBody(CloudIdentity::ErrorAnswer(502, "", ""), "{" + std::string(5000, 'x')),
       .error = "message: {" + std::string(4095, 'x') + " [truncated]"},
      {.name = "long error record",
       .transitive = false,
       .answer = CloudIdentity::ErrorAnswer(400, std::string(5000, 'm'), "INVALID_ARGUMENT"),
       .error = " [truncated]"},
      {.name = "exactly the limit",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(jsonOfSize(1048576)),
       .error = ""},
      {.name = "one byte over the limit",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(jsonOfSize(1048577)),
       .error = "response body from Google API " + pageURL + " exceeds the 1048576 byte limit"},
      {.name = "not JSON",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer("<html>"),
       .error = "unable to decode JSON from Google API " + pageURL + ": '<html>': "},
      {.name = "page a list",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer("[]"),
       .error = "cannot read array into membership page of type object"},
      {.name = "memberships null",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(R"({"memberships":null})"),
       .error = "cannot read null into field memberships of type list"},
      {.name = "membership name a number",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(R"({"memberships":[{"name":5}]})"),
       .error = "cannot read number into field name of type string"},
      {.name = "membership null",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(R"({"memberships":[null]})"),
       .error = "cannot read null into membership of type object"},
      {.name = "page token a number",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(R"({"nextPageToken":7})"),
       .error = "cannot read number into field nextPageToken of type string"},
      {.name = "non-UTF-8 name",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer("{\"memberships\":[{\"name\":\"groups/\xc3\x28\"}]}"),
       .error = "unable to decode JSON from Google API " + pageURL},
      {.name = "repeated page token",
       .transitive = false,
       .answer = CloudIdentity::JSONAnswer(R"({"nextPageToken":"CiQ0_03big="})"),
       .error = "Google API pagination repeats page token"},
      {.name = "hasMembership a string",
       .transitive = true,
       .answer = CloudIdentity::JSONAnswer(R"({"hasMembership":"true"})"),
       .error = "cannot read string into field hasMembership of type bool"},
      {.name = "hasMembership null",
       .transitive = true,
       .answer = CloudIdentity::JSONAnswer(R"({"hasMembership":null})"),
       .error = "cannot read null into field hasMembership of type bool"},
      {.name = "redirect to another host",
       .transitive = false,
       .answer = ServerResponse::Redirect(302, "https://evil.example/v1/groups"),
       .error = "error calling Google API " + pageURL + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the override and the recorded requests of one case out of
    // the next.
    Fixture f;
    f.api.SetDefaultPageSize(4);
    f.conf.OAuth2.Validate.Groups = {"03big"};
    f.conf.Provider.Google.Validate.GroupsTransitive = c.transitive;
    // The answer replaces the first request's, and the second page answers
    // with the first page's token again when that case asks for it.
    f.api.SetOverride([&, n = std::make_shared<int>(0)](const ServerRequest&) -> std::optional<ServerResponse> {
      // The counter sits behind a shared_ptr so that copies of the callable count together. For
      // the repeated token, the first answer hands out CiQ0_03big= and the request made with it
      // gets the same token again, which must end the paging with an error instead of looping.
      if ((*n)++ == 0 || c.name == "repeated page token") return c.answer;
      return std::nullopt;
    });
    auto got = f.getUser();
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      // Both kinds of success, an empty page and Error(4001), leave a list that is present and
      // empty.
      EXPECT_EQ(got->Groups, (std::vector<std::string>{}));
      continue;
    }
    EXPECT_THAT(got, HasErrorText(HasSubstr(c.error)));
  }
}

TEST(GoogleProvider, Configuration) {
  Fixture f;
  // Null tokens are accepted as long as no groups are required, since there is nothing to ask the
  // API.
  EXPECT_THAT(f.provider().GetUser(Context::Background(), f.logger, nullptr, nullptr), IsOk());
  auto pc = f.provider().GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_TRUE(pc->Endpoint.IsEmpty());
  EXPECT_TRUE(pc->AuthCodeOptions.empty());
  EXPECT_EQ(pc->Scopes, (std::vector<std::string>{"email", "profile", "openid"}));

  // Offline access and the consent prompt are requested only when a provider refresh token will be
  // used, and the groups scope is added only when groups are required.
  f.conf.OAuth2.Refresh.Enabled = true;
  f.conf.OAuth2.Validate.Groups = {"03big"};
  pc = f.provider().GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ(pc->AuthCodeOptions,
            (std::vector<std::pair<std::string, std::string>>{{"access_type", "offline"}, {"prompt", "consent"}}));
  EXPECT_EQ(pc->Scopes, (std::vector<std::string>{"email", "profile", "openid",
                                                  "https://www.googleapis.com/auth/cloud-identity.groups.readonly"}));
  // Without user validation the refresh record is internal and holds no provider token, so the
  // extra authorization parameters go away again.
  f.conf.OAuth2.Refresh.ValidateUser = false;
  EXPECT_TRUE(f.provider().GetProviderConfig()->AuthCodeOptions.empty());

  // One endpoint set without the other is a configuration error, not a partial override.
  ASSERT_THAT(f.conf.OAuth2.Endpoints.Auth.UnmarshalText("https://idp.example/auth"), IsOk());
  EXPECT_THAT(f.provider().GetProviderConfig(),
              HasErrorText("both oauth2.endpoints.tokenUrl and oauth2.endpoints.authUrl are required"));

  // With required groups an access token is needed.
  EXPECT_THAT(f.getUser(R"({"sub":"1001"})", ""), HasErrorText("access token is empty"));
  types::Tokens tokens;
  tokens.RefreshToken = "rt";
  EXPECT_EQ(f.provider().GetRefreshToken(&tokens).value(), "rt");
}

}  // namespace
}  // namespace lantora::oauth2::providers::google
