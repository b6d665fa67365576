#include "internal/crypto/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string.h>  // explicit_bzero
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "internal/platform/text/base64.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"

namespace lantora::crypto {

const Error& ErrInvalidData() {
  static const Error e = Error::New("invalid data");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}
const Error& ErrCiphertextTooShort() {
  static const Error e = Error::New("ciphertext block size is too short");
  return e;
}
const Error& ErrAuthenticationFailed() {
  static const Error e = Error::New("ciphertext authentication failed");
  return e;
}
const Error& ErrNoTimestamp() {
  static const Error e = Error::New("invalid data format: no timestamp found");
  return e;
}

namespace {

constexpr char kHKDFInfo[] = "aes-256-gcm";
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Wide enough for any age computed from a 64-bit issue second.
__extension__ typedef __int128 int128;

// The most recent OpenSSL error as an Error (OpenSSL keeps a per-thread queue).
Error openSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("{}: {}", what, buf));
}

// --- base64url without padding (RFC 4648 section 5) ---

using platform::text::Base64Check;

constexpr size_t encodedLen(size_t n) { return platform::text::Base64EncodedLen(n); }
constexpr size_t decodedLen(size_t l) { return platform::text::Base64DecodedMaxLen(l); }

// The token text in one allocation of its final length.
std::string encodeRawURLBase64String(ByteView src) {
  return platform::text::Base64Encode(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
}

// Skips CR and LF; the unused low bits of the last character are not checked.
Result<size_t> decodeRawURLBase64(uint8_t* dst, std::string_view src) {
  return platform::text::Base64URLDecodeTo(dst, src, Base64Check::Lenient);
}

Status checkTokenSize(size_t n) {
  if (n > kMaxTokenSize) return Fail("{}: token too large", ErrInvalidData());
  return {};
}

// Plain decimal like strconv.ParseInt(s, 10, 64): an optional sign, digits only.
Result<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("parsing {}: invalid syntax", platform::text::Quote(s));
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      return Fail("parsing {}: value out of range", platform::text::Quote(s));
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) return Fail("parsing {}: value out of range", platform::text::Quote(s));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t saturate(int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// explicit_bzero: the C library's memset, which the compiler must keep.
void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

Result<std::array<uint8_t, kKeySize>> DeriveKey(std::string_view secret, std::string_view context) {
  std::string info(kHKDFInfo, sizeof kHKDFInfo - 1);
  if (!context.empty()) {
    info.push_back('\0');
    info.append(context);
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail("hkdf-sha256: {}", openSSLError("fetch HKDF"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Fail("hkdf-sha256: {}", openSSLError("new HKDF context"));

  static const char kEmpty[1] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.empty() ? kEmpty : secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  uint8_t okm[kKeySize];
  int ok = EVP_KDF_derive(kctx, okm, sizeof okm, params);
  EVP_KDF_CTX_free(kctx);
  if (ok <= 0) {
    OPENSSL_cleanse(okm, sizeof okm);
    return Fail("hkdf-sha256: {}", openSSLError("derive"));
  }
  // Built in place and returned by name, so no unwiped copy of the key is left behind.
  Result<std::array<uint8_t, kKeySize>> key(std::in_place);
  std::memcpy(key->data(), okm, kKeySize);
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

// One pooled work slot: a keyed AEAD context (contexts are not safe for
// concurrent use). The timed operations work in buffers of their callers or
// on the stack, so a slot holds no plaintext to wipe.
struct pooledScratch {  // NOLINT(readability-identifier-naming): the shared name
  EVP_CIPHER_CTX* ctx = nullptr;
  ~pooledScratch() { EVP_CIPHER_CTX_free(ctx); }
};

struct Cipher::Impl {
  EVP_CIPHER* aes = nullptr;
  EVP_CIPHER_CTX* keyed = nullptr;  // template every pooled context is copied from

  // Slots of the pool: empty (null), a free slot, or leased while the slot
  // taken from it is in use. Taking is one atomic exchange and giving back a
  // plain store to the same place, since nothing else fills a leased slot; no
  // lock. More slots than threads that use the cipher at once; a slot made
  // when none was free goes to an empty place, or is freed when there is none.
  static constexpr size_t kPoolSlots = 16;
  std::array<std::atomic<pooledScratch*>, kPoolSlots> scratchPool{};
  static pooledScratch* leased() {
    static pooledScratch marker;
    return &marker;
  }

  ~Impl() {
    for (auto& slot : scratchPool) {
      pooledScratch* s = slot.load(std::memory_order_acquire);
      if (s != leased()) delete s;
    }
    EVP_CIPHER_CTX_free(keyed);
    EVP_CIPHER_free(aes);
  }

  // The slot and the place it was taken from (kPoolSlots for a new one).
  struct Taken {
    pooledScratch* s;
    size_t place;
  };

  Result<Taken> getScratch() {
    for (size_t i = 0; i < kPoolSlots; ++i) {
      pooledScratch* seen = scratchPool[i].load(std::memory_order_relaxed);
      if (seen == nullptr || seen == leased()) continue;
      // Places never turn empty again, so this yields a slot or the marker.
      pooledScratch* s = scratchPool[i].exchange(leased(), std::memory_order_acquire);
      if (s != leased()) return Taken{s, i};
    }
    auto s = std::make_unique<pooledScratch>();
    s->ctx = EVP_CIPHER_CTX_new();
    if (s->ctx == nullptr || EVP_CIPHER_CTX_copy(s->ctx, keyed) != 1) return Fail(openSSLError("copy aes-gcm context"));
    return Taken{s.release(), kPoolSlots};
  }

  void putScratch(Taken t) {
    if (t.place < kPoolSlots) {
      scratchPool[t.place].store(t.s, std::memory_order_release);
      return;
    }
    for (auto& slot : scratchPool) {
      pooledScratch* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, t.s, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    delete t.s;
  }

  // Seals the n bytes at out+12 in place: out receives nonce, ciphertext, tag.
  static Status sealInPlace(EVP_CIPHER_CTX* ctx, uint8_t* out, size_t n) {
    if (RAND_bytes(out, kNonceSize) != 1) return Fail(openSSLError("read random nonce"));
    int len = 0;
    uint8_t* body = out + kNonceSize;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, out, 1) != 1 ||
        EVP_EncryptUpdate(ctx, body, &len, body, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + n) != 1) {
      return Fail(openSSLError("aes-gcm seal"));
    }
    return {};
  }

  // Opens sealed (at least 28 bytes) into out, which may be sealed+12.
  static Status openInto(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* sealed, size_t n) {
    if (n < kOverhead) return Fail(ErrCiphertextTooShort());
    size_t body = n - kOverhead;
    int len = 0;
    uint8_t none[16];  // GCM's final step writes nothing; it only needs a valid pointer
    uint8_t* tail = body > 0 ? out + body : none;
    // The tag goes in as a parameter: the control call would translate it
    // into the same parameter first.
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(sealed + n - kTagSize),
                                          kTagSize),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, sealed, 0) != 1 ||
        (body > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed + kNonceSize, static_cast<int>(body)) != 1) ||
        EVP_CIPHER_CTX_set_params(ctx, tag) != 1 || EVP_DecryptFinal_ex(ctx, tail, &len) != 1) {
      ERR_clear_error();
      if (body > 0) Wipe(std::span(out, body));
      return Fail(ErrAuthenticationFailed());
    }
    return {};
  }
};

namespace {

// Returns the scratch slot to the pool on every way out.
class ScratchLease {
 public:
  ScratchLease(Cipher::Impl& impl, Cipher::Impl::Taken t) : impl_(impl), t_(t) {}
  ~ScratchLease() { impl_.putScratch(t_); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  pooledScratch* operator->() const { return t_.s; }

 private:
  Cipher::Impl& impl_;
  Cipher::Impl::Taken t_;
};

struct Span {
  size_t offset = 0;
  size_t length = 0;
};

}  // namespace

namespace {

// The wall clock at the kernel's tick resolution (a few milliseconds): token
// times are whole seconds rounded to the nearest one, so the precise clock's
// nanoseconds change nothing, while reading it took about a tenth of the
// time of opening a state token.
WallClock::time_point coarseNow() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return WallClock::now();
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                               std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

Cipher::Cipher(std::unique_ptr<Impl> impl, Duration maxAge, NowFunc now)
    : impl_(std::move(impl)), maxAge_(maxAge), now_(std::move(now)) {}

Cipher::~Cipher() = default;

Result<std::shared_ptr<Cipher>> Cipher::NewWithMaxAge(std::string_view secret, Duration maxAge, NowFunc now) {
  return NewInContext(secret, {}, maxAge, std::move(now));
}

Result<std::shared_ptr<Cipher>> Cipher::NewInContext(std::string_view secret, std::string_view context, Duration maxAge,
                                                     NowFunc now) {
  auto key = DeriveKey(secret, context);
  if (!key) return Fail("derive aes-256 key: {}", key.error());

  auto impl = std::make_unique<Impl>();
  impl->aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (impl->aes == nullptr) {
    Wipe(*key);
    return Fail("create aes cipher: {}", openSSLError("fetch AES-256-GCM"));
  }
  impl->keyed = EVP_CIPHER_CTX_new();
  bool ok = impl->keyed != nullptr && EVP_EncryptInit_ex(impl->keyed, impl->aes, nullptr, key->data(), nullptr) == 1;
  // The expanded key lives in the context from here on; no other copy stays.
  Wipe(*key);
  if (!ok) return Fail("create aes-gcm: {}", openSSLError("initialise AES-256-GCM"));
  if (!now) now = coarseNow;
  return std::shared_ptr<Cipher>(new Cipher(std::move(impl), maxAge, std::move(now)));
}

Result<std::shared_ptr<Cipher>> Cipher::New(std::string_view secret) { return NewWithMaxAge(secret, kDefaultMaxAge); }

// --- untimed ---

Result<Bytes> Cipher::EncryptBytes(ByteView plaintext) const {
  auto s = impl_->getScratch();
  if (!s) return Fail(s.error());
  ScratchLease lease(*impl_, *s);
  Bytes out(plaintext.size() + kOverhead);
  if (!plaintext.empty()) std::memcpy(out.data() + kNonceSize, plaintext.data(), plaintext.size());
  if (auto st = Impl::sealInPlace(lease->ctx, out.data(), plaintext.size()); !st) {
    Wipe(out);
    return Fail(st.error());
  }
  return out;
}

Result<Bytes> Cipher::DecryptBytes(ByteView sealed) const {
  if (sealed.size() < kOverhead) return Fail(ErrCiphertextTooShort());
  auto s = impl_->getScratch();
  if (!s) return Fail(s.error());
  ScratchLease lease(*impl_, *s);
  Bytes out(sealed.size() - kOverhead);
  if (auto st = Impl::openInto(lease->ctx, out.data(), sealed.data(), sealed.size()); !st) return Fail(st.error());
  return out;
}

// --- timed ---

namespace {

// Writes "<seconds> <payload>" to dst (which holds timedLen bytes).
void writeTimedPlaintext(uint8_t* dst, const char* secs, size_t secsLen, ByteView payload) {
  std::memcpy(dst, secs, secsLen);
  dst[secsLen] = ' ';
  if (!payload.empty()) std::memcpy(dst + secsLen + 1, payload.data(), payload.size());
}

int64_t roundedUnixSeconds(WallClock::time_point now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int128 shifted = int128(ns) + kNanosPerSecond / 2;
  int128 q = shifted / kNanosPerSecond;
  if (shifted % kNanosPerSecond < 0) --q;  // floor, so halves round up for negative times too
  return static_cast<int64_t>(q);
}

ByteView asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// Seals the timed plaintext of payload and hands the sealed bytes to emit.
template <typename Emit>
static auto encryptTimedBytes(Cipher::Impl& impl, const NowFunc& now, ByteView payload, Emit emit)
    -> Result<decltype(emit(ByteView{}))> {
  auto s = impl.getScratch();
  if (!s) return Fail(s.error());
  ScratchLease lease(impl, *s);

  char secs[24];
  auto [end, ec] = std::to_chars(secs, secs + sizeof secs, roundedUnixSeconds(now()));
  size_t secsLen = static_cast<size_t>(end - secs);
  size_t plainLen = secsLen + 1 + payload.size();

  if (plainLen + kOverhead <= kScratchSize) {
    std::array<uint8_t, kScratchSize> buf;
    writeTimedPlaintext(buf.data() + kNonceSize, secs, secsLen, payload);
    auto st = Cipher::Impl::sealInPlace(lease->ctx, buf.data(), plainLen);
    if (!st) {
      Wipe(buf);
      return Fail(st.error());
    }
    // Sealed in place: what is left in buf is nonce, ciphertext and tag.
    return emit(ByteView(buf.data(), plainLen + kOverhead));
  }
  Bytes big(plainLen + kOverhead);
  writeTimedPlaintext(big.data() + kNonceSize, secs, secsLen, payload);
  if (auto st = Cipher::Impl::sealInPlace(lease->ctx, big.data(), plainLen); !st) {
    Wipe(big);
    return Fail(st.error());
  }
  return emit(ByteView(big));
}

Result<std::string> Cipher::EncryptStringWithTime(ByteView payload) const {
  return encryptTimedBytes(*impl_, now_, payload, [](ByteView sealed) { return encodeRawURLBase64String(sealed); });
}

Result<std::string> Cipher::EncryptStringWithTime(std::string_view payload) const {
  return EncryptStringWithTime(asBytes(payload));
}

Result<Bytes> Cipher::EncryptBytesWithTime(ByteView payload) const {
  return encryptTimedBytes(*impl_, now_, payload, [](ByteView sealed) {
    Bytes out(encodedLen(sealed.size()));
    platform::text::Base64EncodeTo(reinterpret_cast<char*>(out.data()), sealed.data(), sealed.size());
    return out;
  });
}

Result<Bytes> Cipher::EncryptBytesWithTime(std::string_view payload) const {
  return EncryptBytesWithTime(asBytes(payload));
}

namespace {

// Opens the decoded sealed bytes in place, splits off the issue time and checks
// the age; the result locates the payload inside buf.
Result<Span> decryptTimedPayload(EVP_CIPHER_CTX* ctx, uint8_t* buf, size_t n, WallClock::time_point now,
                                 Duration maxAge) {
  if (n < kOverhead) return Fail(ErrCiphertextTooShort());
  uint8_t* plain = buf + kNonceSize;
  if (auto st = Cipher::Impl::openInto(ctx, plain, buf, n); !st) return Fail(st.error());
  size_t plainLen = n - kOverhead;

  // extractIssued
  auto* space = static_cast<uint8_t*>(std::memchr(plain, ' ', plainLen));
  if (space == nullptr) return Fail(ErrNoTimestamp());
  auto issued = parseInt64(std::string_view(reinterpret_cast<const char*>(plain), static_cast<size_t>(space - plain)));
  if (!issued) return Fail("parse issued timestamp: {}", issued.error());

  // validateIssued: valid exactly when -5s < age < maxAge.
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Duration age(saturate(int128(nowNs) - int128(*issued) * kNanosPerSecond));
  if (age >= maxAge) {
    return Fail("{}: expired after {}, issued at: {}", ErrInvalidData(), platform::text::FormatDuration(maxAge),
                platform::text::FormatDuration(age));
  }
  if (age <= -kFutureSkew) {
    return Fail("{}: issued in future, issued at: {}", ErrInvalidData(), platform::text::FormatDuration(age));
  }
  size_t off = static_cast<size_t>(space - buf) + 1;
  return Span{off, plainLen - (off - kNonceSize)};
}

Error base64Error(std::string_view token, const Error& cause) {
  return Errorf("base64 decode {}: {}", platform::text::Quote(token), cause);
}

}  // namespace

namespace {

// Decodes a timed token into buf and opens it there; the result locates the
// payload inside buf. buf is wiped when opening fails.
Result<Span> openTimedToken(Cipher::Impl& impl, std::string_view token, Bytes& buf, WallClock::time_point now,
                            Duration maxAge) {
  if (auto st = checkTokenSize(token.size()); !st) return Fail(st.error());
  buf.resize(decodedLen(token.size()));
  auto n = decodeRawURLBase64(buf.data(), token);
  if (!n) return Fail(base64Error(token, n.error()));
  auto s = impl.getScratch();
  if (!s) return Fail(s.error());
  ScratchLease lease(impl, *s);
  auto span = decryptTimedPayload(lease->ctx, buf.data(), *n, now, maxAge);
  if (!span) Wipe(buf);
  return span;
}

}  // namespace

Result<std::string> Cipher::DecryptStringWithTime(std::string_view token) const {
  Bytes buf;
  auto span = openTimedToken(*impl_, token, buf, now_(), maxAge_);
  if (!span) return Fail(span.error());
  std::string out(reinterpret_cast<const char*>(buf.data()) + span->offset, span->length);
  Wipe(buf);
  return out;
}

Result<Bytes> Cipher::DecryptBytesWithTime(ByteView token) const {
  Bytes buf;
  auto span = openTimedToken(*impl_, std::string_view(reinterpret_cast<const char*>(token.data()), token.size()), buf,
                             now_(), maxAge_);
  if (!span) return Fail(span.error());
  // Move the payload to the front and drop the rest (timestamp, tag).
  std::memmove(buf.data(), buf.data() + span->offset, span->length);
  Wipe(std::span(buf).subspan(span->length));
  buf.resize(span->length);
  return buf;
}

IntoResult Cipher::DecryptStringWithTimeInPlace(std::span<uint8_t> buf, std::string_view token) const {
  if (auto st = checkTokenSize(token.size()); !st) return {0, 0, st.error()};
  size_t need = decodedLen(token.size());
  if (buf.size() < need) return {need, 0, ErrShortBuffer()};
  auto n = decodeRawURLBase64(buf.data(), token);
  if (!n) return {0, 0, base64Error(token, n.error())};
  auto s = impl_->getScratch();
  if (!s) return {0, 0, s.error()};
  ScratchLease lease(*impl_, *s);
  // Before the payload lie the nonce and the issue time, after it the tag. A
  // token refused after opening (its age, its time stamp) leaves no plaintext.
  auto span = decryptTimedPayload(lease->ctx, buf.data(), *n, now_(), maxAge_);
  if (!span) {
    Wipe(buf.first(*n));
    return {0, 0, span.error()};
  }
  return {span->length, span->offset, std::nullopt};
}

IntoResult Cipher::DecryptStringWithTimeInto(std::span<uint8_t> dst, std::string_view token) const {
  IntoResult r = DecryptStringWithTimeInPlace(dst, token);
  if (r.err) return r;
  // Move the payload to the front and wipe what stays of it behind.
  std::memmove(dst.data(), dst.data() + r.offset, r.n);
  Wipe(dst.subspan(r.n, r.offset));
  r.offset = 0;
  return r;
}

}  // namespace lantora::crypto
