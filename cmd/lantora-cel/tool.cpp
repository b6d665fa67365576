/*
 * Evaluates one login expression outside the daemon and prints its value as JSON. Run parses the
 * arguments, loads the optional document, has ReadInputs turn it into the daemon's own records,
 * compiles the expression for the required type, evaluates it and passes the value through
 * CheckResult before ToJSON renders it. A failure at one stage ends the run with exit code 1 and a
 * message on the error stream, so a result is printed only after all checks passed. Nothing is
 * kept between calls.
 */
#include "cmd/lantora-cel/tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/oauth2/cel.h"

namespace lantora::celtool {
namespace {

namespace json = boost::json;
namespace cel = platform::cel;
using oauth2::types::AuthMode;

// The document members named here are written by hand and have to follow what ReadInputs accepts;
// the variable list that Usage appends is generated.
constexpr std::string_view kUsage = R"(Usage: lantora-cel [--type=bool|string|list] [--input=FILE] EXPRESSION

Compiles EXPRESSION with the daemon's environment, evaluates it against the
variables of a JSON document and prints the result as JSON.

  --type=T      required result: bool (oauth2.validate.expression, the default),
                string (oauth2.openvpn-username) or list (openvpn.client-config.expression)
  --input=FILE  JSON document with the members auth, openvpn, token and user;
                "-" reads standard input; without it every variable is empty

Example document:
  {"auth": {"mode": "interactive"},
   "openvpn": {"commonName": "laptop", "ip": "192.0.2.7", "sessionState": "Initial"},
   "token": {"claims": {"sub": "1", "ipaddr": "192.0.2.7"}},
   "user": {"subject": "1", "email": "a@example.com", "username": "a", "groups": ["vpn"], "roles": []}}
)";

// Usage adds the variables as the daemon's environment declares them, so the
// help cannot drift from what expressions actually see.
std::string Usage() {
  std::string out(kUsage);
  auto env = oauth2::newCELEnvironment();
  // Without an environment the fixed text still serves as help, so a failure here is not reported.
  if (!env) return out;
  const auto& vars = env->Variables();
  // The widths need a pass of their own, because the first row can only be padded once the longest
  // name and type are known.
  size_t name_width = 0, type_width = 0;
  for (const auto& v : vars) {
    name_width = std::max(name_width, v.name.size());
    type_width = std::max(type_width, v.type.ToString().size());
  }
  out += "\nVariables:\n";
  for (const auto& v : vars) {
    out += fmt::format("  {:<{}}  {:<{}}  {}\n", v.name, name_width, v.type.ToString(), type_width, v.description);
    if (const cel::RecordType* record = v.type.Record()) {
      std::vector<std::string> fields;
      for (const auto& f : record->Fields()) fields.push_back(fmt::format("{} {}", f.name, f.type.ToString()));
      // The empty name is padded to the name column, so "fields:" starts right under the type of
      // the row above.
      out += fmt::format("  {:<{}}  fields: {}\n", "", name_width, fmt::join(fields, ", "));
    }
  }
  return out;
}

// What an expression sees. The defaults describe a missing document: interactive mode, empty
// strings and no token. hasClaims tells a token with claims from none at all, and Run passes a
// null token pointer when it is false.
struct Inputs {
  AuthMode mode = AuthMode::Interactive;
  state::State state;
  oauth2::types::Tokens tokens;
  bool hasClaims = false;
  oauth2::types::UserInfo user;
};

// Fails on the first member outside known. A misspelt name such as "usr" would otherwise leave its
// variable empty and make the expression give a misleading result.
Status CheckMembers(const json::object& o, std::string_view where, std::initializer_list<std::string_view> known) {
  for (const auto& [key, _] : o) {
    if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) {
      return Fail("{}: unknown member {:?}", where, std::string_view(key));
    }
  }
  return {};
}

// Has three outcomes: an error for a member of the wrong type, a null pointer for one that is
// absent or JSON null, and otherwise a pointer into doc. That pointer is borrowed, so doc must
// outlive it. Callers test the Result first and the pointer second.
Result<const json::object*> Section(const json::object& doc, std::string_view name) {
  const json::value* v = doc.if_contains(name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return Fail("{}: not an object", name);
  return &v->get_object();
}

// An absent or null member leaves out untouched, so whatever the caller put there beforehand acts
// as the default.
Status ReadString(const json::object& o, std::string_view where, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("{}.{}: not a string", where, key);
  out = std::string(v->get_string());
  return {};
}

// Fills out only after the whole array proved to be strings, so a bad item leaves no partial list.
// An absent or null member keeps nullopt, which stays distinct from the empty list that [] gives.
Status ReadList(const json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail("user.{}: not a list of strings", key);
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Fail("user.{}: not a list of strings", key);
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

// ReadInputs maps the document onto the records the daemon builds its
// activation from, so that the tool binds exactly what a login binds.
Result<Inputs> ReadInputs(std::string_view text) {
  Inputs in;
  // Empty text means no document was given, and the parser would reject it as incomplete JSON. An
  // empty input file therefore counts as no document too.
  if (text.empty()) return in;
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return Fail("input: {}", ec.message());
  if (!doc.is_object()) return Fail("input: not a JSON object");
  const json::object& root = doc.get_object();
  if (auto st = CheckMembers(root, "input", {"auth", "openvpn", "token", "user"}); !st) return Fail(st.error());

  auto auth = Section(root, "auth");
  if (!auth) return Fail(auth.error());
  if (*auth != nullptr) {
    if (auto st = CheckMembers(**auth, "auth", {"mode"}); !st) return Fail(st.error());
    // Preset because ReadString does not touch it when "mode" is absent or null; {"auth": {}} thus
    // means interactive.
    std::string mode = "interactive";
    if (auto st = ReadString(**auth, "auth", "mode", mode); !st) return Fail(st.error());
    if (mode == "non-interactive") {
      in.mode = AuthMode::NonInteractive;
    } else if (mode != "interactive") {
      return Fail("auth.mode: must be \"interactive\" or \"non-interactive\"");
    }
  }

  auto vpn = Section(root, "openvpn");
  if (!vpn) return Fail(vpn.error());
  if (*vpn != nullptr) {
    if (auto st = CheckMembers(**vpn, "openvpn", {"commonName", "ip", "sessionState"}); !st) return Fail(st.error());
    // The first pair spells out its type and the braced pairs after it take the same one. Each key
    // is read straight into the field it is paired with.
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"commonName", &in.state.Client.CommonName},
                            {"ip", &in.state.IPAddr},
                            {"sessionState", &in.state.SessionState}}) {
      if (auto st = ReadString(**vpn, "openvpn", key, *out); !st) return Fail(st.error());
    }
  }

  auto token = Section(root, "token");
  if (!token) return Fail(token.error());
  if (*token != nullptr) {
    if (auto st = CheckMembers(**token, "token", {"claims", "ip"}); !st) return Fail(st.error());
    auto claims = std::make_shared<oauth2::idtoken::Claims>();
    if (const json::value* c = (*token)->if_contains("claims"); c != nullptr && !c->is_null()) {
      // UnmarshalJSON takes JSON text, so the parsed value is serialized again. This way the
      // claims pass through the claim type's own parser instead of a second mapping kept here.
      if (auto st = claims->UnmarshalJSON(json::serialize(*c)); !st) return Fail("token.{}", st.error());
      in.hasClaims = true;
    }
    // token.ip is the "ipaddr" claim; an explicit value wins.
    if ((*token)->contains("ip")) {
      if (auto st = ReadString(**token, "token", "ip", claims->IPAddr); !st) return Fail(st.error());
      in.hasClaims = true;
    }
    // An empty token object sets neither flag nor claims and so behaves like no token at all.
    if (in.hasClaims) in.tokens.IDTokenClaims = std::move(claims);
  }

  auto user = Section(root, "user");
  if (!user) return Fail(user.error());
  if (*user != nullptr) {
    if (auto st = CheckMembers(**user, "user", {"subject", "email", "username", "groups", "roles"}); !st) {
      return Fail(st.error());
    }
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"subject", &in.user.Subject},
                            {"email", &in.user.Email},
                            {"username", &in.user.Username}}) {
      if (auto st = ReadString(**user, "user", key, *out); !st) return Fail(st.error());
    }
    if (auto st = ReadList(**user, "groups", in.user.Groups); !st) return Fail(st.error());
    if (auto st = ReadList(**user, "roles", in.user.Roles); !st) return Fail(st.error());
  }
  return in;
}

// Converts recursively through lists and maps. Kinds without a case of their own are printed as
// their debug text, so an unusual result still shows something instead of failing.
json::value ToJSON(const cel::Value& v) {
  switch (v.kind()) {
    case cel::Kind::Null:
      return nullptr;
    case cel::Kind::Bool:
      return v.BoolValue();
    case cel::Kind::Int:
      return v.IntValue();
    case cel::Kind::Uint:
      return v.UintValue();
    case cel::Kind::Double:
      return v.DoubleValue();
    case cel::Kind::String:
      return json::string(v.StringValue());
    case cel::Kind::List: {
      json::array a;
      for (size_t i = 0; i < v.ListValue().Size(); ++i) a.push_back(ToJSON(v.ListValue().Get(i)));
      return a;
    }
    case cel::Kind::Map: {
      json::object o;
      const auto& m = v.MapValue();
      for (size_t i = 0; i < m.Size(); ++i) {
        cel::Value k = m.KeyAt(i);
        // JSON keys must be strings, so a key of another kind is replaced by its debug text.
        // Should two keys end up with the same text, the later entry replaces the earlier one.
        std::string key = k.kind() == cel::Kind::String ? std::string(k.StringValue()) : k.DebugString();
        o[key] = ToJSON(m.ValueAt(i));
      }
      return o;
    }
    default:
      return json::string(v.DebugString());
  }
}

// CheckResult applies the daemon's run-time checks of each result type.
Status CheckResult(std::string_view type, const cel::Value& v) {
  // The compiler cannot settle the type of dynamic values such as the members of token.claims.
  // Those expressions compile for any required type, and a mismatch first shows here.
  if (type == "bool") {
    if (v.kind() != cel::Kind::Bool) return Fail(oauth2::ErrCELNotBoolean());
    return {};
  }
  if (type == "string") {
    if (v.kind() != cel::Kind::String) {
      return Fail("{}: CEL expression for username did not evaluate to a string: {}", oauth2::ErrInvalidClaimType(),
                  v.RuntimeType().Name());
    }
    // The right type is not enough for a username: 'a\tb' is a string, but its tab is refused.
    if (oauth2::usernameUnsafe(v.StringValue())) {
      return Fail("{}: username {:?} contains non-printable characters", oauth2::ErrInvalidUsername(), v.StringValue());
    }
    return {};
  }
  // Reached with "list" alone, since Run rejects other type names. The loop ends at the first item
  // that is not a string, and an empty list passes.
  bool strings = v.kind() == cel::Kind::List;
  for (size_t i = 0; strings && i < v.ListValue().Size(); ++i) {
    strings = v.ListValue().Get(i).kind() == cel::Kind::String;
  }
  if (!strings) {
    return Fail("{}: CEL expression for client configs did not evaluate to a string list: {}",
                oauth2::ErrInvalidClaimType(), v.RuntimeType().Name());
  }
  return {};
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string type = "bool";
  std::string input;
  std::optional<std::string> expression;
  // Arguments are handled in order, so --help wins over whatever follows it but not over a bad
  // argument before it. A repeated option replaces the earlier value, while a second expression is
  // an error. An expression may begin with one dash, as in "-1 < 0", but not with two.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      out << Usage();
      return 0;
    }
    if (arg.starts_with("--type=")) {
      // 7 is the length of "--type=", and 8 below is that of "--input=".
      type = arg.substr(7);
    } else if (arg.starts_with("--input=")) {
      input = arg.substr(8);
    } else if (!arg.starts_with("--") && !expression) {
      expression = arg;
    } else {
      err << "unexpected argument " << arg << "\n" << Usage();
      return 1;
    }
  }
  if (!expression || (type != "bool" && type != "string" && type != "list")) {
    err << Usage();
    return 1;
  }

  std::string document;
  if (input == "-") {
    document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (!input.empty()) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      err << "error: cannot read " << input << "\n";
      return 1;
    }
    document.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Runs before compilation, so when both the document and the expression are wrong, the
  // document's error is the one reported.
  auto inputs = ReadInputs(document);
  if (!inputs) {
    err << "error: " << inputs.error().Text() << "\n";
    return 1;
  }

  cel::Type required = type == "bool"     ? cel::Type::Bool()
                       : type == "string" ? cel::Type::String()
                                          : cel::Type::List(cel::Type::String());
  auto program = oauth2::compileCELProgram(*expression, required);
  if (!program) {
    err << "compile error: " << program.error().Text() << "\n";
    return 1;
  }
  // A null pointer tells evalCEL that there is no token, unlike a token whose claims are empty.
  const oauth2::types::Tokens* tokens = inputs->hasClaims ? &inputs->tokens : nullptr;
  auto result = oauth2::CELPrograms::evalCEL(*program, inputs->mode, tokens, inputs->state, inputs->user);
  if (!result) {
    // Describe belongs to the program because it holds the expression text, which is needed to
    // point at the failing position.
    err << "evaluation error: " << program->Describe(result.error()) << "\n";
    return 1;
  }
  if (auto st = CheckResult(type, *result); !st) {
    err << "evaluation error: " << st.error().Text() << "\n";
    return 1;
  }
  out << json::serialize(ToJSON(*result)) << "\n";
  return 0;
}

}  // namespace lantora::celtool
