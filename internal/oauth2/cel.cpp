/*
 * Compiles the configured login expressions and evaluates them for each login. At start-up
 * initializeCELPrograms type-checks each non-empty expression against the result it must give and
 * keeps the program. At login, CheckIdentityCEL and resolveUsername pass their program to evalCEL,
 * which binds the session, token and user data through a fresh celActivation. Both check the kind
 * of the result again, because a dynamically typed expression passes compilation whatever it will
 * yield.
 */
#include "internal/oauth2/cel.h"

#include "internal/platform/text/quote.h"

namespace lantora::oauth2 {

// The errors are function-local statics: created on first use, and one shared object each, which
// callers can look for inside a wrapped error.
const Error& ErrCELNotBoolean() {
  static const Error e = Error::New("cel expression did not evaluate to a boolean value");
  return e;
}
const Error& ErrCELValidationFailed() {
  static const Error e = Error::New("cel validation failed");
  return e;
}
const Error& ErrInvalidClaimType() {
  static const Error e = Error::New("invalid claim type");
  return e;
}
const Error& ErrInvalidUsername() {
  static const Error e = Error::New("invalid username");
  return e;
}

namespace {

Result<cel::Env> buildEnvironment() {
  cel::Env env;
  if (auto st = lantora::AddTypes(env); !st) return Fail("create CEL native context types: {}", st.error());
  const struct {
    const char* name;
    const std::shared_ptr<const cel::RecordType>& type;
    const char* description;
  } variables[] = {
      {"auth", lantora::AuthContextType(), "Authentication context"},
      {"openvpn", lantora::OpenVPNContextType(), "OpenVPN session context"},
      {"token", lantora::TokenContextType(), "OAuth2 token context"},
      {"user", lantora::UserContextType(), "Normalized user context"},
  };
  for (const auto& v : variables) {
    if (auto r = env.AddVariable(v.name, cel::Type::Record(v.type), v.description); !r) {
      return std::unexpected(r.error());
    }
  }
  env.EnableStringsExtension(5);
  env.EnableListsExtension(5);
  // all(k, v, ...), exists(k, v, ...) and the transform macros over claim maps.
  env.EnableTwoVarComprehensions();
  return env;
}

}  // namespace

Result<cel::Env> newCELEnvironment() {
  auto env = buildEnvironment();
  if (!env) return Fail("create CEL environment: {}", env.error());
  return env;
}

Result<cel::Program> compileCELProgram(std::string_view expression, const cel::Type& required) {
  auto env = newCELEnvironment();
  if (!env) return Fail("failed to create CEL environment: {}", env.error());
  auto ast = env->Compile(expression);
  if (!ast) return Fail("failed to compile CEL expression: {}", ast.error());
  const cel::Type& got = (*ast)->OutputType();
  // Catches a wrong result type at start-up rather than at the first login: "1 + 1" is an int and
  // is refused where a string is required.
  if (!required.IsAssignableFrom(got)) {
    return Fail("cel expression must evaluate to {}, got {}", required.ToString(), got.ToString());
  }
  auto program = env->Plan(*ast);
  if (!program) return Fail("failed to create CEL program: {}", program.error());
  return program;
}

// Members are initialised in the order the class declares them, and tokenIP_ reads claims_, so
// claims_ must stay declared before it. tokens may be null, which gives an empty IP and empty
// claims. The claims are borrowed, not copied, and must live as long as the activation. Unset
// groups or roles become empty lists.
celActivation::celActivation(types::AuthMode mode, const types::Tokens* tokens, const state::State& state,
                             const types::UserInfo& user)
    : claims_(tokens != nullptr ? tokens->IDTokenClaims.get() : nullptr),
      userSubject_(user.Subject),
      openVPNSession_(state.SessionState),
      userUsername_(user.Username),
      userEmail_(user.Email),
      tokenIP_(claims_ != nullptr ? claims_->IPAddr : std::string()),
      authMode_(types::AuthModeText(mode)),
      openVPNIP_(state.IPAddr),
      openVPNCommonName_(state.Client.CommonName),
      userGroups_(user.Groups.value_or(std::vector<std::string>())),
      userRoles_(user.Roles.value_or(std::vector<std::string>())) {
  token_.IP = &tokenIP_;
  // The pointers are positional and must follow the field order of the context structs. Several
  // have the same type, so a swap would compile and silently exchange values. They point into this
  // object, so a copy would still refer to the original's strings.
  openvpn_ = {&openVPNCommonName_, &openVPNIP_, &openVPNSession_};
  auth_.Mode = &authMode_;
  user_ = {&userEmail_, &userSubject_, &userUsername_, &userGroups_, &userRoles_};
}

// The method is const, yet it fills in the claims on demand, which is why token_ is mutable. An
// unknown name yields nullopt.
std::optional<cel::Value> celActivation::Resolve(const cel::Variable& var) const {
  const std::string& name = var.name;
  if (name == "user") return cel::Value::Record(lantora::NewRecord(&user_));
  if (name == "auth") return cel::Value::Record(lantora::NewRecord(&auth_));
  if (name == "openvpn") return cel::Value::Record(lantora::NewRecord(&openvpn_));
  if (name == "token") {
    // The engine resolves a variable once per evaluation: the claims are
    // converted here only for expressions that reach `token`.
    token_.Claims = claims_ != nullptr ? lantora::NewClaims(claims_->ClaimsMap) : lantora::EmptyClaims();
    return cel::Value::Record(lantora::NewRecord(&token_));
  }
  return std::nullopt;
}

std::unique_ptr<celActivation> newCELActivation(types::AuthMode mode, const types::Tokens* tokens,
                                                const state::State& state, const types::UserInfo& user) {
  return std::make_unique<celActivation>(mode, tokens, state, user);
}

Status CELPrograms::initializeCELPrograms(const config::Config& conf) {
  // Set before compiling, so that if compilation fails resolveUsername reports an error instead of
  // quietly falling back to the provider's name.
  usernameExpressionSet_ = !conf.OAuth2.OpenVPNUsername.empty();
  if (usernameExpressionSet_) {
    auto p = compileCELProgram(conf.OAuth2.OpenVPNUsername, cel::Type::String());
    if (!p) return Fail("failed to initialize username CEL expression: {}", p.error());
    usernameCELPrg = std::move(*p);
  }
  // Each step returns on its first error: programs compiled before it stay set and the later ones
  // are not attempted.
  if (!conf.OAuth2.Validate.Expression.empty()) {
    auto p = compileCELProgram(conf.OAuth2.Validate.Expression, cel::Type::Bool());
    if (!p) return Fail("failed to initialize validation CEL expression: {}", p.error());
    validationCELPrg = std::move(*p);
  }
  if (!conf.OpenVPN.ClientConfig.Expression.empty()) {
    auto p = compileCELProgram(conf.OpenVPN.ClientConfig.Expression, cel::Type::List(cel::Type::String()));
    if (!p) return Fail("failed to initialize client config CEL expression: {}", p.error());
    configsCELPrg = std::move(*p);
  }
  return {};
}

Result<cel::Value> CELPrograms::evalCEL(const cel::Program& program, types::AuthMode mode, const types::Tokens* tokens,
                                        const state::State& state, const types::UserInfo& user) {
  // One activation per call keeps the lazily filled claims out of reach of other threads, so a
  // shared program can be evaluated concurrently.
  celActivation activation(mode, tokens, state, user);
  return program.Eval(activation);
}

Status CELPrograms::CheckIdentityCEL(types::AuthMode mode, const state::State& state, const types::Tokens* tokens,
                                     const types::UserInfo& user) const {
  if (!validationCELPrg) return {};
  auto result = evalCEL(*validationCELPrg, mode, tokens, state, user);
  if (!result) return Fail("failed to evaluate CEL expression: {}", result.error());
  // A result of the wrong kind and a plain false give different errors, so a caller can tell a
  // faulty expression from a refused login.
  if (result->kind() != cel::Kind::Bool) return Fail(ErrCELNotBoolean());
  if (!result->BoolValue()) return Fail(ErrCELValidationFailed());
  return {};
}

Result<std::string> CELPrograms::resolveUsername(types::AuthMode mode, const types::Tokens* tokens,
                                                 const state::State& state, const types::UserInfo& user) const {
  if (!usernameExpressionSet_) return user.Username;
  // Reached when an expression is configured but its compilation failed.
  if (!usernameCELPrg) return Fail("username CEL expression is not initialized");
  auto result = evalCEL(*usernameCELPrg, mode, tokens, state, user);
  if (!result) return Fail("failed to evaluate CEL expression for username: {}", result.error());
  if (result->kind() != cel::Kind::String) {
    return Fail("{}: CEL expression for username did not evaluate to a string: {}", ErrInvalidClaimType(),
                result->RuntimeType().Name());
  }
  std::string username(result->StringValue());
  // An empty result means the expression has no opinion, so the provider's username is used.
  if (username.empty()) return user.Username;
  if (usernameUnsafe(username)) {
    return Fail("{}: username {} contains non-printable characters", ErrInvalidUsername(),
                platform::text::Quote(username));
  }
  return username;
}

// Walks the text one code point at a time, moving on by the number of bytes the decoder reports.
// In "a\n" the letter passes, then the line feed at position 1 is not printable and the result is
// true. Empty text gives false.
bool usernameUnsafe(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 0;
    int32_t r = platform::text::DecodeRune(text, pos, size);
    // A negative value marks bytes that don't decode, and must be tested before the value is used
    // as a character.
    if (r < 0 || !platform::text::IsPrintable(r)) return true;
    pos += size;
  }
  return false;
}

}  // namespace lantora::oauth2
