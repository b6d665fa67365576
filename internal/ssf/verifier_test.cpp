/*
 * Checks how event tokens are accepted or refused, by signing claim sets with keys generated at
 * run time and comparing the resulting event or error text. The fixture's HTTP server publishes
 * the public halves of those keys, and verifiers from Make() fetch them over curl. Claims()
 * supplies a valid baseline, a test alters it, and Sign() turns it into a compact token. Verifiers
 * and caches get the time through a callback on now_, so a test shifts the clock instead of
 * waiting. Replay tests depend on an order: Verify, then Processed with the event it returned,
 * then Verify again. The last test hands JSON straight to SubjectParser, with no token or key
 * involved.
 */
#include "internal/ssf/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/jose/jose.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"

namespace lantora::ssf {
namespace {

using namespace std::chrono_literals;
using lantora::testing::ErrorIs;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;
using ::testing::HasSubstr;
namespace jose = platform::jose;
namespace json = boost::json;

// The issuer has to match character for character: the "iss other" case below differs by a
// trailing slash alone and is refused.
constexpr std::string_view kIssuer = "https://transmitter.example/tenant";
constexpr std::string_view kAudience = "https://vpn.example/receiver";
constexpr std::chrono::nanoseconds kMaxAge = 1h;
// 2026-12-15T16:00:00Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1797350400));

// Drops any fraction of a second, so claims built with it are whole NumericDates. The one
// fractional "iat" in these tests is added by hand.
int64_t Unix(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The kid is what ties the two sides together: JWKS() publishes the public key under it, and
// Sign() puts it in the token header unless told otherwise.
struct SigningKey {
  jose::Algorithm alg;
  jose::PrivateKey key;
  std::string kid;
};

// The transmitter's keys (served as its JWK Set) and a key it does not
// publish.
class Keys {
 public:
  Keys() {
    // One key for each signature family: RSA PKCS #1, ECDSA, EdDSA and RSA-PSS. The acceptance
    // test lists these kids by hand, so a key added here is not exercised until its kid is added
    // there.
    for (auto [alg, kid] : {std::pair{jose::Algorithm::RS256, "rsa"}, std::pair{jose::Algorithm::ES256, "ec"},
                            std::pair{jose::Algorithm::EdDSA, "ed"}, std::pair{jose::Algorithm::PS384, "ps"}}) {
      keys.push_back({alg, jose::PrivateKey::Generate(alg).value(), kid});
    }
  }
  // Serializes public keys only, and leaves out the foreign key. The cases that expect invalid_key
  // for an unpublished key depend on that omission.
  std::string JWKS() const {
    json::array arr;
    for (const auto& k : keys) arr.push_back(k.key.Public(k.kid).ToJWK());
    return json::serialize(json::object{{"keys", std::move(arr)}});
  }
  // An unknown kid yields the foreign key instead of failing. A mistyped kid in a test therefore
  // shows up as an invalid_key refusal, not as a lookup error.
  const SigningKey& Get(std::string_view kid) const {
    for (const auto& k : keys) {
      if (k.kid == kid) return k;
    }
    return foreign;
  }

  std::vector<SigningKey> keys;
  SigningKey foreign{jose::Algorithm::ES256, jose::PrivateKey::Generate(jose::Algorithm::ES256).value(), "foreign"};
};

// One set for the whole process, generated on first use. Signing and the served JWK Set must draw
// on the same instance: with two instances the kids would match but the keys would not, and good
// tokens would be refused.
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

// Returns a new object on each call, so a test can change its copy freely. The times hang on kNow:
// issued 30 s before it, for an event 40 s before it, both well inside the one-hour maximum age.
json::object Claims() {
  return json::object{
      {"iss", kIssuer},
      {"aud", kAudience},
      {"iat", Unix(kNow) - 30},
      {"jti", "event-1"},
      {"txn", "txn-1"},
      {"sub_id",
       {{"format", "complex"},
        {"user", {{"format", "iss_sub"}, {"iss", "https://idp.example"}, {"sub", "alice"}}},
        {"session", {{"format", "opaque"}, {"id", "sid-1"}}}}},
      {"events",
       {{kSessionRevokedEventType,
         {{"event_timestamp", Unix(kNow) - 40},
          {"initiating_entity", "admin"},
          {"reason_admin", {{"en", "Account disabled"}}}}}}},
  };
}

// An empty typ leaves the header member out altogether. kid_override changes only the name in the
// header; the signature is still made with k, which is how a token comes to point at the wrong
// published key.
std::string Sign(const SigningKey& k, const json::object& claims, std::string_view typ = "secevent+jwt",
                 std::string_view kid_override = {}) {
  json::object header;
  if (!typ.empty()) header["typ"] = typ;
  return jose::SignCompact(k.alg, k.key, json::serialize(claims), kid_override.empty() ? k.kid : kid_override, header)
      .value();
}

std::string SignWith(std::string_view kid, const json::object& claims) { return Sign(TheKeys().Get(kid), claims); }

// A token that is not signed with an asymmetric key: only the header and
// payload matter, the receiver must refuse it before looking at the keys.
std::string Unsigned(const json::object& header, const json::object& claims, std::string_view signature) {
  return jose::Base64URLEncode(json::serialize(header)) + "." + jose::Base64URLEncode(json::serialize(claims)) + "." +
         jose::Base64URLEncode(signature);
}

// Holds the clock, the state of the key server and the server itself. Verifiers from Make()
// capture this fixture through their clock, so they must not outlive the test.
class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest()
      : server_([this](const testsupport::ServerRequest&) {
          ++jwksFetches_;
          testsupport::ServerResponse r;
          r.status = jwksStatus_.load();
          // The body is a valid JWK Set whatever the status is, so a test that sets 503 proves
          // that the status alone makes the keys unavailable.
          r.body = TheKeys().JWKS();
          return r;
        }) {}

  // Fills in fields left empty or zero and keeps the others, so a test sets only what it is about.
  // KeySet is the exception: it is replaced every time. A MaxAge of zero cannot be tested through
  // here, since it turns into one hour.
  std::unique_ptr<Verifier> Make(VerifierConfig conf = {}) {
    platform::httpclient::TransportSettings settings;
    settings.proxy = platform::httpclient::ProxyConfig{};
    platform::httpclient::Client client(platform::httpclient::NewCurlTransport(settings), 10s);
    conf.KeySet = std::make_shared<platform::oidc::RemoteKeySet>(client, server_.URL("/jwks"));
    if (conf.Issuer.empty()) conf.Issuer = kIssuer;
    if (conf.Audience.empty()) conf.Audience = {"https://other.example", std::string(kAudience)};
    if (conf.MaxAge == 0ns) conf.MaxAge = kMaxAge;
    // The lambda reads now_ when called, not when built, so assigning to now_ later moves the time
    // of a verifier that already exists.
    return std::make_unique<Verifier>(std::move(conf), [this] { return now_; });
  }

  TimePoint now_ = kNow;
  // Atomic, like the counter below, because the server's handler uses them while the test body
  // does too. Set the status before the verification that should see it.
  std::atomic<int> jwksStatus_{200};
  std::atomic<int> jwksFetches_{0};
  // Declared last on purpose of order: members are destroyed in reverse, so the server goes before
  // the atomics its handler touches.
  testsupport::HTTPServer server_;
};

TEST_F(VerifierTest, AcceptsSessionRevokedEventsFromEveryKeyType) {
  auto verifier = Make();
  json::object claims = Claims();
  // A quarter second is exact in binary, and a double still has room for it beside a value near
  // 1.8e9, so the result can be compared with 250ms without a tolerance.
  claims["iat"] = static_cast<double>(Unix(kNow) - 30) + 0.25;  // a fraction keeps its nanoseconds
  for (const char* kid : {"rsa", "ec", "ed", "ps"}) {
    SCOPED_TRACE(kid);
    auto event = verifier->Verify(Context::Background(), SignWith(kid, claims));
    ASSERT_THAT(event, IsOk());
    // Event's defaulted equality compares every field, so a claim that is decoded wrongly or not
    // at all fails here. The user and session members of the complex "sub_id" end up in a single
    // Subject.
    Event want{
        .IssuedAt = kNow - 30s + 250ms,
        .EventTimestamp = kNow - 40s,
        .ReasonAdmin = {{"en", "Account disabled"}},
        .ID = "event-1",
        .Type = std::string(kSessionRevokedEventType),
        .TransactionID = "txn-1",
        .InitiatingEntity = "admin",
        .Subject = {.Issuer = "https://idp.example", .Subject = "alice", .Email = "", .SessionID = "sid-1"},
    };
    EXPECT_EQ(*event, want);
  }
}

TEST_F(VerifierTest, AcceptsHeaderAndClaimVariants) {
  auto verifier = Make();
  const SigningKey& ec = TheKeys().Get("ec");
  json::object single_aud = Claims();
  single_aud["aud"] = kAudience;
  json::object aud_list = Claims();
  // One common entry is enough. The token also names an audience the verifier lacks, and the
  // verifier has one the token lacks.
  aud_list["aud"] = json::array{"https://a.example", kAudience};
  json::object oldest = Claims();
  // Both limits are inclusive. With kNow at 1797350400, this "iat" is 1797346800 and the newest
  // one is 1797350700; the refusal table goes one second past each.
  oldest["iat"] = Unix(kNow - kMaxAge);
  json::object newest = Claims();
  newest["iat"] = Unix(kNow + kMaxFutureSkew);
  json::object other_type = Claims();
  other_type.erase("sub_id");
  // The body is the number 5, not an object, and the token is still accepted: the body and
  // "sub_id" are checked for session-revoked events, while another type just has its name passed
  // on.
  other_type["events"] = {{"https://schemas.openid.net/secevent/caep/event-type/credential-change", 5}};

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"typ in capitals", Sign(ec, Claims(), "SECEVENT+JWT")},
      {"typ as media type", Sign(ec, Claims(), "application/secevent+jwt")},
      {"aud one string", Sign(ec, single_aud)},
      {"aud list", Sign(ec, aud_list)},
      {"iat exactly max age ago", Sign(ec, oldest)},
      {"iat exactly the skew ahead", Sign(ec, newest)},
      {"nbf exactly the skew ahead", Sign(ec,
                                          [&] {
                                            json::object c = Claims();
                                            c["nbf"] = Unix(kNow + kMaxFutureSkew);
                                            return c;
                                          }())},
      {"other event type without sub_id", Sign(ec, other_type)},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(verifier->Verify(Context::Background(), c.token), IsOk()) << c.name;
  }
  auto other = verifier->Verify(Context::Background(), Sign(ec, other_type));
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->Type, "https://schemas.openid.net/secevent/caep/event-type/credential-change");
  // An absent "sub_id" leaves the default Subject, so code that acts on an event has to look at
  // Type before it relies on the subject.
  EXPECT_EQ(other->Subject, Subject{});
}

TEST_F(VerifierTest, RefusesBadTokensWithTheirCode) {
  auto verifier = Make();
  const SigningKey& ec = TheKeys().Get("ec");
  // Applies one change to a new copy of the valid claims, so the cases cannot affect each other
  // and the expected refusal can come from that change alone.
  auto with = [](auto&& change) {
    json::object c = Claims();
    change(c);
    return c;
  };
  // Names the published "ec" key, so the refusal cannot be put down to an unknown kid. The
  // expected "parse SET" text shows that the algorithm is turned down while parsing, before any
  // signature check.
  json::object hs_header{{"alg", "HS256"}, {"typ", "secevent+jwt"}, {"kid", "ec"}};
  json::object none_header{{"alg", "none"}, {"typ", "secevent+jwt"}};
  std::string good = Sign(ec, Claims());
  // A compact token is header.payload.signature, so the payload lies between the first and the
  // last dot. The pieces are reused below to build a JSON serialization from parts that are valid
  // on their own.
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string header = good.substr(0, good.find('.'));
  // The JSON serialization with two signatures over the same payload.
  std::string two_signatures =
      json::serialize(json::object{{"payload", payload},
                                   {"signatures", json::array{{{"protected", header}, {"signature", sig}},
                                                              {{"protected", header}, {"signature", sig}}}}});
  std::string tampered = good;
  // Changes a character inside the signature, not the last one: a 64-byte ES256 signature takes 86
  // base64url characters, and the final one carries just 2 significant bits. The token stays well
  // formed, so the refusal is invalid_key and not a parse error. The choice between A and B
  // guarantees a real change.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    std::string_view code;
    // Compared as a prefix, since some refusals end in text from the layer below. Where the whole
    // text is given it pins the numbers too: one second beyond the maximum age is 14:59:59Z, an
    // hour and a second before the 16:00:00Z clock.
    std::string text;
  } cases[] = {
      {"alg HS256", Unsigned(hs_header, Claims(), "mac"), kCodeInvalidRequest, "invalid_request: parse SET: "},
      {"alg none", Unsigned(none_header, Claims(), ""), kCodeInvalidRequest, "invalid_request: parse SET: "},
      {"two signatures", two_signatures, kCodeInvalidRequest, "invalid_request: parse SET: "},
      {"typ JWT", Sign(ec, Claims(), "JWT"), kCodeInvalidRequest,
       "invalid_request: typ header \"JWT\" is not \"secevent+jwt\""},
      {"typ missing", Sign(ec, Claims(), ""), kCodeInvalidRequest,
       "invalid_request: typ header \"\" is not \"secevent+jwt\""},
      {"kid of another key", Sign(ec, Claims(), "secevent+jwt", "rsa"), kCodeInvalidKey,
       "invalid_key: verify signature: "},
      {"unpublished key", Sign(TheKeys().foreign, Claims()), kCodeInvalidKey, "invalid_key: verify signature: "},
      {"tampered signature", tampered, kCodeInvalidKey, "invalid_key: verify signature: "},
      {"claims not an object",
       jose::SignCompact(ec.alg, ec.key, "[1]", ec.kid, json::object{{"typ", "secevent+jwt"}}).value(),
       kCodeInvalidRequest, "invalid_request: decode SET claims: "},
      {"iss other", SignWith("ec", with([](auto& c) { c["iss"] = "https://transmitter.example/tenant/"; })),
       kCodeInvalidIssuer,
       "invalid_issuer: issuer \"https://transmitter.example/tenant/\" does not match "
       "\"https://transmitter.example/tenant\""},
      {"aud other", SignWith("ec", with([](auto& c) {
                               c["aud"] = json::array{"x", "y"};
                             })),
       kCodeInvalidAudience,
       "invalid_audience: audience [\"x\" \"y\"] does not contain [\"https://other.example\" "
       "\"https://vpn.example/receiver\"]"},
      {"aud number", SignWith("ec", with([](auto& c) { c["aud"] = 7; })), kCodeInvalidRequest,
       "invalid_request: decode SET claims: aud is neither a string nor an array of strings"},
      {"sub present", SignWith("ec", with([](auto& c) { c["sub"] = "alice"; })), kCodeInvalidRequest,
       "invalid_request: sub claim is not allowed in an SSF event"},
      {"exp present", SignWith("ec", with([](auto& c) { c["exp"] = Unix(kNow) + 60; })), kCodeInvalidRequest,
       "invalid_request: exp claim is not allowed in an SSF event"},
      {"jti missing", SignWith("ec", with([](auto& c) { c.erase("jti"); })), kCodeInvalidRequest,
       "invalid_request: jti claim is missing"},
      {"iat missing", SignWith("ec", with([](auto& c) { c.erase("iat"); })), kCodeInvalidRequest,
       "invalid_request: iat claim is missing"},
      {"iat string", SignWith("ec", with([](auto& c) { c["iat"] = "1797350400"; })), kCodeInvalidRequest,
       "invalid_request: decode SET claims: \"iat\" is not a number"},
      {"iat negative", SignWith("ec", with([](auto& c) { c["iat"] = -1; })), kCodeInvalidRequest,
       "invalid_request: iat: invalid NumericDate -1"},
      {"iat too large", SignWith("ec", with([](auto& c) { c["iat"] = 1e19; })), kCodeInvalidRequest,
       "invalid_request: iat: invalid NumericDate 1e+19"},
      {"iat a second too old", SignWith("ec", with([](auto& c) { c["iat"] = Unix(kNow - kMaxAge) - 1; })),
       kCodeInvalidRequest, "invalid_request: iat 2026-12-15T14:59:59Z is more than 1h0m0s ago"},
      {"iat a second too new", SignWith("ec", with([](auto& c) { c["iat"] = Unix(kNow + kMaxFutureSkew) + 1; })),
       kCodeInvalidRequest,
       "invalid_request: iat 2026-12-15T16:05:01Z is more than 5m0s in the future; check the clocks"},
      {"nbf a second beyond the skew",
       SignWith("ec", with([](auto& c) { c["nbf"] = Unix(kNow + kMaxFutureSkew) + 1; })), kCodeInvalidRequest,
       "invalid_request: nbf 2026-12-15T16:05:01Z is more than 5m0s in the future; check the clocks"},
      {"nbf negative", SignWith("ec", with([](auto& c) { c["nbf"] = -1; })), kCodeInvalidRequest,
       "invalid_request: nbf: invalid NumericDate -1"},
      {"nbf string", SignWith("ec", with([](auto& c) { c["nbf"] = "now"; })), kCodeInvalidRequest,
       "invalid_request: decode SET claims: \"nbf\" is not a number"},
      {"two events",
       SignWith("ec", with([](auto& c) { c["events"].as_object()["urn:example:other"] = json::object{}; })),
       kCodeInvalidRequest, "invalid_request: events claim must contain exactly one event, got 2"},
      {"no events", SignWith("ec", with([](auto& c) { c.erase("events"); })), kCodeInvalidRequest,
       "invalid_request: events claim must contain exactly one event, got 0"},
      {"event body not an object", SignWith("ec", with([](auto& c) {
                                              c["events"] = {{kSessionRevokedEventType, "x"}};
                                            })),
       kCodeInvalidRequest,
       "invalid_request: decode " + std::string(kSessionRevokedEventType) + " event: not a JSON object"},
      {"event_timestamp negative", SignWith("ec", with([](auto& c) {
                                              // Replaces the whole "events" claim, so the body
                                              // holds nothing but the bad timestamp. The other
                                              // body members can be absent without a refusal of
                                              // their own coming first.
                                              c["events"] = {{kSessionRevokedEventType, {{"event_timestamp", -5}}}};
                                            })),
       kCodeInvalidRequest, "invalid_request: event_timestamp: invalid NumericDate -5"},
      {"sub_id missing", SignWith("ec", with([](auto& c) { c.erase("sub_id"); })), kCodeInvalidRequest,
       "invalid_request: sub_id claim is missing"},
      {"sub_id null", SignWith("ec", with([](auto& c) { c["sub_id"] = nullptr; })), kCodeInvalidRequest,
       "invalid_request: sub_id: subject identifier is not a JSON object"},
      {"sub_id without sub", SignWith("ec", with([](auto& c) {
                                        c["sub_id"] = {{"format", "iss_sub"}, {"iss", "https://idp.example"}};
                                      })),
       kCodeInvalidRequest, "invalid_request: sub_id: subject member \"sub\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = verifier->Verify(Context::Background(), c.token);
    // Fatal, because the lines below read error(), which must not be touched on a success.
    ASSERT_FALSE(event.has_value());
    EXPECT_THAT(event, HasErrorText(::testing::StartsWith(c.text)));
    const Error* coded = As<Error>(event.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code, c.code);
    // The prefix check above leaves the tail open. This one ties the full text to the payload: the
    // code, a colon and a space, then Description, with nothing added or lost.
    EXPECT_THAT(event, HasErrorText(std::string(c.code) + ": " + coded->Description));
    // A bad token must not look like a key outage, which is a condition of the key source and not
    // of the token.
    EXPECT_FALSE(Is(event.error(), ErrKeysUnavailable()));
  }
}

TEST_F(VerifierTest, UnsupportedSubjectIsNotARefusalToReport) {
  json::object claims = Claims();
  // A well-formed subject of a format that is switched off, as opposed to a malformed one. ErrorIs
  // looks at the wrapped cause; the text starts with invalid_request just as ordinary refusals do,
  // so tell the two apart by the cause and never by the text.
  claims["sub_id"] = {{"format", "email"}, {"email", "alice@example.com"}};
  std::string token = SignWith("ed", claims);

  auto refused = Make()->Verify(Context::Background(), token);
  EXPECT_THAT(refused, ErrorIs(ErrUnsupportedSubject()));
  EXPECT_THAT(refused, HasErrorText("invalid_request: sub_id: unsupported subject: email subjects are disabled"));

  // The empty fields are filled in by Make(), which leaves AllowEmail as the one difference from
  // the refused run of the same token.
  auto allowed = Make({.KeySet = {},
                       .Issuer = {},
                       .Audience = {},
                       .CriticalSubjectMembers = {},
                       .MaxAge = {},
                       .AllowEmail = true,
                       .Replay = {}})
                     ->Verify(Context::Background(), token);
  ASSERT_THAT(allowed, IsOk());
  EXPECT_EQ(allowed->Subject, (Subject{.Issuer = "", .Subject = "", .Email = "alice@example.com", .SessionID = ""}));
}

TEST_F(VerifierTest, KeysUnavailableIsKeptApartFromABadSignature) {
  jwksStatus_ = 503;
  auto verifier = Make();
  auto event = verifier->Verify(Context::Background(), SignWith("rsa", Claims()));
  EXPECT_THAT(event, ErrorIs(ErrKeysUnavailable()));
  EXPECT_THAT(event, HasErrorText(HasSubstr("signing keys of the SSF transmitter are unavailable: ")));
  // No SET error code is attached, because the token itself was never judged: with no keys, its
  // signature can be called neither good nor bad.
  EXPECT_EQ(As<Error>(event.error()), nullptr);
  // Shows that a fetch really took place. The bound is loose so that the test does not fix how
  // many attempts are made.
  EXPECT_GE(jwksFetches_.load(), 1);
}

TEST_F(VerifierTest, AppliedEventIsAReplayUntilItsAgeRunsOut) {
  // Shares the verifier's clock, so moving now_ ages the records and the tokens together. The test
  // keeps its own pointer to count records later.
  auto cache = std::make_shared<replay::MemoryCache>([this] { return now_; });
  VerifierConfig conf;
  conf.Replay = cache;
  auto verifier = Make(conf);
  std::string token = SignWith("rsa", Claims());
  auto event = verifier->Verify(Context::Background(), token);
  ASSERT_THAT(event, IsOk());
  // Verifying alone records nothing: the event may still fail to apply.
  ASSERT_THAT(verifier->Verify(Context::Background(), token), IsOk());

  verifier->Processed(*event);
  auto again = verifier->Verify(Context::Background(), token);
  EXPECT_THAT(again, ErrorIs(ErrReplay()));
  EXPECT_THAT(again, HasErrorText("invalid_request: jti \"event-1\": security event token was already processed"));

  // The event was issued at 15:59:30Z, so this sets the clock to 16:59:31Z, one second past its
  // maximum age. The age check now refuses the token by itself, which is why a record need not be
  // kept any longer than that.
  now_ = event->IssuedAt + kMaxAge + 1s;
  EXPECT_THAT(verifier->Verify(Context::Background(), token), HasErrorText(HasSubstr("ago")));

  // The next record drops the expired one; an already expired event is not kept.
  json::object other = Claims();
  other["jti"] = "event-2";
  other["iat"] = Unix(now_) - 10;
  auto fresh = verifier->Verify(Context::Background(), SignWith("rsa", other));
  ASSERT_THAT(fresh, IsOk());
  // The count stays at one through three different situations: here the expired record of event-1
  // is still held, then event-2 takes its place, and finally the attempt to record the expired
  // event-1 adds nothing.
  EXPECT_EQ(cache->Len(), 1u);
  verifier->Processed(*fresh);
  EXPECT_EQ(cache->Len(), 1u);
  verifier->Processed(*event);
  EXPECT_EQ(cache->Len(), 1u);
}

// Applied events are remembered in the token storage: a verifier built after
// a reload over the same storage still knows them, until their age runs out.
TEST_F(VerifierTest, ReplaysAreKnownAcrossReloadsThroughTheTokenStorage) {
  // The storage runs on a steady clock of its own, starting at 1000 s, apart from the wall clock
  // now_ used by the verifier and the cache. Each can be moved without the other.
  std::atomic<int64_t> steadyNs{1'000'000'000'000};
  auto storage = tokenstorage::NewInMemoryWithGC("0123456789abcdef", 24h, 0s, [&] {
    return tokenstorage::Clock::time_point(std::chrono::nanoseconds(steadyNs.load()));
  });
  ASSERT_THAT(storage, IsOk());
  std::shared_ptr<tokenstorage::Storage> shared = std::move(*storage);
  VerifierConfig conf;
  auto nowFunc = [this] { return now_; };
  conf.Replay = std::make_shared<replay::StorageCache>(shared, replay::kDefaultMaxEntries, nowFunc);
  std::string token = SignWith("rsa", Claims());
  auto event = Make(conf)->Verify(Context::Background(), token);
  ASSERT_THAT(event, IsOk());
  // Recorded by a different verifier than the one that verified the token. Only the cache in conf
  // is common to both, so the memory cannot sit in the verifier.
  Make(conf)->Processed(*event);

  // A new cache object as well, so what is still known at this point can only have come from the
  // shared storage.
  conf.Replay = std::make_shared<replay::StorageCache>(shared, replay::kDefaultMaxEntries, nowFunc);  // the next run's
  EXPECT_THAT(Make(conf)->Verify(Context::Background(), token), ErrorIs(ErrReplay()));
  // The entry lives until IssuedAt + MaxAge, not for the storage's 24 h.
  steadyNs += std::chrono::nanoseconds(event->IssuedAt + kMaxAge - now_).count() + 1;
  // Asks the storage directly, under the key made of scope and event ID, to see that the entry
  // itself is gone and is not merely ignored by the cache.
  EXPECT_THAT(shared->Get(Context::Background(), replay::StorageCache::Key(kReplayScope, event->ID)),
              ErrorIs(tokenstorage::ErrNotExist()));
}

TEST(SubjectParserTest, ReadsTheSubjectFormats) {
  auto parse = [](const SubjectParser& p, std::string_view text) { return p.Parse(json::parse(text)); };
  // Treats "tenant" as a critical member and has email subjects turned off. The second parser does
  // the reverse.
  SubjectParser parser({"tenant"}, false);
  SubjectParser with_email({}, true);
  struct Case {
    const char* text;
    // Filled by position: issuer, subject, email, session ID. The cases show that a session ID of
    // "ALL" beside a user leaves the session empty, while without a user it is kept as it stands.
    // A "device" member that is not critical is ignored, and so is a user of an unknown format
    // when a session is present.
    Subject want;
  } ok[] = {
      {R"({"format":"iss_sub","iss":"https://idp","sub":"u"})", {"https://idp", "u", "", ""}},
      {R"({"format":"complex","user":{"format":"iss_sub","iss":"i","sub":"u"},"session":{"format":"opaque","id":"ALL"}})",
       {"i", "u", "", ""}},
      {R"({"format":"complex","session":{"format":"opaque","id":"ALL"}})", {"", "", "", "ALL"}},
      {R"({"format":"complex","session":{"format":"opaque","id":"s"},"device":{"format":"opaque","id":"d"}})",
       {"", "", "", "s"}},
      {R"({"format":"complex","user":{"format":"phone_number","phone_number":"+1"},"session":{"format":"opaque","id":"s"}})",
       {"", "", "", "s"}},
  };
  for (const auto& c : ok) {
    auto got = parse(parser, c.text);
    ASSERT_THAT(got, IsOk()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto email = parse(with_email, R"({"format":"complex","user":{"format":"email","email":"a@b"}})");
  ASSERT_THAT(email, IsOk());
  EXPECT_EQ(email->Email, "a@b");

  struct Bad {
    const char* text;
    // Separates input that is valid but not handled from input that is malformed. A critical
    // "tenant" falls on the unsupported side even though the session next to it could be read, and
    // an empty "sub" counts as missing.
    bool unsupported;
    const char* message;
  } bad[] = {
      {"null", false, "subject identifier is not a JSON object"},
      {"[]", false, "subject identifier is not a JSON object"},
      {R"({"iss":"i","sub":"u"})", false, "subject member \"format\" is missing"},
      {R"({"format":7})", false, "subject member \"format\" is not a string"},
      {R"({"format":"iss_sub","iss":"i","sub":""})", false, "subject member \"sub\" is missing"},
      {R"({"format":"iss_sub","iss":"i","sub":["u"]})", false, "subject member \"sub\" is not a string"},
      {R"({"format":"email","email":"a@b"})", true, "unsupported subject: email subjects are disabled"},
      {R"({"format":"opaque","id":"x"})", true, "unsupported subject: format \"opaque\""},
      {R"({"format":"complex"})", true, "unsupported subject: complex subject without a user or session member"},
      {R"({"format":"complex","tenant":{"format":"opaque","id":"t"},"session":{"format":"opaque","id":"s"}})", true,
       "member \"tenant\": unsupported subject: critical member"},
      {R"({"format":"complex","session":{"format":"uri","uri":"x"}})", true,
       "member \"session\": unsupported subject: session format \"uri\""},
      {R"({"format":"complex","session":{"format":"opaque"}})", false,
       "member \"session\": subject member \"id\" is missing"},
      {R"({"format":"complex","user":"alice"})", false, "member \"user\": subject identifier is not a JSON object"},
      {R"({"format":"complex","user":{"format":"iss_sub","iss":"i"}})", false,
       "member \"user\": subject member \"sub\" is missing"},
  };
  for (const auto& c : bad) {
    auto got = parse(parser, c.text);
    EXPECT_THAT(got, HasErrorText(c.message)) << c.text;
    // The expectation above is not fatal, so this guard keeps error() from being read if a bad
    // subject is accepted by mistake.
    if (!got) {
      EXPECT_EQ(Is(got.error(), ErrUnsupportedSubject()), c.unsupported) << c.text;
    }
  }
}

}  // namespace
}  // namespace lantora::ssf
