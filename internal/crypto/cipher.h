// The daemon's authenticated cipher: AES-256-GCM under a key derived from a
// configured secret, with untimed sealing of bytes and URL-safe timed tokens
// that carry their issue time inside the ciphertext.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Duration = std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;
// Source of the current time; tests inject a fixed clock.
using NowFunc = std::function<WallClock::time_point()>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;
inline constexpr size_t kMaxTokenSize = 4096;
// A timed plaintext of up to 128 bytes seals into 156 bytes, 208 characters,
// on the stack; longer ones take one allocation.
inline constexpr size_t kScratchSize = 128 + kOverhead;
inline constexpr Duration kFutureSkew = std::chrono::seconds(5);
inline constexpr Duration kDefaultMaxAge = std::chrono::minutes(2);

// Callers test failures of timed decryption for this ("invalid data").
const Error& ErrInvalidData();
// The destination buffer is too small ("short buffer").
const Error& ErrShortBuffer();
// Fewer bytes than nonce plus tag ("ciphertext block size is too short").
const Error& ErrCiphertextTooShort();
// Wrong key or altered bytes ("ciphertext authentication failed").
const Error& ErrAuthenticationFailed();
// The opened token has no space after its issue time.
const Error& ErrNoTimestamp();

// HKDF-SHA256 of the secret (no salt, info "aes-256-gcm") to 32 bytes. A
// non-empty context is appended to the info after a NUL byte, so that one
// secret yields a distinct key per context and the empty context keeps the
// key every earlier token was sealed with.
Result<std::array<uint8_t, kKeySize>> DeriveKey(std::string_view secret, std::string_view context = {});

// Overwrites the bytes with zeros in a way the compiler keeps.
void Wipe(std::span<uint8_t> bytes);
void Wipe(std::string& s);

// The outcome of DecryptStringWithTimeInto and ...InPlace: the number of
// payload bytes and where they start in the buffer, or with ErrShortBuffer()
// the length the buffer must have.
struct IntoResult {
  size_t n = 0;
  size_t offset = 0;
  std::optional<Error> err;
};

class Cipher {
 public:
  // The key is derived from the secret alone, so tokens sealed by one process
  // open in any other built from the same secret.
  static Result<std::shared_ptr<Cipher>> NewWithMaxAge(std::string_view secret, Duration maxAge, NowFunc now = nullptr);
  static Result<std::shared_ptr<Cipher>> New(std::string_view secret);
  // Like NewWithMaxAge, under the key of the secret in the context (see
  // DeriveKey): tokens open only in a cipher of the same secret and context.
  static Result<std::shared_ptr<Cipher>> NewInContext(std::string_view secret, std::string_view context,
                                                      Duration maxAge, NowFunc now = nullptr);

  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  Duration MaxAge() const { return maxAge_; }

  // Untimed sealing: nonce, ciphertext and tag, no text encoding, no age.
  Result<Bytes> EncryptBytes(ByteView plaintext) const;
  Result<Bytes> DecryptBytes(ByteView sealed) const;

  // Timed tokens: base64url without padding of the sealed "<unix seconds> <payload>".
  Result<std::string> EncryptStringWithTime(ByteView payload) const;
  Result<std::string> EncryptStringWithTime(std::string_view payload) const;
  Result<Bytes> EncryptBytesWithTime(ByteView payload) const;
  Result<Bytes> EncryptBytesWithTime(std::string_view payload) const;
  // The payload of a valid token, held in a string.
  Result<std::string> DecryptStringWithTime(std::string_view token) const;
  Result<Bytes> DecryptBytesWithTime(ByteView token) const;
  // Decrypts into dst without allocating; the payload starts at dst[0].
  IntoResult DecryptStringWithTimeInto(std::span<uint8_t> dst, std::string_view token) const;
  // Decodes and opens the token inside buf itself, without a copy: the
  // payload is buf[offset, offset + n). The caller wipes it after use.
  IntoResult DecryptStringWithTimeInPlace(std::span<uint8_t> buf, std::string_view token) const;

  struct Impl;

 private:
  Cipher(std::unique_ptr<Impl> impl, Duration maxAge, NowFunc now);

  std::unique_ptr<Impl> impl_;  // the keyed AEAD and its pooled per-use copies
  Duration maxAge_;
  NowFunc now_;
};

}  // namespace lantora::crypto
