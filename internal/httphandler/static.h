// File serving internals shared by the router and the static file handler.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/httphandler/router.h"

namespace lantora::httphandler {

// What a file response is made from.
struct Content {
  std::string_view data;
  std::string_view contentType;  // "" = application/octet-stream
  std::optional<std::chrono::system_clock::time_point> modTime;
  std::string_view etag;      // strong validator, "" = none
  bool dataIsStatic = false;  // data outlives the response (built-in files)
};

// Serves data with validators, conditional requests and ranges.
void ServeContent(ResponseWriter& w, const Request& r, const Content& c);

// The strong validator of content that carries no modification time.
std::string ContentETag(std::string_view data);

// The built-in files that a tree serves unchanged, answered from memory
// with their validator and type worked out once. Only for trees that cannot
// change (not a directory on disk).
class MemoryAssets {
 public:
  explicit MemoryAssets(const types::FileSystem& upper);
  // False when name is not one of them.
  bool Serve(ResponseWriter& w, const Request& r, std::string_view name) const;
  size_t Size() const { return files_.size(); }
  bool Has(std::string_view name) const { return files_.contains(name); }

 private:
  struct Entry {
    std::string_view data;
    std::string etag;
    std::string_view contentType;
  };
  std::unordered_map<std::string_view, Entry> files_;
};

}  // namespace lantora::httphandler
