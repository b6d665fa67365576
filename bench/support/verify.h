// What the token-verification benchmarks share: a token signed with a fresh
// key, the bare OpenSSL verification of its signature that they are measured
// against, a remote key set served from memory, and the ours/raw ratios
// printed after the runs.
//
//   auto token = benchsupport::SignedToken::New(jose::Algorithm::ES256, claims, "logout+jwt");
//   conf.KeySet = benchsupport::ServedKeySet("https://idp.example/certs", token.key);
//   for (auto _ : s) benchmark::DoNotOptimize(token.RawVerify());   // the anchor
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/oidc/oidc.h"
#include "test/support/httpstub/fixed_body.h"

namespace lantora::benchsupport {

namespace jose = platform::jose;

// A compact JWS signed by a fresh key (ID "key-2"), and what any caller of
// OpenSSL must do per token to check its signature: a digest context,
// EVP_DigestVerifyInit, EVP_DigestVerify, ES256 with the signature already
// in DER.
struct SignedToken {
  std::string token;
  jose::PublicKey key;  // as the verifier holds it: read from the published JWK
  std::string input;
  std::string opensslSig;
  const EVP_MD* md = nullptr;

  static SignedToken New(jose::Algorithm alg, std::string_view claims, std::string_view typ) {
    auto priv = jose::PrivateKey::Generate(alg).value();
    SignedToken t{jose::SignCompact(alg, priv, claims, "key-2", {{"typ", typ}}).value(),
                  jose::ParseJWK(priv.Public("key-2").ToJWK()).value(),
                  {},
                  {},
                  alg == jose::Algorithm::EdDSA ? nullptr : EVP_sha256()};
    auto jws = jose::JWS::Parse(t.token).value();
    t.input = jws.SigningInput();
    t.opensslSig = jws.Signature();
    if (alg == jose::Algorithm::ES256) {
      const auto* p = reinterpret_cast<const unsigned char*>(t.opensslSig.data());
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
      unsigned char* der = nullptr;
      int len = i2d_ECDSA_SIG(sig, &der);
      t.opensslSig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
    return t;
  }

  bool RawVerify() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.Native()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(opensslSig.data()), opensslSig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

// The key set at url with the signing key among others, as providers publish
// them, served from memory: the key cache is warm after the first token, as
// it is in a running daemon.
inline std::shared_ptr<platform::oidc::RemoteKeySet> ServedKeySet(const std::string& url,
                                                                  const jose::PublicKey& signing) {
  boost::json::array keys{jose::PrivateKey::Generate(jose::Algorithm::ES384).value().Public("key-1").ToJWK(),
                          signing.ToJWK(),
                          jose::PrivateKey::Generate(jose::Algorithm::RS256).value().Public("key-3").ToJWK()};
  auto transport =
      std::make_shared<testsupport::FixedBodyTransport>(boost::json::serialize(boost::json::object{{"keys", keys}}));
  return std::make_shared<platform::oidc::RemoteKeySet>(platform::httpclient::Client(transport), url);
}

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

  // "ours/ALG / raw/ALG = R x" for each algorithm and each of ours.
  void PrintRatios(std::initializer_list<const char*> algs, std::initializer_list<const char*> ours, const char* raw) {
    std::printf("\n");
    for (const char* alg : algs) {
      const std::string anchor = std::string(raw) + "/" + alg;
      for (const char* mine : ours) {
        const std::string name = std::string(mine) + "/" + alg;
        if (!ns.count(name) || !ns.count(anchor) || ns[anchor] <= 0) continue;
        std::printf("%-16s / %-19s = %.3fx (%.0f ns vs %.0f ns; %.0f vs %.0f tokens/s)\n", name.c_str(), anchor.c_str(),
                    ns[name] / ns[anchor], ns[name], ns[anchor], 1e9 / ns[name], 1e9 / ns[anchor]);
      }
    }
  }
};

}  // namespace lantora::benchsupport
