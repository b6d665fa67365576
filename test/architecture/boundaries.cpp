/*
 * Checks include rules by scanning source text, without a compiler or preprocessor. ReadTree loads
 * the files, QuotedIncludes pulls the header names out of each, and Violations tests every name
 * against the folder rules. PackageCycle maps files to libraries through the CMakeLists.txt
 * entries in the same list, turns includes into edges between libraries and searches that graph.
 * Paths are compared as plain strings, so they must be relative to the source root and use '/'
 * separators.
 */
#include "test/architecture/boundaries.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace lantora::architecture {
namespace {

// substr shortens the count to what is there, so a string shorter than the prefix simply compares
// unequal.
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
  // The owner is the part before the first /detail/: internal/httpserver/detail/buffers.h belongs
  // to internal/httpserver.
  auto detail = header.find("/detail/");
  if (detail != std::string_view::npos) return std::string(header.substr(0, detail));
  // The leading slash or underscore matters: a header under a folder called internal stays public,
  // and so does one named myinternal.h.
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
    // Includes in angle brackets have no quote and drop out here.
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
      // Independent of the private header check below, so one include can break both rules and
      // give two lines.
      if (platform && StartsWith(inc, "internal/") && !StartsWith(inc, "internal/platform/")) {
        out.push_back(f.path + ": includes \"" + inc + "\" (a platform library must not depend on a daemon package)");
      }
      const std::string owner = PrivateOwner(inc);
      // The added slash keeps a sibling such as internal/httpserver2 from passing as a subfolder
      // of internal/httpserver.
      if (!owner.empty() && folder != owner && !StartsWith(folder, owner + "/")) {
        out.push_back(f.path + ": includes \"" + inc + "\" (a private header of " + owner + ")");
      }
    }
  }
  return out;
}

namespace {

// The library (lantora_library target) each source file of a folder belongs
// to, from the folder's CMakeLists.txt: its SOURCES and HEADERS. A file the
// lists do not name goes with the source of the same stem, or with the
// folder's only library, or else stands for the folder.
class Libraries {
 public:
  explicit Libraries(const std::vector<SourceFile>& files) {
    for (const auto& f : files) {
      if (!EndsWith(f.path, "/CMakeLists.txt")) continue;
      const std::string folder = Folder(f.path);
      std::istringstream in(f.text);
      std::string word, target;
      // naming holds from "lantora_library(" to its closing parenthesis, listing only while the
      // words are file names. In "lantora_library(a SOURCES a.cpp DEPS x)", a.cpp is recorded for
      // a, DEPS ends the listing and "x)" ends the call.
      bool listing = false, naming = false;
      while (in >> word) {
        if (StartsWith(word, "lantora_library(")) {
          target = word.substr(std::string_view("lantora_library(").size());
          perFolder_[folder].insert(target);
          listing = false;
          naming = true;
          continue;
        }
        if (!naming) continue;
        if (word == "SOURCES" || word == "HEADERS") {
          listing = true;
          continue;
        }
        if (word == "PUBLIC_DEPS" || word == "DEPS") listing = false;
        if (listing) {
          std::string name = word;
          // The last file of a call carries the parenthesis, as in "conn.cpp)", which must come
          // off before the name is stored.
          const bool last = !name.empty() && name.back() == ')';
          if (last) name.pop_back();
          owner_[folder + "/" + name] = target;
          if (last) naming = listing = false;
        } else if (word.back() == ')') {
          naming = false;
        }
      }
    }
  }
  std::string Of(const std::string& path) const {
    if (auto it = owner_.find(path); it != owner_.end()) return it->second;
    const auto dot = path.rfind('.');
    // Lets a header that isn't listed follow its source: provider.h resolves through provider.cpp.
    // A path without a dot is rejected by the npos test, whatever the lookup found.
    if (auto it = owner_.find(path.substr(0, dot) + ".cpp"); dot != std::string::npos && it != owner_.end()) {
      return it->second;
    }
    const std::string folder = Folder(path);
    // With two or more libraries in the folder the choice would be a guess, so the folder name is
    // used instead.
    if (auto it = perFolder_.find(folder); it != perFolder_.end() && it->second.size() == 1) return *it->second.begin();
    return folder;
  }

 private:
  // Full path of a listed file to its library.
  std::map<std::string, std::string> owner_;
  // Folder to the libraries declared in it.
  std::map<std::string, std::set<std::string>> perFolder_;
};

}  // namespace

std::string PackageCycle(const std::vector<SourceFile>& files) {
  auto inPackage = [](std::string_view path) { return StartsWith(path, "internal/") || StartsWith(path, "cmd/"); };
  const Libraries libraries(files);
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& f : files) {
    if (!inPackage(f.path) || f.path.find("_test.") != std::string::npos || EndsWith(f.path, ".txt")) continue;
    const std::string from = libraries.Of(f.path);
    for (const auto& inc : QuotedIncludes(f.text)) {
      if (!inPackage(inc)) continue;
      // Works from the path alone, so an included header needn't be among the files.
      const std::string to = libraries.Of(inc);
      // Includes within one library are dropped, or they would look like cycles of length one.
      if (to != from) edges[from].insert(to);
    }
  }
  // Depth-first search; a package met again while still on the path closes a cycle.
  std::map<std::string, int> mark;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::string cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    mark[node] = 1;
    path.push_back(node);
    // The recursion may add entries to edges, but inserting into a std::map leaves references to
    // other elements valid, so this loop can go on.
    for (const auto& next : edges[node]) {
      if (mark[next] == 1) {
        // Nodes before next on the path only lead to the cycle and are left out: with a, b, c on
        // the path and c including b, the result is "b -> c -> b".
        auto at = std::find(path.begin(), path.end(), next);
        for (auto it = at; it != path.end(); ++it) cycle += *it + " -> ";
        cycle += next;
        return true;
      }
      if (mark[next] == 0 && visit(next)) return true;
    }
    path.pop_back();
    mark[node] = 2;
    return false;
  };
  // Copied first because visit adds empty entries to edges while it runs. The map's sorted order
  // also makes the reported cycle independent of the order of the files.
  std::vector<std::string> nodes;
  for (const auto& [node, _] : edges) nodes.push_back(node);
  for (const auto& node : nodes) {
    if (mark[node] == 0 && visit(node)) return cycle;
  }
  return {};
}

std::vector<SourceFile> ReadTree(const std::filesystem::path& root, const std::vector<std::string>& folders) {
  std::vector<SourceFile> files;
  for (const auto& top : folders) {
    // A missing folder is skipped silently, so a wrong root gives an empty list, not an error.
    if (!std::filesystem::is_directory(root / top)) continue;
    // The iteration order is unspecified, and the order of the lines from Violations follows it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp" && entry.path().filename() != "CMakeLists.txt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files.push_back({std::filesystem::relative(entry.path(), root).generic_string(), text.str()});
    }
  }
  return files;
}

}  // namespace lantora::architecture
