// One HTTP(S) listener of the daemon: socket (own or handed over by the
// service manager), time-outs, TLS with a hot-reloadable certificate, HTTP/2
// through ALPN, and the graceful stop when its service context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/httpserver/handler.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::httpserver {

// The listener takes Listen, CertFile, KeyFile and TLS from it.
using HTTPSection = config::HTTP;

// Limits of the listener; the defaults are the product's, tests shorten them.
struct Options {
  std::chrono::milliseconds readHeaderTimeout{3000};
  std::chrono::milliseconds readTimeout{3000};  // whole request, and keep-alive idle
  std::chrono::milliseconds writeTimeout{60000};
  std::chrono::milliseconds shutdownTimeout{10000};
  size_t maxHeaderBytes = 1 << 20;
  // Fields of one request head; browsers send a few dozen at most.
  size_t maxHeaderFields = 100;
  // Heads of all connections together (read or not yet answered), so that
  // memory does not grow with the number of connections; a request that
  // finds no room is answered 503 (HTTP/2: the connection is sent away).
  // The heads of ordinary requests are not counted.
  size_t maxHeadBytesInFlight = 64 << 20;
  size_t maxBodyBytes = 10 << 20;
  // HTTP/2: streams open at once on one connection, which also bounds the
  // handlers one connection can have running.
  uint32_t maxConcurrentStreams = 100;
  int ioThreads = 2;
  int handlerThreads = 32;
  // How many of the handler threads may run handlers that wait on outside
  // peers at once; the others stay free for quick routes. Such handlers
  // past it wait in a queue, holding no thread. At most handlerThreads - 1.
  int waitingHandlerThreads = 24;
  // The environment in which LISTEN_PID is looked up (socket hand-over by a
  // service manager); unset means the process's own.
  std::optional<std::map<std::string, std::string>> environment;
};

// A loaded key pair with its chain; never changed once stored.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  // The subject of the leaf certificate in one-line form ("CN=...").
  std::string Subject() const;

  struct Impl;
  explicit Certificate(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Server-closed: the orderly end of serving.
const Error& ErrServerClosed();

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until ctx ends, then stops gracefully. Fails when the certificate
  // cannot be loaded, the socket cannot be opened or serving ends by itself.
  Status Listen(const Context& ctx);
  // (Re)loads the key pair; a broken pair leaves the one in use unchanged.
  Status Reload(const Context& ctx);
  // The per-handshake certificate source (null before the first load).
  std::function<std::shared_ptr<const Certificate>()> GetCertificateFunc() const;

  const std::string& Name() const;
  // The bound address once listening ("127.0.0.1:43121"); waits up to
  // `timeout` for the socket to open and returns "" if it does not.
  std::string WaitAddr(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend std::unique_ptr<Server> NewHTTPServer(std::string, platform::log::Logger, std::shared_ptr<Handler>,
                                               const HTTPSection&, Options);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a listener; opens no socket or file yet. `name` is "server" for the
// main listener (the only one that takes a handed-over socket) or "debug".
std::unique_ptr<Server> NewHTTPServer(std::string name, platform::log::Logger logger, std::shared_ptr<Handler> router,
                                      const HTTPSection& http, Options options = {});

}  // namespace lantora::httpserver
