/*
 * Builds and checks RSA, EC and Ed25519 keys with OpenSSL, and signs and verifies compact JWS with
 * them. JWK text passes through parseObject and parseJWKObject to one builder per key type; kindOf
 * then reads type and curve back from the built key, and PublicKey and PrivateKey hold both beside
 * a shared EVP_PKEY. The kAlgInfo table ties an algorithm to its family, digest, curve and
 * signature size, and kindFits uses it to decide whether a key may serve. JWS::Parse only splits,
 * decodes and screens a token: its contents prove nothing until Verify or VerifyWithKeySet
 * succeeds, and both of those end in VerifyBytes.
 */
#include "internal/platform/jose/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/text/base64.h"

namespace lantora::platform::jose {

namespace json = boost::json;

// Each sentinel is a function-local static, built on first use and thread-safe, so initialisers of
// other statics may call it without depending on link order. The functions below put their own
// details in front of a sentinel and keep it as the last part of the message.
const Error& ErrMalformed() {
  static const Error err = Error::New("malformed JOSE object");
  return err;
}
const Error& ErrUnsupportedAlgorithm() {
  static const Error err = Error::New("unsupported signature algorithm");
  return err;
}
const Error& ErrUnsupportedKey() {
  static const Error err = Error::New("unsupported key");
  return err;
}
const Error& ErrKeyMismatch() {
  static const Error err = Error::New("key does not fit the algorithm");
  return err;
}
const Error& ErrInvalidSignature() {
  static const Error err = Error::New("invalid signature");
  return err;
}
const Error& ErrNoMatchingKey() {
  static const Error err = Error::New("no matching key");
  return err;
}
const Error& ErrAmbiguousKey() {
  static const Error err = Error::New("more than one key matches");
  return err;
}
const Error& ErrTooLarge() {
  static const Error err = Error::New("input too large");
  return err;
}

namespace {

// Both bounds are applied twice: rsaFromJWK compares a byte count before any OpenSSL call, and
// kindOf compares the exact bit length of the finished key. Generate makes 2048-bit keys, so
// raising this minimum alone would make its RSA keys fail in kindOf.
constexpr int kMinRSABits = 2048;
// Keys beyond this cost too much to verify for a token from outside.
constexpr int kMaxRSABits = 16384;

// The deleters below let unique_ptr own OpenSSL objects. unique_ptr skips its deleter for a null
// pointer, so the code can wrap a result first and test it afterwards.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Wipes the number before freeing it, because some of these hold private key values such as d and
// the CRT members.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
// Frees r and s together with the signature object, which is why rawToDER gives up its own
// pointers once they have been handed over.
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// Turns sole ownership into shared ownership, so that copies of a key with another kid or alg, and
// the public view of a private key, use one EVP_PKEY. The deleter must be given again, since the
// shared_ptr does not take it from the released pointer.
std::shared_ptr<EVP_PKEY> sharePkey(PkeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), PkeyFree{}); }

// OpenSSL keeps failures on a per-thread queue; a refused input must not
// leave entries behind for unrelated code to find.
std::unexpected<Error> openSSLFail(const Error& sentinel, std::string_view what) {
  // Empties the whole queue of this thread, so the OpenSSL reason is lost; what is the only
  // description of the failed step that reaches the caller.
  ERR_clear_error();
  return std::unexpected(Errorf("{}: {}", what, sentinel));
}

// RSA and PSS take the same keys and differ only in the padding, which setPSS switches; kindFits
// therefore treats them alike.
enum class Family { RSA, PSS, EC, EdDSA };

struct AlgInfo {
  Algorithm alg;
  std::string_view name;
  Family family;
  int hashBits;  // 0 for EdDSA
  std::string_view curve;
  // Half the length of a raw signature: rawToDER wants exactly twice this many bytes, so 64 for
  // ES256 and 132 for ES512.
  size_t coordSize;  // EC field size in bytes
};

// The row order matters, because info() uses the Algorithm value as the index. The curve names
// must match jwkName in kCurves: kindFits compares them with a key's curve, and Generate looks
// them up without a null check.
constexpr std::array<AlgInfo, 10> kAlgInfo = {{
    {Algorithm::RS256, "RS256", Family::RSA, 256, "", 0},
    {Algorithm::RS384, "RS384", Family::RSA, 384, "", 0},
    {Algorithm::RS512, "RS512", Family::RSA, 512, "", 0},
    {Algorithm::PS256, "PS256", Family::PSS, 256, "", 0},
    {Algorithm::PS384, "PS384", Family::PSS, 384, "", 0},
    {Algorithm::PS512, "PS512", Family::PSS, 512, "", 0},
    {Algorithm::ES256, "ES256", Family::EC, 256, "P-256", 32},
    {Algorithm::ES384, "ES384", Family::EC, 384, "P-384", 48},
    {Algorithm::ES512, "ES512", Family::EC, 512, "P-521", 66},
    {Algorithm::EdDSA, "EdDSA", Family::EdDSA, 0, "Ed25519", 0},
}};

// Works only while the enumerators count from zero in the order of the rows above; the index is
// not checked. An algorithm added to the enum needs its row at the same position.
const AlgInfo& info(Algorithm alg) { return kAlgInfo[static_cast<size_t>(alg)]; }

// Ed25519 hashes internally, and OpenSSL wants a null digest for it; its hashBits of 0 leads to
// the default branch.
const EVP_MD* digestOf(const AlgInfo& ai) {
  switch (ai.hashBits) {
    case 256:
      return EVP_sha256();
    case 384:
      return EVP_sha384();
    case 512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

struct CurveInfo {
  std::string_view jwkName;
  std::string_view opensslName;
  // Bytes that hold one coordinate, rounded up: 521 bits need 66 bytes, since 65 bytes hold only
  // 520.
  size_t coordSize;
};
// The names are string literals and so end in a NUL. ecFromJWK and Generate rely on that when they
// pass data() to OpenSSL as a C string.
constexpr std::array<CurveInfo, 3> kCurves = {{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
}};

const CurveInfo* curveByJWK(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.jwkName == name) return &c;
  }
  return nullptr;
}

const CurveInfo* curveByOpenSSL(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.opensslName == name) return &c;
  }
  // OpenSSL also answers with the NIST names for some keys.
  return curveByJWK(name);
}

// Type and curve of an OpenSSL key, when it is one of ours.
struct KeyKind {
  KeyType type;
  // The JWK name of the curve, whatever name OpenSSL used; empty for RSA.
  std::string curve;
};

// The one gate for keys from every source: JWK, PEM and Generate all pass through it. It asks the
// finished key and not the input, so what it reports is what OpenSSL will really use.
Result<KeyKind> kindOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(pkey);
      if (bits < kMinRSABits || bits > kMaxRSABits) {
        return Fail("RSA key of {} bits: {}", bits, ErrUnsupportedKey());
      }
      return KeyKind{KeyType::RSA, ""};
    }
    case EVP_PKEY_EC: {
      char name[64] = {};
      size_t len = 0;
      // On success len excludes the closing NUL, so the view built from it below is exactly the
      // name. A curve given by explicit parameters may have no group name and is refused here.
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
        return openSSLFail(ErrUnsupportedKey(), "EC key without a named curve");
      }
      const CurveInfo* c = curveByOpenSSL(std::string_view(name, len));
      if (c == nullptr) return Fail("EC curve {}: {}", std::string_view(name, len), ErrUnsupportedKey());
      return KeyKind{KeyType::EC, std::string(c->jwkName)};
    }
    case EVP_PKEY_ED25519:
      return KeyKind{KeyType::OKP, "Ed25519"};
    default:
      return Fail("key type {}: {}", EVP_PKEY_get_base_id(pkey), ErrUnsupportedKey());
  }
}

// Decides by type and curve only; a key's own alg is a further limit that PublicKey::Fits adds. An
// EC key serves a single algorithm, so a P-384 key fits ES384 and not ES256, while an RSA key fits
// all six RS and PS algorithms.
bool kindFits(KeyType type, std::string_view curve, Algorithm alg) {
  const AlgInfo& ai = info(alg);
  switch (ai.family) {
    case Family::RSA:
    case Family::PSS:
      return type == KeyType::RSA;
    case Family::EC:
      return type == KeyType::EC && curve == ai.curve;
    case Family::EdDSA:
      return type == KeyType::OKP && curve == ai.curve;
  }
  return false;
}

std::string_view ktyName(KeyType t) {
  switch (t) {
    case KeyType::RSA:
      return "RSA";
    case KeyType::EC:
      return "EC";
    case KeyType::OKP:
      return "OKP";
  }
  return "";
}

// Writes bn big-endian with zeros on the left up to pad bytes. A P-256 coordinate that happens to
// need only 31 bytes comes out as 32, the first of them zero. The buffer is never shorter than the
// number, so nothing is cut; with pad 0 the value zero gives an empty string.
std::string bnBytes(const BIGNUM* bn, size_t pad) {
  size_t n = static_cast<size_t>(BN_num_bytes(bn));
  std::string out(std::max(n, pad), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

// Reads one number out of a key. The failure result is an empty string and not an error, so
// callers cannot tell it from the value zero without padding.
std::string bnParam(EVP_PKEY* pkey, const char* name, size_t pad = 0) {
  BIGNUM* raw = nullptr;
  // With raw null, OpenSSL allocates the BIGNUM and the caller has to free it, hence the BnPtr
  // below.
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ERR_clear_error();
    return {};
  }
  BnPtr bn(raw);
  return bnBytes(bn.get(), pad);
}

// The public members of a key, base64url, in RFC 7638 order of their names.
struct PublicMembers {
  std::string n, e;  // RSA
  std::string crv;   // EC, OKP
  std::string x, y;  // EC (x, y), OKP (x)
};

// Fills just the members that belong to the type; ToJWK and Thumbprint both build on it. No
// private value is read, so it can be used on an EVP_PKEY that also holds a private half.
PublicMembers publicMembers(EVP_PKEY* pkey, KeyType type, std::string_view curve) {
  PublicMembers m;
  switch (type) {
    case KeyType::RSA:
      m.n = Base64URLEncode(bnParam(pkey, OSSL_PKEY_PARAM_RSA_N));
      m.e = Base64URLEncode(bnParam(pkey, OSSL_PKEY_PARAM_RSA_E));
      break;
    case KeyType::EC: {
      const CurveInfo* c = curveByJWK(curve);
      // EC coordinates need their full width, leading zeros included, or the same key would yield
      // different JWK text and another thumbprint. RSA numbers above are written without padding.
      size_t size = c ? c->coordSize : 0;
      m.crv = std::string(curve);
      m.x = Base64URLEncode(bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X, size));
      m.y = Base64URLEncode(bnParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, size));
      break;
    }
    case KeyType::OKP: {
      unsigned char raw[64];
      // An in-out argument: it goes in as the buffer size and comes back as the key length, 32 for
      // Ed25519.
      size_t len = sizeof raw;
      m.crv = std::string(curve);
      if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) == 1) {
        m.x = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), len));
      } else {
        ERR_clear_error();
      }
      break;
    }
  }
  return m;
}

// --- JSON member access -------------------------------------------------

// A string member; absent gives nullopt, a non-string fails.
Result<std::optional<std::string_view>> optString(const json::object& obj, std::string_view name) {
  // The returned view points into obj and is valid only while obj lives unchanged; callers that
  // keep the value copy it into a std::string.
  const json::value* v = obj.if_contains(name);
  if (v == nullptr) return std::optional<std::string_view>();
  if (!v->is_string()) return Fail("member {} is not a string: {}", name, ErrMalformed());
  const json::string& s = v->get_string();
  return std::optional<std::string_view>(std::string_view(s.data(), s.size()));
}

// Fetches a base64url member as bytes. Absent, non-string, undecodable and empty values all fail,
// so the builders need to check only lengths and values.
Result<std::string> requiredBytes(const json::object& obj, std::string_view name) {
  auto s = optString(obj, name);
  if (!s) return Fail(s.error());
  if (!*s) return Fail("member {} missing: {}", name, ErrMalformed());
  auto bytes = Base64URLDecode(**s);
  if (!bytes) return Fail("member {}: {}", name, bytes.error());
  if (bytes->empty()) return Fail("member {} is empty: {}", name, ErrMalformed());
  return bytes;
}

// Reads the bytes as an unsigned big-endian number, so leading zero bytes vanish and no value is
// negative.
Result<BnPtr> requiredBN(const json::object& obj, std::string_view name) {
  auto bytes = requiredBytes(obj, name);
  if (!bytes) return Fail(bytes.error());
  BIGNUM* bn =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr);
  if (bn == nullptr) return openSSLFail(ErrMalformed(), fmt::format("member {}", name));
  return BnPtr(bn);
}

// The name in what only serves the message. JSON of another kind, such as an array or a string, is
// refused as well, and a member that occurs twice keeps its last value, as Boost.JSON does.
Result<json::object> parseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail("{} is not JSON ({}): {}", what, ec.message(), ErrMalformed());
  if (!v.is_object()) return Fail("{} is not a JSON object: {}", what, ErrMalformed());
  return std::move(v.get_object());
}

// --- key construction from JWK members -----------------------------------

Result<PkeyPtr> fromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  // The builder holds pointers to the numbers and strings pushed into it and copies them only in
  // this call. Everything pushed must therefore outlive fromData, which is why the callers keep
  // their BIGNUMs and buffers in locals.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // The checks run in this order so that a null params or ctx is never passed on.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return openSSLFail(ErrMalformed(), fmt::format("{} key material refused", type));
  }
  return PkeyPtr(raw);
}

// For a private key the pairwise check confirms that the public point belongs to the private
// number; for a public key the point itself is validated.
Status checkKey(EVP_PKEY* pkey, bool isPrivate) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return openSSLFail(ErrMalformed(), "key check");
  int ok = isPrivate ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
  if (ok != 1) return openSSLFail(ErrMalformed(), "key check failed");
  return {};
}

// The odd primes below 752, of which no RSA modulus is a multiple.
constexpr size_t kSmallPrimeCount = 132;
// Computed at compile time by trial division with odd d up to the square root of p. For 9, d = 3
// divides and it is dropped; for 11, 3 leaves a remainder of 2 and 5 * 5 is already larger than
// 11, so it is kept.
constexpr auto kSmallPrimes = [] {
  std::array<unsigned, kSmallPrimeCount> primes{};
  size_t count = 0;
  for (unsigned p = 3; count < primes.size(); p += 2) {
    bool prime = true;
    for (unsigned d = 3; d * d <= p && prime; d += 2) prime = p % d != 0;
    if (prime) primes[count++] = p;
  }
  return primes;
}();
// Ties the count to the bound: with another kSmallPrimeCount the last prime changes and the build
// stops.
static_assert(kSmallPrimes.back() == 751);

// OpenSSL's check of an RSA public key ends in Miller-Rabin rounds with random
// bases whose verdict on a modulus that is not the product of two primes as
// key generation makes them changes from one process to the next. A public
// key need not be more than well-formed to verify with (the set it comes from
// is what is trusted), so the check here gives one answer: an odd modulus
// without small factors that is not prime (whose private key anyone could
// work out), an odd exponent above 1. A prime always passes Miller-Rabin, and
// a composite fails it with certainty but for 2^-128.
Status checkRSAPublic(EVP_PKEY* pkey) {
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &rawN) == 1 &&
             EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
  // Both numbers get an owner before got is tested, so the modulus is freed even when reading the
  // exponent failed.
  BnPtr n(rawN), e(rawE);
  if (!got) return openSSLFail(ErrMalformed(), "RSA key check");
  if (!BN_is_odd(n.get())) return Fail("RSA modulus is even: {}", ErrMalformed());
  // One word division per prime is far cheaper than the primality test below, so most malformed
  // moduli end here.
  for (unsigned p : kSmallPrimes) {
    if (BN_mod_word(n.get(), p) == 0) return Fail("RSA modulus is a multiple of {}: {}", p, ErrMalformed());
  }
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()))
    return Fail("RSA exponent must be odd and above 1: {}", ErrMalformed());
  BnCtxPtr ctx(BN_CTX_new());
  // BN_check_prime gives 1 for a prime, 0 for a composite and -1 on failure. Only 0 is good here:
  // a failed test refuses the key like a prime does, with the other message.
  int prime = ctx ? BN_check_prime(n.get(), ctx.get(), nullptr) : -1;
  if (prime != 0) return openSSLFail(ErrMalformed(), prime == 1 ? "RSA modulus is prime" : "RSA key check");
  return {};
}

// Checks the sizes of n and e first, then pushes the numbers, builds the key and applies
// checkRSAPublic to the result. Private members are looked at only when withPrivate is set.
Result<PkeyPtr> rsaFromJWK(const json::object& jwk, bool withPrivate) {
  BldPtr bld(OSSL_PARAM_BLD_new());
  // Holds the pushed numbers until fromData has read them, since the builder keeps only their
  // addresses. Moving a BnPtr into the vector leaves the BIGNUM itself where it is.
  std::vector<BnPtr> keep;
  auto push = [&](std::string_view member, const char* param) -> Status {
    auto bn = requiredBN(jwk, member);
    if (!bn) return Fail(bn.error());
    if (OSSL_PARAM_BLD_push_BN(bld.get(), param, bn->get()) != 1) return openSSLFail(ErrMalformed(), "RSA parameter");
    keep.push_back(std::move(*bn));
    return {};
  };
  // Sizes are checked before OpenSSL sees the numbers, so a huge key costs
  // nothing. Leading zero bytes (which RFC 7518 forbids but some publishers
  // send) do not count.
  auto n = requiredBytes(jwk, "n");
  if (!n) return Fail(n.error());
  // Counts whole bytes after the leading zeros. With 257 bytes and one zero in front, 256 remain
  // and give 2048. If all bytes are zero, find_first_not_of returns npos, min turns that into the
  // size, and 0 bits are refused. The count rounds up, so a 2041-bit modulus also gives 2048 here;
  // kindOf refuses it later by its exact length.
  size_t nBits = (n->size() - std::min(n->find_first_not_of('\0'), n->size())) * 8;
  if (nBits < kMinRSABits || nBits > kMaxRSABits) return Fail("RSA key of {} bits: {}", nBits, ErrUnsupportedKey());
  // A public exponent beyond 64 bits only makes verification slow.
  auto e = requiredBytes(jwk, "e");
  if (!e) return Fail(e.error());
  // The usual exponent 65537 takes three bytes, 01 00 01, and passes easily; the limit is 8 bytes
  // after the leading zeros.
  if (e->size() - std::min(e->find_first_not_of('\0'), e->size()) > 8)
    return Fail("RSA exponent too large: {}", ErrUnsupportedKey());
  if (auto s = push("n", OSSL_PKEY_PARAM_RSA_N); !s) return Fail(s.error());
  if (auto s = push("e", OSSL_PKEY_PARAM_RSA_E); !s) return Fail(s.error());
  int selection = EVP_PKEY_PUBLIC_KEY;
  if (withPrivate) {
    if (auto s = push("d", OSSL_PKEY_PARAM_RSA_D); !s) return Fail(s.error());
    static constexpr std::array<std::pair<std::string_view, const char*>, 5> kCRT = {{
        {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    }};
    size_t present = 0;
    for (const auto& [member, _] : kCRT) present += jwk.contains(member) ? 1 : 0;
    // The CRT members come as a complete set of five or not at all. With none, the key is built
    // from n, e and d alone.
    if (present != 0 && present != kCRT.size())
      return Fail("RSA private key with partial CRT members: {}", ErrMalformed());
    for (const auto& [member, param] : kCRT) {
      if (present == 0) break;
      if (auto s = push(member, param); !s) return Fail(s.error());
    }
    selection = EVP_PKEY_KEYPAIR;
  }
  auto pkey = fromData("RSA", selection, bld.get());
  if (!pkey) return pkey;
  if (auto s = checkRSAPublic(pkey->get()); !s) return Fail(s.error());
  return pkey;
}

Result<PkeyPtr> ecFromJWK(const json::object& jwk, const CurveInfo& curve, bool withPrivate) {
  auto x = requiredBytes(jwk, "x");
  if (!x) return Fail(x.error());
  auto y = requiredBytes(jwk, "y");
  if (!y) return Fail(y.error());
  // The length must be exact, with no allowance for dropped or extra zeros. The point assembled
  // below has no separator between x and y, so a short x would shift the boundary.
  if (x->size() != curve.coordSize || y->size() != curve.coordSize) {
    return Fail("EC coordinates must be {} bytes: {}", curve.coordSize, ErrMalformed());
  }
  // The uncompressed point format: the byte 04, then x, then y; for P-256 that is 1 + 32 + 32 = 65
  // bytes. It has to stay alive until fromData, because the builder refers to it.
  std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  // Declared outside the block below so that the private number still exists when fromData reads
  // it.
  BnPtr d;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.opensslName.data(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return openSSLFail(ErrMalformed(), "EC parameter");
  }
  if (withPrivate) {
    auto bytes = requiredBytes(jwk, "d");
    if (!bytes) return Fail(bytes.error());
    if (bytes->size() != curve.coordSize)
      return Fail("EC private key must be {} bytes: {}", curve.coordSize, ErrMalformed());
    d.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr));
    // The decoded copy is no longer needed once the BIGNUM exists, so it is wiped before any
    // return; the BIGNUM is wiped by its deleter.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
      return openSSLFail(ErrMalformed(), "EC private key");
    }
  }
  auto pkey = fromData("EC", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!pkey) return pkey;
  // A point off the curve would make verification meaningless.
  if (auto s = checkKey(pkey->get(), withPrivate); !s) return Fail(s.error());
  return pkey;
}

// Ed25519 keys are handed over as raw bytes, with no parameter builder. A private key is made from
// d alone, and x serves only as a cross-check.
Result<PkeyPtr> okpFromJWK(const json::object& jwk, bool withPrivate) {
  auto x = requiredBytes(jwk, "x");
  if (!x) return Fail(x.error());
  if (x->size() != 32) return Fail("Ed25519 public key must be 32 bytes: {}", ErrMalformed());
  EVP_PKEY* raw = nullptr;
  if (withPrivate) {
    auto d = requiredBytes(jwk, "d");
    if (!d) return Fail(d.error());
    if (d->size() != 32) return Fail("Ed25519 private key must be 32 bytes: {}", ErrMalformed());
    raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d->data()),
                                       d->size());
    // Wiped before the null check, so the secret bytes go on the failing path too.
    OPENSSL_cleanse(d->data(), d->size());
    if (raw == nullptr) return openSSLFail(ErrMalformed(), "Ed25519 private key");
    PkeyPtr pkey(raw);
    unsigned char pub[32];
    size_t len = sizeof pub;
    // The public key that OpenSSL derives from d must equal the x of the JWK. Otherwise the key
    // would sign under a public half other than the one the document states.
    if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != 32 || CRYPTO_memcmp(pub, x->data(), 32) != 0) {
      return openSSLFail(ErrMalformed(), "Ed25519 public key does not belong to the private key");
    }
    return pkey;
  }
  raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()),
                                    x->size());
  if (raw == nullptr) return openSSLFail(ErrMalformed(), "Ed25519 public key");
  return PkeyPtr(raw);
}

// What parseJWKObject found: the key, its verified kind and the optional metadata. An empty kid or
// use stands for an absent member.
struct ParsedJWK {
  PkeyPtr pkey;
  KeyKind kind;
  std::string kid, use;
  std::optional<Algorithm> alg;
};

// Reads the metadata before the key material, so a key meant for another purpose is refused before
// any costly number work. Members of the wrong JSON type are malformed; well-formed but foreign
// keys give ErrUnsupportedKey.
Result<ParsedJWK> parseJWKObject(const json::object& jwk, bool withPrivate) {
  auto kty = optString(jwk, "kty");
  if (!kty) return Fail(kty.error());
  if (!*kty) return Fail("JWK without kty: {}", ErrMalformed());
  ParsedJWK out;
  auto kid = optString(jwk, "kid");
  if (!kid) return Fail(kid.error());
  if (*kid) out.kid = std::string(**kid);
  auto use = optString(jwk, "use");
  if (!use) return Fail(use.error());
  if (*use) out.use = std::string(**use);
  auto alg = optString(jwk, "alg");
  if (!alg) return Fail(alg.error());
  if (*alg) {
    // A key bound to another algorithm (HS256, RSA-OAEP, ...) is not one of
    // our signing keys, whatever its type.
    auto a = ParseAlgorithm(**alg);
    if (!a) return Fail("JWK for algorithm {}: {}", **alg, ErrUnsupportedKey());
    out.alg = *a;
  }
  if (const json::value* ops = jwk.if_contains("key_ops")) {
    if (!ops->is_array()) return Fail("member key_ops is not an array: {}", ErrMalformed());
    std::string_view wanted = withPrivate ? "sign" : "verify";
    bool found = false;
    // Entries that are not strings are passed over, not refused. An empty array names no operation
    // and so is refused just below, whereas an absent key_ops sets no limit.
    for (const json::value& op : ops->get_array()) found = found || (op.is_string() && op.get_string() == wanted);
    if (!found) return Fail("JWK key_ops without {}: {}", wanted, ErrUnsupportedKey());
  }
  if (withPrivate && !jwk.contains("d")) return Fail("JWK has no private key: {}", ErrMalformed());

  // Starts as a failure, so a kty that none of the branches below handles falls through to the
  // common check with this message.
  Result<PkeyPtr> pkey = Fail("JWK kty {}: {}", **kty, ErrUnsupportedKey());
  if (**kty == "RSA") {
    pkey = rsaFromJWK(jwk, withPrivate);
  } else if (**kty == "EC" || **kty == "OKP") {
    auto crv = optString(jwk, "crv");
    if (!crv) return Fail(crv.error());
    if (!*crv) return Fail("JWK without crv: {}", ErrMalformed());
    if (**kty == "EC") {
      const CurveInfo* c = curveByJWK(**crv);
      if (c == nullptr) return Fail("JWK curve {}: {}", **crv, ErrUnsupportedKey());
      pkey = ecFromJWK(jwk, *c, withPrivate);
    } else {
      if (**crv != "Ed25519") return Fail("JWK curve {}: {}", **crv, ErrUnsupportedKey());
      pkey = okpFromJWK(jwk, withPrivate);
    }
  }
  if (!pkey) return Fail(pkey.error());
  auto kind = kindOf(pkey->get());
  if (!kind) return Fail(kind.error());
  // Catches a JWK that contradicts itself, for example alg ES256 on a P-384 key. Without alg the
  // key stays open to every algorithm of its kind.
  if (out.alg && !kindFits(kind->type, kind->curve, *out.alg)) {
    return Fail("JWK alg {} does not fit its key: {}", AlgorithmName(*out.alg), ErrUnsupportedKey());
  }
  out.pkey = std::move(*pkey);
  out.kind = std::move(*kind);
  return out;
}

// --- raw signatures -------------------------------------------------------

Status setPSS(EVP_PKEY_CTX* pctx, const AlgInfo& ai) {
  if (ai.family != Family::PSS) return {};
  // RFC 7518 section 3.5: MGF1 with the same hash and a salt as long as it.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digestOf(ai)) != 1) {
    return openSSLFail(ErrInvalidSignature(), "PSS parameters");
  }
  return {};
}

// ECDSA signatures travel as r||s, each the curve's size; OpenSSL speaks DER.
Result<std::string> rawToDER(std::string_view sig, size_t coord) {
  // For ES256 this means 64 bytes, r in the first 32 and s in the last 32. A signature already in
  // DER fails here unless it happens to have that very length.
  if (sig.size() != 2 * coord)
    return Fail("EC signature of {} bytes, want {}: {}", sig.size(), 2 * coord, ErrInvalidSignature());
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  BnPtr r(BN_bin2bn(p, static_cast<int>(coord), nullptr));
  BnPtr s(BN_bin2bn(p + coord, static_cast<int>(coord), nullptr));
  SigPtr es(ECDSA_SIG_new());
  // set0 takes over r and s only when it succeeds. On failure the unique_ptrs still own them, so
  // the release calls must stay after this check.
  if (!r || !s || !es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1)
    return openSSLFail(ErrInvalidSignature(), "EC signature");
  (void)r.release();  // owned by es now
  (void)s.release();
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which has to go back through OPENSSL_free.
  int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) return openSSLFail(ErrInvalidSignature(), "EC signature");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The reverse of rawToDER, used on signatures just made by OpenSSL. An r of 31 bytes under P-256
// gets one zero in front, so the result is always 64 bytes there.
Result<std::string> derToRaw(std::string_view der, size_t coord) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!es) return openSSLFail(ErrInvalidSignature(), "EC signature from OpenSSL");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from es and must not be freed or used after it.
  ECDSA_SIG_get0(es.get(), &r, &s);
  return bnBytes(r, coord) + bnBytes(s, coord);
}

}  // namespace

// --- algorithms and base64url ----------------------------------------------

std::string_view AlgorithmName(Algorithm alg) { return info(alg).name; }

// The comparison is exact and case-sensitive. Names outside the table, such as none or HS256, fail
// here, so they reach neither a key nor a token header.
Result<Algorithm> ParseAlgorithm(std::string_view name) {
  for (const AlgInfo& ai : kAlgInfo) {
    if (ai.name == name) return ai.alg;
  }
  return Fail("algorithm \"{}\": {}", name, ErrUnsupportedAlgorithm());
}

std::string Base64URLEncode(std::string_view bytes) { return text::Base64Encode(bytes); }

Result<std::string> Base64URLDecode(std::string_view encoded) {
  // Strict: every byte string has one encoding.
  auto out = text::Base64URLDecode(encoded, text::Base64Check::Strict);
  if (!out) return Fail("base64url: {}: {}", out.error(), ErrMalformed());
  return out;
}

// --- PublicKey --------------------------------------------------------------

struct PublicKey::Impl {
  std::shared_ptr<EVP_PKEY> pkey;
  KeyType type = KeyType::RSA;
  std::string curve;
  std::string kid;
  std::optional<Algorithm> alg;
  std::string use;
};

KeyType PublicKey::Type() const { return impl_->type; }
std::string_view PublicKey::Curve() const { return impl_->curve; }
const std::string& PublicKey::KeyID() const { return impl_->kid; }
std::optional<Algorithm> PublicKey::Alg() const { return impl_->alg; }
const std::string& PublicKey::Use() const { return impl_->use; }
evp_pkey_st* PublicKey::Native() const { return impl_->pkey.get(); }

// A key bound to one algorithm fits that one only, and even then its type and curve must agree. A
// key given an alg foreign to its type therefore fits nothing.
bool PublicKey::Fits(Algorithm alg) const {
  if (impl_->alg && *impl_->alg != alg) return false;
  return kindFits(impl_->type, impl_->curve, alg);
}

// Writes public members only, even when the EVP_PKEY holds a private half, and leaves out kid, alg
// and use when they are unset.
boost::json::object PublicKey::ToJWK() const {
  PublicMembers m = publicMembers(impl_->pkey.get(), impl_->type, impl_->curve);
  json::object out;
  out["kty"] = ktyName(impl_->type);
  if (impl_->type == KeyType::RSA) {
    out["n"] = m.n;
    out["e"] = m.e;
  } else {
    out["crv"] = m.crv;
    out["x"] = m.x;
    if (impl_->type == KeyType::EC) out["y"] = m.y;
  }
  if (!impl_->kid.empty()) out["kid"] = impl_->kid;
  if (impl_->alg) out["alg"] = AlgorithmName(*impl_->alg);
  if (!impl_->use.empty()) out["use"] = impl_->use;
  return out;
}

// Covers the key material alone: copies that differ only in kid, alg or use have the same
// thumbprint.
std::string PublicKey::Thumbprint() const {
  PublicMembers m = publicMembers(impl_->pkey.get(), impl_->type, impl_->curve);
  // RFC 7638: the required members only, sorted, no white space. Every value
  // is base64url or a fixed name, so none needs escaping.
  std::string text;
  switch (impl_->type) {
    case KeyType::RSA:
      // The doubled braces are fmt's escape for a single one. The member order and the absence of
      // spaces are part of the hashed bytes, so any change to this text changes every thumbprint.
      text = fmt::format(R"({{"e":"{}","kty":"RSA","n":"{}"}})", m.e, m.n);
      break;
    case KeyType::EC:
      text = fmt::format(R"({{"crv":"{}","kty":"EC","x":"{}","y":"{}"}})", m.crv, m.x, m.y);
      break;
    case KeyType::OKP:
      text = fmt::format(R"({{"crv":"{}","kty":"OKP","x":"{}"}})", m.crv, m.x);
      break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

PublicKey PublicKey::WithKeyID(std::string kid) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->kid = std::move(kid);
  return PublicKey(std::move(impl));
}

PublicKey PublicKey::WithAlg(std::optional<Algorithm> alg) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->alg = alg;
  return PublicKey(std::move(impl));
}

// A JWK that also holds a private part gives just its public key, as d is never read here. If its
// key_ops lists only sign, it is refused, because verify is wanted.
Result<PublicKey> ParseJWK(const boost::json::object& jwk) {
  auto parsed = parseJWKObject(jwk, false);
  if (!parsed) return Fail(parsed.error());
  auto impl = std::make_shared<PublicKey::Impl>();
  impl->pkey = sharePkey(std::move(parsed->pkey));
  impl->type = parsed->kind.type;
  impl->curve = std::move(parsed->kind.curve);
  impl->kid = std::move(parsed->kid);
  impl->alg = parsed->alg;
  impl->use = std::move(parsed->use);
  return PublicKey(std::move(impl));
}

Result<PublicKey> ParseJWK(std::string_view json) {
  auto obj = parseObject(json, "JWK");
  if (!obj) return Fail(obj.error());
  return ParseJWK(*obj);
}

// PEM carries no kid, alg or use, so these stay unset: the key fits every algorithm of its kind,
// and in a key set it is a candidate only for tokens without a kid.
Result<PublicKey> PublicKeyFromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openSSLFail(ErrMalformed(), "PEM");
  PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return openSSLFail(ErrMalformed(), "PEM public key");
  auto kind = kindOf(pkey.get());
  if (!kind) return Fail(kind.error());
  auto impl = std::make_shared<PublicKey::Impl>();
  impl->pkey = sharePkey(std::move(pkey));
  impl->type = kind->type;
  impl->curve = std::move(kind->curve);
  return PublicKey(std::move(impl));
}

// --- PrivateKey --------------------------------------------------------------

struct PrivateKey::Impl {
  std::shared_ptr<EVP_PKEY> pkey;
  KeyType type = KeyType::RSA;
  std::string curve;
};

namespace {
std::shared_ptr<PrivateKey::Impl> privateImpl(PkeyPtr pkey, KeyKind kind) {
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->pkey = sharePkey(std::move(pkey));
  impl->type = kind.type;
  impl->curve = std::move(kind.curve);
  return impl;
}

// Refuses to prompt for (or guess) the pass phrase of an encrypted key.
int noPassword(char*, int, int, void*) { return -1; }
}  // namespace

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openSSLFail(ErrMalformed(), "PEM");
  // An encrypted key makes OpenSSL ask noPassword, which fails, so it ends in the same error as
  // damaged PEM.
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!pkey) return openSSLFail(ErrMalformed(), "PEM private key (PKCS#1 RSA or unencrypted PKCS#8)");
  auto kind = kindOf(pkey.get());
  if (!kind) return Fail(kind.error());
  return PrivateKey(privateImpl(std::move(pkey), std::move(*kind)));
}

// The alg, use and kid of the JWK are checked during parsing but not kept. The private key
// afterwards fits every algorithm of its kind; Public takes the kid and alg to publish.
Result<PrivateKey> PrivateKey::FromJWK(const boost::json::object& jwk) {
  auto parsed = parseJWKObject(jwk, true);
  if (!parsed) return Fail(parsed.error());
  return PrivateKey(privateImpl(std::move(parsed->pkey), std::move(parsed->kind)));
}

Result<PrivateKey> PrivateKey::FromJWK(std::string_view json) {
  auto obj = parseObject(json, "JWK");
  if (!obj) return Fail(obj.error());
  return FromJWK(*obj);
}

Result<PrivateKey> PrivateKey::Generate(Algorithm alg) {
  const AlgInfo& ai = info(alg);
  EVP_PKEY* raw = nullptr;
  switch (ai.family) {
    case Family::RSA:
    case Family::PSS:
      // The size must be passed as a size_t: the function is variadic and reads that type, so a
      // plain int would not be converted.
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case Family::EC:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveByJWK(ai.curve)->opensslName.data());
      break;
    case Family::EdDSA:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (raw == nullptr) return openSSLFail(ErrUnsupportedKey(), "key generation");
  PkeyPtr pkey(raw);
  auto kind = kindOf(raw);
  if (!kind) return Fail(kind.error());
  return PrivateKey(privateImpl(std::move(pkey), std::move(*kind)));
}

KeyType PrivateKey::Type() const { return impl_->type; }
std::string_view PrivateKey::Curve() const { return impl_->curve; }
evp_pkey_st* PrivateKey::Native() const { return impl_->pkey.get(); }
bool PrivateKey::Fits(Algorithm alg) const { return kindFits(impl_->type, impl_->curve, alg); }

// For EC keys the curve settles the algorithm; for RSA, which fits six, RS256 is the choice.
Algorithm PrivateKey::DefaultAlgorithm() const {
  switch (impl_->type) {
    case KeyType::RSA:
      return Algorithm::RS256;
    case KeyType::OKP:
      return Algorithm::EdDSA;
    case KeyType::EC:
      break;
  }
  if (impl_->curve == "P-384") return Algorithm::ES384;
  if (impl_->curve == "P-521") return Algorithm::ES512;
  return Algorithm::ES256;
}

// The result shares the EVP_PKEY, which therefore lives until the last of both is gone. Its
// Native() pointer still includes the private half, so code that exports a public key should write
// public members only, as ToJWK does. The alg is stored without a check against the key type.
PublicKey PrivateKey::Public(std::string kid, std::optional<Algorithm> alg) const {
  auto impl = std::make_shared<PublicKey::Impl>();
  impl->pkey = impl_->pkey;  // verification never touches the private half
  impl->type = impl_->type;
  impl->curve = impl_->curve;
  impl->kid = std::move(kid);
  impl->alg = alg;
  return PublicKey(std::move(impl));
}

std::string PrivateKey::ToPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the output is an unencrypted private key; a failure gives an empty
  // string.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// --- key sets --------------------------------------------------------------

std::vector<PublicKey> KeySet::Candidates(Algorithm alg, std::string_view kid) const {
  std::vector<PublicKey> out;
  for (const PublicKey& key : keys_) {
    if (!key.Fits(alg)) continue;
    if (!key.Use().empty() && key.Use() != "sig") continue;
    // A token without a kid leaves all fitting keys in play. A token with one never matches a key
    // that has none, because an empty KeyID differs from it.
    if (!kid.empty() && key.KeyID() != kid) continue;
    out.push_back(key);
  }
  return out;
}

// One unusable entry must not take the whole set down, so foreign, malformed and non-signature
// keys are counted in skipped_ and left out. The result can be an empty set without being an
// error.
Result<KeySet> ParseJWKSet(std::string_view json, size_t maxKeys) {
  auto obj = parseObject(json, "JWK Set");
  if (!obj) return Fail(obj.error());
  const json::value* keys = obj->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return Fail("JWK Set without a keys array: {}", ErrMalformed());
  const json::array& arr = keys->get_array();
  // Checked on the raw array, before any key is built, and skipped entries count towards the
  // limit.
  if (arr.size() > maxKeys) return Fail("JWK Set of {} keys, at most {}: {}", arr.size(), maxKeys, ErrTooLarge());
  KeySet set;
  for (const json::value& v : arr) {
    Result<PublicKey> key = v.is_object() ? ParseJWK(v.get_object()) : Fail("JWK is not an object: {}", ErrMalformed());
    if (!key || (!key->Use().empty() && key->Use() != "sig")) {
      ++set.skipped_;
      continue;
    }
    set.keys_.push_back(std::move(*key));
  }
  return set;
}

// --- JWS ---------------------------------------------------------------------

Result<JWS> JWS::Parse(std::string_view compact, const ParseOptions& options) {
  if (compact.size() > options.maxSize)
    return Fail("JWS of {} bytes, at most {}: {}", compact.size(), options.maxSize, ErrTooLarge());
  size_t dot1 = compact.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  // With no dot at all dot2 is npos too, and a third dot is refused. For "a.b.c" dot1 is 1 and
  // dot2 is 3, so the parts are "a", "b" and "c" and the signing input is "a.b".
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("JWS must have three parts: {}", ErrMalformed());
  }
  std::string_view h64 = compact.substr(0, dot1);
  std::string_view p64 = compact.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view s64 = compact.substr(dot2 + 1);
  if (h64.empty()) return Fail("JWS without header: {}", ErrMalformed());

  auto headerText = Base64URLDecode(h64);
  if (!headerText) return Fail("JWS header: {}", headerText.error());
  auto header = parseObject(*headerText, "JWS header");
  if (!header) return Fail(header.error());

  JWS out;
  auto algName = optString(*header, "alg");
  if (!algName) return Fail(algName.error());
  if (!*algName) return Fail("JWS header without alg: {}", ErrMalformed());
  auto alg = ParseAlgorithm(**algName);
  if (!alg) return Fail(alg.error());
  // An empty list means every algorithm of the table is allowed.
  if (!options.algorithms.empty() &&
      std::find(options.algorithms.begin(), options.algorithms.end(), *alg) == options.algorithms.end()) {
    return Fail("algorithm \"{}\" not allowed: {}", **algName, ErrUnsupportedAlgorithm());
  }
  out.header_.alg = *alg;
  auto kid = optString(*header, "kid");
  if (!kid) return Fail(kid.error());
  if (*kid) out.header_.kid = std::string(**kid);
  // Unlike kid, a typ that is not a string is not an error; the field stays unset and the value
  // can still be found in raw.
  if (const json::value* typ = header->if_contains("typ"); typ && typ->is_string()) {
    out.header_.typ = std::string(typ->get_string());
  }
  if (const json::value* crit = header->if_contains("crit")) {
    if (!crit->is_array() || crit->get_array().empty())
      return Fail("JWS crit must be a non-empty array: {}", ErrMalformed());
    for (const json::value& name : crit->get_array()) {
      if (!name.is_string()) return Fail("JWS crit entry is not a string: {}", ErrMalformed());
      std::string_view n(name.get_string());
      // A critical name must be known to the caller and must also be present in the header. The
      // sender marks it as something a receiver may not ignore, so an unknown one ends the parse.
      if (std::find(options.understoodCritical.begin(), options.understoodCritical.end(), n) ==
          options.understoodCritical.end()) {
        return Fail("JWS critical header \"{}\" not understood: {}", n, ErrMalformed());
      }
      if (!header->contains(n)) return Fail("JWS critical header \"{}\" missing: {}", n, ErrMalformed());
      out.header_.crit.emplace_back(n);
    }
  }
  // An unencoded payload changes what was signed; we never produce or expect one.
  if (const json::value* b64 = header->if_contains("b64"); b64 && !(b64->is_bool() && b64->get_bool())) {
    return Fail("JWS with unencoded payload: {}", ErrMalformed());
  }
  auto payload = Base64URLDecode(p64);
  if (!payload) return Fail("JWS payload: {}", payload.error());
  auto sig = Base64URLDecode(s64);
  if (!sig) return Fail("JWS signature: {}", sig.error());
  // Only the header and the signature must be non-empty; an empty payload is not refused by a
  // check of its own.
  if (sig->empty()) return Fail("JWS without signature: {}", ErrMalformed());
  // The header is moved last, because the views read from it above point into its storage.
  out.header_.raw = std::move(*header);
  out.payload_ = std::move(*payload);
  out.signature_ = std::move(*sig);
  // Keeps the received text up to the second dot. The signature covers exactly these characters,
  // and re-encoding the parsed header could change its spacing or member order.
  out.signingInput_ = std::string(compact.substr(0, dot2));
  return out;
}

Status VerifyBytes(Algorithm alg, const PublicKey& key, std::string_view input, std::string_view signature) {
  // Comes before any cryptography: it ties the algorithm, which may come from the token, to the
  // key's type, curve and own alg, so a token cannot choose how a key is used.
  if (!key.Fits(alg))
    return Fail("{} key cannot verify {}: {}", ktyName(key.Type()), AlgorithmName(alg), ErrKeyMismatch());
  const AlgInfo& ai = info(alg);
  // Declared outside the block because signature is pointed at it there and is read again by
  // EVP_DigestVerify.
  std::string der;
  if (ai.family == Family::EC) {
    auto d = rawToDER(signature, ai.coordSize);
    if (!d) return Fail(d.error());
    der = std::move(*d);
    signature = der;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  // Belongs to md and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, digestOf(ai), nullptr, key.Native()) != 1) {
    return openSSLFail(ErrInvalidSignature(), "verification set-up");
  }
  if (auto s = setPSS(pctx, ai); !s) return s;
  // The one-shot call serves all families, and Ed25519 has no other: it cannot be fed piece by
  // piece.
  int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Only 1 means valid. 0 for a wrong signature and negative values for errors give the same
  // refusal.
  if (rc != 1) return openSSLFail(ErrInvalidSignature(), fmt::format("{} signature", AlgorithmName(alg)));
  return {};
}

Status Verify(const JWS& jws, const PublicKey& key) {
  return VerifyBytes(jws.ProtectedHeader().alg, key, jws.SigningInput(), jws.Signature());
}

// Returns the key that verified the token, so the caller can see which one it was. When ambiguity
// is allowed, candidates are tried in the order of the set and the first success wins.
Result<PublicKey> VerifyWithKeySet(const JWS& jws, const KeySet& keys, Ambiguity ambiguity) {
  const Header& h = jws.ProtectedHeader();
  std::vector<PublicKey> candidates = keys.Candidates(h.alg, h.kid);
  if (candidates.empty()) {
    return Fail("no key for kid \"{}\" and alg {}: {}", h.kid, AlgorithmName(h.alg), ErrNoMatchingKey());
  }
  // Refuses before any signature is tried, so the result does not depend on which of the fitting
  // keys would have matched.
  if (candidates.size() > 1 && ambiguity == Ambiguity::Refuse) {
    return Fail("{} keys fit kid \"{}\" and alg {}: {}", candidates.size(), h.kid, AlgorithmName(h.alg),
                ErrAmbiguousKey());
  }
  for (const PublicKey& key : candidates) {
    if (Verify(jws, key)) return key;
  }
  return Fail("{} signature: {}", AlgorithmName(h.alg), ErrInvalidSignature());
}

// Gives the signature in the form a JWS carries: raw r||s for EC, OpenSSL's own bytes for RSA and
// Ed25519.
Result<std::string> SignBytes(Algorithm alg, const PrivateKey& key, std::string_view input) {
  if (!key.Fits(alg)) return Fail("key cannot sign {}: {}", AlgorithmName(alg), ErrKeyMismatch());
  const AlgInfo& ai = info(alg);
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, digestOf(ai), nullptr, key.Native()) != 1) {
    return openSSLFail(ErrKeyMismatch(), "signing set-up");
  }
  if (auto s = setPSS(pctx, ai); !s) return Fail(s.error());
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer this only reports the largest possible size.
  if (EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) return openSSLFail(ErrKeyMismatch(), "signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    return openSSLFail(ErrKeyMismatch(), "signing");
  }
  // The second call sets len to the bytes really written. DER varies in length: ES256 may announce
  // 72 and write 70, and the unused rest has to go before derToRaw reads it.
  sig.resize(len);
  if (ai.family == Family::EC) return derToRaw(sig, ai.coordSize);
  return sig;
}

Result<std::string> SignCompact(Algorithm alg, const PrivateKey& key, std::string_view payload, std::string_view kid,
                                const boost::json::object& header) {
  json::object h;
  h["alg"] = AlgorithmName(alg);
  if (!kid.empty()) h["kid"] = kid;
  for (const auto& member : header) {
    // The arguments win over the extra header: its alg is dropped every time, so the header names
    // the algorithm really used, and its kid counts only when the kid argument is empty.
    if (member.key() == "alg" || (!kid.empty() && member.key() == "kid")) continue;
    h[member.key()] = member.value();
  }
  std::string input = Base64URLEncode(json::serialize(h));
  input += '.';
  input += Base64URLEncode(payload);
  // Signs the very text that is returned, as the string is only appended to afterwards.
  auto sig = SignBytes(alg, key, input);
  if (!sig) return Fail(sig.error());
  input += '.';
  input += Base64URLEncode(*sig);
  return input;
}

}  // namespace lantora::platform::jose
