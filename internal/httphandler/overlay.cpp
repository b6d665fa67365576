/*
 * Serves the built-in assets as a file tree and lays another tree over them, falling back file by
 * file.
 */
#include "internal/httphandler/overlay.h"

#include <vector>

#include "internal/httphandler/assets/assets.h"

namespace lantora::httphandler {

std::shared_ptr<const types::FileSystem> BuiltinFS() {
  // Built once, on the first call; later calls share the same tree.
  static const auto fs = [] {
    static const std::vector<types::MemoryFile> files = [] {
      std::vector<types::MemoryFile> out;
      for (const auto& f : assets::Public()) out.push_back({f.name, f.data});
      return out;
    }();
    return types::NewMemoryFileSystem(files);
  }();
  return fs;
}

Result<std::unique_ptr<types::File>> overlayFS::Open(std::string_view name) const {
  // A null upper counts as a missing file, so the lookup goes on to lower.
  auto f = upper ? upper->Open(name) : std::unexpected(Errorf("open {}: {}", name, types::ErrNotExist()));
  if (!f && Is(f.error(), types::ErrNotExist())) f = lower->Open(name);
  if (!f) return std::unexpected(f.error());
  LANTORA_ASSIGN_OR_RETURN(auto info, (*f)->Stat());
  // Checked after the fallback, so it covers directories of both trees.
  if (info.isDir) return std::unexpected(Errorf("open {}: {}", name, types::ErrNotExist()));
  return std::move(*f);
}

}  // namespace lantora::httphandler
