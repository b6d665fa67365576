/*
 * Serves read-only files by relative name from three kinds of tree: the embedded assets, a
 * directory on disk, and an overlay that tries one tree and then another. Open checks the name
 * first, then returns a File that Stat and ReadAll work on without looking the name up again.
 * Missing, forbidden and malformed names are reported through shared identity errors, and the
 * overlay depends on them to tell a missing file from other failures.
 */
#include "internal/httphandler/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/httphandler/assets/assets.h"

namespace lantora::httphandler {

const Error& ErrNotExist() {
  // One static instance, so Is can match by identity wherever the error was wrapped.
  static const Error e = Error::New("file does not exist");
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}
const Error& ErrInvalid() {
  static const Error e = Error::New("invalid argument");
  return e;
}

Error PathError(std::string_view op, std::string_view name, const Error& cause) {
  return Errorf("{} {}: {}", op, name, cause);
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // An empty element stands for a leading, doubled or trailing slash, so "/a", "a//b" and "a/"
    // all fail here. A NUL would cut the name short as a C string.
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

namespace {

Error ErrnoError(int err) {
  switch (err) {
    case ENOENT:
    // A file used as a directory, as in "style.css/x", also counts as missing, so the overlay goes
    // on to the lower tree.
    case ENOTDIR:
      return ErrNotExist();
    case EACCES:
    case EPERM:
      return ErrPermission();
    default:
      return Error::New(std::strerror(err));
  }
}

// ---- built-in --------------------------------------------------------------

uint64_t Fnv1a(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

class MemFile : public File {
 public:
  // data is kept as a view, so its bytes must outlive the file; the embedded assets do.
  MemFile(std::string name, std::string_view data, bool dir) : name_(std::move(name)), data_(data), dir_(dir) {}
  Result<FileInfo> Stat() override {
    FileInfo info;
    info.name = name_;
    info.size = dir_ ? 0 : static_cast<int64_t>(data_.size());
    info.dir = dir_;
    return info;
  }
  Result<std::string> ReadAll() override {
    if (dir_) return Fail("read {}: is a directory", name_);
    return std::string(data_);
  }
  // The built-in files carry no time, so a content hash lets browsers
  // revalidate them cheaply.
  std::string ETag() override { return dir_ ? std::string() : fmt::format("\"{:016x}\"", Fnv1a(data_)); }

 private:
  std::string name_;
  std::string_view data_;
  bool dir_;
};

class Builtin : public FS {
 public:
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidPath(name)) return std::unexpected(PathError("open", name, ErrInvalid()));
    std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
    if (name == ".") return std::make_unique<MemFile>(".", std::string_view(), true);
    // Directories exist only as prefixes of file names: "i18n" matches no file itself, but
    // "i18n/de.json" starts with "i18n/", so it opens as a directory.
    std::string prefix = std::string(name) + "/";
    for (const auto& f : assets::Public()) {
      if (f.name == name) return std::make_unique<MemFile>(base, f.data, false);
      if (f.name.starts_with(prefix)) return std::make_unique<MemFile>(base, std::string_view(), true);
    }
    return std::unexpected(PathError("open", name, ErrNotExist()));
  }
};

// ---- operator directory ----------------------------------------------------

class FdFile : public File {
 public:
  // Takes ownership of fd and closes it in the destructor.
  FdFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdFile() override { close(fd_); }
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return std::unexpected(PathError("stat", name_, ErrnoError(errno)));
    FileInfo info;
    info.name = name_;
    info.size = st.st_size;
    info.dir = S_ISDIR(st.st_mode);
    info.modTime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }
  Result<std::string> ReadAll() override {
    std::string out;
    char buf[16384];
    // Rewinds, so a second ReadAll returns the whole content again.
    if (lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(PathError("read", name_, ErrnoError(errno)));
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("read", name_, ErrnoError(errno)));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  std::string name_;
};

// Opens name below dirfd one element at a time without following symbolic
// links: the portable fallback when openat2 is missing.
int OpenBeneathWalk(int dirfd, std::string_view name) {
  // The loop closes cur at each step, so it works on a duplicate and leaves the caller's dirfd
  // open.
  int cur = dup(dirfd);
  if (cur < 0) return -1;
  for (;;) {
    auto slash = name.find('/');
    std::string elem(name.substr(0, slash));
    // Every element but the last must be a directory; O_NOFOLLOW refuses a link at any step, even
    // one that stays inside the tree.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (slash == std::string_view::npos ? 0 : O_DIRECTORY);
    int next = openat(cur, elem.c_str(), flags);
    // close may overwrite errno, so the value left by openat is kept.
    int saved = errno;
    close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (slash == std::string_view::npos) return next;
    cur = next;
    name.remove_prefix(slash + 1);
  }
}

int OpenBeneath(int dirfd, std::string_view name) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel resolves the whole path and refuses any step that would leave dirfd; ordinary links
  // that stay below it are followed, unlike in the walk.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path(name);
  long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  // ENOSYS means the kernel lacks the call, and EPERM is what some sandbox filters answer; both go
  // to the walk, other errors are final.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
#endif
  return OpenBeneathWalk(dirfd, name);
}

class Dir : public FS {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidPath(name)) return std::unexpected(PathError("open", name, ErrInvalid()));
    int dirfd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return std::unexpected(PathError("open", name, ErrnoError(errno)));
    // The root itself has no element to resolve, so its descriptor is duplicated.
    int fd = name == "." ? dup(dirfd) : OpenBeneath(dirfd, name);
    int saved = errno;
    close(dirfd);
    if (fd < 0) {
      // A path leaving the tree is refused by the kernel with EXDEV or ELOOP.
      if (saved == EXDEV || saved == ELOOP) return std::unexpected(PathError("open", name, ErrPermission()));
      return std::unexpected(PathError("open", name, ErrnoError(saved)));
    }
    std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
    return std::make_unique<FdFile>(fd, base);
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<const FS> BuiltinFS() {
  static const auto fs = std::make_shared<const Builtin>();
  return fs;
}

std::shared_ptr<const FS> DirFS(std::string root) { return std::make_shared<const Dir>(std::move(root)); }

Result<std::unique_ptr<File>> overlayFS::Open(std::string_view name) const {
  auto f = upper_->Open(name);
  // Only a missing name falls through; a permission error in upper is not hidden by the lower
  // file.
  if (!f && Is(f.error(), ErrNotExist())) f = lower_->Open(name);
  if (!f) return std::unexpected(f.error());
  auto info = (*f)->Stat();
  if (!info) return std::unexpected(info.error());
  // A directory in upper ends here too: the lower tree is not asked.
  if (info->dir) return std::unexpected(PathError("open", name, ErrNotExist()));
  return std::move(*f);
}

}  // namespace lantora::httphandler
