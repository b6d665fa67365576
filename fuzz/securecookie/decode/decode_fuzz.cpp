// Decoding of sealed cookie values on arbitrary text, and sealing arbitrary
// values. A text decodes only to what this key sealed under that name
// within the maximum age (the corpus carries some, sealed at the fixture's
// time); every refusal is one of the codec's own errors; any value seals
// and opens again, under its own name only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/securecookie/securecookie.h"

namespace {

using namespace lantora;
namespace securecookie = platform::securecookie;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kValue = "state-of-the-login";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797350400));

const securecookie::Codec& codec() {
  static const securecookie::Codec c =
      securecookie::Codec::New(kSecret, {.maxAge = std::chrono::seconds(300), .clock = [] { return kNow; }}).value();
  return c;
}

bool ownError(const Error& err) {
  return !err.Text().empty() && (Is(err, securecookie::ErrInvalidValue()) || Is(err, securecookie::ErrExpired()) ||
                                 Is(err, securecookie::ErrTooLong()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const securecookie::Codec& c = codec();

  for (std::string_view name : {"state", "pkce"}) {
    auto opened = c.Decode(name, input);
    if (opened ? *opened != kValue : !ownError(opened.error())) __builtin_trap();
  }

  auto sealed = c.Encode("state", input);
  if (!sealed) {
    if (!Is(sealed.error(), securecookie::ErrTooLong())) __builtin_trap();
    return 0;
  }
  auto again = c.Decode("state", *sealed);
  if (!again || *again != input) __builtin_trap();
  auto moved = c.Decode("pkce", *sealed);
  if (moved || !Is(moved.error(), securecookie::ErrInvalidValue())) __builtin_trap();
  return 0;
}
