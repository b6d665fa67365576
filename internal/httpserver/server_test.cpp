#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/httpserver/head_budget.h"
#include "test/support/matchers/matchers.h"

namespace lantora::httpserver {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

using namespace std::chrono_literals;
namespace log = platform::log;

// ---- fixtures --------------------------------------------------------------

// A one-shot event between threads, waited for with a deadline.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until the log holds `needle` (true) or `timeout` passes. The log has
// no notification, so this looks again every few milliseconds.
bool WaitForLog(const log::StringSink& sink, std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sink.Text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Writes a self-signed EC certificate for CN=<cn> and its key as PEM files.
void WriteCertificate(const std::string& certFile, const std::string& keyFile, const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = fopen(certFile.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::string headers;
  std::string subject;  // of the server certificate
  CURLcode code = CURLE_OK;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Fetch(const std::string& url, long httpVersion = CURL_HTTP_VERSION_1_1, const std::string& method = "GET") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr && info->num_of_certs > 0) {
    for (curl_slist* s = info->certinfo[0]; s != nullptr; s = s->next) {
      std::string_view line = s->data;
      if (line.starts_with("Subject:")) r.subject = line.substr(8);
    }
  }
  curl_easy_cleanup(c);
  return r;
}

int Connect(const std::string& addr, int rcvbuf = 0) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `timeout` passes; returns what arrived and
// whether the peer closed.
std::pair<std::string, bool> ReadUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {out, false};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `needle` arrived (true) or `timeout` passed.
bool ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A listener running on its own thread for the duration of a test.
class Running {
 public:
  Running(std::string name, std::shared_ptr<Handler> handler, HTTPSection http, Options options = {},
          std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>())
      : sink_(std::move(sink)) {
    // Tests listen on a free loopback port unless they name one.
    if (http.Listen == HTTPSection{}.Listen) http.Listen = "127.0.0.1:0";
    server_ = NewHTTPServer(std::move(name), log::Logger(log::Format::Console, log::Level::Debug, sink_),
                            std::move(handler), http, options);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] { result_ = server_->Listen(ctx); });
    addr_ = server_->WaitAddr(5s);
  }
  ~Running() { (void)Stop(); }  // tests that care call Stop themselves
  Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& addr() const { return addr_; }
  Server& server() { return *server_; }
  std::string Log() const { return sink_->Text(); }
  const log::StringSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<log::StringSink> sink_;
  std::unique_ptr<Server> server_;
  CancelFunc cancel_;
  std::jthread thread_;
  Status result_;
  std::string addr_;
};

std::shared_ptr<Handler> Echo() {
  return MakeHandler([](ResponseWriter& w, const Request& r) {
    w.header().Set("Content-Type", "text/plain");
    w.header().Set("X-Proto", std::to_string(r.protoMajor));
    w.Write(r.method + " " + r.path + "?" + r.rawQuery + " " + r.body);
  });
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/httpserver_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- plain HTTP ------------------------------------------------------------

TEST(Server, ServesPlainHTTPWithKeepAliveAndHead) {
  Running srv("server", Echo(), {});
  ASSERT_FALSE(srv.addr().empty());
  Reply r = Fetch("http://" + srv.addr() + "/a%20b?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /a b?x=1 ");
  EXPECT_NE(r.headers.find("Date: "), std::string::npos);

  // Two requests on one connection, then a HEAD that keeps the length.
  int fd = Connect(srv.addr());
  SendAll(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\nHEAD /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 3s);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_NE(text.find("GET /one? "), std::string::npos);
  auto second = text.find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(text.find("Content-Length: 11", second), std::string::npos);  // "HEAD /two? "
  EXPECT_EQ(text.find("HEAD /two?", second), std::string::npos);          // but no body

  // A client that waits for "100 Continue" before sending its body.
  fd = Connect(srv.addr());
  SendAll(fd, "POST /form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(ReadUntil(fd, "HTTP/1.1 100 Continue\r\n\r\n", 3s));
  SendAll(fd, "data");
  EXPECT_TRUE(ReadUntil(fd, "POST /form? data", 3s));
  // A chunked body arriving in pieces on the same connection.
  SendAll(fd, "POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  // A gap between the pieces so that they arrive in separate reads: the
  // passing of time is what this step is about.
  std::this_thread::sleep_for(50ms);
  SendAll(fd, "2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(ReadUntil(fd, "POST /chunks? abcde", 3s));
  close(fd);
  EXPECT_TRUE(srv.Stop());
  EXPECT_NE(srv.Log().find("start HTTP server listener on 127.0.0.1:"), std::string::npos) << srv.Log();
  EXPECT_NE(srv.Log().find("http server listener successfully terminated"), std::string::npos);
}

TEST(Server, RejectsBadRequests) {
  Options opts;
  opts.maxHeaderBytes = 4096;
  opts.maxBodyBytes = 1024;
  Running srv("server", Echo(), {}, opts);
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    int fd = Connect(srv.addr());
    SendAll(fd, c.request);
    auto [text, closed] = ReadUntilClose(fd, 3s);
    close(fd);
    EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text.substr(0, 40);
    EXPECT_TRUE(closed) << c.name;
  }
  // The server is still fine.
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/").status, 200);
}

// A body whose framing is in doubt is refused with 400 and the connection
// closed: read as "no body", it would be taken for the next request (the
// smuggled one below), and a proxy in front that frames it otherwise would
// hand that request's answer to the next of its users.
TEST(Server, RefusesAmbiguousBodyFramingWithoutReadingTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> served;
  auto h = MakeHandler(
      [&](ResponseWriter& w, const Request& r) {
        {
          std::lock_guard lock(mu);
          served.push_back(r.path);
        }
        w.Write(r.path + " " + r.body);
      },
      false);
  Options opts;
  opts.readHeaderTimeout = opts.readTimeout = 20s;
  Running srv("server", h, {}, opts);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each head is followed by a body that holds a whole request.
  auto post = [&](std::string_view fields, std::string_view version = "HTTP/1.1") {
    return "POST /post " + std::string(version) + "\r\nHost: x\r\n" + std::string(fields) + "\r\n" + smuggled;
  };
  auto te = [&](std::string_view value) { return post("Transfer-Encoding: " + std::string(value) + "\r\n"); };
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"xchunked", te("xchunked")},
      {"chunked then identity", te("chunked, identity")},
      {"identity", te("identity")},
      {"gzip", te("gzip")},
      {"chunked twice in one field", te("chunked, chunked")},
      {"gzip then chunked", te("gzip, chunked")},
      {"chunked with a parameter", te("chunked;q=1")},
      {"quoted", te("\"chunked\"")},
      {"empty list element first", te(",chunked")},
      {"empty list element last", te("chunked,")},
      {"empty value", te("")},
      {"vertical tab", te("\x0b"
                          "chunked")},
      {"chunked x", te("chunked x")},
      {"obs-fold before the value", post("Transfer-Encoding:\r\n chunked\r\n")},
      {"obs-fold after the value", post("Transfer-Encoding: chunked\r\n \t, identity\r\n")},
      {"obs-fold in another field", post("X-Folded: a\r\n b\r\n" + length)},
      {"space before the colon", post("Transfer-Encoding : chunked\r\n")},
      {"two fields, chunked first", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")},
      {"two fields, chunked last", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")},
      {"two chunked fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")},
      {"chunked and a length", post("Transfer-Encoding: chunked\r\n" + length)},
      {"a length and chunked", post(length + "Transfer-Encoding: chunked\r\n")},
      {"gzip and a length", post("Transfer-Encoding: gzip\r\n" + length)},
      {"a length and gzip", post(length + "Transfer-Encoding: gzip\r\n")},
      {"two lengths that differ", post("Content-Length: 0\r\n" + length)},
      {"a list of lengths that differ", post("Content-Length: 0, " + std::to_string(smuggled.size()) + "\r\n")},
      {"signed length", post("Content-Length: +0\r\n")},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "HTTP/1.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(srv.addr());
    SendAll(fd, c.request);
    auto [text, closed] = ReadUntilClose(fd, 10s);
    close(fd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400")) << text.substr(0, 40);
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << text;
    EXPECT_TRUE(closed);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(served.empty()) << served.size() << " served, first " << served.front();
  }
  // What stays allowed: one field of exactly "chunked" in any case and with
  // white space around it, and one length (repeated with the same value);
  // the request after the body is then the next one.
  for (std::string fields :
       {"Transfer-Encoding: chunked\r\n", "transfer-encoding:\t CHUNKED \r\n", "Transfer-Encoding: Chunked\r\n"}) {
    SCOPED_TRACE(fields);
    int fd = Connect(srv.addr());
    SendAll(fd, "POST /post HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled);
    EXPECT_TRUE(ReadUntil(fd, "/smuggled ", 5s));
    close(fd);
  }
  int fd = Connect(srv.addr());
  SendAll(fd, "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc" + smuggled);
  EXPECT_TRUE(ReadUntil(fd, "/smuggled ", 5s));
  close(fd);
  std::lock_guard lock(mu);
  EXPECT_EQ(served, (std::vector<std::string>{"/post", "/smuggled", "/post", "/smuggled", "/post", "/smuggled", "/post",
                                              "/smuggled"}));
}

// Requests built to cost the server memory or time are refused as soon as
// they cross a limit, long before the time-outs (3 s by default; 20 s here).
TEST(Server, RefusesOversizedChunkLinesTrailersAndFieldFloodsAtOnce) {
  Options opts;
  opts.readHeaderTimeout = opts.readTimeout = 20s;
  opts.maxHeaderBytes = 64 << 10;
  Running srv("server", Echo(), {}, opts);
  const std::string chunked = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      // An endless extension on a chunk-size line.
      {"chunk extension", chunked + "3;ext=" + std::string(1 << 20, 'a'), "HTTP/1.1 400"},
      {"chunk extension after data", chunked + "3\r\nabc\r\n1;" + std::string(8192, 'e'), "HTTP/1.1 400"},
      // Trailers count against the head's limit.
      {"trailers", chunked + "3\r\nabc\r\n0\r\n" + std::string(100 << 10, 't'), "HTTP/1.1 400"},
      {"many trailer fields",
       chunked + "0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 200; ++i) t += "T" + std::to_string(i) + ": v\r\n";
             return t + "\r\n";
           }(),
       "HTTP/1.1 431"},
      // Many empty fields: small in bytes, costly as entries.
      {"field flood",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string f;
             for (int i = 0; i < 5000; ++i) f += "a:\r\n";
             return f + "\r\n";
           }(),
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(srv.addr());
    SendAll(fd, c.request);  // the server may stop reading half way
    // Closed within half the time-outs: refused at the limit, not timed out.
    auto [text, closed] = ReadUntilClose(fd, 10s);
    close(fd);
    EXPECT_TRUE(text.starts_with(c.want)) << text.substr(0, 40);
    EXPECT_TRUE(closed);
  }
  // Within the limits: a chunk extension and a trailer are accepted (and the
  // trailer does not turn into a header field).
  int fd = Connect(srv.addr());
  SendAll(fd, chunked + "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_TRUE(ReadUntil(fd, "POST /up? abc", 5s));
  close(fd);
  auto headers =
      MakeHandler([](ResponseWriter& w, const Request& r) { w.Write(r.header.Has("X-Trailer") ? "y" : "n"); });
  Running trailers("server", headers, {});
  fd = Connect(trailers.addr());
  SendAll(fd, chunked + "0\r\nX-Trailer: t\r\nConnection: close\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 5s);
  close(fd);
  EXPECT_TRUE(text.ends_with("\r\n\r\nn")) << text;
}

TEST(HeadBudget, ChargesOnlyBeyondTheUncountedPartAndGivesBack) {
  HeadBudget budget(100 << 10);
  {
    HeadCharge a(budget), b(budget);
    EXPECT_TRUE(a.Hold(kUncountedHeadBytes));  // an ordinary head costs nothing
    EXPECT_EQ(budget.Used(), 0u);
    EXPECT_TRUE(a.Hold(kUncountedHeadBytes + (60 << 10)));
    EXPECT_FALSE(b.Hold(kUncountedHeadBytes + (50 << 10)));  // 110 KiB in all
    EXPECT_EQ(budget.Used(), size_t{60 << 10});              // b holds nothing
    EXPECT_TRUE(b.Hold(kUncountedHeadBytes + (40 << 10)));   // exactly the budget
    EXPECT_FALSE(b.Hold(kUncountedHeadBytes + (40 << 10) + 1));
    EXPECT_TRUE(a.Hold(kUncountedHeadBytes + (10 << 10)));  // giving back part
    EXPECT_EQ(budget.Used(), size_t{50 << 10});
  }
  EXPECT_EQ(budget.Used(), 0u);  // all given back when the connections end
}

// The heads of all connections share one budget: connections that each
// stay within the per-request limit but together would pass it are
// answered 503 and closed, while requests with ordinary heads still pass;
// what the refused and the ended connections held is given back.
TEST(Server, HeadsOfAllConnectionsShareOneBudget) {
  Options opts;
  opts.readHeaderTimeout = opts.readTimeout = 20s;
  opts.maxHeaderBytes = 128 << 10;
  opts.maxHeadBytesInFlight = 256 << 10;
  Running srv("server", Echo(), {}, opts);
  // 60 KiB of a head that never ends: each holds a buffer grown to 120 KiB,
  // so at most two fit.
  const std::string partial = "GET /held HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 << 10, 'v') + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    fds.push_back(Connect(srv.addr()));
    SendAll(fds.back(), partial);
  }
  std::vector<std::string> got(fds.size());
  std::vector<bool> closed(fds.size(), false);
  auto refused = [&] { return std::count(closed.begin(), closed.end(), true); };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (refused() < 14 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) {
        closed[i] = true;
      } else {
        got[i].append(buf, static_cast<size_t>(n));
      }
    }
  }
  EXPECT_GE(refused(), 14);
  for (size_t i = 0; i < fds.size(); ++i) {
    if (closed[i]) {
      EXPECT_TRUE(got[i].starts_with("HTTP/1.1 503")) << got[i].substr(0, 40);
    } else {
      EXPECT_EQ(got[i], "");  // still waiting for the rest of its head
    }
  }
  // With the budget taken, an ordinary request is served, a large head not.
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/small").status, 200);
  const std::string large = "GET /large HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 << 10, 'v') + "\r\n\r\n";
  int fd = Connect(srv.addr());
  SendAll(fd, large);
  auto [text, end] = ReadUntilClose(fd, 10s);
  close(fd);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 503")) << text.substr(0, 40);
  EXPECT_NE(srv.Log().find("refusing requests with large heads"), std::string::npos) << srv.Log();
  // Once the waiting connections are gone their part is given back (the
  // server sees them end a moment later: retried until then).
  for (int f : fds) close(f);
  bool served = false;
  for (deadline = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < deadline;) {
    fd = Connect(srv.addr());
    SendAll(fd, large);
    served = ReadUntil(fd, "GET /large", 5s);
    close(fd);
  }
  EXPECT_TRUE(served);
}

// The first request's head is due within the header time-out counted from
// the accept, not from its first byte: a client that waits before starting
// gains nothing. The late starter is measured against a client accepted a
// second later that starts 0.3 s before it: counted from the first byte that
// one would end first; counted from the accept the late starter ends first,
// a second earlier. (The passing of time is what is tested.)
TEST(Server, FirstRequestHeadDeadlineRunsFromAccept) {
  Options opts;
  opts.readHeaderTimeout = 2s;
  opts.readTimeout = 20s;
  Running srv("server", Echo(), {}, opts);
  int late = Connect(srv.addr());
  std::this_thread::sleep_for(1s);
  int anchor = Connect(srv.addr());
  SendAll(anchor, "GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(300ms);
  SendAll(late, "GET / HTTP/1.1\r\nHo");
  auto [text, closed] = ReadUntilClose(late, 10s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "");
  char byte;
  EXPECT_EQ(recv(anchor, &byte, 1, MSG_DONTWAIT), -1) << "the client accepted later was closed as early";
  auto [anchorText, anchorClosed] = ReadUntilClose(anchor, 10s);
  EXPECT_TRUE(anchorClosed);
  close(late);
  close(anchor);
}

TEST(Server, CutsSlowAndIdleClientsWhileServingOthers) {
  Options opts;
  opts.readHeaderTimeout = opts.readTimeout = 300ms;
  Running srv("server", Echo(), {}, opts);
  // A thousand at once: both ends live in this process, so make room for them.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int clients = static_cast<int>(std::min<rlim_t>(1000, (lim.rlim_cur - 100) / 2));
  std::vector<int> slow;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(srv.addr());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHo");  // and never more
    slow.push_back(fd);
  }
  int idle = Connect(srv.addr());  // sends nothing at all
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/fast").status, 200);
  for (int fd : {slow.front(), slow.back(), idle}) {
    auto [text, closed] = ReadUntilClose(fd, 5s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(text, "");
  }
  for (int fd : slow) close(fd);
  close(idle);
}

TEST(Server, ResponseLargerThanTheSendBufferArrivesWhole) {
  // Far more than one write takes, so the rest goes out after a partial
  // write, on a connection whose next request follows.
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  auto big =
      MakeHandler([&](ResponseWriter& w, const Request& r) { w.Write(r.path == "/big" ? body : "small"); }, false);
  Running srv("server", big, {});
  int fd = Connect(srv.addr(), 4096);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 10s);
  close(fd);
  EXPECT_TRUE(closed);
  auto start = text.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_NE(text.substr(0, start).find("Content-Length: " + std::to_string(body.size())), std::string::npos);
  ASSERT_GE(text.size(), start + 4 + body.size());
  EXPECT_TRUE(text.compare(start + 4, body.size(), body) == 0);
  std::string_view rest = std::string_view(text).substr(start + 4 + body.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 40);
  EXPECT_TRUE(rest.ends_with("\r\n\r\nsmall")) << rest;
}

TEST(Server, CutsClientThatNeverReadsItsResponse) {
  Options opts;
  opts.writeTimeout = 300ms;
  Event answered;
  auto big = MakeHandler([&](ResponseWriter& w, const Request&) {
    w.Write(std::string(16 << 20, 'x'));
    answered.Set();
  });
  Running srv("server", big, {}, opts);
  int fd = Connect(srv.addr(), 4096);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answered.Wait(10s));  // the write starts now (slow builds take a while to get here)
  // Not reading while the write time-out passes: time is what is under test.
  std::this_thread::sleep_for(1500ms);
  // The server gave up: draining what was buffered ends in a close well short
  // of the 16 MiB.
  auto [text, closed] = ReadUntilClose(fd, 5s);
  close(fd);
  EXPECT_TRUE(closed) << text.size();
  EXPECT_LT(text.size(), size_t{16 << 20});
  EXPECT_TRUE(srv.Stop());
}

TEST(Server, BlockingHandlersDoNotHoldTheIOThread) {
  Options opts;
  opts.ioThreads = 1;
  Event entered, release;
  auto h = MakeHandler([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/block") {
      entered.Set();
      release.Wait(10s);
    }
    w.Write("done");
  });
  Running srv("server", h, {}, opts);
  std::jthread blocked([&] { EXPECT_EQ(Fetch("http://" + srv.addr() + "/block").body, "done"); });
  ASSERT_TRUE(entered.Wait(5s));
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/free").body, "done");
  release.Set();
}

// Handlers that wait on outside peers (here: until the test lets them go)
// fill only their share of the handler threads: the rest wait in a queue,
// and quick routes that also run on the pool still answer.
TEST(Server, HandlersWaitingOnPeersLeaveThreadsForQuickRoutes) {
  class Routes : public Handler {
   public:
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0;
    bool released = false;
    void ServeHTTP(ResponseWriter& w, const Request& r) override {
      if (WaitsOnPeers(r)) {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return released; });
        --running;
      }
      w.Write(r.path + " done");
    }
    bool WaitsOnPeers(const Request& r) const override { return r.path == "/wait"; }
  };
  auto routes = std::make_shared<Routes>();
  Options opts;
  opts.handlerThreads = 4;
  opts.waitingHandlerThreads = 2;
  opts.readTimeout = 30s;
  Running srv("server", routes, {}, opts);
  // More waiting requests than there are handler threads at all.
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(Connect(srv.addr()));
    SendAll(waiting.back(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lock(routes->mu);
    ASSERT_TRUE(routes->cv.wait_for(lock, 10s, [&] { return routes->running == 2; }));
  }
  // Quick blocking routes, one after the other and several at once.
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/quick").body, "/quick done");
  {
    std::vector<std::jthread> quick;
    for (int i = 0; i < 4; ++i) {
      quick.emplace_back([&] { EXPECT_EQ(Fetch("http://" + srv.addr() + "/quick").body, "/quick done"); });
    }
  }
  {
    std::lock_guard lock(routes->mu);
    EXPECT_EQ(routes->running, 2);
    routes->released = true;
    routes->cv.notify_all();
  }
  // Every queued request gets its turn, never more than two at once.
  for (int fd : waiting) {
    EXPECT_TRUE(ReadUntil(fd, "/wait done", 10s));
    close(fd);
  }
  std::lock_guard lock(routes->mu);
  EXPECT_EQ(routes->most, 2);
}

// A handler that goes on elsewhere while it waits for a peer holds no
// handler thread: more such requests are in flight than there are threads,
// and each is answered once its own work finishes it.
TEST(Server, HandlersThatGoOnElsewhereHoldNoThread) {
  class Routes : public Handler {
   public:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<ResponseWriter*, std::function<void()>>> held;
    void ServeHTTP(ResponseWriter& w, const Request& r) override { w.Write(r.path + " done"); }
    void ServeHTTPAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) override {
      if (r.path != "/wait") return ServeHTTP(w, r), finish();
      std::lock_guard lock(mu);
      held.emplace_back(&w, std::move(finish));
      cv.notify_all();
    }
    bool WaitsOnPeers(const Request& r) const override { return r.path == "/wait"; }
  };
  auto routes = std::make_shared<Routes>();
  Options opts;
  opts.handlerThreads = 2;
  opts.waitingHandlerThreads = 1;
  opts.readTimeout = 30s;
  Running srv("server", routes, {}, opts);
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(Connect(srv.addr()));
    SendAll(waiting.back(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::vector<std::pair<ResponseWriter*, std::function<void()>>> held;
  {
    std::unique_lock lock(routes->mu);
    ASSERT_TRUE(routes->cv.wait_for(lock, 10s, [&] { return routes->held.size() == 6; }));
    held.swap(routes->held);
  }
  EXPECT_EQ(Fetch("http://" + srv.addr() + "/quick").body, "/quick done");
  // Finished from another thread, in reverse order.
  std::jthread finisher([&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      it->first->Write("/wait done");
      it->second();
    }
  });
  finisher.join();
  for (int fd : waiting) {
    EXPECT_TRUE(ReadUntil(fd, "/wait done", 10s));
    close(fd);
  }
}

// The graceful stop: waiting connections end at once, a request in flight
// finishes (and its connection closes after the answer); past the shutdown
// time-out the rest is cut and the handlers' request contexts end.
TEST(Server, GracefulStopLetsRequestsFinishAndForcesAfterTimeout) {
  for (bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "finishes" : "forced");
    Options opts;
    opts.shutdownTimeout = finishes ? 20s : 300ms;
    opts.readTimeout = 20s;  // an idle connection would hold the stop this long
    Event entered, release;
    std::atomic<bool> contextEnded{false};
    auto h = MakeHandler([&](ResponseWriter& w, const Request& r) {
      if (r.path == "/slow") {
        entered.Set();
        if (finishes) {
          release.Wait(10s);
        } else {
          contextEnded = r.context.WaitFor(10s);
        }
      }
      w.Write("late");
    });
    auto srv = std::make_unique<Running>("server", h, HTTPSection{}, opts);
    // A keep-alive connection that waits for its next request.
    int idle = Connect(srv->addr());
    SendAll(idle, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(ReadUntil(idle, "late", 5s));

    Reply reply;
    std::jthread client([&] { reply = Fetch("http://" + srv->addr() + "/slow"); });
    ASSERT_TRUE(entered.Wait(5s));
    Status stopped;
    Event stopDone;
    std::jthread stopper([&] {
      stopped = srv->Stop();
      stopDone.Set();
    });
    // The waiting connection is closed without waiting for its time-out.
    auto [text, closed] = ReadUntilClose(idle, 5s);
    close(idle);
    EXPECT_TRUE(closed);
    EXPECT_EQ(text, "");
    if (finishes) release.Set();
    // Well before the 20 s that the idle connection or a finishing handler
    // could hold the stop.
    EXPECT_TRUE(stopDone.Wait(10s));
    stopper.join();
    client.join();
    EXPECT_TRUE(stopped);  // an overrun is logged, not returned
    if (finishes) {
      EXPECT_EQ(reply.body, "late");
      EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
      EXPECT_NE(srv->Log().find("successfully terminated"), std::string::npos);
    } else {
      EXPECT_NE(reply.code, CURLE_OK);
      EXPECT_TRUE(contextEnded);
      EXPECT_NE(srv->Log().find("error graceful shutdown server"), std::string::npos) << srv->Log();
    }
  }
}

TEST(Server, ListenFailuresAreReturned) {
  Running first("server", Echo(), {});
  HTTPSection http;
  http.Listen = first.addr();
  auto s = NewHTTPServer("server", log::Logger(), Echo(), http);
  auto st = s->Listen(Context::Background());
  EXPECT_THAT(st, HasErrorText(StartsWith("error http server listening: ")));

  http.Listen = "127.0.0.1";  // no port
  st = NewHTTPServer("server", log::Logger(), Echo(), http)->Listen(Context::Background());
  ASSERT_FALSE(st);
}

// User and system CPU time of the whole process.
std::chrono::microseconds ProcessCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

size_t CountOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Uses up every free descriptor of the process (under a lowered limit, so
// there are few) and gives them back when it ends.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      closedir(d);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorShortage() {
    End();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Frees one descriptor for the caller's next open.
  void Spare() {
    close(held_.back());
    held_.pop_back();
  }
  void End() {
    for (int fd : held_) close(fd);
    held_.clear();
  }
  size_t Held() const { return held_.size(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(Server, OutOfDescriptorsBacksOffKeepsServingAndResumes) {
  Options opts;
  opts.readHeaderTimeout = opts.readTimeout = 20s;  // nothing idles out on a slow machine
  Running srv("server", Echo(), {}, opts);
  int kept = Connect(srv.addr());
  ASSERT_GE(kept, 0);
  SendAll(kept, "GET /before HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ReadUntil(kept, "GET /before?", 5s));

  int waiting = -1;
  {
    DescriptorShortage shortage;
    ASSERT_GT(shortage.Held(), 0u);
    shortage.Spare();
    // Connects (the kernel completes it in the backlog), but the server has
    // no descriptor left to accept it with.
    waiting = Connect(srv.addr());
    ASSERT_GE(waiting, 0);
    SendAll(waiting, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitForLog(srv.sink(), "http: Accept error: Too many open files", 5s)) << srv.Log();

    auto cpuBefore = ProcessCPU();
    auto wallBefore = std::chrono::steady_clock::now();
    // Time passing during the shortage is what is measured here.
    std::this_thread::sleep_for(1s);
    auto cpu = ProcessCPU() - cpuBefore;
    auto wall = std::chrono::steady_clock::now() - wallBefore;
    // A retry loop without pauses burns a whole core (1 s here); pausing
    // costs a few wake-ups.
    EXPECT_LT(cpu, 250ms) << "CPU " << cpu.count() << " us over " << wall.count() / 1000 << " us";

    // The connection accepted before the shortage is still served.
    SendAll(kept, "GET /during HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(ReadUntil(kept, "GET /during?", 5s));

    std::string logText = srv.Log();
    size_t logged = CountOf(logText, "http: Accept error: Too many open files; retrying in");
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - wallBefore);
    EXPECT_GE(logged, 1u) << logText;
    EXPECT_LE(logged, static_cast<size_t>(elapsed.count()) + 2) << logText;
  }
  // Descriptors are free again: the waiting connection is accepted and served.
  EXPECT_TRUE(ReadUntil(waiting, "GET /after?", 5s));
  close(waiting);
  close(kept);
  EXPECT_TRUE(srv.Stop());
}

// ---- socket hand-over ------------------------------------------------------

TEST(Server, TakesHandedOverSocketOnlyForMainListenerOfThisProcess) {
  // A listening socket on descriptor 3, as a service manager passes it.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string handed = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  int saved3 = dup(3);  // whatever the test runner had there
  ASSERT_EQ(dup2(lfd, 3), 3);
  if (lfd != 3) close(lfd);

  struct Case {
    std::string name, pid;
    bool takes;
  } cases[] = {
      {"debug", std::to_string(getpid()), false},
      {"server", std::to_string(getpid() + 1), false},
      {"server", std::to_string(getpid()), true},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.environment = std::map<std::string, std::string>{{"LISTEN_PID", c.pid}};
    Running srv(c.name, Echo(), {}, opts);
    EXPECT_EQ(srv.addr() == handed, c.takes) << c.name << " " << c.pid << " " << srv.addr() << " " << handed;
    EXPECT_EQ(Fetch("http://" + srv.addr() + "/").status, 200);
    auto st = srv.Stop();
    EXPECT_THAT(st, IsOk());
  }
  EXPECT_EQ(fcntl(3, F_GETFD), -1);  // taken over and closed
  if (saved3 >= 0) {
    dup2(saved3, 3);
    close(saved3);
  }
}

// ---- TLS -------------------------------------------------------------------

TEST(Server, TLSReloadSwapsCertificateAndKeepsItOnBrokenFiles) {
  TempDir dir;
  HTTPSection http;
  http.TLS = true;
  http.CertFile = dir / "cert.pem";
  http.KeyFile = dir / "key.pem";

  // Nothing to load: Listen fails before listening.
  auto early = NewHTTPServer("server", log::Logger(), Echo(), http);
  auto st = early->Listen(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(early->GetCertificateFunc()(), nullptr);

  WriteCertificate(http.CertFile, http.KeyFile, "first");
  Running srv("server", Echo(), http);
  ASSERT_FALSE(srv.addr().empty());
  Reply r = Fetch("https://" + srv.addr() + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.subject.find("CN = first"), std::string::npos) << r.subject;
  EXPECT_EQ(srv.Log().find("reloading TLS certificate"), std::string::npos);

  WriteCertificate(http.CertFile, http.KeyFile, "second");
  ASSERT_TRUE(srv.server().Reload(Context::Background()));
  EXPECT_NE(Fetch("https://" + srv.addr() + "/").subject.find("CN = second"), std::string::npos);

  std::ofstream(http.KeyFile) << "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(srv.server().Reload(Context::Background()));
  EXPECT_NE(Fetch("https://" + srv.addr() + "/").subject.find("CN = second"), std::string::npos);
  EXPECT_EQ(srv.server().GetCertificateFunc()()->Subject(), "/CN=second");

  std::string logText = srv.Log();
  auto first = logText.find("reloading TLS certificate");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logText.find("reloading TLS certificate", first + 1), std::string::npos);
  EXPECT_NE(logText.find("start HTTPS server listener"), std::string::npos);
}

TEST(Server, ReloadWithoutTLSDoesNothing) {
  auto sink = std::make_shared<log::StringSink>();
  auto s = NewHTTPServer("debug", log::Logger(log::Format::Console, log::Level::Debug, sink), Echo(), {});
  EXPECT_TRUE(s->Reload(Context::Background()));
  EXPECT_EQ(sink->Text(), "");
}

// A bare HTTP/2 client over TLS that writes the frames it is told to, so
// tests can do what a hostile peer does (resets, pings, endless headers).
class RawH2 {
 public:
  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  static constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7,
                           kContinuation = 9;

  explicit RawH2(const std::string& addr) {
    // The server may send us away mid-flood; a write after that must fail,
    // not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = Connect(addr);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    Write(kSettings, 0, 0, "");
  }
  ~RawH2() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  void Write(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
    f += payload;
    Send(f);
  }
  // A GET of path, with one more header field when name is given; split
  // into HEADERS and CONTINUATION frames as needed.
  void Headers(uint32_t stream, std::string_view path, bool endStream, std::string_view name = "",
               std::string_view value = "") {
    std::string block = "\x82\x87";  // :method GET, :scheme https
    block += '\x04';                 // :path, literal value
    Int(block, 7, 0, path.size());
    block += path;
    block += "\x01\x01x";  // :authority x
    if (!name.empty()) {
      block += '\x00';
      Int(block, 7, 0, name.size());
      block += name;
      Int(block, 7, 0, value.size());
      block += value;
    }
    uint8_t end = endStream ? 0x1 : 0;
    constexpr size_t kMax = 16384;
    if (block.size() <= kMax) return Write(kHeaders, end | 0x4, stream, block);
    Write(kHeaders, end, stream, block.substr(0, kMax));
    for (size_t at = kMax; at < block.size(); at += kMax) {
      bool last = at + kMax >= block.size();
      Write(kContinuation, last ? 0x4 : 0, stream, block.substr(at, kMax));
    }
  }
  // A POST of path with the given fields (names in lower case), in one
  // HEADERS frame; its body, if any, follows with Data.
  void Post(uint32_t stream, std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
            bool endStream) {
    std::string block = "\x83\x87";  // :method POST, :scheme https
    block += '\x04';
    Int(block, 7, 0, path.size());
    block += path;
    block += "\x01\x01x";
    for (const auto& [name, value] : fields) {
      block += '\x00';
      Int(block, 7, 0, name.size());
      block += name;
      Int(block, 7, 0, value.size());
      block += value;
    }
    Write(kHeaders, (endStream ? 0x1 : 0) | 0x4, stream, block);
  }
  void Data(uint32_t stream, std::string_view data, bool endStream) { Write(kData, endStream ? 0x1 : 0, stream, data); }
  void Reset(uint32_t stream) { Write(kRstStream, 0, stream, std::string("\0\0\0\x08", 4)); }
  void Ping() { Write(kPing, 0, 0, std::string(8, 'p')); }
  // Whether a frame (or the end) is there to read within timeout.
  bool Readable(std::chrono::milliseconds timeout) {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  // The next frame, or nothing once the connection ended or nothing came
  // within the read time-out.
  std::optional<Frame> Read() {
    std::string head = ReadExactly(9);
    if (head.size() < 9) return std::nullopt;
    auto u = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
    Frame f;
    size_t len = (size_t{u(0)} << 16) | (size_t{u(1)} << 8) | u(2);
    f.type = u(3);
    f.flags = u(4);
    f.stream = ((uint32_t{u(5)} & 0x7f) << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8);
    f.payload = ReadExactly(len);
    if (f.payload.size() < len) return std::nullopt;
    return f;
  }

 private:
  static void Int(std::string& out, int prefix, uint8_t first, size_t v) {
    size_t max = (size_t{1} << prefix) - 1;
    if (v < max) {
      out += static_cast<char>(first | v);
      return;
    }
    out += static_cast<char>(first | max);
    v -= max;
    while (v >= 128) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  void Send(std::string_view data) {
    if (ok_ && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) ok_ = false;
  }
  std::string ReadExactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

HTTPSection TLSSection(const TempDir& dir) {
  HTTPSection http;
  http.TLS = true;
  http.CertFile = dir / "cert.pem";
  http.KeyFile = dir / "key.pem";
  WriteCertificate(http.CertFile, http.KeyFile, "h2");
  return http;
}

// Rapid reset: streams opened and reset at once must not pile up handlers.
// The handlers of reset streams see their request context end, and no more
// than the stream limit ever run for one connection.
TEST(Server, HTTP2ResetStreamsKeepHandlersWithinTheStreamLimit) {
  TempDir dir;
  Options opts;
  opts.maxConcurrentStreams = 8;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0, most = 0, ended = 0, runs = 0;
  auto h = MakeHandler([&](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
      ++runs;
    }
    bool done = r.path == "/wait" && r.context.WaitFor(10s);
    {
      std::lock_guard lock(mu);
      --running;
      ended += done ? 1 : 0;
      idle.notify_all();
    }
    w.Write("ok");
  });
  Running srv("server", h, TLSSection(dir), opts);
  {
    RawH2 c(srv.addr());
    ASSERT_TRUE(c.ok());
    for (uint32_t i = 0; i < 500; ++i) {
      c.Headers(2 * i + 1, "/wait", true);
      c.Reset(2 * i + 1);
    }
    // Read until the server goes away or falls quiet; either way it must
    // have stayed within its limit.
    while (auto f = c.Read()) {
      if (f->type == RawH2::kGoAway) break;
    }
  }
  {
    // Handlers released by the resets may still be on their way out.
    std::unique_lock lock(mu);
    EXPECT_TRUE(idle.wait_for(lock, 10s, [&] { return running == 0; }));
    EXPECT_LE(most, 8);
    EXPECT_LT(runs, 500);
    EXPECT_EQ(ended, runs) << "every handler that ran was released by its stream's reset";
  }
  EXPECT_EQ(Fetch("https://" + srv.addr() + "/after", CURL_HTTP_VERSION_2TLS).body, "ok");
}

// Headers of streams that never end their header block or request are
// bounded per connection, not per stream.
TEST(Server, HTTP2HeaderMemoryIsBoundedPerConnection) {
  TempDir dir;
  Options opts;
  opts.maxHeaderBytes = 32 << 10;
  opts.readTimeout = 20s;
  Running srv("server", Echo(), TLSSection(dir), opts);
  RawH2 c(srv.addr());
  ASSERT_TRUE(c.ok());
  for (uint32_t i = 0; i < 10; ++i) c.Headers(2 * i + 1, "/open", false, "x-big", std::string(6000, 'v'));
  std::optional<uint32_t> reset;
  while (auto f = c.Read()) {
    if (f->type == RawH2::kRstStream || f->type == RawH2::kGoAway) {
      reset = f->stream;
      break;
    }
  }
  ASSERT_TRUE(reset.has_value());
  // 32 KiB hold five such streams; the sixth (stream 11) is refused.
  EXPECT_LE(*reset, 11u);
}

// HTTP/2 frames bodies by its DATA frames: a request that also names a
// transfer coding, or a length that its DATA frames do not match, is a
// stream error, and its handler never runs.
TEST(Server, HTTP2RefusesConnectionFieldsAndWrongLengths) {
  TempDir dir;
  std::atomic<int> served{0};
  auto h = MakeHandler([&](ResponseWriter& w, const Request& r) {
    ++served;
    w.Write(r.body);
  });
  Running srv("server", h, TLSSection(dir));
  RawH2 c(srv.addr());
  ASSERT_TRUE(c.ok());
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Fields fields;
    std::string body;  // sent in one DATA frame that ends the stream
  } cases[] = {
      {"transfer-encoding chunked", {{"transfer-encoding", "chunked"}}, "3\r\nabc\r\n0\r\n\r\n"},
      {"transfer-encoding and a length", {{"transfer-encoding", "chunked"}, {"content-length", "3"}}, "abc"},
      {"te other than trailers", {{"te", "gzip"}}, "abc"},
      {"connection", {{"connection", "keep-alive"}}, "abc"},
      {"a length longer than the body", {{"content-length", "10"}}, "abc"},
      {"a length shorter than the body", {{"content-length", "1"}}, "abc"},
      {"two lengths that differ", {{"content-length", "3"}, {"content-length", "4"}}, "abc"},
      {"a length and no body", {{"content-length", "3"}}, ""},
  };
  uint32_t stream = 1;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    c.Post(stream, "/post", c2.fields, c2.body.empty());
    if (!c2.body.empty()) c.Data(stream, c2.body, true);
    std::optional<RawH2::Frame> answer;
    while (auto f = c.Read()) {
      if (f->stream == stream && (f->type == RawH2::kRstStream || f->type == RawH2::kHeaders)) {
        answer = f;
        break;
      }
      if (f->type == RawH2::kGoAway) break;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, RawH2::kRstStream);
    EXPECT_EQ(answer->payload, std::string("\0\0\0\x01", 4)) << "PROTOCOL_ERROR";
    stream += 2;
  }
  // The connection still serves a request with a matching length.
  c.Post(stream, "/post", {{"content-length", "3"}}, false);
  c.Data(stream, "abc", true);
  std::optional<RawH2::Frame> answer;
  while (auto f = c.Read()) {
    if (f->stream == stream && f->type != RawH2::kRstStream && f->type != 8 /* WINDOW_UPDATE */) {
      answer = f;
      break;
    }
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, RawH2::kHeaders);
  EXPECT_EQ(served, 1);
}

// HTTP/2 header blocks, and the streams themselves, count against the same
// budget: a connection that finds no room in it is sent away (and what it
// held given back).
TEST(Server, HTTP2HeadersOfAllConnectionsShareOneBudget) {
  struct Case {
    std::string name;
    uint32_t streams;
    size_t value;  // bytes of one extra header field per stream
    long most;     // connections that fit in the budget at most
  } cases[] = {
      // Five open streams of 20 KiB headers each (within a connection's own
      // limit): two connections fit.
      {"large headers", 5, 20 << 10, 2},
      // A hundred open streams with hardly any headers: each stream costs
      // well over 512 bytes, so no more than four connections fit.
      {"many streams", 100, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options opts;
    opts.maxHeaderBytes = 128 << 10;
    opts.maxHeadBytesInFlight = 256 << 10;
    opts.readTimeout = 20s;
    Running srv("server", Echo(), TLSSection(dir), opts);
    std::vector<std::unique_ptr<RawH2>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(std::make_unique<RawH2>(srv.addr()));
      ASSERT_TRUE(conns.back()->ok());
      for (uint32_t s = 0; s < c.streams; ++s) {
        if (c.value > 0) {
          conns.back()->Headers(2 * s + 1, "/open", false, "x-big", std::string(c.value, 'v'));
        } else {
          conns.back()->Headers(2 * s + 1, "/open", false);
        }
      }
    }
    std::vector<bool> away(conns.size(), false);
    auto sentAway = [&] { return std::count(away.begin(), away.end(), true); };
    const long want = static_cast<long>(conns.size()) - c.most;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sentAway() < want && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < conns.size(); ++i) {
        if (away[i] || !conns[i]->Readable(10ms)) continue;
        auto f = conns[i]->Read();
        if (!f) {
          away[i] = true;
        } else if (f->type == RawH2::kGoAway) {
          EXPECT_EQ(f->payload.substr(4, 4), std::string("\0\0\0\x0b", 4)) << "ENHANCE_YOUR_CALM";
          away[i] = true;
        }
      }
    }
    EXPECT_GE(sentAway(), want);
    // Ordinary requests are still served, on HTTP/2 and HTTP/1.1.
    EXPECT_EQ(Fetch("https://" + srv.addr() + "/small", CURL_HTTP_VERSION_2TLS).body, "GET /small? ");
    EXPECT_EQ(Fetch("https://" + srv.addr() + "/small", CURL_HTTP_VERSION_1_1).body, "GET /small? ");
  }
}

// Only requests keep an HTTP/2 connection from idling out: a peer that only
// pings is sent away after the idle time-out. (The time-out passing while
// pings arrive is what is tested, hence the pauses between them.)
TEST(Server, HTTP2PingsDoNotKeepAnIdleConnectionOpen) {
  TempDir dir;
  Options opts;
  opts.readTimeout = 300ms;
  Running srv("server", Echo(), TLSSection(dir), opts);
  RawH2 c(srv.addr());
  ASSERT_TRUE(c.ok());
  auto start = std::chrono::steady_clock::now();
  bool goaway = false, closed = false;
  // The bound only gives up: sanitizer builds on a loaded machine are slow.
  while (!goaway && !closed && std::chrono::steady_clock::now() - start < 20s) {
    c.Ping();
    if (!c.Readable(50ms)) continue;
    auto f = c.Read();
    closed = !f.has_value();
    goaway = f && f->type == RawH2::kGoAway;
  }
  // Pings every 50 ms would keep it open for good if they counted as activity.
  EXPECT_TRUE(goaway || closed);
}

TEST(Server, NegotiatesHTTP2OrHTTP1AndSurvivesGarbage) {
  TempDir dir;
  HTTPSection http;
  http.TLS = true;
  http.CertFile = dir / "cert.pem";
  http.KeyFile = dir / "key.pem";
  WriteCertificate(http.CertFile, http.KeyFile, "h2");
  Running srv("server", Echo(), http);

  // Garbage instead of a handshake, and a handshake that stops half way.
  int fd = Connect(srv.addr());
  SendAll(fd, std::string(300, '\x16') + "GET / HTTP/1.1\r\n\r\n");
  auto [text, closed] = ReadUntilClose(fd, 3s);
  close(fd);
  EXPECT_TRUE(closed);

  Reply h1 = Fetch("https://" + srv.addr() + "/v?q=1", CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h1.body, "GET /v?q=1 ");
  Reply h2 = Fetch("https://" + srv.addr() + "/v?q=2", CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, "GET /v?q=2 ");
  EXPECT_NE(h2.headers.find("x-proto: 2"), std::string::npos);
  Reply head = Fetch("https://" + srv.addr() + "/h", CURL_HTTP_VERSION_2TLS, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.headers.find("content-length: 9"), std::string::npos) << head.headers;

  // Many streams on one HTTP/2 connection.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::string> bodies(20);
  std::vector<CURL*> easies;
  for (size_t i = 0; i < bodies.size(); ++i) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, fmt::format("https://{}/s{}", srv.addr(), i).c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &bodies[i]);
    curl_multi_add_handle(multi, c);
    easies.push_back(c);
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i], fmt::format("GET /s{}? ", i));
    curl_multi_remove_handle(multi, easies[i]);
    curl_easy_cleanup(easies[i]);
  }
  curl_multi_cleanup(multi);
  EXPECT_NE(srv.Log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(srv.Stop());
}

}  // namespace
}  // namespace lantora::httpserver
