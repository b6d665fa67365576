// The daemon's configuration: one record built from defaults, one YAML file,
// the environment and the command line, validated once and then read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types/types.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"

namespace lantora::config {

using Duration = std::chrono::nanoseconds;

struct Debug {
  std::string Listen = "127.0.0.1:9001";
  bool Profiling = false;
  bool Metrics = false;
};

struct HTTPCheck {
  bool IPAddr = false;
};

// OpenVPN clients drop WEB_AUTH lines of 256 bytes or more, so every login
// URL sent in client-pending-auth is at most kMaxLoginURLLength bytes. A
// longer one is sent in its short form: the base URL without its trailing
// "/", kShortLoginPath and a handle of kLoginHandleLength characters.
inline constexpr size_t kMaxLoginURLLength = 224;
inline constexpr std::string_view kShortLoginPath = "/oauth2/start?login=";
inline constexpr size_t kLoginHandleLength = 22;

struct HTTP {
  types::URL BaseURL;
  types::FS AssetPath;
  types::Template Template;
  std::string Listen = ":9000";
  std::string CertFile;
  std::string KeyFile;
  types::Secret Secret;
  types::StringSlice TrustedProxies;
  bool TLS = false;
  HTTPCheck Check;
  bool EnableProxyHeaders = false;
  types::ConfirmLogin ConfirmLogin = types::ConfirmLogin::Auto;
};

struct Log {
  std::string Format = "console";
  platform::log::Level Level = platform::log::Level::Info;
  bool VPNClientIP = true;
};

struct SSFPoll {
  types::Secret Token;
  types::StringSlice Scopes;
  Duration Interval = std::chrono::seconds(30);
  int64_t MaxEvents = 100;
};

struct SSFSubject {
  bool AllowEmail = false;
};

struct SSF {
  types::URL Issuer;
  SSFPoll Poll;
  Duration MaxAge = std::chrono::hours(1);
  SSFSubject Subject;
  bool Enabled = false;
  bool UserLevelRevocation = true;
};

struct OAuth2Endpoints {
  types::URL Discovery;
  types::URL Auth;
  types::URL Token;
  types::URL DeviceAuthorization;
};

struct OAuth2Client {
  std::string ID;
  types::Secret Secret;
  types::Secret PrivateKey;
  std::string PrivateKeyID;
};

struct OAuth2Validate {
  std::string Expression;
  types::StringSlice Groups;
};

struct OAuth2Refresh {
  types::Secret Secret;
  Duration Expires = std::chrono::hours(8);
  bool Enabled = false;
  bool UseSessionID = false;
  bool ValidateUser = true;
};

struct OAuth2BackchannelLogout {
  bool Enabled = false;
};

struct OAuth2DeviceAuthorization {
  bool Enabled = false;
};

struct OAuth2 {
  OAuth2Endpoints Endpoints;
  types::URL Issuer;
  OAuth2Client Client;
  std::string OpenVPNUsername = "user.username";
  std::string GroupsClaim = "groups";
  std::string AuthorizeParams;
  std::string Provider = "generic";
  types::StringSlice Scopes;
  OAuth2Validate Validate;
  OAuth2Refresh Refresh;
  types::OAuth2RefreshNonce RefreshNonce = types::OAuth2RefreshNonce::Auto;
  types::OAuth2AuthStyle AuthStyle = types::OAuth2AuthStyle::Params;
  bool Nonce = true;
  bool PKCE = true;
  bool UserInfo = false;
  OAuth2BackchannelLogout BackchannelLogout;
  OAuth2DeviceAuthorization DeviceAuthorization;
};

struct OpenVPNBypass {
  types::RegexpSlice CommonNames;
};

struct OpenVPNCommonName {
  std::string EnvironmentVariableName = "common_name";
};

struct OpenVPNPassthrough {
  types::URL Address;
  types::Secret Password;
  std::string SocketGroup;
  types::FileMode SocketMode{0660};
  bool Enabled = false;
};

struct OpenVPNClientConfig {
  types::FS Path;
  std::string Expression;
  types::OpenVPNConfigStrategy Strategy = types::OpenVPNConfigStrategy::Merge;
  bool Enabled = false;
  bool IgnoreNotFound = true;
};

struct OpenVPN {
  types::URL Addr;
  types::Secret Password;
  OpenVPNBypass Bypass;
  OpenVPNCommonName CommonName;
  OpenVPNPassthrough Passthrough;
  OpenVPNClientConfig ClientConfig;
  Duration AuthPendingTimeout = std::chrono::minutes(3);
  Duration CommandTimeout = std::chrono::seconds(10);
  // Flags of the WEB_AUTH login URL ("external", "hidden"); empty by default.
  types::StringSlice WebAuthFlags;
  bool EnforceUniqueUser = false;
  bool OverrideUsername = false;
  bool ReAuthentication = true;
  bool AuthTokenUser = true;
};

struct GoogleValidate {
  bool GroupsTransitive = false;
};

struct Google {
  GoogleValidate Validate;
};

struct Provider {
  config::Google Google;
};

struct StorageMemory {
  // Where the memory back-end keeps its sealed records across restarts;
  // empty keeps them in memory only.
  std::string File;
  Duration Interval = std::chrono::minutes(1);
};

struct StorageRedisSentinel {
  std::string Master;
  types::StringSlice Addrs;
};

struct StorageRedis {
  // May hold a user and a password: never shown whole (see RedisURLForDisplay).
  std::string URL;
  types::Secret Password;
  std::string CA;
  StorageRedisSentinel Sentinel;
  std::string KeyPrefix = "lantora:";
  Duration Timeout = std::chrono::seconds(2);
};

struct Storage {
  std::string Backend = "memory";
  // This daemon's name among those sharing one store; empty means the host name.
  std::string Node;
  StorageMemory Memory;
  StorageRedis Redis;

  // Node, or the host name when Node is empty.
  std::string NodeName() const;
};

// url with the password of its user information replaced by "***", for
// dumps and messages.
std::string RedisURLForDisplay(std::string_view url);

struct Config {
  config::Debug Debug;
  config::HTTP HTTP;
  config::Log Log;
  config::SSF SSF;
  config::OAuth2 OAuth2;
  config::OpenVPN OpenVPN;
  config::Provider Provider;
  config::Storage Storage;

  // The SSF transmitter's issuer: ssf.issuer when set, else oauth2.issuer.
  const types::URL& SSFIssuer() const;
  // The whole record as one line of JSON, secrets masked.
  std::string String() const;
};

// The default record (built once; the built-in page template is parsed on the
// first call and a failure there ends the program).
const Config& Default();

// Informational requests returned by New instead of a configuration.
const Error& ErrHelpRequested();     // "flag: help requested"
const Error& ErrVersionRequested();  // "flag: version requested"

// The environment loading reads: the process's (types::ProcessEnvironment(),
// passed in by the entry point) or a test's.
using Environment = types::Environment;

// New builds the configuration from defaults, the YAML file (--config or
// LANTORA_CONFIG_FILE), the environment env and args (program name first).
// Usage text and option errors are written to out. The result is not
// validated.
Result<Config> New(const std::vector<std::string>& args, const Environment& env, std::ostream& out);

// The largest configuration file read; it must also be a regular file.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// ReadFromConfigFile overlays cfg with one YAML file; env serves the
// variables in the paths of secrets read from files.
Status ReadFromConfigFile(Config& cfg, std::string_view path, const Environment& env);

// ReadFromFlagAndEnvironment overlays cfg with the LANTORA_* variables of env,
// then with the options in args (program name first).
Status ReadFromFlagAndEnvironment(Config& cfg, const std::vector<std::string>& args, const Environment& env,
                                  std::ostream& out);

// WriteUsage writes the usage text with cfg's values as defaults.
void WriteUsage(std::ostream& out, const Config& cfg);

// Where the first usage line sends the reader: the README that comes with
// every copy of lantora (no web address would be reachable for everyone).
inline constexpr std::string_view kDocumentationAddress = "the README.md of the lantora sources";

// ErrRequired ("required") is wrapped by every missing-value error of Validate.
const Error& ErrRequired();

// Validate checks the finished configuration; the first violation is returned.
Status Validate(const Config& cfg);

}  // namespace lantora::config
