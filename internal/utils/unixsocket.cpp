/*
 * Frees a socket path by looking at the file, trying to connect to it and, when the connection is
 * refused, looking again before the unlink. Other probe results leave the file in place and return
 * an error. The stat result of the first look is passed on to the removal, which compares it with
 * the second.
 */
#include "internal/utils/unixsocket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/text/quote.h"

namespace lantora::utils {

namespace {

using platform::text::Quote;

// How long a probe connection may take before the socket counts as unknown.
constexpr int kProbeTimeoutSeconds = 1;

// Connects to path; 0 on success, else the errno.
int probeUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must be smaller than sun_path so that a zero byte of the cleared addr still ends
  // the path.
  if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // A blocking connect bounded by the send time-out: a listener with a full
  // backlog makes it wait, and the time-out then reports EAGAIN.
  timeval tv{.tv_sec = kProbeTimeoutSeconds, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

Error SyscallError(std::string_view op, std::string_view path, int err) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, std::strerror(err)), SyscallErrno{err});
}

Status PrepareUnixSocket(const Context& ctx, const std::string& path) {
  struct stat first {};
  // lstat does not follow links, so a symbolic link is refused below even when it points to a
  // socket.
  if (lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return {};
    return Fail("inspect unix socket {}: {}", Quote(path), SyscallError("lstat", path, errno));
  }
  if (!S_ISSOCK(first.st_mode)) {
    return Fail("unix socket path {} exists and is not a socket", Quote(path));
  }
  // The probe takes no context and cannot be cancelled once started, so a cancelled context is
  // noticed before it.
  if (auto err = ctx.Err()) {
    return Fail("probe unix socket {}: {}", Quote(path), *err);
  }
  int err = probeUnixSocket(path);
  if (err == 0) {
    return Fail("unix socket path {} is already in use", Quote(path));
  }
  if (err == ECONNREFUSED) {
    return removeStaleUnixSocket(path, first);
  }
  return Fail("probe unix socket {}: {}", Quote(path), SyscallError("dial unix", path, err));
}

Status removeStaleUnixSocket(const std::string& path, const struct stat& first) {
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return {};
    return Fail("inspect stale unix socket {}: {}", Quote(path), SyscallError("lstat", path, errno));
  }
  // Device and inode together identify a file. A socket created at the same path since the first
  // look normally has another inode and is kept.
  if (!S_ISSOCK(now.st_mode) || now.st_dev != first.st_dev || now.st_ino != first.st_ino) {
    return Fail("unix socket path {} changed while checking it", Quote(path));
  }
  // ENOENT here means the file has already gone, which is the wanted result.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail("remove stale unix socket {}: {}", Quote(path), SyscallError("remove", path, errno));
  }
  return {};
}

}  // namespace lantora::utils
