/*
 * Runs PrepareUnixSocket and removeStaleUnixSocket against real files and sockets in a fresh
 * temporary directory per test. BindSocket creates the states to tell apart: closing its
 * descriptor leaves a stale socket file behind, while keeping it open and listening stands for a
 * running process. Besides the returned status, the tests look at whether the path still exists,
 * since deleting the wrong file is the harm these helpers must avoid.
 */
#include "internal/utils/unixsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test/support/matchers/matchers.h"

namespace lantora::utils {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "unixsocket-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Binds a UNIX socket at path; listening when asked. Returns the descriptor.
int BindSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroing the whole address leaves a terminating NUL after the path bytes copied below.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

TEST(PrepareUnixSocket, MissingPathIsFree) {
  TempDir dir;
  EXPECT_TRUE(PrepareUnixSocket(Context::Background(), dir.Path("none.sock")).has_value());
}

TEST(PrepareUnixSocket, StaleSocketOfADeadProcessIsRemovedAndReusable) {
  TempDir dir;
  const std::string path = dir.Path("stale.sock");
  close(BindSocket(path, true));  // closed without unlink, as after a crash
  ASSERT_TRUE(fs::exists(path));

  auto st = PrepareUnixSocket(Context::Background(), path);
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(fs::exists(path));
  // bind fails with EADDRINUSE while a file exists at the path, so the check inside BindSocket
  // proves that the path is free again.
  close(BindSocket(path, true));  // the path binds again
}

TEST(PrepareUnixSocket, LiveSocketIsNeverRemoved) {
  TempDir dir;
  const std::string path = dir.Path("live.sock");
  // Kept open during the call. The kernel completes a connection to a listening socket from its
  // backlog, so the probe succeeds although nothing here calls accept.
  int fd = BindSocket(path, true);

  auto st = PrepareUnixSocket(Context::Background(), path);
  EXPECT_THAT(st, HasErrorText("unix socket path \"" + path + "\" is already in use"));
  EXPECT_TRUE(fs::exists(path));
  close(fd);
}

TEST(PrepareUnixSocket, NonSocketsAreRefused) {
  TempDir dir;
  const std::string file = dir.Path("file");
  std::ofstream(file) << "data";
  const std::string subdir = dir.Path("dir");
  fs::create_directory(subdir);
  const std::string link = dir.Path("link");
  fs::create_symlink(file, link);

  for (const auto& path : {file, subdir, link}) {
    auto st = PrepareUnixSocket(Context::Background(), path);
    EXPECT_THAT(st, HasErrorText("unix socket path \"" + path + "\" exists and is not a socket")) << path;
    // symlink_status looks at the link itself, so this notices a removed link even though its
    // target is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
}

TEST(PrepareUnixSocket, ProbeFailuresOtherThanRefusalKeepThePath) {
  TempDir dir;
  const std::string path = dir.Path("noaccess.sock");
  close(BindSocket(path, false));
  // Without write permission connect fails with EACCES on Linux instead of ECONNREFUSED. That
  // doesn't prove the socket is dead, so the path must stay.
  chmod(path.c_str(), 0);
  if (geteuid() == 0) {
    // root connects regardless of the bits; cover the cancelled probe instead.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the call, so the probe fails for a reason that says nothing about a
    // listener.
    cancel();
    auto st = PrepareUnixSocket(ctx, path);
    EXPECT_THAT(st, HasErrorText(StartsWith("probe unix socket \"" + path + "\": ")));
  } else {
    auto st = PrepareUnixSocket(Context::Background(), path);
    EXPECT_THAT(st, HasErrorText(StartsWith("probe unix socket")));
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(RemoveStaleUnixSocket, ReplacedSocketIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.Path("swap.sock");
  close(BindSocket(path, false));
  struct stat first {};
  ASSERT_EQ(lstat(path.c_str(), &first), 0);

  // Another process replaces the file between the first look and the removal.
  fs::remove(path);
  std::ofstream(dir.Path("filler")) << "x";  // keeps the inode from being reused at once
  int live = BindSocket(path, true);

  // first still holds the device and inode of the removed socket, while the path now leads to a
  // live one; the mismatch must stop the removal.
  auto st = removeStaleUnixSocket(path, first);
  EXPECT_THAT(st, HasErrorText("unix socket path \"" + path + "\" changed while checking it"));
  EXPECT_TRUE(fs::exists(path));
  close(live);

  // Gone in the meantime: nothing to do.
  fs::remove(path);
  EXPECT_TRUE(removeStaleUnixSocket(path, first).has_value());
}

}  // namespace
}  // namespace lantora::utils
