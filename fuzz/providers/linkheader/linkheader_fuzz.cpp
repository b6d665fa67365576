// The GitHub "Link" header on arbitrary text. Input: the current page's URL,
// a line feed, the header. Whatever the header holds, the walk may only go on
// to a URL that passes the API URL check, never to the page it is on when
// that is the last one, and the links come out of the header's own angle
// brackets.
#include <cstdint>
#include <string_view>

#include "internal/oauth2/providers/github/github.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace github = lantora::oauth2::providers::github;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string_view current = lf == std::string_view::npos ? std::string_view() : input.substr(0, lf);
  std::string_view header = lf == std::string_view::npos ? input : input.substr(lf + 1);

  github::PageLinks links = github::ParseLinkHeader(header);
  for (const auto& link : {links.next, links.last}) {
    if (link.empty()) continue;
    if (link.find('>') != std::string::npos) __builtin_trap();
    if (header.find("<" + link + ">") == std::string_view::npos) __builtin_trap();
  }

  auto next = github::NextPageURL(current, header);
  if (!next) {
    if (!next.error().Text().starts_with("invalid GitHub pagination URL: ")) __builtin_trap();
    return 0;
  }
  if (next->empty()) return 0;
  if (*next != links.next || links.last.empty() || current == links.last) __builtin_trap();
  if (!github::CheckAPIURL(*next)) __builtin_trap();
  return 0;
}
