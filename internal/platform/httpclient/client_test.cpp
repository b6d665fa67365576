#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/httpclient/curl_transport.h"
#include "internal/platform/httpclient/httpclient.h"
#include "test/support/httpserver/server.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::httpclient {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;
using testsupport::HTTPServer;
using testsupport::ServerRequest;
using testsupport::ServerResponse;

// Name lookups of hosts under ".slow-lookup.test" hang until the test lets
// them go, as a lookup does against a DNS server that does not answer.
// libcurl's resolver thread calls getaddrinfo; this definition in the test
// binary takes the place of the C library's for it, and passes every other
// name on to the real one.
class SlowLookups {
 public:
  static SlowLookups& Get() {
    static SlowLookups instance;
    return instance;
  }
  static bool Matches(const char* node) { return node && std::string_view(node).ends_with(".slow-lookup.test"); }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `count` lookups have started.
  bool WaitStarted(int count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return started_ >= count; });
  }
  // A held lookup: blocks until released, then finds nothing.
  int Lookup() {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return EAI_NONAME;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int started_ = 0;
};

}  // namespace
}  // namespace lantora::platform::httpclient

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (lantora::platform::httpclient::SlowLookups::Matches(node)) {
    return lantora::platform::httpclient::SlowLookups::Get().Lookup();
  }
  return real(node, service, hints, res);
}

namespace lantora::platform::httpclient {
namespace {

// A loopback HTTP/1.1 server that answers every request head with raw bytes,
// for answers the scripted server does not make (chunked trailers, compressed
// bodies), and that knows how many of its connections are open right now.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw server: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  int Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Waits until the number of open connections satisfies pred.
  bool WaitOpen(const std::function<bool(int)>& pred, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return pred(open_); });
  }
  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      ++accepted_;
      ++open_;
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return closed(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string answer = handler_(buf.substr(0, end + 4));
      buf.erase(0, end + 4);
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        return closed(fd);
      }
    }
  }

  void closed(int fd) {
    {
      std::lock_guard lock(mu_);
      ::close(fd);
      std::erase(fds_, fd);
      --open_;
    }
    cv_.notify_all();
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  int accepted_ = 0;
  int open_ = 0;
};

std::string RawAnswer(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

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
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Query values never reach logs through the response.
  EXPECT_EQ(resp->url, server.URL("/item?x=xxxxx"));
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
    ASSERT_THAT(resp, IsOk());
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
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "IdP.example:8443");
  EXPECT_EQ(p->hostname, "IdP.example");
  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->host, "[::1]:80");
  EXPECT_FALSE(ParseURL("/relative/only").has_value());

  EXPECT_EQ(ResolveReference("https://a.example/x/y?q", "z").value(), "https://a.example/x/z");
  EXPECT_EQ(ResolveReference("https://a.example/x/y", "/root").value(), "https://a.example/root");
  EXPECT_EQ(ResolveReference("https://a.example/x/y", "//b.example/p").value(), "https://b.example/p");
  EXPECT_EQ(ResolveReference("https://a.example/x", "http://c.example:81/").value(), "http://c.example:81/");

  struct Redact {
    std::string url, want;
  };
  for (const Redact& c : std::vector<Redact>{
           {"https://a.example/p", "https://a.example/p"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},  // no rewriting when nothing is hidden
           {"https://u:secret@a.example/p", "https://u:xxxxx@a.example/p"},
           {"https://a.example/cb?code=abc&state=s1&flag&empty=",
            "https://a.example/cb?code=xxxxx&state=xxxxx&xxxxx&empty="},
           {"https://a.example/cb#access_token=abc", "https://a.example/cb"},
           {"https://u:pw@a.example/t?k=v#f", "https://u:xxxxx@a.example/t?k=xxxxx"},
           // Not a URL at all: cut and hidden by text.
           {"ht tp://u:pw@a example/x?code=abc", "ht tp://xxxxx@a example/x?xxxxx"},
           {"/relative?token=abc", "/relative?xxxxx"},
       }) {
    EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
  }
}

TEST_F(ClientTest, RedirectsChangeMethodAndBodyAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {.status = 301, .method = "POST", .want_method = "GET", .keeps_body = false},
      {.status = 302, .method = "POST", .want_method = "GET", .keeps_body = false},
      {.status = 303, .method = "POST", .want_method = "GET", .keeps_body = false},
      {.status = 303, .method = "PUT", .want_method = "GET", .keeps_body = false},
      {.status = 302, .method = "GET", .want_method = "GET", .keeps_body = false},
      {.status = 307, .method = "POST", .want_method = "POST", .keeps_body = true},
      {.status = 308, .method = "PUT", .want_method = "PUT", .keeps_body = true},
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
    ASSERT_THAT(resp, IsOk());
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
  ASSERT_THAT(resp, IsOk());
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
  EXPECT_THAT(got, ErrorIs(refused));
  EXPECT_THAT(got, HasErrorText("Get \"" + server.URL("/c") + "\": refused"));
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
  ASSERT_THAT(resp, IsOk());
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
  EXPECT_THAT(got, ErrorIs(ErrTooManyRedirects()));
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(ClientTest, CancellingTheContextAbortsATransferInProgress) {
  // Headers and the first bytes come, the rest never does.
  std::promise<void> arrived;
  std::once_flag once;
  HTTPServer server([&](const ServerRequest&) {
    std::call_once(once, [&] { arrived.set_value(); });
    ServerResponse r = Reply("partial");
    r.content_length = 1 << 20;
    return r;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancel once the request has reached the server and is being answered
  // (the deadline only keeps a broken client from hanging the test).
  std::jthread canceller([cancel = cancel, seen = arrived.get_future()] {
    (void)seen.wait_for(10s);
    cancel();
  });
  auto got = client_.Do(ctx, Get(server.URL("/slow")));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(ErrCanceled()));
  EXPECT_FALSE(Is(got.error(), ErrTimeout()));
  EXPECT_FALSE(Is(got.error(), ErrUnavailable())) << "the caller gave up, the peer did not fail";
  EXPECT_THAT(got, HasErrorText("Get \"" + server.URL("/slow") + "\": context canceled"));

  // The transport is still fine afterwards.
  HTTPServer ok([](const ServerRequest&) { return Reply("ok"); });
  auto again = client_.Do(Context::Background(), Get(ok.URL("/")));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->body, "ok");

  // An already ended context sends nothing.
  auto ended = client_.Do(ctx, Get(ok.URL("/never")));
  EXPECT_THAT(ended, ErrorIs(ErrCanceled()));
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
    EXPECT_THAT(got, ErrorIs(c.want));
    EXPECT_THAT(got, Not(ErrorIs(c.not_want)));
    // Either way the peer kept the caller waiting: worth another try later.
    EXPECT_THAT(got, ErrorIs(ErrUnavailable()));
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
      {.path = "/200/1024", .opts = limit_1k, .ok = true, .body_size = 1024, .truncated = false},
      {.path = "/200/1025", .opts = limit_1k, .ok = false, .body_size = 0, .truncated = false},
      {.path = "/500/1025", .opts = limit_1k, .ok = false, .body_size = 0, .truncated = false},
      {.path = "/200/1048576", .opts = api, .ok = true, .body_size = 1 << 20, .truncated = false},
      {.path = "/200/1048577", .opts = api, .ok = true, .body_size = 1 << 20, .truncated = true},
      {.path = "/404/4096", .opts = api, .ok = true, .body_size = 4096, .truncated = false},
      {.path = "/404/5000", .opts = api, .ok = true, .body_size = 4096, .truncated = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client_.Do(Context::Background(), Get(server.URL(c.path)), c.opts);
    if (!c.ok) {
      EXPECT_THAT(got, ErrorIs(ErrBodyTooLarge()));
      EXPECT_THAT(got,
                  HasErrorText("Get \"" + server.URL(c.path) + "\": response body too large: more than 1024 bytes"));
      continue;
    }
    ASSERT_THAT(got, IsOk());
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
      EXPECT_THAT(got, HasErrorText(c.want));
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
  EXPECT_THAT(got, HasErrorText(AllOf(StartsWith("Post \"http://user:xxxxx@127.0.0.1:"), Not(HasSubstr("hunter2")))));
}

// Callers tell a peer that failed (try again later) from a request that was
// refused (no use trying again) by ErrUnavailable alone; the texts stay.
TEST_F(ClientTest, FailuresOfTheNetworkOrThePeerAreUnavailable) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  HTTPServer server([](const ServerRequest& r) {
    if (r.target == "/cut") {
      ServerResponse cut = Reply("partial");
      cut.content_length = 1 << 20;
      cut.cut = true;
      return cut;
    }
    return Reply(std::string(2048, 'x'));
  });
  struct Case {
    std::string name;
    Request req;
    Options opts;
    bool unavailable;
  };
  Options small;
  small.max_body_bytes = 1024;
  const std::vector<Case> cases = {
      {.name = "connection refused", .req = NewFormPost(closed + "/token", {}), .opts = {}, .unavailable = true},
      {.name = "body cut off", .req = Get(server.URL("/cut")), .opts = {}, .unavailable = true},
      {.name = "body too large", .req = Get(server.URL("/big")), .opts = small, .unavailable = false},
      {.name = "unsupported scheme", .req = Get("ftp://127.0.0.1/x"), .opts = {}, .unavailable = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client_.Do(Context::Background(), c.req, c.opts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Is(got.error(), ErrUnavailable()), c.unavailable) << got.error().Text();
    EXPECT_THAT(got, HasErrorText(Not(HasSubstr(ErrUnavailable().Text()))));
  }

  // Answers are no errors; callers that make one of a status mark 5xx only.
  const Error cause = Error::New("token endpoint: HTTP status 503");
  for (int status : {500, 502, 503, 599}) {
    const Error marked = StatusError(status, cause);
    EXPECT_TRUE(Is(marked, ErrUnavailable())) << status;
    EXPECT_TRUE(Is(marked, cause)) << status;
    EXPECT_EQ(marked.Text(), cause.Text());
  }
  for (int status : {200, 400, 401, 404, 429, 600}) {
    EXPECT_FALSE(Is(StatusError(status, cause), ErrUnavailable())) << status;
  }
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
  EXPECT_THAT(got, HasErrorText(EndsWith(": TLS handshake timeout")));
  EXPECT_FALSE(Is(got.error(), ErrTimeout()));
  EXPECT_THAT(got, ErrorIs(ErrUnavailable()));
}

TEST(CurlTransport, VerifiesTheServerCertificateAndOffersHTTP2) {
  testsupport::ServerOptions tls;
  tls.tls = true;
  HTTPServer server([](const ServerRequest&) { return Reply("secure"); }, tls);

  Client untrusting(DirectTransport());
  auto refused = untrusting.Do(Context::Background(), Get(server.URL("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(server.Requests().empty());
  // A certificate nobody vouches for does not get better by waiting.
  EXPECT_THAT(refused, Not(ErrorIs(ErrUnavailable())));

  TransportSettings settings;
  settings.ca_file = server.CAFile();
  Client client(DirectTransport(settings));
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), Get(server.URL("/")));
    ASSERT_THAT(resp, IsOk());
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

TEST(ProxyFromEnvironment, UpperCaseNamesFirst) {
  struct Case {
    Environment env;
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
    ProxyConfig got = ProxyFromEnvironment(c.env);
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
    Environment env;
    std::string url;
    std::string want_proxy_target;  // empty: the proxy must not be asked
    bool ok;
  };
  const std::vector<Case> cases = {
      {.name = "upper-case HTTP_PROXY",
       .env = {{"HTTP_PROXY", proxy.URL()}},
       .url = "http://api.example.invalid/v1?q=1",
       .want_proxy_target = "http://api.example.invalid/v1?q=1",
       .ok = true},
      {.name = "lower-case http_proxy",
       .env = {{"http_proxy", proxy.URL()}},
       .url = "http://api.example.invalid/v2",
       .want_proxy_target = "http://api.example.invalid/v2",
       .ok = true},
      {.name = "HTTPS_PROXY tunnels",
       .env = {{"HTTPS_PROXY", proxy.URL()}},
       .url = "https://idp.example.invalid/token",
       .want_proxy_target = "idp.example.invalid:443",
       .ok = false},
      {.name = "NO_PROXY domain",
       .env = {{"HTTP_PROXY", proxy.URL()}, {"NO_PROXY", "example.invalid"}},
       .url = "http://api.example.invalid/v3",
       .want_proxy_target = "",
       .ok = false},
      {.name = "loopback never proxied",
       .env = {{"HTTP_PROXY", proxy.URL()}},
       .url = direct.URL("/local"),
       .want_proxy_target = "",
       .ok = true},
  };
  size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.proxy = ProxyFromEnvironment(c.env);
    Client client(NewCurlTransport(settings));
    auto got = client.Do(Context::Background(), Get(c.url));
    if (c.ok) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_FALSE(got.has_value()) << got->body;
    }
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

// A request that ends (cancel or time-out) while its host name is still being
// looked up returns at once, and the transport's loop serves others meanwhile.
TEST(CurlTransport, ALookupThatHangsHoldsUpNobody) {
  SlowLookups& lookups = SlowLookups::Get();
  lookups.Hold();
  struct ReleaseLookups {
    SlowLookups& l;
    ~ReleaseLookups() { l.Release(); }
  } release{lookups};

  HTTPServer other([](const ServerRequest&) { return Reply("other"); });
  auto transport = DirectTransport();
  Client client(transport);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled =
      std::async(std::launch::async, [&, ctx = ctx] { return client.Do(ctx, Get("http://idp.slow-lookup.test/")); });
  ASSERT_TRUE(lookups.WaitStarted(1, 10s));
  cancel();
  // Deadlines far above the normal milliseconds: the lookup is held until
  // the end of the test, so waiting for it would never end.
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready) << "the cancel waited for the lookup";
  auto got = cancelled.get();
  EXPECT_THAT(got, ErrorIs(ErrCanceled()));

  Client impatient(transport, 200ms);
  auto timedOut = std::async(
      std::launch::async, [&] { return impatient.Do(Context::Background(), Get("http://other.slow-lookup.test/")); });
  ASSERT_EQ(timedOut.wait_for(10s), std::future_status::ready) << "the time-out waited for the lookup";
  auto late = timedOut.get();
  EXPECT_THAT(late, ErrorIs(ErrTimeout()));
  // Its lookup had started: the time-out ended a request in its lookup.
  EXPECT_TRUE(lookups.WaitStarted(2, 0s));

  // Both lookups still hang; the next caller is served all the same.
  auto served = std::async(std::launch::async, [&] { return client.Do(Context::Background(), Get(other.URL("/"))); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "another caller waited for the lookups";
  auto resp = served.get();
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "other");
}

TEST(CurlTransport, KeepsAtMostThePerHostNumberOfIdleConnections) {
  // Every request is held until all have arrived, so each has its own
  // connection; once answered they all turn idle at about the same time.
  constexpr int kCallers = 10;
  constexpr int kMaxIdle = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  RawServer server([&](const std::string&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return arrived >= kCallers; });
    return RawAnswer("", "ok");
  });
  TransportSettings settings;
  settings.max_idle_connections_per_host = kMaxIdle;
  Client client(DirectTransport(settings));

  std::atomic<int> good{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] { good += client.Do(Context::Background(), Get(server.URL("/"))).has_value(); });
    }
  }
  ASSERT_EQ(good.load(), kCallers);
  EXPECT_EQ(server.Accepted(), kCallers);
  // The oldest idle connections beyond the limit are closed; the rest stay.
  EXPECT_TRUE(server.WaitOpen([](int open) { return open <= kMaxIdle; }, 10s)) << server.Open();
  EXPECT_EQ(server.Open(), kMaxIdle);

  // The kept ones serve the next requests; the closed ones are never tried.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Context::Background(), Get(server.URL("/again"))).has_value());
  EXPECT_EQ(server.Accepted(), kCallers);
}

TEST(CurlTransport, ClosesIdleConnectionsOnTimeWithoutAnotherRequest) {
  RawServer server([](const std::string&) { return RawAnswer("", "ok"); });
  TransportSettings settings;
  settings.idle_connection_timeout = 1s;
  Client client(DirectTransport(settings));
  // Taken before the request, so that the connection has idled for less
  // than the time elapsed since.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Do(Context::Background(), Get(server.URL("/"))).has_value());
  // The passing of time is what is tested here: the close must come from the
  // time-out alone, so nothing else happens on the client meanwhile.
  ASSERT_TRUE(server.WaitOpen([](int open) { return open == 0; }, 10s)) << server.Open();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  // The transport opens a new connection for the next request.
  ASSERT_TRUE(client.Do(Context::Background(), Get(server.URL("/"))).has_value());
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(CurlTransport, DecodedBodiesAndTrailersDescribeWhatTheCallerGets) {
  // gzip of {"decoded":true}
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x4d\xce\x4f\x49\x4d\x51\xb2\x2a\x29\x2a\x4d\xad"
      "\x05\x00\x99\x3d\xf2\x9d\x10\x00\x00\x00",
      36);
  RawServer server([&](const std::string& head) -> std::string {
    if (head.starts_with("GET /gzip ")) return RawAnswer("Content-Encoding: gzip\r\nX-Kept: yes\r\n", gzipped);
    const std::string chunked =
        "Transfer-Encoding: chunked\r\nTrailer: Location, X-Checksum\r\n\r\n5\r\nhello\r\n0\r\n"
        "Location: https://evil.example/\r\nX-Checksum: abc\r\n\r\n";
    if (head.starts_with("GET /trailers ")) return "HTTP/1.1 200 OK\r\n" + chunked;
    return "HTTP/1.1 302 Found\r\n" + chunked;
  });
  Client client(DirectTransport());

  auto decoded = client.Do(Context::Background(), Get(server.URL("/gzip")));
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->body, R"({"decoded":true})");
  EXPECT_TRUE(decoded->uncompressed);
  EXPECT_FALSE(decoded->headers.Has("Content-Encoding"));
  EXPECT_FALSE(decoded->headers.Has("Content-Length"));
  EXPECT_EQ(decoded->headers.Get("X-Kept"), "yes");

  // A caller that asks for gzip itself gets the bytes and headers as sent.
  Request raw = Get(server.URL("/gzip"));
  raw.headers.Add("Accept-Encoding", "gzip");
  auto asSent = client.Do(Context::Background(), raw);
  ASSERT_THAT(asSent, IsOk());
  EXPECT_EQ(asSent->body, gzipped);
  EXPECT_FALSE(asSent->uncompressed);
  EXPECT_EQ(asSent->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(asSent->headers.Get("Content-Length"), "36");

  auto trailers = client.Do(Context::Background(), Get(server.URL("/trailers")));
  ASSERT_THAT(trailers, IsOk());
  EXPECT_EQ(trailers->body, "hello");
  EXPECT_FALSE(trailers->headers.Has("Location"));
  EXPECT_EQ(trailers->headers.Get("Trailer"), "Location, X-Checksum");
  EXPECT_EQ(trailers->trailers.Get("Location"), "https://evil.example/");
  EXPECT_EQ(trailers->trailers.Get("X-Checksum"), "abc");

  // A redirect whose only Location is a trailer is not followed.
  auto redirect = client.Do(Context::Background(), Get(server.URL("/redirect")));
  ASSERT_THAT(redirect, IsOk());
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ClientTest, ErrorsNeverCarryPasswordsOrQueryValues) {
  HTTPServer server([](const ServerRequest&) { return ServerResponse::Redirect(302, "http://[bad?code=leaked"); });
  struct Case {
    std::string url;
    std::string want;  // the error text's start
  };
  for (const Case& c : std::vector<Case>{
           {server.URL("/cb?code=secret1&state=s2"), "Get \"" + server.URL("/cb?code=xxxxx&state=xxxxx") + "\": "},
           {"http://user:secret1@[bad/x?token=secret2", "Get \"http://xxxxx@[bad/x?xxxxx\": "},
           {"ftp://u:secret1@h.example/?secret2", "Get \"ftp://u:xxxxx@h.example/?xxxxx\": "},
       }) {
    auto got = client_.Do(Context::Background(), Get(c.url));
    EXPECT_THAT(got, HasErrorText(AllOf(StartsWith(c.want), Not(HasSubstr("secret1")), Not(HasSubstr("secret2")),
                                        Not(HasSubstr("leaked")))))
        << c.url;
  }
}

}  // namespace
}  // namespace lantora::platform::httpclient
