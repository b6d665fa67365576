// Helpers for listening UNIX sockets: making a socket path free again after a
// crash without ever taking it away from a running process.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace lantora::utils {

// The errno of a failed system call, carried by the errors built with
// SyscallError (reachable through As<SyscallErrno>).
struct SyscallErrno {
  int value = 0;
};

// "op path: reason", carrying SyscallErrno{err}.
Error SyscallError(std::string_view op, std::string_view path, int err);

// PrepareUnixSocket makes path free for a new listening socket: nothing there
// is fine; a socket nobody listens on any more is removed; a socket that still
// accepts connections, or any file that is not a socket, is an error.
Status PrepareUnixSocket(const Context& ctx, const std::string& path);

// removeStaleUnixSocket removes path only when it is still the socket seen by
// the first look (same device and inode); exposed for tests.
Status removeStaleUnixSocket(const std::string& path, const struct stat& first);

}  // namespace lantora::utils
