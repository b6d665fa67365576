#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "internal/httpserver/http2.h"

namespace lantora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;
namespace log = platform::log;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

// ---- certificates ----------------------------------------------------------

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

std::string Certificate::Subject() const {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(impl_->leaf), buf, sizeof buf);
  return buf;
}

namespace {

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    code = ERR_get_error();
  }
  return text.empty() ? "unknown error" : text;
}

Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  auto impl = std::make_unique<Certificate::Impl>();
  BIO* in = BIO_new_file(certFile.c_str(), "r");
  if (in == nullptr) return Fail("open {}: {}", certFile, OpenSSLError());
  impl->leaf = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  if (impl->leaf == nullptr) {
    BIO_free(in);
    return Fail("no certificate in {}", certFile);
  }
  impl->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, extra);
  BIO_free(in);
  ERR_clear_error();
  in = BIO_new_file(keyFile.c_str(), "r");
  if (in == nullptr) return Fail("open {}: {}", keyFile, OpenSSLError());
  impl->key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (impl->key == nullptr) return Fail("no private key in {}", keyFile);
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return std::make_shared<const Certificate>(std::move(impl));
}

// ---- small helpers ---------------------------------------------------------

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The Date header, formatted once per second per thread.
const std::string& HTTPDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool SafeHeaderValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Accept errors that pass by themselves (descriptor exhaustion and the like):
// retried after a growing pause so they never spin the CPU.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

// ---- server state ----------------------------------------------------------

// One accepted connection, as seen by the graceful stop.
struct ConnState {
  explicit ConnState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  std::atomic<bool> idle{true};
  // Set and cleared on the strand; closes the socket of a live connection.
  std::function<void()> close;
  // Asks the connection to finish its requests and end (HTTP/2 goaway).
  std::function<void()> drain;
};

struct Server::Impl {
  std::string name;
  log::Logger logger;
  std::shared_ptr<Handler> handler;
  HTTPSection http;
  Options options;

  mutable std::shared_mutex tlsCertificateMu;
  std::shared_ptr<const Certificate> tlsCertificate;

  // Run state of one Listen.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};
  std::optional<Error> serveError;  // written on the accept loop only

  std::mutex connMu;
  std::condition_variable connCv;
  uint64_t nextConn = 0;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns;

  mutable std::mutex addrMu;
  mutable std::condition_variable addrCv;
  std::string addr;

  Status Reload();
  Result<tcp::acceptor> OpenSocket();
  Result<tcp::acceptor> SystemdFileListener();
  Status Serve();
  Status Shutdown();
  Status SetUpTLS();

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> HandleConn(tcp::socket sock, std::shared_ptr<ConnState> cs, uint64_t id);
  template <class Stream>
  asio::awaitable<void> ServeHTTP1(Stream& stream, ConnState& cs, bool tls, const std::string& remote);
  asio::awaitable<void> RunHandler(Request& req, BufferedResponse& resp);
  void Unregister(uint64_t id);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::string& Server::Name() const { return impl_->name; }

std::string Server::WaitAddr(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->addrMu);
  impl_->addrCv.wait_for(lock, timeout, [&] { return !impl_->addr.empty(); });
  return impl_->addr;
}

std::unique_ptr<Server> NewHTTPServer(std::string name, log::Logger logger, std::shared_ptr<Handler> router,
                                      const HTTPSection& http, Options options) {
  auto impl = std::make_unique<Server::Impl>();
  impl->name = std::move(name);
  impl->logger = std::move(logger);
  impl->handler = std::move(router);
  impl->http = http;
  impl->options = options;
  if (impl->options.ioThreads < 1) impl->options.ioThreads = 1;
  if (impl->options.handlerThreads < 1) impl->options.handlerThreads = 1;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::function<std::shared_ptr<const Certificate>()> Server::GetCertificateFunc() const {
  Impl* impl = impl_.get();
  return [impl]() {
    std::shared_lock lock(impl->tlsCertificateMu);
    return impl->tlsCertificate;
  };
}

Status Server::Reload(const Context&) { return impl_->Reload(); }

Status Server::Impl::Reload() {
  if (!http.TLS) return {};
  auto pair = LoadKeyPair(http.CertFile, http.KeyFile);
  if (!pair) return Fail("load TLS key pair: {}", pair.error());
  std::unique_lock lock(tlsCertificateMu);
  if (tlsCertificate) logger.Info("reloading TLS certificate", log::String("name", name));
  tlsCertificate = std::move(*pair);
  return {};
}

// ---- TLS -------------------------------------------------------------------

namespace {

int SelectCertificate(SSL* ssl, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  std::shared_ptr<const Certificate> cert;
  {
    std::shared_lock lock(impl->tlsCertificateMu);
    cert = impl->tlsCertificate;
  }
  if (!cert) return 0;
  const auto& c = cert->impl();
  if (SSL_use_certificate(ssl, c.leaf) != 1 || SSL_use_PrivateKey(ssl, c.key) != 1) return 0;
  if (c.chain != nullptr && sk_X509_num(c.chain) > 0 && SSL_set1_chain(ssl, c.chain) != 1) return 0;
  return 1;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Status Server::Impl::SetUpTLS() {
  try {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail("TLS context: {}", e.what());
  }
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cert_cb(ctx, SelectCertificate, this);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return {};
}

// ---- sockets ---------------------------------------------------------------

Result<tcp::acceptor> Server::Impl::SystemdFileListener() {
  if (fcntl(3, F_GETFD) == -1) return Fail("systemd listener file is nil");
  int fd = fcntl(3, F_DUPFD_CLOEXEC, 0);
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  sockaddr_storage sa{};
  socklen_t salen = sizeof sa;
  std::optional<Error> sockErr;
  if (fd == -1) {
    sockErr = Errorf("dup: {}", std::strerror(errno));
  } else if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    sockErr = Error::New("descriptor 3 is not a stream socket");
  } else if (len = sizeof listening; getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    sockErr = Error::New("descriptor 3 is not a listening socket");
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen) != 0 ||
             (sa.ss_family != AF_INET && sa.ss_family != AF_INET6)) {
    sockErr = Error::New("descriptor 3 is not a TCP socket");
  }
  std::optional<Error> closeErr;
  if (close(3) != 0) closeErr = Errorf("{}", std::strerror(errno));
  if (sockErr) {
    if (fd != -1) close(fd);
    std::vector<Error> errs{*sockErr};
    if (closeErr) errs.push_back(*closeErr);
    return Fail("socket from descriptor 3: {}", Join(std::move(errs)));
  }
  if (closeErr) {
    close(fd);
    return Fail("close systemd listener file: {}", *closeErr);
  }
  tcp::acceptor acc(*ioc);
  boost::system::error_code ec;
  acc.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return Fail("socket from descriptor 3: {}", ec.message());
  }
  return acc;
}

Result<tcp::acceptor> Server::Impl::OpenSocket() {
  std::string_view listen = http.Listen;
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen tcp {}: missing port in address", listen);
  std::string host(listen.substr(0, colon));
  std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    unsigned long p = 0;
    auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (err != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return Fail("listen tcp {}: invalid port", listen);
    }
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(*ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail("listen tcp {}: {}", listen, ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string lastError = "no address";
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(*ioc);
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acc;
    lastError = ec.message();
    // An address in use is final; other failures may work with the next family.
    if (ec == asio::error::address_in_use) break;
  }
  return Fail("listen tcp {}: {}", listen, lastError);
}

// ---- serving ---------------------------------------------------------------

void Server::Impl::Unregister(uint64_t id) {
  std::lock_guard lock(connMu);
  conns.erase(id);
  connCv.notify_all();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto delay = 5ms;
  asio::steady_timer pause(*ioc);
  for (;;) {
    auto strand = asio::make_strand(*ioc);
    auto [ec, sock] = co_await acceptor->async_accept(strand, asio::as_tuple(use_awaitable));
    if (ec) {
      if (shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (TemporaryAcceptError(ec)) {
        logger.Error(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count()),
                     log::String("name", name));
        pause.expires_after(delay);
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
        continue;
      }
      serveError = Errorf("accept: {}", ec.message());
      ioc->stop();
      co_return;
    }
    delay = 5ms;
    auto cs = std::make_shared<ConnState>(strand);
    uint64_t id;
    {
      std::lock_guard lock(connMu);
      id = nextConn++;
      conns.emplace(id, cs);
    }
    asio::co_spawn(strand, HandleConn(std::move(sock), cs, id), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::RunHandler(Request& req, BufferedResponse& resp) {
  auto run = [&] {
    try {
      handler->ServeHTTP(resp, req);
    } catch (const std::exception& e) {
      // Handlers report by status; an escaping exception is a bug, not a crash.
      logger.Error("http: panic serving request", log::String("name", name), log::String("path", req.path),
                   log::String("err", e.what()));
      resp = BufferedResponse();
      resp.WriteHeader(500);
    }
  };
  if (!handler->MayBlock(req)) {
    run();
    co_return;
  }
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [this, &run](auto completion) {
        auto ex = asio::get_associated_executor(completion);
        asio::post(*pool, [&run, ex, completion = std::move(completion)]() mutable {
          run();
          asio::post(ex, std::move(completion));
        });
      },
      use_awaitable);
}

namespace {

template <class Stream>
asio::awaitable<void> CloseStream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  } else {
    beast::get_lowest_layer(stream).expires_after(1s);
    co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
  }
}

template <class Stream>
asio::awaitable<void> WriteSimple(Stream& stream, int status, std::string_view text,
                                  std::chrono::milliseconds timeout) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(status == 400 ? "400 Bad Request" : text);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
}

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::ServeHTTP1(Stream& stream, ConnState& cs, bool tls, const std::string& remote) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    cs.idle = true;
    if (shuttingDown) co_return;
    if (buffer.size() == 0) {
      lowest.expires_after(options.readTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    cs.idle = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.maxBodyBytes);
    auto started = std::chrono::steady_clock::now();
    lowest.expires_after(options.readHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (!hec) {
      auto& m = parser.get();
      if (m.version() >= 11 && beast::iequals(m[http::field::expect], "100-continue") && !parser.is_done()) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        lowest.expires_after(options.writeTimeout);
        auto [cec, cn] = co_await http::async_write(stream, cont, asio::as_tuple(use_awaitable));
        if (cec) co_return;
      }
      auto left = options.readTimeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      lowest.expires_after(std::max<std::chrono::milliseconds>(left, 1ms));
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      hec = bec;
    }
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await WriteSimple(stream, 431, "431 Request Header Fields Too Large", options.writeTimeout);
      } else if (hec == http::error::body_limit) {
        co_await WriteSimple(stream, 413, "413 Request Entity Too Large", options.writeTimeout);
      } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                 hec != http::error::end_of_stream && hec != http::error::partial_message) {
        co_await WriteSimple(stream, 400, "", options.writeTimeout);
      }
      co_return;
    }
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.host = std::string(msg[http::field::host]);
    req.protoMajor = 1;
    req.tls = tls;
    req.remoteAddr = remote;
    bool badHost = msg.version() >= 11 && msg.count(http::field::host) != 1;
    if (badHost || !ParseTarget(req.target, req)) {
      co_await WriteSimple(stream, 400, "", options.writeTimeout);
      co_return;
    }
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());

    BufferedResponse resp;
    co_await RunHandler(req, resp);

    int status = resp.Status();
    bool head = req.method == "HEAD";
    http::response<http::string_body> res{static_cast<http::status>(status), msg.version()};
    res.reason(StatusText(status));
    bool hasType = false, hasLength = false;
    for (const auto& [k, v] : resp.Headers().Fields()) {
      if (!SafeHeaderValue(k) || !SafeHeaderValue(v) || k.empty()) continue;
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Transfer-Encoding")) continue;
      if (beast::iequals(k, "Content-Type")) hasType = true;
      if (beast::iequals(k, "Content-Length")) hasLength = true;
      res.insert(k, v);
    }
    if (!res.count(http::field::date)) res.set(http::field::date, HTTPDate());
    bool keepAlive = msg.keep_alive() && !shuttingDown;
    res.keep_alive(keepAlive);
    if (BodyAllowed(status)) {
      if (!hasType && !resp.Body().empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (!hasLength) res.set(http::field::content_length, std::to_string(resp.Body().size()));
      if (!head) res.body() = std::move(resp.MutableBody());
    } else {
      res.erase(http::field::content_length);
    }
    lowest.expires_after(options.writeTimeout);
    http::response_serializer<http::string_body> sr{res};
    if (head) sr.split(true);
    auto [wec, wn] = head ? co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable))
                          : co_await http::async_write(stream, sr, asio::as_tuple(use_awaitable));
    if (wec) co_return;
    if (!keepAlive) {
      co_await CloseStream(stream);
      co_return;
    }
  }
}

asio::awaitable<void> Server::Impl::HandleConn(tcp::socket sock, std::shared_ptr<ConnState> cs, uint64_t id) {
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = FormatEndpoint(ep);
  }
  sock.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(sock));
  bool alive = true;
  beast::tcp_stream* raw = &stream;
  cs->close = [raw, &alive] {
    if (alive) raw->close();
  };
  try {
    if (!tls) {
      co_await ServeHTTP1(stream, *cs, false, remote);
    } else {
      ssl::stream<beast::tcp_stream&> ss(stream, *tls);
      stream.expires_after(options.readHeaderTimeout);
      auto [ec] = co_await ss.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          logger.Error(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()),
                       log::String("name", name));
        }
      } else {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ss.native_handle(), &proto, &len);
        if (std::string_view(reinterpret_cast<const char*>(proto), len) == "h2") {
          stream.expires_never();
          Http2Limits limits{options.readTimeout, options.writeTimeout, options.maxHeaderBytes, options.maxBodyBytes};
          Http2Hooks hooks;
          hooks.runHandler = [this](Request& r, BufferedResponse& w) { return RunHandler(r, w); };
          hooks.shuttingDown = [this] { return shuttingDown.load(); };
          hooks.setIdle = [cs](bool idle) { cs->idle = idle; };
          hooks.setDrain = [cs](std::function<void()> f) { cs->drain = std::move(f); };
          co_await ServeHTTP2(ss, limits, hooks, remote, HTTPDate);
        } else {
          co_await ServeHTTP1(ss, *cs, true, remote);
        }
      }
    }
  } catch (const std::exception& e) {
    logger.Error("http: connection failed", log::String("name", name), log::String("remote", remote),
                 log::String("err", e.what()));
  }
  alive = false;
  cs->close = nullptr;
  cs->drain = nullptr;
  boost::system::error_code ec;
  stream.socket().close(ec);
  Unregister(id);
}

Status Server::Impl::Serve() {
  Result<tcp::acceptor> acc = [&]() -> Result<tcp::acceptor> {
    const char* pid = std::getenv("LISTEN_PID");
    if (name == "server" && pid != nullptr && std::string_view(pid) == std::to_string(getpid())) {
      return SystemdFileListener();
    }
    return OpenSocket();
  }();
  if (!acc) return Fail(acc.error());
  acceptor.emplace(std::move(*acc));
  boost::system::error_code ec;
  std::string local = FormatEndpoint(acceptor->local_endpoint(ec));
  {
    std::lock_guard lock(addrMu);
    addr = local;
  }
  addrCv.notify_all();
  logger.Info(fmt::format("start {} {} listener on {}", http.TLS ? "HTTPS" : "HTTP", name, local),
              log::String("name", name));
  asio::co_spawn(*ioc, AcceptLoop(), asio::detached);
  auto work = asio::make_work_guard(*ioc);
  std::vector<std::jthread> threads;
  for (int i = 1; i < options.ioThreads; ++i) threads.emplace_back([this] { ioc->run(); });
  ioc->run();
  threads.clear();
  if (serveError) {
    return Fail("{}: {}", http.TLS ? "serve TLS" : "serve", *serveError);
  }
  return Fail(ErrServerClosed());
}

Status Server::Impl::Shutdown() {
  if (!ioc) return Fail("http {} server is nil", name);
  auto deadline = std::chrono::steady_clock::now() + options.shutdownTimeout;
  shuttingDown = true;
  asio::post(*ioc, [this] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  // Idle connections are closed now and again while waiting (a busy one
  // becomes idle after its response, and then closes itself).
  std::unique_lock lock(connMu);
  for (;;) {
    for (auto& [id, cs] : conns) {
      asio::post(cs->strand, [cs] {
        if (cs->drain) cs->drain();
        if (cs->idle && cs->close) cs->close();
      });
    }
    if (connCv.wait_for(lock, 50ms, [&] { return conns.empty(); })) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  std::optional<Error> err;
  if (!conns.empty()) {
    err = Wrap(ErrDeadlineExceeded(), "graceful shutdown");
    for (auto& [id, cs] : conns) {
      asio::post(cs->strand, [cs] {
        if (cs->close) cs->close();
      });
    }
    connCv.wait_for(lock, 1s, [&] { return conns.empty(); });
  }
  lock.unlock();
  ioc->stop();
  if (err) return Fail(*err);
  return {};
}

Status Server::Listen(const Context& ctx) {
  Impl& s = *impl_;
  if (!s.handler) return {};
  if (s.http.TLS) {
    if (auto st = s.Reload(); !st) return st;
    if (auto st = s.SetUpTLS(); !st) return st;
  }
  s.ioc = std::make_unique<asio::io_context>(s.options.ioThreads);
  s.pool = std::make_unique<asio::thread_pool>(s.options.handlerThreads);
  s.shuttingDown = false;

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result;
  std::jthread serveThread([&] {
    Status st = s.Serve();
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });

  auto finish = [&]() {
    serveThread.join();
    s.pool->join();
    s.acceptor.reset();
    {
      // Connections cut at the end of a forced stop never unregistered; their
      // strands must go before the io_context that owns them.
      std::lock_guard lock(s.connMu);
      s.conns.clear();
    }
    s.ioc.reset();
    s.pool.reset();
    std::lock_guard lock(s.addrMu);
    s.addr.clear();
  };

  std::unique_lock lock(mu);
  cv.wait(lock, ctx.StopToken(), [&] { return result.has_value(); });
  if (result) {
    Status st = std::move(*result);
    lock.unlock();
    finish();
    if (st) return {};
    return Fail("error http {} listening: {}", s.name, st.error());
  }
  lock.unlock();
  s.logger.Info(fmt::format("start graceful shutdown of http {} listener", s.name), log::String("name", s.name));
  Status down = s.Shutdown();
  if (!down && !Is(down.error(), ErrCanceled())) {
    s.logger.Error(fmt::format("error graceful shutdown {}: {}", s.name, down.error().Text()),
                   log::String("name", s.name));
    finish();
    return {};
  }
  finish();
  Status st = result ? std::move(*result) : Status{};
  if (!st && !Is(st.error(), ErrServerClosed())) {
    auto err = Errorf("error during shutdown of http {} listener: {}", s.name, st.error());
    s.logger.Error(err.Text(), log::String("name", s.name));
    return Fail(err);
  }
  s.logger.Info(fmt::format("http {} listener successfully terminated", s.name), log::String("name", s.name));
  return {};
}

}  // namespace lantora::httpserver
