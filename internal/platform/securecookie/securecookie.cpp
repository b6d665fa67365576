#include "internal/platform/securecookie/securecookie.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal/platform/text/base64.h"

namespace lantora::platform::securecookie {

const Error& ErrInvalidSecret() {
  static const Error err = Error::New("the secret must be 16, 24 or 32 bytes");
  return err;
}
const Error& ErrInvalidValue() {
  static const Error err = Error::New("invalid cookie value");
  return err;
}
const Error& ErrExpired() {
  static const Error err = Error::New("cookie value expired");
  return err;
}
const Error& ErrTooLong() {
  static const Error err = Error::New("cookie value too long");
  return err;
}

namespace {

// Layout of the decoded bytes:
//   version (1) | time stamp, Unix seconds, big endian (8) | IV (16) | AES-CTR ciphertext | HMAC-SHA256 (32)
// The MAC covers a label, the cookie name with its length, and everything
// before it, so a value cannot be replayed under another cookie name.
constexpr uint8_t kVersion = 1;
constexpr size_t kStampSize = 8;
constexpr size_t kIVSize = 16;
constexpr size_t kMACSize = 32;
// 1 + 8 + 16 = 25 bytes stand before the ciphertext, and the MAC brings the overhead to 57. Encode
// and Decode both take their offsets from these constants, so changing one makes cookies already
// handed out unreadable.
constexpr size_t kHeadSize = 1 + kStampSize + kIVSize;
constexpr size_t kOverhead = kHeadSize + kMACSize;
// Goes into the MAC but not into the cookie, so changing it also makes existing cookies fail their
// check.
constexpr std::string_view kLabel = "lantora securecookie v1";
// The clocks of one process may step back a little (NTP); a stamp further in
// the future was not made by us now.
constexpr std::chrono::seconds kFutureSkew{60};

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

struct Codec::Impl {
  std::vector<uint8_t> key;
  const EVP_CIPHER* cipher = nullptr;
  std::unique_ptr<EVP_MAC, MacFree> mac;
  Options options;

  // Wipes the key before the vector frees its memory; the compiler may drop an ordinary overwrite
  // there as having no effect.
  ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }

  bool hmac(std::string_view name, const uint8_t* data, size_t len, uint8_t out[kMACSize]) const {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // With the length in front, name and data cannot trade bytes. Without it, name "ab" with data
    // "c" and name "a" with data "bc" would feed the MAC the same input.
    uint64_t nameLen = name.size();
    uint8_t nameLenBytes[8];
    for (int i = 0; i < 8; ++i) nameLenBytes[i] = static_cast<uint8_t>(nameLen >> (56 - 8 * i));
    size_t outLen = 0;
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()) == 1 &&
              EVP_MAC_update(ctx.get(), nameLenBytes, sizeof nameLenBytes) == 1 &&
              EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(name.data()), name.size()) == 1 &&
              EVP_MAC_update(ctx.get(), data, len) == 1 && EVP_MAC_final(ctx.get(), out, &outLen, kMACSize) == 1 &&
              outLen == kMACSize;
    // OpenSSL keeps errors in a queue per thread, and an entry left behind could be taken for the
    // failure of a later, unrelated call.
    if (!ok) ERR_clear_error();
    return ok;
  }

  // AES-CTR is its own inverse.
  bool ctr(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) const {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int fin = 0;
    // The length is tested before the cast to int, which a longer input would overflow. CTR works
    // as a stream, so out needs exactly len bytes.
    bool ok = ctx && len <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
              EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) == 1;
    if (!ok) ERR_clear_error();
    return ok;
  }

  std::chrono::system_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }
};

Result<Codec> Codec::New(std::string_view secret, Options options) {
  auto impl = std::make_shared<Impl>();
  switch (secret.size()) {
    case 16:
      impl->cipher = EVP_aes_128_ctr();
      break;
    case 24:
      impl->cipher = EVP_aes_192_ctr();
      break;
    case 32:
      impl->cipher = EVP_aes_256_ctr();
      break;
    default:
      return Fail("secret of {} bytes: {}", secret.size(), ErrInvalidSecret());
  }
  if (options.maxAge.count() < 0) return Fail("negative maximum age of a cookie value");
  impl->key.assign(secret.begin(), secret.end());
  // Fetched once and kept, so that hmac does not repeat the algorithm lookup for each cookie.
  impl->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!impl->mac) {
    ERR_clear_error();
    return Fail("HMAC unavailable");
  }
  impl->options = std::move(options);
  return Codec(std::move(impl));
}

std::chrono::seconds Codec::MaxAge() const { return impl_->options.maxAge; }

Result<std::string> Codec::Encode(std::string_view name, std::string_view value) const {
  size_t rawSize = kOverhead + value.size();
  if (value.size() > impl_->options.maxLength || (rawSize * 4 + 2) / 3 > impl_->options.maxLength) {
    return Fail("cookie {}: {}", name, ErrTooLong());
  }
  std::vector<uint8_t> raw(rawSize);
  raw[0] = kVersion;
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(impl_->now().time_since_epoch()).count();
  auto ustamp = static_cast<uint64_t>(stamp);
  for (size_t i = 0; i < kStampSize; ++i) raw[1 + i] = static_cast<uint8_t>(ustamp >> (56 - 8 * i));
  uint8_t* iv = raw.data() + 1 + kStampSize;
  if (RAND_bytes(iv, static_cast<int>(kIVSize)) != 1) {
    ERR_clear_error();
    return Fail("cookie {}: no random bytes", name);
  }
  uint8_t* body = raw.data() + kHeadSize;
  if (!impl_->ctr(iv, reinterpret_cast<const uint8_t*>(value.data()), value.size(), body) ||
      !impl_->hmac(name, raw.data(), kHeadSize + value.size(), body + value.size())) {
    return Fail("cookie {}: encryption failed", name);
  }
  return platform::text::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<std::string> Codec::Decode(std::string_view name, std::string_view text) const {
  if (text.size() > impl_->options.maxLength) return Fail("cookie {}: {}", name, ErrTooLong());
  std::vector<uint8_t> raw(platform::text::Base64DecodedMaxLen(text.size()));
  auto decoded = platform::text::Base64URLDecodeTo(raw.data(), text, platform::text::Base64Check::Strict);
  if (!decoded) return Fail("cookie {}: not base64url: {}", name, ErrInvalidValue());
  raw.resize(*decoded);
  if (raw.size() < kOverhead) return Fail("cookie {}: too short: {}", name, ErrInvalidValue());
  size_t bodyLen = raw.size() - kOverhead;
  uint8_t mac[kMACSize];
  if (!impl_->hmac(name, raw.data(), kHeadSize + bodyLen, mac)) return Fail("cookie {}: MAC failed", name);
  // The version byte is inside the MAC; checking the MAC first keeps every
  // refusal of a foreign value alike.
  if (CRYPTO_memcmp(mac, raw.data() + kHeadSize + bodyLen, kMACSize) != 0 || raw[0] != kVersion) {
    return Fail("cookie {}: {}", name, ErrInvalidValue());
  }
  uint64_t ustamp = 0;
  for (size_t i = 0; i < kStampSize; ++i) ustamp = (ustamp << 8) | raw[1 + i];
  auto stamp = static_cast<int64_t>(ustamp);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(impl_->now().time_since_epoch()).count();
  if (stamp > now + kFutureSkew.count()) return Fail("cookie {}: stamped in the future: {}", name, ErrExpired());
  auto maxAge = impl_->options.maxAge.count();
  if (maxAge > 0 && stamp < now - maxAge) return Fail("cookie {}: {}", name, ErrExpired());
  std::string value(bodyLen, '\0');
  if (!impl_->ctr(raw.data() + 1 + kStampSize, raw.data() + kHeadSize, bodyLen,
                  reinterpret_cast<uint8_t*>(value.data()))) {
    return Fail("cookie {}: decryption failed", name);
  }
  return value;
}

}  // namespace lantora::platform::securecookie
