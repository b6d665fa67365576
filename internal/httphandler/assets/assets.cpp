/*
 * Exposes the embedded web files as name and data views that point into the embedded tables, so no
 * content is copied. Public gives the whole asset table, and FindPublic scans it for an exact,
 * case-sensitive name.
 */
#include "internal/httphandler/assets/assets.h"

#include <span>

namespace lantora::httphandler::assets {
namespace publicfiles {
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
std::span<const EmbeddedFile> EmbeddedFiles();
}  // namespace publicfiles
namespace templatefiles {
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
std::span<const EmbeddedFile> EmbeddedFiles();
}  // namespace templatefiles

std::span<const File> Public() {
  auto embedded = publicfiles::EmbeddedFiles();
  // Same layout, so the table can be viewed as File records.
  static_assert(sizeof(File) == sizeof(publicfiles::EmbeddedFile));
  return {reinterpret_cast<const File*>(embedded.data()), embedded.size()};
}

std::optional<std::string_view> FindPublic(std::string_view name) {
  for (const File& f : Public()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

// Takes the first template entry unchecked, so the table must start with index.html.
std::string_view IndexHTML() { return templatefiles::EmbeddedFiles()[0].data; }

}  // namespace lantora::httphandler::assets
