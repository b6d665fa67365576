// Compact JWS parsing and verification: any input parses or fails with an
// error, and a parsed token goes through the signature check of its
// algorithm without crashing (it never verifies: the keys are fixed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;

namespace {
const jose::KeySet& keys() {
  static const jose::KeySet set = [] {
    std::vector<jose::PublicKey> out;
    for (jose::Algorithm alg : {jose::Algorithm::RS256, jose::Algorithm::ES256, jose::Algorithm::ES384,
                                jose::Algorithm::ES512, jose::Algorithm::EdDSA}) {
      out.push_back(jose::PrivateKey::Generate(alg).value().Public("k"));
    }
    return jose::KeySet(std::move(out));
  }();
  return set;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jws = jose::JWS::Parse(text, {.understoodCritical = {"urn:example"}});
  if (!jws) {
    if (jws.error().Text().empty()) __builtin_trap();
    return 0;
  }
  if (text.substr(0, jws->SigningInput().size()) != jws->SigningInput()) __builtin_trap();
  auto verified = jose::VerifyWithKeySet(*jws, keys(), jose::Ambiguity::TryEach);
  if (verified) __builtin_trap();
  return 0;
}
