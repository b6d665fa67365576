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
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;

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
  jose::Algorithm alg;
  std::string token;
  jose::KeySet set;  // the signing key among others, as a provider publishes them
  jose::PublicKey key;
  std::string input;
  std::string opensslSig;  // DER for ECDSA
};

Fixture make(jose::Algorithm alg) {
  auto priv = jose::PrivateKey::Generate(alg).value();
  auto other = jose::PrivateKey::Generate(jose::Algorithm::ES384).value();
  Fixture f{alg, jose::SignCompact(alg, priv, kClaims, "key-2", {{"typ", "JWT"}}).value(), {}, priv.Public("key-2"), {},
            {}};
  f.set = jose::KeySet({other.Public("key-1"), f.key, other.Public("key-3")});
  auto jws = jose::JWS::Parse(f.token).value();
  f.input = jws.SigningInput();
  f.opensslSig = jws.Signature();
  if (alg == jose::Algorithm::ES256) {
    const auto* p = reinterpret_cast<const unsigned char*>(f.opensslSig.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    f.opensslSig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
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
    auto jws = jose::JWS::Parse(f.token);
    if (!jws || !jose::Verify(*jws, f.key)) s.SkipWithError("verification failed");
    benchmark::DoNotOptimize(jws);
  }
}

void BM_ParseVerifyKeySet(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    auto jws = jose::JWS::Parse(f.token);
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
    auto jws = jose::JWS::Parse(f.token);
    benchmark::DoNotOptimize(jws);
  }
}

void BM_RawVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  for (auto _ : s) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key.Native()) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.opensslSig.data()), f.opensslSig.size(),
                              reinterpret_cast<const unsigned char*>(f.input.data()), f.input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) s.SkipWithError("verification failed");
  }
}

BENCHMARK_CAPTURE(BM_ParseVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_ParseVerifyKeySet, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_ParseVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_ParseVerifyKeySet, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_ParseOnly, RS256, jose::Algorithm::RS256);

// Keeps the per-iteration times so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With --benchmark_repetitions the medians count, else the single run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      ns[name] = r.GetAdjustedCPUTime();  // CPU time: steadier on a shared machine
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* alg : {"RS256", "ES256"}) {
    std::string raw = std::string("BM_RawVerify/") + alg;
    for (const char* ours : {"BM_ParseVerify/", "BM_ParseVerifyKeySet/"}) {
      std::string name = ours + std::string(alg);
      if (reporter.ns.count(name) && reporter.ns.count(raw) && reporter.ns[raw] > 0) {
        std::printf("%-28s / %-18s = %.3fx (%.0f ns vs %.0f ns)\n", name.c_str(), raw.c_str(),
                    reporter.ns[name] / reporter.ns[raw], reporter.ns[name], reporter.ns[raw]);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
