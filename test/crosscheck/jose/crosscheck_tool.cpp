// The lantora side of the npm jose cross-check. Reads one JSON request on
// standard input and writes one JSON answer:
//
//   {"verify": [{"jwk": {...}, "token": "..."}],      -> "verify": [{"ok": true} | {"ok": false, "error": "..."}]
//    "sign":   [{"alg": "ES256", "kid": "...", "payload": "...", "pem": "..."(optional)}]}
//                                                      -> "sign": [{"token": "...", "jwk": {...}}]
// A sign entry without "pem" signs with a freshly generated key.
#include <iostream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;
namespace json = boost::json;

namespace {

json::object verify(const json::object& req) {
  auto key = jose::ParseJWK(req.at("jwk").as_object());
  if (!key) return {{"ok", false}, {"error", key.error().Text()}};
  auto jws = jose::JWS::Parse(std::string(req.at("token").as_string()));
  if (!jws) return {{"ok", false}, {"error", jws.error().Text()}};
  if (auto s = jose::Verify(*jws, *key); !s) return {{"ok", false}, {"error", s.error().Text()}};
  return {{"ok", true}, {"payload", jws->Payload()}};
}

json::object sign(const json::object& req) {
  auto alg = jose::ParseAlgorithm(std::string(req.at("alg").as_string()));
  if (!alg) return {{"error", alg.error().Text()}};
  const json::value* pem = req.if_contains("pem");
  auto key = pem ? jose::PrivateKey::FromPEM(std::string(pem->as_string())) : jose::PrivateKey::Generate(*alg);
  if (!key) return {{"error", key.error().Text()}};
  std::string kid(req.at("kid").as_string());
  auto token = jose::SignCompact(*alg, *key, std::string(req.at("payload").as_string()), kid, {{"typ", "JWT"}});
  if (!token) return {{"error", token.error().Text()}};
  return {{"token", *token}, {"jwk", key->Public(kid, *alg).ToJWK()}};
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value request = json::parse(input, ec);
  if (ec || !request.is_object()) {
    std::cerr << "request is not a JSON object\n";
    return 2;
  }
  json::object answer;
  json::array verified, signedOut;
  if (const json::value* v = request.as_object().if_contains("verify")) {
    for (const json::value& r : v->as_array()) verified.push_back(verify(r.as_object()));
  }
  if (const json::value* v = request.as_object().if_contains("sign")) {
    for (const json::value& r : v->as_array()) signedOut.push_back(sign(r.as_object()));
  }
  answer["verify"] = std::move(verified);
  answer["sign"] = std::move(signedOut);
  std::cout << json::serialize(answer) << "\n";
  return 0;
}
