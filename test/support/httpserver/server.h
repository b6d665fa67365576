// A small blocking HTTP/1.1 server on a loopback port for tests: every request
// is answered by a handler with a scripted response; connections stay open
// between requests (keep-alive) and are counted, so tests can prove reuse. It
// records request lines as sent, so it also serves as a forward-proxy stub.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lantora::testsupport {

struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line: a path, an absolute URL or host:port
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering at all.
  std::chrono::milliseconds delay{0};
  // Announce this Content-Length instead of the body's size; with a larger
  // value the rest never comes and the connection stalls until the peer goes.
  std::optional<std::size_t> content_length;
  // Close the connection after this answer.
  bool close = false;
  // With a content_length above the body's size: close the connection right
  // after the short body instead of stalling, so the peer sees it cut off.
  bool cut = false;

  static ServerResponse Redirect(int status, std::string location) {
    ServerResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

struct ServerOptions {
  // Serve HTTPS with a fresh self-signed certificate for 127.0.0.1 and
  // localhost; CAFile() names a PEM file that trusts it.
  bool tls = false;
  // More host names the certificate is valid for (stubs of public hosts
  // that tests reach through a host-to-loopback mapping).
  std::vector<std::string> dns_names;
};

class HTTPServer {
 public:
  // The handler runs on the connection's thread; connections are served
  // concurrently.
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  explicit HTTPServer(Handler handler, ServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by path.
  std::string URL(std::string_view path = "") const;
  std::string CAFile() const;
  // The application protocols the last TLS client offered, in its order.
  std::vector<std::string> OfferedALPN() const;

  int Connections() const { return connections_.load(); }
  std::vector<ServerRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
};

}  // namespace lantora::testsupport
