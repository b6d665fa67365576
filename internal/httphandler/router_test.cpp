/*
 * Exercises the router in memory, with no socket. A test builds a handler with New from a small
 * configuration, and Do turns a method and raw target into a parsed Request, runs ServeHTTP and
 * hands back the buffered response for checking. Scheduling questions go straight to MayBlock and
 * WaitsOnPeers on the same handler, while the overlay, the translation tables and Request's value
 * parsing are tested without a router. Asset tests share a temporary directory made afresh for
 * each test, which must be filled before the request that reads it.
 */
#include "internal/httphandler/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/httphandler/assets/assets.h"
#include "test/support/matchers/matchers.h"

namespace lantora::httphandler {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;

using httpserver::BufferedResponse;

// Login handlers that write a different word each, so the body shows which route was taken. They
// set no status, and the tables expect 200 for them. The asynchronous callback is not overridden,
// so the base class runs OAuth2Callback and then finish before it returns, which lets Do read the
// response straight away.
class FakeOAuth2 : public OAuth2Handlers {
 public:
  void OAuth2Start(ResponseWriter& w, const Request&) override { w.Write("start"); }
  void OAuth2Callback(ResponseWriter& w, const Request&) override { w.Write("callback"); }
  // Echoes the form field, or "-" when PostFormValue finds none. Do sends neither a body nor a
  // form content type by itself, so the route table expects "profile -" here and "confirm -" from
  // the confirmation handler.
  void OAuth2ProfileSubmit(ResponseWriter& w, const Request& r) override {
    w.Write("profile " + r.PostFormValue("profile").value_or("-"));
  }
  void OAuth2Confirm(ResponseWriter& w, const Request& r) override {
    w.Write("confirm " + r.PostFormValue("confirm").value_or("-"));
  }
};

// Starts from the defaults and changes just the base URL and, if a directory is given, the asset
// path; an empty assetsDir leaves the default asset path in place. Both results are dereferenced
// unchecked, so callers must pass a URL that parses and a directory that can be opened.
config::Config Config(std::string_view baseURL, std::string assetsDir = "") {
  config::Config c = config::Default();
  c.HTTP.BaseURL = *config::types::NewURL(baseURL);
  if (!assetsDir.empty()) c.HTTP.AssetPath = *config::types::NewFS(assetsDir);
  return c;
}

// Sends one request through the handler and returns what it wrote. The target is in raw, still
// percent-encoded form, and ParseTarget fills in the request's parts from it. A target that does
// not parse is recorded as a test failure, but the request is still served. The response is read
// as soon as ServeHTTP returns, so the handler has to finish its answer within that call.
BufferedResponse Do(httpserver::Handler& h, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(httpserver::ParseTarget(r.target, r)) << r.target;
  for (auto& [k, v] : headers) r.header.Add(k, v);
  BufferedResponse w;
  h.ServeHTTP(w, r);
  return w;
}

// True only if all four headers have exactly these values. A false result therefore means that the
// set is incomplete, not that none of the headers is present.
bool HasSecurity(const BufferedResponse& w) {
  return w.Headers().Get("X-Frame-Options") == "DENY" && w.Headers().Get("Referrer-Policy") == "no-referrer" &&
         w.Headers().Get("Content-Security-Policy") == "frame-ancestors 'none'" &&
         w.Headers().Get("X-Content-Type-Options") == "nosniff";
}
// Needs all three headers, so a handler that replaces Cache-Control alone already makes this
// false.
bool HasNoCache(const BufferedResponse& w) {
  return w.Headers().Get("Cache-Control") == "no-cache, no-store, must-revalidate" &&
         w.Headers().Get("Pragma") == "no-cache" && w.Headers().Get("Expires") == "0";
}

// Uses two routers because the base path changes what a wrong method gets. Under "/vpn/" a
// catch-all for any method picks up POST /vpn/oauth2/start and answers 404. Without a base path
// the catch-all covers GET and HEAD only, so the same POST gets 405 with an Allow header. For PUT
// on profile-submit, Allow joins POST from the route itself with GET and HEAD from the catch-all.
TEST(Router, RouteTable) {
  auto withBase = New(Config("https://vpn.example.com/vpn/"), std::make_shared<FakeOAuth2>());
  auto noBase = New(Config("https://vpn.example.com"), std::make_shared<FakeOAuth2>());
  struct Case {
    // Borrowed from the two shared pointers above, which must outlive the table.
    httpserver::Handler* router;
    std::string method, target;
    int status;
    std::string body;  // prefix of the body, "" = any
    bool security, noCache;
    // Rows that leave these out still check them: the empty default requires that the response has
    // no Location or Allow value.
    std::string location = "", allow = "";
  } cases[] = {
      {withBase.get(), "GET", "/vpn/ready", 200, "OK", false, false},
      {withBase.get(), "HEAD", "/vpn/ready", 200, "OK", false, false},
      {withBase.get(), "GET", "/ready", 404, "404 page not found", false, false},
      {withBase.get(), "POST", "/vpn/anything", 404, "404 page not found", false, false},
      {withBase.get(), "POST", "/vpn/oauth2/start", 404, "", false, false},  // "/" takes any method
      {withBase.get(), "GET", "/vpn/", 404, "", true, true},
      {withBase.get(), "GET", "/vpn/unknown/page", 404, "", true, true},
      {withBase.get(), "GET", "/vpn", 301, "", false, false, "/vpn/"},
      {withBase.get(), "GET", "/vpn/assets?x=1", 301, "", false, false, "/vpn/assets/?x=1"},
      {withBase.get(), "GET", "/vpn/oauth2/start?state=abc", 200, "start", true, true},
      {withBase.get(), "GET", "/vpn/oauth2/callback", 200, "callback", true, true},
      {withBase.get(), "POST", "/vpn/oauth2/profile-submit", 200, "profile -", true, true},
      {withBase.get(), "POST", "/vpn/oauth2/confirm", 200, "confirm -", true, true},
      {withBase.get(), "GET", "/vpn/assets/style.css", 200, "", true, false},
      {withBase.get(), "GET", "/vpn/./assets/../ready", 301, "", false, false, "/vpn/ready"},
      {noBase.get(), "POST", "/oauth2/start", 405, "Method Not Allowed", false, false, "", "GET, HEAD"},
      {noBase.get(), "GET", "/oauth2/profile-submit", 404, "", true, true},  // "GET /" covers it
      {noBase.get(), "PUT", "/oauth2/profile-submit", 405, "", false, false, "", "GET, HEAD, POST"},
      {noBase.get(), "GET", "/ready", 200, "OK", false, false},
      {noBase.get(), "GET", "/", 404, "", true, true},
      {noBase.get(), "DELETE", "/", 405, "", false, false, "", "GET, HEAD"},
      {noBase.get(), "GET", "/assets/i18n/", 404, "", true, false},
      {noBase.get(), "GET", "/assets/i18n", 404, "", true, false},
      {noBase.get(), "GET", "/assets/", 404, "", true, false},
      {noBase.get(), "GET", "/assets/nope.css", 404, "", true, false},
      {noBase.get(), "GET", "/assets/%2e%2e/%2e%2e/etc/passwd", 301, "", false, false, "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = Do(*c.router, c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.body.empty()) {
      // Compares a prefix, so rows can omit the trailing newline of an error text. The HEAD row
      // expects "OK" as well: the buffered response keeps the body that was written for a HEAD
      // request.
      EXPECT_TRUE(w.Body().starts_with(c.body)) << w.Body();
    }
    EXPECT_EQ(HasSecurity(w), c.security);
    EXPECT_EQ(HasNoCache(w), c.noCache);
    EXPECT_EQ(w.Headers().Get("Location"), c.location);
    EXPECT_EQ(w.Headers().Get("Allow"), c.allow);
  }
}

// The back-channel logout route reaches its handler for every method (it
// answers 405 itself), under the base path, and exists only with a handler.
TEST(Router, BackchannelLogoutRoute) {
  // Records what reaches the handler. The entries hold the full path with "/vpn" still in front,
  // so the router passes the path on without removing the base. The handler captures this vector
  // by reference, so it has to outlive the calls.
  std::vector<std::string> seen;
  auto logout = httpserver::MakeHandler([&](ResponseWriter& w, const Request& r) {
    seen.push_back(r.method + " " + r.path);
    w.WriteHeader(r.method == "POST" ? 200 : 405);
  });
  // The empty braces stand for no readiness checks and are there to reach the fourth parameter.
  auto router = New(Config("https://vpn.example.com/vpn/"), std::make_shared<FakeOAuth2>(), {}, logout);
  auto post = Do(*router, "POST", "/vpn/oauth2/backchannel-logout");
  EXPECT_EQ(post.Status(), 200);
  EXPECT_TRUE(HasSecurity(post));
  EXPECT_FALSE(HasNoCache(post));  // the handler sets its own Cache-Control
  EXPECT_EQ(Do(*router, "GET", "/vpn/oauth2/backchannel-logout").Status(), 405);
  // Outside the base path the request must not reach the handler; the list compared below has no
  // entry for it.
  EXPECT_EQ(Do(*router, "POST", "/oauth2/backchannel-logout").Status(), 404);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"POST /vpn/oauth2/backchannel-logout", "GET /vpn/oauth2/backchannel-logout"}));
  // MayBlock is asked directly, without Do, and a method and a decoded path are enough for it to
  // find the route. The expected true means this handler may not run on an I/O thread.
  Request probe;
  probe.method = "POST";
  probe.path = "/vpn/oauth2/backchannel-logout";
  EXPECT_TRUE(router->MayBlock(probe));

  auto without = New(Config("https://vpn.example.com/vpn/"), std::make_shared<FakeOAuth2>());
  // With no handler given the path is an ordinary unknown one, and the catch-all under the base
  // answers 404 rather than 405.
  EXPECT_EQ(Do(*without, "POST", "/vpn/oauth2/backchannel-logout").Status(), 404);
}

// The path-cleaning and trailing-slash redirects only ever point at this
// origin: a browser resolving the Location against the page's URL must land
// on the same host, whatever the decoded path held.
TEST(Router, RedirectsNeverLeaveTheOrigin) {
  auto router = New(Config("https://vpn.example.com"), std::make_shared<FakeOAuth2>());
  // The expected values follow from an order: decode the path, clean it, then encode it again. For
  // example "/./%2F%5Cevil.example" decodes to "/.//\evil.example", is cleaned to "/\evil.example"
  // and goes out as "/%5Cevil.example". Cleaning before decoding would miss the slash hidden in
  // %2F. Encoding again also keeps a decoded "?" or "#" inside the path, while the real query
  // "?q=1" is appended unchanged.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/./%5Cevil.example/x", "/%5Cevil.example/x"},
      {"/./%09/evil.example", "/%09/evil.example"},
      {"//evil.example/x", "/evil.example/x"},
      {"/.//evil.example", "/evil.example"},
      {"/%2F%2Fevil.example/./", "/evil.example/"},
      {"/./%2F%5Cevil.example", "/%5Cevil.example"},
      {"/a/../%0D%0ASet-Cookie:x", "/%0D%0ASet-Cookie:x"},
      {"/./a%3Fb%23c?q=1", "/a%3Fb%23c?q=1"},
      {"/./%E2%80%AE", "/%E2%80%AE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Do(*router, "GET", c.target);
    // Stops here on any other status, since the checks below need a Location to look at.
    ASSERT_EQ(w.Status(), 301);
    std::string location = w.Headers().Get("Location");
    EXPECT_EQ(location, c.location);
    // What a browser does with it: rooted, not scheme- or host-relative, no
    // byte that it would drop or turn into a slash.
    ASSERT_TRUE(location.starts_with('/'));
    // Index 1 is valid because the assertion above proved at least one character; for a bare "/"
    // it reads the string's terminating null, which is not a slash.
    EXPECT_NE(location[1], '/');
    EXPECT_EQ(location.find_first_of("\\\t\r\n "), std::string::npos);
  }
}

// Checks the order inside a route: the router puts its headers in place first and then calls the
// handler, so the handler can see them and has the last word. If the router set them afterwards,
// "private" would be overwritten.
TEST(Router, SecurityHeadersReplaceEarlierValues) {
  class Sets : public OAuth2Handlers {
    void OAuth2Start(ResponseWriter& w, const Request&) override {
      // What the handler sees was set before it ran; its own choices stay.
      EXPECT_EQ(w.header().Values("X-Frame-Options").size(), 1u);
      // Set replaces the router's no-cache value instead of adding a second one, so the response
      // ends up with "private".
      w.header().Set("Cache-Control", "private");
    }
    void OAuth2Callback(ResponseWriter&, const Request&) override {}
    void OAuth2ProfileSubmit(ResponseWriter&, const Request&) override {}
    void OAuth2Confirm(ResponseWriter&, const Request&) override {}
  };
  auto router = New(Config("http://localhost:9000"), std::make_shared<Sets>());
  auto w = Do(*router, "GET", "/oauth2/start");
  EXPECT_EQ(w.Headers().Get("Cache-Control"), "private");
  // The request comes from a lambda that is called on the spot. A login route counts as possibly
  // blocking, so it must not be run on an I/O thread.
  EXPECT_TRUE(router->MayBlock([] {
    Request r;
    r.method = "GET";
    r.path = "/oauth2/start";
    return r;
  }()));
}

// The check runs again for each probe and its result is not kept: flipping the captured flag turns
// the same router's answer from 503 into 200.
TEST(Router, Readiness) {
  bool ready = false;
  auto router = New(Config("http://localhost/"), std::make_shared<FakeOAuth2>(),
                    {[&] { return ready; },
                     [] {
                       // Being called at all fails the test, whatever the probe answers.
                       ADD_FAILURE() << "only the first check counts";
                       return false;
                     }});
  auto w = Do(*router, "GET", "/ready");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "OpenVPN management connection is not ready\n");
  ready = true;
  w = Do(*router, "GET", "/ready");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "OK");
}

// Gives each test its own empty directory to use as the operator's asset tree, and removes it
// afterwards even if the test failed.
class AssetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place and returns a
    // pointer to this same buffer. The assignment to dir_ copies the name before the array goes
    // out of scope.
    char tmpl[] = "/tmp/assets_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Gives back the permissions that one test takes from locked.css. In tests without that file
    // chmod fails, and its result is ignored.
    chmod((dir_ + "/locked.css").c_str(), 0644);
    std::filesystem::remove_all(dir_);
    // Needs its own call because remove_all deletes a symbolic link without following it. Where
    // the directory was not created, the call does nothing.
    std::filesystem::remove_all(dir_ + ".outside");
  }
  // Creates missing parent directories, so a name such as "i18n/xx.json" works, and replaces the
  // content of an existing file. The temporary stream is closed at the end of the statement, so
  // the data is written out before a following request reads it.
  void Write(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << data;
  }
  std::string dir_;
};

TEST_F(AssetDir, OperatorFilesOverlayBuiltinOnes) {
  auto builtin = New(Config("http://localhost/"), nullptr);
  auto w = Do(*builtin, "GET", "/assets/style.css");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), *assets::FindPublic("style.css"));
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/css; charset=utf-8");

  Write("style.css", "body{}");
  Write("i18n/xx.json", "{}");
  Write("logo.png", "png");
  // This base URL has no trailing slash, yet the routes lie under "/sso/" just as they would with
  // one.
  auto router = New(Config("http://localhost/sso", dir_), nullptr);
  struct Case {
    std::string target;
    int status;
    std::string body, type;
  } cases[] = {
      {"/sso/assets/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/sso/assets/i18n.js", 200, std::string(*assets::FindPublic("i18n.js")), "text/javascript; charset=utf-8"},
      {"/sso/assets/i18n/de.json", 200, std::string(*assets::FindPublic("i18n/de.json")), "application/json"},
      {"/sso/assets/i18n/xx.json", 200, "{}", "application/json"},
      {"/sso/assets/favicon.svg", 200, std::string(*assets::FindPublic("favicon.svg")), "image/svg+xml"},
      {"/sso/assets/logo.png", 200, "png", "image/png"},
      {"/sso/assets/i18n/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do(*router, "GET", c.target);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.Body(), c.body);
    EXPECT_EQ(r.Headers().Get("Content-Type"), c.type);
  }
  // Changes on disk are served at once.
  Write("style.css", "main{}");
  EXPECT_EQ(Do(*router, "GET", "/sso/assets/style.css").Body(), "main{}");
}

// Files from the operator's directory are read on the handler pool (a large
// file or a slow disk must not stall an I/O thread); built-in files from
// memory are answered on the I/O thread.
// Only the routes that wait on the provider or the management interface
// take the share of handler threads kept for them.
TEST(Router, OnlyLoginCompletionWaitsOnPeers) {
  auto router = New(Config("https://vpn.example.com/vpn/"), std::make_shared<FakeOAuth2>());
  // Goes through ParseTarget so that the query is split off; the route has to be found from the
  // path alone, as for the callback with its code and state.
  auto request = [](std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    EXPECT_TRUE(httpserver::ParseTarget(r.target, r));
    return r;
  };
  EXPECT_TRUE(router->WaitsOnPeers(request("GET", "/vpn/oauth2/callback?code=c&state=s")));
  // HEAD is served by the GET route and must be classed the same way.
  EXPECT_TRUE(router->WaitsOnPeers(request("HEAD", "/vpn/oauth2/callback")));
  EXPECT_TRUE(router->WaitsOnPeers(request("POST", "/vpn/oauth2/profile-submit")));
  // The start route is not counted even though it is a login route, and the last target ends at
  // the catch-all.
  for (std::string target : {"/vpn/oauth2/start?state=s", "/vpn/ready", "/vpn/assets/style.css", "/vpn/other"}) {
    EXPECT_FALSE(router->WaitsOnPeers(request("GET", target))) << target;
  }
}

TEST_F(AssetDir, OnlyFilesFromDiskMayBlock) {
  Write("style.css", "body{}");
  auto withDir = New(Config("http://localhost/", dir_), nullptr);
  auto builtin = New(Config("http://localhost/"), nullptr);
  auto request = [](std::string target) {
    Request r;
    r.method = "GET";
    r.target = std::move(target);
    EXPECT_TRUE(httpserver::ParseTarget(r.target, r));
    return r;
  };
  EXPECT_TRUE(withDir->MayBlock(request("/assets/style.css")));
  // This file is not in the directory, but the answer is still true: the directory has to be
  // searched on disk before the built-in copy can be used.
  EXPECT_TRUE(withDir->MayBlock(request("/assets/i18n.js")));
  EXPECT_FALSE(builtin->MayBlock(request("/assets/style.css")));
  EXPECT_FALSE(builtin->MayBlock(request("/ready")));
}

// Compares two ways to the same built-in file, from a router with a memory tree and from one whose
// operator directory is empty.
TEST_F(AssetDir, MemoryTreeServesItsOwnFilesAndTheSameValidatorsAsTheTree) {
  // A tree held in memory that replaces one built-in file: only the files it
  // leaves unchanged may come from the built-in set.
  static const std::vector<types::MemoryFile> files = {{"style.css", "main{}"}};
  config::Config c = Config("http://localhost/");
  c.HTTP.AssetPath = types::FS(types::NewMemoryFileSystem(files), "");
  auto memory = New(c, nullptr);
  EXPECT_EQ(Do(*memory, "GET", "/assets/style.css").Body(), "main{}");

  // The built-in files answered from memory carry what the tree would give.
  auto viaTree = New(Config("http://localhost/", dir_), nullptr);  // empty: all from the built-in set
  for (const char* target : {"/assets/i18n.js", "/assets/i18n/uk.json"}) {
    SCOPED_TRACE(target);
    auto a = Do(*memory, "GET", target), b = Do(*viaTree, "GET", target);
    EXPECT_EQ(a.Status(), 200);
    EXPECT_EQ(a.Body(), b.Body());
    // Compares the complete header lists, so a difference in any field fails, not just one in ETag
    // or Last-Modified.
    EXPECT_EQ(a.Headers().Fields(), b.Headers().Fields());
  }
  EXPECT_EQ(Do(*memory, "GET", "/assets/i18n/").Status(), 404);
}

// Places a link inside the tree that points to a file outside it. The request must neither succeed
// nor reveal the file's content; the exact status is left open.
TEST_F(AssetDir, OpeningStaysInsideTheDirectory) {
  std::filesystem::create_directories(dir_ + ".outside");
  std::ofstream(dir_ + ".outside/secret.txt") << "secret";
  std::filesystem::create_symlink(dir_ + ".outside/secret.txt", dir_ + "/link.txt");
  Write("locked.css", "x");
  chmod((dir_ + "/locked.css").c_str(), 0);
  auto router = New(Config("http://localhost/", dir_), nullptr);
  auto w = Do(*router, "GET", "/assets/link.txt");
  EXPECT_NE(w.Status(), 200);
  EXPECT_EQ(w.Body().find("secret"), std::string::npos);
  // Root can read a file whatever its permission bits say, so the 403 can be expected only for
  // other users.
  if (geteuid() != 0) {
    // Unreadable in the operator's tree: no fall-back to the built-in set.
    EXPECT_EQ(Do(*router, "GET", "/assets/locked.css").Status(), 403);
  }
}

TEST(Overlay, FallsBackOnlyWhenMissingAndHidesDirectories) {
  class Broken : public types::FileSystem {
   public:
    Result<std::unique_ptr<types::File>> Open(std::string_view name) const override {
      if (name == "style.css") return Fail("open {}: input/output error", name);
      // Carries the not-exist error as an argument, which is what lets the overlay go on to the
      // built-in set for i18n.js.
      return Fail("open {}: {}", name, types::ErrNotExist());
    }
  };
  overlayFS fs(std::make_shared<Broken>(), BuiltinFS());
  auto broken = fs.Open("style.css");
  EXPECT_THAT(broken, HasErrorText("open style.css: input/output error"));
  EXPECT_TRUE(fs.Open("i18n.js"));
  // The built-in set holds files below "i18n", but the directory itself is reported with the same
  // error and text as a missing file.
  auto dir = fs.Open("i18n");
  EXPECT_THAT(dir, ErrorIs(types::ErrNotExist()));
  EXPECT_THAT(dir, HasErrorText("open i18n: " + types::ErrNotExist().Text()));
}

// Expected ranges are computed from the current size of style.css, so editing the stylesheet does
// not break the table. The first, plain request supplies the ETag that later rows send back.
TEST(StaticFiles, ConditionalAndRangeRequests) {
  auto router = New(Config("http://localhost/"), nullptr);
  std::string css(*assets::FindPublic("style.css"));
  auto full = Do(*router, "GET", "/assets/style.css");
  std::string etag = full.Headers().Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(full.Headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.Headers().Get("Content-Length"), std::to_string(css.size()));
  size_t n = css.size();

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"if-none-match", {{"If-None-Match", etag}}, 304, "", ""},
      {"if-none-match weak", {{"If-None-Match", "W/" + etag}}, 304, "", ""},
      {"if-none-match other", {{"If-None-Match", "\"other\""}}, 200, css, ""},
      {"if-match fails", {{"If-Match", "\"other\""}}, 412, "412 Precondition Failed\n", ""},
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, css.substr(0, 10), fmt::format("bytes 0-9/{}", n)},
      {"suffix", {{"Range", "bytes=-5"}}, 206, css.substr(n - 5), fmt::format("bytes {}-{}/{}", n - 5, n - 1, n)},
      {"open end",
       {{"Range", fmt::format("bytes={}-", n - 3)}},
       206,
       css.substr(n - 3),
       fmt::format("bytes {}-{}/{}", n - 3, n - 1, n)},
      {"end clamped",
       {{"Range", fmt::format("bytes=1-{}", n + 100)}},
       206,
       css.substr(1),
       fmt::format("bytes 1-{}/{}", n - 1, n)},
      {"unsatisfiable", {{"Range", fmt::format("bytes={}-", n)}}, 416, "", fmt::format("bytes */{}", n)},
      {"malformed ignored", {{"Range", "bytes=x-y"}}, 200, css, ""},
      {"other unit ignored", {{"Range", "lines=1-2"}}, 200, css, ""},
      {"if-range matches",
       {{"Range", "bytes=0-0"}, {"If-Range", etag}},
       206,
       css.substr(0, 1),
       fmt::format("bytes 0-0/{}", n)},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, css, ""},
      {"overlapping ranges", {{"Range", "bytes=0-,0-,0-"}}, 200, css, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Do(*router, "GET", "/assets/style.css", c.headers);
    EXPECT_EQ(w.Status(), c.status);
    // The empty body in the 416 row is a placeholder, not an expectation.
    if (c.status != 416) {
      EXPECT_EQ(w.Body(), c.body);
    }
    EXPECT_EQ(w.Headers().Get("Content-Range"), c.contentRange);
  }

  // Two separate ranges come back as one multipart body. The part header, a blank line and the
  // bytes must follow each other directly; substr(4, 2) is the inclusive range 4-5.
  auto multi = Do(*router, "GET", "/assets/style.css", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.Status(), 206);
  EXPECT_TRUE(multi.Headers().Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.Body().find(fmt::format("Content-Range: bytes 4-5/{}\r\n\r\n{}", n, css.substr(4, 2))),
            std::string::npos);
}

TEST_F(AssetDir, ValidatorsForOperatorFiles) {
  Write("a.txt", "hello");
  auto router = New(Config("http://localhost/", dir_), nullptr);
  auto w = Do(*router, "GET", "/assets/a.txt");
  std::string lm = w.Headers().Get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  std::string etag = w.Headers().Get("ETag");
  // A leading quote rules out the weak form "W/", which could not satisfy the If-Match row below
  // because that header needs a strong comparison.
  ASSERT_TRUE(etag.starts_with('"')) << etag;
  // "*" stands for any existing version: it makes If-None-Match answer 304 and lets If-Match pass.
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      {"If-None-Match", "*", 304}, {"If-None-Match", etag, 304}, {"If-None-Match", "\"other\"", 200},
      {"If-Match", "*", 200},      {"If-Match", etag, 200},      {"If-Match", "\"other\"", 412},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do(*router, "GET", "/assets/a.txt", {{c.header, c.value}}).Status(), c.status) << c.header << c.value;
  }
  // A changed file gets a new validator.
  Write("a.txt", "hello, longer");
  EXPECT_NE(Do(*router, "GET", "/assets/a.txt").Headers().Get("ETag"), etag);
  EXPECT_EQ(Do(*router, "GET", "/assets/a.txt", {{"If-Modified-Since", lm}}).Status(), 304);
  // The file was written long after this date, so it counts as modified and is sent in full; for
  // the same reason If-Unmodified-Since fails with 412 below.
  EXPECT_EQ(Do(*router, "GET", "/assets/a.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).Status(),
            200);
  EXPECT_EQ(Do(*router, "GET", "/assets/a.txt", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).Status(),
            412);
}

TEST(Assets, EveryTranslationTableHasExactlyThePageTexts) {
  // The English texts are themselves the lookup keys. Changing one means changing it here and in
  // all the tables listed below.
  const std::set<std::string> keys = {
      "Access denied", "Access granted", "Error ID", "Please contact your administrator.",
      "You can close this window now.", "Select Profile", "Please select your client configuration profile.",
      // the login confirmation and the invalid login link
      "Confirm the VPN login", "Continue only if you started this VPN connection yourself.", "Certificate common name",
      "VPN client address", "Requested at", "Continue",
      "This login link is no longer valid. Start the VPN connection again."};
  // The list is written out by hand, so a new language is checked only once it is added here.
  for (const char* lang : {"de", "fr", "hy", "ja", "nl", "ru", "uk"}) {
    SCOPED_TRACE(lang);
    auto table = assets::FindPublic(fmt::format("i18n/{}.json", lang));
    ASSERT_TRUE(table);
    boost::system::error_code ec;
    auto doc = boost::json::parse(*table, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::set<std::string> got;
    for (const auto& [k, v] : doc.as_object()) {
      got.emplace(k);
      // An empty translation fails, since it would show up as a blank text.
      EXPECT_TRUE(v.is_string() && !v.as_string().empty()) << k;
    }
    // Compares whole sets, so a leftover key fails just as a missing one does.
    EXPECT_EQ(got, keys);
  }
}

TEST(Request, FormAndQueryValues) {
  Request r;
  r.method = "POST";
  // Parsing succeeds despite the bad escape in "%zz"; just that one value then reads as absent.
  // For the repeated "a" the first value wins, and both "%20" and "+" become a space.
  ASSERT_TRUE(httpserver::ParseTarget("/p?a=1&b=x%20y+z&a=2&bad=%zz", r));
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("b"), "x y z");
  EXPECT_EQ(r.QueryValue("bad"), std::nullopt);
  EXPECT_EQ(r.QueryValue("missing"), std::nullopt);
  r.body = "token=t%2B1&profile=Full+tunnel";
  EXPECT_EQ(r.PostFormValue("profile"), std::nullopt);  // no form content type
  // The lower-case name and the charset parameter must not matter: the header is found and the
  // body is accepted as a form.
  r.header.Set("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.PostFormValue("profile"), "Full tunnel");
  // An escaped "%2B" stays a plus sign, while the bare "+" in the profile above turned into a
  // space, so plus signs have to be replaced before the escapes are decoded.
  EXPECT_EQ(r.PostFormValue("token"), "t+1");
}

}  // namespace
}  // namespace lantora::httphandler
