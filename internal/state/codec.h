// The binary form of a State (the payload of the state token), exposed for
// the tests and the fuzz targets of the decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/crypto/cipher.h"
#include "internal/state/state.h"

namespace lantora::state {

inline constexpr uint8_t kStateVersion = 2;

// Flag bits of the second byte.
inline constexpr uint8_t kFlagSessionID = 0x01;
inline constexpr uint8_t kFlagCommonName = 0x02;
inline constexpr uint8_t kFlagIPv4 = 0x04;
inline constexpr uint8_t kFlagIPv6 = 0x08;
inline constexpr uint8_t kFlagIPText = 0x10;
inline constexpr uint8_t kFlagIPPort = 0x20;
inline constexpr uint8_t kFlagUsernameDefined = 0x40;
inline constexpr uint8_t kFlagNonce = 0x80;

// Encodes into a 128-byte inline buffer, moving to the heap only for larger states.
class EncodedState {
 public:
  void push(uint8_t b);
  void append(const void* data, size_t n);
  crypto::ByteView view() const { return heap_.empty() ? crypto::ByteView(inline_, len_) : crypto::ByteView(heap_); }

 private:
  uint8_t inline_[128];
  size_t len_ = 0;
  std::vector<uint8_t> heap_;
};

void encodeState(const State& state, EncodedState& out);
// Decodes a whole payload; out is written only on success.
Status decodeState(crypto::ByteView payload, State& out);

// The code byte of a session state name ('0' for names outside the table) and back.
uint8_t encodeSessionState(std::string_view name);
std::string_view decodeSessionState(uint8_t code);

}  // namespace lantora::state
