// JSON Web Signatures in compact form, JSON Web Keys and key sets, on
// OpenSSL 3. Only asymmetric algorithms exist here: "none" and the HMAC
// algorithms are recognised by name so that a token carrying them is refused
// with a clear error wherever a public key is expected.
//
// Every type is immutable after construction and safe to share between
// threads; keys are reference-counted handles over EVP_PKEY.
//
//   auto keys = jose::ParseJWKSet(jwks_json);                 // Result<KeySet>
//   auto jws = jose::JWS::Parse(compact);                     // Result<JWS>
//   if (!jws) return Fail("id token: {}", jws.error());
//   auto key = jose::VerifyWithKeySet(*jws, *keys);           // by "kid" and "alg"
//   if (!key) return std::unexpected(key.error());            // Is(err, jose::ErrInvalidSignature())
//   use(jws->Payload());
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/platform/errors/error.h"

// OpenSSL's key type, so that callers may hand keys to other OpenSSL code
// without this header pulling in OpenSSL's.
struct evp_pkey_st;

namespace lantora::platform::jose {

enum class Algorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA };

inline constexpr std::array<Algorithm, 10> kAllAlgorithms = {
    Algorithm::RS256, Algorithm::RS384, Algorithm::RS512, Algorithm::PS256, Algorithm::PS384,
    Algorithm::PS512, Algorithm::ES256, Algorithm::ES384, Algorithm::ES512, Algorithm::EdDSA};

// The registered name ("RS256", "EdDSA").
std::string_view AlgorithmName(Algorithm alg);
// The algorithm of a registered name (case-sensitive). "none", "HS256" and
// every other name fail with ErrUnsupportedAlgorithm().
Result<Algorithm> ParseAlgorithm(std::string_view name);

enum class KeyType { RSA, EC, OKP };

// Sentinels, tested with Is(). Errors carry a more precise text and wrap one
// of these.
const Error& ErrMalformed();             // not a JWS, JWK or JWK Set (syntax, encoding, members)
const Error& ErrUnsupportedAlgorithm();  // "none", HMAC, unknown or not allowed by the caller
const Error& ErrUnsupportedKey();        // unknown "kty"/"crv", RSA under 2048 bits, ...
const Error& ErrKeyMismatch();           // the key's type or curve does not fit the algorithm
const Error& ErrInvalidSignature();      // the cryptographic check failed
const Error& ErrNoMatchingKey();         // no key of a set fits the token's "kid" and "alg"
const Error& ErrAmbiguousKey();          // several keys of a set fit and the caller refused to try them
const Error& ErrTooLarge();              // input over its size limit

// Unpadded base64url (RFC 4648 section 5), as every JOSE member uses it.
// Decoding refuses padding, other alphabets and non-zero trailing bits.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

// A public key with the JWK members that matter for choosing it.
class PublicKey {
 public:
  KeyType Type() const;
  // "P-256", "P-384", "P-521", "Ed25519"; empty for RSA.
  std::string_view Curve() const;
  const std::string& KeyID() const;      // "kid", empty when absent
  std::optional<Algorithm> Alg() const;  // "alg" when present (and an algorithm of ours)
  const std::string& Use() const;        // "use", empty when absent
  // Whether the key's type and curve fit alg, and its own "alg" (if any) is alg.
  bool Fits(Algorithm alg) const;
  // The public JWK: kty, the key members, and kid/alg/use when set.
  boost::json::object ToJWK() const;
  // RFC 7638 SHA-256 thumbprint, base64url.
  std::string Thumbprint() const;
  // Borrowed; lives as long as any copy of this key.
  evp_pkey_st* Native() const;

  // The same key with other JWK members (the key material is shared).
  PublicKey WithKeyID(std::string kid) const;
  PublicKey WithAlg(std::optional<Algorithm> alg) const;

  struct Impl;

 private:
  friend class PrivateKey;
  friend Result<PublicKey> ParseJWK(const boost::json::object& jwk);
  friend Result<PublicKey> PublicKeyFromPEM(std::string_view pem);
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A private key for signing.
class PrivateKey {
 public:
  // PEM text: "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8: RSA,
  // EC P-256/384/521, Ed25519). Encrypted PEM is refused.
  static Result<PrivateKey> FromPEM(std::string_view pem);
  // A private JWK (RSA with d, p, q, dp, dq, qi; EC or OKP with d).
  static Result<PrivateKey> FromJWK(const boost::json::object& jwk);
  static Result<PrivateKey> FromJWK(std::string_view json);
  // A fresh key fit for alg: RSA 2048 for RS*/PS*, the matching curve for
  // ES*, Ed25519 for EdDSA. Meant for tests and test peers.
  static Result<PrivateKey> Generate(Algorithm alg);

  KeyType Type() const;
  std::string_view Curve() const;
  // The algorithm this key signs with by default: RS256, ES256/384/512 by
  // curve, EdDSA.
  Algorithm DefaultAlgorithm() const;
  bool Fits(Algorithm alg) const;
  // The public half, with the given "kid" and "alg" members.
  PublicKey Public(std::string kid = {}, std::optional<Algorithm> alg = std::nullopt) const;
  // PKCS#8 PEM ("PRIVATE KEY").
  std::string ToPEM() const;
  evp_pkey_st* Native() const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// One JWK (a JSON object, or its text). Private members, if present, are
// ignored. Unknown "kty" or "crv" fail with ErrUnsupportedKey().
Result<PublicKey> ParseJWK(const boost::json::object& jwk);
Result<PublicKey> ParseJWK(std::string_view json);
// A public key from PEM ("PUBLIC KEY", SubjectPublicKeyInfo).
Result<PublicKey> PublicKeyFromPEM(std::string_view pem);

// Whether a token without "kid", or several keys sharing its "kid", may be
// tried against every key that fits. Refuse gives ErrAmbiguousKey().
enum class Ambiguity { Refuse, TryEach };

// A JWK Set.
class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}

  const std::vector<PublicKey>& Keys() const { return keys_; }
  bool Empty() const { return keys_.empty(); }
  // Keys of the set skipped while reading it (unknown "kty"/"crv", "use"
  // other than "sig", RSA too small, ...).
  size_t Skipped() const { return skipped_; }

  // The keys that may have made a signature with alg and kid: those that
  // fit alg, not meant for encryption only, and with that "kid" when kid is
  // non-empty (a token without "kid" matches every fitting key). Empty when
  // none.
  std::vector<PublicKey> Candidates(Algorithm alg, std::string_view kid) const;

 private:
  friend Result<KeySet> ParseJWKSet(std::string_view json, size_t maxKeys);
  std::vector<PublicKey> keys_;
  size_t skipped_ = 0;
};

inline constexpr size_t kDefaultMaxKeys = 100;
// {"keys":[...]}: members that are not usable public signing keys are skipped
// (counted in Skipped()), never fatal. A missing or non-array "keys", bad
// JSON or more than maxKeys entries fail. Size-limit the text before.
Result<KeySet> ParseJWKSet(std::string_view json, size_t maxKeys = kDefaultMaxKeys);

// The protected header of a JWS.
struct Header {
  Algorithm alg = Algorithm::RS256;
  std::string kid;                // empty when absent
  std::string typ;                // empty when absent or not a string
  std::vector<std::string> crit;  // as listed
  boost::json::object raw;        // the whole header as sent
};

inline constexpr size_t kDefaultMaxJWSSize = 64 * 1024;

struct ParseOptions {
  // Algorithms accepted; empty means all of kAllAlgorithms.
  std::vector<Algorithm> algorithms{};
  // Header names the caller handles itself and so may appear in "crit".
  // Any other "crit" entry fails the parse (RFC 7515 section 4.1.11).
  std::vector<std::string> understoodCritical{};
  size_t maxSize = kDefaultMaxJWSSize;
};

// A parsed, not yet verified compact JWS.
class JWS {
 public:
  // Parses header.payload.signature: three base64url parts, a header that is
  // a JSON object with a string "alg" allowed by the options (a member given
  // twice counts with its last value, as RFC 7515 allows); an unencoded
  // payload ("b64": false) is refused. Keys carried or named in the header
  // (jwk, jku, x5c, x5u) are never used.
  static Result<JWS> Parse(std::string_view compact, const ParseOptions& options = {});

  const Header& ProtectedHeader() const { return header_; }
  // The decoded payload bytes (for a JWT: the claims' JSON text).
  const std::string& Payload() const { return payload_; }
  const std::string& Signature() const { return signature_; }
  // The ASCII text that was signed: first two parts with their dot.
  const std::string& SigningInput() const { return signingInput_; }

 private:
  Header header_;
  std::string payload_;
  std::string signature_;
  std::string signingInput_;
};

// Checks the signature with key. Fails with ErrKeyMismatch() when the key
// does not fit the header's algorithm (or its own "alg" differs), with
// ErrInvalidSignature() when the check fails (EC signatures must be exactly
// the raw r||s of the curve's size).
Status Verify(const JWS& jws, const PublicKey& key);

// Verifies against the set's candidates (see KeySet::Candidates). Fails with
// ErrNoMatchingKey() when there is none, ErrAmbiguousKey() when there are
// several and ambiguity is Refuse, ErrInvalidSignature() when no candidate
// verifies. Returns the key that verified.
Result<PublicKey> VerifyWithKeySet(const JWS& jws, const KeySet& keys, Ambiguity ambiguity = Ambiguity::Refuse);

// Signs payload in compact form. The header is built from `header` (extra
// members such as "typ" or "kid", in their order) with "alg" set to alg
// first; a "kid" member is added from kid when non-empty. Fails with
// ErrKeyMismatch() when key does not fit alg.
Result<std::string> SignCompact(Algorithm alg, const PrivateKey& key, std::string_view payload,
                                std::string_view kid = {}, const boost::json::object& header = {});

// Signs the raw bytes (used by the compact form; ES* gives raw r||s).
Result<std::string> SignBytes(Algorithm alg, const PrivateKey& key, std::string_view input);
// Checks a raw signature over input.
Status VerifyBytes(Algorithm alg, const PublicKey& key, std::string_view input, std::string_view signature);

}  // namespace lantora::platform::jose
