#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/config/config.h"
#include "test/support/matchers/matchers.h"

namespace lantora::config {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The result is unwrapped without a check, so the text must be one NewURL accepts. Odd inputs such
// as "/relative" and "https:/path-only" have to parse here, so that Validate is what turns them
// down.
types::URL U(std::string_view text) { return types::NewURL(text).value(); }

// The smallest configuration that passes.
Config Valid() {
  // Fields not set below keep their defaults. The rows for http.baseurl and openvpn.addr clear
  // those fields to get their errors, so the defaults have to supply a valid value for both.
  Config c = Default();
  c.OAuth2.Issuer = U("https://idp.example.com");
  c.OAuth2.Client.ID = "lantora";
  c.OAuth2.Client.Secret = types::Secret("client-secret");
  c.HTTP.Secret = types::Secret("0123456789abcdef");
  return c;
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the template is a writable local
    // string. Assigning the returned pointer to dir_ copies the text before that string is
    // destroyed.
    std::string tmpl = (fs::temp_directory_path() / "lantora-validate-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ValidateTest, Rules) {
  const std::string https_only = "invalid URL. only https:// scheme supported";
  const std::string http_only = "invalid URL. only http:// or https:// scheme supported";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: passes
    bool required = false;
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"no issuer", [](Config& c) { c.OAuth2.Issuer = {}; }, "oauth2.issuer is required", true},
      {"ftp issuer", [](Config& c) { c.OAuth2.Issuer = U("ftp://idp.example.com"); }, "oauth2.issuer: " + http_only},
      {"no client id", [](Config& c) { c.OAuth2.Client.ID.clear(); }, "oauth2.client.id is required", true},
      {"no client credential", [](Config& c) { c.OAuth2.Client.Secret = {}; },
       "one of oauth2.client.private-key or oauth2.client.secret is required", true},
      {"private key only",
       [](Config& c) {
         c.OAuth2.Client.Secret = {};
         c.OAuth2.Client.PrivateKey = types::Secret("key");
       },
       ""},
      {"both credentials", [](Config& c) { c.OAuth2.Client.PrivateKey = types::Secret("key"); },
       "only one of oauth2.client.private-key or oauth2.client.secret is allowed"},
      {"discovery scheme", [](Config& c) { c.OAuth2.Endpoints.Discovery = U("file:///x"); },
       "oauth2.endpoint.discovery: " + http_only},
      {"token scheme", [](Config& c) { c.OAuth2.Endpoints.Token = U("/relative"); },
       "oauth2.endpoint.token: " + http_only},
      {"auth scheme", [](Config& c) { c.OAuth2.Endpoints.Auth = U("ldap://x"); }, "oauth2.endpoint.auth: " + http_only},
      {"token endpoint alone", [](Config& c) { c.OAuth2.Endpoints.Token = U("https://idp.example.com/token"); }, ""},
      {"refresh without secret", [](Config& c) { c.OAuth2.Refresh.Enabled = true; },
       "oauth2.refresh.secret requires a length of 16, 24 or 32; it is needed when oauth2.refresh.enabled is true"},
      {"refresh secret 24",
       [](Config& c) {
         c.OAuth2.Refresh.Enabled = true;
         c.OAuth2.Refresh.Secret = types::Secret(std::string(24, 'r'));
       },
       ""},
      {"refresh secret unused", [](Config& c) { c.OAuth2.Refresh.Secret = types::Secret("short"); }, ""},
      {"client config without expression", [](Config& c) { c.OpenVPN.ClientConfig.Enabled = true; },
       "openvpn.client-config.expression is required when openvpn.client-config.enabled is true"},
      {"user info with manual endpoints",
       [](Config& c) {
         c.OAuth2.Endpoints.Auth = U("https://idp.example.com/auth");
         c.OAuth2.Endpoints.Token = U("https://idp.example.com/token");
         c.OAuth2.UserInfo = true;
       },
       "oauth2.userinfo: cannot be used if oauth2.endpoint.auth and oauth2.endpoint.token is set"},
      {"back-channel logout with manual endpoints",
       [](Config& c) {
         c.OAuth2.Endpoints.Auth = U("https://idp.example.com/auth");
         c.OAuth2.Endpoints.Token = U("https://idp.example.com/token");
         c.OAuth2.BackchannelLogout.Enabled = true;
       },
       "oauth2.backchannel-logout.enabled: cannot be used if oauth2.endpoint.auth and oauth2.endpoint.token is set"},
      {"no http secret", [](Config& c) { c.HTTP.Secret = {}; }, "http.secret is required", true},
      {"http secret 20", [](Config& c) { c.HTTP.Secret = types::Secret(std::string(20, 's')); },
       "http.secret requires a length of 16, 24 or 32: got 20 characters; 16, 24 or 32 are accepted"},
      // openssl rand -base64 32: 44 characters, the habit the message answers.
      {"http secret base64 of 32 bytes",
       [](Config& c) { c.HTTP.Secret = types::Secret("q8ZsS0m9wXxH2m0yq4rQZ4Cw3j7T0mO1iSx4a6pQm2s="); },
       "http.secret requires a length of 16, 24 or 32: got 44 characters; 16, 24 or 32 are accepted (openssl rand "
       "-base64 32 gives 44: use openssl rand -hex 16, which gives 32)"},
      {"http secret a missing path", [](Config& c) { c.HTTP.Secret = types::Secret("/etc/lantora/no-such.secret"); },
       "http.secret requires a length of 16, 24 or 32: got 27 characters; 16, 24 or 32 are accepted; the value "
       "looks like a path: a path needs file://"},
      {"client secret a path", [](Config& c) { c.OAuth2.Client.Secret = types::Secret("/etc/hostname"); },
       "oauth2.client.secret is the path of a file, not a secret: a path needs file:// (file:///etc/hostname)"},
      {"client secret with a slash", [](Config& c) { c.OAuth2.Client.Secret = types::Secret("/no/such/file"); }, ""},
      {"provider", [](Config& c) { c.OAuth2.Provider = "github"; }, ""},
      {"provider in capitals", [](Config& c) { c.OAuth2.Provider = "GitHub"; },
       "oauth2.provider: unknown oauth2 provider: GitHub; use github"},
      {"unknown provider", [](Config& c) { c.OAuth2.Provider = "keycloak"; },
       "oauth2.provider: unknown oauth2 provider: keycloak; use generic, github or google"},
      {"tls without certificate", [](Config& c) { c.HTTP.TLS = true; }, "http.cert is required when http.tls is true",
       true},
      {"tls without key",
       [](Config& c) {
         c.HTTP.TLS = true;
         c.HTTP.CertFile = "/etc/lantora/tls/fullchain.pem";
       },
       "http.key is required when http.tls is true", true},
      {"tls certificate missing",
       [](Config& c) {
         c.HTTP.TLS = true;
         c.HTTP.CertFile = "/nonexistent/fullchain.pem";
         c.HTTP.KeyFile = "/nonexistent/privkey.pem";
       },
       "http.cert: open /nonexistent/fullchain.pem: no such file or directory"},
      {"http secret 24", [](Config& c) { c.HTTP.Secret = types::Secret(std::string(24, 's')); }, ""},
      {"http secret 32", [](Config& c) { c.HTTP.Secret = types::Secret(std::string(32, 's')); }, ""},
      {"http secret 33", [](Config& c) { c.HTTP.Secret = types::Secret(std::string(33, 's')); },
       "http.secret requires a length of 16, 24 or 32: got 33 characters; 16, 24 or 32 are accepted"},
      {"no base url", [](Config& c) { c.HTTP.BaseURL = {}; }, "http.baseurl is required", true},
      {"base url scheme", [](Config& c) { c.HTTP.BaseURL = U("ws://vpn"); }, "http.baseurl: " + http_only},
      // 182 bytes leave room for the short login link; one more does not.
      {"longest base url", [](Config& c) { c.HTTP.BaseURL = U("https://vpn.example/" + std::string(162, 'p')); }, ""},
      {"base url too long for login links",
       [](Config& c) { c.HTTP.BaseURL = U("https://vpn.example/" + std::string(163, 'p') + "/"); },
       "http.baseurl is 183 bytes long; OpenVPN clients drop login URLs over 224 bytes, which leaves at most 182 "
       "bytes for the base URL"},
      {"proxy headers without proxies", [](Config& c) { c.HTTP.EnableProxyHeaders = true; },
       "http.trusted-proxies is required when http.enable-proxy-headers is true", true},
      {"proxies with spaces and host bits",
       [](Config& c) {
         c.HTTP.EnableProxyHeaders = true;
         c.HTTP.TrustedProxies = {"10.0.0.0/8 ", " 192.168.1.7/24", "2001:db8::1/64", "::ffff:10.0.0.1/128"};
       },
       ""},
      {"proxy without length",
       [](Config& c) {
         c.HTTP.EnableProxyHeaders = true;
         c.HTTP.TrustedProxies = {"10.0.0.0/8", "10.0.0.0"};
       },
       "http.trusted-proxies: invalid CIDR \"10.0.0.0\": "},
      {"proxy with zone",
       [](Config& c) {
         c.HTTP.EnableProxyHeaders = true;
         c.HTTP.TrustedProxies = {"fe80::1%eth0/64"};
       },
       "http.trusted-proxies: invalid CIDR \"fe80::1%eth0/64\": "},
      {"proxy length too long",
       [](Config& c) {
         c.HTTP.EnableProxyHeaders = true;
         c.HTTP.TrustedProxies = {"10.0.0.0/33"};
       },
       "http.trusted-proxies: invalid CIDR \"10.0.0.0/33\": "},
      {"proxy not an address",
       [](Config& c) {
         c.HTTP.EnableProxyHeaders = true;
         c.HTTP.TrustedProxies = {"proxy.example.com/32"};
       },
       "http.trusted-proxies: invalid CIDR \"proxy.example.com/32\": "},
      {"proxies unused", [](Config& c) { c.HTTP.TrustedProxies = {"nonsense"}; }, ""},
      {"no management address", [](Config& c) { c.OpenVPN.Addr = {}; }, "openvpn.addr is required", true},
      {"udp management address", [](Config& c) { c.OpenVPN.Addr = U("udp://127.0.0.1:7505"); },
       "openvpn.addr: invalid URL. only tcp://addr or unix://addr scheme supported"},
      {"tcp management address", [](Config& c) { c.OpenVPN.Addr = U("tcp://127.0.0.1:7505"); }, ""},
      {"web-auth flags",
       [](Config& c) {
         c.OpenVPN.WebAuthFlags = {"external", "hidden"};
       },
       ""},
      {"web-auth flags cleared", [](Config& c) { c.OpenVPN.WebAuthFlags = {""}; }, ""},
      {"unknown web-auth flag",
       [](Config& c) {
         c.OpenVPN.WebAuthFlags = {"external", "EXTERNAL"};
       },
       "openvpn.web-auth-flags: unknown flag \"EXTERNAL\"; OpenVPN defines external and hidden"},
      {"web-auth flag twice",
       [](Config& c) {
         c.OpenVPN.WebAuthFlags = {"hidden", "hidden"};
       },
       "openvpn.web-auth-flags: \"hidden\" is given twice"},
      {"proxy web-auth flag", [](Config& c) { c.OpenVPN.WebAuthFlags = {"proxy=10.0.0.1;3128;;"}; },
       "openvpn.web-auth-flags: \"proxy\" is not supported; use external or hidden"},
      {"ssf off ignores its settings", [](Config& c) { c.SSF.Poll.MaxEvents = 0; }, ""},
      {"ssf falls back to an http issuer",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.OAuth2.Issuer = U("http://idp.example.com");
       },
       "ssf.issuer is empty, falling back to oauth2.issuer: " + https_only},
      {"ssf issuer scheme",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.Issuer = U("http://ssf.example.com");
       },
       "ssf.issuer: " + https_only},
      {"ssf issuer without host",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.Issuer = U("https:/path-only");
       },
       "ssf.issuer: invalid URL. host is missing"},
      {"ssf interval 999ms",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.Poll.Interval = std::chrono::milliseconds(999);
       },
       "ssf.poll.interval must be at least 1s"},
      {"ssf interval 1s",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.Poll.Interval = std::chrono::seconds(1);
       },
       ""},
      {"ssf max events",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.Poll.MaxEvents = 0;
       },
       "ssf.poll.max-events must be greater than 0"},
      {"ssf max age",
       [](Config& c) {
         c.SSF.Enabled = true;
         c.SSF.MaxAge = -std::chrono::seconds(1);
       },
       "ssf.max-age must be greater than 0"},
      {"unknown storage back-end", [](Config& c) { c.Storage.Backend = "etcd"; },
       "storage.backend: unknown back-end \"etcd\"; use memory or redis"},
      {"node name with a space", [](Config& c) { c.Storage.Node = "vpn 1"; },
       "storage.node \"vpn 1\" may hold only letters, digits, '.', '_' and '-' (at most 64)"},
      {"node name", [](Config& c) { c.Storage.Node = "vpn-1.eu_west"; }, ""},
      {"memory file is a directory", [](Config& c) { c.Storage.Memory.File = "/tmp/"; },
       "storage.memory.file \"/tmp/\" names a directory, not a file"},
      {"memory interval",
       [](Config& c) {
         c.Storage.Memory.File = "/tmp/lantora-records";
         c.Storage.Memory.Interval = std::chrono::milliseconds(500);
       },
       "storage.memory.interval must be at least 1s"},
      {"memory file", [](Config& c) { c.Storage.Memory.File = "/tmp/lantora-records"; }, ""},
      {"redis without address", [](Config& c) { c.Storage.Backend = "redis"; },
       "storage.redis.url is required when storage.backend is redis (or storage.redis.sentinel.master with "
       "storage.redis.sentinel.addrs)",
       true},
      {"redis url",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "redis://app@127.0.0.1:6379/2";
         c.Storage.Redis.Password = types::Secret("pw");
       },
       ""},
      {"redis unix url",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "unix:///run/redis/redis.sock?db=3";
       },
       ""},
      {"redis unknown scheme",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "http://app:secret-in-url@cache:6379";
       },
       "storage.redis: unsupported URL scheme \"http\" (want redis, rediss or unix)"},
      {"redis password twice",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "redis://app:secret-in-url@cache:6379";
         c.Storage.Redis.Password = types::Secret("secret-in-option");
       },
       "storage.redis: a password is both in the URL and given separately: give one"},
      {"redis sentinel without master",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.Sentinel.Addrs = {"127.0.0.1:26379"};
       },
       "storage.redis.sentinel.master is required when storage.redis.sentinel.addrs is set", true},
      {"redis sentinel without addresses",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.Sentinel.Master = "mymaster";
       },
       "storage.redis.sentinel.addrs is required when storage.redis.sentinel.master is set", true},
      {"redis sentinel address",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.Sentinel.Master = "mymaster";
         c.Storage.Redis.Sentinel.Addrs = {"sentinel-1"};
       },
       "storage.redis: sentinel address \"sentinel-1\" is not host:port"},
      {"redis sentinel",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.Sentinel.Master = "mymaster";
         c.Storage.Redis.Sentinel.Addrs = {"10.0.0.1:26379", "[::1]:26379"};
       },
       ""},
      {"redis timeout",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "redis://cache";
         c.Storage.Redis.Timeout = Duration::zero();
       },
       "storage.redis.timeout must be greater than 0"},
      {"redis CA without TLS",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "redis://cache";
         c.Storage.Redis.CA = "/etc/hostname";
       },
       "storage.redis: a CA file is given but the URL is not rediss://"},
      {"redis CA missing",
       [](Config& c) {
         c.Storage.Backend = "redis";
         c.Storage.Redis.URL = "rediss://cache";
         c.Storage.Redis.CA = "/nonexistent-ca.pem";
       },
       "storage.redis.ca: "},
      {"redis settings unused with memory", [](Config& c) { c.Storage.Redis.URL = "ftp://anything"; }, ""},
      {"first rule wins",
       [](Config& c) {
         c.HTTP.Secret = {};
         c.OpenVPN.Addr = {};
         c.OAuth2.Client.ID.clear();
       },
       "oauth2.client.id is required", true},
  };
  for (const Case& c : cases) {
    Config cfg = Valid();
    c.change(cfg);
    auto st = Validate(cfg);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st, HasErrorText(StartsWith(c.want))) << c.name;
    if (!c.want.ends_with(": ")) {
      EXPECT_THAT(st, HasErrorText(c.want)) << c.name;
    }
    EXPECT_EQ(Is(st.error(), ErrRequired()), c.required) << c.name;
  }
}

TEST_F(ValidateTest, RedisCAFileMustHoldCertificates) {
  Config cfg = Valid();
  cfg.Storage.Backend = "redis";
  cfg.Storage.Redis.URL = "rediss://app:url-secret@cache:6380";
  cfg.Storage.Redis.CA = (dir_ / "ca.pem").string();
  std::ofstream(cfg.Storage.Redis.CA) << "not a certificate\n";
  auto st = Validate(cfg);
  EXPECT_THAT(st, HasErrorText(StartsWith("storage.redis: reading the CA file \"" + cfg.Storage.Redis.CA + "\": ")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("url-secret"), std::string::npos);
}

TEST_F(ValidateTest, ClientConfigDirectory) {
  Config cfg = Valid();
  cfg.OpenVPN.ClientConfig.Enabled = true;
  cfg.OpenVPN.ClientConfig.Expression = "['default']";
  cfg.OpenVPN.ClientConfig.Path = types::DirFS(dir_.string());
  EXPECT_TRUE(Validate(cfg));

  cfg.OpenVPN.ClientConfig.Path = types::DirFS((dir_ / "missing").string());
  auto st = Validate(cfg);
  EXPECT_THAT(st, HasErrorText(StartsWith("openvpn.client-config.path: open root ")));
  EXPECT_THAT(st, ErrorIs(types::ErrNotExist()));
}

TEST_F(ValidateTest, PageTemplateMustRenderWithEmptyData) {
  Config cfg = Valid();
  std::ofstream(dir_ / "ok.html") << "<h1>{{ .title }}</h1>{{ if .token }}{{ .token }}{{ end }}";
  cfg.HTTP.Template = types::NewTemplate((dir_ / "ok.html").string()).value();
  EXPECT_TRUE(Validate(cfg));

  // Parses, but cannot render: a field of a string value.
  std::ofstream(dir_ / "bad.html") << "<h1>{{ .title.text }}</h1>";
  auto bad = types::NewTemplate((dir_ / "bad.html").string());
  ASSERT_THAT(bad, IsOk());
  cfg.HTTP.Template = *bad;
  auto st = Validate(cfg);
  EXPECT_THAT(st, HasErrorText(StartsWith("invalid rendering http.template: ")));
}

}  // namespace
}  // namespace lantora::config
