// Logout-token verification per second (RS256, ES256, EdDSA): the whole
// Verifier::Verify of a logout token as providers send one (compact form,
// "typ", key choice in the provider's cached JWK Set, signature, every claim
// rule) against bare OpenSSL verification of the same signing input and
// signature.
//
//   backchannel_verify_bench [--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true]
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
#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;
namespace benchsupport = lantora::benchsupport;
namespace backchannel = lantora::oauth2::backchannel;

namespace {

constexpr int64_t kNow = 1797350400;  // 2026-12-15T16:00:00Z

// A logout token as a provider sends one.
std::string claims() {
  boost::json::object c{
      {"iss", "https://idp.example.com/realms/corp"},
      {"aud", "lantora"},
      {"iat", kNow - 1},
      {"exp", kNow + 119},
      {"jti", "9b7c6d5e-4f3a-4b2c-8d1e-0f9a8b7c6d5e"},
      {"sub", "4f1c2d8e-7a3b-4c5d-9e6f-0a1b2c3d4e5f"},
      {"sid", "0c6f1e2d-3b4a-5c6d-7e8f-9a0b1c2d3e4f"},
      {"events", {{backchannel::kLogoutEventType, boost::json::object{}}}},
  };
  return boost::json::serialize(c);
}

struct Fixture {
  benchsupport::SignedToken sample;
  std::unique_ptr<backchannel::Verifier> verifier;
};

std::unique_ptr<Fixture> make(jose::Algorithm alg) {
  auto f = std::make_unique<Fixture>(Fixture{benchsupport::SignedToken::New(alg, claims(), "logout+jwt"), nullptr});
  backchannel::VerifierConfig conf;
  conf.KeySet = benchsupport::ServedKeySet("https://idp.example.com/realms/corp/certs", f->sample.key);
  conf.Issuer = "https://idp.example.com/realms/corp";
  conf.ClientID = "lantora";
  f->verifier = std::make_unique<backchannel::Verifier>(
      std::move(conf), [] { return backchannel::TimePoint(std::chrono::seconds(kNow)); });
  // Warm: the key set fetched and OpenSSL's algorithm lookups cached.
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
    auto token = f.verifier->Verify(ctx, f.sample.token);
    if (!token) s.SkipWithError(token.error().Text().c_str());
    benchmark::DoNotOptimize(token);
  }
}

// The form body of the provider's POST around the verification.
void BM_FormAndVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  auto ctx = lantora::Context::Background();
  const std::string body = "logout_token=" + f.sample.token;
  for (auto _ : s) {
    auto raw = backchannel::LogoutTokenFromForm(body);
    auto token = f.verifier->Verify(ctx, *raw);
    if (!token) s.SkipWithError(token.error().Text().c_str());
    benchmark::DoNotOptimize(token);
  }
}

void BM_RawVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    if (!f.sample.RawVerify()) s.SkipWithError("verification failed");
  }
}

BENCHMARK_CAPTURE(BM_Verify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_FormAndVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_Verify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_Verify, EdDSA, jose::Algorithm::EdDSA);
BENCHMARK_CAPTURE(BM_RawVerify, EdDSA, jose::Algorithm::EdDSA);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)fixture(jose::Algorithm::RS256);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({"RS256", "ES256", "EdDSA"}, {"BM_Verify"}, "BM_RawVerify");
  benchmark::Shutdown();
  return 0;
}
