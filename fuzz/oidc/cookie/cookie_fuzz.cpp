// The Cookie header parser of the login flow: the input, split at line
// feeds, is the request's Cookie header values. Whatever they hold:
//   - a "state" cookie that decodes is the value this key sealed (the
//     corpus carries some), never another;
//   - a sealed "state" pair added between semicolons to a value is found
//     whatever stands around it, and compares to its value only;
//   - a cookie sealed under another name is not taken for "state".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/oidc/oidc.h"

namespace {

using namespace lantora;
namespace oidc = platform::oidc;

// What the corpus's cookies were sealed with, at this time.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kValue = "state-of-the-login";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797350400));

struct Fixture {
  std::shared_ptr<const oidc::CookieHandler> cookies =
      oidc::CookieHandler::New(kSecret, {.max_age = std::chrono::seconds(300), .now = [] { return kNow; }}).value();
  // "state=<sealed>; Path=..." up to the first ';': the pair a browser sends.
  std::string pair = sealed("state");
  std::string foreign = sealed("pkce");

  std::string sealed(std::string_view name) const {
    std::string set = cookies->SetCookie(name, kValue).value();
    return set.substr(0, set.find(';'));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t lf = text.find('\n', at);
    out.emplace_back(text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
    if (lf == std::string_view::npos) return out;
    at = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  std::vector<std::string> headers = lines(std::string_view(reinterpret_cast<const char*>(data), size));

  auto got = f.cookies->GetCookie(headers, oidc::kStateCookie);
  if (got ? *got != kValue : got.error().Text().empty()) __builtin_trap();

  // The sealed pair in the middle of the first value, and a foreign one
  // (the same value sealed as "pkce") renamed to "state" before it.
  std::vector<std::string> with = headers;
  const std::string renamed = "state" + f.foreign.substr(f.foreign.find('='));
  std::string& first = with.front();
  const size_t middle = first.size() / 2;
  first = first.substr(0, middle) + ";" + renamed + ";" + f.pair + ";" + first.substr(middle);
  auto found = f.cookies->GetCookie(with, oidc::kStateCookie);
  if (!found || *found != kValue) __builtin_trap();
  if (!f.cookies->CheckCookie(with, oidc::kStateCookie, kValue)) __builtin_trap();
  if (f.cookies->CheckCookie(with, oidc::kStateCookie, "another-state")) __builtin_trap();

  std::vector<std::string> onlyForeign = headers;
  onlyForeign.push_back(renamed);
  auto taken = f.cookies->GetCookie(onlyForeign, oidc::kStateCookie);
  if (taken && (!got || *taken != *got)) __builtin_trap();
  return 0;
}
