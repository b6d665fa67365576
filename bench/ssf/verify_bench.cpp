// Event-token verification per second (RS256, ES256, EdDSA): the whole
// Verifier::Verify of a session-revoked event (compact form, "typ", key choice
// in the transmitter's cached JWK Set, signature, claims, CAEP body, subject)
// against bare OpenSSL verification of the same signing input and signature.
//
//   ssf_verify_bench [--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true]
//
// The anchor does per token what any caller of OpenSSL must: a digest context,
// EVP_DigestVerifyInit, EVP_DigestVerify (ES256 with the signature already in
// DER). After the runs it prints the ours/raw CPU time ratios; the goal is at
// most 1.3x.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "bench/support/verify.h"
#include "internal/platform/jose/jose.h"
#include "internal/ssf/verifier.h"

namespace jose = lantora::platform::jose;
namespace benchsupport = lantora::benchsupport;
namespace ssf = lantora::ssf;

namespace {

constexpr int64_t kNow = 1797350400;  // 2026-12-15T16:00:00Z

// A session-revoked event as a transmitter sends one (about 600 bytes of claims).
std::string claims() {
  boost::json::object c{
      {"iss", "https://ssf.idp.example.com/tenants/corp"},
      {"aud", "https://vpn.example.com/ssf/receiver"},
      {"iat", kNow - 2},
      {"jti", "7c1f6a2e-4b3d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"txn", "8d2e7b3f-5c4e-4f60-9bac-1d2e3f4a5b6c"},
      {"sub_id",
       {{"format", "complex"},
        {"user",
         {{"format", "iss_sub"},
          {"iss", "https://idp.example.com/realms/corp"},
          {"sub", "4f1c2d8e-7a3b-4c5d-9e6f-0a1b2c3d4e5f"}}},
        {"session", {{"format", "opaque"}, {"id", "0c6f1e2d-3b4a-5c6d-7e8f-9a0b1c2d3e4f"}}}}},
      {"events",
       {{ssf::kSessionRevokedEventType,
         {{"event_timestamp", kNow - 3},
          {"initiating_entity", "policy"},
          {"reason_admin", {{"en", "Landspeed Policy Violation: C076E82F"}}}}}}},
  };
  return boost::json::serialize(c);
}

struct Fixture {
  benchsupport::SignedToken sample;
  std::unique_ptr<ssf::Verifier> verifier;
};

std::unique_ptr<Fixture> make(jose::Algorithm alg) {
  auto f = std::make_unique<Fixture>(Fixture{benchsupport::SignedToken::New(alg, claims(), "secevent+jwt"), nullptr});
  ssf::VerifierConfig conf;
  conf.KeySet = benchsupport::ServedKeySet("https://ssf.idp.example.com/tenants/corp/jwks", f->sample.key);
  conf.Issuer = "https://ssf.idp.example.com/tenants/corp";
  conf.Audience = {"https://vpn.example.com/ssf/receiver"};
  conf.MaxAge = std::chrono::hours(1);
  f->verifier =
      std::make_unique<ssf::Verifier>(std::move(conf), [] { return ssf::TimePoint(std::chrono::seconds(kNow)); });
  // Warm: the key set fetched and OpenSSL's algorithm lookups cached, as in
  // a daemon that has verified tokens before.
  if (!f->verifier->Verify(lantora::Context::Background(), f->sample.token) || !f->sample.RawVerify()) std::abort();
  return f;
}

const Fixture& fixture(jose::Algorithm alg) {
  static const auto rs = make(jose::Algorithm::RS256);
  static const auto es = make(jose::Algorithm::ES256);
  static const auto ed = make(jose::Algorithm::EdDSA);
  return alg == jose::Algorithm::RS256 ? *rs : alg == jose::Algorithm::ES256 ? *es : *ed;
}

void BM_Verify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  auto ctx = lantora::Context::Background();
  for (auto _ : s) {
    auto event = f.verifier->Verify(ctx, f.sample.token);
    if (!event) s.SkipWithError(event.error().Text().c_str());
    benchmark::DoNotOptimize(event);
  }
}

// The parts, for finding where time goes: the relying-party library's
// verification against the cached set alone, and parsing the compact form.
void BM_KeySetOnly(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  auto ctx = lantora::Context::Background();
  static const std::vector<std::string> algs(ssf::kSignatureAlgorithms.begin(), ssf::kSignatureAlgorithms.end());
  for (auto _ : s) {
    auto v = f.verifier->Config().KeySet->Verify(ctx, f.sample.token, algs);
    if (!v) s.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}

void BM_ParseOnly(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    auto jws = jose::JWS::Parse(f.sample.token);
    benchmark::DoNotOptimize(jws);
  }
}

void BM_RawVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    if (!f.sample.RawVerify()) s.SkipWithError("verification failed");
  }
}

BENCHMARK_CAPTURE(BM_Verify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_KeySetOnly, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_ParseOnly, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_Verify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_Verify, EdDSA, jose::Algorithm::EdDSA);
BENCHMARK_CAPTURE(BM_RawVerify, EdDSA, jose::Algorithm::EdDSA);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Keys made and caches warm before anything is timed or counted.
  (void)fixture(jose::Algorithm::RS256);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({"RS256", "ES256", "EdDSA"}, {"BM_Verify"}, "BM_RawVerify");
  benchmark::Shutdown();
  return 0;
}
