// Verification of an ID-token-sized compact JWS (RS256 and ES256) against bare
// OpenSSL verification of the same signing input and signature.
//
//   jose_bench [--benchmark_filter=...] [--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true]
//
// On a busy machine, interleaved repetitions keep load swings from landing on
// one side of a ratio.
//
// The anchor does per token what any caller of OpenSSL must: a digest context,
// EVP_DigestVerifyInit, EVP_DigestVerify. Ours adds parsing the compact form
// (base64url, header JSON), choosing the key of a set, and for ES256 turning
// r||s into DER. After the runs it prints the ours/raw time ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/verify.h"
#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;
namespace benchsupport = lantora::benchsupport;

namespace {

// Claims of the size a provider's ID token usually has (about 700 bytes).
const std::string kClaims =
    R"({"iss":"https://idp.example.com/realms/corp","sub":"4f1c2d8e-7a3b-4c5d-9e6f-0a1b2c3d4e5f",)"
    R"("aud":["lantora-vpn"],"azp":"lantora-vpn","exp":1700003600,"iat":1700000000,"auth_time":1699999990,)"
    R"("nonce":"kX9vQ2mT7pL4rN8sW1yZ3bC6dF0gH5jK","at_hash":"x4Qe2u9LrT6wY1oP3aS5dG",)"
    R"("sid":"0c6f1e2d-3b4a-5c6d-7e8f-9a0b1c2d3e4f","email":"alice.example@example.com",)"
    R"("email_verified":true,"name":"Alice Example","preferred_username":"alice",)"
    R"("given_name":"Alice","family_name":"Example","groups":["vpn-users","engineering","oncall"],)"
    R"("roles":["user"],"acr":"1","amr":["pwd","otp"]})";

struct Fixture {
  benchsupport::SignedToken sample;
  jose::KeySet set;  // the signing key among others, as a provider publishes them
};

Fixture make(jose::Algorithm alg) {
  auto other = jose::PrivateKey::Generate(jose::Algorithm::ES384).value();
  Fixture f{benchsupport::SignedToken::New(alg, kClaims, "JWT"), {}};
  f.set = jose::KeySet({other.Public("key-1"), f.sample.key, other.Public("key-3")});
  return f;
}

const Fixture& fixture(jose::Algorithm alg) {
  static const Fixture rs = make(jose::Algorithm::RS256);
  static const Fixture es = make(jose::Algorithm::ES256);
  return alg == jose::Algorithm::RS256 ? rs : es;
}

void BM_ParseVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    auto jws = jose::JWS::Parse(f.sample.token);
    if (!jws || !jose::Verify(*jws, f.sample.key)) s.SkipWithError("verification failed");
    benchmark::DoNotOptimize(jws);
  }
}

void BM_ParseVerifyKeySet(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    auto jws = jose::JWS::Parse(f.sample.token);
    if (!jws) s.SkipWithError("parse failed");
    auto key = jose::VerifyWithKeySet(*jws, f.set);
    if (!key) s.SkipWithError("verification failed");
    benchmark::DoNotOptimize(key);
  }
}

// What ours adds, on its own: the compact form parsed, no signature check.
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

BENCHMARK_CAPTURE(BM_ParseVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_ParseVerifyKeySet, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_ParseVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_ParseVerifyKeySet, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_ParseOnly, RS256, jose::Algorithm::RS256);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({"RS256", "ES256"}, {"BM_ParseVerify", "BM_ParseVerifyKeySet"}, "BM_RawVerify");
  benchmark::Shutdown();
  return 0;
}
