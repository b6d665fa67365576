// Debian's redis-server and redis-sentinel as test peers on loopback and a
// UNIX socket, started and stopped by process id.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "test/integration/openvpn/process.h"

namespace lantora::testsupport {

// A loopback TCP port that was free a moment ago.
Result<int> FreePort();

// Waits until the file holds text after its first `from` bytes (watched with
// inotify, not polled), or the process exits, or timeout passes.
lantora::Status WaitForText(const std::string& path, const std::string& text, Process& process,
                            std::chrono::milliseconds timeout, std::size_t from = 0);
// The size of a file (0 when it does not exist).
std::size_t FileSize(const std::string& path);

// Thread safety: one thread at a time.
class RedisServer {
 public:
  // Starts program ("redis-server" or "redis-sentinel") in dir with the
  // given configuration lines (written to dir/<name>.conf, which Sentinel
  // rewrites) and waits until it accepts connections. A TCP port is always
  // bound on 127.0.0.1 (port), and a UNIX socket at SocketPath() for
  // redis-server.
  static Result<RedisServer> Start(const std::string& program, const std::string& dir, const std::string& name,
                                   int port, const std::vector<std::string>& config);

  int Port() const { return port_; }
  const std::string& SocketPath() const { return socket_; }
  const std::string& LogPath() const { return log_; }
  Process& Proc() { return process_; }
  // SIGKILL: the server dies at once, as in a crash.
  void Kill();
  // Starts it again with the same configuration and port.
  lantora::Status Restart();

 private:
  std::string program_, dir_, name_, conf_, log_, socket_;
  int port_ = 0;
  Process process_;
};

}  // namespace lantora::testsupport
