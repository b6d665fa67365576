/*
 * Checks the redirect rule at two levels. The first tests call CheckOAuth2ProviderRedirect
 * directly with hand-built request chains, so no network is involved. The later ones send requests
 * through the client from NewHTTPClient to local servers, which shows that the rule is wired in
 * and that a refused hop is not sent. The servers record what reached them, and the tests compare
 * those records with the error the client returned.
 */
#include "internal/utils/redirect.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/utils/useragent.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"

namespace lantora::utils {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

namespace httpclient = platform::httpclient;
using testsupport::HTTPServer;
using testsupport::ServerRequest;
using testsupport::ServerResponse;

httpclient::Request Get(std::string url) {
  httpclient::Request req;
  req.url = std::move(url);
  return req;
}

ServerResponse Reply(std::string body) {
  ServerResponse r;
  r.body = std::move(body);
  return r;
}

std::vector<httpclient::Request> Chain(std::string first, size_t n) {
  std::vector<httpclient::Request> via;
  via.push_back(httpclient::Request{.method = "GET", .url = std::move(first), .headers = {}, .body = {}});
  for (size_t i = 1; i < n; ++i) {
    via.push_back(
        httpclient::Request{.method = "GET", .url = via.front().url + std::to_string(i), .headers = {}, .body = {}});
  }
  return via;
}

TEST(CheckOAuth2ProviderRedirect, Rules) {
  struct Case {
    std::string name;
    std::string first;
    // Counts the requests already made, the first one included, so it equals the number of the
    // redirect being judged: 9 stands for the ninth redirect, 10 for the tenth.
    size_t previous;
    std::string next;
    const Error* want_is = nullptr;  // nullptr: allowed
    std::string want_text{};
  };
  // The expected errors are stored as addresses, so the error functions must return references to
  // objects that outlive the table, not to temporaries.
  const std::vector<Case> cases = {
      {.name = "no previous request", .first = "", .previous = 0, .next = "http://other.example/"},
      {.name = "same host", .first = "https://idp.example/auth", .previous = 1, .next = "https://idp.example/login"},
      {.name = "plain http stays plain", .first = "http://idp.example/", .previous = 1, .next = "http://idp.example/x"},
      {.name = "upgrade to https", .first = "http://idp.example/", .previous = 1, .next = "https://idp.example/x"},
      {.name = "other host",
       .first = "https://idp.example/",
       .previous = 1,
       .next = "https://evil.example/",
       .want_is = &ErrRedirectChangesHost(),
       .want_text = "oauth2 provider redirect changes host: idp.example to evil.example"},
      {.name = "other port of the same host",
       .first = "https://idp.example/",
       .previous = 1,
       .next = "https://idp.example:8443/",
       .want_is = &ErrRedirectChangesHost(),
       .want_text = "oauth2 provider redirect changes host: idp.example to idp.example:8443"},
      {.name = "explicit default port is another host text",
       .first = "https://idp.example:443/",
       .previous = 1,
       .next = "https://idp.example/",
       .want_is = &ErrRedirectChangesHost(),
       .want_text = "oauth2 provider redirect changes host: idp.example:443 to idp.example"},
      {.name = "downgrade",
       .first = "https://idp.example/",
       .previous = 1,
       .next = "http://idp.example/",
       .want_is = &ErrRedirectDowngradesHTTPS(),
       .want_text = "oauth2 provider redirect downgrades HTTPS: https to http"},
      {.name = "ninth redirect", .first = "https://idp.example/", .previous = 9, .next = "https://idp.example/9"},
      {.name = "tenth redirect",
       .first = "https://idp.example/",
       .previous = 10,
       .next = "https://idp.example/10",
       .want_is = &platform::httpclient::ErrTooManyRedirects(),
       .want_text = "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero needs its own branch because Chain returns at least one request.
    auto via = c.previous == 0 ? std::vector<httpclient::Request>{} : Chain(c.first, c.previous);
    httpclient::Request next{.method = "GET", .url = c.next, .headers = {}, .body = {}};
    auto got = CheckOAuth2ProviderRedirect(next, via);
    if (!c.want_is) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    // The error identity tells which rule refused the hop; the text also pins the hosts or schemes
    // it names and their order, from first to next.
    EXPECT_THAT(got, ErrorIs(*c.want_is));
    EXPECT_THAT(got, HasErrorText(c.want_text));
  }
}

// The chain ends on other.example and the next hop stays there. A rule that compared with the
// latest request would allow it; compared with the first request, idp.example, it must fail.
TEST(CheckOAuth2ProviderRedirect, ComparesWithTheFirstRequestOfTheChain) {
  auto via = Chain("https://idp.example/", 1);
  via.push_back(httpclient::Request{.method = "GET", .url = "https://other.example/", .headers = {}, .body = {}});
  httpclient::Request next{.method = "GET", .url = "https://other.example/again", .headers = {}, .body = {}};
  auto got = CheckOAuth2ProviderRedirect(next, via);
  EXPECT_THAT(got, ErrorIs(ErrRedirectChangesHost()));
}

class SharedClient : public ::testing::Test {
 protected:
  httpclient::Client client_ = NewHTTPClient(DirectSettings());

  static httpclient::TransportSettings DirectSettings() {
    httpclient::TransportSettings settings;
    // An explicit empty proxy configuration replaces the default of reading the proxy from the
    // environment, so a proxy variable on the test machine can't divert requests meant for
    // 127.0.0.1.
    settings.proxy = httpclient::ProxyConfig{};
    return settings;
  }
};

TEST_F(SharedClient, IdentifiesAsLantoraUnlessTheRequestNamesAnAgent) {
  HTTPServer server([](const ServerRequest& r) {
    if (r.target == "/start") return ServerResponse::Redirect(302, "/end");
    return ServerResponse{};
  });
  auto plain = client_.Do(Context::Background(), Get(server.URL("/start")));
  ASSERT_THAT(plain, IsOk());
  httpclient::Request named = Get(server.URL("/end"));
  // The transport appends "lantora" after this value and only the first value is sent, so the
  // server should see operator-tool/2 alone.
  named.headers.Add("User-Agent", "operator-tool/2");
  auto custom = client_.Do(Context::Background(), named);
  ASSERT_THAT(custom, IsOk());

  // The client follows the redirect itself, so two calls leave three records: /start, /end from
  // the redirect, then /end from the second call.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // Every hop of a redirect chain carries exactly one agent.
  EXPECT_EQ(seen[0].HeaderValues("User-Agent"), std::vector<std::string>{"lantora"});
  EXPECT_EQ(seen[1].HeaderValues("User-Agent"), std::vector<std::string>{"lantora"});
  EXPECT_EQ(seen[2].HeaderValues("User-Agent"), std::vector<std::string>{"operator-tool/2"});
}

TEST_F(SharedClient, RefusesARedirectToAnotherPort) {
  HTTPServer other([](const ServerRequest&) { return ServerResponse{}; });
  HTTPServer server([&](const ServerRequest&) { return ServerResponse::Redirect(302, other.URL("/cb")); });

  auto got = client_.Do(Context::Background(), Get(server.URL("/auth")));
  EXPECT_THAT(got, ErrorIs(ErrRedirectChangesHost()));
  // The prefix names the refused target, not the URL that was first requested.
  EXPECT_THAT(got, HasErrorText("Get \"" + other.URL("/cb") + "\": oauth2 provider redirect changes host: 127.0.0.1:" +
                                std::to_string(server.Port()) + " to 127.0.0.1:" + std::to_string(other.Port())));
  // The check runs before the next request goes out, so the second server must have seen nothing.
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(SharedClient, FollowsNineRedirectsAndRefusesTheTenth) {
  // /hop/N redirects to /hop/N+1 until N reaches the target.
  HTTPServer server([](const ServerRequest& r) {
    // Targets look like /10/hop/3. The text after the last slash is the current hop, 3; the text
    // between the first two slashes is the hop to stop at, 10.
    int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    int target = std::stoi(r.target.substr(1, r.target.find('/', 1) - 1));
    if (n == target) return Reply("arrived");
    return ServerResponse::Redirect(302, "/" + std::to_string(target) + "/hop/" + std::to_string(n + 1));
  });

  // Hops 0 to 9 take ten requests and nine redirects, the largest number the rule allows.
  auto nine = client_.Do(Context::Background(), Get(server.URL("/9/hop/0")));
  ASSERT_THAT(nine, IsOk());
  EXPECT_EQ(nine->body, "arrived");
  // The response carries the URL of the last hop, not the one passed to Get.
  EXPECT_EQ(nine->url, server.URL("/9/hop/9"));

  // Hop 9 answers with the tenth redirect. By then ten requests have been made, so /10/hop/10 is
  // refused and appears only in the error text.
  auto ten = client_.Do(Context::Background(), Get(server.URL("/10/hop/0")));
  EXPECT_THAT(ten, HasErrorText("Get \"" + server.URL("/10/hop/10") + "\": stopped after 10 redirects"));
  // 10 requests for the first chain, 10 for the second (the tenth hop is never sent).
  EXPECT_EQ(server.Requests().size(), 20u);
}

TEST(SharedClientTLS, RefusesADowngradeToPlainHTTP) {
  testsupport::ServerOptions tls;
  tls.tls = true;
  // Declared before the server because the handler captures it by reference; the port is known
  // only once the server exists, so it is filled in afterwards and must be set before the first
  // request.
  std::string plain_url;
  HTTPServer server([&](const ServerRequest&) { return ServerResponse::Redirect(302, plain_url); }, tls);
  // Keeps the host and port of the TLS server, so the host rule has no objection and the scheme is
  // the only difference left to refuse.
  plain_url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/cb";
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  // Makes the client accept the test server's certificate; without it the handshake would fail
  // before any redirect could be judged.
  settings.ca_file = server.CAFile();
  auto client = NewHTTPClient(settings);

  auto got = client.Do(Context::Background(), Get(server.URL("/authorize")));
  EXPECT_THAT(got, ErrorIs(ErrRedirectDowngradesHTTPS()));
  EXPECT_THAT(got, HasErrorText("Get \"" + plain_url + "\": oauth2 provider redirect downgrades HTTPS: https to http"));
  // Only /authorize arrived; the plain HTTP request was never sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace lantora::utils
