// The listening socket: opened on the configured address, or taken over from
// the service manager on descriptor 3.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

namespace asio = boost::asio;

// An IPv4 address in its IPv6-mapped form is turned back into plain IPv4 first, so one endpoint
// has one text whichever socket family saw it. Real IPv6 addresses get brackets, because their own
// colons would otherwise run into the one before the port.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Result<tcp::acceptor> Server::Impl::SystemdFileListener() {
  // F_GETFD fails when descriptor 3 is not open, which means that no socket was handed over.
  if (fcntl(3, F_GETFD) == -1) return Fail("systemd listener file is nil");
  // The copy refers to the same open socket, so closing descriptor 3 below does not end the
  // listening. It also gets the close-on-exec flag, which keeps it out of programs started later.
  int fd = fcntl(3, F_DUPFD_CLOEXEC, 0);
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  sockaddr_storage sa{};
  socklen_t salen = sizeof sa;
  std::optional<Error> sockErr;
  if (fd == -1) {
    sockErr = Errorf("dup: {}", std::strerror(errno));
  } else if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    // Each getsockopt call overwrites len with the size it returned, so len is set again before
    // the next query.
    sockErr = Error::New("descriptor 3 is not a stream socket");
  } else if (len = sizeof listening; getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    sockErr = Error::New("descriptor 3 is not a listening socket");
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen) != 0 ||
             (sa.ss_family != AF_INET && sa.ss_family != AF_INET6)) {
    sockErr = Error::New("descriptor 3 is not a TCP socket");
  }
  std::optional<Error> closeErr;
  // Descriptor 3 is closed whether or not the checks passed; a failure here is kept, so that it
  // can be reported together with the socket error.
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
  tcp::acceptor acc(*acceptStrand);
  boost::system::error_code ec;
  // From a successful assign on, the acceptor owns fd and closes it. Until then every error path
  // has to close the copy itself.
  acc.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return Fail("socket from descriptor 3: {}", ec.message());
  }
  return acc;
}

Result<tcp::acceptor> Server::Impl::OpenSocket() {
  std::string_view listen = http.Listen;
  // The last colon splits host from port, so colons inside a bracketed IPv6 host stay in the host.
  // "localhost:9000" gives "localhost" and "9000".
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen tcp {}: missing port in address", listen);
  std::string host(listen.substr(0, colon));
  std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // An empty host, as in ":9000", means all addresses. The IPv6 wildcard is tried first and the
  // IPv4 one is the fallback.
  if (host.empty()) {
    unsigned long p = 0;
    auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "80x" stops before the end, an empty port does not parse,
    // and 65536 is out of range.
    if (err != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return Fail("listen tcp {}: invalid port", listen);
    }
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(MainContext());
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail("listen tcp {}: {}", listen, ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string lastError = "no address";
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(*acceptStrand);
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // With v6_only off, the IPv6 wildcard socket takes IPv4 connections too, so one acceptor
    // serves both families. The option has to be set before bind.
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

}  // namespace lantora::httpserver
