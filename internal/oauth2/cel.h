// The login expressions: validation rule, OpenVPN username and client
// configuration names, compiled once at start-up and evaluated per login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/oauth2/lantora/context.h"
#include "internal/oauth2/types/types.h"
#include "internal/platform/cel/cel.h"
#include "internal/platform/errors/error.h"
#include "internal/state/state.h"

namespace lantora::oauth2 {

namespace cel = platform::cel;

const Error& ErrCELNotBoolean();        // "cel expression did not evaluate to a boolean value"
const Error& ErrCELValidationFailed();  // "cel validation failed"
const Error& ErrInvalidClaimType();     // "invalid claim type"
const Error& ErrInvalidUsername();      // "invalid username"

// newCELEnvironment: the four context types and variables with the strings
// and lists extensions. Errors: "create CEL environment: %w".
Result<cel::Env> newCELEnvironment();

// compileCELProgram compiles an expression whose result must be assignable
// to `required` (dyn passes and is checked when evaluating).
Result<cel::Program> compileCELProgram(std::string_view expression, const cel::Type& required);

// celActivation binds the four variables for one evaluation. It owns the
// strings the context records refer to, so it must outlive the evaluation;
// it is not copyable. The claims map is converted on first use of `token`.
class celActivation final : public cel::Activation {  // NOLINT(readability-identifier-naming): the shared name
 public:
  celActivation(types::AuthMode mode, const types::Tokens* tokens, const state::State& state,
                const types::UserInfo& user);
  celActivation(const celActivation&) = delete;
  celActivation& operator=(const celActivation&) = delete;

  std::optional<cel::Value> Resolve(const cel::Variable& var) const override;

 private:
  mutable lantora::TokenContext token_{};
  lantora::OpenVPNContext openvpn_{};
  lantora::AuthContext auth_{};
  const idtoken::Claims* claims_ = nullptr;
  std::string userSubject_;
  std::string openVPNSession_;
  std::string userUsername_;
  std::string userEmail_;
  std::string tokenIP_;
  std::string authMode_;
  std::string openVPNIP_;
  std::string openVPNCommonName_;
  std::vector<std::string> userGroups_;
  std::vector<std::string> userRoles_;
  lantora::UserContext user_{};
};

// newCELActivation builds the activation for one evaluation.
std::unique_ptr<celActivation> newCELActivation(types::AuthMode mode, const types::Tokens* tokens,
                                                const state::State& state, const types::UserInfo& user);

// The compiled login expressions; immutable after initializeCELPrograms and
// safe to evaluate from many threads.
class CELPrograms {
 public:
  // initializeCELPrograms compiles the non-empty expressions of the
  // configuration: username, validation, client configuration (that order).
  Status initializeCELPrograms(const config::Config& conf);

  // CheckIdentityCEL applies the validation expression; no expression admits.
  Status CheckIdentityCEL(types::AuthMode mode, const state::State& state, const types::Tokens* tokens,
                          const types::UserInfo& user) const;

  // resolveUsername gives the username for OpenVPN: the expression's result,
  // or the provider's username when no expression is set or it yields "".
  Result<std::string> resolveUsername(types::AuthMode mode, const types::Tokens* tokens, const state::State& state,
                                      const types::UserInfo& user) const;

  // evalCEL evaluates a program with a fresh activation.
  static Result<cel::Value> evalCEL(const cel::Program& program, types::AuthMode mode, const types::Tokens* tokens,
                                    const state::State& state, const types::UserInfo& user);

  std::optional<cel::Program> validationCELPrg;
  std::optional<cel::Program> usernameCELPrg;
  std::optional<cel::Program> configsCELPrg;

 private:
  bool usernameExpressionSet_ = false;
};

// usernameUnsafe reports text that is not valid UTF-8 or holds a character
// other than letters, marks, numbers, punctuation, symbols and U+0020.
bool usernameUnsafe(std::string_view text);

}  // namespace lantora::oauth2
