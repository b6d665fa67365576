// Per-login cost of the expressions: activation building plus evaluation.
#include <benchmark/benchmark.h>

#include "internal/oauth2/cel.h"

namespace {

namespace o2 = lantora::oauth2;

// Compiles one expression up front, fills in a fixed user, client state and optional claims, then
// times evalCEL alone, so the compile step stays out of the figures. The three benchmarks below
// differ in the expression and in the result type it is compiled for. An expression that fails to
// compile ends its benchmark with the compiler's message before the loop starts.
void Evaluate(benchmark::State& st, std::string_view expr, const lantora::platform::cel::Type& type, bool with_claims) {
  auto program = o2::compileCELProgram(expr, type);
  if (!program) {
    st.SkipWithError(program.error().Text().c_str());
    return;
  }
  o2::types::UserInfo user;
  user.Subject = "0c8f1a";
  user.Email = "alice@example.com";
  user.Username = "alice";
  user.Groups = std::vector<std::string>{"staff", "dev", "vpn-users", "vpn-admins", "printers"};
  ::lantora::state::State state;
  state.IPAddr = "192.0.2.7";
  state.Client.CommonName = "laptop";
  o2::types::Tokens tokens;
  if (with_claims) {
    auto claims = std::make_shared<o2::idtoken::Claims>();
    (void)claims->UnmarshalJSON(R"({"sub":"0c8f1a","email":"alice@example.com","ipaddr":"192.0.2.7",
      "groups":["staff","dev"],"amr":["pwd","mfa"],"exp":1700000000})");
    tokens.IDTokenClaims = claims;
  }
  for (auto _ : st) {
    auto v = o2::CELPrograms::evalCEL(*program, o2::types::AuthMode::Interactive, &tokens, state, user);
    benchmark::DoNotOptimize(v);
  }
}

void BM_Validation(benchmark::State& st) {
  // The group is third of five and the address has the suffix, so both operands of && are needed
  // for the answer.
  Evaluate(st, R"("vpn-users" in user.groups && user.email.endsWith("@example.com"))",
           lantora::platform::cel::Type::Bool(), true);
}
BENCHMARK(BM_Validation);

void BM_ClientConfig(benchmark::State& st) {
  // With the groups above, filter keeps vpn-users and vpn-admins, and map turns them into
  // ccd-vpn-users and ccd-vpn-admins.
  Evaluate(st, R"(user.groups.filter(g, g.startsWith("vpn-")).map(g, "ccd-" + g))",
           lantora::platform::cel::Type::List(lantora::platform::cel::Type::String()), true);
}
BENCHMARK(BM_ClientConfig);

// Touching `token` converts the claims map.
void BM_ClaimsAccess(benchmark::State& st) {
  Evaluate(st, R"("mfa" in token.claims.amr)", lantora::platform::cel::Type::Bool(), true);
}
BENCHMARK(BM_ClaimsAccess);

}  // namespace

BENCHMARK_MAIN();
