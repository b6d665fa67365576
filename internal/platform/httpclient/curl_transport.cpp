#include "internal/platform/httpclient/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

std::string Getenv(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it != env.end() ? it->second : std::string();
}

std::string GetenvAny(const Environment& env, std::string_view upper, std::string_view lower) {
  std::string v = Getenv(env, upper);
  return v.empty() ? Getenv(env, lower) : v;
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

// Requests to this machine never go through a proxy.
bool IsLoopbackHost(std::string_view host) {
  if (text::EqualFoldASCII(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  if (host.starts_with("127.")) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

// The failures of the network or of the peer's service, which may pass: no
// name, no connection, a connection that broke off or a transfer cut short.
// Refusals of the peer's certificate, of the URL or of what the peer sent
// stay what they are.
bool Unavailable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The open connections as the transport sees them, to keep the idle limits
// that libcurl's own pool lacks: at most so many idle connections per host,
// and none idle past the time-out even when no further request comes (libcurl
// checks a connection's age only when a request looks for one). libcurl
// offers no call that closes one pooled connection, so an idle connection
// that has to go is shut down here and libcurl, finding it dead, closes it on
// its next look through the pool (which the transport then brings about).
//
// Sockets are opened and closed through the pool's callbacks. Everything runs
// on the loop thread except a final close from curl_multi_cleanup; the lock
// covers that too.
class ConnPool {
 public:
  ConnPool(long maxIdlePerHost, std::chrono::seconds idleTimeout)
      : maxIdlePerHost_(std::max(maxIdlePerHost, 0L)), idleTimeout_(idleTimeout) {}

  // Identifies the connection that one transfer runs on.
  struct Use {
    curl_socket_t fd = CURL_SOCKET_BAD;
    uint64_t serial = 0;
  };

  curl_socket_t Open(const std::string& key, const curl_sockaddr& addr) {
    curl_socket_t fd = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    sync::MutexLock lock(mu_);
    conns_[fd] = Conn{.serial = ++serial_, .key = key};
    unported_.push_back(fd);
    return fd;
  }

  void Close(curl_socket_t fd) {
    {
      sync::MutexLock lock(mu_);
      if (auto it = conns_.find(fd); it != conns_.end()) {
        Conn& c = it->second;
        setIdle(c, false);
        if (c.closing) --closing_;
        if (c.localPort >= 0) {
          auto [lo, hi] = byLocalPort_.equal_range(c.localPort);
          for (auto p = lo; p != hi; ++p) {
            if (p->second == fd) {
              byLocalPort_.erase(p);
              break;
            }
          }
        }
        conns_.erase(it);
      }
      std::erase(unported_, fd);
    }
    ::close(fd);
  }

  // A transfer for key has its connection (new or reused) and is about to
  // send: the connection of that key whose ports match is in use.
  Use Acquire(const std::string& key, int localPort, int remotePort) {
    sync::MutexLock lock(mu_);
    // New connections learn their ports once, and are found by local port
    // from then on.
    for (curl_socket_t fd : unported_) {
      Conn& c = conns_.at(fd);
      c.localPort = Port(fd, ::getsockname);
      c.remotePort = Port(fd, ::getpeername);
      byLocalPort_.emplace(c.localPort, fd);
    }
    unported_.clear();
    auto [lo, hi] = byLocalPort_.equal_range(localPort);
    for (auto p = lo; p != hi; ++p) {
      Conn& c = conns_.at(p->second);
      if (c.key != key || c.closing || c.remotePort != remotePort) continue;
      ++c.users;
      setIdle(c, false);
      return {p->second, c.serial};
    }
    return {};
  }

  // The transfer that held `use` has ended; its connection idles from now on
  // if no other transfer shares it and libcurl kept it.
  void Release(Use use) {
    if (use.fd == CURL_SOCKET_BAD) return;
    sync::MutexLock lock(mu_);
    auto it = conns_.find(use.fd);
    if (it == conns_.end() || it->second.serial != use.serial) return;
    Conn& c = it->second;
    if (--c.users > 0 || c.closing) return;
    c.idleSince = Clock::now();
    setIdle(c, true);
    if (!nextDue_) nextDue_ = c.idleSince + idleTimeout_;
    // Keep the newest idle connections of the host, close the oldest.
    if (idlePerKey_[c.key] <= maxIdlePerHost_) return;
    std::vector<std::pair<Clock::time_point, curl_socket_t>> idle;
    for (const auto& [fd, other] : conns_) {
      if (other.idle && other.key == c.key) idle.emplace_back(other.idleSince, fd);
    }
    std::sort(idle.begin(), idle.end());
    for (size_t i = 0; i + static_cast<size_t>(maxIdlePerHost_) < idle.size(); ++i) shutDown(idle[i].second);
  }

  // Shuts down connections idle for the time-out; returns when the next one
  // is due.
  std::optional<Clock::time_point> Expire(Clock::time_point now) {
    sync::MutexLock lock(mu_);
    // nextDue_ is never later than the first idle connection's time-out:
    // until then there is nothing to look for.
    if (!nextDue_ || now < *nextDue_) return nextDue_;
    nextDue_.reset();
    for (auto& [fd, c] : conns_) {
      if (!c.idle) continue;
      Clock::time_point due = c.idleSince + idleTimeout_;
      if (due <= now) {
        shutDown(fd);
      } else if (!nextDue_ || due < *nextDue_) {
        nextDue_ = due;
      }
    }
    return nextDue_;
  }

  // Shut-down connections that libcurl has not closed yet.
  bool HasDead() const {
    sync::MutexLock lock(mu_);
    return closing_ > 0;
  }

 private:
  struct Conn {
    uint64_t serial = 0;
    std::string key;
    int users = 0;
    bool idle = false;
    bool closing = false;
    Clock::time_point idleSince{};
    int localPort = -1;
    int remotePort = -1;
  };

  static int Port(curl_socket_t fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (name(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
  }

  void setIdle(Conn& c, bool idle) LANTORA_REQUIRES(mu_) {
    if (c.idle == idle) return;
    c.idle = idle;
    if (idle) {
      ++idlePerKey_[c.key];
    } else if (auto it = idlePerKey_.find(c.key); it != idlePerKey_.end() && --it->second == 0) {
      idlePerKey_.erase(it);
    }
  }

  void shutDown(curl_socket_t fd) LANTORA_REQUIRES(mu_) {
    Conn& c = conns_.at(fd);
    setIdle(c, false);
    if (!c.closing) ++closing_;
    c.closing = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  const long maxIdlePerHost_;
  const std::chrono::seconds idleTimeout_;
  mutable sync::Mutex mu_;
  std::unordered_map<curl_socket_t, Conn> conns_ LANTORA_GUARDED_BY(mu_);
  // Connections whose ports are not known yet, and the others by local port.
  std::vector<curl_socket_t> unported_ LANTORA_GUARDED_BY(mu_);
  std::unordered_multimap<int, curl_socket_t> byLocalPort_ LANTORA_GUARDED_BY(mu_);
  // Idle connections by key, those shut down, and a time no later than the
  // first idle time-out (unset: none idle).
  std::unordered_map<std::string, long> idlePerKey_ LANTORA_GUARDED_BY(mu_);
  long closing_ LANTORA_GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> nextDue_ LANTORA_GUARDED_BY(mu_);
  uint64_t serial_ LANTORA_GUARDED_BY(mu_) = 0;
};

// One exchange. The loop thread owns it between add and completion; the
// caller reads it only after `done` is set (which orders the loop thread's
// writes before the caller's reads).
struct Exchange {
  CURL* easy = curl_easy_init();
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string proxy;
  std::string noProxy;
  // The pool and this exchange's place in it.
  ConnPool* pool = nullptr;
  std::string poolKey;
  ConnPool::Use use;
  // The transport asked libcurl to decode the body (Accept-Encoding).
  bool decodes = false;
  // The blank line after the final response head has come: further header
  // lines are trailers.
  bool headComplete = false;

  Response resp;
  const Options* opts = nullptr;
  std::optional<std::size_t> limit;
  bool over_limit = false;
  std::chrono::milliseconds tls_handshake_timeout{0};
  bool tls_timed_out = false;
  std::optional<Clock::time_point> handshake_start;
  char errbuf[CURL_ERROR_SIZE] = {};

  sync::Mutex mu;
  sync::CondVar cv;  // done became true
  bool done LANTORA_GUARDED_BY(mu) = false;
  bool aborted LANTORA_GUARDED_BY(mu) = false;
  CURLcode result LANTORA_GUARDED_BY(mu) = CURLE_OK;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  void Complete(CURLcode code, bool abort) {
    sync::MutexLock lock(mu);
    done = true;
    result = code;
    aborted = abort;
    cv.NotifyAll();
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* e = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head (after "100 Continue", say) replaces the last.
      e->resp.headers = Headers();
      e->resp.trailers = Headers();
      e->headComplete = false;
    } else if (line.empty()) {
      // Ends the head of an interim answer too; its "HTTP/" line follows.
      e->headComplete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = text::TrimOWS(line.substr(colon + 1));
      // Trailers come after the body: kept apart, so that none of them can
      // pass for a header of the response (a Location, say).
      (e->headComplete ? e->resp.trailers : e->resp.headers)
          .Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* e = static_cast<Exchange*>(user);
    if (!e || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    return e->pool->Open(e->poolKey, *addr);
  }

  static int OnCloseSocket(void* pool, curl_socket_t fd) {
    static_cast<ConnPool*>(pool)->Close(fd);
    return 0;
  }

  // Runs once the connection for the request (new or reused) is ready.
  static int OnPrereq(void* user, char*, char*, int remotePort, int localPort) {
    auto* e = static_cast<Exchange*>(user);
    e->use = e->pool->Acquire(e->poolKey, localPort, remotePort);
    return CURL_PREREQFUNC_OK;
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
      : settings_(settings),
        proxy_(settings.proxy.value_or(ProxyFromEnvironment())),
        pool_(settings.max_idle_connections_per_host, settings.idle_connection_timeout) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // libcurl tells which sockets to watch and when to call back; the loop
    // waits on them with epoll and hands libcurl only the sockets that are
    // ready. Driving it with curl_multi_perform instead runs every transfer,
    // and polls each of their sockets, on every wake.
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = wake_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    sweeper_ = NewSweeper();
    for (const auto& entry : settings_.connect_to) connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    loop_ = std::jthread([this] { Loop(); });
  }

  ~CurlTransport() override {
    {
      sync::MutexLock lock(queueMu_);
      stopping_ = true;
    }
    Wake();
    loop_.join();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(sweeper_);
    curl_slist_free_all(connectTo_);
    ::close(wake_);
    ::close(epoll_);
  }

  Result<Response> RoundTrip(const Context& ctx, Request& req, const Options& opts) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto e = std::make_shared<Exchange>();
    if (!e->easy) return Fail("curl_easy_init failed");
    if (auto ok = Prepare(*e, req, opts); !ok) return std::unexpected(ok.error());

    {
      sync::MutexLock lock(queueMu_);
      if (stopping_) return Fail("transport closed");
      toAdd_.push_back(e);
    }
    Wake();
    bool aborted = false;
    CURLcode result = CURLE_OK;
    {
      std::stop_callback on_cancel(ctx.StopToken(), [this, e] {
        {
          sync::MutexLock lock(queueMu_);
          toCancel_.push_back(e);
        }
        Wake();
      });
      sync::MutexLock lock(e->mu);
      e->cv.Wait(lock, [&]() LANTORA_REQUIRES(e->mu) { return e->done; });
      aborted = e->aborted;
      result = e->result;
    }
    return Finish(ctx, *e, aborted, result);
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
      if (text::EqualFoldASCII(name, "User-Agent")) {
        // Only the first value is sent.
        if (has_user_agent) continue;
        has_user_agent = true;
      }
      has_accept |= text::EqualFoldASCII(name, "Accept");
      has_expect |= text::EqualFoldASCII(name, "Expect");
      has_content_type |= text::EqualFoldASCII(name, "Content-Type");
      has_accept_encoding |= text::EqualFoldASCII(name, "Accept-Encoding");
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
    // Removing a transfer while its name is looked up must not wait for the
    // lookup: the resolver thread is left to finish on its own.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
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
    // Waiting for a connection that may multiplex pays only where HTTP/2
    // can be negotiated (over TLS).
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, parts->scheme == "https" ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expect_continue_timeout.count()));
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (connectTo_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo_);
    if (!has_accept_encoding) {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
      e.decodes = true;
    }

    // An empty proxy also stops libcurl from reading the environment itself.
    e.proxy = parts->scheme == "https" ? proxy_.https_proxy : proxy_.http_proxy;
    if (IsLoopbackHost(parts->hostname)) e.proxy.clear();
    curl_easy_setopt(h, CURLOPT_PROXY, e.proxy.c_str());
    if (!e.proxy.empty() && !proxy_.no_proxy.empty()) {
      e.noProxy = proxy_.no_proxy;
      curl_easy_setopt(h, CURLOPT_NOPROXY, e.noProxy.c_str());
    }
    // Requests that may share a connection share a key (a host behind
    // NO_PROXY may go direct: the key is only an upper bound of sharing).
    e.pool = &pool_;
    e.poolKey = e.proxy + " " + parts->scheme + "://" + parts->host;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &e);
    // The connection outlives the exchange: its close goes to the pool.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::OnCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &pool_);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Exchange::OnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &e);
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

  Result<Response> Finish(const Context& ctx, Exchange& e, bool aborted, CURLcode result) {
    if (aborted) {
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
      DropEncodingHeaders(e);
      return std::move(e.resp);
    }
    if (e.tls_timed_out) return std::unexpected(Error::Wrapping("TLS handshake timeout", {ErrUnavailable()}));
    if (result != CURLE_OK) {
      std::string msg = e.errbuf[0] ? std::string(e.errbuf) : std::string(curl_easy_strerror(result));
      std::vector<Error> causes;
      if (Unavailable(result)) causes.push_back(ErrUnavailable());
      if (e.headComplete && code > 0) {
        return std::unexpected(
            Error::WithPayload(std::move(msg), BodyReadFailure{static_cast<int>(code)}, std::move(causes)));
      }
      return std::unexpected(Error::Wrapping(std::move(msg), std::move(causes)));
    }
    DropEncodingHeaders(e);
    return std::move(e.resp);
  }

  // A body that libcurl decoded is no longer what Content-Encoding and
  // Content-Length describe.
  static void DropEncodingHeaders(Exchange& e) {
    if (!e.decodes || !e.resp.headers.Has("Content-Encoding")) return;
    e.resp.headers.Del("Content-Encoding");
    e.resp.headers.Del("Content-Length");
    e.resp.uncompressed = true;
  }

  // A transfer that never connects: adding it makes libcurl look through
  // its pool and close the connections it finds dead.
  static CURL* NewSweeper() {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:9/");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    return h;
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // libcurl's wish for a socket: watch it for reading, writing, both, or no
  // more. Runs on the loop thread, and from curl_multi_cleanup after it.
  // libcurl keeps a socket's mark (socketp) until it stops watching it: set
  // once the socket is in the epoll set.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
    auto* t = static_cast<CurlTransport*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(t->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{.events = 0, .data = {.fd = fd}};
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    if (socketp != nullptr && ::epoll_ctl(t->epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (::epoll_ctl(t->epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(t->epoll_, EPOLL_CTL_MOD, fd, &ev);
    }
    curl_multi_assign(t->multi_, fd, t);
    return 0;
  }

  // libcurl wants a call back after timeout_ms (-1: none).
  static int OnTimer(CURLM*, long timeoutMs, void* user) {
    auto* t = static_cast<CurlTransport*>(user);
    if (timeoutMs < 0) {
      t->curlTimer_.reset();
    } else {
      t->curlTimer_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  // libcurl runs a transfer only when its socket or its timer fires, so a
  // handshake that stalls with nothing to read is checked here.
  void CheckHandshakes(std::unordered_map<CURL*, std::shared_ptr<Exchange>>& active, Clock::time_point now) {
    std::vector<std::shared_ptr<Exchange>> late;
    for (auto& [easy, e] : active) {
      if (!e->handshake_start || e->tls_handshake_timeout.count() <= 0) continue;
      if (now - *e->handshake_start <= e->tls_handshake_timeout) continue;
      curl_off_t handshaken = 0;
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (handshaken > 0) continue;
      late.push_back(e);
    }
    for (auto& e : late) {
      curl_multi_remove_handle(multi_, e->easy);
      pool_.Release(e->use);
      active.erase(e->easy);
      e->tls_timed_out = true;
      e->Complete(CURLE_OPERATION_TIMEDOUT, false);
    }
  }

  void Loop() {
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> active;
    bool sweeping = false;
    Clock::time_point nextSweep{};
    std::vector<epoll_event> events(64);
    int ready = 0;
    for (;;) {
      std::vector<std::shared_ptr<Exchange>> add, cancel;
      {
        sync::MutexLock lock(queueMu_);
        if (stopping_) break;
        add.swap(toAdd_);
        cancel.swap(toCancel_);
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
        pool_.Release(e->use);
        active.erase(it);
        e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
      }

      Clock::time_point now = Clock::now();
      // libcurl looks through its pool at most once a second; a dead
      // connection may need a second look.
      if (!sweeping && sweeper_ && now >= nextSweep && pool_.HasDead()) {
        sweeping = curl_multi_add_handle(multi_, sweeper_) == CURLM_OK;
        nextSweep = now + std::chrono::milliseconds(1100);
      }

      int running = 0;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == wake_) continue;
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, mask, &running);
      }
      ready = 0;
      if (curlTimer_ && *curlTimer_ <= Clock::now()) {
        curlTimer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->easy_handle == sweeper_) {
          curl_multi_remove_handle(multi_, sweeper_);
          sweeping = false;
          continue;
        }
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<Exchange> e = it->second;
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, e->easy);
        pool_.Release(e->use);
        active.erase(it);
        e->Complete(result, false);
      }

      // After the transfers that just ended: their connections idle now.
      now = Clock::now();
      if (!active.empty() && now >= nextHandshakeCheck_) {
        CheckHandshakes(active, now);
        nextHandshakeCheck_ = now + std::chrono::milliseconds(100);
      }
      std::optional<Clock::time_point> nextExpiry = pool_.Expire(now);
      auto wait = std::chrono::milliseconds(10000);
      auto until = [&](Clock::time_point t) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(t - now, Clock::duration::zero())));
      };
      if (curlTimer_) until(*curlTimer_);
      // Wake often enough for the TLS handshake check.
      if (!active.empty()) until(nextHandshakeCheck_);
      if (nextExpiry) until(*nextExpiry);
      if (pool_.HasDead()) until(nextSweep);
      ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(wait.count()));
      if (ready < 0) ready = 0;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd != wake_) continue;
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
    if (sweeping) curl_multi_remove_handle(multi_, sweeper_);
    for (auto& [easy, e] : active) {
      curl_multi_remove_handle(multi_, easy);
      e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
    }
    sync::MutexLock lock(queueMu_);
    for (auto& e : toAdd_) e->Complete(CURLE_ABORTED_BY_CALLBACK, true);
    toAdd_.clear();
    toCancel_.clear();
  }

  const TransportSettings settings_;
  const ProxyConfig proxy_;
  // Declared before the multi handle's users: sockets close into it until
  // curl_multi_cleanup has run.
  ConnPool pool_;
  CURLM* multi_ = nullptr;
  CURL* sweeper_ = nullptr;
  curl_slist* connectTo_ = nullptr;

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: written to wake the loop
  // Loop thread only: when libcurl wants its timer call, and when the loop
  // next looks for stalled TLS handshakes.
  std::optional<Clock::time_point> curlTimer_;
  Clock::time_point nextHandshakeCheck_{};

  sync::Mutex queueMu_;  // the hand-over to the loop thread
  bool stopping_ LANTORA_GUARDED_BY(queueMu_) = false;
  std::vector<std::shared_ptr<Exchange>> toAdd_ LANTORA_GUARDED_BY(queueMu_);
  std::vector<std::shared_ptr<Exchange>> toCancel_ LANTORA_GUARDED_BY(queueMu_);

  std::jthread loop_;
};

}  // namespace

ProxyConfig ProxyFromEnvironment(const Environment& env) {
  ProxyConfig cfg;
  cfg.http_proxy =
      Getenv(env, "REQUEST_METHOD").empty() ? GetenvAny(env, "HTTP_PROXY", "http_proxy") : Getenv(env, "http_proxy");
  cfg.https_proxy = GetenvAny(env, "HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = GetenvAny(env, "NO_PROXY", "no_proxy");
  return cfg;
}

ProxyConfig ProxyFromEnvironment() {
  Environment env;
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  return ProxyFromEnvironment(env);
}

std::shared_ptr<Transport> NewCurlTransport(const TransportSettings& settings) {
  return std::make_shared<CurlTransport>(settings);
}

}  // namespace lantora::platform::httpclient
