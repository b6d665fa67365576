// Sessions after the first login, through the whole daemon side: the
// management client against the fake OpenVPN peer, the OAuth2 client against
// the in-process OpenID provider, the token storage and the session registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/crypto/cipher.h"
#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/openvpn/client.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/tokenstorage/storage.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace httpclient = platform::httpclient;
namespace log = platform::log;
using testsupport::ManagementPeer;
using testsupport::OIDCProvider;

// Drives logins and the renegotiations, reconnects and disconnects that follow them, and checks
// which command OpenVPN receives, what the storage holds and what the provider was asked. A Stack
// wires the parts together: Event sends a notification through the fake peer, the management
// client passes it to the OAuth2 client, and the decision returns through ManagementSide as a
// command the peer reads. Most tests first log in through the browser to store a record, then
// change the provider, the user or the record, and then send the next event. Others plant a record
// in the storage instead of logging in. The secret below seals both the login state and the stored
// records.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Passes the OAuth2 client's decisions on to the management client. The two need each other, so
// this adapter is built around a finished openvpn::Client and handed to oauth2::Client::New, and
// the way back is set afterwards with SetOAuth2Client.
class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> c) : c_(std::move(c)) {}
  Status AcceptClient(const Context& ctx, const oauth2::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return c_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const oauth2::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    c_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> c_;
};

// The in-memory storage, except that reading the keys in `unreadable` fails
// the way a record sealed under another secret does.
class StorageWithUnreadable final : public tokenstorage::Storage {
 public:
  explicit StorageWithUnreadable(std::shared_ptr<tokenstorage::Storage> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Result<std::string> Consume(const Context& ctx, std::string_view key) override { return inner_->Consume(ctx, key); }
  // Does not look at unreadable_, so a key whose reads fail can still be deleted. The last part of
  // RevokeRefreshStateDeletesTheRecord depends on this.
  Status Delete(const Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    {
      // The lock covers only the lookup in the set and is released before the inner storage is
      // called.
      std::lock_guard lock(mu_);
      if (unreadable_.contains(std::string(key))) return Fail("message authentication failed");
    }
    return inner_->Get(ctx, key);
  }
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_->Set(ctx, key, value);
  }
  // Needs the same check as Get: a caller that reads through the versioned call would otherwise
  // still see the value.
  Result<tokenstorage::Versioned> GetVersioned(const Context& ctx, std::string_view key) override {
    {
      std::lock_guard lock(mu_);
      if (unreadable_.contains(std::string(key))) return Fail("message authentication failed");
    }
    return inner_->GetVersioned(ctx, key);
  }
  Status SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) override {
    return inner_->SetIfVersion(ctx, key, value, version);
  }
  Status SetFor(const Context& ctx, std::string_view key, std::string_view value, tokenstorage::Duration ttl) override {
    return inner_->SetFor(ctx, key, value, ttl);
  }
  // The value stays in the inner storage and only Get and GetVersioned fail from now on. Nothing
  // takes a key out of the set again, so a later Set under the same key does not make it readable.
  void MakeUnreadable(std::string key) {
    std::lock_guard lock(mu_);
    unreadable_.insert(std::move(key));
  }

 private:
  std::shared_ptr<tokenstorage::Storage> inner_;
  // Guards unreadable_, which the test's thread fills while the management client's side may be
  // reading.
  std::mutex mu_;
  std::set<std::string> unreadable_;
};

// Builds one notification block as OpenVPN sends it. The head ">CLIENT:REAUTH,3,1" with the single
// variable "a=b" gives ">CLIENT:REAUTH,3,1\r\n>CLIENT:ENV,a=b\r\n>CLIENT:ENV,END\r\n"; the END
// line closes the block, also when there are no variables.
std::string clientEvent(std::string_view head, const std::vector<std::string>& env) {
  std::string out = std::string(head) + "\r\n";
  for (const auto& e : env) out += ">CLIENT:ENV," + e + "\r\n";
  return out + ">CLIENT:ENV,END\r\n";
}

// The environment of one client. An empty argument leaves its variable out instead of sending it
// blank, so env() describes a client without an OpenVPN session ID. IV_SSO announces that the
// client can open a login page, which the browser logins here need.
std::vector<std::string> env(std::string_view sessionID = "", std::string_view sessionState = "") {
  std::vector<std::string> e = {"untrusted_ip=10.0.0.1", "untrusted_port=51000", "common_name=laptop",
                                "IV_SSO=webauth,openurl"};
  if (!sessionID.empty()) e.push_back("session_id=" + std::string(sessionID));
  if (!sessionState.empty()) e.push_back("session_state=" + std::string(sessionState));
  return e;
}

httpserver::Request get(const std::string& url) {
  httpserver::Request r;
  r.method = "GET";
  size_t path = url.find('/', url.find("://") + 3);
  r.target = url.substr(path);
  EXPECT_TRUE(httpserver::ParseTarget(r.target, r));
  // The same address as untrusted_ip in env(), so browser and VPN client appear to come from one
  // host.
  r.remoteAddr = "10.0.0.1:40000";
  return r;
}

// One complete daemon side for a test, with its own peer, provider, storage and registry, so that
// tests and loop passes share no state. The members are public because tests change the provider
// and inspect the storage, registry and logs directly.
class Stack {
 public:
  explicit Stack(const std::function<void(config::Config&)>& tweak = {},
                 testsupport::OIDCProviderOptions idpOptions = {})
      : idp(std::move(idpOptions)) {
    auto started = ManagementPeer::Start();
    EXPECT_THAT(started, IsOk());
    peer = std::move(*started);
    conf = config::Default();
    EXPECT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/"), IsOk());
    conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
    EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
    conf.OAuth2.Validate.Groups = {"vpn-users"};
    conf.OAuth2.Refresh.Enabled = true;
    conf.OAuth2.Refresh.Secret = config::types::Secret(std::string(kSecret));
    EXPECT_THAT(conf.OpenVPN.Addr.UnmarshalText(peer->Address()), IsOk());
    // Runs after the defaults and before the clients are built, so they see the changed settings.
    // The storage and the cipher take kSecret directly, so a tweak that changes a secret in conf
    // does not reach them.
    if (tweak) tweak(conf);

    std::tie(ctx, cancel) = WithCancel(Context::Background());
    logger = log::Logger(log::Format::JSON, log::Level::Debug, logs);
    ovpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
    // Connect gets its own thread because it keeps running while the constructor goes on to
    // WaitReady.
    conn = std::jthread([this, c = ctx] { (void)ovpn->Connect(c); });
    EXPECT_TRUE(ovpn->WaitReady(ctx));
    // Takes the opening command out of the peer's queue. If it stayed there, the first Event would
    // return "version" instead of the answer to its notification.
    EXPECT_EQ(peer->NextCommand(5s), "version");

    auto inner = tokenstorage::NewInMemory(kSecret, conf.OAuth2.Refresh.Expires);
    EXPECT_THAT(inner, IsOk());
    storage = std::make_shared<StorageWithUnreadable>(std::shared_ptr<tokenstorage::Storage>(std::move(*inner)));
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    auto created = oauth2::Client::New(
        Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN),
        utils::NewHTTPClient(settings), storage,
        crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout).value(),
        std::make_shared<oauth2::providers::generic::Provider>(conf), std::make_shared<ManagementSide>(ovpn));
    EXPECT_THAT(created, IsOk());
    client = std::move(*created);
    client->SetSessionRegistry(registry);
    // Comes last because the OAuth2 client needs the management client first, through
    // ManagementSide. Events that need a login decision may be sent only from here on.
    ovpn->SetOAuth2Client(client);
  }

  // Cancelling the context is what ends Connect. The thread is joined afterwards, when the members
  // are destroyed, and takes no stop token, so without the cancel that join would have nothing to
  // end its wait.
  ~Stack() {
    cancel();
    ovpn->Shutdown(Context::Background());
  }

  // Sends one client notification and returns the command it causes.
  std::string Event(std::string_view head, const std::vector<std::string>& environment) {
    EXPECT_TRUE(peer->Send(clientEvent(head, environment)));
    // Returns the oldest command not yet read, so a test must have taken earlier ones out before
    // it calls Event. After 10 seconds the placeholder is returned, which fails the comparison
    // with a readable text.
    return peer->NextCommand(10s).value_or("<no command>");
  }

  // The browser's part of a login started by a client-pending-auth command:
  // start page, provider, callback. Returns the callback's status.
  int BrowserLogin(const std::string& pending) {
    size_t from = pending.find("WEB_AUTH::");
    // When the marker is missing, from is npos and this search finds nothing either, so the check
    // below catches a missing marker as well as a missing closing quote.
    size_t to = pending.find('"', from);
    if (from == std::string::npos || to == std::string::npos) {
      ADD_FAILURE() << "not a pending-auth command: " << pending;
      return 0;
    }
    httpserver::BufferedResponse start;
    // The 10 is the length of "WEB_AUTH::", so the URL runs from behind the marker up to the
    // closing quote. The handlers are called directly on the client, without the router.
    client->OAuth2Start(start, get(pending.substr(from + 10, to - from - 10)));
    std::string cookies;
    for (const auto& c : start.Headers().Values("Set-Cookie")) {
      // Keeps only the name and value, as a browser sends them back: "a=1; Path=/" and "b=2;
      // Secure" become "a=1; b=2".
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    }
    httpserver::Request cb = get(idp.Authorize(start.Headers().Get("Location")));
    cb.header.Add("Cookie", cookies);
    httpserver::BufferedResponse done;
    client->OAuth2Callback(done, cb);
    // The command that settles the client is still waiting at the peer; the caller has to read it
    // before the next Event.
    return done.Status();
  }

  // A CONNECT of cid answered by a whole browser login; returns the command
  // the login ends with.
  std::string Login(uint64_t cid, const std::vector<std::string>& environment) {
    std::string pending = Event(fmt::format(">CLIENT:CONNECT,{},0", cid), environment);
    EXPECT_THAT(pending, StartsWith(fmt::format("client-pending-auth {} 0 ", cid)));
    // Only logins that succeed fit here. A test that expects a refusal calls Event and
    // BrowserLogin itself and checks the status on its own.
    EXPECT_EQ(BrowserLogin(pending), 200);
    // This is the first command after the callback, which need not be the admission: with
    // EnforceUniqueUser it is "status 3", and client-auth follows as the next command.
    return peer->NextCommand(10s).value_or("<no command>");
  }

  // Counts the refresh requests that reached the provider, whatever it answered. A refused refresh
  // therefore counts too, while the code exchange of a browser login does not.
  int RefreshGrants() const {
    int n = 0;
    for (const auto& r : idp.EndpointRequests()) n += r.grant_type == "refresh_token" ? 1 : 0;
    return n;
  }

  // Reads without consuming the record. An error comes back in angle brackets, so a missing record
  // reads "<value does not exist>" and can be compared like a value.
  std::string StoredValue(const std::string& key) {
    auto v = storage->Get(Context::Background(), key);
    return v ? *v : "<" + v.error().Text() + ">";
  }

  OIDCProvider idp;
  std::unique_ptr<ManagementPeer> peer;
  config::Config conf;
  std::shared_ptr<log::StringSink> logs = std::make_shared<log::StringSink>();
  log::Logger logger;
  std::shared_ptr<openvpn::Client> ovpn;
  std::shared_ptr<StorageWithUnreadable> storage;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<oauth2::Client> client;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::jthread conn;
};

TEST(Reauth, RenegotiationIsAnsweredWithoutTheBrowser) {
  Stack s;
  EXPECT_THAT(s.Login(3, env()), StartsWith("client-auth 3 0\r\n"));
  ASSERT_EQ(s.RefreshGrants(), 0);
  std::string first = s.StoredValue("3");
  // The s suffix matters: as a plain C string the literal would end at its first NUL, and
  // StartsWith would match an empty prefix, which fits any value. The text after the two NUL bytes
  // tells a provider record from an internal "client-config:" one.
  ASSERT_THAT(first, StartsWith("\0\0refresh-token:{\"identity\":{\"iss\":"s));

  // Two renegotiations: the second one works only with the rotated token.
  for (int kid = 1; kid <= 2; ++kid) {
    SCOPED_TRACE(kid);
    EXPECT_THAT(s.Event(fmt::format(">CLIENT:REAUTH,3,{}", kid), env()),
                StartsWith(fmt::format("client-auth 3 {}\r\n", kid)));
    EXPECT_EQ(s.RefreshGrants(), kid);
  }
  // The rotated token has been written back under the same client ID.
  EXPECT_NE(s.StoredValue("3"), first);

  // Empty fields do not take part in the match: the entry found has an issuer and an email
  // although the query gives neither. One entry after three admissions shows that a renegotiation
  // updates the entry instead of adding another.
  auto entries = s.registry->Lookup({.Issuer = "", .Subject = "user-1", .SessionID = "", .Email = ""});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].CID, 3u);
  EXPECT_EQ(entries[0].Identity, (sessionregistry::Identity{s.idp.Issuer(), "user-1", "", "user1@example.com"}));
  EXPECT_EQ(entries[0].Username, "user1");
}

TEST(Reauth, RefusedOrChangedUserGoesBackToTheBrowser) {
  struct Case {
    const char* name;
    std::function<void(OIDCProvider&)> change;
    std::string loginEnd;  // what a new browser login then ends with
  };
  // Both changes stop the silent path, but the new browser login ends differently. A refused
  // refresh token does not affect the code exchange, so the user is admitted again; the lost group
  // fails the login's own check too, so the user is denied.
  const Case cases[] = {
      {"provider refuses the refresh token",
       [](OIDCProvider& idp) {
         auto f = idp.Faults();
         f.refuse_refresh = true;
         idp.SetFaults(f);
       },
       "client-auth 5 2\r\n"},
      {"user removed from the required group",
       [](OIDCProvider& idp) {
         testsupport::OIDCUser u = idp.Options().user;
         u.groups = {"staff"};
         idp.SetUser(u);
       },
       "client-deny 5 2 \"client rejected\" \"access denied\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    EXPECT_THAT(s.Login(5, env()), StartsWith("client-auth 5 0\r\n"));
    // A renegotiation that works before the change shows that the record is usable, so the failure
    // at key ID 2 comes from the change alone.
    EXPECT_THAT(s.Event(">CLIENT:REAUTH,5,1", env()), StartsWith("client-auth 5 1\r\n"));
    c.change(s.idp);

    std::string pending = s.Event(">CLIENT:REAUTH,5,2", env());
    EXPECT_THAT(pending, StartsWith("client-pending-auth 5 2 "));
    // One grant for each renegotiation: in both cases the provider was asked before the client was
    // sent to the browser.
    EXPECT_EQ(s.RefreshGrants(), 2);
    EXPECT_THAT(s.logs->Text(), HasSubstr("error refreshing client auth"));
    // The status is left unchecked because the two cases end with different pages; the command
    // below tells them apart.
    s.BrowserLogin(pending);
    EXPECT_THAT(s.peer->NextCommand(10s).value_or(""), StartsWith(c.loginEnd));
  }
}

// A provider that is down at a renegotiation denies nobody by itself: the
// client goes to the browser, and only the login's failed code exchange
// denies it, asking the VPN client to come back after the back-off.
TEST(Reauth, ProviderOutageGoesBackToTheBrowserWhichAsksForARetry) {
  Stack s;
  EXPECT_THAT(s.Login(6, env()), StartsWith("client-auth 6 0\r\n"));
  auto f = s.idp.Faults();
  // The token endpoint serves both the refresh and the code exchange, so this one fault fails the
  // renegotiation and then the browser login. The authorization endpoint still answers, which lets
  // the browser get as far as the callback.
  f.unavailable_path = "/token";
  s.idp.SetFaults(f);

  std::string pending = s.Event(">CLIENT:REAUTH,6,1", env());
  EXPECT_THAT(pending, StartsWith("client-pending-auth 6 1 "));
  EXPECT_THAT(s.logs->Text(), HasSubstr("HTTP status 503"));
  EXPECT_EQ(s.BrowserLogin(pending), 403);
  EXPECT_EQ(s.peer->NextCommand(10s).value_or(""),
            "client-deny 6 1 \"client rejected\" \"TEMP[backoff 30,advance no]: the identity provider is not "
            "available, retrying\"");
}

TEST(Reauth, SessionIDKeyedRecordAdmitsAReconnect) {
  // Records are now stored under the OpenVPN session ID instead of the client ID, so a reconnect
  // with a new client ID can find its record.
  Stack s([](config::Config& c) { c.OAuth2.Refresh.UseSessionID = true; });
  EXPECT_THAT(s.Login(1, env("sess-A", "Initial")), StartsWith("client-auth 1 0\r\n"));
  ASSERT_THAT(s.StoredValue("sess-A"), StartsWith("\0\0refresh-token:"s));

  // Same worker queue as cid 1 (cid mod 10), so the disconnect is handled first.
  ASSERT_TRUE(s.peer->Send(clientEvent(">CLIENT:DISCONNECT,1", env("sess-A", "Authenticated"))));
  EXPECT_THAT(s.Event(">CLIENT:CONNECT,11,0", env("sess-A", "Authenticated")), StartsWith("client-auth 11 0\r\n"));
  EXPECT_EQ(s.RefreshGrants(), 1);
  EXPECT_THAT(s.StoredValue("sess-A"), StartsWith("\0\0refresh-token:"s));
  // Unlike a session keyed by client ID, the disconnect neither deleted the record nor revoked its
  // token; the reconnect needed both.
  EXPECT_TRUE(s.idp.RevokedTokens().empty());

  // An expired session is refused outright. Handled after the reconnect's
  // registration (same client, same worker), so the registry can be read.
  EXPECT_EQ(
      s.Event(">CLIENT:REAUTH,11,1", env("sess-A", "Expired")),
      "client-deny 11 1 \"client session state invalid or expired\" \"the session has expired, please reconnect\"");
  auto entries = s.registry->Lookup({.Issuer = "", .Subject = "user-1", .SessionID = "", .Email = ""});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Connected);
  EXPECT_EQ(entries[0].CID, 11u);
  EXPECT_EQ(entries[0].OpenVPNSessionID, "sess-A");
}

TEST(Reauth, DisconnectOfACIDKeyedSessionDeletesAndRevokes) {
  Stack s;
  EXPECT_THAT(s.Login(2, env()), StartsWith("client-auth 2 0\r\n"));
  // Decoded before the disconnect, because afterwards the record is gone and the token could no
  // longer be compared with the revoked one.
  auto record = oauth2::DecodeProviderRefreshToken(s.StoredValue("2"));
  ASSERT_THAT(record, IsOk());

  ASSERT_TRUE(s.peer->Send(clientEvent(">CLIENT:DISCONNECT,2", env())));
  // Handled in order after the disconnect: the record is gone.
  EXPECT_THAT(s.Event(">CLIENT:CONNECT,2,0", env()), StartsWith("client-pending-auth 2 0 "));
  EXPECT_EQ(s.StoredValue("2"), "<value does not exist>");
  EXPECT_THAT(s.idp.RevokedTokens(), ::testing::ElementsAre(record->RefreshToken));
  // The disconnect removed the entry, and the new CONNECT is only pending, so it has registered
  // nothing yet.
  EXPECT_EQ(s.registry->Len(), 0u);
}

// Client IDs count from 0 again when OpenVPN restarts, while the records
// outlive lantora's restarts: a CONNECT that finds a record under its new
// client ID must not be admitted as the user who had that ID before.
TEST(Reauth, ARecordUnderTheClientIDOfANewConnectionIsAnEarlierUsers) {
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal record" : "provider record");
    // With ValidateUser off the login stores an internal record, which holds no refresh token.
    // That is why only the provider record is checked for a revocation below.
    Stack s([&](config::Config& c) { c.OAuth2.Refresh.ValidateUser = !internal; });
    EXPECT_THAT(s.Login(4, env()), StartsWith("client-auth"));
    const std::string stored = s.StoredValue("4");
    ASSERT_THAT(stored, Not(StartsWith("<")));

    // No DISCONNECT: OpenVPN went away with lantora and came back.
    EXPECT_THAT(s.Event(">CLIENT:CONNECT,4,0", env()), StartsWith("client-pending-auth 4 0 "));
    EXPECT_EQ(s.StoredValue("4"), "<value does not exist>");
    // The record was dropped without being tried: a refresh would have succeeded and admitted the
    // new connection as the earlier user.
    EXPECT_EQ(s.RefreshGrants(), 0);
    if (!internal) {
      auto record = oauth2::DecodeProviderRefreshToken(stored);
      ASSERT_THAT(record, IsOk());
      EXPECT_THAT(s.idp.RevokedTokens(), ::testing::ElementsAre(record->RefreshToken));
    }
  }
}

TEST(Reauth, InternalRecordKeepsUsernameAndNeverAsksTheProvider) {
  Stack s([](config::Config& c) {
    c.OAuth2.Refresh.ValidateUser = false;
    c.OpenVPN.EnforceUniqueUser = true;
    c.OpenVPN.OverrideUsername = true;
  });
  std::string accepted = s.Login(4, env());
  // Enforcing one session per user asks for the client list first.
  EXPECT_EQ(accepted, "status 3");
  EXPECT_EQ(s.peer->NextCommand(10s), "client-auth 4 0\r\noverride-username \"user1\"\r\nEND");
  // The username is stored next to the identity, so the renegotiation below can send the same
  // override without asking the provider. The identity's empty session ID is left out of the JSON.
  EXPECT_EQ(s.StoredValue("4"), "\0\0client-config:{\"identity\":{\"iss\":\""s + s.idp.Issuer() +
                                    R"(","sub":"user-1","email":"user1@example.com"},"username":"user1"})");

  EXPECT_EQ(s.Event(">CLIENT:REAUTH,4,1", env()), "status 3");
  EXPECT_EQ(s.peer->NextCommand(10s), "client-auth 4 1\r\noverride-username \"user1\"\r\nEND");
  EXPECT_EQ(s.RefreshGrants(), 0);
}

TEST(Reauth, BadStoredRecordsFallBackToTheBrowserAndRegisterNothing) {
  const std::string bad[] = {
      "\0\0refresh-token:{\"refresh-token\":\"rt\",\"ide"s,                                // truncated
      "\0\0refresh-token:{\"username\":\"alice\"}"s,                                       // foreign JSON
      "\0\0refresh-token:{\"refresh-token\":\"rt\",\"nonce\":7}"s,                         // wrong member type
      "\0\0refresh-token:{\"refresh-token\":\"rt\",\"client-config-names\":[\"../x\"]}"s,  // unsafe name
      "bare-token-the-provider-never-issued"s,
  };
  Stack s;
  uint64_t cid = 20;
  for (const auto& value : bad) {
    SCOPED_TRACE(value);
    // Raised before use, so the values get the client IDs 21 to 25 and no value meets the record
    // or pending login of an earlier one.
    ++cid;
    ASSERT_THAT(s.storage->Set(Context::Background(), std::to_string(cid), value), IsOk());
    EXPECT_THAT(s.Event(fmt::format(">CLIENT:REAUTH,{},1", cid), env()),
                StartsWith(fmt::format("client-pending-auth {} 1 ", cid)));
    // A failed re-authentication leaves the record for the next attempt.
    EXPECT_EQ(s.StoredValue(std::to_string(cid)), value);
  }
  EXPECT_EQ(s.registry->Len(), 0u);
}

TEST(Reauth, RevokeRefreshStateDeletesTheRecord) {
  Stack s;
  EXPECT_THAT(s.Login(6, env()), StartsWith("client-auth 6 0\r\n"));
  auto entries = s.registry->Lookup({.Issuer = "", .Subject = "", .SessionID = "", .Email = "USER1@example.com"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(s.client->RevokeRefreshState(Context::Background(), s.logger, entries[0]), IsOk());
  EXPECT_EQ(s.StoredValue("6"), "<value does not exist>");
  EXPECT_EQ(s.idp.RevokedTokens().size(), 1u);
  // Nothing left to delete: still no error.
  EXPECT_THAT(s.client->RevokeRefreshState(Context::Background(), s.logger, entries[0]), IsOk());

  sessionregistry::Entry dormant = entries[0];
  dormant.Connected = false;
  // A client ID of 0 is valid in OpenVPN, so it does not mark an entry as dormant; Connected does.
  // Such an entry can be found only by its session ID, and this one has none, hence the error.
  dormant.CID = 0;
  EXPECT_THAT(s.client->RevokeRefreshState(Context::Background(), s.logger, dormant),
              HasErrorText("dormant session registry entry has no OpenVPN session ID"));

  // A record that cannot be read is removed anyway.
  ASSERT_THAT(s.storage->Set(Context::Background(), "6", "x"), IsOk());
  s.storage->MakeUnreadable("6");
  EXPECT_THAT(s.client->RevokeRefreshState(Context::Background(), s.logger, entries[0]), IsOk());
  EXPECT_THAT(s.logs->Text(), HasSubstr("deleted unreadable refresh token: message authentication failed"));
}

TEST(Reauth, NoRefreshTokenFromTheProviderStoresNothing) {
  Stack s;
  auto f = s.idp.Faults();
  // The login itself is still admitted; only the later renegotiation suffers, as it finds no
  // record and needs the browser.
  f.omit_refresh_token = true;
  s.idp.SetFaults(f);
  EXPECT_THAT(s.Login(7, env()), StartsWith("client-auth 7 0\r\n"));
  EXPECT_EQ(s.StoredValue("7"), "<value does not exist>");
  std::string logs = s.logs->Text();
  EXPECT_THAT(
      logs,
      HasSubstr(R"("level":"WARN","msg":"oauth2.refresh is enabled, but no refresh token received from provider")"));
  EXPECT_THAT(logs, HasSubstr(R"("level":"WARN","msg":"refresh token is empty")"));
  EXPECT_THAT(s.Event(">CLIENT:REAUTH,7,1", env()), StartsWith("client-pending-auth 7 1 "));
}

TEST(Reauth, EmptyInternalRecord) {
  // Two NUL bytes: a login that left neither identity nor username.
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique);
    Stack s([&](config::Config& c) {
      c.OAuth2.Refresh.ValidateUser = false;
      c.OpenVPN.EnforceUniqueUser = unique;
    });
    // The s suffix keeps both NUL bytes; without it an empty value would be stored.
    ASSERT_THAT(s.storage->Set(Context::Background(), "8", "\0\0"s), IsOk());
    // An empty record admits the client without a username. When one session per user is enforced
    // there is no user to compare, so the client must log in again.
    EXPECT_THAT(s.Event(">CLIENT:REAUTH,8,1", env()),
                StartsWith(unique ? "client-pending-auth 8 1 " : "client-auth-nt 8 1"));
  }
}

TEST(Reauth, RefreshedIDTokenNonce) {
  // The provider's refreshed ID tokens carry the login's nonce, none, or
  // (with the fault) another one.
  using Mode = config::types::OAuth2RefreshNonce;
  struct Case {
    bool keepsNonce;
    testsupport::TokenFault fault;
    Mode mode;
    bool silent;
  };
  const auto none = testsupport::TokenFault::None;
  const auto wrong = testsupport::TokenFault::WrongNonce;
  // Equal wants the login's nonce, Empty wants none, and Auto takes either. A token that keeps the
  // nonce therefore fails under Empty, one without it fails under Equal, and a different nonce
  // fails in each mode listed with that fault.
  const Case cases[] = {
      {.keepsNonce = true, .fault = none, .mode = Mode::Auto, .silent = true},
      {.keepsNonce = true, .fault = none, .mode = Mode::Equal, .silent = true},
      {.keepsNonce = true, .fault = none, .mode = Mode::Empty, .silent = false},
      {.keepsNonce = false, .fault = none, .mode = Mode::Auto, .silent = true},
      {.keepsNonce = false, .fault = none, .mode = Mode::Empty, .silent = true},
      {.keepsNonce = false, .fault = none, .mode = Mode::Equal, .silent = false},
      {.keepsNonce = true, .fault = wrong, .mode = Mode::Auto, .silent = false},
      {.keepsNonce = true, .fault = wrong, .mode = Mode::Equal, .silent = false},
      {.keepsNonce = true, .fault = wrong, .mode = Mode::Empty, .silent = false},
      {.keepsNonce = false, .fault = wrong, .mode = Mode::Empty, .silent = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("keeps nonce {}, fault {}, mode {}", c.keepsNonce, static_cast<int>(c.fault),
                             static_cast<int>(c.mode)));
    testsupport::OIDCProviderOptions o;
    o.refresh_keeps_nonce = c.keepsNonce;
    Stack s([&](config::Config& conf) { conf.OAuth2.RefreshNonce = c.mode; }, o);
    EXPECT_THAT(s.Login(9, env()), StartsWith("client-auth 9 0\r\n"));
    // Set only after the login, whose own ID token must pass its nonce check.
    auto f = s.idp.Faults();
    f.id_token = c.fault;
    s.idp.SetFaults(f);
    EXPECT_THAT(s.Event(">CLIENT:REAUTH,9,1", env()),
                StartsWith(c.silent ? "client-auth 9 1\r\n" : "client-pending-auth 9 1 "));
    // Even a rejected case made its grant: the refresh succeeded and the ID token it returned was
    // turned down.
    EXPECT_EQ(s.RefreshGrants(), 1);
  }
}

// A record stored without a nonce (by an older version, or a login without
// one) is checked too: in every mode the refreshed ID token must then carry
// none.
TEST(Reauth, RecordWithoutANonceAcceptsOnlyTokensWithout) {
  using Mode = config::types::OAuth2RefreshNonce;
  for (Mode mode : {Mode::Auto, Mode::Empty, Mode::Equal}) {
    for (bool keepsNonce : {true, false}) {
      SCOPED_TRACE(
          fmt::format("mode {}, refreshed token keeps the login's nonce {}", static_cast<int>(mode), keepsNonce));
      testsupport::OIDCProviderOptions o;
      o.refresh_keeps_nonce = keepsNonce;
      Stack s([&](config::Config& conf) { conf.OAuth2.RefreshNonce = mode; }, o);
      EXPECT_THAT(s.Login(9, env()), StartsWith("client-auth 9 0\r\n"));
      auto record = oauth2::DecodeProviderRefreshToken(s.StoredValue("9"));
      ASSERT_THAT(record, IsOk());
      // Without a nonce in the login's record, clearing it below would change nothing and the test
      // would prove nothing.
      ASSERT_FALSE(record->Nonce.empty());
      record->Nonce.clear();
      auto value = oauth2::EncodeProviderRefreshToken(*record);
      ASSERT_THAT(value, IsOk());
      ASSERT_THAT(s.storage->Set(Context::Background(), "9", *value), IsOk());
      // The mode makes no difference here. Even Equal accepts a token without a nonce, since both
      // sides are then empty, and a token that keeps the login's nonce has nothing stored to
      // match.
      EXPECT_THAT(s.Event(">CLIENT:REAUTH,9,1", env()),
                  StartsWith(keepsNonce ? "client-pending-auth 9 1 " : "client-auth 9 1\r\n"));
      EXPECT_EQ(s.RefreshGrants(), 1);
    }
  }
}

TEST(Reauth, ClientConfigOfTheReauthentication) {
  // With a provider record the names are resolved again from the refreshed
  // user; an internal record applies the names of the browser login.
  char dirTemplate[] = "/tmp/reauth-ccd-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  for (const auto& [name, line] : {std::pair<std::string, std::string>{"group-vpn-users", "push \"route 10.1.0.0\""},
                                   {"group-staff", "push \"route 10.2.0.0\""}}) {
    FILE* f = fopen((dir + "/" + name + ".conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(line.c_str(), f);
    fclose(f);
  }
  for (bool validateUser : {true, false}) {
    SCOPED_TRACE(validateUser);
    Stack s([&](config::Config& c) {
      c.OAuth2.Refresh.ValidateUser = validateUser;
      c.OpenVPN.ClientConfig.Enabled = true;
      c.OpenVPN.ClientConfig.Path = config::types::DirFS(dir);
      // Turns each group into a file name without its extension: "vpn-users" becomes
      // "group-vpn-users", read from group-vpn-users.conf in the directory.
      c.OpenVPN.ClientConfig.Expression = R"(user.groups.map(g, "group-" + g))";
    });
    std::string login = s.Login(12, env());
    EXPECT_THAT(login, HasSubstr("route 10.1.0.0"));
    EXPECT_THAT(login, ::testing::Not(HasSubstr("route 10.2.0.0")));

    testsupport::OIDCUser u = s.idp.Options().user;
    // The user joins a second group only after the login. The route of "staff" can therefore
    // appear in the answer only if the names are worked out again from the refreshed user.
    u.groups = {"vpn-users", "staff"};
    s.idp.SetUser(u);
    std::string reauth = s.Event(">CLIENT:REAUTH,12,1", env());
    EXPECT_THAT(reauth, StartsWith("client-auth 12 1\r\n"));
    EXPECT_THAT(reauth, HasSubstr("route 10.1.0.0"));
    if (validateUser) {
      EXPECT_THAT(reauth, HasSubstr("route 10.2.0.0"));
    } else {
      EXPECT_THAT(reauth, ::testing::Not(HasSubstr("route 10.2.0.0")));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lantora
