// The libcurl transport: one event-loop thread drives all exchanges through a
// single multi handle, so idle connections are kept and reused across callers
// and threads, and HTTP/2 streams share connections.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/httpclient/httpclient.h"

namespace lantora::platform::httpclient {

// Environment variables by name (the process's, or a test's own).
using Environment = std::map<std::string, std::string, std::less<>>;

// Proxies as the standard environment variables give them.
struct ProxyConfig {
  std::string http_proxy;   // for http:// URLs
  std::string https_proxy;  // for https:// URLs
  std::string no_proxy;     // comma-separated hosts, domains, addresses or "*"
};

// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, the
// upper-case name first. HTTP_PROXY is ignored inside a CGI request
// (REQUEST_METHOD set), where the client could have set it.
ProxyConfig ProxyFromEnvironment(const Environment& env);
// The same, from this process's environment.
ProxyConfig ProxyFromEnvironment();

struct TransportSettings {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds keep_alive{30};
  bool prefer_http2 = true;
  // Idle connections kept for reuse, in all and to one host (one proxy,
  // scheme, host and port); beyond these the oldest idle one is closed.
  long max_idle_connections = 128;
  long max_idle_connections_per_host = 32;
  // An idle connection is closed once it has been idle this long, whether
  // or not another request comes.
  std::chrono::seconds idle_connection_timeout{90};
  // Time allowed for the TLS handshake once the TCP connection is up.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // Wait for "100 Continue" when a request carries "Expect: 100-continue".
  std::chrono::milliseconds expect_continue_timeout{1000};
  // Unset: read from the environment when the transport is made.
  std::optional<ProxyConfig> proxy;
  // Extra CA bundle file for server certificates (tests); empty: system's.
  std::string ca_file;
  // Connect elsewhere for a host and port, each entry
  // "host:port:connect-host:connect-port" (libcurl's CONNECT_TO form). Tests
  // reach stubs of fixed public hosts this way while the URL, the Host
  // header and the certificate's name check stay those of the real host.
  std::vector<std::string> connect_to;
};

std::shared_ptr<Transport> NewCurlTransport(const TransportSettings& settings = {});

}  // namespace lantora::platform::httpclient
