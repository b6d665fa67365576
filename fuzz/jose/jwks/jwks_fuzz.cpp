// JWK Set reading: any input is read or refused with an error; every key read
// writes out as a JWK that reads back as the same key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = jose::ParseJWKSet(text);
  if (!set) {
    if (set.error().Text().empty()) __builtin_trap();
    return 0;
  }
  for (const jose::PublicKey& key : set->Keys()) {
    auto again = jose::ParseJWK(boost::json::serialize(key.ToJWK()));
    if (!again || again->Thumbprint() != key.Thumbprint() || again->KeyID() != key.KeyID()) __builtin_trap();
    for (jose::Algorithm alg : jose::kAllAlgorithms) {
      if (key.Fits(alg) && set->Candidates(alg, key.KeyID()).empty()) __builtin_trap();
    }
  }
  return 0;
}
