/*
 * Signs the short JWTs with which a client proves its identity by private key instead of a secret.
 * FromPEM loads the key and fixes the algorithm once; Sign then only reads them and makes a new
 * assertion on each call.
 */
#include <boost/json/serialize.hpp>

#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/internal.h"
#include "internal/platform/oidc/oidc.h"

namespace lantora::platform::oidc {

// The algorithm's name is stored beside its value so that Algorithm() can return a reference.
struct ClientAssertionSigner::Key {
  jose::PrivateKey key;
  jose::Algorithm alg;
  std::string alg_name;
  std::string kid;
};

ClientAssertionSigner::ClientAssertionSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {}
ClientAssertionSigner::~ClientAssertionSigner() = default;

Result<std::shared_ptr<const ClientAssertionSigner>> ClientAssertionSigner::FromPEM(std::string_view pem,
                                                                                    std::string key_id) {
  auto key = jose::PrivateKey::FromPEM(pem);
  if (!key) return Fail("read private key: {}", key.error());
  // The algorithm follows from the key itself, so callers cannot pair a key with one that does not
  // fit.
  jose::Algorithm alg = key->DefaultAlgorithm();
  // Only the three signatures every provider that takes private-key JWTs
  // knows: RS256, ES256 and EdDSA.
  if (alg != jose::Algorithm::RS256 && alg != jose::Algorithm::ES256 && alg != jose::Algorithm::EdDSA) {
    return Fail("read private key: {}: use RSA, EC P-256 or Ed25519", ErrUnsupportedAlgorithm());
  }
  auto k = std::make_unique<Key>(Key{*key, alg, std::string(jose::AlgorithmName(alg)), std::move(key_id)});
  return std::shared_ptr<const ClientAssertionSigner>(new ClientAssertionSigner(std::move(k)));
}

const std::string& ClientAssertionSigner::Algorithm() const { return key_->alg_name; }
const std::string& ClientAssertionSigner::KeyID() const { return key_->kid; }

Result<std::string> ClientAssertionSigner::Sign(std::string_view client_id, std::string_view audience,
                                                std::chrono::system_clock::time_point now,
                                                std::chrono::seconds lifetime) const {
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  boost::json::object claims;
  // Issuer and subject are both the client ID, as the client makes the statement about itself.
  claims["iss"] = client_id;
  claims["sub"] = client_id;
  claims["aud"] = audience;
  // Sixteen random bytes, 32 hex digits, give each assertion its own ID, even for two made within
  // the same second.
  claims["jti"] = detail::HexEncode(detail::RandomBytes(16));
  claims["iat"] = iat;
  // Both times are whole seconds since the epoch: iat 1000 with a lifetime of 60 gives exp 1060.
  claims["exp"] = iat + lifetime.count();
  boost::json::object header;
  header["typ"] = "JWT";
  return jose::SignCompact(key_->alg, key_->key, boost::json::serialize(claims), key_->kid, header);
}

}  // namespace lantora::platform::oidc
