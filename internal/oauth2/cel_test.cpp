/*
 * Tests the login expressions from compiling to their results: result types, the values bound for
 * each login, the validation verdict, the username and its character check, costly input and
 * parallel use. The helpers build one fixed user, state and token set, and the tables expect those
 * same values in results and error texts, so changing a helper means changing the tables. Most
 * tests loop over a table of cases and print the expression on failure.
 */
#include "internal/oauth2/cel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test/support/matchers/matchers.h"

namespace lantora::oauth2 {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using types::AuthMode;

// Roles stays unset, which lets the activation test show that an absent list reads as empty. The
// two groups matter as well: one test counts them and another indexes past them.
types::UserInfo Alice() {
  types::UserInfo u;
  u.Subject = "sub-1";
  u.Email = "alice@example.com";
  u.Username = "alice";
  u.Groups = std::vector<std::string>{"staff", "vpn-users"};
  return u;
}

state::State TestState() {
  state::State s;
  s.IPAddr = "192.0.2.7";
  s.SessionState = "Initial";
  s.Client.CommonName = "laptop-1";
  return s;
}

// The caller must keep the returned pointer while evaluating, because evalCEL receives a raw
// pointer to the tokens.
std::shared_ptr<types::Tokens> TokensWithClaims(std::string_view json) {
  auto claims = std::make_shared<idtoken::Claims>();
  EXPECT_TRUE(claims->UnmarshalJSON(json));
  auto tokens = std::make_shared<types::Tokens>();
  tokens->IDTokenClaims = claims;
  return tokens;
}

// The arguments follow the order in which the expressions are compiled: username, validation,
// client configuration. All three are strings, so swapping two of them still builds.
config::Config ConfigWith(std::string username, std::string validate, std::string configs) {
  config::Config c;
  c.OAuth2.OpenVPNUsername = std::move(username);
  c.OAuth2.Validate.Expression = std::move(validate);
  c.OpenVPN.ClientConfig.Expression = std::move(configs);
  return c;
}

// Requiring dyn lets an expression of whatever type compile, so a table can mix strings, lists and
// booleans. Compile errors come back through the same Result as evaluation errors.
Result<cel::Value> Eval(std::string_view expr, const types::Tokens* tokens, const types::UserInfo& user,
                        AuthMode mode = AuthMode::Interactive) {
  auto p = compileCELProgram(expr, cel::Type::Dyn());
  if (!p) return std::unexpected(p.error());
  return CELPrograms::evalCEL(*p, mode, tokens, TestState(), user);
}

TEST(CompileCELProgram, ResultTypeAndErrors) {
  struct Case {
    std::string expr;
    cel::Type required;
    std::string wantError;  // empty: compiles
  } cases[] = {
      {"user.username", cel::Type::String(), ""},
      {"user.groups.filter(g, g.startsWith('vpn-'))", cel::Type::List(cel::Type::String()), ""},
      {"token.claims.role", cel::Type::String(), ""},  // dyn: checked when evaluating
      {"1 + 2", cel::Type::String(), "cel expression must evaluate to string, got int"},
      {"user.groups", cel::Type::Bool(), "cel expression must evaluate to bool, got list(string)"},
      {"user.nope", cel::Type::String(), "failed to compile CEL expression: "},
      {"session.id", cel::Type::String(), "undeclared reference to 'session'"},
      {"user.email ==", cel::Type::Bool(), "failed to compile CEL expression: "},
  };
  // Errors are matched by substring, so the cases need not repeat the whole compiler message.
  for (const auto& tc : cases) {
    auto p = compileCELProgram(tc.expr, tc.required);
    if (tc.wantError.empty()) {
      EXPECT_THAT(p, IsOk()) << tc.expr;
    } else {
      EXPECT_THAT(p, HasErrorText(HasSubstr(tc.wantError))) << tc.expr;
    }
  }
}

TEST(InitializeCELPrograms, CompilesNonEmptyExpressionsInOrder) {
  CELPrograms none;
  ASSERT_TRUE(none.initializeCELPrograms(ConfigWith("", "", "")));
  // Empty expressions are no error; their programs are just left unset.
  EXPECT_FALSE(none.usernameCELPrg || none.validationCELPrg || none.configsCELPrg);

  CELPrograms all;
  ASSERT_TRUE(all.initializeCELPrograms(ConfigWith("user.email", "auth.mode == 'interactive'", "user.groups")));
  EXPECT_TRUE(all.usernameCELPrg && all.validationCELPrg && all.configsCELPrg);

  // Both broken: the username expression is reported first.
  CELPrograms bad;
  // The same object is initialised three times. Clearing the expressions one after another
  // uncovers the next error: username first, then validation, then client configuration.
  EXPECT_THAT(bad.initializeCELPrograms(ConfigWith("1", "'x'", "[1]")),
              HasErrorText("failed to initialize username CEL expression: cel expression must evaluate to string, "
                           "got int"));
  EXPECT_THAT(bad.initializeCELPrograms(ConfigWith("", "'x'", "[1]")),
              HasErrorText(HasSubstr("failed to initialize validation CEL expression: cel expression must evaluate "
                                     "to bool, got string")));
  EXPECT_THAT(bad.initializeCELPrograms(ConfigWith("", "", "[1]")),
              HasErrorText(HasSubstr("failed to initialize client config CEL expression: cel expression must "
                                     "evaluate to list(string), got list(int)")));
}

TEST(Activation, BindsContextsForBothModes) {
  // The claim names include a URL and one with a colon, which an expression can reach only in
  // backquotes. The number 3 arrives as a double yet still equals the integer literal 3.
  auto tokens = TokensWithClaims(
      R"({"sub":"sub-1","ipaddr":"198.51.100.2","amr":["mfa"],"n":3,"https://example.com/roles":["vpn"],"cognito:groups":["a"]})");
  struct Case {
    std::string expr;
    std::string want;
    AuthMode mode = AuthMode::Interactive;
  } cases[] = {
      {"auth.mode", "\"interactive\""},
      {"auth.mode", "\"non-interactive\"", AuthMode::NonInteractive},
      {"[openvpn.commonName, openvpn.ip, openvpn.sessionState]", R"(["laptop-1", "192.0.2.7", "Initial"])"},
      {"[user.subject, user.email, user.username]", R"(["sub-1", "alice@example.com", "alice"])"},
      {"user.groups.size() == 2 && user.roles == []", "true"},
      {"token.ip", "\"198.51.100.2\""},
      {"'mfa' in token.claims.amr && token.claims.n == 3", "true"},
      {"type(token.claims.n) == double", "true"},
      {"token.claims.sub == user.subject", "true"},
      // Claim names that are no identifiers, and both keys and values of the claims.
      {"'vpn' in token.claims.`https://example.com/roles` && has(token.claims.`cognito:groups`)", "true"},
      {"token.claims.exists(k, v, k.startsWith('https://example.com/') && 'vpn' in v)", "true"},
      {"token.claims.transformList(k, v, k.startsWith('https://'), v)", R"([["vpn"]])"},
  };
  for (const auto& tc : cases) {
    auto v = Eval(tc.expr, tokens.get(), Alice(), tc.mode);
    // A fatal assertion, because the next line dereferences the result. DebugString puts strings
    // in quotes, which explains the escaped quotes in the expected values.
    ASSERT_THAT(v, IsOk()) << tc.expr;
    EXPECT_EQ(v->DebugString(), tc.want) << tc.expr;
  }
}

TEST(Activation, WithoutIDTokenClaimsTokenIsEmpty) {
  types::Tokens no_claims;  // manual endpoints: a token set without claims
  // A null token set and one without claims must behave alike: an empty claims map and an empty
  // token.ip.
  for (const types::Tokens* tokens : std::vector<const types::Tokens*>{nullptr, &no_claims}) {
    auto v = Eval("!has(token.claims.x) && token.claims.size() == 0 && token.ip == ''", tokens, Alice());
    ASSERT_THAT(v, IsOk());
    EXPECT_TRUE(v->BoolValue());
  }
  // Reading an absent claim is an error and not a null or false value, so expressions have to
  // guard such access with has().
  EXPECT_THAT(Eval("token.claims.x == 'a'", nullptr, Alice()), HasErrorText(HasSubstr("no such key")));
}

TEST(CheckIdentityCEL, Outcomes) {
  // Absent groups must make the membership test false, which is a refusal by the rule, instead of
  // failing the evaluation.
  types::UserInfo no_groups = Alice();
  no_groups.Groups.reset();
  struct Case {
    std::string expr;
    types::UserInfo user;
    AuthMode mode;
    const Error* want;  // null: admitted
    std::string wantText;
  } cases[] = {
      {"'vpn-users' in user.groups", Alice(), AuthMode::Interactive, nullptr, ""},
      {"'vpn-users' in user.groups", no_groups, AuthMode::Interactive, &ErrCELValidationFailed(),
       "cel validation failed"},
      // Silent re-authentication admitted under a different rule.
      {"auth.mode == 'non-interactive' || 'admins' in user.groups", Alice(), AuthMode::NonInteractive, nullptr, ""},
      {"auth.mode == 'non-interactive' || 'admins' in user.groups", Alice(), AuthMode::Interactive,
       &ErrCELValidationFailed(), "cel validation failed"},
      {"dyn(user.email)", Alice(), AuthMode::Interactive, &ErrCELNotBoolean(),
       "cel expression did not evaluate to a boolean value"},
      {"token.claims.admin == true", Alice(), AuthMode::Interactive, nullptr,
       "failed to evaluate CEL expression: no such key: admin"},
  };
  // An empty wantText marks an admitted login. The last case leaves want null and still expects an
  // error, which is then checked by its text alone.
  for (const auto& tc : cases) {
    CELPrograms p;
    ASSERT_TRUE(p.initializeCELPrograms(ConfigWith("", tc.expr, "")));
    auto st = p.CheckIdentityCEL(tc.mode, TestState(), nullptr, tc.user);
    if (tc.wantText.empty()) {
      EXPECT_THAT(st, IsOk()) << tc.expr;
      continue;
    }
    // Must be fatal, because st.error() further down needs a status that holds an error.
    ASSERT_FALSE(st) << tc.expr;
    EXPECT_THAT(st, HasErrorText(tc.wantText)) << tc.expr;
    if (tc.want != nullptr) {
      EXPECT_TRUE(Is(st.error(), *tc.want));
    }
  }
  CELPrograms none;
  ASSERT_TRUE(none.initializeCELPrograms(ConfigWith("", "", "")));
  // Without a validation expression even a user with no groups is admitted.
  EXPECT_TRUE(none.CheckIdentityCEL(AuthMode::Interactive, TestState(), nullptr, no_groups));
}

TEST(ResolveUsername, Outcomes) {
  struct Case {
    std::string expr;
    std::string want;  // the username, or the error text
    const Error* wantError = nullptr;
  } cases[] = {
      {"", "alice"},  // no expression: the provider's name, unchecked
      {"user.email", "alice@example.com"},
      {"user.email.split('@')[0] + '-vpn'", "alice-vpn"},
      {"''", "alice"},  // empty result falls back
      {"'Zoë Ünal 42'", "Zoë Ünal 42"},
      {"'a\\nb'", "invalid username: username \"a\\nb\" contains non-printable characters", &ErrInvalidUsername()},
      {"'a\\u00a0b'", "invalid username: username \"a\\u00a0b\" contains non-printable characters",
       &ErrInvalidUsername()},
      {"dyn(7)", "invalid claim type: CEL expression for username did not evaluate to a string: int",
       &ErrInvalidClaimType()},
      {"user.groups[5]", "failed to evaluate CEL expression for username: index out of range: 5"},
  };
  for (const auto& tc : cases) {
    CELPrograms p;
    ASSERT_TRUE(p.initializeCELPrograms(ConfigWith(tc.expr, "", ""))) << tc.expr;
    auto name = p.resolveUsername(AuthMode::Interactive, nullptr, TestState(), Alice());
    // If a case that expects an error yields a name instead, the comparison still fails, because
    // want then holds the error text.
    if (name) {
      EXPECT_EQ(*name, tc.want) << tc.expr;
      continue;
    }
    EXPECT_THAT(name, HasErrorText(tc.want)) << tc.expr;
    if (tc.wantError != nullptr) {
      EXPECT_TRUE(Is(name.error(), *tc.wantError)) << tc.expr;
    }
  }
  // An expression configured but never compiled.
  CELPrograms uninitialised;
  config::Config conf = ConfigWith("user.email", "", "");
  ASSERT_TRUE(uninitialised.initializeCELPrograms(conf));
  // Drops the program while an expression stays configured. The outcome has to be an error, not
  // the fallback to "alice", which is meant for a login without an expression.
  uninitialised.usernameCELPrg.reset();
  EXPECT_THAT(uninitialised.resolveUsername(AuthMode::Interactive, nullptr, TestState(), Alice()),
              HasErrorText("username CEL expression is not initialized"));
}

// Covers three reasons for refusal: control characters, invisible or unusual spaces, and broken
// UTF-8 such as a cut-off or overlong sequence. The NUL case passes its length, since the string
// would otherwise end at the NUL.
TEST(UsernameUnsafe, PrintableCategoriesAndUTF8) {
  struct Case {
    std::string text;
    bool unsafe;
  } cases[] = {
      {"alice", false},
      {"a b", false},
      {"jörg.müller@example.com", false},
      {"名前", false},
      {"e\xCC\x81", false},  // letter + combining mark
      {"€$+^", false},
      {"", false},
      {"a\tb", true},
      {"a\rb", true},
      {"a\x7f", true},
      {"a\xC2\xA0", true},      // no-break space
      {"a\xE2\x80\xA8", true},  // line separator
      {"\xE2\x80\x8B", true},   // zero width space (format)
      {"a\xff", true},
      {"\xC3", true},
      {"\xC0\xAF", true},  // overlong
      {std::string("a\0b", 3), true},
  };
  for (const auto& tc : cases) EXPECT_EQ(usernameUnsafe(tc.text), tc.unsafe) << tc.text;
}

// Hostile expressions end with an error in bounded time, never a crash.
TEST(HostileInput, CompileOrEvaluationErrors) {
  // 5000 nested parentheses around a valid literal, so depth is the sole reason to refuse it.
  std::string deep(5000, '(');
  deep += "true" + std::string(5000, ')');
  // Starts at 16 characters and grows by 33 per term, so the loop adds 6061 terms and stops at
  // 200029 characters.
  std::string long_expr = "user.email == ''";
  while (long_expr.size() < 200000) long_expr += " || user.email == 'x@example.com'";
  std::string huge_list = "[";
  for (int i = 0; i < 100000; ++i) huge_list += "'a',";
  huge_list += "'b'].size() > 0";
  for (const std::string& expr : {deep, long_expr}) {
    auto p = compileCELProgram(expr, cel::Type::Bool());
    EXPECT_FALSE(p) << expr.substr(0, 40);
  }
  auto list_prg = compileCELProgram(huge_list, cel::Type::Bool());
  // The list of 100001 elements may be refused when compiling. If it does compile, it must
  // evaluate; EXPECT_TRUE here asks for a result, not for a true one.
  if (list_prg) {
    EXPECT_TRUE(CELPrograms::evalCEL(*list_prg, AuthMode::Interactive, nullptr, TestState(), Alice()));
  }

  types::UserInfo many = Alice();
  // The 20000 groups are equal on purpose: all() then finds no mismatch to stop at, and the nested
  // form would need 400 million comparisons.
  many.Groups = std::vector<std::string>(20000, "group");
  many.Email = std::string(30, 'a') + "!";
  for (std::string_view expr : {
           "user.groups.all(a, user.groups.all(b, a == b))",
           "user.groups.map(a, user.groups.map(b, a + b)).size() > 0",
           "lists.range(100000).map(x, lists.range(100000).size()).size() > 0",
       }) {
    auto p = compileCELProgram(expr, cel::Type::Bool());
    ASSERT_THAT(p, IsOk()) << expr;
    auto v = CELPrograms::evalCEL(*p, AuthMode::Interactive, nullptr, TestState(), many);
    // A Result is false when it holds an error, so evaluation must be cut short; a boolean false
    // would not pass.
    EXPECT_FALSE(v) << expr;
  }
  // RE2 has no backtracking: the classic catastrophic pattern is linear.
  auto re = compileCELProgram("user.email.matches('^(a+)+$')", cel::Type::Bool());
  ASSERT_TRUE(re);
  auto v = CELPrograms::evalCEL(*re, AuthMode::Interactive, nullptr, TestState(), many);
  ASSERT_TRUE(v);
  // The trailing "!" keeps the 30 letters from matching, the case in which a backtracking engine
  // would try every split.
  EXPECT_FALSE(v->BoolValue());
}

TEST(CELPrograms, ConcurrentEvaluationKeepsActivationsApart) {
  CELPrograms p;
  ASSERT_TRUE(p.initializeCELPrograms(ConfigWith("token.claims.preferred_username + '-' + user.subject", "", "")));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ids do not overlap between threads, as i stays below 200. For t = 2 and i = 5 the id is
        // 2005 and the expected name "u2005-2005", built from both claim and subject, so a mix-up
        // of either one shows.
        std::string id = std::to_string(t * 1000 + i);
        auto tokens = TokensWithClaims(R"({"preferred_username":"u)" + id + R"("})");
        types::UserInfo user = Alice();
        user.Subject = id;
        auto name = p.resolveUsername(AuthMode::NonInteractive, tokens.get(), TestState(), user);
        if (!name || *name != "u" + id + "-" + id) ++mismatches;
      }
    });
  }
  // Joining comes before the counter is read and before p goes out of scope; destroying a joinable
  // std::thread would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace lantora::oauth2
