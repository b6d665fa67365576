// Event-token verification with a fixed key set and clock. An input that
// starts with "S" is signed as the claims of a token with one of the set's
// keys, so that every claim rule is reached; any other input is verified as
// the token text itself (it can never verify). Every refusal must carry a
// consistent SET error code or one of the uncoded causes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "fuzz/support/keyset.h"
#include "internal/platform/jose/jose.h"
#include "internal/ssf/verifier.h"

namespace jose = lantora::platform::jose;
namespace fuzzsupport = lantora::fuzzsupport;
namespace ssf = lantora::ssf;

namespace {

struct Fixture {
  fuzzsupport::SigningKeySet set = fuzzsupport::NewSigningKeySet(jose::Algorithm::EdDSA, "ed", jose::Algorithm::ES256,
                                                                 "ec", "https://transmitter.example/jwks");
  std::unique_ptr<ssf::Verifier> verifier;

  Fixture() {
    ssf::VerifierConfig conf;
    conf.KeySet = set.keys;
    conf.Issuer = "https://transmitter.example";
    conf.Audience = {"https://vpn.example"};
    conf.CriticalSubjectMembers = {"tenant"};
    conf.MaxAge = std::chrono::hours(1);
    conf.AllowEmail = true;
    // 2026-12-15T16:00:00Z, so that corpus tokens keep their meaning.
    verifier = std::make_unique<ssf::Verifier>(std::move(conf),
                                               [] { return ssf::TimePoint(std::chrono::seconds(1797350400)); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Fixture& f = fixture();
  std::string token(input);
  bool signed_claims = input.starts_with('S');
  if (signed_claims) {
    auto signed_token = jose::SignCompact(jose::Algorithm::EdDSA, f.set.key, input.substr(1), "ed",
                                          boost::json::object{{"typ", "secevent+jwt"}});
    if (!signed_token) __builtin_trap();
    token = *signed_token;
  }
  auto event = f.verifier->Verify(lantora::Context::Background(), token);
  if (event) {
    if (!signed_claims || event->ID.empty() || event->Type.empty()) __builtin_trap();
    if (event->Type == ssf::kSessionRevokedEventType && event->Subject == ssf::Subject{}) __builtin_trap();
    return 0;
  }
  const lantora::Error& err = event.error();
  if (err.Text().empty()) __builtin_trap();
  if (const auto* coded = lantora::As<ssf::Error>(err)) {
    if (coded->Code != ssf::kCodeInvalidRequest && coded->Code != ssf::kCodeInvalidKey &&
        coded->Code != ssf::kCodeInvalidIssuer && coded->Code != ssf::kCodeInvalidAudience) {
      __builtin_trap();
    }
    if (err.Text() != coded->Code + ": " + coded->Description) __builtin_trap();
    // Our own signature always verifies.
    if (signed_claims && coded->Code == ssf::kCodeInvalidKey) __builtin_trap();
  } else if (!lantora::Is(err, ssf::ErrKeysUnavailable())) {
    __builtin_trap();
  }
  return 0;
}
