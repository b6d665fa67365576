/*
 * Tests the expression engine from source text to result. Tables of cases pass through
 * ExpectCases, which compiles, plans and evaluates each expression and compares either the debug
 * rendering of the value or a part of the error message. They share one environment and one
 * activation, built on first use and left unchanged; tests that alter options, declarations or
 * variable values build their own and call the stages themselves. Parser and checker tests stop at
 * the stage they examine, so a rejection there cannot come from a later one. The remaining tests
 * cover what a single result cannot show: how often variables are resolved, where errors point,
 * lifetimes, cost limits and concurrent use.
 */
#include "internal/platform/cel/cel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::cel {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

using ::testing::HasSubstr;

// Every caller gets the same descriptor, so the type registered in an environment and the type of
// the records bound at evaluation are one object. The order of the fields matters, because
// MakeUser supplies the values by position.
std::shared_ptr<const RecordType> UserType() {
  static const auto t = std::make_shared<const RecordType>(
      "test.User", std::vector<RecordType::Field>{{"email", Type::String()},
                                                  {"groups", Type::List(Type::String())},
                                                  {"claims", Type::Map(Type::String(), Type::Dyn())}});
  return t;
}

// Returns a separate environment to each caller, so a test may change its options without
// affecting others. The checks are EXPECT rather than ASSERT because ASSERT returns without a
// value and would not compile in a function that returns one.
Env TestEnv() {
  Env env;
  EXPECT_TRUE(env.AddRecordType(UserType()));
  EXPECT_TRUE(env.AddVariable("user", Type::Record(UserType())));
  EXPECT_TRUE(env.AddVariable("n", Type::Int()));
  // Declared dyn so that type mismatches on it pass the checker and surface only in evaluation.
  EXPECT_TRUE(env.AddVariable("d", Type::Dyn()));
  env.EnableStringsExtension();
  env.EnableListsExtension();
  env.EnableTwoVarComprehensions();
  return env;
}

// The values follow the field order of UserType: email, groups, claims. Leaving out claims gives
// an empty map, not an absent field.
Value MakeUser(std::string email, std::vector<std::string> groups, std::vector<std::pair<Value, Value>> claims = {}) {
  std::vector<Value> group_values;
  for (auto& g : groups) group_values.push_back(Value::String(g));
  return Value::Record(std::make_shared<FieldRecord>(
      UserType(), std::vector<Value>{Value::String(std::move(email)), Value::List(std::move(group_values)),
                                     Value::Map(std::move(claims))}));
}

// The two claims cover both ways of naming a key: ipaddr can be selected as a plain name, while
// the roles key contains characters that need backticks. n and d hold the same number as int and
// as double.
MapActivation DefaultActivation() {
  MapActivation act;
  act.Bind("user", MakeUser("alice@example.com", {"staff", "vpn-users"},
                            {{Value::String("ipaddr"), Value::String("10.0.0.1")},
                             {Value::String("https://example.com/roles"),
                              Value::List(std::vector<Value>{Value::String("admin")})}}));
  act.Bind("n", Value::Int(7));
  act.Bind("d", Value::Double(7.0));
  return act;
}

// Run compiles (checked) and evaluates; errors of any stage come back as error values.
Value Evaluate(const Env& env, std::string_view expr, const Activation& act) {
  auto ast = env.Compile(expr);
  // The prefix names the stage that failed, so a case can demand a compile error with "error:
  // compile: " and not be satisfied by a failure during evaluation.
  if (!ast) return Value::Error("compile: " + ast.error().Text());
  auto program = env.Plan(*ast);
  if (!program) return Value::Error("plan: " + program.error().Text());
  // EvalValue keeps an evaluation error as a value, which gives failures of all three stages the
  // same form for the caller.
  return program->EvalValue(act);
}

// Both objects are built on the first call and reused, which spares each table row the setup. That
// is sound only while nothing changes them, hence the const.
Value Evaluate(std::string_view expr) {
  static const Env env = TestEnv();
  static const MapActivation act = DefaultActivation();
  return Evaluate(env, expr, act);
}

// Expected result: the value in expression syntax, or "error: <substring>".
struct Case {
  std::string expr;
  // A value must equal DebugString exactly, so strings keep their quotes and unsigned integers
  // their suffix, as in 47u.
  std::string want;
};

// A row that should fail but yields a value ends the helper through ASSERT, skipping the rest of
// that table; a wrong value or message is only recorded and the loop goes on.
void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Value got = Evaluate(c.expr);
    if (c.want.starts_with("error: ")) {
      ASSERT_TRUE(got.IsError()) << c.expr << " gave " << got.DebugString();
      // The prefix "error: " is 7 characters long, so substr(7) leaves the expected part of the
      // message. A row with nothing after the prefix accepts any error.
      EXPECT_THAT(got.ErrorMessage(), HasSubstr(c.want.substr(7))) << c.expr;
    } else {
      EXPECT_EQ(got.DebugString(), c.want) << c.expr;
    }
  }
}

// Covers the literal forms, operator binding and comments, observed through the evaluated result.
// For example 1 + 2 * 3 - 4 / 2 % 3 groups as 1 + 6 - ((4 / 2) % 3), which is 7 - 2 = 5.
TEST(Parse, LiteralsEscapesAndPrecedence) {
  ExpectCases({
      {R"("a\tb\"c\\" == 'a\x09b"c\\')", "true"},
      {R"(r"\d+\n" == "\\d+\\n")", "true"},
      {R"('''x''x''')", R"("x''x")"},
      {"\"\"\"line1\nline2\"\"\"", R"("line1\nline2")"},
      {R"(b'\303\277' == b'ÿ')", "true"},
      {R"(size(b'\xff\000'))", "2"},
      {R"("\377" == "\u00ff" && "\U0001F431".size() == 1)", "true"},
      {"0x1F + 0x10u", "error: compile: "},  // int + uint do not mix
      {"0x1Fu + 0x10U", "47u"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615u", "18446744073709551615u"},
      {".5 + 1e3 + 2.5e-1", "1000.75"},
      {"1 + 2 * 3 - 4 / 2 % 3", "5"},
      {"!false || false && false", "true"},
      {"false ? 1 : false ? 2 : 3", "3"},
      {"true ? 1 : false ? 2 : 3", "1"},
      {"-(-7) - -7", "14"},
      {"2 in [1, 2] && 'k' in {'k': 1} && !(3 in [1, 2])", "true"},
      {"[1, 2, 3][1] + {'a': {'b': 5}}.a.b + {'a': [9]}['a'][0]", "16"},
      {"// comment\n  1 // trailing\n", "1"},
      {"[1, 2, ][2 - 1]", "2"},
  });
}

TEST(Parse, ErrorsCarryPositionAndCaret) {
  // The backslash is the fifth character of the second line, after two spaces, the quote and the
  // a, so the position is 2:5 and four dots precede the caret. It points at the escape, not at the
  // start of the literal.
  auto r = Parse("1 + \n  'a\\s'");
  EXPECT_THAT(r, HasErrorText("ERROR: <input>:2:5: Syntax error: invalid escape sequence\n |   'a\\s'\n | ....^"));

  // Each of these must fail in the parser itself, before any name or type is looked up. That
  // includes misuse of macros, since has(a) lacks a field selection and x.all(1, true) lacks a
  // variable name. In r'\'' the backslash does not escape, so the raw string ends at the second
  // quote and a stray one remains.
  for (std::string_view bad :
       {"1 +", "(1", "a.", "[1, 2", "{1: }", "'unterminated", "\"\\uD800\"", "b'\\U0001F431", "9223372036854775808",
        "18446744073709551616u", "if", "1 = 2", "has(a)", "x.all(1, true)", "a $ b", "\"\xff\"", "r'\\''"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

// Deep nesting must produce an error instead of exhausting the stack. The inputs reach depth in
// different ways: brackets, prefix operators, operator chains, index chains and unclosed calls.
TEST(Parse, HostileInputIsRejectedNotCrashing) {
  ParseOptions opts;
  std::vector<std::string> inputs = {
      std::string(100000, '(') + "1" + std::string(100000, ')'),
      std::string(50000, '!') + "true",
      std::string(50000, '-') + "1",
      std::string(30000, '[') + std::string(30000, ']'),
      "a" + std::string(100, '.'),
  };
  // Depth needs no brackets: a left-associative operator places every earlier sum inside the next
  // call, so 30000 additions describe a tree about 30000 calls deep.
  std::string chain = "1";
  for (int i = 0; i < 30000; ++i) chain += "+1";
  inputs.push_back(chain);
  // Postfix indexing nests in the same way, with each [0] taking the whole chain before it as its
  // operand.
  std::string index = "a";
  for (int i = 0; i < 30000; ++i) index += "[0]";
  inputs.push_back(index);
  // These calls are never closed, so the parser has to give up on the way down, before it could
  // meet the end of the input.
  std::string calls;
  for (int i = 0; i < 20000; ++i) calls += "f(";
  inputs.push_back(calls);
  for (const auto& in : inputs) {
    auto r = Parse(in, opts);
    // Only the first 40 characters are printed, since the inputs run to many thousands.
    ASSERT_FALSE(r) << in.substr(0, 40);
  }
  // The parentheses here are balanced and the expression would be valid if shallow, so checking
  // the text proves that the limit rejected it and not some syntax error.
  EXPECT_THAT(Parse(std::string(100000, '(') + "1" + std::string(100000, ')')),
              HasErrorText(HasSubstr("exceeds limit")));
  // Long but flat input within the limits parses: a list of 30000 elements.
  std::string list = "[0";
  // Adds 30000 elements to the initial 0, giving 30001. They are siblings at one level, so the
  // count must not be mistaken for depth.
  for (int i = 0; i < 30000; ++i) list += ",1";
  list += "].size()";
  EXPECT_EQ(Evaluate(list).DebugString(), "30001");
  // The spec-required minimum nesting still parses.
  EXPECT_TRUE(Parse(std::string(24, '[') + "1" + std::string(24, ']')));
  EXPECT_TRUE(Parse(std::string(32, '(') + "1" + std::string(32, ')')));
}

// Pins the wording that users of the checker see. A member call lists its receiver before the
// parentheses, 'string.(int)', while an operator lists all operands inside them, '(int, string)'.
TEST(Check, ErrorMessages) {
  Env env = TestEnv();
  auto r = env.Compile("1 + x");
  EXPECT_THAT(r, HasErrorText("ERROR: <input>:1:5: undeclared reference to 'x' (in container '')\n | 1 + x\n | ....^"));
  struct {
    std::string expr, want;
  } cases[] = {
      {"1 + 'a'", "found no matching overload for '_+_' applied to '(int, string)'"},
      {"'a'.startsWith(1)", "found no matching overload for 'startsWith' applied to 'string.(int)'"},
      {"user.phone", "undefined field 'phone'"},
      {"n.field", "type 'int' does not support field selection"},
      {"n.all(x, true)", "cannot be range of a comprehension"},
      {"[1].map(x, y)", "undeclared reference to 'y'"},
      {"unknown_fn(1)", "undeclared reference to 'unknown_fn'"},
  };
  for (const auto& c : cases) {
    // Stops after Compile, so these mistakes have to be found without evaluating anything.
    auto res = env.Compile(c.expr);
    EXPECT_THAT(res, HasErrorText(HasSubstr(c.want))) << c.expr;
  }
}

// The type comes from the checker alone. Elements of differing types widen a list to list(dyn), as
// does an empty list, which offers no element to infer from. In d + 1 the int operand is enough to
// settle the result as int, although d itself is dyn.
TEST(Check, OutputTypes) {
  Env env = TestEnv();
  struct {
    std::string expr, type;
  } cases[] = {
      {"[1, 2]", "list(int)"},
      {"[1, 'a']", "list(dyn)"},
      {"[]", "list(dyn)"},
      {"{'a': 1}", "map(string, int)"},
      {"user.groups", "list(string)"},
      {"user.claims.sub", "dyn"},
      {"user.groups.map(g, g.size())", "list(int)"},
      {"user.groups.filter(g, g != '')", "list(string)"},
      {"user.groups.exists(g, g == 'x')", "bool"},
      {"d + 1", "int"},
      {"d", "dyn"},
      {"type(1)", "type(int)"},
      {"int", "type(int)"},
      {"n > 1 ? 'a' : 'b'", "string"},
      {"'a,b'.split(',')", "list(string)"},
      {"timestamp('2024-01-01T00:00:00Z') - duration('1h')", "google.protobuf.Timestamp"},
      {"user", "test.User"},
  };
  for (const auto& c : cases) {
    auto res = env.Compile(c.expr);
    // Must stop on failure, because the next line dereferences the result.
    ASSERT_THAT(res, IsOk()) << c.expr;
    EXPECT_EQ((*res)->OutputType().ToString(), c.type) << c.expr;
  }
}

TEST(Types, NotationAndAssignability) {
  // Parsing and printing must be inverses for these notations, including nested parameters, so
  // that a type written as text can be stored and read back.
  for (std::string_view t : {"bool", "int", "string", "list(string)", "map(string, dyn)", "type(int)", "dyn",
                             "list(map(int, list(bytes)))"}) {
    auto parsed = Type::Parse(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_EQ(parsed->ToString(), t);
  }
  // Malformed notation is refused: a missing parenthesis, a map with one parameter where it needs
  // two, and a parameter on a type that takes none.
  EXPECT_FALSE(Type::Parse("list(string"));
  EXPECT_FALSE(Type::Parse("map(string)"));
  EXPECT_FALSE(Type::Parse("int(string)"));

  // Assignability lets dyn stand in for a concrete type, either as a whole or as the element type
  // of a list, whereas list(int) and list(string) stay incompatible because both element types are
  // known.
  Type strings = Type::List(Type::String());
  EXPECT_TRUE(strings.IsAssignableFrom(Type::List(Type::String())));
  EXPECT_TRUE(strings.IsAssignableFrom(Type::List(Type::Dyn())));
  EXPECT_TRUE(strings.IsAssignableFrom(Type::Dyn()));
  EXPECT_FALSE(strings.IsAssignableFrom(Type::List(Type::Int())));
  EXPECT_FALSE(Type::String().IsAssignableFrom(Type::Int()));
  EXPECT_FALSE(Type::Bool().IsAssignableFrom(Type::Record(UserType())));
  EXPECT_TRUE(Type::Record(UserType()).IsAssignableFrom(Type::Record(UserType())));
}

// Errors are ordinary values that || and && can absorb from either side: 1 / 0 > 0 || true is true
// because the right operand alone decides. When the other operand does not decide, as in 1 / 0 > 0
// && true, the error is the result.
TEST(Eval, ErrorsAsValuesAndLogic) {
  // The macros follow from that logic. In [1, 2].exists(x, x / 0 == 1 || x == 2) element 1 gives
  // an error and element 2 gives true, which settles the answer; in the all case neither element
  // yields false, so the error remains. exists_one has to count every element, so an error in one
  // is never absorbed, even though element 1 of [0, 1] matches.
  ExpectCases({
      {"1 / 0", "error: division by zero"},
      {"1 % 0", "error: modulus by zero"},
      {"9223372036854775807 + 1", "error: return error for overflow"},
      {"-9223372036854775808 / -1", "error: return error for overflow"},
      {"0u - 1u", "error: return error for overflow"},
      {"1 / 0 > 0 || true", "true"},
      {"true || 1 / 0 > 0", "true"},
      {"1 / 0 > 0 && false", "false"},
      {"false && 1 / 0 > 0", "false"},
      {"1 / 0 > 0 && true", "error: division by zero"},
      {"true && 1 / 0 > 0", "error: division by zero"},
      {"{'a': 1}.b", "error: no such key: b"},
      {"{'a': 1}['x']", "error: no such key: x"},
      {"[1, 2][2]", "error: index out of range"},
      {"[1, 2].exists(x, x / 0 == 1 || x == 2)", "true"},
      {"[1, 2].all(x, x / 0 == 1 || x == 3)", "error: division by zero"},
      {"[0, 1].exists_one(x, 1 / x == 1)", "error: division by zero"},
      {"dyn('a') + 1", "error: no such overload"},
      {"dyn(1) == 1u", "true"},
      {"dyn(1.0) == 1 && dyn(1u) < 2.5 && dyn(-1) < 1u", "true"},
      {"dyn(0.0 / 0.0) == dyn(0.0 / 0.0)", "false"},
      {"[1, 'a'] == [1, 'a'] && dyn({1: 'a'}) == {1u: 'a'} && dyn([1]) != ['1']", "true"},
      {"{1: 'a'} == {1u: 'a'}", "error: found no matching overload for '_==_'"},
      {"{1: 'int', 'k': 'str'}[dyn(1.0)]", "\"int\""},
      {"{'a': 1, 'a': 2}", "error: repeated key"},
  });
}

// Traces worth knowing: sizes count code points in strings but bytes in bytes, so the sum is 3 + 1
// + 2 + 1 = 7, and int() cuts towards zero, so 42 + 3 - 3 + 7 = 49.
TEST(Eval, StandardFunctionsAndConversions) {
  // The pattern ^(a+)+$ on a long run of a's with a final ! takes exponential time in a
  // backtracking matcher, so this row also requires matching that does not backtrack that way. In
  // [1, 2].map(x, [3, 4].map(x, x)) the inner x hides the outer one, hence two copies of [3, 4].
  ExpectCases({
      {"'hello'.contains('ell') && 'hello'.startsWith('he') && 'hello'.endsWith('lo')", "true"},
      {"'ünï'.size() + size(b'\\xff') + size([1, 2]) + size({1: 2})", "7"},
      {"'user@example.com'.matches('^[a-z]+@example\\\\.com$')", "true"},
      {"matches('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', '^(a+)+$')", "false"},
      {"'x'.matches('(')", "error: invalid regular expression"},
      {"int('42') + int(3.9) + int(-3.9) + int(7u)", "49"},
      {"int(1e19)", "error: range"},
      {"uint(-1)", "error: range"},
      {"uint('18446744073709551615')", "18446744073709551615u"},
      {"double('1.5') + double(2) + double(3u)", "6.5"},
      {"string(1.5) + string(-4) + string(9u) + string(true) + string(b'ok')", "\"1.5-49trueok\""},
      {"string(b'\\xff')", "error: invalid UTF-8"},
      {"bytes('ÿ') == b'\\xc3\\xbf'", "true"},
      {"bool('true') && !bool('False')", "true"},
      {"bool('yes')", "error: "},
      {"int('1x')", "error: "},
      {"type(1) == int && type('a') == string && type([]) == list && type(type(1)) == type", "true"},
      {"dyn([1, 'a'])[1]", "\"a\""},
      {"has(user.email) && !has(user.claims.sub) && has(user.claims.ipaddr)", "true"},
      {"user.groups.map(g, g.upperAscii())", "[\"STAFF\", \"VPN-USERS\"]"},
      {"[1, 2, 3, 4].map(x, x % 2 == 0, x * 10)", "[20, 40]"},
      {"{'a': 1, 'b': 2}.filter(k, k != 'a')", "[\"b\"]"},
      {"{'a': 1, 'b': 2}.map(k, k + k)", "[\"aa\", \"bb\"]"},
      {"[1, 2, 3].exists_one(x, x > 2) && ![1, 2, 3].exists_one(x, x > 1)", "true"},
      {"[[1, 2], [3]].map(l, l.map(x, x * 2))", "[[2, 4], [6]]"},
      {"[1, 2].map(x, [3, 4].map(x, x))", "[[3, 4], [3, 4]]"},
  });
}

// Doubles just above 2^63 are 2048 apart, so the largest int rounds to 2^63 and compares equal to
// it; the first double that is greater is 9223372036854777856. Above 2^64 the gap is 4096, which
// explains 18446744073709555712.
TEST(Eval, NumbersCompareAcrossKinds) {
  // Int against uint involves no rounding, so 9223372036854775807 is less than
  // 9223372036854775808u. Map lookup is stricter than ==: a double finds an integer key only if it
  // stands for exactly that number, as 1.0 does for 1.
  ExpectCases({
      // Near the ends of the integer ranges an integer is compared as the
      // double it rounds to, as the reference implementation does.
      {"dyn(9223372036854775807) < 9223372036854775808.0", "false"},
      {"dyn(9223372036854775807) <= 9223372036854775808.0", "true"},
      {"dyn(9223372036854775807) == 9223372036854775808.0", "true"},
      {"dyn(9223372036854775807) < 9223372036854777856.0", "true"},
      {"dyn(-9223372036854775808) > -9223372036854775809.0", "false"},
      {"dyn(-9223372036854775808) > -9223372036854777856.0", "true"},
      {"dyn(18446744073709551615u) < 18446744073709551616.0", "false"},
      {"dyn(18446744073709551615u) < 18446744073709555712.0", "true"},
      {"dyn(0u) > -0.5 && dyn(-1) < 0u && dyn(1) < 1.5 && dyn(2u) > 1.5 && dyn(2) == 2.0", "true"},
      {"dyn(9223372036854775807) < 9223372036854775808u", "true"},
      // Map keys match exactly: 2^63 as a double is no int key.
      {"{9223372036854775807: 'max'}[dyn(9223372036854775808.0)]", "error: no such key"},
      {"{1: 'one'}[dyn(1.0)] + {1u: 'u'}[dyn(1)]", "\"oneu\""},
  });
}

// The accessors differ in their origin. getDate counts from 1, while getMonth, getDayOfMonth and
// getDayOfYear count from 0, so 25 December gives 25, 11, 24 and 358. getDayOfWeek counts from
// Sunday as 0, and that day was a Monday.
TEST(Eval, TimestampsAndDurations) {
  // A zone shifts the time before the field is read: midnight UTC at -08:00 is 16:00 on the 24th.
  // The sign covers the minutes even when the hours are zero, so 23:30 at -00:30 is 23:00. On
  // durations getMinutes gives the total, 90 for 1h30m, but getMilliseconds only the part below a
  // second, 234 for 1.234s, and together 324.
  ExpectCases({
      {"timestamp('2023-12-25T12:30:45.5Z').getFullYear()", "2023"},
      {"timestamp('2023-12-25T12:30:45.5Z').getMonth()", "11"},
      {"timestamp('2023-12-25T12:30:45.5Z').getDate()", "25"},
      {"timestamp('2023-12-25T12:30:45.5Z').getDayOfMonth()", "24"},
      {"timestamp('2023-12-25T12:30:45.5Z').getDayOfWeek()", "1"},
      {"timestamp('2023-12-25T12:30:45.5Z').getDayOfYear()", "358"},
      {"timestamp('2023-12-25T12:30:45.5Z').getHours()", "12"},
      {"timestamp('2023-12-25T12:30:45.5Z').getMinutes()", "30"},
      {"timestamp('2023-12-25T12:30:45.5Z').getSeconds()", "45"},
      {"timestamp('2023-12-25T12:30:45.5Z').getMilliseconds()", "500"},
      {"timestamp('2023-12-25T00:00:00Z').getDate('-08:00')", "24"},
      {"timestamp('2023-12-25T00:00:00Z').getDate('America/Los_Angeles')", "24"},
      {"timestamp('2023-07-01T00:30:00Z').getHours('Europe/Berlin')", "2"},
      {"timestamp('2023-12-25T00:00:00Z').getDate('Mars/Olympus')", "error: unknown time zone"},
      // Names of folders of the zone database are no zones.
      {"timestamp('2023-12-25T00:00:00Z').getDate('Europe/')", "error: unknown time zone"},
      {"timestamp('2023-12-25T00:00:00Z').getDate('Europe')", "error: unknown time zone"},
      // Fixed offsets as the reference implementation reads them: the sign
      // is optional (east of UTC), one or two digits each.
      {"timestamp('2023-12-25T23:30:00Z').getHours('02:00')", "1"},
      {"timestamp('2023-12-25T23:30:00Z').getDate('2:00')", "26"},
      {"timestamp('2023-12-25T23:30:00Z').getHours('+02:00')", "1"},
      {"timestamp('2023-12-25T23:30:00Z').getMinutes('-00:30')", "0"},
      {"timestamp('2023-12-25T23:30:00Z').getHours('0200')", "error: unknown time zone"},
      {"timestamp('2023-12-25T23:30:00Z').getHours('02:')", "error: unknown time zone"},
      {"timestamp('2023-12-25T23:30:00Z').getDate('24:00')", "26"},
      {"timestamp('2023-12-25T23:30:00Z').getHours('100:00')", "error: unknown time zone"},
      {"timestamp('2023-12-25T23:30:00+2:00')", "error: invalid timestamp"},
      {"string(timestamp('2023-08-26T12:39:00-07:00'))", "\"2023-08-26T19:39:00Z\""},
      {"timestamp('2023-01-01T00:00:00Z') + duration('24h') == timestamp('2023-01-02T00:00:00Z')", "true"},
      {"timestamp('2023-01-10T12:00:00Z') - timestamp('2023-01-10T00:00:00Z') == duration('12h')", "true"},
      {"string(duration('1m1ms'))", "\"60.001s\""},
      {"duration('1h30m').getMinutes() + duration('1.234s').getMilliseconds()", "324"},
      {"duration('-1.5h') < duration('0') && duration('2h') > duration('1h59m')", "true"},
      {"int(timestamp('2004-09-16T23:59:59Z'))", "1095379199"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: out of range"},
      {"timestamp('2023-02-29T00:00:00Z')", "error: invalid timestamp"},
      {"duration('1d')", "error: invalid duration"},
      {"duration('9999999999h')", "error: invalid duration"},
  });
}

// Backticks make the whole text one field name. With both 'a.b' and a nested a.b present, the
// quoted form picks the key 'a.b' and gives 1 instead of walking to 2. Reserved words and spaces
// are allowed inside; an empty name or a + is not, and the quotes are valid only after a dot.
TEST(Parse, QuotedFieldNames) {
  ExpectCases({
      {"{'content-type': 'json'}.`content-type`", "\"json\""},
      {"{'a.b': 1, 'a': {'b': 2}}.`a.b`", "1"},
      {"'admin' in user.claims.`https://example.com/roles`", "true"},
      {"has(user.claims.`https://example.com/roles`) && !has(user.claims.`x-y`)", "true"},
      {"user.`email`", "\"alice@example.com\""},
      {"{'in': 1, 'a b': 2}.`in` + {'in': 1, 'a b': 2}.`a b`", "3"},
      {"{'a': 1}.`a`()", "error: a quoted field name cannot be called"},
      {"`a`", "error: Syntax error"},
      {"user.claims.``", "error: invalid quoted field name"},
      {"user.claims.`a+b`", "error: invalid quoted field name"},
      {"user.claims.`a", "error: invalid quoted field name"},
  });
}

// For a list the first variable is the index from 0, for a map it is the key. So [1, 2,
// 3].transformList(i, v, i * v + v) gives 0 + 1, 2 + 2 and 6 + 3, that is [1, 4, 9].
TEST(Extensions, TwoVariableComprehensions) {
  // existsOne needs exactly one match: in [1, 2, 1, 3, 1, 4] the condition holds at indexes 0, 1,
  // 2 and 4, so it is false. With v % 10 as key, the element 10 produces key 0 a second time and
  // the insertion fails instead of overwriting.
  ExpectCases({
      {"[1, 2, 3].all(i, j, i < j)", "true"},
      {"{'hello': 'world', 'taco': 'taco'}.all(k, v, k != v)", "false"},
      {"{'h': ['hello', 'hi'], 'j': ['joke', 'jog']}.all(k, vals, vals.all(v, v.startsWith(k)))", "true"},
      {"{'greeting': 'hello', 'farewell': 'goodbye'}.exists(k, v, k.startsWith('good') || v.endsWith('bye'))", "true"},
      {"[1, 2, 4, 8, 16].exists(i, v, v == 1024 && i == 10)", "false"},
      {"[1, 2, 1, 3, 1, 4].existsOne(i, v, i == 1 || v == 1)", "false"},
      {"[1, 1, 2, 2, 3, 3].existsOne(i, v, i == 2 && v == 2)", "true"},
      {"{'i': 0, 'j': 1, 'k': 2}.exists_one(i, v, i == 'l' || v == 1)", "true"},
      {"[1, 2, 3].transformList(i, v, i * v + v)", "[1, 4, 9]"},
      {"[1, 2, 3].transformList(i, v, i % 2 == 0, i * v + v)", "[1, 9]"},
      {"{'greeting': 'hello', 'farewell': 'goodbye'}.transformList(k, _, k)", "[\"greeting\", \"farewell\"]"},
      {"[1, 2, 3].transformMap(i, v, i * v + v) == {0: 1, 1: 4, 2: 9}", "true"},
      {"[1, 2, 3].transformMap(i, v, i % 2 == 0, i * v + v) == {0: 1, 2: 9}", "true"},
      {"{'greeting': 'hello'}.transformMap(k, v, v + '!') == {'greeting': 'hello!'}", "true"},
      {"{'greeting': 'hello'}.transformMapEntry(k, v, {v: k}) == {'hello': 'greeting'}", "true"},
      {"[1, 2, 3].transformMapEntry(i, v, {v: i}) == {1: 0, 2: 1, 3: 2}", "true"},
      {"{'greeting': 'aloha', 'farewell': 'aloha'}.transformMapEntry(k, v, {v: k})",
       "error: insert failed: key aloha already exists"},
      // Past a few entries the map is indexed; lookups and duplicates still hold.
      {"lists.range(1000).transformMap(i, v, v * 2)[999]", "1998"},
      {"lists.range(20).transformMapEntry(i, v, {v % 10: i})", "error: insert failed: key 0 already exists"},
      {"user.claims.exists(k, v, k == 'ipaddr' && v == '10.0.0.1')", "true"},
      // The one-variable forms are unchanged.
      {"[1, 2, 3].all(x, x > 0) && {'a': 1}.exists(k, k == 'a')", "true"},
  });
  // These rows look at the checker's view of the macros, which the evaluated results above do not
  // show.
  Env env = TestEnv();
  struct {
    std::string expr, want;
  } cases[] = {
      {"{'a': 1}.transformMap(k, v, v + 1)", "map(string, int)"},
      {"['a'].transformMapEntry(i, v, {v: i})", "map(string, int)"},
      {"['a'].transformList(i, v, i)", "list(int)"},
      {"[1].all(i, i, true)", "duplicate variable name: i"},
      {"[1].all(i.x, v, true)", "argument must be a simple name"},
      {"[1, 2].all(i, v, v.startsWith('a'))", "found no matching overload for 'startsWith'"},
  };
  for (const auto& c : cases) {
    auto res = env.Compile(c.expr);
    // The want column holds a type or an error text, and the outcome of compiling selects the
    // comparison. A row that wrongly compiles still fails, because its type cannot equal the error
    // text.
    if (res) {
      EXPECT_EQ((*res)->OutputType().ToString(), c.want) << c.expr;
    } else {
      EXPECT_THAT(res, HasErrorText(HasSubstr(c.want))) << c.expr;
    }
  }
  // Only an environment that enables them has the macros.
  EXPECT_FALSE(Env().Compile("[1].all(i, v, true)"));
}

// Positions count code points, and the position just past the end is allowed: 'hello'.charAt(5)
// adds nothing to "e". A search that finds nothing gives -1, so the first indexOf row sums 1 + 7 -
// 1 = 7, and starting beyond the end gives -1 as well; only a negative start is an error.
TEST(Extensions, Strings) {
  // Split with limit 2 leaves the rest unsplit as "b c", and limit 0 yields no elements. An empty
  // pattern in replace matches before, between and after the characters, so 'a' becomes "xax".
  // Formatting a map prints its keys sorted, which keeps the text independent of insertion order.
  ExpectCases({
      {"'hello'.charAt(1) + 'hello'.charAt(5)", "\"e\""},
      {"'hello'.charAt(-1)", "error: index out of range"},
      {"'hello mellow'.indexOf('ello') + 'hello mellow'.indexOf('ello', 2) + 'hello mellow'.indexOf('jello')", "7"},
      {"'hello mellow'.lastIndexOf('ello') + 'hello mellow'.lastIndexOf('ello', 6)", "8"},
      {"'hello mellow'.indexOf('', 2) + 'hello mellow'.lastIndexOf('')", "14"},
      {"'héllo'.indexOf('l')", "2"},
      {"'hello mellow'.indexOf('ello', 20) + 'hello mellow'.lastIndexOf('ello', 20)", "-2"},
      {"'hello'.indexOf('l', -1)", "error: index out of range"},
      {"['a', 'b'].join() + ['a', 'b'].join('-') + [].join('/')", "\"aba-b\""},
      {"'TacoCÆt'.lowerAscii() + 'TacoCÆt'.upperAscii()", "\"tacocÆtTACOCÆT\""},
      {"'hello hello'.replace('he', 'we') + 'hello hello'.replace('he', 'we', 1)", "\"wello wellowello hello\""},
      {"'a b c'.split(' ') + 'a b c'.split(' ', 2) + 'a b c'.split(' ', 0)", "[\"a\", \"b\", \"c\", \"a\", \"b c\"]"},
      {"'tacocat'.substring(4) + 'tacocat'.substring(0, 4)", "\"cattaco\""},
      {"'tacocat'.substring(2, 1)", "error: invalid substring range"},
      {"'  \\ttrim\\n\\u00a0'.trim()", "\"trim\""},
      {"'gums'.reverse() + 'añb'.reverse()", "\"smugbña\""},
      {"strings.quote('a\"b\\n')", "\"\\\"a\\\\\\\"b\\\\n\\\"\""},
      {"'%s=%d %.2f %x %X %o %b %e %%'.format(['k', 42, 3.14159, 255, 'hi', 8, 5, 1234.5])",
       "\"k=42 3.14 ff 6869 10 101 1.234500e+03 %\""},
      {"'%s %s %s'.format([[1, 'a'], {'b': true, 'a': null}, b'xy'])", "\"[1, a] {a: null, b: true} xy\""},
      {"'%d'.format(['x'])", "error: "},
      {"'%s %s'.format([1])", "error: "},
      {"'a'.replace('', 'x')", "\"xax\""},
  });
}

// flatten removes one level unless told otherwise: [1, [2, [3, [4]]]] becomes [1, 2, [3, [4]]],
// and with 2 it becomes [1, 2, 3, [4]]. distinct uses equality across number kinds, so 1.0 is
// dropped as a repeat of 1.
TEST(Extensions, Lists) {
  ExpectCases({
      {"[1, 2, 3, 4].slice(1, 3)", "[2, 3]"},
      {"[1, 2].slice(1, 3)", "error: cannot slice"},
      {"[1, [2, [3, [4]]]].flatten() + [1, [2, [3, [4]]]].flatten(2)", "[1, 2, [3, [4]], 1, 2, 3, [4]]"},
      {"[1].flatten(-1)", "error: level must be non-negative"},
      {"[1, 2, 2, 1.0, 'b', 'b'].distinct()", "[1, 2, \"b\"]"},
      {"lists.range(4).reverse()", "[3, 2, 1, 0]"},
      {"['b', 'c', 'a'].sort() + ['x'].sort()", "[\"a\", \"b\", \"c\", \"x\"]"},
      {"[1, 'b'].sort()", "error: same type"},
      {"['ccc', 'a', 'bb'].sortBy(s, s.size())", "[\"a\", \"bb\", \"ccc\"]"},
      {"lists.range(1 << 2)", "error: compile"},  // no shift operators
  });
}

// Counts resolutions: variables resolve lazily and at most once per evaluation.
class CountingActivation : public Activation {
 public:
  // Only n and user are known; any other variable yields nullopt and so becomes an error value,
  // which the tests use with d.
  std::optional<Value> Resolve(const Variable& var) const override {
    ++calls;
    if (var.name == "n") return Value::Int(2);
    if (var.name == "user") return MakeUser("u@example.com", {});
    return std::nullopt;
  }
  // Resolve is const, so the counter must be mutable. It is a plain int, so one object must not
  // serve evaluations on several threads.
  mutable int calls = 0;
};

TEST(Eval, ActivationIsLazyAndResolvesOnce) {
  Env env = TestEnv();
  CountingActivation act;
  // The expression refers to n three times, 2 + 2 * 2 = 6, yet the count below must be 1.
  EXPECT_EQ(Evaluate(env, "n + n * n", act).IntValue(), 6);
  EXPECT_EQ(act.calls, 1);
  act.calls = 0;
  // The left operand decides, so n is never reached and the count stays 0.
  EXPECT_TRUE(Evaluate(env, "true || n > 1", act).BoolValue());
  EXPECT_EQ(act.calls, 0);
  // An absent variable is an error value that logic can absorb.
  act.calls = 0;
  Value v = Evaluate(env, "d == 1", act);
  ASSERT_TRUE(v.IsError());
  EXPECT_THAT(v.ErrorMessage(), HasSubstr("no such attribute: d"));
  EXPECT_TRUE(Evaluate(env, "d == 1 || true", act).BoolValue());
  // An empty group list: membership is false; an empty claims map has no key.
  EXPECT_FALSE(Evaluate(env, "'vpn-users' in user.groups", act).BoolValue());
  EXPECT_FALSE(Evaluate(env, "has(user.claims.x)", act).BoolValue());
}

// An evaluation error points at the expression that raised it; errors that
// only pass through calls, operators and comprehensions keep that position.
TEST(Eval, ErrorsRememberWhereTheyArose) {
  Env env = TestEnv();
  MapActivation full = DefaultActivation();
  // Leaves d unresolved, unlike the full activation, where d is bound.
  CountingActivation no_d;  // binds n and user only
  struct PosCase {
    std::string expr;
    std::string_view message;
    std::string_view at;  // the source text from the error's offset on
    // Each row chooses its activation, because only one of them needs a missing variable.
    const Activation* act;
  } cases[] = {
      {"size(string(int('1') / (n - 7))) > 0", "division by zero", "/ (n - 7)", &full},
      {"[1, 2].map(x, 10 / (x - 2)).size() == 2", "division by zero", "/ (x - 2)", &full},
      {"user.groups.exists(g, g.startsWith('s') && user.claims[g] != '')", "no such key: staff", "[g]", &full},
      {"{'a': 1}.b == 1 || 1 / 0 == 1", "no such key: b", ".b", &full},
      {"user.groups[5] == 'x'", "index out of range: 5", "[5]", &full},
      {"d + 'a' == 'b'", "no such overload", "+ 'a'", &full},
      {"int('x1') > 0", "type conversion error", "int(", &full},
      {"n * 9223372036854775807 > 0", "overflow", "* 9223", &full},
      {"'abc'.charAt(n) == ''", "index out of range", "charAt", &full},
      // The first reference is absorbed; the second reports itself.
      {"(d > 1.0 || true) && d + 1.0 == 2.0", "no such attribute: d", "d + 1.0", &no_d},
  };
  for (const auto& c : cases) {
    auto program = env.Plan(*env.Compile(c.expr));
    ASSERT_TRUE(program) << c.expr;
    auto r = program->Eval(*c.act);
    ASSERT_FALSE(r) << c.expr;
    EXPECT_THAT(r, HasErrorText(HasSubstr(c.message))) << c.expr;
    // Wrapping the error first shows that the offset is found through the chain of causes and not
    // only on the outermost error.
    auto offset = ErrorOffset(Errorf("wrapped: {}", r.error()));
    ASSERT_TRUE(offset) << c.expr;
    // Comparing the source text at the offset keeps the table readable without counted numbers.
    // For {'a': 1}.b the offset is 8, the dot after the eight characters of the map. In that row
    // both operands of || fail, and the left one is reported.
    EXPECT_EQ(c.expr.substr(*offset, c.at.size()), c.at) << c.expr;
  }

  // An error absorbed by || leaves nothing behind.
  EXPECT_TRUE(Evaluate(env, "1 / 0 == 1 || user.groups[9] == '' || true", full).BoolValue());

  // Rendered like a compile error, on the line where it arose.
  auto multi = env.Plan(*env.Compile("n == 7 &&\n  [1, 0].exists(x, 1 / x == 2)"));
  ASSERT_TRUE(multi);
  auto r = multi->Eval(full);
  ASSERT_FALSE(r);
  // For x = 1 the condition is merely false; x = 0 then raises the error. Its slash is the 22nd
  // character of the second line, so 21 dots precede the caret.
  EXPECT_EQ(multi->Describe(r.error()),
            "ERROR: <input>:2:22: division by zero\n |   [1, 0].exists(x, 1 / x == 2)\n | .....................^");

  // Running out of budget belongs to no single expression.
  env.MutableEvalOptions().costLimit = 10;
  auto costly = env.Plan(*env.Compile("lists.range(50).map(x, x * 2).size() > 0"));
  auto over = costly->Eval(full);
  ASSERT_FALSE(over);
  EXPECT_FALSE(ErrorOffset(over.error()));
  // Without a position Describe adds no header or caret, so it must return exactly the error's own
  // text.
  EXPECT_THAT(over, HasErrorText(costly->Describe(over.error())));
}

// Variables may lend their strings to an evaluation, but what Eval returns must own its data.
// Concatenation creates new strings for the groups anyway; user.email passes through unchanged
// into the result list, so it is the element that would still point at the caller's string.
TEST(Eval, ResultsOutliveBorrowedInputs) {
  Env env = TestEnv();
  auto program = env.Plan(*env.Compile("user.groups.map(g, g + '!') + [user.email]"));
  ASSERT_TRUE(program);
  // Declared outside the block so that it survives the activation and the strings it borrowed
  // from.
  Value result;
  {
    std::vector<std::string> groups = {"a", "b"};
    std::string email = "e@x";
    struct Borrowing : Activation {
      const std::vector<std::string>* groups;
      const std::string* email;
      std::optional<Value> Resolve(const Variable&) const override {
        // The variable is not examined because the expression uses only user. Only the record is
        // built here; the strings stay with the enclosing block.
        return Value::Record(std::make_shared<FieldRecord>(
            UserType(), std::vector<Value>{Value::BorrowedString(*email), Value::BorrowedStringList(groups),
                                           Value::Map(std::vector<std::pair<Value, Value>>{})}));
      }
    } act;
    act.groups = &groups;
    act.email = &email;
    auto r = program->Eval(act);
    ASSERT_THAT(r, IsOk());
    result = *r;
    // Overwriting the inputs with longer text, before they are destroyed as well, makes a leftover
    // reference visible: the final comparison would no longer read a!, b! and e@x.
    groups.assign({"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"});
    email.assign(64, 'q');
  }
  EXPECT_EQ(result.DebugString(), R"(["a!", "b!", "e@x"])");
}

// Small expressions can demand huge work, so each must end with an error. The first needs 1000 *
// 1000 inner steps against a limit of 200000, and the third doubles its string with every map.
TEST(Eval, CostLimitBoundsHostileExpressions) {
  Env env = TestEnv();
  env.MutableEvalOptions().costLimit = 200'000;
  // Stays empty, as these expressions use no variables.
  MapActivation act;
  // The nested all calls would take 10^7 innermost steps and end in || true, so the row also shows
  // that || cannot absorb the limit error as it does others. In the replace row every level
  // inserts its argument three times around 'ab', so a length L grows to 3L + 2: 2, 8, 26, 80 and
  // on.
  for (std::string_view expr : {
           "lists.range(1000).map(x, lists.range(1000).map(y, x * y)).size()",
           "[0,1,2,3,4,5,6,7,8,9].all(a, [0,1,2,3,4,5,6,7,8,9].all(b, [0,1,2,3,4,5,6,7,8,9].all(c, "
           "[0,1,2,3,4,5,6,7,8,9].all(d, [0,1,2,3,4,5,6,7,8,9].all(e, [0,1,2,3,4,5,6,7,8,9].all(f, "
           "[0,1,2,3,4,5,6,7,8,9].all(g, true))))))) || true",
           "['xxxxxxxxxxxxxxxx'].map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x)"
           ".map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x)"
           ".map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x)"
           ".map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x)"
           ".map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x).map(x, x + x)",
           "'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', "
           "'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', "
           "'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', "
           "'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab'.replace('', 'ab')))))))))))))))))))",
       }) {
    Value v = Evaluate(env, expr, act);
    ASSERT_TRUE(v.IsError()) << expr.substr(0, 60);
    // Either bound may be hit first, the accumulated cost or the size of a single value, so both
    // messages are accepted.
    EXPECT_THAT(v.ErrorMessage(), ::testing::AnyOf(HasSubstr("cost limit exceeded"), HasSubstr("too large")));
  }
  // The limit still lets ordinary comprehensions run.
  EXPECT_EQ(Evaluate(env, "lists.range(10000).filter(x, x % 2 == 0).size()", act).IntValue(), 5000);
}

// All threads evaluate the same program while each has its own activation. The expected answers
// differ between threads, so state leaking from one evaluation into another would show up as a
// wrong result.
TEST(Eval, ConcurrentEvaluationOfOneProgram) {
  Env env = TestEnv();
  auto program =
      env.Plan(*env.Compile("'vpn-users' in user.groups && user.email.endsWith('@example.com') && "
                            "user.groups.map(g, g.upperAscii()).exists(g, g == 'STAFF')"));
  ASSERT_TRUE(program);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop keeps changing it; everything else is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      MapActivation act;
      // Even threads include vpn-users and expect true; odd ones have only staff, so the first
      // condition already makes the result false.
      bool member = t % 2 == 0;
      act.Bind("user", MakeUser("x@example.com", member ? std::vector<std::string>{"vpn-users", "staff"}
                                                        : std::vector<std::string>{"staff"}));
      for (int i = 0; i < 2000; ++i) {
        auto r = program->Eval(act);
        // Failures are counted in the atomic and checked once after the join, instead of reporting
        // from inside 16000 evaluations.
        if (!r || r->BoolValue() != member) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Without the checker, names are looked up during evaluation through ResolveName, so the
// environment needs no declarations.
TEST(Eval, UncheckedExpressionsResolveAtRunTime) {
  Env env;
  MapActivation act;
  act.Bind("x", Value::Int(3));
  // && binds tighter than ||. x + 1 == 4 is true, the unknown function gives an error, the &&
  // passes it on, and || true absorbs it. Compile would reject the same text.
  auto parsed = env.ParseOnly("x + 1 == 4 && f_unknown(1) || true");
  ASSERT_TRUE(parsed);
  auto program = env.Plan(*parsed);
  EXPECT_TRUE(program->EvalValue(act).BoolValue());
  auto unknown = env.Plan(*env.ParseOnly("y"));
  // The text is the one the checker uses for an undeclared name, only raised later.
  EXPECT_EQ(unknown->EvalValue(act).ErrorMessage(), "undeclared reference to 'y' (in container '')");
}

TEST(Env, DeclarationsAndCustomFunctions) {
  Env env;
  EXPECT_TRUE(env.AddVariable("a", Type::Int()));
  // The name alone decides; a different type does not make it a new variable.
  EXPECT_FALSE(env.AddVariable("a", Type::String()));
  EXPECT_TRUE(env.AddRecordType(UserType()));
  EXPECT_FALSE(env.AddRecordType(UserType()));
  // The implementation reads its argument as an int without testing it, relying on arguments being
  // checked against the parameter kinds before the call.
  Overload twice{"twice_int", {Type::Int()}, Type::Int(), false, [](std::span<const Value> a) {
                   return Value::Int(a[0].IntValue() * 2);
                 }};
  EXPECT_TRUE(env.AddFunction("twice", twice));
  // A new id does not help: both overloads accept a single int, so a call could not choose between
  // them.
  EXPECT_FALSE(env.AddFunction("twice", Overload{"twice_again", {Type::Int()}, Type::Int(), false, twice.impl}));
  // A program keeps the declarations it was planned with.
  auto program = env.Plan(*env.Compile("twice(a)"));
  ASSERT_TRUE(program);
  EXPECT_TRUE(env.AddVariable("b", Type::Int()));
  MapActivation act;
  act.Bind("a", Value::Int(21));
  // Evaluated after the environment has gained another variable; 21 * 2 = 42 shows that the
  // earlier program is unaffected.
  EXPECT_EQ(program->EvalValue(act).IntValue(), 42);
  // Dotted variable names resolve as one name.
  EXPECT_TRUE(env.AddVariable("req.id", Type::String()));
  act.Bind("req.id", Value::String("r1"));
  // req alone is never declared, so the checker has to try the whole chain as a variable name
  // before treating .id as a field selection.
  auto dotted = env.Plan(*env.Compile("req.id + '!'"));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->EvalValue(act).DebugString(), "\"r1!\"");
}

}  // namespace
}  // namespace lantora::platform::cel
