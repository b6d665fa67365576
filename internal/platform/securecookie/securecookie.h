// Cookie values that the browser carries but can neither read nor alter:
// AES-CTR encrypted, stamped with the time of encoding, and authenticated with
// HMAC-SHA256 over the cookie's name, the stamp and the ciphertext. One secret
// of 16, 24 or 32 bytes keys both (AES-128/192/256 by its length).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::securecookie {

// Sentinels, tested with Is().
const Error& ErrInvalidSecret();  // secret not 16, 24 or 32 bytes
const Error& ErrInvalidValue();   // malformed, truncated, tampered, other key or other name
const Error& ErrExpired();        // older than the maximum age, or stamped in the future
const Error& ErrTooLong();        // encoded value or cookie text over the length limit

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  // Values stamped longer ago are refused; zero means no age limit.
  std::chrono::seconds maxAge{0};
  // Upper bound of the encoded cookie text, on both sides (browsers keep
  // about 4 KiB per cookie).
  size_t maxLength = 4096;
  // Source of the current time; the system clock when empty.
  Clock clock{};
};

// Immutable and safe to share between threads.
class Codec {
 public:
  static Result<Codec> New(std::string_view secret, Options options = {});

  // The cookie text (base64url, no padding) for value under name.
  Result<std::string> Encode(std::string_view name, std::string_view value) const;
  // The value that Encode was given, when text was made by a codec with the
  // same secret for the same name within the maximum age.
  Result<std::string> Decode(std::string_view name, std::string_view text) const;

  std::chrono::seconds MaxAge() const;

  struct Impl;

 private:
  explicit Codec(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace lantora::platform::securecookie
