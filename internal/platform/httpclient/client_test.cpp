#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/httpclient/httpclient.h"
#include "test/support/httpserver/server.h"

namespace lantora::platform::httpclient {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPServer;
using testsupport::ServerRequest;
using testsupport::ServerResponse;

// No proxy unless a test sets one: the environment of the test run must not
// change what is tested.
std::shared_ptr<Transport> DirectTransport(TransportSettings settings = {}) {
  if (!settings.proxy) settings.proxy = ProxyConfig{};
  return NewCurlTransport(settings);
}

Request Get(std::string url) {
  Request req;
  req.url = std::move(url);
  return req;
}

ServerResponse Reply(std::string body, int status = 200) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  Client client_{DirectTransport()};
};

TEST_F(ClientTest, SendsTheRequestAndReadsTheResponse) {
  HTTPServer server([](const ServerRequest&) {
    ServerResponse r;
    r.status = 201;
    r.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Type", "text/plain"}};
    r.body = "created";
    return r;
  });
  Request req{.method = "PUT", .url = server.URL("/item?x=1"), .headers = {}, .body = "payload"};
  req.headers.Add("X-Multi", "one");
  req.headers.Add("X-Multi", "two");
  req.headers.Add("X-Empty", "");
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->url, server.URL("/item?x=1"));
  EXPECT_FALSE(resp->truncated);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/item?x=1");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen[0].HeaderValues("X-Empty"), std::vector<std::string>{""});
  // Nothing the caller did not ask for.
  EXPECT_TRUE(seen[0].HeaderValues("Expect").empty());
  EXPECT_TRUE(seen[0].HeaderValues("Content-Type").empty());
  EXPECT_TRUE(seen[0].HeaderValues("Accept").empty());
  EXPECT_TRUE(seen[0].HeaderValues("User-Agent").empty());
}

TEST_F(ClientTest, HelpersBuildTheRequestsCallersNeed) {
  HTTPServer server([](const ServerRequest&) { return Reply("{}"); });
  const std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"}, {"code", "a b/c&d=é"}, {"redirect_uri", "https://vpn.example/cb"}};
  Request form_post = NewFormPost(server.URL("/token"), form);
  form_post.headers.Add("Authorization", BasicAuth("client", "s3cret"));
  struct Case {
    Request req;
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {form_post,
       "POST",
       "grant_type=authorization_code&code=a+b%2Fc%26d%3D%C3%A9&redirect_uri=https%3A%2F%2Fvpn.example%2Fcb",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic Y2xpZW50OnMzY3JldA=="}}},
      {NewJSONGet(server.URL("/user"), "tok"),
       "GET",
       "",
       {{"Authorization", "Bearer tok"}, {"Accept", "application/json"}}},
      {NewJSONPost(server.URL("/poll"), R"({"maxEvents":10})"),
       "POST",
       R"({"maxEvents":10})",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", ""}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].req.url);
    auto resp = client_.Do(Context::Background(), cases[i].req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    auto seen = server.Requests().at(i);
    EXPECT_EQ(seen.method, cases[i].method);
    EXPECT_EQ(seen.body, cases[i].body);
    for (const auto& [name, value] : cases[i].headers) EXPECT_EQ(seen.Header(name), value) << name;
  }
}

TEST(BasicAuth, PadsLikeStandardBase64) {
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuth("ab", ""), "Basic YWI6");
  EXPECT_EQ(BasicAuth("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(URLHelpers, PartsResolutionAndRedaction) {
  auto p = ParseURL("HTTPS://IdP.example:8443/a?b");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "IdP.example:8443");
  EXPECT_EQ(p->hostname, "IdP.example");
  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]:80");
  EXPECT_FALSE(ParseURL("/relative/only").has_value());

  EXPECT_EQ(ResolveReference("https://a.example/x/y?q", "z").value(), "https://a.example/x/z");
  EXPECT_EQ(ResolveReference("https://a.example/x/y", "/root").value(), "https://a.example/root");
  EXPECT_EQ(ResolveReference("https://a.example/x/y", "//b.example/p").value(), "https://b.example/p");
  EXPECT_EQ(ResolveReference("https://a.example/x", "http://c.example:81/").value(), "http://c.example:81/");

  EXPECT_EQ(RedactURL("https://u:secret@a.example/p"), "https://u:xxxxx@a.example/p");
  EXPECT_EQ(RedactURL("https://a.example/p"), "https://a.example/p");
}

TEST_F(ClientTest, RedirectsChangeMethodAndBodyAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    HTTPServer server([&](const ServerRequest& r) {
      if (r.target == "/from/here") return ServerResponse::Redirect(c.status, "../to");
      return Reply("done");
    });
    Request req{.method = c.method, .url = server.URL("/from/here"), .headers = {}, .body = "k=v"};
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.headers.Add("Authorization", "Bearer same-host");
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->body, "done");
    EXPECT_EQ(resp->url, server.URL("/to"));
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/to");
    EXPECT_EQ(seen[1].method, c.want_method);
    EXPECT_EQ(seen[1].body, c.keeps_body ? "k=v" : "");
    EXPECT_EQ(seen[1].Header("Content-Type").empty(), !c.keeps_body);
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer same-host");
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  HTTPServer server([](const ServerRequest&) { return Reply("no location", 302); });
  auto resp = client_.Do(Context::Background(), Get(server.URL("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ClientTest, RedirectCheckDecidesEveryHopAndCredentialsStayOnTheirHost) {
  HTTPServer server([](const ServerRequest& r) {
    if (r.target == "/a") return ServerResponse::Redirect(302, "/b");
    if (r.target == "/b") return ServerResponse::Redirect(307, "/c");
    return ServerResponse{};
  });
  std::vector<std::vector<std::string>> chains;
  static const Error refused = Error::New("refused");
  Client client(DirectTransport(), {}, [&](const Request& next, std::span<const Request> via) -> Status {
    std::vector<std::string> chain;
    for (const auto& r : via) chain.push_back(r.url);
    chain.push_back(next.url);
    chains.push_back(chain);
    if (next.url.ends_with("/c")) return std::unexpected(refused);
    return {};
  });
  auto got = client.Do(Context::Background(), Get(server.URL("/a")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), refused));
  EXPECT_EQ(got.error().Text(), "Get \"" + server.URL("/c") + "\": refused");
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[1], (std::vector<std::string>{server.URL("/a"), server.URL("/b"), server.URL("/c")}));

  // localhost is the same machine under another name: the token must not
  // follow, other headers do.
  HTTPServer target([](const ServerRequest&) { return ServerResponse{}; });
  HTTPServer origin([&](const ServerRequest&) {
    return ServerResponse::Redirect(302, "http://localhost:" + std::to_string(target.Port()) + "/x");
  });
  Request req = Get(origin.URL("/"));
  req.headers.Add("Authorization", "Bearer secret");
  req.headers.Add("Cookie", "s=1");
  req.headers.Add("X-Trace", "t1");
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[0].Header("Cookie"), "");
  EXPECT_EQ(seen[0].Header("X-Trace"), "t1");
}

TEST_F(ClientTest, DefaultRuleStopsAfterTenRedirects) {
  HTTPServer server([](const ServerRequest& r) {
    return ServerResponse::Redirect(302, "/" + std::to_string(std::stoi(r.target.substr(1)) + 1));
  });
  auto got = client_.Do(Context::Background(), Get(server.URL("/0")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrTooManyRedirects()));
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(ClientTest, CancellingTheContextAbortsATransferInProgress) {
  // Headers and the first bytes come, the rest never does.
  HTTPServer server([](const ServerRequest&) {
    ServerResponse r = Reply("partial");
    r.content_length = 1 << 20;
    return r;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto got = client_.Do(ctx, Get(server.URL("/slow")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  EXPECT_FALSE(Is(got.error(), ErrTimeout()));
  EXPECT_EQ(got.error().Text(), "Get \"" + server.URL("/slow") + "\": context canceled");

  // The transport is still fine afterwards.
  HTTPServer ok([](const ServerRequest&) { return Reply("ok"); });
  auto again = client_.Do(Context::Background(), Get(ok.URL("/")));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->body, "ok");

  // An already ended context sends nothing.
  auto ended = client_.Do(ctx, Get(ok.URL("/never")));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
  EXPECT_EQ(ok.Requests().size(), 1u);
}

TEST(ClientTimeouts, TheCallersDeadlineAndTheClientsOwnLimitAreTellable) {
  HTTPServer server([](const ServerRequest&) {
    ServerResponse r = Reply("late");
    r.delay = 10s;
    return r;
  });
  auto transport = DirectTransport();
  struct Case {
    std::string name;
    std::chrono::nanoseconds client_timeout;
    std::chrono::milliseconds ctx_timeout;
    const Error& want;
    const Error& not_want;
  };
  const std::vector<Case> cases = {
      {"context deadline", 0s, 100ms, ErrDeadlineExceeded(), ErrTimeout()},
      {"context deadline before the client's", 30s, 100ms, ErrDeadlineExceeded(), ErrTimeout()},
      {"client time-out", 100ms, 0ms, ErrTimeout(), ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(transport, c.client_timeout);
    auto [ctx, cancel] = c.ctx_timeout.count() > 0 ? WithTimeout(Context::Background(), c.ctx_timeout)
                                                   : WithCancel(Context::Background());
    auto got = client.Do(ctx, Get(server.URL("/")));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    EXPECT_FALSE(Is(got.error(), c.not_want)) << got.error().Text();
    cancel();
  }
  // A copy with another time-out shares the transport.
  Client base(transport, 30s);
  EXPECT_EQ(base.WithTimeout(0s).Timeout(), 0s);
  EXPECT_EQ(base.WithTimeout(0s).GetTransport(), transport);
}

TEST_F(ClientTest, BodyLimits) {
  HTTPServer server([](const ServerRequest& r) {
    // /<status>/<size>
    size_t slash = r.target.find('/', 1);
    return Reply(std::string(std::stoul(r.target.substr(slash + 1)), 'x'), std::stoi(r.target.substr(1, slash - 1)));
  });
  struct Case {
    std::string path;
    Options opts;
    bool ok;
    size_t body_size;
    bool truncated;
  };
  Options limit_1k;
  limit_1k.max_body_bytes = 1024;
  Options api;
  api.max_body_bytes = 1 << 20;
  api.max_error_body_bytes = 4096;
  api.truncate = true;
  const std::vector<Case> cases = {
      {"/200/1024", limit_1k, true, 1024, false}, {"/200/1025", limit_1k, false, 0, false},
      {"/500/1025", limit_1k, false, 0, false},   {"/200/1048576", api, true, 1 << 20, false},
      {"/200/1048577", api, true, 1 << 20, true}, {"/404/4096", api, true, 4096, false},
      {"/404/5000", api, true, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client_.Do(Context::Background(), Get(server.URL(c.path)), c.opts);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrBodyTooLarge()));
      EXPECT_EQ(got.error().Text(),
                "Get \"" + server.URL(c.path) + "\": response body too large: more than 1024 bytes");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->body.size(), c.body_size);
    EXPECT_EQ(got->truncated, c.truncated);
  }
}

TEST_F(ClientTest, ReusesConnections) {
  HTTPServer server([](const ServerRequest&) { return Reply("ok"); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_.Do(Context::Background(), Get(server.URL("/get"))).has_value());
  }
  ASSERT_TRUE(client_.Do(Context::Background(), NewJSONPost(server.URL("/post"), "{}")).has_value());
  // Callers on other threads share the same idle connection.
  std::jthread other([&] { ASSERT_TRUE(client_.Do(Context::Background(), Get(server.URL("/t"))).has_value()); });
  other.join();
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ClientTest, ConcurrentCallersGetTheirOwnAnswers) {
  HTTPServer server([](const ServerRequest& r) {
    ServerResponse resp = Reply(r.target + ":" + r.body);
    // Some answers take a while, so that exchanges overlap.
    if (r.target.ends_with("0")) resp.delay = 20ms;
    return resp;
  });
  std::vector<std::jthread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        Request req = Get(server.URL(path));
        req.method = "POST";
        req.body = "b" + std::to_string(t * 10 + i);
        auto resp = client_.Do(Context::Background(), req);
        if (resp && resp->body == path + ":" + req.body) ++good;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE(server.Connections(), 8);
}

TEST_F(ClientTest, RefusesRequestsThatCannotBeSentSafely) {
  HTTPServer server([](const ServerRequest&) { return ServerResponse{}; });
  Request injected = Get(server.URL("/"));
  injected.headers.Add("X-Value", "a\r\nX-Injected: yes");
  Request bad_name = Get(server.URL("/"));
  bad_name.headers.Add("Bad Name", "v");
  struct Case {
    Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {injected, "Get \"" + server.URL("/") + "\": invalid header field value for \"X-Value\""},
      {bad_name, "Get \"" + server.URL("/") + "\": invalid header field name \"Bad Name\""},
      {Request{.method = "GET /x HTTP/1.1\r\n", .url = server.URL("/"), .headers = {}, .body = {}}, ""},
      {Get("file:///etc/passwd"), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    auto got = client_.Do(Context::Background(), c.req);
    ASSERT_FALSE(got.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ClientTest, ConnectionErrorsNameTheRequestWithoutItsPassword) {
  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";

  auto got = client_.Do(Context::Background(), NewFormPost(url, {}));
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().Text();
  EXPECT_TRUE(text.starts_with("Post \"http://user:xxxxx@127.0.0.1:")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(CurlTransport, GivesUpOnAStalledTLSHandshake) {
  // The kernel completes the TCP handshake for the backlog; nobody ever
  // answers the ClientHello.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  TransportSettings settings;
  settings.tls_handshake_timeout = 200ms;
  Client client(DirectTransport(settings), 20s);
  auto got = client.Do(Context::Background(), Get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().ends_with(": TLS handshake timeout")) << got.error().Text();
  EXPECT_FALSE(Is(got.error(), ErrTimeout()));
}

TEST(CurlTransport, VerifiesTheServerCertificateAndOffersHTTP2) {
  testsupport::ServerOptions tls;
  tls.tls = true;
  HTTPServer server([](const ServerRequest&) { return Reply("secure"); }, tls);

  Client untrusting(DirectTransport());
  auto refused = untrusting.Do(Context::Background(), Get(server.URL("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(server.Requests().empty());

  TransportSettings settings;
  settings.ca_file = server.CAFile();
  Client client(DirectTransport(settings));
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), Get(server.URL("/")));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->body, "secure");
  }
  EXPECT_EQ(server.OfferedALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
  // The refused handshake, then one connection for both requests.
  EXPECT_EQ(server.Connections(), 2);

  settings.prefer_http2 = false;
  Client http11(DirectTransport(settings));
  ASSERT_TRUE(http11.Do(Context::Background(), Get(server.URL("/"))).has_value());
  EXPECT_EQ(server.OfferedALPN(), std::vector<std::string>{"http/1.1"});
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    for (const auto& [n, v] : vars) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      ::unsetenv(name);
    }
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyFromEnvironment, UpperCaseNamesFirst) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string http, https, no;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{{"http_proxy", "http://lower:1"}, {"https_proxy", "http://lower:2"}, {"no_proxy", "a"}},
       "http://lower:1",
       "http://lower:2",
       "a"},
      {{{"HTTP_PROXY", "http://upper:1"},
        {"http_proxy", "http://lower:1"},
        {"HTTPS_PROXY", "http://upper:2"},
        {"https_proxy", "http://lower:2"},
        {"NO_PROXY", "b"},
        {"no_proxy", "a"}},
       "http://upper:1",
       "http://upper:2",
       "b"},
      // Inside a CGI request HTTP_PROXY may come from the client's "Proxy:" header.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://client-set:1"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    ProxyConfig got = ProxyFromEnvironment();
    EXPECT_EQ(got.http_proxy, c.http);
    EXPECT_EQ(got.https_proxy, c.https);
    EXPECT_EQ(got.no_proxy, c.no);
  }
}

TEST(ProxyFromEnvironment, RequestsGoThroughTheProxyTheEnvironmentNames) {
  HTTPServer proxy([](const ServerRequest& r) {
    if (r.method == "CONNECT") {
      ServerResponse refuse = Reply("", 403);
      refuse.close = true;
      return refuse;
    }
    return Reply("via proxy");
  });
  HTTPServer direct([](const ServerRequest&) { return Reply("direct"); });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want_proxy_target;  // empty: the proxy must not be asked
    bool ok;
  };
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY",
       {{"HTTP_PROXY", proxy.URL()}},
       "http://api.example.invalid/v1?q=1",
       "http://api.example.invalid/v1?q=1",
       true},
      {"lower-case http_proxy",
       {{"http_proxy", proxy.URL()}},
       "http://api.example.invalid/v2",
       "http://api.example.invalid/v2",
       true},
      {"HTTPS_PROXY tunnels",
       {{"HTTPS_PROXY", proxy.URL()}},
       "https://idp.example.invalid/token",
       "idp.example.invalid:443",
       false},
      {"NO_PROXY domain",
       {{"HTTP_PROXY", proxy.URL()}, {"NO_PROXY", "example.invalid"}},
       "http://api.example.invalid/v3",
       "",
       false},
      {"loopback never proxied", {{"HTTP_PROXY", proxy.URL()}}, direct.URL("/local"), "", true},
  };
  size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Client client(NewCurlTransport());
    auto got = client.Do(Context::Background(), Get(c.url));
    EXPECT_EQ(got.has_value(), c.ok) << (got ? got->body : got.error().Text());
    auto seen = proxy.Requests();
    if (c.want_proxy_target.empty()) {
      EXPECT_EQ(seen.size(), proxied);
      continue;
    }
    ASSERT_EQ(seen.size(), ++proxied);
    EXPECT_EQ(seen.back().target, c.want_proxy_target);
    if (got) {
      EXPECT_EQ(got->body, "via proxy");
    }
  }
  EXPECT_EQ(direct.Requests().size(), 1u);
}

}  // namespace
}  // namespace lantora::platform::httpclient
