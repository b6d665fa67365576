// Private network namespaces and child processes for OpenVPN test peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::testsupport {

// A network namespace of its own with "lo" up, held open by a descriptor:
// the test process itself stays in its namespace, only the children started
// with it enter the new one. Gone when the last process in it and the
// descriptor are gone.
// Thread safety: Fd may be read from any thread; moves need exclusive use.
class NetNamespace {
 public:
  static Result<NetNamespace> New();
  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  ~NetNamespace();
  int Fd() const { return fd_; }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A child process in a process group of its own, with standard output and
// error appended to a log file; killed with its group when it is destroyed
// or when the test process dies.
// Thread safety: one thread at a time (it reaps the child).
class Process {
 public:
  // Starts argv (argv[0] looked up in PATH, /usr/sbin and /sbin) inside ns
  // (no namespace change when ns is -1), in directory cwd.
  static Result<Process> Start(const std::vector<std::string>& argv, int nsFd, const std::string& cwd,
                               const std::string& logPath);
  Process() = default;  // no process
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t Pid() const { return pid_; }
  // True while the process has not exited (reaps it when it has).
  bool Running();
  // The exit status once it has exited (as from waitpid).
  std::optional<int> ExitStatus() const { return status_; }
  // Readable (poll) once the process has exited; -1 without a process.
  int ExitFd() const { return exitFd_; }
  // Waits until the process has exited or timeout passed; true when it exited.
  bool WaitExit(std::chrono::milliseconds timeout);
  // Waits up to timeout for the process to exit on its own and returns its
  // status (as from waitpid), or nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM to the group, SIGKILL after grace, then reaps the process.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  int exitFd_ = -1;  // a pidfd
  std::optional<int> status_;
};

// Finds a program in PATH, /usr/sbin and /sbin; empty when it is nowhere.
std::string FindProgram(const std::string& name);

}  // namespace lantora::testsupport
