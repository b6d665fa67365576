/*
 * Gives read-only access to files through one interface, backed either by a directory on disk or
 * by a set of files in memory. FS::Open hands a name to its tree: the disk tree opens its root
 * directory anew, resolves the name beneath it with openat2 or, where the kernel has no such call,
 * by walking the components, and wraps the descriptor in a File. The memory tree looks the name up
 * in maps built once. Apart from the trees, ReadWholeFile and ReadRegularFile read an ordinary
 * path up to a byte limit. The trees share one process-wide flag recording that openat2 is
 * unavailable.
 */
#include "internal/config/types/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::config::types {

// The error values here are function-local statics, so they are built on first use and can be used
// from other static initialisers. Each call returns the same object, which other errors then wrap.
const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::New("file too large");
  return e;
}

const Error& ErrInvalidPath() {
  static const Error e = Error::New("invalid argument");
  return e;
}

namespace {

// Covers absolute names as well as names that climb above the root through ".." or a link.
const Error& ErrPathEscapes() {
  static const Error e = Error::New("path escapes from parent");
  return e;
}

}  // namespace

Error OSError(int err) {
  // Lower-case like the rest of the messages ("no such file or directory").
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  // A missing file and a refused access also wrap the shared error values, so callers can tell
  // them apart without comparing system text. Both EACCES and EPERM count as a refusal; other
  // codes carry the text alone.
  if (err == ENOENT) return Error::Wrapping(std::move(text), {ErrNotExist()});
  if (err == EACCES || err == EPERM) return Error::Wrapping(std::move(text), {ErrPermission()});
  return Error::New(std::move(text));
}

// Collects from the current position until Read reports 0 bytes, so a short read does not end the
// loop. If a read fails, what was gathered so far is dropped.
Result<std::string> File::ReadAll() {
  std::string out;
  char buf[32 * 1024];
  while (true) {
    auto n = Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {

// Sole owner of a descriptor, closed on destruction; a negative value means there is none. Moving
// leaves the source at -1, so no descriptor is closed twice.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& o) noexcept : fd_(o.Release()) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~FdGuard() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor before taking fd, so fd must not be the one already held.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Gives the name that Stat reports: "a/b/" becomes "b", "/" stays "/", and an empty name becomes
// ".".
std::string LastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name = name.substr(slash + 1);
  return name.empty() ? "." : std::string(name);
}

// A file opened on disk.
class DiskFile : public File {
 public:
  DiskFile(FdGuard fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return Fail("stat {}: {}", name_, OSError(errno));
    FileInfo info;
    info.name = LastElement(name_);
    info.size = st.st_size;
    info.modTime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.isDir = S_ISDIR(st.st_mode);
    // Keeps the nine permission bits only; the file type is reported through isDir.
    info.mode = st.st_mode & 0777;
    return info;
  }

  // Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
  // by a signal is repeated instead of being reported.
  Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail("read {}: {}", name_, OSError(errno));
    }
  }

  // pread leaves the file position alone, so this can be mixed with Read without disturbing it.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    while (true) {
      ssize_t n = ::pread(fd_.Get(), buf.data(), buf.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail("read {}: {}", name_, OSError(errno));
    }
  }

 private:
  FdGuard fd_;
  std::string name_;
};

// O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
// keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kMaxSymlinks = 40;

// Opens name below the directory root, walking one component at a time:
// every component is opened without following links, a symbolic link is
// resolved by hand (relative targets only) and ".." never climbs above root.
// Returns the descriptor or an errno value (EXDEV for an escape).
std::expected<FdGuard, int> WalkBeneath(int root, std::string_view name) {
  std::deque<std::string> pending;
  // Puts the components of path ahead of those still waiting, dropping empty ones and ".":
  // "a//b/." yields "a", "b". A link target therefore gets resolved before the rest of the name.
  auto push_front_components = [&](std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view part = path.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push_front_components(name);

  // The stack holds the directories entered so far, so ".." returns to the one really walked
  // through instead of asking the disk for a parent. For "a/../../x", the first ".." pops "a" and
  // the second finds the stack empty and fails with EXDEV.
  std::vector<FdGuard> stack;  // directories below root; root itself is not owned
  auto top = [&] { return stack.empty() ? root : stack.back().Get(); };
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp == "..") {
      if (stack.empty()) return std::unexpected(EXDEV);
      stack.pop_back();
      continue;
    }
    // O_PATH with O_NOFOLLOW yields a descriptor for the link itself, so fstat can recognise it,
    // and opens nothing for reading yet.
    FdGuard fd(::openat(top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      // Counts links over the whole walk, not per component, so links that point at each other end
      // with ELOOP at the 41st.
      if (++links > kMaxSymlinks) return std::unexpected(ELOOP);
      char target[4096];
      ssize_t n = ::readlinkat(top(), comp.c_str(), target, sizeof(target) - 1);
      if (n < 0) return std::unexpected(errno);
      // readlinkat writes no terminating zero, so the length comes from its result.
      std::string_view t(target, static_cast<size_t>(n));
      if (t.starts_with('/')) return std::unexpected(EXDEV);
      // The link is not pushed on the stack, so its target is resolved from the directory
      // containing it. With "a/l" pointing to "../c", the ".." pops "a" and "c" is looked up in
      // the root.
      push_front_components(t);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      stack.push_back(std::move(fd));
      continue;
    }
    // Something that is neither a directory nor a link can only be the last component.
    if (!pending.empty()) return std::unexpected(ENOTDIR);
    // O_NOFOLLOW: a component swapped for a link since the check is refused.
    FdGuard file(::openat(top(), comp.c_str(), kReadFlags | O_NOFOLLOW));
    if (file.Get() < 0) return std::unexpected(errno);
    return file;
  }
  // The name ended on a directory, or on the root again as in "a/..". An O_PATH descriptor cannot
  // be read from, so the directory is reopened through ".".
  FdGuard dir(::openat(top(), ".", kReadFlags | O_DIRECTORY));
  if (dir.Get() < 0) return std::unexpected(errno);
  return dir;
}

// openat2 with RESOLVE_BENEATH; ENOSYS when the kernel lacks it.
std::expected<FdGuard, int> OpenBeneath(int root, std::string_view name) {
  // Zeroed because the kernel rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string n(name);
  while (true) {
    long fd = ::syscall(SYS_openat2, root, n.c_str(), &how, sizeof(how));
    if (fd >= 0) return FdGuard(static_cast<int>(fd));
    // With RESOLVE_BENEATH the kernel returns EAGAIN when a concurrent rename or mount keeps it
    // from proving that ".." stayed inside, so the call is repeated.
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

// Goes from false to true once and never back. Relaxed order is enough because it guards no other
// data: a thread that sees the old value merely makes one more call that fails with ENOSYS.
std::atomic<bool> openat2_missing{false};

// Keeps the path and not a descriptor, so each Open sees whatever directory stands at that path at
// the time.
class RootFileSystem : public FileSystem {
 public:
  RootFileSystem(std::string dir, bool walkOnly) : dir_(std::move(dir)), walkOnly_(walkOnly) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (name.empty()) return Fail("open {}: {}", name, ErrInvalidPath());
    // Must come before the walk, which drops empty components and would take "/etc" for "etc"
    // below the root.
    if (name.starts_with('/')) return Fail("open {}: {}", name, ErrPathEscapes());
    if (name == ".") {
      // The root itself, whatever it is (NewFS reports a non-directory).
      FdGuard self(::open(dir_.c_str(), kReadFlags));
      if (self.Get() < 0) {
        return Fail("open root {}: {}", platform::text::Quote(dir_), Errorf("open {}: {}", dir_, OSError(errno)));
      }
      return std::make_unique<DiskFile>(std::move(self), std::string(name));
    }
    FdGuard root(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) {
      return Fail("open root {}: {}", platform::text::Quote(dir_), Errorf("open {}: {}", dir_, OSError(errno)));
    }
    // Starting from ENOSYS lets a skipped openat2 and an unsupported one reach the walk through
    // the same test. Any other error is final and does not trigger the walk.
    std::expected<FdGuard, int> fd = std::unexpected(ENOSYS);
    if (!walkOnly_ && !openat2_missing.load(std::memory_order_relaxed)) {
      fd = OpenBeneath(root.Get(), name);
      if (!fd && fd.error() == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    }
    if (!fd && fd.error() == ENOSYS) fd = WalkBeneath(root.Get(), name);
    if (!fd) {
      // Both ways of opening signal an escape with EXDEV, so the caller gets the same error from
      // either.
      if (fd.error() == EXDEV) return Fail("open {}: {}", name, ErrPathEscapes());
      return Fail("open {}: {}", name, OSError(fd.error()));
    }
    return std::make_unique<DiskFile>(std::move(*fd), std::string(name));
  }

 private:
  std::string dir_;
  bool walkOnly_;
};

// Only "." alone names the root.
bool ValidPath(std::string_view name) { return name == "." || platform::text::ValidRelativePath(name); }

// Views the contents without copying them, so the bytes must outlive the handle. The position
// belongs to the handle, and two handles on one file read independently.
class MemoryFileHandle : public File {
 public:
  MemoryFileHandle(std::string name, std::string_view data, bool dir)
      : name_(std::move(name)), data_(data), dir_(dir) {}

  Result<FileInfo> Stat() override {
    FileInfo info;
    info.name = LastElement(name_);
    info.size = dir_ ? 0 : static_cast<int64_t>(data_.size());
    info.isDir = dir_;
    info.mode = dir_ ? 0555 : 0444;
    return info;
  }

  // Reads at the handle's own position and advances it only on success.
  Result<size_t> Read(std::span<char> buf) override {
    auto n = ReadAt(buf, static_cast<int64_t>(pos_));
    if (n) pos_ += *n;
    return n;
  }

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (dir_) return Fail("read {}: {}", name_, OSError(EISDIR));
    if (offset < 0) return Fail("read {}: {}", name_, OSError(EINVAL));
    // The negative case is already gone, so the cast keeps the value. At or past the end the
    // result is 0, as on disk; with 10 bytes of data, offset 8 and a buffer of 4, two bytes are
    // copied.
    if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::string name_;
  std::string_view data_;
  bool dir_;
  size_t pos_ = 0;
};

// Names are copied into the maps but contents stay views, so the bytes behind each MemoryFile must
// outlive this object and its handles.
class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(std::span<const MemoryFile> files) {
    for (const MemoryFile& f : files) {
      // emplace keeps the first entry when a name occurs twice.
      files_.emplace(std::string(f.name), f.data);
      std::string_view dir = f.name;
      while (true) {
        size_t slash = dir.rfind('/');
        if (slash == std::string_view::npos) break;
        dir = dir.substr(0, slash);
        // Directories exist only through the files in them: "a/b/c.txt" adds "a/b" and then "a".
        dirs_.emplace(dir);
      }
    }
  }

  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (ValidPath(name)) {
      if (name == "." || dirs_.contains(name)) return std::make_unique<MemoryFileHandle>(std::string(name), "", true);
      auto it = files_.find(name);
      if (it != files_.end()) return std::make_unique<MemoryFileHandle>(std::string(name), it->second, false);
    }
    // A name that ValidPath refuses gets the same error as one that is absent.
    return Fail("open {}: {}", name, ErrNotExist());
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace

namespace {

// Reads path up to maxBytes and fails, instead of truncating, when there is more. With regularOnly
// it also refuses anything but a regular file, checking the open descriptor so that the answer
// concerns the file actually read.
Result<std::string> readBounded(const std::string& path, bool regularOnly, std::size_t maxBytes) {
  // Non-blocking, so that naming a FIFO without a writer fails instead of
  // hanging the start or a reload; regular files ignore the flag.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0);
  FdGuard fd(::open(path.c_str(), flags));
  if (fd.Get() < 0) return Fail("open {}: {}", path, OSError(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail("stat {}: {}", path, OSError(errno));
  auto tooLarge = [&] { return Fail("read {}: {}: more than {} bytes", path, ErrTooLarge(), maxBytes); };
  if (regularOnly) {
    if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", path);
    // Refuses a large file before reading it. The count in the loop still decides, since the file
    // can grow after fstat.
    if (static_cast<std::size_t>(st.st_size) > maxBytes) return tooLarge();
  }
  std::string out;
  char buf[32 * 1024];
  // On entry to each round out holds at most maxBytes, so at least one byte is requested and a
  // result of 0 really means the end. With a limit of 10, a 10-byte file ends on a final request
  // for 1 byte, while an 11-byte file exceeds the limit.
  for (;;) {
    // One byte beyond the limit tells a file that is too long (or grew).
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read {}: {}", path, OSError(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return tooLarge();
  }
}

}  // namespace

// Also accepts pipes and devices, so it may wait for data; the limit is enforced by counting
// alone.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  return readBounded(path, false, maxBytes);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  return readBounded(path, true, maxBytes);
}

// Does not touch the disk: a missing directory shows up at the first Open.
std::shared_ptr<const FileSystem> NewRootFileSystem(std::string dir) {
  return std::make_shared<RootFileSystem>(std::move(dir), false);
}

namespace detail {
// Resolves names by the component walk even where openat2 is available.
std::shared_ptr<const FileSystem> NewWalkingRootFileSystem(std::string dir) {
  return std::make_shared<RootFileSystem>(std::move(dir), true);
}
}  // namespace detail

std::shared_ptr<const FileSystem> NewMemoryFileSystem(std::span<const MemoryFile> files) {
  return std::make_shared<MemoryFileSystem>(files);
}

Result<std::unique_ptr<File>> FS::Open(std::string_view name) const {
  // Without a tree, every name is reported as not existing.
  if (!tree_) return Fail("open {}: {}", name, ErrNotExist());
  return tree_->Open(name);
}

Result<std::string> FS::ReadFile(std::string_view name) const {
  auto file = Open(name);
  if (!file) return std::unexpected(file.error());
  return (*file)->ReadAll();
}

// Assigns only after NewFS succeeds, so a bad path leaves the current value as it was.
Status FS::UnmarshalText(std::string_view text) {
  auto fs = NewFS(text);
  if (!fs) return std::unexpected(fs.error());
  *this = std::move(*fs);
  return {};
}

// Opens the root once to check that it exists and is a directory. That handle is closed on return,
// and later opens go by path again.
Result<FS> NewFS(std::string_view path) {
  FS fs(NewRootFileSystem(std::string(path)), std::string(path));
  auto quoted = platform::text::Quote(path);
  auto dir = fs.Open(".");
  if (!dir) return Fail("error open {}: {}", quoted, dir.error());
  auto info = (*dir)->Stat();
  if (!info) return Fail("error stat {}: {}", quoted, info.error());
  if (!info->isDir) return Fail("path {} is not a directory", quoted);
  return fs;
}

// Skips the checks of NewFS, so an unusable path is reported by Open.
FS DirFS(std::string path) { return FS(NewRootFileSystem(path), path); }

}  // namespace lantora::config::types
