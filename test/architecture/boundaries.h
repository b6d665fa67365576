// The include rules the build relies on, checked over source text: platform
// libraries stand alone, and a package's private headers stay in its folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lantora::architecture {

struct SourceFile {
  std::string path;  // relative to the source root, with '/' separators
  std::string text;
};

// Violations lists one line per broken rule, "path: includes \"header\" (why)":
// - a file under internal/platform/ includes a header of a daemon package
//   (anything under internal/ outside internal/platform/);
// - a private header (a *_impl.h, internal.h or *_internal.h file, or anything
//   under a detail/ folder) is
//   included from outside the folder that owns it.
std::vector<std::string> Violations(const std::vector<SourceFile>& files);

// ReadTree reads every .h and .cpp file under the given top-level folders of root.
std::vector<SourceFile> ReadTree(const std::filesystem::path& root, const std::vector<std::string>& folders);

}  // namespace lantora::architecture
