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

// PackageCycle finds a cycle among the libraries of internal/ and cmd/ (the
// lantora_library targets their CMakeLists.txt files declare), following the
// quoted includes of their non-test files. It returns one cycle, the first
// library repeated at the end ("a -> b -> a"), or "" when there is none.
std::string PackageCycle(const std::vector<SourceFile>& files);

// ReadTree reads every .h, .cpp and CMakeLists.txt file under the given top-level folders of root.
std::vector<SourceFile> ReadTree(const std::filesystem::path& root, const std::vector<std::string>& folders);

}  // namespace lantora::architecture
