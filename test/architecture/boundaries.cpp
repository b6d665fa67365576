#include "test/architecture/boundaries.h"

#include <fstream>
#include <sstream>
#include <string_view>

namespace lantora::architecture {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Folder(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The folder that owns a private header, or "" when the header is public.
std::string PrivateOwner(std::string_view header) {
  auto detail = header.find("/detail/");
  if (detail != std::string_view::npos) return std::string(header.substr(0, detail));
  if (EndsWith(header, "_impl.h") || EndsWith(header, "/internal.h") || EndsWith(header, "_internal.h")) {
    return Folder(header);
  }
  return {};
}

// The quoted includes of one file, in order.
std::vector<std::string> QuotedIncludes(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!StartsWith(l, "#")) continue;
    l.remove_prefix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!StartsWith(l, "include")) continue;
    auto open = l.find('"');
    if (open == std::string_view::npos) continue;
    auto close = l.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(l.substr(open + 1, close - open - 1));
  }
  return out;
}

}  // namespace

std::vector<std::string> Violations(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    const bool platform = StartsWith(f.path, "internal/platform/");
    const std::string folder = Folder(f.path);
    for (const auto& inc : QuotedIncludes(f.text)) {
      if (platform && StartsWith(inc, "internal/") && !StartsWith(inc, "internal/platform/")) {
        out.push_back(f.path + ": includes \"" + inc + "\" (a platform library must not depend on a daemon package)");
      }
      const std::string owner = PrivateOwner(inc);
      if (!owner.empty() && folder != owner && !StartsWith(folder, owner + "/")) {
        out.push_back(f.path + ": includes \"" + inc + "\" (a private header of " + owner + ")");
      }
    }
  }
  return out;
}

std::vector<SourceFile> ReadTree(const std::filesystem::path& root, const std::vector<std::string>& folders) {
  std::vector<SourceFile> files;
  for (const auto& top : folders) {
    if (!std::filesystem::is_directory(root / top)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files.push_back({std::filesystem::relative(entry.path(), root).generic_string(), text.str()});
    }
  }
  return files;
}

}  // namespace lantora::architecture
