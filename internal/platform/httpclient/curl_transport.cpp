#include "internal/platform/httpclient/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/text/quote.h"

namespace lantora::platform::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool IsValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Requests to this machine never go through a proxy.
bool IsLoopbackHost(std::string_view host) {
  if (IEquals(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  if (host.starts_with("127.")) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange. The loop thread owns it between add and completion; the
// caller reads it only after `done` is set.
struct Exchange {
  CURL* easy = curl_easy_init();
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string proxy;
  std::string no_proxy;

  Response resp;
  const Options* opts = nullptr;
  std::optional<std::size_t> limit;
  bool over_limit = false;
  std::chrono::milliseconds tls_handshake_timeout{0};
  bool tls_timed_out = false;
  std::optional<Clock::time_point> handshake_start;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool aborted = false;
  CURLcode result = CURLE_OK;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  void Complete(CURLcode code, bool abort) {
    std::lock_guard lock(mu);
    done = true;
    result = code;
    aborted = abort;
    cv.notify_all();
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* e = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head (after "100 Continue", say) replaces the last.
      e->resp.headers = Headers();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      e->resp.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* e = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (!e->limit) {
      long code = 0;
      curl_easy_getinfo(e->easy, CURLINFO_RESPONSE_CODE, &code);
      e->limit = e->opts->LimitFor(static_cast<int>(code));
    }
    size_t room = *e->limit - std::min(*e->limit, e->resp.body.size());
    if (len > room) {
      e->resp.body.append(data, room);
      e->over_limit = true;
      return 0;  // aborts the transfer
    }
    e->resp.body.append(data, len);
    return len;
  }

  // Called as the TLS handshake of a new connection begins.
  static CURLcode OnTLSStart(CURL*, void*, void* user) {
    auto* e = static_cast<Exchange*>(user);
    if (!e->handshake_start) e->handshake_start = Clock::now();
    return CURLE_OK;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* e = static_cast<Exchange*>(user);
    if (!e->handshake_start || e->tls_handshake_timeout.count() <= 0) return 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(e->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (handshaken > 0) return 0;
    if (Clock::now() - *e->handshake_start > e->tls_handshake_timeout) {
      e->tls_timed_out = true;
      return 1;
    }
    return 0;
  }
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportSettings& settings)
      : settings_(settings), proxy_(settings.proxy.value_or(ProxyFromEnvironment())) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    loop_ = std::jthread([this] { Loop(); });
  }

  ~CurlTransport() override {
    {
      std::lock_guard lock(queue_mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    loop_.join();
    curl_multi_cleanup(multi_);
  }

  Result<Response> RoundTrip(const Context& ctx, Request& req, const Options& opts) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto e = std::make_shared<Exchange>();
    if (!e->easy) return Fail("curl_easy_init failed");
    if (auto ok = Prepare(*e, req, opts); !ok) return std::unexpected(ok.error());

    {
      std::lock_guard lock(queue_mu_);
      if (stopping_) return Fail("transport closed");
      to_add_.push_back(e);
    }
    curl_multi_wakeup(multi_);
    {
      std::stop_callback on_cancel(ctx.StopToken(), [this, e] {
        {
          std::lock_guard lock(queue_mu_);
          to_cancel_.push_back(e);
        }
        curl_multi_wakeup(multi_);
      });
      std::unique_lock lock(e->mu);
      e->cv.wait(lock, [&] { return e->done; });
    }
    return Finish(ctx, *e);
  }

 private:
  Status Prepare(Exchange& e, Request& req, const Options& opts) {
    auto parts = ParseURL(req.url);
    if (!parts) return std::unexpected(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https") {
      return Fail("unsupported protocol scheme {}", text::Quote(parts->scheme));
    }
    if (parts->hostname.empty()) return Fail("no host in request URL");
    if (!IsToken(req.method)) return Fail("invalid method {}", text::Quote(req.method));

    CURL* h = e.easy;
    e.opts = &opts;
    e.tls_handshake_timeout = settings_.tls_handshake_timeout;

    bool has_user_agent = false, has_accept = false, has_expect = false, has_content_type = false,
         has_accept_encoding = false;
    for (const auto& [name, value] : req.headers.All()) {
      if (!IsToken(name)) return Fail("invalid header field name {}", text::Quote(name));
      if (!IsValidFieldValue(value)) return Fail("invalid header field value for {}", text::Quote(name));
      if (IEquals(name, "User-Agent")) {
        // Only the first value is sent.
        if (has_user_agent) continue;
        has_user_agent = true;
      }
      has_accept |= IEquals(name, "Accept");
      has_expect |= IEquals(name, "Expect");
      has_content_type |= IEquals(name, "Content-Type");
      has_accept_encoding |= IEquals(name, "Accept-Encoding");
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      e.header_list = curl_slist_append(e.header_list, line.c_str());
    }
    // Send only what the caller asked for: no default Accept, no automatic
    // "Expect: 100-continue" on larger bodies, no default form content type.
    if (!has_accept) e.header_list = curl_slist_append(e.header_list, "Accept:");
    if (!has_expect) e.header_list = curl_slist_append(e.header_list, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &e);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keep_alive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keep_alive.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_connection_timeout.count()));
    curl_easy_setopt(
        h, CURLOPT_HTTP_VERSION,
        settings_.prefer_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expect_continue_timeout.count()));
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (!has_accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // An empty proxy also stops libcurl from reading the environment itself.
    e.proxy = parts->scheme == "https" ? proxy_.https_proxy : proxy_.http_proxy;
    if (IsLoopbackHost(parts->hostname)) e.proxy.clear();
    curl_easy_setopt(h, CURLOPT_PROXY, e.proxy.c_str());
    if (!e.proxy.empty() && !proxy_.no_proxy.empty()) {
      e.no_proxy = proxy_.no_proxy;
      curl_easy_setopt(h, CURLOPT_NOPROXY, e.no_proxy.c_str());
    }
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    e.request_body = req.body;
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && e.request_body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (e.request_body.empty() && req.method != "POST" && req.method != "PUT" && req.method != "PATCH") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e.request_body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, e.request_body.data());
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!has_content_type) e.header_list = curl_slist_append(e.header_list, "Content-Type:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.header_list);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &e);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &e);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Exchange::OnTLSStart);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &e);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &e);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return {};
  }

  Result<Response> Finish(const Context& ctx, Exchange& e) {
    if (e.aborted) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      return Fail("transport closed");
    }
    long code = 0;
    curl_easy_getinfo(e.easy, CURLINFO_RESPONSE_CODE, &code);
    e.resp.status = static_cast<int>(code);
    if (e.over_limit) {
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (!e.opts->truncate && !redirect) {
        return Fail("{}: more than {} bytes", ErrBodyTooLarge(), *e.limit);
      }
      e.resp.truncated = true;
      return std::move(e.resp);
    }
    if (e.tls_timed_out) return Fail("TLS handshake timeout");
    if (e.result != CURLE_OK) {
      std::string msg = e.errbuf[0] ? std::string(e.errbuf) : std::string(curl_easy_strerror(e.result));
      return Fail("{}", msg);
    }
    return std::move(e.resp);
  }

  void Loop() {
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> active;
    for (;;) {
      std::vector<std::shared_ptr<Exchange>> add, cancel;
      {
        std::lock_guard lock(queue_mu_);
        if (stopping_) break;
        add.swap(to_add_);
        cancel.swap(to_cancel_);
      }
      for (auto& e : add) {
        if (curl_multi_add_handle(multi_, e->easy) != CURLM_OK) {
          e->Complete(CURLE_FAILED_INIT, false);
          continue;
        }
        active.emplace(e->easy, e);
      }
      // A cancel is queued after its add, so the exchange is active unless
      // it has already completed.
      for (auto& e : cancel) {
        auto it = active.find(e->easy);
        if (it == active.end()) continue;
        curl_multi_remove_handle(multi_, e->easy);
        active.erase(it);
        e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<Exchange> e = it->second;
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, e->easy);
        active.erase(it);
        e->Complete(result, false);
      }

      long wait_ms = 10000;
      if (!active.empty()) {
        long curl_ms = -1;
        curl_multi_timeout(multi_, &curl_ms);
        // Wake often enough for the TLS handshake check.
        wait_ms = curl_ms < 0 ? 100 : std::min(curl_ms, 100L);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    for (auto& [easy, e] : active) {
      curl_multi_remove_handle(multi_, easy);
      e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
    }
    std::lock_guard lock(queue_mu_);
    for (auto& e : to_add_) e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
    to_add_.clear();
    to_cancel_.clear();
  }

  const TransportSettings settings_;
  const ProxyConfig proxy_;
  CURLM* multi_ = nullptr;

  std::mutex queue_mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Exchange>> to_add_;
  std::vector<std::shared_ptr<Exchange>> to_cancel_;

  std::jthread loop_;
};

}  // namespace

ProxyConfig ProxyFromEnvironment() {
  ProxyConfig cfg;
  cfg.http_proxy = Getenv("REQUEST_METHOD").empty() ? GetenvAny("HTTP_PROXY", "http_proxy") : Getenv("http_proxy");
  cfg.https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = GetenvAny("NO_PROXY", "no_proxy");
  return cfg;
}

std::shared_ptr<Transport> NewCurlTransport(const TransportSettings& settings) {
  return std::make_shared<CurlTransport>(settings);
}

}  // namespace lantora::platform::httpclient
