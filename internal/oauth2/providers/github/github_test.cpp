#include "internal/oauth2/providers/github/github.h"

#include <gtest/gtest.h>

#include "test/support/githubapi/githubapi.h"
#include "test/support/matchers/matchers.h"
#include "test/support/providerapi/providerapi.h"

namespace lantora::oauth2::providers::github {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::lantora::testsupport::GitHubAPI;
using ::lantora::testsupport::GitHubUser;
using ::lantora::testsupport::ServerRequest;
using ::lantora::testsupport::ServerResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stub answers for api.github.com: the daemon's own client (redirect
// rule, user agent, time-out) reaches it through a host mapping and trusts
// its certificate, so the production URL check runs unchanged.
struct Fixture : testsupport::ProviderFixture<GitHubAPI, Provider> {
  Fixture() {
    // Five organizations and three teams are enough to need several pages at small page sizes:
    // size 2 gives pages of 2, 2 and 1 organizations and of 2 and 1 teams. Two teams share an
    // organization and one lies in another, so the organization prefix of a role matters.
    api.AddUser("tok-alice", GitHubUser{.id = 4242,
                                        .login = "alice",
                                        .name = "Alice",
                                        .email = "",
                                        .orgs = {"acme", "b", "c", "d", "e"},
                                        .teams = {{"acme", "ops"}, {"acme", "dev"}, {"e", "all"}}});
    // The opposite of alice: a visible address but no organization and no team, for the case where
    // both lists come back empty.
    api.AddUser(
        "tok-loner",
        GitHubUser{.id = 7, .login = "loner", .name = "", .email = "loner@example.org", .orgs = {}, .teams = {}});
  }

  Result<types::UserInfo> getUser(const std::string& token, const Context& ctx = Context::Background()) const {
    types::Tokens tokens;
    tokens.AccessToken = token;
    return ProviderFixture::getUser(tokens, ctx);
  }
};

TEST(GitHubProvider, UserOrganizationsAndTeamsOverAllPages) {
  Fixture f;
  f.api.SetDefaultPageSize(2);
  // "d" sits on the second page of organizations (c, d), so the check at the end of this part
  // succeeds only when later pages are added to the first. "nope" matches nothing and shows that
  // one of the required groups is enough.
  f.conf.OAuth2.Validate.Groups = {"nope", "d"};
  auto user = f.getUser("tok-alice");
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->Subject, "4242");
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Email, "");  // hidden address: null in the answer
  EXPECT_EQ(user->Groups, (std::vector<std::string>{"acme", "b", "c", "d", "e"}));
  // A role is the organization's login and the team's slug joined by a colon, in the order the
  // pages deliver them.
  EXPECT_EQ(user->Roles, (std::vector<std::string>{"acme:ops", "acme:dev", "e:all"}));
  // The exact list fixes the order of the calls and their number: one for the user, three for
  // organizations, two for teams. The first page is asked for without a query, and no request
  // follows the last page.
  EXPECT_EQ(f.api.Targets(), (std::vector<std::string>{"/user", "/user/orgs", "/user/orgs?page=2", "/user/orgs?page=3",
                                                       "/user/teams", "/user/teams?page=2"}));
  // The headers are checked on every recorded request because the later URLs come from the "Link"
  // header and still have to carry the token.
  for (const ServerRequest& r : f.api.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-alice");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "lantora");
  }
  EXPECT_THAT(f.provider().CheckUser(Context::Background(), {}, *user, nullptr), IsOk());

  // A user in no organization has no groups at all: a group requirement
  // then fails for the missing claim, not for the missing group.
  auto loner = f.getUser("tok-loner");
  ASSERT_THAT(loner, IsOk());
  EXPECT_EQ(loner->Email, "loner@example.org");
  // The list is absent rather than empty. The check below depends on this difference: an absent
  // list gives the missing-claim error.
  EXPECT_FALSE(loner->Groups.has_value());
  EXPECT_FALSE(loner->Roles.has_value());
  EXPECT_THAT(f.provider().CheckUser(Context::Background(), {}, *loner, nullptr), ErrorIs(ErrMissingClaim()));

  // A tokens record with an empty access token and a null tokens pointer end in the same error, so
  // a caller need not tell the two apart.
  EXPECT_THAT(f.getUser(""), HasErrorText("access token is empty"));
  EXPECT_THAT(f.provider().GetUser(Context::Background(), f.logger, nullptr, nullptr),
              HasErrorText("access token is empty"));
}

TEST(GitHubProvider, LinkHeaders) {
  const std::string org1 = "https://api.github.com/user/orgs?page=1";
  const std::string org2 = "https://api.github.com/user/orgs?page=2";
  const std::string org3 = "https://api.github.com/user/orgs?page=3";
  struct Case {
    std::string name;
    std::string current;
    std::string link;
    std::string next;   // expected next page
    std::string error;  // or the expected error
  };
  const Case cases[] = {
      {.name = "missing", .current = org1, .link = "", .next = "", .error = ""},
      {.name = "next and last",
       .current = org1,
       .link = "<" + org2 + R"(>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = org2,
       .error = ""},
      {.name = "order and spacing",
       .current = org1,
       .link = "  <" + org3 + R"(>;rel="last" ,<)" + org2 + R"(> ;  rel="next"  )",
       .next = org2,
       .error = ""},
      {.name = "next without last", .current = org1, .link = "<" + org2 + R"(>; rel="next")", .next = "", .error = ""},
      {.name = "current page is last",
       .current = org3,
       .link = "<" + org1 + R"(>; rel="first", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = ""},
      {.name = "last page without next",
       .current = org2,
       .link = "<" + org1 + R"(>; rel="prev", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = ""},
      {.name = "later entry overwrites",
       .current = org1,
       .link = "<" + org3 + R"(>; rel="next", <)" + org2 + R"(>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = org2,
       .error = ""},
      {.name = "rel values are exact",
       .current = org1,
       .link = "<" + org2 + R"(>; rel=next, <)" + org3 + R"(>; REL="last")",
       .next = "",
       .error = ""},
      {.name = "comma inside attributes",
       .current = org1,
       .link = "<" + org2 + R"(>; title="a, b"; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = org2,
       .error = ""},
      {.name = "malformed: no angle bracket",
       .current = org1,
       .link = org2 + R"(; rel="next", )" + org3 + R"(; rel="last")",
       .next = "",
       .error = ""},
      {.name = "malformed: unclosed",
       .current = org1,
       .link = "<" + org2 + R"(; rel="next"; rel="last")",
       .next = "",
       .error = ""},
      {.name = "last on another host",
       .current = org1,
       .link = "<" + org2 + R"(>; rel="next", <https://evil.example/user/orgs?page=3>; rel="last")",
       .next = "",
       .error = R"(invalid GitHub pagination URL: untrusted GitHub API URL "https://evil.example/user/orgs?page=3")"},
      {.name = "next over http",
       .current = org1,
       .link = R"(<http://api.github.com/user/orgs?page=2>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = R"(invalid GitHub pagination URL: untrusted GitHub API URL "http://api.github.com/user/orgs?page=2")"},
      {.name = "next with a port",
       .current = org1,
       .link = R"(<https://api.github.com:8443/user/orgs?page=2>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = R"(untrusted GitHub API URL "https://api.github.com:8443/user/orgs?page=2")"},
      {.name = "next on a look-alike host",
       .current = org1,
       .link = R"(<https://api.github.com.evil.example/x>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = R"(untrusted GitHub API URL "https://api.github.com.evil.example/x")"},
      {.name = "next with credentials",
       .current = org1,
       .link = R"(<https://x:y@api.github.com/user/orgs?page=2>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error =
           R"(invalid GitHub pagination URL: untrusted GitHub API URL "https://x:y@api.github.com/user/orgs?page=2")"},
      {.name = "relative next",
       .current = org1,
       .link = R"(</user/orgs?page=2>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = R"(untrusted GitHub API URL "/user/orgs?page=2")"},
      {.name = "unparsable next",
       .current = org1,
       .link = R"(<https://api.github.com/a b>; rel="next", <)" + org3 + R"(>; rel="last")",
       .next = "",
       .error = R"(invalid GitHub pagination URL: unable to parse GitHub API URL "https://api.github.com/a b": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextPageURL(c.current, c.link);
    if (c.error.empty()) {
      ASSERT_THAT(next, IsOk());
      EXPECT_EQ(*next, c.next);
    } else {
      EXPECT_THAT(next, HasErrorText(HasSubstr(c.error)));
    }
  }
}

// Every answer that is not a sound 200 fails the whole user: the error says
// what was wrong and no user comes back.
TEST(GitHubProvider, BadAnswersFailTheUser) {
  const std::string orgs = "https://api.github.com/user/orgs";
  const std::string user = "https://api.github.com/user";
  const std::string big(5000, 'x');
  auto jsonOfSize = [](size_t n) {
    std::string s = "[]";
    s.append(n - s.size(), ' ');
    return s;
  };
  auto cutOff = [] {
    ServerResponse r = GitHubAPI::JSONAnswer(R"([{"login":"acme"})");
    r.content_length = 100;
    r.cut = true;
    return r;
  };
  struct Case {
    std::string name;
    std::string path;  // the request answered by `answer`
    ServerResponse answer;
    std::string error;  // expected in the error text ("" for success)
  };
  const Case cases[] = {
      {.name = "404 with a long body",
       .path = "/user/orgs",
       .answer =
           [&] {
             ServerResponse r = GitHubAPI::ErrorAnswer(404, "Not Found");
             r.body = big;
             return r;
           }(),
       .error = "error getting GitHub organizations: error from GitHub API " + orgs +
                ": http status code: 404; message: " + std::string(4096, 'x') + " [truncated]"},
      {.name = "401 with GitHub's error record",
       .path = "/user",
       .answer = GitHubAPI::ErrorAnswer(401, "Bad credentials"),
       .error =
           "error from GitHub API " + user +
           R"(: http status code: 401; message: {"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"},
      {.name = "403 rate limit on teams",
       .path = "/user/teams",
       .answer = GitHubAPI::ErrorAnswer(403, "API rate limit exceeded"),
       .error = "error getting GitHub teams: error from GitHub API https://api.github.com/user/teams: http status "
                "code: 403"},
      {.name = "500",
       .path = "/user/orgs",
       .answer = GitHubAPI::ErrorAnswer(500, "Server Error"),
       .error = "http status code: 500; message: {"},
      {.name = "exactly the limit",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer(jsonOfSize(1048576)),
       .error = ""},
      {.name = "one byte over the limit",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer(jsonOfSize(1048577)),
       .error = "error getting GitHub organizations: response body from GitHub API " + orgs +
                " exceeds the 1048576 byte limit"},
      {.name = "cut off",
       .path = "/user/orgs",
       .answer = cutOff(),
       .error = "unable to read body from GitHub API " + orgs +
                ": http status code: 200; error: read limited response body: "},
      {.name = "not JSON",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer("<html>"),
       .error = "unable to decode JSON from GitHub API " + user + ": '<html>': "},
      {.name = "id as text",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":"4242","login":"alice"})"),
       .error = "unable to decode JSON from GitHub API " + user +
                R"(: '{"id":"4242","login":"alice"}': field id is not a positive 64-bit integer: "4242")"},
      {.name = "id out of range",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":9223372036854775808,"login":"alice"})"),
       .error = "field id is not a positive 64-bit integer: 9223372036854775808"},
      {.name = "id negative",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":-1,"login":"alice"})"),
       .error = "field id is not a positive 64-bit integer: -1"},
      {.name = "id fraction",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":1.5,"login":"alice"})"),
       .error = "field id is not a positive 64-bit integer"},
      {.name = "id null",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":null,"login":"alice"})"),
       .error = "field id is not a positive 64-bit integer: null"},
      {.name = "id missing",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"login":"alice"})"),
       .error = "field id is missing"},
      {.name = "login null",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":1,"login":null})"),
       .error = "cannot read null into field login of type string"},
      {.name = "email a number",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer(R"({"id":1,"login":"a","email":5})"),
       .error = "cannot read number into field email of type string"},
      {.name = "user a list",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer("[]"),
       .error = "cannot read array into user of type object"},
      {.name = "non-UTF-8 login",
       .path = "/user",
       .answer = GitHubAPI::JSONAnswer("{\"id\":1,\"login\":\"al\xff\xfe\"}"),
       .error = "unable to decode JSON from GitHub API " + user},
      {.name = "organizations null",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer("null"),
       .error = "error getting GitHub organizations: unable to decode JSON from GitHub API " + orgs +
                ": 'null': cannot read null into list of type list"},
      {.name = "organizations an object",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer(R"({"login":"acme"})"),
       .error = "cannot read object into list of type list"},
      {.name = "organization null",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer(R"([{"login":"acme"},null])"),
       .error = "cannot read null into organization of type object"},
      {.name = "organization login a list",
       .path = "/user/orgs",
       .answer = GitHubAPI::JSONAnswer(R"([{"login":["acme"]}])"),
       .error = "cannot read array into field login of type string"},
      {.name = "team organization null",
       .path = "/user/teams",
       .answer = GitHubAPI::JSONAnswer(R"([{"slug":"ops","organization":null}])"),
       .error = std::string("error getting GitHub teams: unable to decode JSON from GitHub API "
                            "https://api.github.com/user/teams: ") +
                R"('[{"slug":"ops","organization":null}]': cannot read null into field organization of type object)"},
      {.name = "team slug missing",
       .path = "/user/teams",
       .answer = GitHubAPI::JSONAnswer(R"([{"organization":{"login":"acme"}}])"),
       .error = "field slug is missing or empty"},
      // A role is "organization:team": a ':' in either (GitHub allows none)
      // would let one team's role read as another's.
      {.name = "team slug with a colon",
       .path = "/user/teams",
       .answer = GitHubAPI::JSONAnswer(R"([{"slug":"ops:admin","organization":{"login":"acme"}}])"),
       .error = "error getting GitHub teams: unable to decode JSON from GitHub API https://api.github.com/user/teams: "
                R"('[{"slug":"ops:admin","organization":{"login":"acme"}}]': field slug contains ':')"},
      {.name = "team organization login with a colon",
       .path = "/user/teams",
       .answer = GitHubAPI::JSONAnswer(R"([{"slug":"ops","organization":{"login":":acme"}}])"),
       .error = "field login contains ':'"},
      {.name = "redirect to another host",
       .path = "/user",
       .answer = ServerResponse::Redirect(302, "https://evil.example/user"),
       .error = "error calling GitHub API " + user + ": "},
      {.name = "page loop",
       .path = "/user/orgs?page=2",
       .answer =
           GitHubAPI::JSONAnswer(R"([{"login":"b"}])", R"(<https://api.github.com/user/orgs>; rel="next", )"
                                                       R"(<https://api.github.com/user/orgs?page=9>; rel="last")"),
       .error = "error getting GitHub organizations: GitHub API pagination returns to " + orgs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.api.SetDefaultPageSize(4);  // alice's organizations take two pages
    f.api.SetOverride([&](const ServerRequest& req) -> std::optional<ServerResponse> {
      if (req.target == c.path) return c.answer;
      return std::nullopt;
    });
    auto got = f.getUser("tok-alice");
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    EXPECT_THAT(got, HasErrorText(HasSubstr(c.error)));
  }
}

TEST(GitHubProvider, SlowAnswerEndsWithTheRequestContext) {
  Fixture f;
  f.api.SetOverride([](const ServerRequest&) -> std::optional<ServerResponse> {
    ServerResponse r = GitHubAPI::JSONAnswer("{}");
    r.delay = std::chrono::seconds(60);  // cut short when the stub stops
    return r;
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto got = f.getUser("tok-alice", ctx);
  cancel();
  EXPECT_THAT(got, HasErrorText(StartsWith("error calling GitHub API https://api.github.com/user: ")));
  EXPECT_THAT(got, ErrorIs(ErrDeadlineExceeded()));
}

TEST(GitHubProvider, URLCheck) {
  EXPECT_THAT(CheckAPIURL("https://api.github.com/user/orgs?page=2"), IsOk());
  for (const char* bad :
       {"http://api.github.com/user", "https://api.github.com:443/user", "https://API.GITHUB.COM/user",
        "https://@api.github.com/user", "https://user:pass@api.github.com/user", "https://github.com/user",
        "https://evil.example/user", "//api.github.com/user", "ftp://api.github.com/user"}) {
    EXPECT_THAT(CheckAPIURL(bad), HasErrorText(fmt::format(R"(untrusted GitHub API URL "{}")", bad))) << bad;
  }
  EXPECT_THAT(CheckAPIURL("https://api.github.com/\x01"),
              HasErrorText(::testing::StartsWith(R"(unable to parse GitHub API URL "https://api.github.com/\x01": )")));
}

TEST(GitHubProvider, ConfigurationAndTokens) {
  Fixture f;
  auto pc = f.provider().GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ(pc->Scopes, (std::vector<std::string>{"user:email", "read:org"}));
  EXPECT_EQ(pc->Endpoint.AuthURL, "https://github.com/login/oauth/authorize");
  EXPECT_EQ(pc->Endpoint.DeviceAuthURL, "https://github.com/login/device/code");
  EXPECT_EQ(pc->Endpoint.TokenURL, "https://github.com/login/oauth/access_token");
  EXPECT_EQ(pc->Endpoint.AuthStyle, 0);
  EXPECT_TRUE(pc->AuthCodeOptions.empty());

  // Only one of the two endpoints is set at this point. The provider refuses that instead of
  // filling the gap with GitHub's own address, which would mix two hosts in one login.
  ASSERT_THAT(f.conf.OAuth2.Endpoints.Token.UnmarshalText("https://ghe.example/login/oauth/access_token"), IsOk());
  EXPECT_THAT(f.provider().GetProviderConfig(),
              HasErrorText("both oauth2.endpoints.tokenUrl and oauth2.endpoints.authUrl are required"));
  ASSERT_THAT(f.conf.OAuth2.Endpoints.Auth.UnmarshalText("https://ghe.example/login/oauth/authorize"), IsOk());
  pc = f.provider().GetProviderConfig();
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ(pc->Endpoint.AuthURL, "https://ghe.example/login/oauth/authorize");
  EXPECT_EQ(pc->Endpoint.TokenURL, "https://ghe.example/login/oauth/access_token");
  // With custom endpoints the built-in device address is dropped too, so the device login does not
  // go to a different host from the rest.
  EXPECT_EQ(pc->Endpoint.DeviceAuthURL, "");

  // The access token stands in for the refresh token; refreshing asks
  // nobody and hands the stored token back for GetUser to revalidate.
  Provider p = f.provider();
  EXPECT_THAT(p.GetRefreshToken(nullptr), HasErrorText("no tokens provided"));
  types::Tokens tokens;
  tokens.AccessToken = "tok-alice";
  EXPECT_EQ(p.GetRefreshToken(&tokens).value(), "tok-alice");

  // The relying party is here because Refresh and RevokeRefreshToken take one. Its token endpoint
  // lies on the stubbed host, so a request sent through it would reach the stub and show up in its
  // record.
  platform::oidc::OAuthConfig oauth;
  oauth.Endpoint.AuthURL = "https://api.github.com/login/oauth/authorize";
  oauth.Endpoint.TokenURL = "https://api.github.com/login/oauth/access_token";
  platform::oidc::RelyingPartyOptions rpOpts;
  rpOpts.http = f.client;
  auto rp = platform::oidc::RelyingParty::NewOAuth(oauth, rpOpts);
  ASSERT_THAT(rp, IsOk());
  auto refreshed = p.Refresh(Context::Background(), **rp, "tok-alice", "nonce");
  ASSERT_THAT(refreshed, IsOk());
  EXPECT_EQ(refreshed->AccessToken, "tok-alice");
  // There is no ID token, yet a claims record must be present after a refresh.
  ASSERT_NE(refreshed->IDTokenClaims, nullptr);
  EXPECT_THAT(p.RevokeRefreshToken(Context::Background(), **rp, "tok-alice"), IsOk());
  // This has to stand before GetUser, which sends the first requests of this test. It covers both
  // the refresh and the revocation.
  EXPECT_TRUE(f.api.Requests().empty());
  // The refreshed tokens must work as they are. The custom login endpoints set above do not move
  // the API: the user still comes from the stub for api.github.com.
  auto user = p.GetUser(Context::Background(), f.logger, &*refreshed, nullptr);
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->Username, "alice");
}

}  // namespace
}  // namespace lantora::oauth2::providers::github
