/*
 * Creates network namespaces held by a descriptor and runs child processes inside them, with start
 * errors reported back to the caller. Start forks, and the child enters the namespace and
 * directory before it executes the program. From then on pid_, exitFd_ and status_ describe the
 * child: Running does the non-blocking reaping, WaitExit and Wait build on it, and Stop ends
 * whatever is left. An exit status is collected once and then kept in status_, which also tells
 * the other methods that the pid must no longer be signalled or waited for.
 */
#include "test/integration/openvpn/process.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lantora::testsupport {

namespace {

Error errnoError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Brings up the loopback interface of the calling thread's namespace.
Status loopbackUp() {
  // The socket carries no traffic; it is a handle for the ioctls and belongs to the current
  // namespace, which decides whose "lo" is changed.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errnoError("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  Status st;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    st = std::unexpected(errnoError("get flags of lo", errno));
  } else {
    // The flags were read first so that the others survive when IFF_UP is added.
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) st = std::unexpected(errnoError("bring up lo", errno));
  }
  close(fd);
  return st;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
      // Splits at colons and skips empty elements: "/a::/b" gives "/a" and "/b". For the last
      // element end becomes p.size(), so start moves past it and the loop ends.
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// --- NetNamespace ---

Result<NetNamespace> NetNamespace::New() {
  // unshare() moves only the calling thread, so a short-lived thread creates
  // the namespace and hands it over as a descriptor.
  Result<int> result = Fail("not run");
  std::thread([&result] {
    if (unshare(CLONE_NEWNET) != 0) {
      result = Fail("unshare(CLONE_NEWNET): {}", std::strerror(errno));
      return;
    }
    if (auto st = loopbackUp(); !st) {
      result = std::unexpected(st.error());
      return;
    }
    // The path must name the thread: /proc/self would give the namespace of the main thread, which
    // did not change. The open descriptor keeps the new namespace alive after this thread ends.
    int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail("open network namespace: {}", std::strerror(errno));
      return;
    }
    result = fd;
  }).join();
  if (!result) return std::unexpected(result.error());
  return NetNamespace(*result);
}

// The source is left with -1, so that its destructor does not close the descriptor now owned here.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
}

// --- Process ---

Result<Process> Process::Start(const std::vector<std::string>& argv, int nsFd, const std::string& cwd,
                               const std::string& logPath) {
  if (argv.empty()) return Fail("no program");
  // A name containing a slash is not searched for. If it is relative, execv resolves it after
  // chdir, so against cwd, whereas logPath is opened here in the caller's directory.
  std::string program = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
  if (program.empty()) return Fail("{}: not found", argv[0]);
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return Fail("open {}: {}", logPath, std::strerror(errno));

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the fork; execv needs the null
  // pointer at the end.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  // Tells the caller whether exec worked. Both ends are close-on-exec, so a successful execv
  // closes the child's write end and the read below returns 0; a failed step sends its number and
  // errno instead.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(logFd);
    return Fail("pipe: {}", std::strerror(errno));
  }

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(logFd);
    close(errPipe[0]);
    close(errPipe[1]);
    return Fail("fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    auto die = [&](int step) {
      int msg[2] = {step, errno};
      (void)!write(errPipe[1], msg, sizeof(msg));
      _exit(127);
    };
    setpgid(0, 0);
    // The kernel sends this signal when the thread that called fork ends, so Start belongs on a
    // thread that outlives the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(1);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) die(1);
    if (chdir(cwd.c_str()) != 0) die(2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // dup2 clears close-on-exec on the copies, so output still reaches the log after exec while
    // logFd itself is closed.
    dup2(logFd, 1);
    dup2(logFd, 2);
    execv(program.c_str(), args.data());
    die(3);
  }
  // Without this the parent would hold a write end itself, and the read would never see end of
  // file.
  close(errPipe[1]);
  close(logFd);
  setpgid(pid, pid);  // also from here, so a signal right away reaches the group
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = read(errPipe[0], msg, sizeof(msg));
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  // A full message means the child is exiting without having run the program. It is reaped here
  // because no Process object will do it.
  if (n == sizeof(msg)) {
    int status = 0;
    waitpid(pid, &status, 0);
    const char* step = msg[0] == 1 ? "enter network namespace" : msg[0] == 2 ? "change directory" : "exec";
    return Fail("start {}: {}: {}", program, step, std::strerror(msg[1]));
  }
  Process p;
  p.pid_ = pid;
  // glibc 2.36 declares pidfd_open without C linkage, so C++ cannot link it.
  p.exitFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // On this return p is destroyed, and its destructor stops the child already running.
  if (p.exitFd_ < 0) return Fail("pidfd_open: {}", std::strerror(errno));
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exitFd_(std::exchange(other.exitFd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, which can block for the default grace period.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    exitFd_ = std::exchange(other.exitFd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}
Process::~Process() { Stop(); }

bool Process::Running() {
  if (pid_ < 0 || status_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs and its pid once it has exited. The status must be
  // saved then, since a reaped child cannot be waited for again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

// Returns true at once when there is no process. The time left is computed anew on each round, so
// an interrupted poll does not extend the wait: with 3000 ms and a signal after 1000, the next
// poll gets about 2000.
bool Process::WaitExit(std::chrono::milliseconds timeout) {
  if (!Running()) return true;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !Running();
    pollfd p{exitFd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return !Running();
    if (!Running()) return true;
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // After Stop pid_ is -1 but status_ remains, so the last status can still be read.
  if (pid_ < 0 || status_) return status_;
  WaitExit(timeout);
  return status_;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  // The group is signalled only while its leader is unreaped, so that the
  // id cannot belong to an unrelated process yet.
  if (!status_) {
    // A negative pid addresses the whole group, which has the child's pid as its id because of
    // setpgid in Start.
    kill(-pid_, SIGTERM);
    (void)WaitExit(grace);  // either way it is reaped below
    if (!status_) {
      kill(-pid_, SIGKILL);
      int status = 0;
      // Blocks without a timeout, since SIGKILL cannot be caught or ignored.
      waitpid(pid_, &status, 0);
      status_ = status;
    }
  }
  // Makes a second Stop, such as the one from the destructor, return immediately.
  pid_ = -1;
  if (exitFd_ >= 0) close(exitFd_);
  exitFd_ = -1;
}

}  // namespace lantora::testsupport
