/*
 * Drives the command line tool in process through string streams, without starting a binary. One
 * table test covers results, compile errors, evaluation errors, bad documents and bad arguments,
 * and a second test checks the variable list in the help text. Successful cases compare the whole
 * output, failing ones look for a part of the error text.
 */
#include "cmd/lantora-cel/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace lantora::celtool {
namespace {

using ::testing::HasSubstr;

// The ipaddr claim differs from openvpn.ip, so a result shows which of the two token.ip was taken
// from. "amr" is a list inside the claims, whose type is unknown until evaluation, and "roles" is
// left out on purpose of the user object.
constexpr std::string_view kDoc = R"({"auth": {"mode": "non-interactive"},
  "openvpn": {"commonName": "laptop", "ip": "192.0.2.7", "sessionState": "Initial"},
  "token": {"claims": {"sub": "1", "ipaddr": "198.51.100.1", "amr": ["mfa"]}},
  "user": {"subject": "1", "email": "a@example.com", "username": "a", "groups": ["vpn", "dev"]}})";

TEST(LantoraCEL, RunsAgainstTheDocument) {
  // Positions in the expected errors count columns from 1. In token.claims.missing the second dot
  // is column 13, hence twelve dots before the caret; in user.emial the dot is column 5; in the
  // split example the bracket before 2 is column 51.
  struct Case {
    std::vector<std::string> args;
    std::string_view stdinText;
    int code;
    std::string out;  // exact standard output, or a part of standard error when code is 1
  } cases[] = {
      {{"--input=-", "'vpn' in user.groups && auth.mode == 'non-interactive'"}, kDoc, 0, "true\n"},
      {{"--input=-", "--type=string", "user.email.split('@')[0] + '@' + token.ip"}, kDoc, 0, "\"a@198.51.100.1\"\n"},
      {{"--input=-", "--type=list", "user.groups.map(g, 'ccd-' + g)"}, kDoc, 0, "[\"ccd-vpn\",\"ccd-dev\"]\n"},
      {{"--input=-", "--type=list", "token.claims.amr"}, kDoc, 0, "[\"mfa\"]\n"},
      {{"'x' in user.roles || has(token.claims.sub)"}, "", 0, "false\n"},  // no document: empty variables
      {{"--type=string", "1 + 1"}, "", 1, "compile error: cel expression must evaluate to string, got int"},
      {{"user.emial == ''"}, "", 1, "compile error: failed to compile CEL expression: ERROR: <input>:1:5"},
      {{"--input=-", "--type=string", "token.claims.amr"},
       kDoc,
       1,
       "invalid claim type: CEL expression for username did not evaluate to a string: list"},
      {{"--input=-", "--type=string", "'a\\tb'"}, kDoc, 1, "invalid username: username \"a\\tb\""},
      // Evaluation errors point at the expression that raised them.
      {{"--input=-", "token.claims.missing"},
       kDoc,
       1,
       "evaluation error: ERROR: <input>:1:13: no such key: missing\n | token.claims.missing\n | ............^\n"},
      {{"--input=-", "--type=string", "user.groups.map(g, g + '@' + user.email.split('@')[2])[0]"},
       kDoc,
       1,
       "evaluation error: ERROR: <input>:1:51: index out of range: 2\n"},
      {{"--input=-", "true"}, R"({"usr": {}})", 1, "error: input: unknown member \"usr\""},
      {{"--input=-", "true"}, R"({"auth": {"mode": "batch"}})", 1, "auth.mode"},
      {{"--input=-", "true"}, R"({"user": {"groups": "vpn"}})", 1, "user.groups: not a list of strings"},
      {{"--type=number", "1"}, "", 1, "Usage:"},
      {{}, "", 1, "Usage:"},
  };
  for (const auto& tc : cases) {
    // The stream is supplied in all cases, but the tool reads it only when --input=- is among the
    // arguments.
    std::istringstream in{std::string(tc.stdinText)};
    std::ostringstream out, err;
    int code = celtool::Run(tc.args, in, out, err);
    // The expression comes last in the argument lists, so it serves to name the failing case.
    std::string where = tc.args.empty() ? "" : tc.args.back();
    EXPECT_EQ(code, tc.code) << where << " " << err.str();
    if (tc.code == 0) {
      EXPECT_EQ(out.str(), tc.out) << where;
    } else {
      EXPECT_THAT(err.str(), HasSubstr(tc.out)) << where;
      // A failed run must leave standard output empty, so that a script never takes part of an
      // error for a result.
      EXPECT_EQ(out.str(), "") << where;
    }
  }
}

TEST(LantoraCEL, HelpListsTheVariablesOfTheEnvironment) {
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(celtool::Run({"--help"}, in, out, err), 0);
  // The patterns allow one or more spaces between columns, because the padding changes with the
  // longest name and type.
  for (std::string_view line : {
           "auth +lantora\\.AuthContext +Authentication context\n +fields: mode string\n",
           "openvpn +lantora\\.OpenVPNContext +OpenVPN session context\n",
           "token +lantora\\.TokenContext +OAuth2 token context\n +fields: claims map\\(string, dyn\\), ip string\n",
           "user +lantora\\.UserContext +Normalized user context\n",
       }) {
    EXPECT_THAT(out.str(), ::testing::ContainsRegex(std::string(line)));
  }
}

}  // namespace
}  // namespace lantora::celtool
