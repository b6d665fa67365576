/*
 * Builds the table of settings in which each Option ties a dotted name and its help text to one
 * field of a Config. Small factory functions, chosen by the field's type, fill an Option with
 * closures that parse text into the field, print it and turn it into JSON, and ConfigOptions calls
 * them for the whole table. The closures hold references, so the Config and, for secrets, the
 * Environment must outlive the options, and the printed value follows later changes to the field.
 * Strict parsers for booleans and integers and helpers for error hints and variable names complete
 * it.
 */
#include "internal/config/options.h"

#include <algorithm>
#include <limits>

#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"

namespace lantora::config::detail {

namespace {

// The error is built on the first call and shared afterwards, so handing out a reference is valid
// for as long as the program runs. ParseBool, ParseInt and DurationOpt use it for text that is
// malformed.
const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}

// Kept apart from ErrParse so that ParseInt can tell a well-formed number that does not fit from
// text that is no number.
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

// The simplest of the factories, and the pattern for the others: set writes the field, text and
// json read it, and zeroText is what text would print for a zero value. unmarshalText is left at
// Option's default here, as it is in String, Int and DurationOpt; the factories that use
// Kind::Value fill it.
Option Bool(std::string name, std::string help, bool& field) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Bool;
  o.help = std::move(help);
  // Capturing the reference parameter by reference binds the caller's Config member, not the
  // parameter, so the closure stays valid after the factory returns. The value is assigned only
  // after ParseBool succeeds; a bad text leaves the old value in place.
  o.set = [&field](std::string_view v) -> Status {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(b.error());
    field = *b;
    return {};
  };
  o.text = [&field] { return std::string(field ? "true" : "false"); };
  // Has to be spelled exactly as text prints a false field, or the two could not be compared.
  o.zeroText = "false";
  o.json = [&field] { return boost::json::value(field); };
  return o;
}

// Takes any text as it comes, the empty one included, so set cannot report an error. A field with
// a restricted format needs Value, Enum or a check made elsewhere.
Option String(std::string name, std::string help, std::string& field) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::String;
  o.help = std::move(help);
  o.set = [&field](std::string_view v) -> Status {
    field = std::string(v);
    return {};
  };
  // The lambda's deduced return type is std::string by value, so the caller gets a copy and not a
  // view into the Config.
  o.text = [&field] { return field; };
  o.zeroText = "";
  o.json = [&field] { return boost::json::value(field); };
  return o;
}

// The field must be an int64_t, since a reference to a narrower integer would not bind. ParseInt
// covers the whole int64_t range, negative numbers included; any tighter limit is not applied
// here.
Option Int(std::string name, std::string help, int64_t& field) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Int;
  o.help = std::move(help);
  o.set = [&field](std::string_view v) -> Status {
    auto i = ParseInt(v);
    if (!i) return std::unexpected(i.error());
    field = *i;
    return {};
  };
  o.text = [&field] { return std::to_string(field); };
  o.zeroText = "0";
  // Emitted as a JSON number, whereas text gives the same value as decimal text.
  o.json = [&field] { return boost::json::value(field); };
  return o;
}

}  // namespace

// Finds the one candidate within two edits of word, for use as a suggestion. The result is empty
// when no candidate is that close and also when two are, since either could be the one meant. A
// candidate equal to word is passed over, and a near name listed twice counts as two.
std::string NearestName(std::string_view word, const std::vector<std::string>& candidates) {
  // Levenshtein distance kept in a single row: after round i, row[j] is the number of insertions,
  // deletions and substitutions that turn the first i characters of a into the first j of b. For
  // "tsl" against "tls" the row goes from 0 1 2 3 to 1 0 1 2, then 2 1 1 1, then 3 2 1 2, giving
  // 2: swapped neighbours cost two edits and still fall within the limit used below.
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      // Holds the previous round's value one column to the left, which row[0] = i is about to
      // overwrite.
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        // Must be saved before row[j] is replaced, because the next column needs the old value as
        // its diagonal.
        size_t above = row[j];
        // The three choices are deleting a[i - 1], inserting b[j - 1], and substituting one for
        // the other, which is free when the characters match.
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string found;
  for (const std::string& c : candidates) {
    if (c == word || distance(word, c) > 2) continue;
    // A second close name ends the search at once, whether or not it is closer than the first:
    // with one candidate at distance 1 and another at distance 2 the answer is still empty.
    if (!found.empty()) return "";
    found = c;
  }
  return found;
}

// Gives the second half of the error that DurationOpt reports. A bare number gets a corrected
// value to copy, and anything else, the empty text included, gets the general description of the
// format.
std::string DurationHint(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // At most twelve digits are taken as a number, so the value is at most 999999999999 and
  // std::stoll, which throws on overflow, stays within its range. Longer digit strings fall
  // through to the general hint.
  bool number = !digits.empty() && digits.size() <= 12 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (number) {
    auto seconds = std::chrono::seconds(std::stoll(std::string(digits)));
    // text[0] can be read here because number is true only if at least one digit was found. For
    // "-90" the suggestion is a minus sign followed by the formatted 90 seconds, while the closing
    // words repeat the digits without the sign; a leading plus is dropped from both.
    return fmt::format("a duration needs a unit: use {}{} for {} seconds", text[0] == '-' ? "-" : "",
                       platform::text::FormatDuration(seconds), digits);
  }
  return "write a duration as 30s, 3m or 1h30m (units ms, s, m, h)";
}

namespace {

// Differs from the other factories in its error and its JSON: a failed set answers with ErrParse
// and a hint on how to write the value, and json gives a number.
Option DurationOpt(std::string name, std::string help, Duration& field) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Duration;
  o.help = std::move(help);
  o.set = [&field](std::string_view v) -> Status {
    auto d = platform::text::ParseDuration(v);
    // The parser's own error is replaced, not extended, so details it may carry do not reach the
    // user.
    if (!d) return Fail("{}; {}", ErrParse(), DurationHint(v));
    field = *d;
    return {};
  };
  o.text = [&field] { return platform::text::FormatDuration(field); };
  o.zeroText = "0s";
  // The number is the raw tick count in Duration's own unit, not the formatted text, so changing
  // the period of Duration would change what readers of the JSON see.
  o.json = [&field] { return boost::json::value(static_cast<int64_t>(field.count())); };
  return o;
}

// A value type with UnmarshalText/String members.
template <typename T>
Option Value(std::string name, std::string help, T& field) {
  // T must be default-constructible and movable and offer UnmarshalText and String, or the
  // template does not compile for it.
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Value;
  o.help = std::move(help);
  // Parsing goes into a fresh T that replaces the field only on success, so a rejected text leaves
  // the field as it was and nothing from an earlier value is carried over.
  o.set = [&field](std::string_view v) -> Status {
    T parsed;
    if (auto st = parsed.UnmarshalText(v); !st) return st;
    field = std::move(parsed);
    return {};
  };
  // The same callable serves both entry points, so they accept the same texts and fail with the
  // same errors. SecretOpt is the one factory where the two differ.
  o.unmarshalText = o.set;
  o.text = [&field] { return std::string(field.String()); };
  // Taken from a default-constructed T and not from the field, which may already hold a configured
  // default when the option is built.
  o.zeroText = std::string(T().String());
  o.json = [&field] { return boost::json::value(std::string(field.String())); };
  return o;
}

// Extends Value for types that hold several items: set still takes the whole list as one text, and
// setList takes items that are already separated. T therefore needs UnmarshalList as well as what
// Value asks for.
template <typename T>
Option List(std::string name, std::string help, T& field) {
  Option o = Value(std::move(name), std::move(help), field);
  o.list = true;
  // Like set, this replaces the whole list and does not append to it, and it leaves the field
  // alone if UnmarshalList fails.
  o.setList = [&field](const std::vector<std::string>& items) -> Status {
    T parsed;
    if (auto st = parsed.UnmarshalList(items); !st) return st;
    field = std::move(parsed);
    return {};
  };
  return o;
}

// Parsing a secret needs the Environment, which is captured by reference and used on each later
// call, so it has to live as long as the option does.
Option SecretOpt(std::string name, std::string help, types::Secret& field, const types::Environment& env) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Value;
  o.help = std::move(help);
  // Parses into the field itself and passes the error on unchanged, unlike set below. What the
  // field holds after a failure is thus up to Secret's UnmarshalText.
  o.unmarshalText = [&field, &env](std::string_view v) -> Status { return field.UnmarshalText(v, env); };
  // Parses into a temporary, so a failure keeps the previous secret, and puts "set secret flag" in
  // front of the error.
  o.set = [&field, &env](std::string_view v) -> Status {
    types::Secret parsed;
    if (auto st = parsed.UnmarshalText(v, env); !st) return Fail("set secret flag: {}", st.error());
    field = std::move(parsed);
    return {};
  };
  // A secret never shows as a default.
  o.text = [] { return std::string(); };
  o.zeroText = "";
  // The form shown is decided by Secret's MarshalJSON; its result is wrapped as a JSON value
  // without further change.
  o.json = [&field] { return boost::json::value(field.MarshalJSON()); };
  return o;
}

// For enumerations with a parser and a types::String overload. E is deduced from both the field
// and the parser, so pairing a field with the parser of another enumeration is a compile error.
template <typename E>
Option Enum(std::string name, std::string help, E& field, Result<E> (*parse)(std::string_view)) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Value;
  o.help = std::move(help);
  o.set = [&field, parse](std::string_view v) -> Status {
    auto e = parse(v);
    if (!e) return std::unexpected(e.error());
    field = *e;
    return {};
  };
  o.unmarshalText = o.set;
  o.text = [&field] { return types::String(field); };
  // E{} is the enumerator with value 0. That is not necessarily the default the Config starts
  // with, so reordering an enumeration changes this text.
  o.zeroText = types::String(E{});
  o.json = [&field] { return boost::json::value(types::String(field)); };
  return o;
}

// Same shape as Enum, but the names come from ParseLevel and LevelName of the log library instead
// of a parser argument and types::String.
Option LevelOpt(std::string name, std::string help, platform::log::Level& field) {
  Option o;
  o.name = std::move(name);
  o.kind = Kind::Value;
  o.help = std::move(help);
  o.set = [&field](std::string_view v) -> Status {
    auto l = platform::log::ParseLevel(v);
    if (!l) return std::unexpected(l.error());
    field = *l;
    return {};
  };
  o.unmarshalText = o.set;
  o.text = [&field] { return platform::log::LevelName(field); };
  // Names the zero level, which is independent of the level the Config currently holds.
  o.zeroText = platform::log::LevelName(platform::log::Level{});
  o.json = [&field] { return boost::json::value(platform::log::LevelName(field)); };
  return o;
}

}  // namespace

// Accepts twelve exact spellings and is case-sensitive beyond them. Texts such as "yes", "on",
// "tRUE", " true" or the empty text give ErrParse, not false.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(ErrParse());
}

// Reads an optional sign and decimal digits over the full int64_t range. The digits are gathered
// as an unsigned magnitude and the sign is applied at the end. "+5" and "-0" are accepted; "",
// "-", "+-5", "5 " and "007" give ErrParse.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Decimal digits only: no base prefixes, no digit separators, and no
  // leading zero, which some readers take for octal (010 is 8 to them).
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return Fail(ErrParse());
  // The largest magnitude allowed: 2^63 for negative numbers and 2^63 - 1 for the rest, because
  // int64_t reaches one further below zero than above it.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    // Checked digit by digit from the left, so the first problem met decides the error: a text
    // that overflows before its stray letter reports the range, not the syntax.
    if (c < '0' || c > '9') return Fail(ErrParse());
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that n * 10 + d can never pass limit or wrap. With the positive
    // limit 9223372036854775807 and n at 922337203685477580, a next digit 7 gives a bound of
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and is out of range.
    if (n > (limit - d) / 10) return Fail(ErrRange());
    n = n * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t counterpart, so converting and then negating it
  // would overflow; the minimum is returned directly instead.
  if (neg) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Maps an option name to its variable, for example http.trusted-proxies to
// LANTORA_HTTP_TRUSTED_PROXIES. Dots and dashes both become underscores, so the mapping cannot be
// reversed, and two options that differ only in those characters would share one variable.
std::string EnvironmentVariableName(std::string_view option) {
  std::string out = "LANTORA_";
  for (char c : option) {
    if (c == '.' || c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      // Plain ASCII arithmetic, so the result does not depend on the locale as toupper would.
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

// Binds every option to a member of c and returns them in the order written here. Setting an
// option changes c at once, and text or json called before any set shows what c held on entry.
// Moving or copying c elsewhere does not take the options along: they keep pointing at the
// original object.
std::vector<Option> ConfigOptions(Config& c, const types::Environment& env) {
  using types::Secret;
  // Supplies env to SecretOpt so that the calls below look like those of the other factories. The
  // option refers to the caller's Environment and not to this local lambda, so it remains usable
  // after the function returns.
  auto secretOpt = [&env](std::string name, std::string help, Secret& field) {
    return SecretOpt(std::move(name), std::move(help), field, env);
  };
  constexpr std::string_view kFromFile = " If argument starts with file:// it reads the secret from a file.";
  auto secretHelp = [&](std::string_view text) { return std::string(text) + std::string(kFromFile); };
  std::vector<Option> o;
  // Only spares reallocations. Growing past this number is harmless, because the closures refer to
  // c and env and not to the elements of the vector.
  o.reserve(80);

  o.push_back(String("debug.listen", "listen address of the debug listener for the profiling and metrics endpoints",
                     c.Debug.Listen));
  o.push_back(Bool("debug.profiling",
                   "Enables the runtime profiling endpoints on the debug listener. Never expose them publicly.",
                   c.Debug.Profiling));
  o.push_back(Bool("debug.metrics", "Enables the Prometheus metrics endpoint /metrics on the debug listener.",
                   c.Debug.Metrics));

  // Value makes set run the parser of the field's own type, so a text that type refuses is
  // reported when the option is set. A String option such as http.listen stores whatever it is
  // given.
  o.push_back(Value("http.baseurl",
                    "Base URL under which the VPN clients' browsers reach lantora. Its path prefixes every route.",
                    c.HTTP.BaseURL));
  o.push_back(Value("http.assets-path",
                    "Custom path to the assets directory. Files in this directory will be served under /assets/ and "
                    "having an higher priority than the embedded assets.",
                    c.HTTP.AssetPath));
  o.push_back(
      Value("http.template", "Path to a HTML file which is displayed at the end of the screen.", c.HTTP.Template));
  o.push_back(String("http.listen", "listen addr for client listener", c.HTTP.Listen));
  o.push_back(String("http.cert", "Path to tls server certificate used for TLS listener.", c.HTTP.CertFile));
  o.push_back(String("http.key", "Path to tls server key used for TLS listener.", c.HTTP.KeyFile));
  o.push_back(secretOpt("http.secret",
                        secretHelp("Random generated secret for cookie encryption. Must be 16, 24 or 32 characters."),
                        c.HTTP.Secret));
  o.push_back(List("http.trusted-proxies",
                   "Trusted reverse proxy CIDRs allowed to set X-Forwarded-For. Multiple values can be provided as a "
                   "comma-separated list.",
                   c.HTTP.TrustedProxies));
  o.push_back(Bool("http.tls", "enable TLS listener", c.HTTP.TLS));
  o.push_back(Bool("http.check.ipaddr", "Check if client IP in http and VPN is equal", c.HTTP.Check.IPAddr));
  o.push_back(
      Bool("http.enable-proxy-headers", "Use X-Forwarded-For http header for client ips", c.HTTP.EnableProxyHeaders));
  // Enum takes the parser of this enumeration; the words listed in the help are plain text, so a
  // new enumerator has to be added there by hand.
  o.push_back(Enum("http.confirm-login",
                   "When the start of a browser login first shows what is being authorised (the certificate common "
                   "name, the VPN client's address, the time) and waits for the user to continue: auto (only when "
                   "the browser's address differs from the VPN client's), always or never.",
                   c.HTTP.ConfirmLogin, &types::ParseConfirmLogin));

  // A String and not an Enum, so this option's set stores a format other than json or console
  // without an error; log.level, through LevelOpt, rejects unknown names at once.
  o.push_back(String("log.format", "log format. json or console", c.Log.Format));
  o.push_back(LevelOpt("log.level", "log level. Can be one of: debug, info, warn, error", c.Log.Level));
  o.push_back(Bool("log.vpn-client-ip",
                   "log IP of VPN client. Useful to have an identifier between OpenVPN and lantora.",
                   c.Log.VPNClientIP));

  // Help texts refer to other options by their full names, here oauth2.issuer. The compiler does
  // not check these mentions, so renaming an option also means searching the strings in this
  // function.
  o.push_back(Value("ssf.issuer",
                    "Issuer URL of the SSF transmitter. The transmitter configuration is read from "
                    "<issuer>/.well-known/ssf-configuration. If empty, oauth2.issuer is used. Must start with https://",
                    c.SSF.Issuer));
  o.push_back(secretOpt("ssf.poll.token",
                        secretHelp("Static bearer token for the SSF poll and stream configuration endpoints. If "
                                   "empty, an access token is requested with the client credentials grant of "
                                   "oauth2.client and ssf.poll.scopes."),
                        c.SSF.Poll.Token));
  o.push_back(List("ssf.poll.scopes",
                   "Scopes of the client credentials access token for the SSF transmitter, if ssf.poll.token is "
                   "empty. Comma separated list.",
                   c.SSF.Poll.Scopes));
  // The minimum in the help is not tested by DurationOpt, whose set stores whatever ParseDuration
  // accepts. The same holds for storage.memory.interval.
  o.push_back(
      DurationOpt("ssf.poll.interval",
                  "Time to wait between polls when the SSF transmitter returns without events. Must be at least 1s.",
                  c.SSF.Poll.Interval));
  // ParseInt sets no bound of its own beyond int64_t, so zero and negative counts get through set.
  o.push_back(
      Int("ssf.poll.max-events", "Maximum number of Security Event Tokens requested per poll.", c.SSF.Poll.MaxEvents));
  o.push_back(DurationOpt(
      "ssf.max-age",
      "Rejects Security Event Tokens issued longer ago than this. Also bounds the replay protection window.",
      c.SSF.MaxAge));
  o.push_back(Bool("ssf.subject.allow-email",
                   "If true, events with an email subject identifier are accepted. Email addresses are not stable "
                   "identifiers; prefer iss_sub subjects.",
                   c.SSF.Subject.AllowEmail));
  o.push_back(Bool("ssf.enabled",
                   "If true, lantora receives OpenID Shared Signals Framework (SSF) events and terminates OpenVPN "
                   "sessions that the identity provider revoked. Requires a direct OpenVPN management-interface "
                   "connection; the OpenVPN plugin is not supported.",
                   c.SSF.Enabled));
  o.push_back(Bool("ssf.user-level-revocation",
                   "If true, events whose subject identifies a user without a session revoke all OpenVPN sessions of "
                   "that user. If false, such events are logged and ignored.",
                   c.SSF.UserLevelRevocation));

  o.push_back(Value("oauth2.endpoint.discovery",
                    "The flag is used to set a custom OAuth2 discovery URL. This URL retrieves the provider's "
                    "configuration details.",
                    c.OAuth2.Endpoints.Discovery));
  o.push_back(Value("oauth2.endpoint.auth", "The flag is used to specify a custom OAuth2 authorization endpoint.",
                    c.OAuth2.Endpoints.Auth));
  o.push_back(Value("oauth2.endpoint.token", "The flag is used to specify a custom OAuth2 token endpoint.",
                    c.OAuth2.Endpoints.Token));
  o.push_back(Value("oauth2.endpoint.device-authorization",
                    "A custom OAuth2 device authorization endpoint (RFC 8628). If empty, the discovery document's "
                    "device_authorization_endpoint is used.",
                    c.OAuth2.Endpoints.DeviceAuthorization));
  o.push_back(Value("oauth2.issuer", "oauth2 issuer", c.OAuth2.Issuer));
  o.push_back(String("oauth2.client.id", "oauth2 client id", c.OAuth2.Client.ID));
  o.push_back(secretOpt("oauth2.client.secret", secretHelp("oauth2 client secret."), c.OAuth2.Client.Secret));
  o.push_back(secretOpt("oauth2.client.private-key",
                        secretHelp("oauth2 client private key. Secure alternative to oauth2.client.secret."),
                        c.OAuth2.Client.PrivateKey));
  o.push_back(String("oauth2.client.private-key-id",
                     "oauth2 client private key id. If specified, JWT assertions will be generated with the specific "
                     "kid header.",
                     c.OAuth2.Client.PrivateKeyID));
  // The expression is stored as plain text and is not compiled when it is set, so a syntax error
  // in it does not show up here. oauth2.validate.expression and openvpn.client-config.expression
  // are handled alike.
  o.push_back(String("oauth2.openvpn-username",
                     "CEL expression to resolve the username from the normalized identity. The expression must "
                     "evaluate to a string value. Example: string(token.claims.sub). If empty, the common name is "
                     "used.",
                     c.OAuth2.OpenVPNUsername));
  o.push_back(String("oauth2.groups-claim", "Defines the claim name in the ID Token which contains the user groups.",
                     c.OAuth2.GroupsClaim));
  o.push_back(String("oauth2.authorize-params", "additional url query parameter to authorize endpoint",
                     c.OAuth2.AuthorizeParams));
  o.push_back(String("oauth2.provider", "oauth2 provider", c.OAuth2.Provider));
  // As a List this can be set from one text or, through setList, from separate items. In both
  // cases the given scopes replace those already in the Config.
  o.push_back(List("oauth2.scopes",
                   "oauth2 token scopes. Defaults depends on oauth2.provider. Comma separated list. Example: "
                   "openid,profile,email",
                   c.OAuth2.Scopes));
  o.push_back(String("oauth2.validate.expression",
                     "CEL expression for custom identity validation. The expression must evaluate to a boolean "
                     "value. Example: openvpn.commonName == user.username",
                     c.OAuth2.Validate.Expression));
  o.push_back(List("oauth2.validate.groups",
                   "oauth2 required user groups. If multiple groups are configured, the user needs to be least in "
                   "one group. Comma separated list. Example: group1,group2,group3",
                   c.OAuth2.Validate.Groups));
  o.push_back(secretOpt("oauth2.refresh.secret",
                        secretHelp("Required, if oauth2.refresh.enabled=true. Random generated secret for token "
                                   "encryption. Must be 16, 24 or 32 characters."),
                        c.OAuth2.Refresh.Secret));
  o.push_back(DurationOpt("oauth2.refresh.expires", "TTL of stored oauth2 token.", c.OAuth2.Refresh.Expires));
  o.push_back(Bool("oauth2.refresh.enabled",
                   "If true, lantora stores refresh tokens and will use it do an non-interaction reauth.",
                   c.OAuth2.Refresh.Enabled));
  o.push_back(Bool("oauth2.refresh.use-session-id",
                   "If true, lantora will use the session_id to refresh sessions on initial auth. Requires "
                   "'auth-gen-token [lifetime] external-auth' on OpenVPN server.",
                   c.OAuth2.Refresh.UseSessionID));
  o.push_back(Bool("oauth2.refresh.validate-user",
                   "If true, lantora will validate the user against the OIDC provider on each refresh. Usefully, if "
                   "API limits are exceeded or OIDC provider can't deliver an refresh token.",
                   c.OAuth2.Refresh.ValidateUser));
  o.push_back(Enum("oauth2.refresh-nonce",
                   "Controls nonce behavior on refresh token requests. Options: auto (try with nonce, retry without "
                   "on error), empty (always use empty nonce), equal (use same nonce as initial auth).",
                   c.OAuth2.RefreshNonce, &types::ParseOAuth2RefreshNonce));
  o.push_back(Enum("oauth2.auth-style",
                   "Auth style represents how requests for tokens are authenticated to the server. Possible values: "
                   "auto, params, header.",
                   c.OAuth2.AuthStyle, &types::ParseOAuth2AuthStyle));
  o.push_back(Bool("oauth2.nonce",
                   "If true, a nonce will be defined on the auth URL which is expected inside the token.",
                   c.OAuth2.Nonce));
  o.push_back(Bool("oauth2.pkce", "If true, Proof Key for Code Exchange (PKCE) RFC 7636 is used for token exchange.",
                   c.OAuth2.PKCE));
  o.push_back(Bool("oauth2.user-info",
                   "If true, lantora uses the OIDC UserInfo endpoint to fetch additional information about the user "
                   "(e.g. groups).",
                   c.OAuth2.UserInfo));
  o.push_back(Bool("oauth2.backchannel-logout.enabled",
                   "If true, lantora receives OpenID Connect Back-Channel Logout requests at "
                   "<http.baseurl>/oauth2/backchannel-logout and terminates the OpenVPN sessions of the signed-out "
                   "provider session (sid) or user (sub). Register that URL at the provider as "
                   "backchannel_logout_uri. Requires OpenID Connect discovery and a direct OpenVPN "
                   "management-interface connection; the OpenVPN plugin is not supported.",
                   c.OAuth2.BackchannelLogout.Enabled));
  o.push_back(Bool("oauth2.device-authorization.enabled",
                   "If true, VPN clients that cannot open a browser but show a text challenge (IV_SSO holds crtext, "
                   "not webauth) sign in with the OAuth2 device authorization grant (RFC 8628): the client shows a "
                   "URL and a code to confirm on any other device. The provider must offer a device authorization "
                   "endpoint.",
                   c.OAuth2.DeviceAuthorization.Enabled));

  o.push_back(
      Value("openvpn.addr", "openvpn management interface addr. Must start with unix:// or tcp://", c.OpenVPN.Addr));
  o.push_back(secretOpt("openvpn.password", secretHelp("openvpn management interface password."), c.OpenVPN.Password));
  o.push_back(List(
      "openvpn.bypass.common-names",
      "Skip OAuth authentication for client certificate common names (CNs) matching any of the given regular "
      "expressions. The patterns are matched against the value of openvpn.common-name.environment-variable-name, "
      "except when that is 'username': the username is chosen by the client, so the certificate common name is used "
      "instead. Multiple expressions can be provided as a comma-separated list. Regular expressions are "
      "automatically anchored (^\u2026$) by default, so \"client\" matches only \"client\". To allow partial "
      "matches, specify explicitly (e.g. \"client.*\").",
      c.OpenVPN.Bypass.CommonNames));
  o.push_back(String("openvpn.common-name.environment-variable-name",
                     "Name of the environment variable in the OpenVPN management interface which contains the common "
                     "name. If username-as-common-name is enabled, this should be set to 'username' to use the "
                     "username as common name. Other values like 'X509_0_emailAddress' are supported.",
                     c.OpenVPN.CommonName.EnvironmentVariableName));
  o.push_back(Value("openvpn.pass-through.address",
                    "The address of the pass-through socket. Must start with unix:// or tcp://",
                    c.OpenVPN.Passthrough.Address));
  o.push_back(secretOpt("openvpn.pass-through.password", secretHelp("The password for the pass-through socket."),
                        c.OpenVPN.Passthrough.Password));
  o.push_back(String("openvpn.pass-through.socket-group",
                     "The group for the pass-through socket. Used only, if openvpn.pass-through.address starts with "
                     "unix:// If empty, the group of the process is used.",
                     c.OpenVPN.Passthrough.SocketGroup));
  // Needs a type with its own parser: as an Int option a mode such as 0660 would be refused, since
  // ParseInt rejects a leading zero.
  o.push_back(Value("openvpn.pass-through.socket-mode",
                    "The explicit four-digit octal unix file permission mode for the pass-through socket. Used only, "
                    "if openvpn.pass-through.address starts with unix://",
                    c.OpenVPN.Passthrough.SocketMode));
  o.push_back(Bool("openvpn.pass-through.enabled",
                   "If true, lantora will setup a pass-through socket for the OpenVPN management interface.",
                   c.OpenVPN.Passthrough.Enabled));
  o.push_back(Value("openvpn.client-config.path",
                    "Path to the CCD directory. lantora will look for an file with an .conf suffix and returns the "
                    "content back.",
                    c.OpenVPN.ClientConfig.Path));
  o.push_back(String("openvpn.client-config.expression",
                     "CEL expression that returns an ordered list of client configuration names.",
                     c.OpenVPN.ClientConfig.Expression));
  // The strategy names are matched by the parser passed here, and text prints them back through
  // types::String, so both have to know a new strategy.
  o.push_back(Enum("openvpn.client-config.strategy", "Client config selection strategy. Values: [merge,user-selector].",
                   c.OpenVPN.ClientConfig.Strategy, &types::ParseOpenVPNConfigStrategy));
  o.push_back(Bool("openvpn.client-config.enabled",
                   "If true, lantora will read the CCD directory for additional configuration. This function mimic "
                   "the client-config-dir directive in OpenVPN.",
                   c.OpenVPN.ClientConfig.Enabled));
  o.push_back(Bool("openvpn.client-config.ignore-not-found", "Ignore missing client configuration files.",
                   c.OpenVPN.ClientConfig.IgnoreNotFound));
  o.push_back(DurationOpt("openvpn.auth-pending-timeout", "How long OpenVPN server wait until user is authenticated",
                          c.OpenVPN.AuthPendingTimeout));
  o.push_back(DurationOpt("openvpn.command-timeout",
                          "Maximum time to wait for a response to an OpenVPN management command.",
                          c.OpenVPN.CommandTimeout));
  o.push_back(List("openvpn.web-auth-flags",
                   "Flags sent with the login URL (WEB_AUTH:<flags>:<url>), a comma-separated list of the flags "
                   "OpenVPN defines: external (the VPN client opens the system browser instead of a built-in web "
                   "view; some identity providers, Google among them, refuse embedded web views) and hidden (the web "
                   "view starts hidden). Empty by default.",
                   c.OpenVPN.WebAuthFlags));
  o.push_back(Bool("openvpn.enforce-unique-user",
                   "Enforces one active OpenVPN session per user: a login ends the other sessions lantora admitted "
                   "for the same OIDC issuer and subject or the same username resolved by oauth2.openvpn-username. "
                   "Requires a direct OpenVPN management-interface connection; the OpenVPN plugin is not supported.",
                   c.OpenVPN.EnforceUniqueUser));
  o.push_back(Bool("openvpn.override-username",
                   "Requires OpenVPN Server 2.7! If true, lantora use the override-username command to set the "
                   "username in OpenVPN connection. This is useful to use real usernames in OpenVPN statistics. The "
                   "username will be set after client configs are read. Read OpenVPN man page for limitations of the "
                   "override-username.",
                   c.OpenVPN.OverrideUsername));
  o.push_back(Bool("openvpn.reauthentication", "If set to false, lantora rejects all re-authentication requests.",
                   c.OpenVPN.ReAuthentication));
  o.push_back(Bool("openvpn.auth-token-user",
                   "Override the username of a session with the username from the token by using auth-token-user, "
                   "if the client username is empty",
                   c.OpenVPN.AuthTokenUser));

  o.push_back(Bool("provider.google.validate.groups-transitive",
                   "If true, required group membership for the Google provider is matched transitively: nested "
                   "sub-groups of a configured group in oauth2.validate.groups are accepted.",
                   c.Provider.Google.Validate.GroupsTransitive));

  // Stored without comparing it to memory or redis, as String accepts any text.
  o.push_back(String("storage.backend",
                     "Where refresh records, selector tokens and login links are kept: memory (this process, and "
                     "storage.memory.file across restarts) or redis (shared by every lantora that names the same "
                     "Redis, and kept across restarts).",
                     c.Storage.Backend));
  o.push_back(String("storage.node",
                     "The name of this lantora among those sharing one Redis. Records keyed by OpenVPN client IDs are "
                     "kept under it; a second lantora starting with a name that a running one holds is refused. "
                     "Letters, digits, '.', '_' and '-'. If empty, the host name is used.",
                     c.Storage.Node));
  o.push_back(String("storage.memory.file",
                     "With storage.backend memory: a file to which the sealed records are written on stop and every "
                     "storage.memory.interval, and from which they are read at start, so that a restart sends nobody "
                     "back to the browser. Only lantora should be able to read its directory. If empty, nothing is "
                     "written.",
                     c.Storage.Memory.File));
  o.push_back(DurationOpt("storage.memory.interval",
                          "How often the records are written to storage.memory.file. Must be at least 1s.",
                          c.Storage.Memory.Interval));
  {
    // Built as a String option and then changed before it joins the list. Its set is kept, so the
    // Config still receives the full URL, password included; only the two functions that show the
    // value are replaced.
    Option url = String("storage.redis.url",
                        "Redis to use with storage.backend redis: redis://[user@]host:port/db, rediss://... for TLS "
                        "or unix:///path?db=N. With Sentinel its host and port are not used.",
                        c.Storage.Redis.URL);
    // The URL may hold a password: the dump and the usage text mask it.
    url.text = [&field = c.Storage.Redis.URL] { return RedisURLForDisplay(field); };
    // Both readers have to be replaced, because the ones made by String return the field word for
    // word and either one left in place would show the password. The capture binds the Config
    // member by reference, so a URL set later is the one displayed.
    url.json = [&field = c.Storage.Redis.URL] { return boost::json::value(RedisURLForDisplay(field)); };
    // Comes after both replacements, since url is moved from here and changes to it would no
    // longer reach the list.
    o.push_back(std::move(url));
  }
  o.push_back(secretOpt("storage.redis.password",
                        secretHelp("Password of the Redis user (of the ACL user when storage.redis.url names one). "
                                   "Not together with a password in storage.redis.url."),
                        c.Storage.Redis.Password));
  o.push_back(String("storage.redis.ca",
                     "PEM file of the CA certificates that sign the Redis server's certificate, for rediss:// URLs. "
                     "If empty, the system's CA certificates are used.",
                     c.Storage.Redis.CA));
  o.push_back(String("storage.redis.sentinel.master",
                     "Name of the master that Redis Sentinel monitors; the master is asked of "
                     "storage.redis.sentinel.addrs and asked again after a fail-over.",
                     c.Storage.Redis.Sentinel.Master));
  // A List, so several Sentinels can be given as one comma-separated text or as separate items
  // through setList.
  o.push_back(List("storage.redis.sentinel.addrs",
                   "Addresses (host:port) of the Redis Sentinels. Comma separated list.",
                   c.Storage.Redis.Sentinel.Addrs));
  o.push_back(String("storage.redis.key-prefix",
                     "Prefix of every Redis key lantora writes, so that one Redis can serve other programs as well.",
                     c.Storage.Redis.KeyPrefix));
  o.push_back(DurationOpt("storage.redis.timeout",
                          "Time-out of connecting to Redis and of each command; a silent re-authentication whose "
                          "record cannot be read in time falls back to the browser.",
                          c.Storage.Redis.Timeout));
  return o;
}

}  // namespace lantora::config::detail
