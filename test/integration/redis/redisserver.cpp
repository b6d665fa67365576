/*
 * Writes a configuration file for a Redis or Sentinel process, launches the program on it and
 * blocks until its log shows that it is ready. Start fills in the paths and the configuration,
 * then leaves the launch to Restart, which also brings the server back after Kill with the same
 * file and port. Restart notes the log's size before it launches, and WaitForText searches past
 * that offset, so a ready line from an earlier run does not count.
 */
#include "test/integration/redis/redisserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lantora::testsupport {

// The port in addr stays 0, so bind makes the kernel choose one, and getsockname reads the choice
// back.
Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail("bind failed");
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::size_t FileSize(const std::string& path) {
  // Opening with ate puts the position at the end, so tellg gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

namespace {

bool fileHolds(const std::string& path, const std::string& text, std::size_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  return all.size() > from && all.find(text, from) != std::string::npos;
}

}  // namespace

lantora::Status WaitForText(const std::string& path, const std::string& text, Process& process,
                            std::chrono::milliseconds timeout, std::size_t from) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  const std::string dir = path.substr(0, path.rfind('/'));
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail("inotify_init1 failed");
  // The folder is watched: the file may not exist yet.
  (void)inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);  // failure shows as a time-out
  // This result stands if the loop ends at the deadline.
  lantora::Status result = Fail("{} did not show {} within {} ms", path, text, timeout.count());
  for (;;) {
    // The file is looked at before the process, so text written just before an exit still counts.
    // The watch is already in place by then, so a write after this look wakes the poll below.
    if (fileHolds(path, text, from)) {
      result = {};
      break;
    }
    if (!process.Running()) {
      result = Fail("{} exited before {} showed {}", path, path, text);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    // Polling the exit descriptor too lets a server that dies early end the wait at once.
    pollfd fds[2] = {{fd, POLLIN, 0}, {process.ExitFd(), POLLIN, 0}};
    (void)poll(fds, 2, static_cast<int>(left.count()));  // any outcome: look again
    char buf[4096];
    // Drains the queued events, or the next poll would return immediately. The descriptor is
    // non-blocking, so read fails once the queue is empty.
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }
  ::close(fd);
  return result;
}

Result<RedisServer> RedisServer::Start(const std::string& program, const std::string& dir, const std::string& name,
                                       int port, const std::vector<std::string>& config) {
  RedisServer s;
  s.program_ = program;
  s.dir_ = dir;
  s.name_ = name;
  s.port_ = port;
  s.conf_ = dir + "/" + name + ".conf";
  s.log_ = dir + "/" + name + ".log";
  const bool sentinel = program == "redis-sentinel";
  if (!sentinel) s.socket_ = dir + "/" + name + ".sock";
  std::ofstream conf(s.conf_);
  conf << "port " << port << "\nbind 127.0.0.1\ndaemonize no\nlogfile " << s.log_ << "\ndir " << dir << "\n";
  if (!sentinel) {
    conf << "unixsocket " << s.socket_ << "\nunixsocketperm 700\nsave \"\"\nappendonly no\n"
         << "enable-debug-command local\ndbfilename " << name << ".rdb\n";
  }
  for (const auto& line : config) conf << line << "\n";
  conf.close();
  // Closing flushes the buffer, so a failed write shows in the stream's state here.
  if (!conf) return Fail("writing {}", s.conf_);
  if (auto st = s.Restart(); !st) return std::unexpected(st.error());
  return s;
}

lantora::Status RedisServer::Restart() {
  const std::size_t from = FileSize(log_);
  auto p = Process::Start({program_, conf_}, -1, dir_, dir_ + "/" + name_ + ".out");
  if (!p) return std::unexpected(p.error());
  process_ = std::move(*p);
  // Sentinel logs its ID once it listens.
  const char* ready = program_ == "redis-sentinel" ? "Sentinel ID is" : "Ready to accept connections";
  return WaitForText(log_, ready, process_, std::chrono::seconds(30), from);
}

void RedisServer::Kill() {
  // A pid of 0 would make kill signal the test's own process group.
  if (process_.Pid() > 0) ::kill(process_.Pid(), SIGKILL);
  (void)process_.WaitExit(std::chrono::seconds(10));  // reaped below either way
  process_.Stop();
}

}  // namespace lantora::testsupport
