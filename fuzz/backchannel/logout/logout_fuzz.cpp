// The back-channel logout receiver with a fixed key set and clock, from the
// form body to the answer. The first byte chooses what the rest is:
//   "S": claims, signed with one of the set's keys and verified as a token;
//   "P": claims, signed and POSTed as the form body's logout_token;
//   "F": a form body, POSTed as it is;
//   anything else: a token text, verified as it is (it can never verify).
// Every refusal must name its rule, and every answer must be one of the
// receiver's own, with a fixed description.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz/support/keyset.h"
#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;
namespace fuzzsupport = lantora::fuzzsupport;
namespace backchannel = lantora::oauth2::backchannel;

namespace {

class NoSessions final : public backchannel::SessionRevoker {
 public:
  backchannel::RevokeOutcome RevokeSessions(const lantora::Context&,
                                            const lantora::sessionregistry::Identity& id) override {
    // A verified token always names a session or a user of our issuer.
    if (id.Issuer != "https://idp.example" || (id.Subject.empty() && id.SessionID.empty())) __builtin_trap();
    return {};
  }
};

struct Fixture {
  fuzzsupport::SigningKeySet set = fuzzsupport::NewSigningKeySet(jose::Algorithm::ES256, "ec", jose::Algorithm::EdDSA,
                                                                 "ed", "https://idp.example/jwks");
  std::shared_ptr<backchannel::Verifier> verifier;
  std::unique_ptr<backchannel::Receiver> receiver;

  Fixture() {
    backchannel::VerifierConfig conf;
    conf.KeySet = set.keys;
    conf.Issuer = "https://idp.example";
    conf.ClientID = "lantora";
    // 2026-12-15T16:00:00Z, so that corpus tokens keep their meaning.
    const auto now = [] { return backchannel::TimePoint(std::chrono::seconds(1797350400)); };
    verifier = std::make_shared<backchannel::Verifier>(std::move(conf), now);
    auto store = lantora::tokenstorage::NewInMemoryWithGC("0123456789abcdef", std::chrono::hours(1),
                                                          std::chrono::nanoseconds(0));
    std::shared_ptr<lantora::tokenstorage::Storage> storage(store.value().release());
    receiver = std::make_unique<backchannel::Receiver>(
        lantora::platform::log::Logger(),
        backchannel::ReceiverConfig{.Verifier = verifier,
                                    .Replay = std::make_shared<lantora::replay::StorageCache>(storage, 1000, now),
                                    .Revoker = std::make_shared<NoSessions>(),
                                    .Metrics = nullptr});
  }

  std::string sign(std::string_view claims) const {
    auto token =
        jose::SignCompact(jose::Algorithm::ES256, set.key, claims, "ec", boost::json::object{{"typ", "logout+jwt"}});
    if (!token) __builtin_trap();
    return *token;
  }
};

// Never destroyed: the token storage outlives the statics it uses.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void post(Fixture& f, std::string body) {
  lantora::httpserver::Request r;
  r.method = "POST";
  r.path = "/oauth2/backchannel-logout";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = std::move(body);
  lantora::httpserver::BufferedResponse w;
  f.receiver->ServeHTTP(w, r);
  if (w.Headers().Get("Cache-Control") != "no-store") __builtin_trap();
  if (w.Status() == 200) {
    if (!w.Body().empty()) __builtin_trap();
    return;
  }
  if (w.Status() != 400) __builtin_trap();
  static const std::set<std::string> kDescriptions = {"invalid logout token", "the request must carry one logout_token",
                                                      "the logout failed"};
  auto answer = boost::json::parse(w.Body()).as_object();
  if (answer.at("error") != "invalid_request") __builtin_trap();
  if (!kDescriptions.contains(std::string(answer.at("error_description").as_string()))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Fixture& f = fixture();
  const char kind = input.empty() ? '\0' : input.front();
  if (kind == 'F') {
    post(f, std::string(input.substr(1)));
    return 0;
  }
  if (kind == 'P') {
    post(f, "logout_token=" + f.sign(input.substr(1)));
    return 0;
  }
  const bool signedClaims = kind == 'S';
  const std::string token = signedClaims ? f.sign(input.substr(1)) : std::string(input);
  auto verified = f.verifier->Verify(lantora::Context::Background(), token);
  if (verified) {
    if (!signedClaims || verified->JTI.empty() || (verified->Subject.empty() && verified->SessionID.empty())) {
      __builtin_trap();
    }
    return 0;
  }
  const auto* why = lantora::As<backchannel::Refusal>(verified.error());
  if (why == nullptr || verified.error().Text().empty()) __builtin_trap();
  // Our own signature always verifies, and the keys are always there.
  if (signedClaims && (why->Check == backchannel::Check::Signature || why->Check == backchannel::Check::Parse ||
                       why->Check == backchannel::Check::KeysUnavailable)) {
    __builtin_trap();
  }
  return 0;
}
