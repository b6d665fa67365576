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
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/oauth2/backchannel/logout.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/jose/jose.h"

namespace jose = lantora::platform::jose;
namespace httpclient = lantora::platform::httpclient;
namespace backchannel = lantora::oauth2::backchannel;

namespace {

constexpr int64_t kNow = 1797350400;  // 2026-12-15T16:00:00Z

// The provider's JWK Set from memory: the key cache is warm after the first
// token, as it is in a running daemon.
class KeySetTransport final : public httpclient::Transport {
 public:
  explicit KeySetTransport(std::string jwks) : jwks_(std::move(jwks)) {}
  lantora::Result<httpclient::Response> RoundTrip(const lantora::Context&, httpclient::Request&,
                                                  const httpclient::Options&) override {
    httpclient::Response resp;
    resp.status = 200;
    resp.body = jwks_;
    return resp;
  }

 private:
  std::string jwks_;
};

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
  std::string token;
  jose::PublicKey key;
  std::string input;
  std::string opensslSig;  // DER for ECDSA
  const EVP_MD* md = nullptr;
  std::unique_ptr<backchannel::Verifier> verifier;
};

bool rawVerify(const Fixture& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, f.md, nullptr, f.key.Native()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.opensslSig.data()), f.opensslSig.size(),
                             reinterpret_cast<const unsigned char*>(f.input.data()), f.input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::unique_ptr<Fixture> make(jose::Algorithm alg) {
  auto priv = jose::PrivateKey::Generate(alg).value();
  auto f = std::make_unique<Fixture>(
      Fixture{jose::SignCompact(alg, priv, claims(), "key-2", {{"typ", "logout+jwt"}}).value(),
              jose::ParseJWK(priv.Public("key-2").ToJWK()).value(),
              {},
              {},
              alg == jose::Algorithm::EdDSA ? nullptr : EVP_sha256(),
              nullptr});
  // The signing key among others, as a provider publishes them.
  boost::json::array keys{jose::PrivateKey::Generate(jose::Algorithm::ES384).value().Public("key-1").ToJWK(),
                          f->key.ToJWK(),
                          jose::PrivateKey::Generate(jose::Algorithm::RS256).value().Public("key-3").ToJWK()};
  auto transport = std::make_shared<KeySetTransport>(boost::json::serialize(boost::json::object{{"keys", keys}}));
  backchannel::VerifierConfig conf;
  conf.KeySet = std::make_shared<lantora::platform::oidc::RemoteKeySet>(httpclient::Client(transport),
                                                                        "https://idp.example.com/realms/corp/certs");
  conf.Issuer = "https://idp.example.com/realms/corp";
  conf.ClientID = "lantora";
  f->verifier = std::make_unique<backchannel::Verifier>(
      std::move(conf), [] { return backchannel::TimePoint(std::chrono::seconds(kNow)); });

  auto jws = jose::JWS::Parse(f->token).value();
  f->input = jws.SigningInput();
  f->opensslSig = jws.Signature();
  if (alg == jose::Algorithm::ES256) {
    const auto* p = reinterpret_cast<const unsigned char*>(f->opensslSig.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    f->opensslSig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  // Warm: the key set fetched and OpenSSL's algorithm lookups cached.
  if (!f->verifier->Verify(lantora::Context::Background(), f->token) || !rawVerify(*f)) std::abort();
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
    auto token = f.verifier->Verify(ctx, f.token);
    if (!token) s.SkipWithError(token.error().Text().c_str());
    benchmark::DoNotOptimize(token);
  }
}

// The form body of the provider's POST around the verification.
void BM_FormAndVerify(benchmark::State& s, jose::Algorithm alg) {
  const Fixture& f = fixture(alg);
  auto ctx = lantora::Context::Background();
  const std::string body = "logout_token=" + f.token;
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
    if (!rawVerify(f)) s.SkipWithError("verification failed");
  }
}

BENCHMARK_CAPTURE(BM_Verify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_FormAndVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, jose::Algorithm::RS256);
BENCHMARK_CAPTURE(BM_Verify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, jose::Algorithm::ES256);
BENCHMARK_CAPTURE(BM_Verify, EdDSA, jose::Algorithm::EdDSA);
BENCHMARK_CAPTURE(BM_RawVerify, EdDSA, jose::Algorithm::EdDSA);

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
  (void)fixture(jose::Algorithm::RS256);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* alg : {"RS256", "ES256", "EdDSA"}) {
    std::string ours = std::string("BM_Verify/") + alg;
    std::string raw = std::string("BM_RawVerify/") + alg;
    if (reporter.ns.count(ours) && reporter.ns.count(raw) && reporter.ns[raw] > 0) {
      std::printf("%-16s / %-19s = %.3fx (%.0f ns vs %.0f ns; %.0f vs %.0f tokens/s)\n", ours.c_str(), raw.c_str(),
                  reporter.ns[ours] / reporter.ns[raw], reporter.ns[ours], reporter.ns[raw], 1e9 / reporter.ns[ours],
                  1e9 / reporter.ns[raw]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
