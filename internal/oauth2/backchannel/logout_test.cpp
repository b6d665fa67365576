/*
 * Drives the logout receiver against a fake OpenID provider that signs logout tokens and serves
 * its keys. The fixture joins the receiver to a real verifier, replay cache, enforcer and session
 * registry; killing a client and dropping refresh state are fakes that record connection ids. A
 * typical test signs a token, posts it, then compares the answer with shared witnesses: recorded
 * kills, sessions left in the registry, outcome counters and log text. One test goes through a
 * real HTTP listener on a hand-moved clock. A part that a test swaps takes effect only after the
 * receiver is rebuilt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/config/config.h"
#include "internal/httpserver/server.h"
#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/context/clock.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/jose/jose.h"
#include "internal/revocation/enforcer.h"
#include "internal/utils/useragent.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::oauth2::backchannel {
namespace {

namespace json = boost::json;
namespace jose = platform::jose;
namespace log = platform::log;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using sessionregistry::Entry;
using sessionregistry::Identity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testsupport::OIDCProvider;
using namespace std::chrono_literals;

// Records the ids in call order and reports success. The vector grows over a whole test, so a
// later expectation also lists the earlier kills. The lock is needed because some tests deliver
// tokens from several threads.
class FakeKiller : public revocation::SessionKiller {
 public:
  Status KillClient(const Context&, const log::Logger&, uint64_t cid) override {
    std::lock_guard lock(mu);
    killed.push_back(cid);
    return {};
  }
  std::mutex mu;
  std::vector<uint64_t> killed;
};

// Keeps the connection id of each entry whose refresh state was revoked, so a test can compare it
// with the killer's list and see that both happened for the same sessions.
class FakeRefreshState : public revocation::RefreshStateRevoker {
 public:
  Status RevokeRefreshState(const Context&, const log::Logger&, const Entry& entry) override {
    std::lock_guard lock(mu);
    deleted.push_back(entry.CID);
    return {};
  }
  std::mutex mu;
  std::vector<uint64_t> deleted;
};

// Serves as the metrics sink of both the receiver and the enforcer, so one object shows the
// outcome of a request and the number of sessions it ended.
class Counts : public Metrics, public revocation::Metrics {
 public:
  void BackchannelLogout(std::string_view outcome) override {
    std::lock_guard lock(mu);
    outcomes[std::string(outcome)]++;
    // Wakes a test that waits for a given number of outcomes while other requests are still being
    // held.
    changed.notify_all();
  }
  void SessionsRevoked(std::string_view source, std::string_view scope, uint64_t n) override {
    std::lock_guard lock(mu);
    // Source and scope are joined into one key, so ending two sessions by subject adds 2 under
    // "backchannel_logout/user".
    revoked[std::string(source) + "/" + std::string(scope)] += n;
  }
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> outcomes;
  std::map<std::string, uint64_t> revoked;
};

// The enforcer of the daemon, asked as the back-channel logout.
class EnforcerRevoker : public SessionRevoker {
 public:
  explicit EnforcerRevoker(std::shared_ptr<revocation::Enforcer> e) : e_(std::move(e)) {}
  RevokeOutcome RevokeSessions(const Context& ctx, const Identity& identity) override {
    auto r = e_->Revoke(ctx, identity, revocation::Source::BackchannelLogout);
    // The count is passed on together with the status, so the receiver can log how many sessions
    // ended even when the status is an error.
    return {r.revoked, r.status};
  }

 private:
  std::shared_ptr<revocation::Enforcer> e_;
};

// A steady clock the test moves, for the key set's refetch limit.
struct SteadyClock {
  // Held by shared pointer so that a key set already built with Fn() sees each later move of the
  // time.
  std::shared_ptr<std::chrono::steady_clock::time_point> t =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    // The closure owns a reference of its own to the time point, so it stays valid even after this
    // struct is gone.
    return [t = t] { return *t; };
  }
};

// Owns copies of the body and headers, because the buffered response they come from ends with the
// call that posts.
struct Answer {
  int status = 0;
  std::string body;
  httpserver::Header headers;
};

// The provider, the daemon's receiver over a real enforcer and registry, and
// two devices of alice (sessions sid-laptop and sid-phone) and one of bob.
class BackchannelLogout : public ::testing::Test {
 protected:
  // The key set, store and replay cache must exist before Build(), which hands them to the
  // receiver. The devices can be added afterwards, since the enforcer shares the registry rather
  // than a snapshot of it.
  void SetUp() override {
    keys_ = std::make_shared<platform::oidc::RemoteKeySet>(utils::NewHTTPClient(), provider_.URL("/jwks"),
                                                           platform::oidc::RemoteKeySetOptions{.now = steady_.Fn()});
    store_ = std::shared_ptr<tokenstorage::InMemory>(
        tokenstorage::NewInMemoryWithGC("0123456789abcdef", 1h, 0ns).value().release());
    replay_ = std::make_shared<replay::StorageCache>(store_);
    Build();
    registry_->Add(device(1, "alice", "sid-laptop"));
    registry_->Add(device(2, "alice", "sid-phone"));
    registry_->Add(device(3, "bob", "sid-bob"));
  }

  // Makes a fresh receiver from the current members. Call it again after replacing keys_, replay_
  // or clock_, because the old receiver keeps what it was given. Registry, fakes and counters are
  // carried over, so their contents add up across rebuilds. Key set, issuer and client id in the
  // argument are overwritten; its other settings are kept.
  void Build(VerifierConfig vc = {}) {
    vc.KeySet = keys_;
    vc.Issuer = provider_.Issuer();
    vc.ClientID = provider_.Options().client_id;
    auto conf = config::Default();
    conf.SSF.UserLevelRevocation = false;  // the SSF switch has no say here
    auto enforcer = std::make_shared<revocation::Enforcer>(logger(), conf, registry_, refresh_, killer_, counts_);
    receiver_ =
        std::make_unique<Receiver>(logger(), ReceiverConfig{.Verifier = std::make_shared<Verifier>(std::move(vc)),
                                                            .Replay = replay_,
                                                            .Revoker = std::make_shared<EnforcerRevoker>(enforcer),
                                                            .Metrics = counts_,
                                                            .Clock = clock_});
  }

  log::Logger logger() { return log::Logger(log::Format::Console, log::Level::Debug, sink_); }

  // Builds a connected session whose user name equals the subject. Id 1 gives the OpenVPN session
  // "ovpn-1", so entries stay distinct as long as their ids do.
  Entry device(uint64_t cid, const std::string& sub, const std::string& sid) {
    return {.AuthenticatedAt = {},
            .Identity = {.Issuer = provider_.Issuer(), .Subject = sub, .SessionID = sid, .Email = ""},
            .OpenVPNSessionID = "ovpn-" + std::to_string(cid),
            .Username = sub,
            .CID = cid,
            .Connected = true};
  }

  // Calls the handler on the test's own thread with a buffered response, so kills, counters and
  // log lines are complete when it returns.
  Answer Post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded",
              const std::string& method = "POST") {
    httpserver::Request r;
    r.method = method;
    r.path = "/oauth2/backchannel-logout";
    r.remoteAddr = "127.0.0.1:40000";
    r.header.Set("Content-Type", contentType);
    r.body = body;
    httpserver::BufferedResponse w;
    receiver_->ServeHTTP(w, r);
    return {w.Status(), std::string(w.Body()), w.Headers()};
  }
  static std::string Form(const std::string& token) { return "logout_token=" + token; }
  Answer PostToken(const std::string& token) { return Post(Form(token)); }

  // Asks the registry by subject with an empty session id, which finds every session of that user.
  // Only alice and bob are asked for, so a test that adds another user must extend the list.
  std::set<uint64_t> Connected() {
    std::set<uint64_t> out;
    for (const char* sub : {"alice", "bob"}) {
      for (const Entry& e :
           registry_->Lookup({.Issuer = provider_.Issuer(), .Subject = sub, .SessionID = "", .Email = ""}))
        out.insert(e.CID);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the key set that points at its URL.
  OIDCProvider provider_;
  SteadyClock steady_;
  std::shared_ptr<platform::oidc::RemoteKeySet> keys_;
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
  std::shared_ptr<sessionregistry::Registry> registry_ = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<FakeRefreshState> refresh_ = std::make_shared<FakeRefreshState>();
  std::shared_ptr<FakeKiller> killer_ = std::make_shared<FakeKiller>();
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::shared_ptr<tokenstorage::InMemory> store_;
  std::shared_ptr<replay::StorageCache> replay_;
  std::unique_ptr<Receiver> receiver_;
  // Null makes the receiver time its verifications by the real clock. A test that sets it must do
  // so before Build().
  const lantora::Clock* clock_ = nullptr;
};

// Both bodies are compared as parsed JSON, so the order of the members does not matter. The
// description is the only part that varies between refusals.
void ExpectRefused(const Answer& a, std::string_view description) {
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(
      json::parse(a.body),
      json::parse(json::serialize(json::object{{"error", "invalid_request"}, {"error_description", description}})))
      << a.body;
}

// The token names both alice and sid-laptop. The session id narrows the logout to connection 1,
// although connection 2 has the same subject, and the metric is counted under the session scope.
TEST_F(BackchannelLogout, SessionIDEndsExactlyThatSession) {
  auto a = PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("alice", "sid-laptop")));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_THAT(killer_->killed, ElementsAre(1u));
  EXPECT_THAT(refresh_->deleted, ElementsAre(1u));
  EXPECT_THAT(Connected(), UnorderedElementsAre(2u, 3u));
  EXPECT_EQ(counts_->revoked, (std::map<std::string, uint64_t>{{"backchannel_logout/session", 1}}));
  EXPECT_EQ(counts_->outcomes, (std::map<std::string, int>{{"revoked", 1}}));
  EXPECT_THAT(sink_->Text(), HasSubstr("back-channel logout"));

  // A "sid" alone names the session as well.
  a = PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-phone")));
  EXPECT_EQ(a.status, 200);
  // The list still holds the 1 of the first logout; only the 2 is new.
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u));
  EXPECT_THAT(Connected(), UnorderedElementsAre(3u));
}

// Without a session id the subject selects both of alice's devices, 1 and 2, and leaves bob's 3.
// The order is not checked, as it depends on how the registry lists them.
TEST_F(BackchannelLogout, SubjectAloneEndsEverySessionOfTheUser) {
  auto a = PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("alice", "")));
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(killer_->killed, UnorderedElementsAre(1u, 2u));
  EXPECT_THAT(refresh_->deleted, UnorderedElementsAre(1u, 2u));
  EXPECT_THAT(Connected(), UnorderedElementsAre(3u));
  EXPECT_EQ(counts_->revoked, (std::map<std::string, uint64_t>{{"backchannel_logout/user", 2}}));
}

// The token itself is valid, so the provider gets 200. Only the "no_match" counter tells this from
// a logout that ended something.
TEST_F(BackchannelLogout, NoMatchingSessionIsStillSuccess) {
  auto a = PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("carol", "sid-carol")));
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(killer_->killed, IsEmpty());
  EXPECT_EQ(counts_->outcomes, (std::map<std::string, int>{{"no_match", 1}}));
}

// One rule broken at a time; every refusal ends no session, answers 400
// with the fixed description and is logged once with its reason.
TEST_F(BackchannelLogout, EachCheckRefusesAlone) {
  auto signWith = [this](json::object claims) { return provider_.SignLogoutToken(claims); };
  auto claims = [this] { return provider_.LogoutTokenClaims("alice", "sid-laptop"); };
  const auto now = std::chrono::system_clock::now();
  auto unix = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Used under the provider's own key id, so the key lookup succeeds and the signature is the
  // check that fails.
  auto foreignKey = jose::PrivateKey::Generate(jose::Algorithm::RS256).value();

  struct Case {
    std::string name;
    std::function<std::string()> body;  // the form body
    std::string reason;
    std::string description = "invalid logout token";
  };
  // Turns an edit of otherwise valid claims into a body builder. The edit is copied because the
  // parameter is gone when the builder runs; the helpers are captured by reference and outlive the
  // table. Signing follows the edit, so the signature is good and only the edited claim can refuse
  // the token.
  auto token = [&](std::function<void(json::object&)> edit) {
    return [&, edit] {
      json::object c = claims();
      edit(c);
      return Form(signWith(c));
    };
  };
  const std::vector<Case> cases = {
      {"no token", [] { return std::string("other=1"); }, "body", "the request must carry one logout_token"},
      {"empty token", [] { return std::string("logout_token="); }, "body", "the request must carry one logout_token"},
      {"two tokens",
       [&] {
         // Both fields carry the same valid token, so it is the repetition alone that is refused.
         std::string t = signWith(claims());
         return Form(t) + "&" + Form(t);
       },
       "body", "the request must carry one logout_token"},
      {"bad escape", [] { return std::string("logout_token=%zz"); }, "body", "the request must carry one logout_token"},
      {"body over 64 KiB", [&] { return Form(signWith(claims())) + "&pad=" + std::string(kMaxBodyBytes, 'x'); }, "body",
       "the request must carry one logout_token"},
      {"not a JWS", [] { return Form("not.a.token"); }, "parse"},
      {"alg none",
       [&] {
         // Header and claims end in a dot with nothing after it, an empty signature. The reason is
         // "parse", so such a token is turned away before any key is looked up.
         return Form(jose::Base64URLEncode(R"({"alg":"none"})") + "." +
                     jose::Base64URLEncode(json::serialize(claims())) + ".");
       },
       "parse"},
      {"typ JWT", [&] { return Form(provider_.SignLogoutToken(claims(), "JWT")); }, "typ"},
      {"foreign key",
       [&] {
         return Form(jose::SignCompact(jose::Algorithm::RS256, foreignKey, json::serialize(claims()),
                                       provider_.SigningKeyID(), json::object{{"typ", "logout+jwt"}})
                         .value());
       },
       "signature"},
      {"other issuer", token([](json::object& c) { c["iss"] = "https://other.example"; }), "iss"},
      {"other client", token([](json::object& c) { c["aud"] = "another-client"; }), "aud"},
      {"no audience", token([](json::object& c) { c.erase("aud"); }), "aud"},
      {"no iat", token([](json::object& c) { c.erase("iat"); }), "iat"},
      {"iat an hour ago", token([&](json::object& c) { c["iat"] = unix(now - 1h); }), "iat"},
      {"iat a minute ahead", token([&](json::object& c) { c["iat"] = unix(now + 1min); }), "iat"},
      {"iat a string", token([&](json::object& c) { c["iat"] = "now"; }), "iat"},
      {"expired", token([&](json::object& c) { c["exp"] = unix(now - 10s); }), "exp"},
      {"nbf a minute ahead", token([&](json::object& c) { c["nbf"] = unix(now + 1min); }), "nbf"},
      {"no jti", token([](json::object& c) { c.erase("jti"); }), "jti"},
      {"no events", token([](json::object& c) { c.erase("events"); }), "events"},
      {"another event", token([](json::object& c) {
         // The object holds a well-formed event under a foreign name, so having some event is not
         // enough.
         c["events"] = json::object{{"urn:other", json::object{}}};
       }),
       "events"},
      {"event not an object", token([](json::object& c) {
         // Here the event name is right but its value is true instead of an object.
         c["events"] = json::object{{std::string(kLogoutEventType), true}};
       }),
       "events"},
      {"neither sub nor sid", token([](json::object& c) {
         c.erase("sub");
         c.erase("sid");
       }),
       "sub_sid"},
      {"sid not a string", token([](json::object& c) { c["sid"] = 7; }), "sub_sid"},
      {"nonce", token([](json::object& c) { c["nonce"] = "n-1"; }), "nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the lines of all earlier cases, so only those from this index on belong to
    // the current one.
    const size_t before = sink_->Lines().size();
    auto a = Post(c.body());
    ExpectRefused(a, c.description);
    const auto lines = sink_->Lines();
    std::vector<std::string> refusals;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("refused back-channel logout request") != std::string::npos) refusals.push_back(lines[i]);
    }
    // Stops the test unless there is exactly one line, since the next check reads the first
    // element.
    ASSERT_EQ(refusals.size(), 1u) << sink_->Text();
    // The blanks on both sides make the match exact, so a longer reason that merely begins with
    // the expected one would not pass.
    EXPECT_THAT(refusals[0], HasSubstr(" reason=" + c.reason + " "));
  }
  EXPECT_THAT(killer_->killed, IsEmpty());
  EXPECT_THAT(Connected(), UnorderedElementsAre(1u, 2u, 3u));
  // Every case must land under the one outcome "invalid". The size of the table is the expected
  // count, so a new case needs no change here.
  EXPECT_EQ(counts_->outcomes, (std::map<std::string, int>{{"invalid", static_cast<int>(cases.size())}}));
}

// What the rules leave open: no "typ", its media-type form in capitals, an
// "aud" list, no "exp".
TEST_F(BackchannelLogout, AcceptsTheTokenVariantsTheRulesAllow) {
  auto c = provider_.LogoutTokenClaims("", "sid-laptop");
  EXPECT_EQ(PostToken(provider_.SignLogoutToken(c, "")).status, 200);
  c = provider_.LogoutTokenClaims("", "sid-phone");
  EXPECT_EQ(PostToken(provider_.SignLogoutToken(c, "Application/Logout+JWT")).status, 200);
  c = provider_.LogoutTokenClaims("", "sid-bob");
  // The client id stands second in the list, so a verifier that looked only at the first audience
  // would fail here.
  c["aud"] = json::array{"another-client", json::value(provider_.Options().client_id)};
  c.erase("exp");
  EXPECT_EQ(PostToken(provider_.SignLogoutToken(c)).status, 200);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u, 3u));
}

// Method and content type are checked in that order and before the body is read as a form. Each of
// the first two requests is right in the respect the other one breaks, or never gets that far, so
// the reason logged is certain.
TEST_F(BackchannelLogout, MethodAndContentType) {
  auto get = Post("", "application/x-www-form-urlencoded", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  auto json = Post(R"({"logout_token":"x"})", "application/json");
  EXPECT_EQ(json.status, 415);
  // Parameters of the media type do not matter.
  auto token = provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-laptop"));
  EXPECT_EQ(Post(Form(token), "Application/X-WWW-Form-Urlencoded; charset=UTF-8").status, 200);
  EXPECT_EQ(counts_->outcomes,
            (std::map<std::string, int>{{"method_not_allowed", 1}, {"unsupported_media_type", 1}, {"revoked", 1}}));
  EXPECT_THAT(sink_->Text(), HasSubstr("reason=method"));
  EXPECT_THAT(sink_->Text(), HasSubstr("reason=content_type"));
}

TEST_F(BackchannelLogout, ReplayedTokenIsRefusedAlsoAfterAReload) {
  const std::string token = provider_.SignLogoutToken(provider_.LogoutTokenClaims("alice", ""));
  EXPECT_EQ(PostToken(token).status, 200);
  // Gives the replayed token something to end. Were it accepted, connection 1 would vanish from
  // the registry again.
  registry_->Add(device(1, "alice", "sid-laptop-2"));  // alice signs in again
  ExpectRefused(PostToken(token), "invalid logout token");
  EXPECT_THAT(sink_->Text(), HasSubstr("reason=replay"));

  // A new run over the same items: a store and cache of its own.
  auto next = std::shared_ptr<tokenstorage::InMemory>(
      tokenstorage::NewInMemoryWithGC("0123456789abcdef", 1h, 0ns).value().release());
  // Copies the recorded token ids into the second store, so the new cache knows the token without
  // ever having seen it posted.
  ASSERT_THAT(next->SetStorage(store_->Data()), IsOk());
  replay_ = std::make_shared<replay::StorageCache>(next);
  Build();
  ExpectRefused(PostToken(token), "invalid logout token");
  // Connection 1 is alice's new sign-in, 2 ended with the first post and 3 is bob's. Both replays
  // left this state alone.
  EXPECT_THAT(Connected(), UnorderedElementsAre(1u, 3u));
  // One post was accepted and two were refused, one on each side of the rebuild. The counters
  // survive it because the fixture hands the same object to both receivers.
  EXPECT_EQ(counts_->outcomes, (std::map<std::string, int>{{"revoked", 1}, {"replay", 2}}));
}

// A provider that delivers the same token twice at once (a retry racing the
// first attempt) ends the sessions once.
TEST_F(BackchannelLogout, ConcurrentDeliveriesOfOneTokenPassOnce) {
  // The extra post after this one fills the key set. With an empty set the eight deliveries would
  // compete for the few verification slots, and some could be answered 503 instead of reaching the
  // replay check.
  const std::string token = provider_.SignLogoutToken(provider_.LogoutTokenClaims("alice", ""));
  (void)PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-none")));  // keys fetched
  std::vector<int> statuses(8);
  {
    // The threads are joined when this vector goes out of scope, so the results below can be read
    // without a lock.
    std::vector<std::jthread> posts;
    for (int& status : statuses) posts.emplace_back([&, this] { status = PostToken(token).status; });
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // Of eight deliveries one is recorded first and the other seven find it there.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 7);
  EXPECT_THAT(killer_->killed, UnorderedElementsAre(1u, 2u));
  EXPECT_EQ(counts_->outcomes["replay"], 7);
}

// The provider signs with a new key: the unknown "kid" makes the key set
// fetch again (once the refetch limit allows it).
TEST_F(BackchannelLogout, KeyRotation) {
  EXPECT_EQ(PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-laptop"))).status, 200);
  provider_.RotateKey();
  *steady_.t += 11s;
  EXPECT_EQ(PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-phone"))).status, 200);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u));
  // One fetch for the first token and one for the rotated key. A third would mean the set was
  // fetched without need.
  EXPECT_EQ(keys_->Fetches(), 2);
}

// The key set points at a path that yields no keys, so the token can be neither accepted nor
// called invalid. It is refused with the text for a failed logout, counted as "error", and the
// session stays.
TEST_F(BackchannelLogout, UnavailableKeysAreAFailedLogout) {
  keys_ = std::make_shared<platform::oidc::RemoteKeySet>(utils::NewHTTPClient(), provider_.URL("/no-such-keys"));
  Build();
  auto a = PostToken(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-laptop")));
  ExpectRefused(a, "the logout failed");
  EXPECT_THAT(sink_->Text(), HasSubstr("reason=keys_unavailable"));
  EXPECT_EQ(counts_->outcomes, (std::map<std::string, int>{{"error", 1}}));
  EXPECT_THAT(killer_->killed, IsEmpty());
}

// The daemon's listener with few handler threads: the logout receiver and a
// stand-in for the login callback, both run where handlers that wait on
// peers run (as the router places them).
class Listener {
 public:
  // The receiver is held by reference and must outlive the listener. Port 0 lets the system pick a
  // free port, so the address is known only once the server thread is listening.
  explicit Listener(httpserver::Handler& receiver) : routes_(std::make_shared<Routes>(receiver)) {
    httpserver::Options opts;
    // Both routes count as waiting on peers, so logouts and logins share these six threads. If
    // logouts could hold all of them, the login page would not be served.
    opts.handlerThreads = 8;
    opts.waitingHandlerThreads = 6;
    config::HTTP http;
    http.Listen = "127.0.0.1:0";
    server_ = httpserver::NewHTTPServer("server", log::Logger(), routes_, http, opts);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { (void)server_->Listen(ctx); });
    base_ = "http://" + server_->WaitAddr(5s);
  }
  ~Listener() {
    // Cancelling must come before the join, as it is what makes Listen return.
    cancel_();
    thread_.join();
  }
  // status 0 when no answer came in time.
  int Post(const std::string& token) const {
    std::pair<std::string, std::string> field{"logout_token", token};
    auto r = Send(platform::httpclient::NewFormPost(base_ + "/oauth2/backchannel-logout", {&field, 1}));
    if (r && r->status == 503) {
      // A busy answer must tell the sender to come back after one full verification deadline,
      // given in seconds.
      EXPECT_EQ(r->headers.Get("Retry-After"), std::to_string(kVerifyTimeout.count()));
    }
    return r ? r->status : 0;
  }
  std::string Login() const {
    auto r = Send(platform::httpclient::NewJSONGet(base_ + "/oauth2/callback"));
    // On failure the error text is returned, so a failed comparison shows why the page was not
    // served.
    return r ? r->body : r.error().Text();
  }

 private:
  struct Routes : httpserver::Handler {
    explicit Routes(httpserver::Handler& r) : receiver(r) {}
    void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override {
      if (r.path == "/oauth2/backchannel-logout") return receiver.ServeHTTP(w, r);
      w.Write("login page");
    }
    bool WaitsOnPeers(const httpserver::Request&) const override { return true; }
    httpserver::Handler& receiver;
  };
  Result<platform::httpclient::Response> Send(platform::httpclient::Request req) const {
    // Real time, unlike the manual clock of the test, so a stuck server fails the test instead of
    // hanging it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    CancelScope end(cancel);
    return http_.Do(ctx, std::move(req));
  }

  platform::httpclient::Client http_ = utils::NewHTTPClient();
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<httpserver::Server> server_;
  CancelFunc cancel_;
  std::jthread thread_;
  std::string base_;
};

// Anyone may post a made-up "kid". While the key set may not be fetched
// again, such posts are answered at once; close to the next allowed fetch
// they wait for it, but never more of them than kMaxVerifying, so logins
// are still served.
TEST_F(BackchannelLogout, UnknownKeyIDsCannotTakeTheHandlerThreads) {
  // Declared ahead of the listener and the release guard. Locals are destroyed in reverse order,
  // so both can still use the clock while they finish.
  ManualClock clock;
  clock_ = &clock;
  keys_ = std::make_shared<platform::oidc::RemoteKeySet>(utils::NewHTTPClient(), provider_.URL("/jwks"),
                                                         platform::oidc::RemoteKeySetOptions{.clock = &clock});
  Build();
  Listener listener(*receiver_);
  // Whatever still waits goes on before the listener stops.
  struct Release {
    ManualClock& clock;
    ~Release() { clock.Advance(1h); }
  } release{clock};
  // Replaces the key id in the header of a valid token and keeps payload and signature. The
  // signature no longer fits, but the key lookup comes first, and it fails on the unknown id.
  auto forged = [this](int i) {
    const std::string valid = provider_.SignLogoutToken(provider_.LogoutTokenClaims("alice", ""));
    json::object header = json::parse(jose::Base64URLDecode(valid.substr(0, valid.find('.'))).value()).as_object();
    header["kid"] = "made-up-" + std::to_string(i);
    return jose::Base64URLEncode(json::serialize(header)) + valid.substr(valid.find('.'));
  };
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(forged(i));
  auto postAll = [&](std::vector<int>& statuses) {
    // Sized before any thread starts, because each thread writes to its own element and a later
    // resize would move them.
    statuses.assign(tokens.size(), 0);
    std::vector<std::jthread> posts;
    for (size_t i = 0; i < tokens.size(); ++i) {
      posts.emplace_back([&, i] { statuses[i] = listener.Post(tokens[i]); });
    }
    return posts;
  };
  // The genuine token makes the first fetch and so starts the refetch limit that the forged ones
  // run into.
  ASSERT_EQ(listener.Post(provider_.SignLogoutToken(provider_.LogoutTokenClaims("", "sid-laptop"))), 200);

  // The set was fetched just now: keys unavailable, at once.
  for (const std::string& token : tokens) ASSERT_EQ(listener.Post(token), 400);
  EXPECT_EQ(counts_->outcomes["error"], 8);
  EXPECT_EQ(keys_->Fetches(), 1);

  // Within the verification deadline of the next allowed fetch.
  clock.Advance(8s);
  std::vector<int> statuses;
  auto posts = postAll(statuses);
  {
    // The handler threads write the outcomes, so the condition is evaluated under their lock.
    std::unique_lock lock(counts_->mu);
    EXPECT_TRUE(counts_->changed.wait_for(lock, 20s, [&] { return counts_->outcomes["busy"] == 8 - kMaxVerifying; }));
  }
  // Each waiter arms the end of its verification and the key set's wait.
  ASSERT_TRUE(clock.WaitArmed(2 * kMaxVerifying, 20s));
  // At this point kMaxVerifying posts are held on the server, so an answer proves that threads
  // were left for logins.
  EXPECT_EQ(listener.Login(), "login page");
  // The fetch, once allowed, answers every waiter: no such key.
  clock.Advance(2s);
  // Joins the posting threads; only then are all statuses final. The clock now stands 8 + 2 = 10
  // seconds past the first fetch, which is enough for the second.
  posts.clear();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 8 - kMaxVerifying);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kMaxVerifying);
  EXPECT_EQ(counts_->outcomes["invalid"], kMaxVerifying);
  EXPECT_EQ(keys_->Fetches(), 2);
  // The forged tokens named alice, yet only the genuine one ended a session.
  EXPECT_THAT(killer_->killed, ElementsAre(1u));
}

TEST(LogoutTokenFromForm, DecodesTheOneToken) {
  // In form encoding %2B is a plus and a bare plus is a blank, so "x.y%2Bz+" becomes "x.y+z " with
  // the blank at its end. Other fields are skipped, even "b", which has no equals sign.
  auto token = LogoutTokenFromForm("a=1&logout_token=x.y%2Bz+&b");
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, "x.y+z ");
  EXPECT_THAT(LogoutTokenFromForm("logout_token=a&logout_token=b"), HasErrorText("more than one logout_token"));
  EXPECT_THAT(LogoutTokenFromForm("logout_token=%4"), HasErrorText("malformed form body"));
  EXPECT_THAT(LogoutTokenFromForm(""), HasErrorText("no logout_token"));
}

}  // namespace
}  // namespace lantora::oauth2::backchannel
