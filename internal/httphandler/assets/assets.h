// The built-in web assets and page template, compiled into the binary.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lantora::httphandler::assets {

struct File {
  std::string_view name;  // relative name, e.g. "style.css", "i18n/de.json"
  std::string_view data;
};

// The files served under {base}/assets/.
std::span<const File> Public();
std::optional<std::string_view> FindPublic(std::string_view name);

// The built-in page template "index.html".
std::string_view IndexHTML();

}  // namespace lantora::httphandler::assets
