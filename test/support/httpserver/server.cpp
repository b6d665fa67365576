/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, over plain
 * TCP or TLS. A connection thread reads a request into a buffer, records it, calls the handler and
 * writes the scripted answer, then loops until one side closes or the script ends the connection.
 * The request log, the connection lists and the offered protocols are shared under mu. Shutdown
 * goes through a pipe that waiting threads poll next to their socket; the destructor writes to it,
 * joins the threads and then closes the descriptors.
 */
#include "test/support/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lantora::testsupport {

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can
// have.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's data, so it must be copied before that buffer changes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A self-signed certificate for 127.0.0.1 and localhost, written to a PEM
// file for the client to trust, and a server context that uses it.
struct TLSIdentity {
  SSL_CTX* ctx = nullptr;
  std::string ca_file;

  // Builds key, certificate, PEM file and context in that order; signing comes after the last
  // field is set because the signature covers them all.
  explicit TLSIdentity(const std::vector<std::string>& dns_names) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The stored number is one below the version: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same, so the certificate is its own authority and the file
    // written below is enough for a client to verify it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the host against these names. With dns_names {"api.github.com"} the list ends
    // in ",DNS:api.github.com", so a client mapped to loopback can still verify the public name.
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& n : dns_names) names += ",DNS:" + n;
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    if (!key || !X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("test certificate");

    // A writable array, because mkstemp fills in the X's; each server gets its own file, so
    // several can run at once.
    char path[] = "/tmp/httpserver-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, cert);
    // Also closes fd, which the stream took over, and flushes the PEM text before a client reads
    // the file.
    std::fclose(f);
    ca_file = path;

    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to certificate and key, so both can be released here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TLSIdentity() {
    SSL_CTX_free(ctx);
    ::unlink(ca_file.c_str());
  }
  // A copy would free the context and unlink the file twice.
  TLSIdentity(const TLSIdentity&) = delete;
  TLSIdentity& operator=(const TLSIdentity&) = delete;
};

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return "";
}

std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) out.push_back(v);
  }
  return out;
}

// State shared by the accept thread, the connection threads and the owner. It sits behind a
// pointer, so its address stays fixed for the threads and the ALPN callback.
struct HTTPServer::Impl {
  HTTPServer* owner = nullptr;
  Handler handler;
  std::unique_ptr<TLSIdentity> tls;
  std::vector<std::string> offered_alpn;  // guarded by mu
  int listen_fd = -1;
  // The stop byte is written once and never read, so the read end stays readable and a single
  // write wakes every thread that polls it.
  int stop_pipe[2] = {-1, -1};

  mutable std::mutex mu;
  std::vector<ServerRequest> requests;
  // Descriptors stay open and listed until the destructor. Closing one earlier would let the
  // system reuse its number, and the destructor would then shut down a stranger.
  std::vector<int> conn_fds;
  std::vector<std::thread> conn_threads;
  std::thread accept_thread;

  // Waits until fd is readable or the server stops; false on stop or timeout.
  bool WaitReadable(int fd, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    // A stop wins over data that is ready at the same moment.
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }

  bool Stopping() const {
    pollfd p{stop_pipe[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(listen_fd)) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Pre-increment makes the first connection 1. It counts accepted connections, including
      // those whose TLS handshake then fails.
      int id = ++owner->connections_;
      std::lock_guard lock(mu);
      conn_fds.push_back(fd);
      conn_threads.emplace_back([this, fd, id] {
        Serve(fd, id);
        // The descriptor is closed by the destructor; the peer sees the end now.
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
  };

  // Reads more bytes into buf; false on end of stream or stop.
  bool Fill(const Conn& c, std::string& buf) const {
    // Bytes OpenSSL has already decrypted no longer show up in poll, so they are read at once;
    // waiting on the socket could hang with data in hand.
    if (!(c.ssl && SSL_pending(c.ssl) > 0) && !WaitReadable(c.fd)) return false;
    char chunk[16384];
    int n = c.ssl ? SSL_read(c.ssl, chunk, sizeof chunk) : static_cast<int>(::recv(c.fd, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Loops because a write may take just part of the data. MSG_NOSIGNAL covers the plain socket;
  // the TLS path relies on SIGPIPE being ignored by the constructor.
  static bool SendAll(const Conn& c, std::string_view data) {
    while (!data.empty()) {
      int n = c.ssl ? SSL_write(c.ssl, data.data(), static_cast<int>(data.size()))
                    : static_cast<int>(::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    // The offer is a run of length-prefixed names: 2 "h2" 8 "http/1.1" is read at i = 0 and i = 3
    // and ends at 12. The second condition stops at a name that would run past the input.
    for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    bool http11 = std::find(offered.begin(), offered.end(), "http/1.1") != offered.end();
    {
      // Recorded before the choice, so a test sees the offer even when nothing matches. The lock
      // is needed because handshakes run on several connection threads.
      std::lock_guard lock(self->mu);
      self->offered_alpn = std::move(offered);
    }
    // The handshake goes on without an agreed protocol.
    if (!http11) return SSL_TLSEXT_ERR_NOACK;
    // Static because OpenSSL reads the name after the callback returns; the length 8 leaves out
    // the terminating zero.
    static const unsigned char kHTTP11[] = "http/1.1";
    *out = kHTTP11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve(int fd, int id) {
    Conn c{fd};
    if (tls) {
      c.ssl = SSL_new(tls->ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        return;
      }
    }
    ServeHTTP(c, id);
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  }

  void ServeHTTP(const Conn& c, int id) {
    // Lives across requests: bytes read beyond one request are the start of the next, so pipelined
    // requests are answered in order.
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(c, buf)) return;
      }
      // head and the views cut from it point into buf, so everything kept is copied into req
      // before the erase below.
      std::string_view head(buf.data(), end);
      ServerRequest req;
      req.connection = id;
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      // The target lies between the first and last space: "GET /user HTTP/1.1" has them at 3 and
      // 9, giving the 5 characters "/user". With fewer than two spaces the connection ends
      // unanswered.
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
      }
      buf.erase(0, end + 4);
      size_t length = 0;
      // Without this header the body counts as empty, and whatever follows is parsed as the next
      // request.
      if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buf.size() < length) {
        if (!Fill(c, buf)) return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu);
        // Logged before the handler runs, so a test can see a request whose answer is delayed or
        // never completed.
        requests.push_back(req);
      }

      // mu is not held here, so a handler may call Requests() on the server. Handlers of different
      // connections can run at the same time and must lock what they share.
      ServerResponse resp = handler(req);
      if (resp.delay.count() > 0) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        // Used as a sleep that a stop cuts short, so a long delay doesn't hold up the destructor.
        if (::poll(&p, 1, static_cast<int>(resp.delay.count())) > 0) return;
      }
      size_t announced = resp.content_length.value_or(resp.body.size());
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonPhrase(resp.status) + "\r\n";
      for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
      bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
      // An answer without a body still carries the header when the script sets content_length, as
      // for a HEAD request.
      if (!no_body || resp.content_length) out += "Content-Length: " + std::to_string(announced) + "\r\n";
      bool close = resp.close || IEquals(req.Header("Connection"), "close");
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (!no_body) out += resp.body;
      if (!SendAll(c, out)) return;
      // With a 3-byte body and content_length 10, cut ends the connection after the 3 bytes;
      // otherwise the client is left waiting for 7 more.
      if (announced > resp.body.size() && resp.cut) return;
      if (announced > resp.body.size()) {
        // Stall: the rest of the body never comes. Wait for the peer to go.
        std::string sink;
        while (Fill(c, sink)) sink.clear();
        return;
      }
      if (close) return;
    }
  }
};

HTTPServer::HTTPServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->handler = std::move(handler);
  if (options.tls) {
    // TLS writes go through write(2): a peer that hangs up mid-answer (a
    // client past its body limit, say) must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->tls = std::make_unique<TLSIdentity>(options.dns_names);
    SSL_CTX_set_alpn_select_cb(impl_->tls->ctx, &Impl::SelectALPN, impl_.get());
  }
  if (::pipe(impl_->stop_pipe) != 0) throw std::runtime_error("pipe");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("socket");
  // The port stays 0, so the system picks a free one and getsockname reads it back; servers in
  // parallel tests don't collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the handler, TLS, the pipe and the port are in place. The socket already
  // listens, so a client that connects right after construction is queued.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

HTTPServer::~HTTPServer() {
  char b = 1;
  (void)!::write(impl_->stop_pipe[1], &b, 1);
  // Joined first: after this no new connection can be added behind the shutdown loop below.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Wakes threads blocked in a read, a write or a handshake, which don't watch the stop pipe
    // while inside the call.
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without mu; a connection thread may still need it to log a
    // request, and joining under the lock would deadlock.
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  // Closed after the joins, when no thread uses the descriptors any more.
  for (int fd : impl_->conn_fds) ::close(fd);
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string HTTPServer::URL(std::string_view path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

// Empty without TLS. The file is removed with the server, so a client must load it before then.
std::string HTTPServer::CAFile() const { return impl_->tls ? impl_->tls->ca_file : ""; }

std::vector<std::string> HTTPServer::OfferedALPN() const {
  std::lock_guard lock(impl_->mu);
  return impl_->offered_alpn;
}

// Returns a copy, so the caller can walk it while connections go on adding requests.
std::vector<ServerRequest> HTTPServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace lantora::testsupport
