// The client-configuration profile page end to end inside one process: the
// management client against the fake OpenVPN peer, the OAuth2 client against
// the in-process OpenID provider, and the browser played by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>

#include "internal/oauth2/client.h"
#include "internal/oauth2/profile_selector.h"
#include "internal/oauth2/providers/generic/generic.h"
#include "internal/oauth2/refresh_record.h"
#include "internal/openvpn/client.h"
#include "internal/platform/httpclient/curl_transport.h"
#include "internal/utils/useragent.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"

namespace lantora::oauth2 {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
namespace httpclient = platform::httpclient;
namespace log = platform::log;

// One key for the configuration, the token storage and the test's own cipher. The tests can
// therefore open and seal the same tokens as the client under test.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// A client-auth command: its head and configuration lines, then the username
// directive of user1 (validate-user is on) and the end.
std::string clientAuthOfUser1(std::string_view headAndLines) {
  // Nothing is put between the two parts, so headAndLines must end with CRLF itself. "client-auth
  // 5 1\r\n" gives a command of three lines: head, username directive, END.
  return std::string(headAndLines) + "push \"auth-token-user dXNlcjE=\"\r\nEND";
}

// A client-configuration directory in a fresh temporary folder.
class CCD {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a temporary's
  // c_str().
  CCD() {
    std::string tmpl = (fs::temp_directory_path() / "ccd.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~CCD() { fs::remove_all(dir_); }
  // The destructor deletes the directory, so a copy would remove it while the other object still
  // uses it.
  CCD(const CCD&) = delete;
  CCD& operator=(const CCD&) = delete;
  void Write(const std::string& name, const std::string& content) {
    // Lets a name carry a folder: "team/b.conf" needs "team" to exist before the stream can create
    // the file.
    fs::create_directories((fs::path(dir_) / name).parent_path());
    // Replaces a file of the same name. The temporary stream closes at the end of the statement,
    // so the content is on disk when Write returns.
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << content;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The OAuth2 side's view of the management client.
class ManagementSide final : public OpenVPNManagementClient {
 public:
  // Shares ownership, so the management client stays alive for as long as the OAuth2 side may call
  // it.
  explicit ManagementSide(std::shared_ptr<openvpn::Client> c) : c_(std::move(c)) {}
  Status AcceptClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return c_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const Logger& logger, const state::ClientIdentifier& client, deny::Reason reason,
                  deny::Retry retry) override {
    // The interface returns nothing here: a caller learns of a failed acceptance but not of a
    // failed denial. The tests check denials at the peer instead.
    c_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> c_;
};

httpserver::Request request(std::string method, std::string_view target) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  EXPECT_TRUE(httpserver::ParseTarget(target, r));
  // The same address and port as untrusted_ip and untrusted_port in connect() and reauth(), so
  // browser and VPN client appear to come from one place.
  r.remoteAddr = "10.0.0.1:40000";
  return r;
}

// Turns Set-Cookie values into one Cookie header by dropping the attributes after the first ';'.
// {"x=1; Path=/", "y=; Max-Age=0", "z=2"} becomes "x=1; z=2".
std::string cookieHeader(const std::vector<std::string>& setCookies) {
  std::string out;
  for (const auto& c : setCookies) {
    std::string pair = c.substr(0, c.find(';'));
    if (pair.back() == '=') continue;  // a removal is not sent back
    out += (out.empty() ? "" : "; ") + pair;
  }
  return out;
}

// The value of the first attribute `name="..."` after `after` in the page.
std::string attribute(std::string_view page, std::string_view after, std::string_view name) {
  // A plain text search, not an HTML parser: the attribute must stand behind the marker, and the
  // search does not stop at the end of the tag. With `<input name="token" value="abc">`, the
  // marker `name="token"` and the name `value`, the result is "abc". The value comes back as
  // written in the page, with HTML escapes left in; a missing marker or attribute gives an empty
  // string.
  size_t at = page.find(after);
  if (at == std::string_view::npos) return {};
  std::string key = std::string(name) + "=\"";
  size_t start = page.find(key, at);
  if (start == std::string_view::npos) return {};
  start += key.size();
  return std::string(page.substr(start, page.find('"', start) - start));
}

// The profile names of the page's buttons, in order.
std::vector<std::string> buttons(std::string_view page) {
  std::vector<std::string> out;
  for (size_t at = page.find("<button"); at != std::string_view::npos; at = page.find("<button", at + 1)) {
    // Cutting the page at this button makes the search begin here; on the whole page it would find
    // the first button again and again.
    out.push_back(attribute(page.substr(at), "<button", "value"));
  }
  return out;
}

// The set-up of one flow: a test's own, or one of each row of a table.
class ProfileSetup {
 public:
  // Prepares the profile files and the configuration but creates no client yet. Tests change conf
  // between construction and build(), which is where the clients take their options from it; a
  // later change to those options would come too late.
  ProfileSetup() {
    auto p = testsupport::ManagementPeer::Start();
    EXPECT_THAT(p, IsOk());
    peer = std::move(*p);
    ccd.Write("a.conf", "push \"route 10.1.0.0 255.255.0.0\"\n");
    ccd.Write("team/b.conf", "push \"route 10.2.0.0 255.255.0.0\"\n");
    ccd.Write("c.conf", "push \"route 10.3.0.0 255.255.0.0\"\n");
    conf = config::Default();
    EXPECT_THAT(conf.OpenVPN.Addr.UnmarshalText(peer->Address()), IsOk());
    conf.OpenVPN.CommandTimeout = 5s;
    EXPECT_THAT(conf.HTTP.BaseURL.UnmarshalText("http://127.0.0.1:9000/vpn"), IsOk());
    conf.HTTP.Secret = config::types::Secret(std::string(kSecret));
    EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
    conf.OAuth2.Client.ID = idp.Options().client_id;
    conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
    conf.OAuth2.Validate.Groups = {"vpn-users"};
    conf.OpenVPN.ClientConfig.Enabled = true;
    conf.OpenVPN.ClientConfig.Strategy = config::types::OpenVPNConfigStrategy::UserSelector;
    // Three names with the UserSelector strategy, so the default set-up leads to a selection page.
    // The names lack the ".conf" of their files.
    conf.OpenVPN.ClientConfig.Expression = R"(["a", "team/b", "c"])";
    conf.OpenVPN.ClientConfig.Path = config::types::DirFS(ccd.Dir());
    conf.OAuth2.Refresh.Enabled = true;
  }

  ~ProfileSetup() {
    // Cancel first, then wait: Connect runs until its context is cancelled, so waiting first could
    // block for good. The wait matters because the task uses this object's members through `this`.
    stop();  // a default one does nothing
    // The future is invalid when build() was not run, as for the fixture's own set-up in the table
    // tests, and waiting on an invalid future is not allowed.
    if (connected.valid()) connected.wait();
  }
  ProfileSetup(const ProfileSetup&) = delete;
  ProfileSetup& operator=(const ProfileSetup&) = delete;

  // Connects the management client first, then creates the OAuth2 client on top of it and links
  // the two. It returns void because the ASSERT_ macros need that; a failed one leaves build() but
  // does not by itself end the calling test.
  void build() {
    ovpn = openvpn::Client::New(logger, openvpn::OptionsFromConfig(conf));
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop = cancel;
    // Connect occupies its thread for the life of the connection, so it runs beside the test. The
    // init-capture gives the task its own copy of the context, which outlives the local one.
    connected = std::async(std::launch::async, [this, c = ctx] { return ovpn->Connect(c); });
    auto [deadline, release] = WithTimeout(Context::Background(), 5s);
    ASSERT_TRUE(ovpn->WaitReady(deadline));
    // Takes the start-up command out of the peer's queue, so that next() in a test begins with
    // what the test itself caused.
    ASSERT_EQ(peer->NextCommand(5s), "version");
    // The test keeps a share of the storage to read the kept records and, in one case, to
    // overwrite an entry.
    auto s = tokenstorage::NewInMemory(kSecret, conf.OAuth2.Refresh.Expires);
    ASSERT_THAT(s, IsOk());
    storage = std::move(*s);
    // Same key and maximum age as the daemon's tokens, so the tests can open a genuine page token
    // and seal altered ones.
    cipher = *crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout);
    httpclient::TransportSettings settings;
    settings.proxy = httpclient::ProxyConfig{};
    auto c = Client::New(Context::Background(), logger, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN),
                         utils::NewHTTPClient(settings, 10s), storage, cipher,
                         std::make_shared<providers::generic::Provider>(conf), std::make_shared<ManagementSide>(ovpn));
    ASSERT_THAT(c, IsOk());
    client = *c;
    // The registry is in place before the management client learns of the OAuth2 client, so no
    // event can reach a client without it.
    client->SetSessionRegistry(registry);
    // The two need each other: the OAuth2 client gets the management side when it is created, so
    // the other direction has to be set afterwards.
    ovpn->SetOAuth2Client(client);
  }

  std::string next() { return peer->NextCommand(5s).value_or("<none>"); }

  // A connecting client; returns the path and query of its login URL.
  std::string connect(uint64_t cid, uint64_t kid = 1) {
    std::string event = fmt::format(">CLIENT:CONNECT,{},{}\r\n", cid, kid);
    for (const char* env : {"untrusted_ip=10.0.0.1", "untrusted_port=40000", "common_name=alice",
                            "IV_SSO=webauth,openurl", "session_id=sess-1", "session_state=Initial"}) {
      event += fmt::format(">CLIENT:ENV,{}\r\n", env);
    }
    event += ">CLIENT:ENV,END\r\n";
    EXPECT_TRUE(peer->Send(event));
    // Takes the pending-auth answer from the queue. As it must be the very next command, connect()
    // also proves that nothing unexpected was sent before; several tests call it for that alone.
    std::string cmd = next();
    EXPECT_THAT(cmd, StartsWith(fmt::format("client-pending-auth {} {} \"WEB_AUTH::", cid, kid)));
    size_t start = cmd.find("/vpn/oauth2/start");
    if (start == std::string::npos) return {};
    return cmd.substr(start, cmd.find('"', start) - start);
  }

  // A renegotiation of a connected client.
  static std::string reauth(uint64_t cid, uint64_t kid) {
    // The same environment as in connect() except for session_state, now Authenticated. The event
    // is returned, not sent, and the caller sends it to the peer.
    std::string event = fmt::format(">CLIENT:REAUTH,{},{}\r\n", cid, kid);
    for (const char* env : {"untrusted_ip=10.0.0.1", "untrusted_port=40000", "common_name=alice",
                            "IV_SSO=webauth,openurl", "session_id=sess-1", "session_state=Authenticated"}) {
      event += fmt::format(">CLIENT:ENV,{}\r\n", env);
    }
    return event + ">CLIENT:ENV,END\r\n";
  }

  int refreshGrants() const {
    int n = 0;
    // Counted at the provider, so it shows whether a renegotiation really went there or was
    // answered from the stored record alone.
    for (const auto& r : idp.EndpointRequests()) n += r.grant_type == "refresh_token" ? 1 : 0;
    return n;
  }

  // The browser's login from the URL to the callback's answer.
  httpserver::BufferedResponse browserLogin(const std::string& startTarget) {
    httpserver::BufferedResponse start;
    // The handlers are called directly with a buffered response; no HTTP server takes part.
    client->OAuth2Start(start, request("GET", startTarget));
    EXPECT_EQ(start.Status(), 302) << logText();
    std::string back = idp.Authorize(start.Headers().Get("Location"));
    // Only the query of the provider's redirect is used; the path is written out because the
    // handler is called without routing.
    auto r = request("GET", "/vpn/oauth2/callback" + back.substr(back.find('?')));
    // Sends back the cookies that the start answer set, as a browser would, so that the callback
    // belongs to the same login.
    r.header.Add("Cookie", cookieHeader(start.Headers().Values("Set-Cookie")));
    httpserver::BufferedResponse w;
    client->OAuth2Callback(w, r);
    return w;
  }

  // The profile page of a new client cid; returns its token.
  std::string profilePage(uint64_t cid) {
    // Uses connect()'s default key id, which is why the commands expected afterwards read
    // "client-auth 9 1" or "client-deny 21 1".
    auto page = browserLogin(connect(cid));
    EXPECT_EQ(page.Status(), 200) << logText();
    EXPECT_THAT(page.Body(), HasSubstr("Select Profile"));
    std::string token = attribute(page.Body(), "name=\"token\"", "value");
    EXPECT_FALSE(token.empty());
    return token;
  }

  // Takes the body as it stands so that tests can send malformed forms; submit() builds a proper
  // one. No cookie is added: the token in the form is all that ties the submission to its page.
  httpserver::BufferedResponse submitBody(std::string body) {
    auto r = request("POST", "/vpn/oauth2/profile-submit");
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(body);
    httpserver::BufferedResponse w;
    client->OAuth2ProfileSubmit(w, r);
    return w;
  }
  httpserver::BufferedResponse submit(std::string_view token, std::string_view profile) {
    return submitBody("token=" + httpclient::QueryEscape(token) + "&profile=" + httpclient::QueryEscape(profile));
  }

  std::string logText() const { return sink->Text(); }

  // Members are destroyed in reverse order, so the provider and the peer outlive the clients that
  // talk to them.
  testsupport::OIDCProvider idp;
  std::unique_ptr<testsupport::ManagementPeer> peer;
  CCD ccd;
  config::Config conf;
  // Must stay above logger, whose initializer uses it; members are initialized in the order of
  // their declaration.
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  Logger logger{log::Format::Console, log::Level::Debug, sink};
  std::shared_ptr<openvpn::Client> ovpn;
  std::shared_ptr<tokenstorage::Storage> storage;
  std::shared_ptr<crypto::Cipher> cipher;
  std::shared_ptr<sessionregistry::Registry> registry = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<Client> client;
  CancelFunc stop;
  std::future<Status> connected;
};

// Single-flow tests use the inherited set-up. Table tests leave it unbuilt and create a
// ProfileSetup for each row, so rows share no peer, storage or log.
class ProfileFlow : public ::testing::Test, public ProfileSetup {};

TEST_F(ProfileFlow, PageOffersTheNamesAndTheChosenOneIsApplied) {
  // A profile file names itself for the page in its first comment lines.
  ccd.Write(
      "c.conf",
      "# title: Full tunnel\n; description: All traffic <through> the VPN\n\npush \"route 10.3.0.0 255.255.0.0\"\n");
  build();
  // Key id 3 here, so the renegotiations further down continue with 4 and 5.
  auto page = browserLogin(connect(12, 3));
  ASSERT_EQ(page.Status(), 200) << logText();
  EXPECT_THAT(page.Body(), HasSubstr("Please select your client configuration profile."));
  EXPECT_THAT(page.Body(), HasSubstr(R"(action="./profile-submit")"));
  // The buttons keep the order of the expression, and their values are the names even where a
  // title is shown, as with "c".
  EXPECT_THAT(buttons(page.Body()), ElementsAre("a", "team/b", "c"));
  // A file without a title line is shown under its name. The button closing right after the title
  // shows that there is no description either.
  EXPECT_THAT(page.Body(), HasSubstr(R"(<span class="profile-title">team/b</span></button>)"));
  EXPECT_THAT(page.Body(),
              HasSubstr(R"(<span class="profile-title">Full tunnel</span>)"
                        R"(<span class="profile-description">All traffic &lt;through&gt; the VPN</span>)"));
  EXPECT_THAT(page.Body(), Not(HasSubstr("window.close"))) << "the page closed itself while the user chooses";
  EXPECT_THAT(logText(), HasSubstr("msg=\"presented client configuration profile selector\""));
  EXPECT_THAT(logText(), HasSubstr("profiles=\"a, team/b, c\""));
  std::string token = attribute(page.Body(), "name=\"token\"", "value");
  ASSERT_FALSE(token.empty());

  auto done = submit(token, "team/b");
  EXPECT_EQ(done.Status(), 200) << logText();
  EXPECT_THAT(done.Body(), HasSubstr("Access granted"));
  // The page itself sent nothing: the first command after the pending
  // authentication is the acceptance with the chosen file alone.
  EXPECT_EQ(next(), clientAuthOfUser1("client-auth 12 3\r\npush \"route 10.2.0.0 255.255.0.0\"\r\n"));
  EXPECT_THAT(logText(), HasSubstr("successful authorization via oauth2 with profile selection"));
  // The session is registered under the provider's identity, not under the certificate's common
  // name "alice".
  auto entries = registry->Lookup({.Issuer = idp.Issuer(), .Subject = "user-1", .SessionID = "", .Email = ""});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].CID, 12u);

  // The same page submitted again finds its token used up.
  auto again = submit(token, "a");
  EXPECT_EQ(again.Status(), 400);
  EXPECT_THAT(logText(), HasSubstr("unable to retrieve refresh token from storage: value does not exist"));
  EXPECT_EQ(registry->Len(), 1u);

  // The choice is kept with the provider's refresh token: a renegotiation
  // refreshes at the provider and applies the same profile, no page.
  auto record = DecodeProviderRefreshToken(storage->Get(Context::Background(), "12").value_or(""));
  ASSERT_THAT(record, IsOk());
  EXPECT_THAT(record->ClientConfigNames, ElementsAre("team/b"));
  EXPECT_EQ(record->Identity.Subject, "user-1");
  // Two rounds, because the first refresh may replace the stored record: the second shows that the
  // choice survived it.
  for (uint64_t kid = 4; kid <= 5; ++kid) {
    EXPECT_TRUE(peer->Send(reauth(12, kid)));
    EXPECT_EQ(next(),
              clientAuthOfUser1(fmt::format("client-auth 12 {}\r\npush \"route 10.2.0.0 255.255.0.0\"\r\n", kid)));
  }
  // One refresh at the provider for each of the two renegotiations.
  EXPECT_EQ(refreshGrants(), 2);
}

// Two submissions of one page racing each other: one is accepted, the other
// finds the token gone.
TEST_F(ProfileFlow, RacingSubmissionsAcceptOnce) {
  build();
  std::string token = profilePage(9);
  // Holds both threads until the other has arrived, so that the submissions start as close
  // together as possible.
  std::latch ready(2);
  auto race = [&](std::string profile) {
    // profile is copied because race() returns before the thread has finished with it. The
    // references to token and ready hold, since both futures are read before the test ends.
    return std::async(std::launch::async, [&, profile] {
      ready.arrive_and_wait();
      return submit(token, profile).Status();
    });
  };
  auto first = race("a");
  auto second = race("c");
  // Which submission wins is open, so the statuses are compared without order; for the same reason
  // the command below is checked only up to its first line.
  std::multiset<int> statuses = {first.get(), second.get()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400}));
  EXPECT_THAT(next(), StartsWith("client-auth 9 1\r\n"));
  connect(10);  // the next command is the next client's: no second acceptance
  EXPECT_EQ(registry->Len(), 1u);
}

// Without the provider, the choice is kept in the internal record.
TEST_F(ProfileFlow, ChosenProfileIsKeptWithoutTheProvider) {
  // Renegotiations are then answered from the stored record without asking the provider. The
  // acceptances also carry no username directive, so this test writes its commands out instead of
  // using clientAuthOfUser1.
  conf.OAuth2.Refresh.ValidateUser = false;
  build();
  ASSERT_EQ(submit(profilePage(8), "c").Status(), 200) << logText();
  EXPECT_EQ(next(), "client-auth 8 1\r\npush \"route 10.3.0.0 255.255.0.0\"\r\nEND");
  auto record = DecodeInternalRefreshToken(storage->Get(Context::Background(), "8").value_or(""));
  ASSERT_THAT(record, IsOk());
  // The fields are the identity (issuer, subject, empty session id, email), the username and the
  // chosen names: all that a renegotiation has to go on without the provider.
  EXPECT_EQ(*record, (InternalRefreshToken{{idp.Issuer(), "user-1", "", "user1@example.com"}, "user1", {"c"}}));
  EXPECT_TRUE(peer->Send(reauth(8, 2)));
  EXPECT_EQ(next(), "client-auth 8 2\r\npush \"route 10.3.0.0 255.255.0.0\"\r\nEND");
  // The login and the renegotiation together caused no refresh request.
  EXPECT_EQ(refreshGrants(), 0);
}

// Names decide whether a page is shown at all.
TEST_F(ProfileFlow, FewerThanTwoNamesOrMergeAcceptAtOnce) {
  struct Case {
    std::string expression;
    config::types::OpenVPNConfigStrategy strategy;
    std::string command;
  };
  // A page needs both the UserSelector strategy and at least two names. No name gives an
  // acceptance without pushes, one name is applied directly, and Merge applies the files in the
  // order of the expression.
  const Case cases[] = {
      {"[]", config::types::OpenVPNConfigStrategy::UserSelector, clientAuthOfUser1("client-auth 5 1\r\n")},
      {R"(["c"])", config::types::OpenVPNConfigStrategy::UserSelector,
       clientAuthOfUser1("client-auth 5 1\r\npush \"route 10.3.0.0 255.255.0.0\"\r\n")},
      {R"(["a", "c"])", config::types::OpenVPNConfigStrategy::Merge,
       clientAuthOfUser1(
           "client-auth 5 1\r\npush \"route 10.1.0.0 255.255.0.0\"\r\npush \"route 10.3.0.0 255.255.0.0\"\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    ProfileSetup t;
    t.conf.OpenVPN.ClientConfig.Expression = c.expression;
    t.conf.OpenVPN.ClientConfig.Strategy = c.strategy;
    t.build();
    // Without a page, the callback's answer already reports the acceptance and the command follows
    // with no submission.
    auto w = t.browserLogin(t.connect(5));
    EXPECT_EQ(w.Status(), 200) << t.logText();
    EXPECT_THAT(w.Body(), HasSubstr("Access granted"));
    EXPECT_EQ(t.next(), c.command);
  }
}

// Submissions that cannot be tied to an offered page answer 400 and leave the
// client pending; a profile that was not offered refuses the client.
TEST_F(ProfileFlow, BadSubmissionsAreRefused) {
  // A cipher with the daemon's key whose clock runs an hour late: its tokens
  // are expired when they arrive.
  auto late = crypto::Cipher::NewWithMaxAge(kSecret, conf.OpenVPN.AuthPendingTimeout,
                                            [] { return std::chrono::system_clock::now() - 1h; });
  ASSERT_THAT(late, IsOk());
  struct Case {
    std::string name;
    // The form body to send, given the genuine token of a fresh page.
    std::function<std::string(ProfileSetup&, const std::string& token)> body;
    int status;
    std::string logged;
    std::string command;  // sent to OpenVPN, if any
  };
  // Builds the same body as submit() but returns it, so that a row can append to it.
  auto form = [](std::string_view token, std::string_view profile) {
    return "token=" + httpclient::QueryEscape(token) + "&profile=" + httpclient::QueryEscape(profile);
  };
  // The token's JSON sealed again by cipher c after change.
  auto reseal = [&](ProfileSetup& t, const crypto::Cipher& c, const std::string& token,
                    std::function<void(ClientConfigToken&)> change = {}) {
    // Opens the genuine token with the set-up's cipher and seals its content again. Without a
    // change the content stays the same and only the cipher's clock makes a difference, which is
    // what the "expired" row uses.
    auto parsed = ParseClientConfigToken(t.cipher->DecryptStringWithTime(token).value_or(""));
    EXPECT_THAT(parsed, IsOk());
    if (change) change(*parsed);
    return c.EncryptStringWithTime(MarshalClientConfigToken(*parsed)).value_or("");
  };
  // The rows fail at different stages: reading the form, opening the token, parsing it, opening
  // the state inside it, finding it in storage, comparing the stored value, and checking the
  // profile. In the oversized row the padding alone is 1,048,576 bytes; the token stands before
  // it, yet the answer is the one for an empty token.
  const Case cases[] = {
      {"no token", [&](ProfileSetup&, const std::string&) { return form("", "a"); }, 400, "Bad Request: token is empty",
       ""},
      {"body over 1 MiB",
       [&](ProfileSetup&, const std::string& token) { return form(token, "a") + "&pad=" + std::string(1 << 20, 'x'); },
       400, "Bad Request: token is empty", ""},
      {"forged", [&](ProfileSetup&, const std::string&) { return form("AAAAforged", "a"); }, 400,
       "Invalid token: ", ""},
      {"expired", [&](ProfileSetup& t, const std::string& token) { return form(reseal(t, **late, token), "a"); }, 400,
       "Invalid token: invalid data", ""},
      {"sealed text that is not a token",
       [&](ProfileSetup& t, const std::string&) { return form(t.cipher->EncryptStringWithTime("[1]").value(), "a"); },
       400, "Invalid token: unable to parse token", ""},
      {"state that does not decrypt",
       [&](ProfileSetup& t, const std::string& token) {
         // The outer seal is valid and the token parses, so it is the state inside that gets it
         // refused.
         return form(reseal(t, *t.cipher, token, [](ClientConfigToken& c) { c.State = "AAAA"; }), "a");
       },
       400, "Invalid State: ", ""},
      {"sealed with the key but never handed out",
       [&](ProfileSetup& t, const std::string& token) {
         // The altered token lists "admin" itself, so a check against its own list would pass. It
         // is refused because storage has no entry for a token that was not handed out.
         return form(reseal(t, *t.cipher, token, [](ClientConfigToken& c) { c.Profiles.push_back("admin"); }), "admin");
       },
       400, "unable to retrieve refresh token from storage: value does not exist", ""},
      {"stored value differs",
       [&](ProfileSetup& t, const std::string& token) {
         // Overwrites the entry of this very token, found by client id and token, so the lookup
         // succeeds and the comparison fails.
         EXPECT_THAT(t.storage->Set(Context::Background(), ClientConfigTokenKey("21", token), "other"), IsOk());
         return form(token, "a");
       },
       400, "Bad Request: token mismatch from profile selector", ""},
      {"profile not offered", [&](ProfileSetup&, const std::string& token) { return form(token, "admin"); }, 403,
       "Invalid Profile: The selected profile is not allowed",
       "client-deny 21 1 \"invalid profile selection\" \"the selected profile is not offered to this user\""},
      {"no profile", [&](ProfileSetup&, const std::string& token) { return "token=" + token; }, 403,
       "Invalid Profile: The selected profile is not allowed",
       "client-deny 21 1 \"invalid profile selection\" \"the selected profile is not offered to this user\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileSetup t;
    t.build();
    std::string token = t.profilePage(21);
    // The row's function runs before the submission and may change the set-up's storage, so the
    // page must already have been made.
    auto w = t.submitBody(c.body(t, token));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_THAT(w.Body(), HasSubstr("Access denied"));
    EXPECT_THAT(t.logText(), HasSubstr(c.logged));
    // The 400 rows expect no command and the client stays pending; the 403 rows expect a denial,
    // which has to be taken from the queue before connect() below.
    if (!c.command.empty()) {
      EXPECT_EQ(t.next(), c.command);
    }
    // Nothing else reached OpenVPN: the next command is the next client's.
    t.connect(22);
    EXPECT_EQ(t.registry->Len(), 0u);
  }
}

TEST_F(ProfileFlow, FailedAcceptanceRefusesWithItsReason) {
  // Makes a missing profile file an error; the test relies on this for the denial.
  conf.OpenVPN.ClientConfig.IgnoreNotFound = false;
  build();
  std::string token = profilePage(30);
  // Removed after the page was made, so the name is still offered and the failure comes at the
  // acceptance.
  fs::remove(fs::path(ccd.Dir()) / "c.conf");
  auto w = submit(token, "c");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(next(), "client-deny 30 1 \"client configuration not found\" \"no VPN configuration for this user\"");
  EXPECT_EQ(registry->Len(), 0u);
}

// Selector pages that cannot be made refuse the client at once.
TEST_F(ProfileFlow, SelectorThatCannotBeMadeRefusesTheClient) {
  // So many names that the token would be too long to come back.
  conf.OpenVPN.ClientConfig.Expression = R"(["a", "c"].map(x, [x + "0123456789012345678901234567890123456789",
      x + "1123456789012345678901234567890123456789"]).flatten().map(x, [x + "a", x + "b", x + "c", x + "d"]).flatten()
      .map(x, [x + "a", x + "b", x + "c", x + "d", x + "e", x + "f", x + "g", x + "h"]).flatten())";
  // The lists grow from 2 names to 4, 16 and 128. Each name has 43 characters (1 + 40 + 1 + 1), so
  // the names alone take 5,504 characters before any JSON or encryption is added.
  build();
  auto w = browserLogin(connect(40));
  EXPECT_EQ(w.Status(), 500);
  // The client is told only that the login service failed; the actual cause, the token's size, is
  // checked in the log.
  EXPECT_EQ(next(),
            "client-deny 40 1 \"unable to create profile selector\" \"the login service failed, please contact your "
            "administrator\"");
  EXPECT_THAT(logText(), HasSubstr("profile selector token: unable to encrypt profile selector token: invalid data: "
                                   "token too large"));
}

TEST_F(ProfileFlow, NamesFromTheExpressionAreCheckedBeforeUse) {
  struct Case {
    std::string expression;
    Result<std::vector<std::string>> want;
  };
  // dyn() hides the type from CEL's static check, so these expressions pass when the client is
  // created and fail when they are evaluated. The path messages show ".conf" because the suffix is
  // added before the path is checked.
  const Case cases[] = {
      {R"(["team/a", user.username])", std::vector<std::string>{"team/a", "user1"}},
      {"[]", std::vector<std::string>{}},
      {R"(dyn("a"))",
       Fail("invalid claim type: CEL expression for client configs did not evaluate to a string list: string")},
      {R"(dyn(["a", 1]))",
       Fail("invalid claim type: CEL expression for client configs did not evaluate to a string list")},
      {R"(["a", "../x"])", Fail("invalid claim type: invalid client config path \"../x.conf\"")},
      {R"(["a//b"])", Fail("invalid claim type: invalid client config path \"a//b.conf\"")},
      {R"(["./a"])", Fail("invalid claim type: invalid client config path \"./a.conf\"")},
      {R"(["/etc/x"])", Fail("invalid claim type: invalid client config path \"/etc/x.conf\"")},
      {R"([""])", Fail("invalid claim type: client config name is empty")},
      {R"(["a\"b"])", Fail("invalid claim type: unsafe client config name \"a\\\"b\"")},
      {R"(["a\tb"])", Fail("invalid claim type: unsafe client config name \"a\\tb\"")},
      {R"(["a<b"])", Fail("invalid claim type: unsafe client config name \"a<b\"")},
  };
  // The username feeds `user.username` in the first row, which must come out as "user1".
  types::UserInfo user{.Subject = "u", .Email = "", .Username = "user1", .Groups = {}, .Roles = {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    ProfileSetup t;
    t.conf.OpenVPN.ClientConfig.Expression = c.expression;
    t.build();
    auto got = t.client->ResolveClientConfigNames(types::AuthMode::Interactive, {}, nullptr, user);
    // want holds either the expected names or the expected error, and the row is checked
    // accordingly.
    if (c.want) {
      EXPECT_THAT(got, IsOk());
      if (got) {
        EXPECT_EQ(*got, *c.want);
      }
    } else {
      EXPECT_THAT(got, HasErrorText(c.want.error().Text()));
      if (!got) {
        // Callers can tell this kind of failure by its error value, so that is checked besides the
        // text. The guard is needed because error() may be read only from a failed result.
        EXPECT_TRUE(Is(got.error(), ErrInvalidClaimType()));
      }
    }
  }
  // Switched off: no names, whatever the expression.
  ProfileSetup off;
  off.conf.OpenVPN.ClientConfig.Enabled = false;
  // This name is refused in the table above, so an empty result without an error shows that the
  // expression had no effect.
  off.conf.OpenVPN.ClientConfig.Expression = R"(["../x"])";
  off.build();
  auto none = off.client->ResolveClientConfigNames(types::AuthMode::Interactive, {}, nullptr, user);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lantora::oauth2
