// Read-only file trees for the static assets: the built-in set, an operator's
// directory (opened confined to it) and the overlay of the two.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::httphandler {

// Identity errors of the file trees, tested with Is().
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrPermission();  // "permission denied"
const Error& ErrInvalid();     // "invalid argument" (a name that is not a valid relative path)

struct FileInfo {
  std::string name;
  int64_t size = 0;
  bool dir = false;
  // Zero when unknown (the built-in files carry no time).
  std::chrono::system_clock::time_point modTime{};
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() = 0;
  virtual Result<std::string> ReadAll() = 0;
  // A stable validator of the content, or "" (then Last-Modified is used).
  virtual std::string ETag() { return {}; }
};

// Names are slash-separated, relative and clean ("style.css", "i18n/de.json",
// "." for the root); anything else fails with ErrInvalid.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// "open NAME: CAUSE", recognisable through Is(err, cause).
Error PathError(std::string_view op, std::string_view name, const Error& cause);

// Whether name is a valid name for FS::Open.
bool ValidPath(std::string_view name);

// The built-in assets.
std::shared_ptr<const FS> BuiltinFS();

// An operator's directory; every open stays inside it (no "..", no absolute
// paths, no symbolic link leading out). The directory is opened anew on
// every Open, so changes on disk are seen at once.
std::shared_ptr<const FS> DirFS(std::string root);

// The operator's tree over the built-in one: a name missing in upper is
// looked up in lower; other failures of upper are returned as they are.
// Directories answer "not exist", so they are never listed.
class overlayFS : public FS {
 public:
  overlayFS(std::shared_ptr<const FS> upper, std::shared_ptr<const FS> lower)
      : upper_(std::move(upper)), lower_(std::move(lower)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) const override;

 private:
  std::shared_ptr<const FS> upper_;
  std::shared_ptr<const FS> lower_;
};

}  // namespace lantora::httphandler
