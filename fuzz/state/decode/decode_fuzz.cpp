// The state decoder on arbitrary bytes: it must fail cleanly or give a record
// that encodes back to bytes decoding to the same record.
#include <cstdint>
#include <cstdlib>

#include "internal/state/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantora::state;
  State first;
  if (!decodeState({data, size}, first)) return 0;
  EncodedState enc;
  encodeState(first, enc);
  State second;
  if (!decodeState(enc.view(), second) || !(second == first)) std::abort();
  return 0;
}
