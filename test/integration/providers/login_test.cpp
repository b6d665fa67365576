// Whole browser logins through the providers: OpenVPN (the
// fake management peer) announces a client, the daemon's management client
// answers with the login URL, a browser follows it through the daemon's
// routes and the provider's authorization endpoint (the in-process OpenID
// provider) back to the callback, the provider asks its API (the stubs, on
// their real host names) about the user, and OpenVPN is told to admit or
// refuse the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/json/parse.hpp>

#include "internal/crypto/cipher.h"
#include "internal/httphandler/router.h"
#include "internal/httpserver/handler.h"
#include "internal/oauth2/client.h"
#include "internal/oauth2/providers/providers.h"
#include "internal/openvpn/client.h"
#include "internal/utils/useragent.h"
#include "test/support/cloudidentity/cloudidentity.h"
#include "test/support/githubapi/githubapi.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"
#include "test/support/oidcprovider/provider.h"
#include "test/support/providerapi/providerapi.h"

namespace lantora::integration {
namespace {

using namespace std::chrono_literals;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::CloudIdentity;
using testsupport::GitHubAPI;
using testsupport::GitHubUser;
using testsupport::ManagementPeer;
using testsupport::OIDCProvider;
using testsupport::OIDCUser;

namespace httpclient = platform::httpclient;
namespace log = platform::log;

constexpr std::string_view kBaseURL = "http://127.0.0.1:9000";

// The management client as the login's acceptance side, as the daemon wires it.
class ManagementSide final : public oauth2::OpenVPNManagementClient {
 public:
  explicit ManagementSide(std::shared_ptr<openvpn::Client> client) : client_(std::move(client)) {}
  Status AcceptClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                      const std::string& username, const std::vector<std::string>& names,
                      const sessionregistry::Identity& identity) override {
    return client_->AcceptClient(ctx, logger, client, username, names, identity);
  }
  void DenyClient(const Context& ctx, const log::Logger& logger, const state::ClientIdentifier& client,
                  deny::Reason reason, deny::Retry retry) override {
    client_->DenyClient(ctx, logger, client, reason, retry);
  }

 private:
  std::shared_ptr<openvpn::Client> client_;
};

// The subject the provider's user-info endpoint names for an access token it
// issued ("" for any other token): the API stubs accept exactly the tokens
// the stand-in authorization server handed out.
std::string subjectOfToken(const httpclient::Client& http, const OIDCProvider& idp, const std::string& token) {
  httpclient::Request req;
  req.url = idp.URL("/userinfo");
  req.headers.Set("Authorization", "Bearer " + token);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto resp = http.Do(ctx, std::move(req));
  if (!resp || resp->status != 200) return "";
  boost::system::error_code ec;
  auto v = boost::json::parse(resp->body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("sub") || !v.as_object().at("sub").is_string()) return "";
  return std::string(v.as_object().at("sub").as_string());
}

// What OpenVPN and the browser see at the end of one login.
struct Outcome {
  std::string command;  // the management command that settles the client
  int status = 0;       // of the callback page
  std::string page;
};

// One daemon run's login side against the fake management peer: the
// provider chosen by the configuration, the oauth2 client and the routes.
class LoginRun {
 public:
  LoginRun(config::Config conf, const httpclient::Client& http, std::unique_ptr<ManagementPeer> peer)
      : peer_(std::move(peer)) {
    EXPECT_THAT(config::Validate(conf), IsOk());
    auto provider = oauth2::providers::New(Context::Background(), conf, http);
    EXPECT_THAT(provider, IsOk());
    auto cipher = crypto::Cipher::NewWithMaxAge(conf.HTTP.Secret.Value(), conf.OpenVPN.AuthPendingTimeout);
    EXPECT_THAT(cipher, IsOk());
    if (!provider || !cipher) return;
    openvpn_ = openvpn::Client::New(logger_, openvpn::OptionsFromConfig(conf));
    auto client =
        oauth2::Client::New(Context::Background(), logger_, conf, oauth2::OpenVPNOptionsFromConfig(conf.OpenVPN), http,
                            nullptr, *cipher, *provider, std::make_shared<ManagementSide>(openvpn_));
    EXPECT_THAT(client, IsOk());
    if (!client) return;
    oauth2_ = *client;
    openvpn_->SetOAuth2Client(oauth2_);
    router_ = httphandler::New(conf, oauth2_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    connected_ = std::async(std::launch::async, [this, ctx = ctx] { return openvpn_->Connect(ctx); });
    EXPECT_EQ(peer_->NextCommand(5s), "version");
  }

  ~LoginRun() {
    if (stop_) stop_();
    if (connected_.valid()) connected_.wait();
  }

  bool Ready() const { return router_ != nullptr; }

  // OpenVPN announces client cid; the answer is the target (path and query)
  // of the login link it was given.
  std::string Connect(uint64_t cid, std::string_view commonName = "laptop") {
    peer_->Send(
        fmt::format(">CLIENT:CONNECT,{},0\r\n>CLIENT:ENV,untrusted_ip=192.0.2.10\r\n"
                    ">CLIENT:ENV,untrusted_port=51000\r\n>CLIENT:ENV,common_name={}\r\n"
                    ">CLIENT:ENV,IV_SSO=webauth,openurl\r\n>CLIENT:ENV,END\r\n",
                    cid, commonName));
    std::string pending = peer_->NextCommand(5s).value_or("<none>");
    const std::string prefix = fmt::format("client-pending-auth {} 0 \"WEB_AUTH::{}", cid, kBaseURL);
    EXPECT_THAT(pending, StartsWith(prefix + "/oauth2/start?"));
    if (!pending.starts_with(prefix)) return "";
    return pending.substr(prefix.size(), pending.find('"', prefix.size()) - prefix.size());
  }

  // The browser opens a login link; cookies are the ones it keeps after.
  httpserver::BufferedResponse Start(const std::string& target, std::string& cookies) {
    auto start = browse(target, "");
    for (const auto& c : start.Headers().Values("Set-Cookie")) {
      cookies += (cookies.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    }
    return start;
  }

  // The browser comes back from the provider (back is the provider's
  // redirect, an absolute URL).
  httpserver::BufferedResponse Callback(const std::string& back, const std::string& cookies) {
    EXPECT_THAT(back, StartsWith(std::string(kBaseURL) + "/oauth2/callback?"));
    return browse(back.substr(kBaseURL.size()), cookies);
  }

  std::string NextCommand() { return peer_->NextCommand(5s).value_or("<none>"); }

  // OpenVPN announces client cid; a browser signs in at idp.
  Outcome Login(OIDCProvider& idp, uint64_t cid) {
    Outcome out;
    std::string target = Connect(cid);
    if (target.empty()) return out;
    std::string cookies;
    auto start = Start(target, cookies);
    EXPECT_EQ(start.Status(), 302);
    auto page = Callback(idp.Authorize(start.Headers().Get("Location")), cookies);
    out.status = page.Status();
    out.page = std::string(page.Body());
    out.command = NextCommand();
    return out;
  }

  std::string LogText() const { return sink_->Text(); }
  void SetCallbackTimeout(std::chrono::nanoseconds timeout) { oauth2_->SetCallbackTimeout(timeout); }

 private:
  httpserver::BufferedResponse browse(const std::string& target, const std::string& cookies) {
    httpserver::Request r;
    r.method = "GET";
    r.target = target;
    EXPECT_TRUE(httpserver::ParseTarget(target, r)) << target;
    r.remoteAddr = "192.0.2.10:40000";
    if (!cookies.empty()) r.header.Add("Cookie", cookies);
    httpserver::BufferedResponse w;
    router_->ServeHTTP(w, r);
    return w;
  }

  std::unique_ptr<ManagementPeer> peer_;
  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
  log::Logger logger_{log::Format::Console, log::Level::Debug, sink_};
  std::shared_ptr<openvpn::Client> openvpn_;
  std::shared_ptr<oauth2::Client> oauth2_;
  std::shared_ptr<httpserver::Handler> router_;
  std::function<void()> stop_;
  std::future<Status> connected_;
};

// A configuration for the provider with the stand-in authorization server
// and OpenVPN at the peer.
config::Config baseConfig(const OIDCProvider& idp, const ManagementPeer& peer, std::string provider) {
  config::Config conf = config::Default();
  conf.OAuth2.Provider = std::move(provider);
  EXPECT_THAT(conf.HTTP.BaseURL.UnmarshalText(kBaseURL), IsOk());
  conf.HTTP.Secret = config::types::Secret(std::string("0123456789abcdef0123456789abcdef"));
  EXPECT_THAT(conf.OAuth2.Issuer.UnmarshalText(idp.Issuer()), IsOk());
  conf.OAuth2.Client.ID = idp.Options().client_id;
  conf.OAuth2.Client.Secret = config::types::Secret(idp.Options().client_secret);
  EXPECT_THAT(conf.OpenVPN.Addr.UnmarshalText(peer.Address()), IsOk());
  return conf;
}

// The outgoing client of a provider that needs no API stubs.
httpclient::Client testHTTPClient() {
  httpclient::TransportSettings settings;
  settings.proxy = httpclient::ProxyConfig{};
  return utils::NewHTTPClient(settings, 10s);
}

std::unique_ptr<ManagementPeer> startPeer() {
  auto peer = ManagementPeer::Start();
  EXPECT_THAT(peer, IsOk());
  return peer ? std::move(*peer) : nullptr;
}

// GitHub issues no ID token: the user, the organizations (groups) and the
// teams (roles) come from its REST API with the access token of the code
// exchange. The roles pick the client configuration files.
TEST(ProviderLogin, GitHub) {
  OIDCProvider idp;
  idp.SetFaults({.omit_id_token = true});
  GitHubAPI api;
  httpclient::Client http = testsupport::APIClient(api);
  api.SetTokenResolver([&](const std::string& token) { return subjectOfToken(http, idp, token); });
  api.SetDefaultPageSize(1);  // every list over several pages
  api.AddUser("gh-alice", GitHubUser{.id = 4242,
                                     .login = "alice",
                                     .name = "Alice",
                                     .email = "alice@example.org",
                                     .orgs = {"other", "acme"},
                                     .teams = {{"acme", "ops"}, {"other", "dev"}}});
  api.AddUser("gh-loner", GitHubUser{.id = 7, .login = "loner", .name = "", .email = "", .orgs = {}, .teams = {}});

  std::filesystem::path ccd = std::filesystem::temp_directory_path() / fmt::format("lantora-ccd-{}", ::getpid());
  std::filesystem::create_directories(ccd);
  std::ofstream(ccd / "acme-ops.conf") << "push \"route 10.1.0.0 255.255.0.0\"\n";
  std::ofstream(ccd / "other-dev.conf") << "push \"route 10.2.0.0 255.255.0.0\"\n";

  auto peer = startPeer();
  ASSERT_NE(peer, nullptr);
  config::Config conf = baseConfig(idp, *peer, "github");
  ASSERT_THAT(conf.OAuth2.Endpoints.Auth.UnmarshalText(idp.URL("/authorize")), IsOk());
  ASSERT_THAT(conf.OAuth2.Endpoints.Token.UnmarshalText(idp.URL("/token")), IsOk());
  conf.OAuth2.Validate.Groups = {"acme"};
  conf.OpenVPN.OverrideUsername = true;
  conf.OpenVPN.ClientConfig.Enabled = true;
  ASSERT_THAT(conf.OpenVPN.ClientConfig.Path.UnmarshalText(ccd.string()), IsOk());
  conf.OpenVPN.ClientConfig.Expression = R"(user.roles.map(r, r.replace(":", "-")))";
  LoginRun run(conf, http, std::move(peer));
  ASSERT_TRUE(run.Ready());

  idp.SetUser(OIDCUser{.subject = "gh-alice"});
  Outcome alice = run.Login(idp, 1);
  EXPECT_EQ(alice.command,
            "client-auth 1 0\r\npush \"route 10.1.0.0 255.255.0.0\"\r\npush \"route 10.2.0.0 255.255.0.0\"\r\n"
            "override-username \"alice\"\r\nEND");
  EXPECT_EQ(alice.status, 200) << run.LogText();
  EXPECT_THAT(alice.page, HasSubstr("Access granted"));
  EXPECT_EQ(idp.LastAuthorizeParams()["scope"], "user:email read:org");

  // In no organization there are no groups at all: refused for the
  // missing claim, not for a missing group.
  idp.SetUser(OIDCUser{.subject = "gh-loner"});
  Outcome loner = run.Login(idp, 2);
  EXPECT_EQ(loner.command, "client-deny 2 0 \"client rejected\" \"access denied\"");
  EXPECT_EQ(loner.status, 403);
  EXPECT_THAT(run.LogText(), HasSubstr("missing claim: groups"));
  EXPECT_THAT(run.LogText(), ::testing::Not(HasSubstr("missing required group")));
  std::filesystem::remove_all(ccd);
}

// Google signs in with OpenID Connect; the required group is resolved in
// Cloud Identity, where alice is a member of "03outer" only through the
// nested group "03inner".
TEST(ProviderLogin, GoogleTransitiveAndDirectMembership) {
  OIDCProvider idp;
  idp.SetUser(OIDCUser{.subject = "1001", .email = "alice@example.org", .preferred_username = "alice", .groups = {}});
  CloudIdentity api;
  httpclient::Client http = testsupport::APIClient(api);
  api.SetTokenCheck([&](const std::string& token) { return !subjectOfToken(http, idp, token).empty(); });
  api.AddGroup("03inner", {{"1001", "alice@example.org"}});
  api.AddGroup("03outer", {{"902", "u2@example.org"}}, {"03inner"});

  for (bool transitive : {true, false}) {
    SCOPED_TRACE(transitive ? "transitive" : "direct");
    auto peer = startPeer();
    ASSERT_NE(peer, nullptr);
    config::Config conf = baseConfig(idp, *peer, "google");
    conf.OAuth2.Validate.Groups = {"03outer"};
    conf.Provider.Google.Validate.GroupsTransitive = transitive;
    conf.OpenVPN.OverrideUsername = true;
    LoginRun run(conf, http, std::move(peer));
    ASSERT_TRUE(run.Ready());
    size_t asked = api.Targets().size();
    Outcome out = run.Login(idp, 5);
    EXPECT_EQ(idp.LastAuthorizeParams()["scope"],
              "email profile openid https://www.googleapis.com/auth/cloud-identity.groups.readonly");
    auto targets = api.Targets();
    ASSERT_EQ(targets.size(), asked + 1);
    if (transitive) {
      EXPECT_EQ(targets.back(),
                "/v1/groups/03outer/memberships:checkTransitiveMembership?query=member_key_id+%3D%3D+%27alice%"
                "40example.org%27");
      EXPECT_EQ(out.command, "client-auth 5 0\r\noverride-username \"alice\"\r\nEND");
      EXPECT_EQ(out.status, 200) << run.LogText();
    } else {
      EXPECT_EQ(targets.back(), "/v1/groups/03outer/memberships");
      EXPECT_EQ(out.command, "client-deny 5 0 \"client rejected\" \"access denied\"");
      EXPECT_EQ(out.status, 403);
      EXPECT_THAT(run.LogText(), HasSubstr("missing required group"));
    }
  }
}

// A login link decides once. Replays of a decided state (another user
// opening the link of a denied client, a provider error after an admission,
// the same code with the cookies kept) get the error page and send OpenVPN
// nothing more: the next command the peer sees is the next client's.
TEST(LoginReplay, DecisionsAreSingleUse) {
  OIDCProvider idp;
  auto peer = startPeer();
  ASSERT_NE(peer, nullptr);
  config::Config conf = baseConfig(idp, *peer, "generic");
  conf.OAuth2.Validate.Groups = {"vpn-users"};
  LoginRun run(conf, testHTTPClient(), std::move(peer));
  ASSERT_TRUE(run.Ready());
  const OIDCUser outsider{.subject = "mallory", .email = "m@example.com", .preferred_username = "m", .groups = {}};
  const OIDCUser member{};

  // Denied, then the same link opened by a member of the group.
  idp.SetUser(outsider);
  std::string target = run.Connect(1);
  std::string cookies;
  auto start = run.Start(target, cookies);
  ASSERT_EQ(start.Status(), 302);
  auto page = run.Callback(idp.Authorize(start.Headers().Get("Location")), cookies);
  EXPECT_EQ(page.Status(), 403);
  EXPECT_EQ(run.NextCommand(), "client-deny 1 0 \"client rejected\" \"access denied\"");
  idp.SetUser(member);
  std::string victimCookies;
  auto again = run.Start(target, victimCookies);
  EXPECT_EQ(again.Status(), 400);
  EXPECT_THAT(again.Body(), HasSubstr("Access denied"));
  EXPECT_TRUE(again.Headers().Get("Location").empty());

  // Admitted; then a provider error and the code again, with the cookies.
  target = run.Connect(2);
  cookies.clear();
  start = run.Start(target, cookies);
  ASSERT_EQ(start.Status(), 302);
  std::string back = idp.Authorize(start.Headers().Get("Location"));
  page = run.Callback(back, cookies);
  EXPECT_EQ(page.Status(), 200) << run.LogText();
  EXPECT_THAT(run.NextCommand(), StartsWith("client-auth 2 0\r\n"));
  std::string state = back.substr(back.find("state="), back.find('&', back.find("state=")) - back.find("state="));
  for (const std::string& replay :
       {back, std::string(kBaseURL) + "/oauth2/callback?" + state + "&error=access_denied"}) {
    page = run.Callback(replay, cookies);
    EXPECT_EQ(page.Status(), 400) << replay;
    EXPECT_THAT(page.Body(), HasSubstr("Access denied"));
  }
  cookies.clear();
  EXPECT_EQ(run.Start(target, cookies).Status(), 400);

  // Nothing reached OpenVPN in between.
  EXPECT_TRUE(run.Connect(3).starts_with("/oauth2/start?state="));
  EXPECT_THAT(run.LogText(), HasSubstr("login state was already decided"));
}

// A certificate common name of 64 characters makes the sealed state too
// long for the VPN client's WEB_AUTH line: the link carries a handle that
// the start resolves, and the login runs as with the full link.
TEST(LoginLink, LongCommonNameGetsTheShortForm) {
  OIDCProvider idp;
  auto peer = startPeer();
  ASSERT_NE(peer, nullptr);
  config::Config conf = baseConfig(idp, *peer, "generic");
  LoginRun run(conf, testHTTPClient(), std::move(peer));
  ASSERT_TRUE(run.Ready());

  std::string target = run.Connect(4, std::string(64, 'n'));
  ASSERT_THAT(target, StartsWith("/oauth2/start?login="));
  EXPECT_EQ(target.size(), std::string_view("/oauth2/start?login=").size() + config::kLoginHandleLength);
  EXPECT_LE(kBaseURL.size() + target.size(), config::kMaxLoginURLLength);
  std::string cookies;
  auto start = run.Start(target, cookies);
  ASSERT_EQ(start.Status(), 302) << run.LogText();
  auto page = run.Callback(idp.Authorize(start.Headers().Get("Location")), cookies);
  EXPECT_EQ(page.Status(), 200) << run.LogText();
  EXPECT_THAT(run.NextCommand(), StartsWith("client-auth 4 0\r\n"));

  // A short common name keeps the full form.
  EXPECT_THAT(run.Connect(5), StartsWith("/oauth2/start?state="));
  // A handle nobody issued.
  cookies.clear();
  auto forged = run.Start("/oauth2/start?login=" + std::string(config::kLoginHandleLength, 'A'), cookies);
  EXPECT_EQ(forged.Status(), 400);
  EXPECT_THAT(forged.Body(), HasSubstr("This login link is no longer valid."));
}

// After the browser came back, the provider fails or refuses. OpenVPN
// hears one client-deny: with OpenVPN's TEMP client reason when the provider
// or the network failed, so that the VPN client comes back after the
// back-off, and a plain refusal when the provider refused the code.
TEST(ProviderOutage, OnlyTheProvidersFailuresAskTheClientToRetry) {
  const std::string retry =
      "client-deny 1 0 \"client rejected\" \"TEMP[backoff 30,advance no]: the identity provider is not available, "
      "retrying\"";
  const std::string refused = "client-deny 1 0 \"client rejected\" \"access denied\"";
  struct Case {
    std::string name;
    // Breaks the provider (or the code) once the browser is on its way back;
    // returns the callback URL the browser opens.
    std::function<std::string(std::unique_ptr<OIDCProvider>&, std::string)> fail;
    std::string command;
    std::string logged;
  };
  const Case cases[] = {
      {.name = "provider down",
       .fail =
           [](std::unique_ptr<OIDCProvider>& idp, std::string back) {
             idp.reset();  // its port is closed: connection refused
             return back;
           },
       .command = retry,
       .logged = "failed to exchange token: Post"},
      {.name = "token endpoint stalls past the callback's deadline",
       .fail =
           [](std::unique_ptr<OIDCProvider>& idp, std::string back) {
             idp->SetFaults({.hold_path = "/token"});
             return back;
           },
       .command = retry,
       .logged = "context deadline exceeded"},
      {.name = "token endpoint 503",
       .fail =
           [](std::unique_ptr<OIDCProvider>& idp, std::string back) {
             idp->SetFaults({.unavailable_path = "/token"});
             return back;
           },
       .command = retry,
       .logged = "oauth2 error response: HTTP status 503"},
      {.name = "code refused with invalid_grant",
       .fail =
           [](std::unique_ptr<OIDCProvider>&, std::string back) {
             size_t at = back.find("code=") + 5;
             size_t end = std::min(back.find('&', at), back.size());
             return back.replace(at, end - at, "not-a-code-it-issued");
           },
       .command = refused,
       .logged = "HTTP status 400, error \\\"invalid_grant\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto idp = std::make_unique<OIDCProvider>();
    auto peer = startPeer();
    ASSERT_NE(peer, nullptr);
    config::Config conf = baseConfig(*idp, *peer, "generic");
    LoginRun run(conf, testHTTPClient(), std::move(peer));
    ASSERT_TRUE(run.Ready());
    run.SetCallbackTimeout(500ms);
    std::string target = run.Connect(1);
    std::string cookies;
    auto start = run.Start(target, cookies);
    ASSERT_EQ(start.Status(), 302);
    std::string back = c.fail(idp, idp->Authorize(start.Headers().Get("Location")));
    auto page = run.Callback(back, cookies);
    EXPECT_EQ(page.Status(), 403);
    EXPECT_EQ(run.NextCommand(), c.command);
    EXPECT_THAT(run.LogText(), HasSubstr(c.logged));
  }
}

}  // namespace
}  // namespace lantora::integration
