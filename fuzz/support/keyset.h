// A verifier's remote JWK Set without a network, for fuzz targets that check
// signed tokens: a fresh signing key beside a second key of another type,
// served from memory on every fetch.
//
//   auto set = fuzzsupport::NewSigningKeySet(jose::Algorithm::ES256, "ec", jose::Algorithm::EdDSA, "ed",
//                                            "https://idp.example/jwks");
//   conf.KeySet = set.keys;                     // what the verifier fetches
//   jose::SignCompact(alg, set.key, claims, "ec");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/oidc.h"
#include "test/support/httpstub/fixed_body.h"

namespace lantora::fuzzsupport {

struct SigningKeySet {
  platform::jose::PrivateKey key;  // published with the signing key ID
  std::shared_ptr<platform::oidc::RemoteKeySet> keys;
};

inline SigningKeySet NewSigningKeySet(platform::jose::Algorithm signing, const std::string& signingKeyID,
                                      platform::jose::Algorithm other, const std::string& otherKeyID,
                                      const std::string& url) {
  namespace jose = platform::jose;
  jose::PrivateKey key = jose::PrivateKey::Generate(signing).value();
  boost::json::array jwks{key.Public(signingKeyID).ToJWK(),
                          jose::PrivateKey::Generate(other).value().Public(otherKeyID).ToJWK()};
  auto transport = std::make_shared<testsupport::FixedBodyTransport>(
      boost::json::serialize(boost::json::object{{"keys", std::move(jwks)}}));
  // A token of an unknown key makes the set fetch again; here that costs
  // nothing, while the usual pause between fetches would hold each such
  // input for seconds.
  platform::oidc::RemoteKeySetOptions options;
  options.min_refetch = std::chrono::nanoseconds(0);
  return {std::move(key), std::make_shared<platform::oidc::RemoteKeySet>(platform::httpclient::Client(transport), url,
                                                                         std::move(options))};
}

}  // namespace lantora::fuzzsupport
