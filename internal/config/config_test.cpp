#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "test/support/matchers/matchers.h"

namespace lantora::config {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Each test builds from its own environment map, never the process's.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lantora-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }

  void TearDown() override { fs::remove_all(dir_); }

  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }

  Result<Config> Build(std::vector<std::string> args) {
    args.insert(args.begin(), "lantora");
    out_.str("");
    return New(args, env_, out_);
  }

  std::ostringstream out_;
  fs::path dir_;
  Environment env_;
};

TEST_F(ConfigTest, DefaultsWithoutAnySource) {
  auto cfg = Build({});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->HTTP.BaseURL.String(), "http://localhost:9000");
  EXPECT_EQ(cfg->HTTP.Listen, ":9000");
  EXPECT_EQ(cfg->OpenVPN.Addr.String(), "unix:/run/openvpn/server.sock");
  EXPECT_EQ(cfg->OpenVPN.Passthrough.Address.String(), "unix:/run/lantora/server.sock");
  EXPECT_EQ(cfg->OpenVPN.Passthrough.SocketMode.Mode(), 0660u);
  EXPECT_EQ(cfg->OpenVPN.ClientConfig.Path.Path(), "/etc/lantora/client-config/");
  EXPECT_EQ(cfg->OpenVPN.AuthPendingTimeout, std::chrono::minutes(3));
  EXPECT_EQ(std::vector<std::string>(cfg->SSF.Poll.Scopes), std::vector<std::string>{"ssf.read"});
  EXPECT_EQ(cfg->OAuth2.AuthStyle, types::OAuth2AuthStyle::Params);
  EXPECT_TRUE(cfg->OAuth2.Issuer.IsEmpty());
  EXPECT_TRUE(cfg->SSF.Issuer.IsEmpty());
  EXPECT_EQ(out_.str(), "");

  // The built-in assets and page are there without a path.
  EXPECT_EQ(cfg->HTTP.AssetPath.Path(), "");
  EXPECT_TRUE(cfg->HTTP.AssetPath.ReadFile("style.css").has_value());
  EXPECT_TRUE(cfg->HTTP.AssetPath.ReadFile("i18n/uk.json").has_value());
  auto dir = cfg->HTTP.AssetPath.Open("i18n");
  ASSERT_TRUE(dir);
  EXPECT_TRUE((*dir)->Stat()->isDir);
  ASSERT_NE(cfg->HTTP.Template.Get(), nullptr);
  EXPECT_EQ(cfg->HTTP.Template.Get()->Name(), "index.html");

  // Nothing required is set: validation names the first missing value.
  auto st = Validate(*cfg);
  EXPECT_THAT(st, HasErrorText("oauth2.issuer is required"));
  EXPECT_THAT(st, ErrorIs(ErrRequired()));
}

TEST_F(ConfigTest, InformationalArguments) {
  struct Case {
    std::vector<std::string> args;
    const Error* want;  // nullptr: runs normally
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, &ErrHelpRequested()},
           {{"--help"}, &ErrHelpRequested()},
           {{"--help=false"}, &ErrHelpRequested()},
           {{"-h", "--version"}, &ErrHelpRequested()},
           {{"--version", "-h"}, &ErrHelpRequested()},
           {{"--http.listen", "-h"}, &ErrHelpRequested()},  // even as an option's value
           {{"--version"}, &ErrVersionRequested()},
           {{"-version=true"}, &ErrVersionRequested()},
           {{"--version=false", "--version"}, &ErrVersionRequested()},
           {{"--version", "--version=0"}, nullptr},
           {{"--version=false"}, nullptr},
       }) {
    auto cfg = Build(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.want) {
      EXPECT_THAT(cfg, IsOk()) << label;
      continue;
    }
    ASSERT_FALSE(cfg) << label;
    EXPECT_TRUE(cfg.error().SameAs(*c.want)) << label << ": " << cfg.error().Text();
    bool usage = out_.str().starts_with("Documentation available at ");
    EXPECT_EQ(usage, c.want == &ErrHelpRequested()) << label;
  }
  // A value that is no boolean is no version request; the option parser then refuses it.
  auto nonsense = Build({"--version=nonsense"});
  EXPECT_THAT(
      nonsense,
      HasErrorText(
          "error parsing command line arguments: invalid boolean value \"nonsense\" for -version: parse error; use "
          "--version or --version=false (see lantora --help)"));

  // After "--" nothing is an option any more: the help word is a positional argument.
  auto cfg = Build({"--", "-h"});
  EXPECT_THAT(cfg, HasErrorText("error parsing command line arguments: positional arguments are not supported"));
}

TEST_F(ConfigTest, ConfigFileArgumentForms) {
  std::string good = WriteFile("good.yaml", "http:\n  listen: \":7000\"\n");
  std::string bad = WriteFile("bad.yaml", "http:\n  listenn: x\n");
  struct Case {
    std::vector<std::string> args;
    std::string env;  // LANTORA_CONFIG_FILE
    std::string wantListen;
    bool wantError;
  };
  for (const Case& c : std::vector<Case>{
           {{"--config", good}, "", ":7000", false},
           {{"--config=" + good}, bad, ":7000", false},
           {{}, good, ":7000", false},
           {{}, bad, "", true},
           {{"--config="}, bad, ":9000", false},    // empty path: no file, no fallback
           {{"-config", bad}, "", ":9000", false},  // single dash is parsed but not read
           {{"-config=" + bad}, "", ":9000", false},
           {{"--config", bad}, good, "", true},
       }) {
    if (!c.env.empty()) SetEnv("LANTORA_CONFIG_FILE", c.env);
    auto cfg = Build(c.args);
    UnsetEnv("LANTORA_CONFIG_FILE");
    std::string label = ::testing::PrintToString(c.args) + " env=" + c.env;
    if (c.wantError) {
      EXPECT_THAT(cfg, HasErrorText(StartsWith("error decoding config file " + bad + ": "))) << label;
      continue;
    }
    ASSERT_THAT(cfg, IsOk()) << label;
    EXPECT_EQ(cfg->HTTP.Listen, c.wantListen) << label;
  }
}

TEST_F(ConfigTest, ConfigOptionWithoutValueReadsNoFile) {
  std::string bad = WriteFile("bad.yaml", "http:\n  listenn: x\n");
  SetEnv("LANTORA_CONFIG_FILE", bad);
  auto cfg = Build({"--config"});
  EXPECT_THAT(
      cfg, HasErrorText("error parsing command line arguments: flag needs an argument: -config (see lantora --help)"));
}

TEST_F(ConfigTest, PrecedenceFileEnvironmentCommandLine) {
  std::string file = WriteFile("c.yaml",
                               "http:\n  listen: file\n  trusted-proxies: [10.0.0.0/8, 192.168.0.0/16]\n"
                               "oauth2:\n  client:\n    id: file-id\n");
  SetEnv("LANTORA_CONFIG_FILE", file);
  SetEnv("LANTORA_HTTP_LISTEN", "env");
  SetEnv("LANTORA_OAUTH2_CLIENT_ID", "env-id");
  auto cfg = Build({"--http.listen=flag", "--http.trusted-proxies", "127.0.0.1/32"});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->HTTP.Listen, "flag");
  EXPECT_EQ(cfg->OAuth2.Client.ID, "env-id");
  // A list replaces the whole earlier list.
  EXPECT_EQ(std::vector<std::string>(cfg->HTTP.TrustedProxies), std::vector<std::string>{"127.0.0.1/32"});

  auto fileOnly = Build({"--http.listen=flag"});
  ASSERT_TRUE(fileOnly);
  EXPECT_EQ(std::vector<std::string>(fileOnly->HTTP.TrustedProxies),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
}

TEST_F(ConfigTest, ConfigFileContents) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string wantError;  // after "error decoding config file <path>: "; empty: ok
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", ""},
           {"comments", "# nothing here\n\n   # still nothing\n", ""},
           {"null section", "http:\nlog: ~\n", ""},
           {"unknown key", "http:\n  listen: x\n  listenn: y\n",
            "yaml: unmarshal errors: line 3: field listenn not found in type config.HTTP; did you mean listen?"},
           {"unknown section", "htttp: {}\n",
            "yaml: unmarshal errors: line 1: field htttp not found in type config.Config; did you mean http?"},
           {"several errors", "log:\n  vpn-client-ip: maybe\nssf:\n  poll:\n    max-events: many\n    interval: 30\n",
            "yaml: unmarshal errors: line 2: log.vpn-client-ip: cannot unmarshal !!str `maybe` into bool; use true or "
            "false\n"
            "  line 5: ssf.poll.max-events: cannot unmarshal !!str `many` into int64; use a decimal number such as "
            "100\n"
            "  line 6: ssf.poll.interval: cannot unmarshal !!int `30` into time.Duration; a duration needs a unit: "
            "use 30s for 30 seconds"},
           {"section not a mapping", "http: 5\n",
            "yaml: unmarshal errors: line 1: cannot unmarshal !!int `5` into config.HTTP"},
           {"list as scalar", "oauth2:\n  scopes: openid,email\n",
            "yaml: unmarshal errors: line 2: oauth2.scopes: cannot unmarshal !!str `openid,...` into []string; write a "
            "list as [a, b] or one \"- item\" per line"},
           {"duplicate key", "http:\n  tls: true\n  tls: false\n",
            "yaml: unmarshal errors: line 3: mapping key \"tls\" already defined at line 2"},
           {"value type", "openvpn:\n  pass-through:\n    socket-mode: \"660\"\n",
            "yaml: line 3: openvpn.pass-through.socket-mode: invalid file mode \"660\": use explicit octal notation "
            "such as 0660"},
           {"syntax", "http: [\n", "yaml: line 2: "},
           {"top-level scalar", "just text\n",
            "yaml: unmarshal errors: line 1: cannot unmarshal !!str `just text` into config.Config"},
           // Keys follow the nesting: a dotted key is no shortcut past a section.
           {"dotted key at the top", "http:\n  listen: \":2\"\nhttp.listen: \":1\"\n",
            "yaml: unmarshal errors: line 3: field http.listen not found in type config.Config"},
           {"dotted key in a section", "http:\n  check.ipaddr: true\n",
            "yaml: unmarshal errors: line 2: field check.ipaddr not found in type config.HTTP"},
           {"prefixed integer", "ssf:\n  poll:\n    max-events: 0x10\n",
            "yaml: unmarshal errors: line 3: ssf.poll.max-events: cannot unmarshal !!str `0x10` into int64; use a "
            "decimal number such as 100"},
           {"leading zero", "ssf:\n  poll:\n    max-events: 010\n",
            "yaml: unmarshal errors: line 3: ssf.poll.max-events: cannot unmarshal !!str `010` into int64; use a "
            "decimal number such as 100"},
           {"invalid UTF-8", "http:\n  listen: ok\noauth2:\n  client:\n    id: \"a\xff\"\n",
            "yaml: line 5: invalid UTF-8"},
           {"surrogate in UTF-8", "# \xed\xa0\x80\n", "yaml: line 1: invalid UTF-8"},
           {"UTF-8 text", "oauth2:\n  client:\n    id: \"h\xc3\xa9llo \xf0\x9f\x94\x91\"\n", ""},
       }) {
    std::string path = WriteFile("f.yaml", c.yaml);
    Config cfg = Default();
    auto st = ReadFromConfigFile(cfg, path, env_);
    auto built = Build({"--config", path});
    if (c.wantError.empty()) {
      EXPECT_THAT(built, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(st, HasErrorText(StartsWith("error decoding config file " + path + ": " + c.wantError))) << c.name;
    EXPECT_THAT(built, HasErrorText(st.error().Text())) << c.name;
  }

  // A file without any document is the end-of-input error, which New ignores.
  Config cfg = Default();
  auto st = ReadFromConfigFile(cfg, WriteFile("empty.yaml", ""), env_);
  EXPECT_THAT(st, HasErrorText(StartsWith("error decoding config file ")));

  // Anything but a regular file of sane size is refused before it is read.
  std::string big = WriteFile("big.yaml", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
           {"/dev/zero", "/dev/zero is not a regular file"},
           {dir_.string(), dir_.string() + " is not a regular file"},
           {big, "read " + big + ": file too large: more than 1048576 bytes"}}) {
    auto refused = Build({"--config", file});
    EXPECT_THAT(refused, HasErrorText("error opening config file " + file + ": " + want)) << file;
  }

  auto missing = Build({"--config", (dir_ / "missing.yaml").string()});
  ASSERT_FALSE(missing);
  std::string path = (dir_ / "missing.yaml").string();
  EXPECT_THAT(missing,
              HasErrorText("error opening config file " + path + ": open " + path + ": no such file or directory"));
}

TEST_F(ConfigTest, ConfigFileSetsEveryKind) {
  std::string secret = WriteFile("secret.txt", "0123456789abcdef\n");
  std::string file = WriteFile("all.yaml", R"(
debug:
  profiling: yes
log:
  level: DEBUG
  vpn-client-ip: false
http:
  baseurl: https://vpn.example.com/sso/
  secret: file://)" + secret + R"(
  check:
    ipaddr: true
ssf:
  poll:
    interval: 1m30s
    max-events: 32
oauth2:
  auth-style: Header
  validate:
    groups: [admins, "ops,dev"]
openvpn:
  addr: tcp://127.0.0.1:7505
  bypass:
    common-names: ["client.*", "a,b"]
  pass-through:
    socket-mode: 0o640
  client-config:
    strategy: User-Selector
provider:
  google:
    validate:
      groups-transitive: true
)");
  auto cfg = Build({"--config", file});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->Debug.Profiling);
  EXPECT_EQ(cfg->Log.Level, platform::log::Level::Debug);
  EXPECT_FALSE(cfg->Log.VPNClientIP);
  EXPECT_EQ(cfg->HTTP.BaseURL.Path(), "/sso/");
  EXPECT_EQ(cfg->HTTP.Secret.Value(), "0123456789abcdef");
  EXPECT_TRUE(cfg->HTTP.Check.IPAddr);
  EXPECT_EQ(cfg->SSF.Poll.Interval, std::chrono::seconds(90));
  EXPECT_EQ(cfg->SSF.Poll.MaxEvents, 32);
  EXPECT_EQ(cfg->OAuth2.AuthStyle, types::OAuth2AuthStyle::Header);
  EXPECT_EQ(std::vector<std::string>(cfg->OAuth2.Validate.Groups), (std::vector<std::string>{"admins", "ops,dev"}));
  EXPECT_EQ(cfg->OpenVPN.Addr.Host(), "127.0.0.1:7505");
  EXPECT_TRUE(cfg->OpenVPN.Bypass.CommonNames.MatchAny("a,b"));
  EXPECT_TRUE(cfg->OpenVPN.Bypass.CommonNames.MatchAny("client7"));
  EXPECT_EQ(cfg->OpenVPN.Passthrough.SocketMode.Mode(), 0640u);
  EXPECT_EQ(cfg->OpenVPN.ClientConfig.Strategy, types::OpenVPNConfigStrategy::UserSelector);
  EXPECT_TRUE(cfg->Provider.Google.Validate.GroupsTransitive);
  // Untouched keys keep their defaults.
  EXPECT_EQ(cfg->HTTP.Listen, ":9000");
  EXPECT_EQ(cfg->OpenVPN.CommandTimeout, std::chrono::seconds(10));
}

TEST_F(ConfigTest, EnvironmentErrors) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;
  };
  const std::string prefix = "error parsing environment variables: ";
  for (
      const Case& c : std::vector<Case>{
          {{{"LANTORA_HTTP_TLS", "yes"}}, "invalid value for environment variable LANTORA_HTTP_TLS: use true or false"},
          {{{"LANTORA_HTTP_TLS", "1"}}, "invalid value for environment variable LANTORA_HTTP_TLS: use true or false"},
          {{{"LANTORA_HTTP_LISTENN", "x"}, {"LANTORA_VERSION", "true"}, {"LANTORA_HTTP_LISTEN", "x"}},
           "unknown environment variables: LANTORA_HTTP_LISTENN, LANTORA_VERSION; did you mean LANTORA_HTTP_LISTEN "
           "for LANTORA_HTTP_LISTENN?"},
          // The option's last words without its section (as Dex's examples name it).
          {{{"LANTORA_CLIENT_SECRET", "x"}},
           "unknown environment variables: LANTORA_CLIENT_SECRET; did you mean LANTORA_OAUTH2_CLIENT_SECRET for "
           "LANTORA_CLIENT_SECRET?"},
          // More than one option ends so: no guess.
          {{{"LANTORA_SECRET", "x"}}, "unknown environment variables: LANTORA_SECRET"},
          {{{"LANTORA_HTTP_BASEURL", ""}}, "invalid value for environment variable LANTORA_HTTP_BASEURL: empty URL"},
          {{{"LANTORA_SSF_POLL_INTERVAL", "soon"}},
           "invalid value for environment variable LANTORA_SSF_POLL_INTERVAL: parse error; write a duration as 30s, 3m "
           "or 1h30m (units ms, s, m, h)"},
          {{{"LANTORA_SSF_POLL_MAX_EVENTS", "0x10"}},
           "invalid value for environment variable LANTORA_SSF_POLL_MAX_EVENTS: parse error"},
          {{{"LANTORA_SSF_POLL_MAX_EVENTS", "99999999999999999999"}},
           "invalid value for environment variable LANTORA_SSF_POLL_MAX_EVENTS: value out of range"},
          {{{"LANTORA_OPENVPN_PASS_THROUGH_SOCKET_MODE", "660"}},
           "invalid value for environment variable LANTORA_OPENVPN_PASS_THROUGH_SOCKET_MODE: invalid file mode "
           "\"660\": use explicit octal notation such as 0660"},
          {{{"LANTORA_OAUTH2_CLIENT_SECRET", "file:///nonexistent/secret"}},
           "invalid value for environment variable LANTORA_OAUTH2_CLIENT_SECRET: set secret flag: unable read "
           "secret /nonexistent/secret: open /nonexistent/secret: no such file or directory"},
      }) {
    for (const auto& [name, value] : c.vars) SetEnv(name, value);
    auto cfg = Build({});
    for (const auto& [name, value] : c.vars) UnsetEnv(name);
    EXPECT_THAT(cfg, HasErrorText(prefix + c.want)) << c.want;
  }
}

TEST_F(ConfigTest, EnvironmentValues) {
  std::string secret = WriteFile("token", "  tok\n");
  SetEnv("LANTORA_HTTP_TLS", "true");
  SetEnv("LANTORA_LOG_VPN_CLIENT_IP", "false");
  SetEnv("LANTORA_OPENVPN_PASS_THROUGH_SOCKET_MODE", "0600");
  SetEnv("LANTORA_OPENVPN_COMMON_NAME_ENVIRONMENT_VARIABLE_NAME", "username");
  // The path of a secret file expands from the same environment.
  SetEnv("TOKEN_DIR", dir_.string());
  SetEnv("LANTORA_SSF_POLL_TOKEN", "file://${TOKEN_DIR}/token");
  SetEnv("LANTORA_OAUTH2_SCOPES", "openid,email");
  SetEnv("LANTORA_LOG_LEVEL", "Warn");
  SetEnv("LANTORA_CONFIG_FILE", "");
  auto cfg = Build({});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->HTTP.TLS);
  EXPECT_FALSE(cfg->Log.VPNClientIP);
  EXPECT_EQ(cfg->OpenVPN.Passthrough.SocketMode.Mode(), 0600u);
  EXPECT_EQ(cfg->OpenVPN.CommonName.EnvironmentVariableName, "username");
  EXPECT_EQ(cfg->SSF.Poll.Token.Value(), "tok");
  EXPECT_EQ(std::vector<std::string>(cfg->OAuth2.Scopes), (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(cfg->Log.Level, platform::log::Level::Warn);
}

TEST_F(ConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the parser's own message
  };
  for (const Case& c : std::vector<Case>{
           {{"--http.tls=yes"},
            "invalid boolean value \"yes\" for -http.tls: parse error; use --http.tls or --http.tls=false"},
           {{"--nope"}, "flag provided but not defined: -nope"},
           {{"-nope=1"}, "flag provided but not defined: -nope"},
           {{"--http.listen"}, "flag needs an argument: -http.listen"},
           {{"---x"}, "bad flag syntax: ---x"},
           {{"-=x"}, "bad flag syntax: -=x"},
           // Integers are decimal: base prefixes, separators and leading zeros are refused.
           {{"--ssf.poll.max-events=0x"}, "invalid value \"0x\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events", "1__0"}, "invalid value \"1__0\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=010"}, "invalid value \"010\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=0x10"}, "invalid value \"0x10\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=0b11"}, "invalid value \"0b11\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=0o17"}, "invalid value \"0o17\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=1_000"}, "invalid value \"1_000\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=-"}, "invalid value \"-\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events= 5"}, "invalid value \" 5\" for flag -ssf.poll.max-events: parse error"},
           {{"--ssf.poll.max-events=9223372036854775808"},
            "invalid value \"9223372036854775808\" for flag -ssf.poll.max-events: value out of range"},
           {{"--ssf.max-age=1y"},
            "invalid value \"1y\" for flag -ssf.max-age: parse error; write a duration as 30s, 3m or 1h30m (units ms, "
            "s, "
            "m, h)"},
           {{"--log.level=verbose"},
            "invalid value \"verbose\" for flag -log.level: slog: level string \"verbose\": unknown name; use debug"},
           {{"--oauth2.auth-style="}, "invalid value \"\" for flag -oauth2.auth-style: unknown auth-style: "},
           {{"--http.secret=file:///nonexistent"},
            "invalid value \"file:///nonexistent\" for flag -http.secret: set secret flag: unable read secret "
            "/nonexistent: open /nonexistent: no such file or directory"},
       }) {
    auto cfg = Build(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Only an unknown option is followed by the usage text; the others point at
    // --help and print nothing of their own (the caller prints the error).
    if (c.want.starts_with("flag provided but not defined")) {
      EXPECT_THAT(cfg, HasErrorText("error parsing command line arguments: " + c.want)) << label;
      EXPECT_TRUE(out_.str().starts_with(c.want + "\nDocumentation available at "))
          << label << ": " << out_.str().substr(0, 200);
    } else {
      EXPECT_THAT(cfg, HasErrorText("error parsing command line arguments: " + c.want + " (see lantora --help)"))
          << label;
      EXPECT_EQ(out_.str(), "") << label;
    }
  }

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"extra"}, {"--http.tls", "extra", "--http.listen=x"}, {"-", "--http.tls"}, {"--", "--http.tls"}}) {
    auto cfg = Build(args);
    EXPECT_THAT(cfg, HasErrorText("error parsing command line arguments: positional arguments are not supported"));
  }
}

TEST_F(ConfigTest, CommandLineValues) {
  auto cfg = Build({"-http.tls", "--log.vpn-client-ip=F", "--ssf.poll.max-events", "15", "-debug.listen=:1=2",
                    "--oauth2.refresh.expires=1h30m", "--openvpn.bypass.common-names=a.*,b", "--oauth2.pkce=0",
                    "--http.baseurl", "https://vpn.example.com", "--openvpn.web-auth-flags=external,hidden"});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->HTTP.TLS);
  EXPECT_EQ(cfg->OpenVPN.WebAuthFlags, (config::types::StringSlice{"external", "hidden"}));
  EXPECT_FALSE(cfg->Log.VPNClientIP);
  EXPECT_EQ(cfg->SSF.Poll.MaxEvents, 15);
  EXPECT_EQ(cfg->Debug.Listen, ":1=2");
  EXPECT_EQ(cfg->OAuth2.Refresh.Expires, std::chrono::minutes(90));
  EXPECT_EQ(cfg->OpenVPN.Bypass.CommonNames.String(), "^(?:a.*)$,^(?:b)$");
  EXPECT_FALSE(cfg->OAuth2.PKCE);
  EXPECT_EQ(cfg->HTTP.BaseURL.String(), "https://vpn.example.com");

  struct IntCase {
    std::string text;
    int64_t want;
  };
  for (const IntCase& c : std::vector<IntCase>{{"0", 0},
                                               {"-0", 0},
                                               {"1000", 1000},
                                               {"-5", -5},
                                               {"+7", 7},
                                               {"9223372036854775807", INT64_MAX},
                                               {"-9223372036854775808", INT64_MIN}}) {
    auto r = Build({"--ssf.poll.max-events=" + c.text});
    ASSERT_THAT(r, IsOk()) << c.text;
    EXPECT_EQ(r->SSF.Poll.MaxEvents, c.want) << c.text;
  }
  for (std::string b : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = Build({"--debug.metrics=" + b});
    ASSERT_TRUE(r) << b;
    EXPECT_TRUE(r->Debug.Metrics) << b;
  }
}

TEST_F(ConfigTest, UsageText) {
  auto cfg = Build({"--help"});
  ASSERT_FALSE(cfg);
  const std::string usage = out_.str();
  const std::string head =
      "Documentation available at the README.md of the lantora sources\r\n\r\nUsage of lantora:\r\n\r\n";
  ASSERT_TRUE(usage.starts_with(head)) << usage.substr(0, 200);

  for (const std::string& line : std::vector<std::string>{
           "  --config string\n    \tpath to one .yaml config file (env: LANTORA_CONFIG_FILE)\n",
           "  --debug.listen string\n    \tlisten address of the debug listener for the profiling and metrics "
           "endpoints (env: LANTORA_DEBUG_LISTEN) (default \"127.0.0.1:9001\")\n",
           "  --http.tls\n    \tenable TLS listener (env: LANTORA_HTTP_TLS)\n",
           "  --log.vpn-client-ip\n    \tlog IP of VPN client. Useful to have an identifier between OpenVPN and "
           "lantora. (env: LANTORA_LOG_VPN_CLIENT_IP) (default true)\n",
           "  --log.level value\n    \tlog level. Can be one of: debug, info, warn, error (env: LANTORA_LOG_LEVEL)\n",
           "  --ssf.poll.interval duration\n    \tTime to wait between polls when the SSF transmitter returns without "
           "events. Must be at least 1s. (env: LANTORA_SSF_POLL_INTERVAL) (default 30s)\n",
           "  --ssf.poll.max-events int\n    \tMaximum number of Security Event Tokens requested per poll. (env: "
           "LANTORA_SSF_POLL_MAX_EVENTS) (default 100)\n",
           "  --ssf.poll.scopes value\n    \tScopes of the client credentials access token for the SSF transmitter, "
           "if ssf.poll.token is empty. Comma separated list. (env: LANTORA_SSF_POLL_SCOPES) (default ssf.read)\n",
           "  --openvpn.addr value\n    \topenvpn management interface addr. Must start with unix:// or tcp:// (env: "
           "LANTORA_OPENVPN_ADDR) (default unix:/run/openvpn/server.sock)\n",
           "(env: LANTORA_OPENVPN_PASS_THROUGH_SOCKET_MODE) (default 0660)\n",
           "  --oauth2.auth-style value\n",
           "(env: LANTORA_OAUTH2_AUTH_STYLE) (default params)\n",
           "(env: LANTORA_OAUTH2_REFRESH_NONCE)\n",
           "(env: LANTORA_OPENVPN_CLIENT_CONFIG_STRATEGY)\n",
           "(env: LANTORA_OPENVPN_CLIENT_CONFIG_PATH) (default /etc/lantora/client-config/)\n",
           "(env: LANTORA_HTTP_SECRET)\n",
           "(env: LANTORA_HTTP_TRUSTED_PROXIES)\n",
           "(env: LANTORA_HTTP_ASSETS_PATH)\n",
           "(env: LANTORA_HTTP_BASEURL) (default http://localhost:9000)\n",
           "(env: LANTORA_STORAGE_REDIS_KEY_PREFIX) (default \"lantora:\")\n",
           "(env: LANTORA_STORAGE_MEMORY_INTERVAL) (default 1m0s)\n",
           "  --version\n    \tshow version\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << "missing: " << line;
  }

  // Options in ascending name order, 2 lines each.
  std::vector<std::string> names;
  std::istringstream in(usage.substr(head.size()));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  --")) names.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 90u);
  EXPECT_EQ(names.front(), "config");
  EXPECT_EQ(names.back(), "version");

  // Shown defaults are the values before the environment and the command line;
  // secrets never show.
  std::ostringstream custom;
  Config c = Default();
  c.HTTP.Listen = ":1";
  c.HTTP.Secret = types::Secret("0123456789abcdef");
  WriteUsage(custom, c);
  EXPECT_NE(custom.str().find("(env: LANTORA_HTTP_LISTEN) (default \":1\")\n"), std::string::npos);
  EXPECT_NE(custom.str().find("(env: LANTORA_HTTP_SECRET)\n"), std::string::npos);
  EXPECT_EQ(custom.str().find("0123456789abcdef"), std::string::npos);
}

TEST_F(ConfigTest, JSONDump) {
  Config cfg = Default();
  const std::string defaults = cfg.String();
  auto parsed = boost::json::parse(defaults);
  ASSERT_TRUE(parsed.is_object());
  std::vector<std::string> sections;
  for (const auto& kv : parsed.as_object()) sections.emplace_back(kv.key());
  EXPECT_EQ(sections,
            (std::vector<std::string>{"debug", "http", "log", "ssf", "oauth2", "openvpn", "provider", "storage"}));

  EXPECT_EQ(boost::json::serialize(parsed.at("http")),
            R"({"baseurl":"http://localhost:9000","assets-path":"","template":"","listen":":9000","cert":"","key":"",)"
            R"("secret":"","trusted-proxies":"","tls":false,"check":{"ipaddr":false},"enable-proxy-headers":false,)"
            R"("confirm-login":"auto"})");
  EXPECT_EQ(boost::json::serialize(parsed.at("log")), R"({"format":"console","level":"INFO","vpn-client-ip":true})");
  EXPECT_EQ(boost::json::serialize(parsed.at("ssf")),
            R"({"issuer":"","poll":{"token":"","scopes":"ssf.read","interval":30000000000,"max-events":100},)"
            R"("max-age":3600000000000,"subject":{"allow-email":false},"enabled":false,"user-level-revocation":true})");
  EXPECT_EQ(boost::json::serialize(parsed.at("provider")), R"({"google":{"validate":{"groups-transitive":false}}})");
  EXPECT_EQ(boost::json::serialize(parsed.at("storage")),
            R"({"backend":"memory","node":"","memory":{"file":"","interval":60000000000},)"
            R"("redis":{"url":"","password":"","ca":"","sentinel":{"master":"","addrs":""},"key-prefix":"lantora:",)"
            R"("timeout":2000000000}})");
  const auto& openvpn = parsed.at("openvpn").as_object();
  EXPECT_EQ(openvpn.at("addr"), "unix:/run/openvpn/server.sock");
  EXPECT_EQ(openvpn.at("pass-through").at("socket-mode"), "0660");
  EXPECT_EQ(openvpn.at("client-config").at("path"), "/etc/lantora/client-config/");
  EXPECT_EQ(openvpn.at("client-config").at("strategy"), "merge");
  const auto& oauth2 = parsed.at("oauth2").as_object();
  EXPECT_EQ(oauth2.begin()->key(), "endpoint");
  EXPECT_EQ(oauth2.at("refresh-nonce"), "auto");
  EXPECT_EQ(oauth2.at("auth-style"), "params");
  EXPECT_EQ(defaults.find('\n'), std::string::npos);

  // Every secret is masked once set.
  cfg.HTTP.Secret = types::Secret("0123456789abcdef");
  cfg.OAuth2.Client.Secret = types::Secret("client-secret-value");
  cfg.OAuth2.Refresh.Secret = types::Secret("refresh-secret-value");
  cfg.OpenVPN.Password = types::Secret("management-password");
  cfg.OpenVPN.Passthrough.Password = types::Secret("pass-through-password");
  cfg.SSF.Poll.Token = types::Secret("poll-token-value");
  cfg.OAuth2.Client.PrivateKey = types::Secret("-----BEGIN PRIVATE KEY-----");
  cfg.Storage.Redis.Password = types::Secret("redis-password-value");
  cfg.Storage.Redis.URL = "rediss://lantora:url-password-value@cache.example:6380/2";
  cfg.Log.Level = platform::log::Level::Debug;
  const std::string dump = cfg.String();
  for (std::string secret : {"0123456789abcdef", "client-secret-value", "refresh-secret-value", "management-password",
                             "pass-through-password", "poll-token-value", "BEGIN PRIVATE KEY", "redis-password-value",
                             "url-password-value"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  auto masked = boost::json::parse(dump);
  EXPECT_EQ(masked.at("http").at("secret"), "***");
  EXPECT_EQ(masked.at("oauth2").at("client").at("private-key"), "***");
  EXPECT_EQ(masked.at("ssf").at("poll").at("token"), "***");
  EXPECT_EQ(masked.at("log").at("level"), "DEBUG");
  EXPECT_EQ(masked.at("storage").at("redis").at("password"), "***");
  EXPECT_EQ(masked.at("storage").at("redis").at("url"), "rediss://lantora:***@cache.example:6380/2");
}

TEST_F(ConfigTest, RedisURLForDisplay) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://cache:6379/0", "redis://cache:6379/0"},
      {"redis://app@cache:6379", "redis://app@cache:6379"},
      {"redis://app:pw@cache:6379", "redis://app:***@cache:6379"},
      {"redis://:pw@cache", "redis://:***@cache"},
      {"rediss://app:p@ss:w/rd@cache:1", "rediss://app:***@cache:1"},  // not encoded, so not parsable: still masked
      {"unix:///run/redis.sock?db=1", "unix:///run/redis.sock?db=1"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedisURLForDisplay(url), want) << url;
}

TEST_F(ConfigTest, SSFIssuer) {
  Config cfg = Default();
  EXPECT_TRUE(cfg.SSFIssuer().IsEmpty());
  cfg.OAuth2.Issuer = *types::NewURL("https://idp.example.com");
  EXPECT_EQ(cfg.SSFIssuer().String(), "https://idp.example.com");
  cfg.SSF.Issuer = *types::NewURL("https://ssf.example.com");
  EXPECT_EQ(cfg.SSFIssuer().String(), "https://ssf.example.com");
}

}  // namespace
}  // namespace lantora::config
