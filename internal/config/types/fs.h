// Read-only file trees: a directory on disk opened as a confined root (names
// can never reach outside it) and an in-memory tree for built-in files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::config::types {

// ErrNotExist identifies a missing file through any wrapping
// ("open x: no such file or directory" is Is(err, ErrNotExist())).
const Error& ErrNotExist();
// ErrInvalidPath marks names that are not valid relative slash-separated paths.
const Error& ErrInvalidPath();

// The largest file the configuration reads whole (the configuration file,
// secrets, the page template): far above any real one, small enough that a
// wrong path (a device, a log file) fails at once instead of filling memory.
inline constexpr std::size_t kMaxReadBytes = 1 << 20;

// ErrTooLarge marks a file longer than the reader allows.
const Error& ErrTooLarge();

// ReadWholeFile reads a file on disk, at most maxBytes ("open <path>: <reason>"
// on failure, "read <path>: file too large: more than <n> bytes" beyond the
// limit). Devices and pipes are read like files, up to the limit.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

// ReadRegularFile is ReadWholeFile for a path that must name a regular file
// (after symbolic links): anything else fails with "<path> is not a regular
// file" without reading, and so does a file larger than maxBytes.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

// OSError is the text of errno `err` as an error, wrapping ErrNotExist for
// ENOENT and ErrPermission for EACCES and EPERM.
Error OSError(int err);
const Error& ErrPermission();

struct FileInfo {
  std::string name;  // last element of the opened name
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};
  bool isDir = false;
  uint32_t mode = 0;  // permission bits
};

// An opened file of a tree. Not safe for concurrent use; every request opens
// its own.
class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() = 0;
  // Reads up to buf.size() bytes at the current position; 0 means end of file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Reads at an absolute offset, leaving the position alone (range requests).
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // Reads from the current position to the end.
  Result<std::string> ReadAll();
};

// A read-only tree of files addressed by relative, slash-separated names such
// as "style.css" or "i18n/de.json"; "." names the root itself.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// A directory on disk. Every Open opens the directory anew as a confined root,
// so changes on disk are seen at once; ".." and symbolic links cannot leave it.
std::shared_ptr<const FileSystem> NewRootFileSystem(std::string dir);

// An in-memory tree over static data (names as in a FileSystem, no leading
// "/"); parent directories are implied by the names.
struct MemoryFile {
  std::string_view name;
  std::string_view data;
};
std::shared_ptr<const FileSystem> NewMemoryFileSystem(std::span<const MemoryFile> files);

// FS is a configuration value: a tree plus the text it was made from.
class FS {
 public:
  FS() = default;  // no tree
  FS(std::shared_ptr<const FileSystem> tree, std::string path) : tree_(std::move(tree)), path_(std::move(path)) {}

  bool IsEmpty() const { return tree_ == nullptr; }
  const std::string& Path() const { return path_; }
  const std::shared_ptr<const FileSystem>& Tree() const { return tree_; }

  // Opens a name of the tree; an FS without tree reports every name as missing.
  Result<std::unique_ptr<File>> Open(std::string_view name) const;
  Result<std::string> ReadFile(std::string_view name) const;

  // Text form: the path. UnmarshalText is NewFS.
  std::string String() const { return path_; }
  std::string MarshalText() const { return path_; }
  Status UnmarshalText(std::string_view text);

 private:
  std::shared_ptr<const FileSystem> tree_;
  std::string path_;
};

// NewFS opens path as a directory tree after checking that it is a directory.
Result<FS> NewFS(std::string_view path);

namespace detail {
// A disk tree that always walks names component by component (the path taken
// where openat2 is unavailable); for tests.
std::shared_ptr<const FileSystem> NewWalkingRootFileSystem(std::string dir);
}  // namespace detail

// DirFS names a directory without opening or checking it (defaults).
FS DirFS(std::string path);

}  // namespace lantora::config::types
