// The asset tree served under {base}/assets/: the operator's directory over
// the built-in files.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/types/fs.h"

namespace lantora::httphandler {

namespace types = config::types;

// The built-in assets as a file tree.
std::shared_ptr<const types::FileSystem> BuiltinFS();

// A name missing in upper is looked up in lower; any other failure of upper
// is returned as it is. Directories answer "not exist", so they are never
// listed.
class overlayFS : public types::FileSystem {  // NOLINT(readability-identifier-naming): kept under its established name
 public:
  overlayFS(std::shared_ptr<const types::FileSystem> upper, std::shared_ptr<const types::FileSystem> lower)
      : upper(std::move(upper)), lower(std::move(lower)) {}
  Result<std::unique_ptr<types::File>> Open(std::string_view name) const override;

  std::shared_ptr<const types::FileSystem> upper;
  std::shared_ptr<const types::FileSystem> lower;
};

}  // namespace lantora::httphandler
