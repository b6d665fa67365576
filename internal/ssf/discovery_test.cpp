/*
 * Checks how a transmitter is found from its issuer, from small pieces up to the whole sequence.
 * The first tests call URL building, validation, decoding and the token sources directly, with
 * tables that change one thing in a valid value and compare the exact error text. The later ones
 * run Discover against a local TLS server whose answers are kept per request target, so a test
 * scripts a step by replacing one answer and reads the requested paths back from the server. The
 * order matters in those tests: metadata, then JWK Set, then stream, so a later step is reached
 * only when the earlier answers are good.
 */
#include "internal/ssf/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/jose/jose.h"
#include "internal/ssf/discovery_impl.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"

namespace lantora::ssf {
namespace {

using namespace std::chrono_literals;
using lantora::testing::ErrorIs;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace json = boost::json;
namespace httpclient = platform::httpclient;
using testsupport::ServerRequest;
using testsupport::ServerResponse;

// An issuer without a path, with or without the final slash, gives one URL, because inserting and
// appending would yield the same one. With a path there are two, the inserted form first; a final
// slash is dropped ("/a/b/" becomes "/a/b"), query and fragment stay at the end, and "%20" is
// neither decoded nor encoded again.
TEST(MetadataURLsTest, InsertsTheWellKnownPathFirst) {
  struct Case {
    const char* issuer;
    std::vector<std::string> want;
  } cases[] = {
      {"https://t.example", {"https://t.example/.well-known/ssf-configuration"}},
      {"https://t.example/", {"https://t.example/.well-known/ssf-configuration"}},
      {"https://t.example:8443/a/b/",
       {"https://t.example:8443/.well-known/ssf-configuration/a/b",
        "https://t.example:8443/a/b/.well-known/ssf-configuration"}},
      {"https://t.example/tenant?x=1#f",
       {"https://t.example/.well-known/ssf-configuration/tenant?x=1#f",
        "https://t.example/tenant/.well-known/ssf-configuration?x=1#f"}},
      {"https://t.example/a%20b",
       {"https://t.example/.well-known/ssf-configuration/a%20b",
        "https://t.example/a%20b/.well-known/ssf-configuration"}},
  };
  for (const auto& c : cases) {
    auto urls = MetadataURLs(c.issuer);
    ASSERT_THAT(urls, IsOk()) << c.issuer;
    EXPECT_EQ(*urls, c.want) << c.issuer;
  }
}

// The valid starting point for the metadata table. Its issuer has to equal the expected issuer
// passed to validate, otherwise each case would stop at the issuer mismatch.
TransmitterMetadata GoodMetadata() {
  return {.Issuer = "https://t.example/tenant",
          .JWKSURI = "https://t.example/jwks",
          .ConfigurationEndpoint = "https://t.example/streams",
          .DeliveryMethodsSupported = {"urn:ietf:rfc:8935", "urn:ietf:rfc:8936"},
          .CriticalSubjectMembers = {}};
}

// Besides being valid for the stream table, this is the value the JSON text in DecodeStreamsTest
// has to decode to. EventsDelivered is empty because that text has no "events_delivered"; a change
// here must be made there too.
StreamConfiguration GoodStream() {
  return {.Delivery = {.Method = "urn:ietf:rfc:8936", .EndpointURL = "https://t.example/poll"},
          .StreamID = "s1",
          .Issuer = "https://t.example/tenant",
          .Audience = {"https://vpn.example"},
          .EventsDelivered = {}};
}

TEST(ValidateTest, MetadataRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(TransmitterMetadata&);
    const char* want;  // empty: valid
  } cases[] = {
      {"good", [](TransmitterMetadata&) {}, ""},
      {"no delivery methods listed", [](TransmitterMetadata& m) { m.DeliveryMethodsSupported.clear(); }, ""},
      {"issuer with another trailing slash", [](TransmitterMetadata& m) { m.Issuer += "/"; },
       "issuer \"https://t.example/tenant/\" does not match \"https://t.example/tenant\""},
      {"jwks_uri missing", [](TransmitterMetadata& m) { m.JWKSURI.clear(); }, "jwks_uri is missing"},
      {"jwks_uri http", [](TransmitterMetadata& m) { m.JWKSURI = "http://t.example/jwks"; },
       "jwks_uri \"http://t.example/jwks\" must be an https URL"},
      {"jwks_uri scheme in capitals", [](TransmitterMetadata& m) { m.JWKSURI = "HTTPS://t.example/jwks"; }, ""},
      {"jwks_uri without host", [](TransmitterMetadata& m) { m.JWKSURI = "https:///jwks"; },
       "jwks_uri \"https:///jwks\" must be an https URL"},
      {"jwks_uri relative", [](TransmitterMetadata& m) { m.JWKSURI = "/jwks"; },
       "jwks_uri \"/jwks\" must be an https URL"},
      {"configuration_endpoint missing", [](TransmitterMetadata& m) { m.ConfigurationEndpoint.clear(); },
       "configuration_endpoint is missing; transmitters without stream configuration are not supported"},
      {"configuration_endpoint http",
       [](TransmitterMetadata& m) { m.ConfigurationEndpoint = "http://t.example/streams"; },
       "configuration_endpoint \"http://t.example/streams\" must be an https URL"},
      {"push delivery only", [](TransmitterMetadata& m) { m.DeliveryMethodsSupported = {"urn:ietf:rfc:8935"}; },
       "delivery_methods_supported [\"urn:ietf:rfc:8935\"] does not contain poll delivery \"urn:ietf:rfc:8936\""},
  };
  for (const auto& c : cases) {
    TransmitterMetadata md = GoodMetadata();
    c.change(md);
    auto st = validate(md, "https://t.example/tenant");
    // The string_view makes this a comparison of contents; comparing the char pointer with ""
    // would compare addresses.
    if (std::string_view(c.want).empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      EXPECT_THAT(st, HasErrorText(c.want)) << c.name;
    }
  }
}

// "iss" is held against the issuer passed as second argument, which stands for the one in the
// metadata. The endpoint URL follows the same https rule as the metadata URLs, under the name
// "delivery.endpoint_url".
TEST(ValidateTest, StreamRules) {
  struct Case {
    const char* name;
    void (*change)(StreamConfiguration&);
    const char* want;
  } cases[] = {
      {"good", [](StreamConfiguration&) {}, ""},
      {"iss other", [](StreamConfiguration& s) { s.Issuer = "https://x.example"; },
       "iss \"https://x.example\" does not match the transmitter issuer \"https://t.example/tenant\""},
      {"aud missing", [](StreamConfiguration& s) { s.Audience.clear(); }, "aud is missing"},
      {"push delivery", [](StreamConfiguration& s) { s.Delivery.Method = "urn:ietf:rfc:8935"; },
       "delivery method \"urn:ietf:rfc:8935\" is not poll delivery \"urn:ietf:rfc:8936\""},
      {"endpoint missing", [](StreamConfiguration& s) { s.Delivery.EndpointURL.clear(); },
       "delivery.endpoint_url is missing"},
      {"endpoint http", [](StreamConfiguration& s) { s.Delivery.EndpointURL = "http://t.example/poll"; },
       "delivery.endpoint_url \"http://t.example/poll\" must be an https URL"},
  };
  for (const auto& c : cases) {
    StreamConfiguration sc = GoodStream();
    c.change(sc);
    auto st = validate(sc, "https://t.example/tenant");
    if (std::string_view(c.want).empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      EXPECT_THAT(st, HasErrorText(c.want)) << c.name;
    }
  }
}

// Decoding and validating are separate steps: here missing members are accepted, and only a wrong
// shape fails.
TEST(DecodeStreamsTest, ArrayOrSingleObject) {
  // The unknown member "extra" must be ignored, and the single string in "aud" must become a list
  // of one to equal GoodStream.
  const char* stream = R"({"stream_id":"s1","iss":"https://t.example/tenant","aud":"https://vpn.example","extra":1,)"
                       R"("delivery":{"method":"urn:ietf:rfc:8936","endpoint_url":"https://t.example/poll"}})";
  struct Case {
    std::string text;
    size_t count;
  } ok[] = {
      {"null", 0},
      {"[]", 0},
      {stream, 1},
      {std::string("[") + stream + "]", 1},
      {std::string("[") + stream + "," + stream + "]", 2},
  };
  for (const auto& c : ok) {
    auto streams = decodeStreams(json::parse(c.text));
    ASSERT_THAT(streams, IsOk()) << c.text;
    ASSERT_EQ(streams->size(), c.count) << c.text;
    // front() on an empty vector is undefined, so the "null" and "[]" cases stop at the count.
    if (c.count > 0) {
      EXPECT_EQ(streams->front(), GoodStream()) << c.text;
    }
  }
  auto list = decodeStreams(json::parse(R"({"aud":["a","b"]})"));
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(list->front().Audience, ElementsAre("a", "b"));

  EXPECT_THAT(decodeStreams(json::parse(R"({"aud":5})")),
              HasErrorText("decode stream configuration: aud is neither a string nor an array of strings"));
  // One element that is not a string fails the whole list; "a" is not kept on its own.
  EXPECT_THAT(decodeStreams(json::parse(R"({"aud":["a",5]})")),
              HasErrorText("decode stream configuration: aud is neither a string nor an array of strings"));
  // A list with a bad element is then read as one object, which it is not.
  EXPECT_THAT(decodeStreams(json::parse(R"([{"aud":5}])")),
              HasErrorText("decode stream configuration: stream configuration is not a JSON object"));
  EXPECT_THAT(decodeStreams(json::parse("\"x\"")), HasErrorText(HasSubstr("decode stream configuration: ")));
}

TEST(StatusErrorTest, TextNamesTheStatus) {
  auto err = NewStatusError({.URL = "https://t.example/poll", .StatusCode = 503, .RetryAfter = 0s});
  EXPECT_EQ(err.Text(), "https://t.example/poll: unexpected HTTP status 503 Service Unavailable");
  // As gives a null pointer when the error does not carry the type, so this has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(As<StatusError>(err), nullptr);
  EXPECT_EQ(As<StatusError>(err)->StatusCode, 503);
}

// A token source that counts fetches and hands out numbered tokens.
struct CountingFetch {
  // Counts failed calls as well, so the number in a token tells which call produced it.
  int fetches = 0;
  // Without a value the token has no expiry, and the cache keeps it until Invalidate.
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::optional<lantora::Error> fail;
  // Makes a fetch succeed with an empty access token, which the cached source must treat as a
  // failure.
  bool empty = false;

  // The function keeps a pointer to this object, so the object must outlive the token source built
  // from it. In return, changing a field between two calls takes effect at the next fetch.
  TokenFunc Func() {
    return [this](const Context&) -> Result<platform::oidc::Tokens> {
      ++fetches;
      if (fail) return Fail(*fail);
      platform::oidc::Tokens t;
      if (!empty) t.AccessToken = "token-" + std::to_string(fetches);
      t.Expiry = expiry;
      return t;
    };
  }
};

// The limit is strict: with 11 seconds left the second call gets "token-1" again, with exactly 10
// it fetches "token-2". A freshly fetched token is handed out even if it has already expired, as
// the case of -5 seconds shows by its first call succeeding.
TEST(TokenSourceTest, CachedTokenIsReusedWhileMoreThanTenSecondsRemain) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797350400));
  struct Case {
    std::optional<std::chrono::seconds> left;
    bool reused;
  } cases[] = {{11s, true}, {10s, false}, {std::nullopt, true}, {-5s, false}};
  for (const auto& c : cases) {
    CountingFetch fetch;
    if (c.left) fetch.expiry = now + *c.left;
    // The clock stands still, so the time left is exactly the value in the table at both calls; a
    // running clock would blur the difference between 10 and 11 seconds.
    auto source = CachedTokenSource(fetch.Func(), [&] { return now; });
    ASSERT_THAT(source->Token(Context::Background()), IsOk());
    auto second = source->Token(Context::Background());
    ASSERT_THAT(second, IsOk());
    // The -1 is only a label in the failure message for the case without expiry.
    EXPECT_EQ(second->AccessToken, c.reused ? "token-1" : "token-2") << (c.left ? c.left->count() : -1);
  }
}

// The numbers follow the fetch count: calls 1 and 2 give tokens, call 3 fails, call 4 returns an
// empty token, and so the next good one is "token-5". Had either failure been cached, the last
// call would not have reached the fetch.
TEST(TokenSourceTest, CachedTokenFailuresAndInvalidation) {
  CountingFetch fetch;
  auto source = CachedTokenSource(fetch.Func());
  EXPECT_EQ(source->Token(Context::Background())->AccessToken, "token-1");
  source->Invalidate();
  EXPECT_EQ(source->Token(Context::Background())->AccessToken, "token-2");

  // A failed fetch keeps nothing and changes nothing.
  source->Invalidate();
  fetch.fail = lantora::Error::New("idp down");
  EXPECT_THAT(source->Token(Context::Background()), HasErrorText("idp down"));
  fetch.fail.reset();
  fetch.empty = true;
  EXPECT_THAT(source->Token(Context::Background()), HasErrorText("token response has no access token"));
  fetch.empty = false;
  EXPECT_EQ(source->Token(Context::Background())->AccessToken, "token-5");

  // A static token has nothing to drop: after Invalidate the same token is still returned.
  auto fixed = StaticToken("configured");
  fixed->Invalidate();
  auto token = fixed->Token(Context::Background());
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->AccessToken, "configured");
  EXPECT_FALSE(token->Expiry.has_value());
}

// The transmitter's documents, served over TLS by path.
class DiscoverTest : public ::testing::Test {
 protected:
  // The server has to be running before the client can be set up, because its CA file and its URLs
  // come from it. TLS is needed since validation refuses URLs that are not https. The JWK Set and
  // the stream get good answers here, but no metadata path does, so each test decides which of the
  // two candidates answers.
  DiscoverTest()
      : server_([this](const ServerRequest& req) { return serve(req); },
                testsupport::ServerOptions{.tls = true, .dns_names = {}}) {
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    settings.ca_file = server_.CAFile();
    client_ = httpclient::Client(httpclient::NewCurlTransport(settings), 10s);
    // The final slash is deliberate input: it must survive in the issuer comparison although the
    // metadata URLs drop it.
    issuer_ = server_.URL("/tenant/");
    // One generated public key is enough, as the key set check asks only that the set is not
    // empty.
    json::array keys{
        platform::jose::PrivateKey::Generate(platform::jose::Algorithm::ES256).value().Public("k").ToJWK()};
    Set("/jwks", 200, json::serialize(json::object{{"keys", keys}}));
    Set("/streams", 200, json::serialize(streamJSON()));
  }

  // "delivery_methods_supported" is left out, which validation accepts, and "spec_version" is a
  // member that the decoder does not keep.
  json::object metadataJSON() const {
    return json::object{{"issuer", issuer_},
                        {"jwks_uri", server_.URL("/jwks")},
                        {"configuration_endpoint", server_.URL("/streams")},
                        {"critical_subject_members", json::array{"tenant"}},
                        {"spec_version", "1_0"}};
  }
  // "iss" has to be the same string as the metadata's "issuer", or Discover fails after decoding.
  json::object streamJSON() const {
    return json::object{
        {"stream_id", "s1"},
        {"iss", issuer_},
        {"aud", "https://vpn.example"},
        {"events_delivered", json::array{"https://schemas.openid.net/secevent/caep/event-type/session-revoked"}},
        {"delivery", {{"method", "urn:ietf:rfc:8936"}, {"endpoint_url", server_.URL("/poll")}}}};
  }

  // Replaces the whole earlier answer for the path. The key is compared with the full request
  // target, so a query would have to be part of it.
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    ServerResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    routes_[path] = std::move(r);
  }

  // The tests compare this list with ElementsAre, so an additional, missing or reordered request
  // fails them.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

  // The answer is copied while the lock is held, so a later Set cannot change one that is being
  // sent. A target without a route gets 404, which is what makes Discover move on from the first
  // metadata URL.
  ServerResponse serve(const ServerRequest& req) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(req.target);
    if (it == routes_.end()) {
      ServerResponse missing;
      missing.status = 404;
      return missing;
    }
    return it->second;
  }

  // Guards routes_, which the test changes through Set while the server's handler reads it.
  std::mutex mu_;
  std::map<std::string, ServerResponse> routes_;
  // Declared after mu_ and routes_ because its handler uses both: members are built in order of
  // declaration and destroyed in reverse, so the two exist for as long as the server does.
  testsupport::HTTPServer server_;
  // Holds no transport until the constructor body assigns the real client, which needs the
  // server's CA file.
  httpclient::Client client_{nullptr};
  std::string issuer_;
};

TEST_F(DiscoverTest, FallsBackToTheAppendedPathAndReadsTheOneStream) {
  Set("/tenant/.well-known/ssf-configuration", 200, json::serialize(metadataJSON()));
  auto tokens = StaticToken("secret-token");
  auto found = Discover(Context::Background(), client_, issuer_, tokens);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->Metadata.Issuer, issuer_);
  EXPECT_THAT(found->Metadata.CriticalSubjectMembers, ElementsAre("tenant"));
  EXPECT_EQ(found->Stream.Delivery.EndpointURL, server_.URL("/poll"));
  EXPECT_THAT(found->Stream.Audience, ElementsAre("https://vpn.example"));
  // The inserted path is asked first and gets 404, then the appended one answers; the key set is
  // checked before the stream is requested.
  EXPECT_THAT(Paths(), ElementsAre("/.well-known/ssf-configuration/tenant", "/tenant/.well-known/ssf-configuration",
                                   "/jwks", "/streams"));
  // Only the stream configuration carries the token.
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.Header("Accept"), "application/json");
    // A header that was not sent reads as an empty string here, so the same line also proves that
    // the other three requests carry no token.
    EXPECT_EQ(r.Header("Authorization"), r.target == "/streams" ? "Bearer secret-token" : "") << r.target;
  }
}

// Falling back is for a candidate that yields no document. Once one decodes, a failed validation
// ends discovery, even though the second URL would have served good metadata.
TEST_F(DiscoverTest, FirstDocumentDecidesEvenWhenItIsWrong) {
  json::object other = metadataJSON();
  // Differs from the requested issuer only in the missing final slash.
  other["issuer"] = server_.URL("/tenant");
  Set("/.well-known/ssf-configuration/tenant", 200, json::serialize(other));
  Set("/tenant/.well-known/ssf-configuration", 200, json::serialize(metadataJSON()));
  auto found = Discover(Context::Background(), client_, issuer_, StaticToken("t"));
  EXPECT_THAT(
      found, HasErrorText("transmitter configuration metadata " + server_.URL("/.well-known/ssf-configuration/tenant") +
                          ": issuer \"" + server_.URL("/tenant") + "\" does not match \"" + issuer_ + "\""));
  EXPECT_THAT(Paths(), ElementsAre("/.well-known/ssf-configuration/tenant"));
}

// The two candidates fail in different ways, 404 and broken JSON, and both messages must appear,
// joined by a line break in the order tried.
TEST_F(DiscoverTest, EveryCandidateFailing) {
  Set("/tenant/.well-known/ssf-configuration", 200, "{not json");
  auto found = Discover(Context::Background(), client_, issuer_, StaticToken("t"));
  std::string first = server_.URL("/.well-known/ssf-configuration/tenant");
  std::string second = server_.URL("/tenant/.well-known/ssf-configuration");
  // MatchesRegex has to match the whole text; ".+" leaves the JSON parser's own wording open.
  EXPECT_THAT(found, HasErrorText(::testing::MatchesRegex("fetch transmitter configuration metadata: " + first +
                                                          ": unexpected HTTP status 404 Not Found\ndecode " + second +
                                                          ": .+")));
  ASSERT_FALSE(found.has_value());
  // The status error must still be found inside the joined error, although the last candidate
  // failed with a decoding error instead.
  EXPECT_NE(As<StatusError>(found.error()), nullptr);
}

TEST_F(DiscoverTest, BodiesAreReadUpToOneMebibyte) {
  std::string doc = json::serialize(metadataJSON());
  Set("/tenant/.well-known/ssf-configuration", 200, doc + "\r\n");
  EXPECT_THAT(Discover(Context::Background(), client_, issuer_, StaticToken("t")), IsOk());
  // Data after the document fails it, as it fails a poll answer.
  for (std::string tail : {std::string("x"), std::string(" {}"), std::string(kMaxResponseBytes + 10, 'x')}) {
    // With the longest tail the body passes the limit, but the part that is read still has "x"
    // after the document, so cutting must not make it look complete.
    Set("/tenant/.well-known/ssf-configuration", 200, doc + tail);
    EXPECT_THAT(Discover(Context::Background(), client_, issuer_, StaticToken("t")),
                HasErrorText(HasSubstr("\ndecode " + server_.URL("/tenant/.well-known/ssf-configuration") + ": ")))
        << tail.substr(0, 8);
  }
  // A document that only ends after the limit is cut and fails to decode.
  Set("/tenant/.well-known/ssf-configuration", 200, std::string(kMaxResponseBytes, ' ') + doc);
  // The spaces alone fill the limit, so none of the document is read.
  EXPECT_THAT(Discover(Context::Background(), client_, issuer_, StaticToken("t")),
              HasErrorText(HasSubstr("\ndecode " + server_.URL("/tenant/.well-known/ssf-configuration") + ": ")));
}

// The steps are broken one after the other; each answer is repaired before the next one is broken,
// since the first error hides those behind it.
TEST_F(DiscoverTest, KeySetAndStreamFailures) {
  Set("/tenant/.well-known/ssf-configuration", 200, json::serialize(metadataJSON()));
  auto discover = [&] { return Discover(Context::Background(), client_, issuer_, StaticToken("t")); };

  Set("/jwks", 200, R"({"keys":[]})");
  EXPECT_THAT(discover(), HasErrorText("transmitter JWK Set " + server_.URL("/jwks") + " has no keys"));
  // Valid JSON without a "keys" member is a decoding error, unlike the empty list above, which
  // decodes and is then refused for having no keys.
  Set("/jwks", 200, R"({"kty":"EC"})");
  EXPECT_THAT(discover(),
              HasErrorText(::testing::StartsWith("fetch transmitter JWK Set: decode " + server_.URL("/jwks"))));
  Set("/jwks", 500, "");
  EXPECT_THAT(discover(), HasErrorText("fetch transmitter JWK Set: " + server_.URL("/jwks") +
                                       ": unexpected HTTP status 500 Internal Server Error"));
  // A key of another algorithm and without a key ID also satisfies the check.
  json::array keys{platform::jose::PrivateKey::Generate(platform::jose::Algorithm::EdDSA).value().Public().ToJWK()};
  Set("/jwks", 200, json::serialize(json::object{{"keys", keys}}));

  Set("/streams", 200, "[]");
  EXPECT_THAT(discover(), HasErrorText("the transmitter has no stream for this receiver; create one first"));
  // The same stream listed twice counts as two; entries are not merged by "stream_id".
  Set("/streams", 200, json::serialize(json::array{streamJSON(), streamJSON()}));
  EXPECT_THAT(discover(), HasErrorText("the transmitter returned 2 streams for this receiver; only one is supported"));
  json::object bad = streamJSON();
  bad["aud"] = 42;
  Set("/streams", 200, json::serialize(bad));
  EXPECT_THAT(discover(), HasErrorText("decode stream configuration: aud is neither a string nor an array of strings"));
  // Starts again from the good document, otherwise the bad "aud" would fail first and the delivery
  // method would not be reached.
  bad = streamJSON();
  bad["delivery"].as_object()["method"] = "urn:ietf:rfc:8935";
  Set("/streams", 200, json::serialize(json::array{bad}));
  EXPECT_THAT(discover(), HasErrorText("stream \"s1\": delivery method \"urn:ietf:rfc:8935\" is not poll delivery "
                                       "\"urn:ietf:rfc:8936\""));
}

TEST_F(DiscoverTest, RefusedTokenIsDroppedOnlyFor401And403) {
  Set("/tenant/.well-known/ssf-configuration", 200, json::serialize(metadataJSON()));
  // Each status gets its own source, so the numbering starts at 1 and Discover uses up "token-1".
  for (int status : {401, 403, 500}) {
    CountingFetch fetch;
    auto tokens = CachedTokenSource(fetch.Func());
    Set("/streams", status, "{}");
    auto found = Discover(Context::Background(), client_, issuer_, tokens);
    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found, HasErrorText(::testing::StartsWith("fetch stream configuration: " + server_.URL("/streams") +
                                                          ": unexpected HTTP status " + std::to_string(status))));
    ASSERT_NE(As<StatusError>(found.error()), nullptr);
    EXPECT_EQ(As<StatusError>(found.error())->StatusCode, status);
    // The token has no expiry, so only Invalidate can cause a second fetch: after 401 or 403 this
    // call gets "token-2", after 500 it still gets the cached "token-1".
    EXPECT_EQ(tokens->Token(Context::Background())->AccessToken, status == 500 ? "token-1" : "token-2") << status;
  }
  // When no token can be had, the source's error comes back with the step and the purpose of the
  // token put in front of it.
  auto failing = CachedTokenSource(
      [](const Context&) -> Result<platform::oidc::Tokens> { return Fail("token endpoint refused"); });
  EXPECT_THAT(Discover(Context::Background(), client_, issuer_, failing),
              HasErrorText("fetch stream configuration: obtain access token for the SSF transmitter: token endpoint "
                           "refused"));
}

}  // namespace
}  // namespace lantora::ssf
