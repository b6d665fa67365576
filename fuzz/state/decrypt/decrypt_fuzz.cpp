// Decrypt under a fixed key and clock. The first input byte picks the road:
// 's' seals the rest as a state payload first, so that the decoder behind the
// cipher is reached with authentic tokens; anything else passes the rest as
// the token text itself.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/crypto/cipher.h"
#include "internal/state/state.h"

namespace {
using namespace lantora;

const std::shared_ptr<crypto::Cipher>& fixedCipher() {
  static const auto c = *crypto::Cipher::NewWithMaxAge("fuzzing secret", std::chrono::minutes(5), [] {
    return crypto::WallClock::time_point(std::chrono::seconds(1'700'000'000));
  });
  return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& c = fixedCipher();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token(rest);
  if (data[0] == 's') {
    auto sealed = c->EncryptStringWithTime(rest);
    if (!sealed) std::abort();
    token = *sealed;
  }
  state::State st;
  auto result = state::Decrypt(c.get(), token, st);
  if (!result) {
    if (!(st == state::State{})) std::abort();  // no partly filled record
    return 0;
  }
  // A decoded state seals and opens to the same record.
  auto again = state::Encrypt(c.get(), st);
  state::State back;
  if (!again || !state::Decrypt(c.get(), *again, back) || !(back == st)) std::abort();
  return 0;
}
