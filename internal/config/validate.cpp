/*
 * Decides whether a loaded configuration can be used. Validate runs the section checks in a fixed
 * order and returns the first failure, so one run reports one problem. Small helpers judge single
 * values and mostly leave it to the section check to put the option's name in front of their
 * error. The configuration is only read, but the result also depends on the machine: certificate
 * files are read, the client configuration directory is opened, the page template is rendered and
 * a Redis client is built.
 */
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/config/config.h"
#include "internal/config/types/fs.h"
#include "internal/platform/redis/redis.h"
#include "internal/platform/text/quote.h"

namespace lantora::config {

// The object is built on the first call and shared by later ones. Placed in a message it gives
// texts such as "http.secret is required".
const Error& ErrRequired() {
  static const Error e = Error::New("required");
  return e;
}

namespace {

using platform::text::Quote;

// An empty URL passes, because most callers check optional settings. A caller that needs a value
// must test IsEmpty first, as is done for the issuer and the base URL.
Status ValidateURL(const types::URL& u) {
  if (u.IsEmpty()) return {};
  if (u.Scheme() != "http" && u.Scheme() != "https") {
    return Fail("invalid URL. only http:// or https:// scheme supported");
  }
  return {};
}

// Empty passes here as well. The host is tested separately because a reference such as
// "https:/path" has the right scheme but no host.
Status ValidateHTTPSURL(const types::URL& u) {
  if (u.IsEmpty()) return {};
  if (u.Scheme() != "https") return Fail("invalid URL. only https:// scheme supported");
  if (u.Host().empty()) return Fail("invalid URL. host is missing");
  return {};
}

// Counts the bytes of the value as it stands, without decoding hex or base64: 32 hex digits count
// as 32, not 16. An empty secret fails.
bool ValidSecretLength(const types::Secret& s) {
  size_t n = s.Value().size();
  return n == 16 || n == 24 || n == 32;
}

// A secret written as a plain path is taken as the secret itself: refuse one
// that names an existing file (no secret looks like that by chance).
bool LooksLikePath(const types::Secret& s) {
  // The text tests come first, so the file system is asked only about absolute paths without
  // blanks. stat does not need read permission on the file itself, so a secret file this process
  // cannot read is still recognised.
  const std::string& v = s.Value();
  struct stat st {};
  return v.starts_with('/') && v.find_first_of(" \t\n") == std::string::npos && ::stat(v.c_str(), &st) == 0;
}

// The length error with the length found and what to do; the secret itself
// is never shown.
Error SecretLengthError(std::string_view option, const types::Secret& s) {
  size_t n = s.Value().size();
  std::string hint = fmt::format("got {} characters; 16, 24 or 32 are accepted", n);
  // Base64 turns 32 bytes into 11 groups of 4 characters, 44 in all, ending in one "=". That
  // common mistake gets its own advice; 16 bytes in hex give 32 characters, which is accepted.
  if (n == 44 && s.Value().ends_with('=')) {
    hint += " (openssl rand -base64 32 gives 44: use openssl rand -hex 16, which gives 32)";
  } else if (s.Value().starts_with('/') || s.Value().starts_with("./")) {
    // Absolute paths that exist were already refused by CheckSecretPaths, so this hint serves
    // relative paths and paths that name nothing.
    hint += "; the value looks like a path: a path needs file://";
  }
  return Error::Wrapping(fmt::format("{} requires a length of 16, 24 or 32: {}", option, hint),
                         {Error::New("requires a length of 16, 24 or 32")});
}

Status CheckSecretPaths(const Config& c) {
  // The table holds pointers into c, so no secret is copied. A new secret option has to be added
  // here to get this check. Unset secrets pass, as an empty value does not start with "/".
  const std::pair<std::string_view, const types::Secret*> secrets[] = {
      {"http.secret", &c.HTTP.Secret},
      {"oauth2.client.secret", &c.OAuth2.Client.Secret},
      {"oauth2.client.private-key", &c.OAuth2.Client.PrivateKey},
      {"oauth2.refresh.secret", &c.OAuth2.Refresh.Secret},
      {"openvpn.password", &c.OpenVPN.Password},
      {"openvpn.pass-through.password", &c.OpenVPN.Passthrough.Password},
      {"ssf.poll.token", &c.SSF.Poll.Token},
      {"storage.redis.password", &c.Storage.Redis.Password},
  };
  for (const auto& [name, secret] : secrets) {
    if (LooksLikePath(*secret)) {
      return Fail("{} is the path of a file, not a secret: a path needs file:// (file://{})", name, secret->Value());
    }
  }
  return {};
}

// These names must stay in lower case, because ValidateProvider compares them with the lower-cased
// input to find a suggestion.
constexpr std::string_view kProviders[] = {"generic", "github", "google"};

// Only the exact spelling is accepted. "GitHub" is refused too, but the second loop finds the
// match and the error says to use github.
Status ValidateProvider(std::string_view name) {
  for (std::string_view known : kProviders) {
    if (name == known) return {};
  }
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view known : kProviders) {
    if (lower == known) return Fail("oauth2.provider: unknown oauth2 provider: {}; use {}", name, known);
  }
  return Fail("oauth2.provider: unknown oauth2 provider: {}; use generic, github or google", name);
}

// An address prefix: IPv4 or IPv6 address (no zone), "/", prefix length.
// Host bits may be set.
Status ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail("netip.ParsePrefix({}): {}", Quote(s), why); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  // A copy is made because inet_pton needs a terminated string, which a string_view does not
  // promise.
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  // Tested before the address is parsed, so that "fe80::1%eth0/64" gets this reason and not the
  // general "invalid IP address".
  if (addr.find('%') != std::string::npos) return fail("IPv6 zones cannot be present in a prefix");
  int maxBits;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return Fail("netip.ParsePrefix({}): ParseAddr({}): invalid IP address", Quote(s), Quote(addr));
  }
  // At most three digits keeps the number at 999 or below, so std::stoi cannot throw further down.
  bool digitsOnly = !bits.empty() && bits.size() <= 3 &&
                    std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A leading zero is refused, so "/08" fails while "/0" is accepted.
  if (!digitsOnly || (bits.size() > 1 && bits[0] == '0'))
    return fail(fmt::format("bad bits after slash: {}", Quote(bits)));
  int n = std::stoi(std::string(bits));
  if (n > maxBits) return fail(fmt::format("prefix length out of range"));
  return {};
}

// Goes beyond the oauth2 options: the OpenVPN client configuration is checked here too, so its
// errors come before those of the http section.
Status ValidateOAuth2Config(const Config& c) {
  const OAuth2& o = c.OAuth2;
  if (o.Issuer.IsEmpty()) return Fail("oauth2.issuer is {}", ErrRequired());
  if (auto st = ValidateURL(o.Issuer); !st) return Fail("oauth2.issuer: {}", st.error());
  if (o.Client.ID.empty()) return Fail("oauth2.client.id is {}", ErrRequired());
  // Together with the next test this demands exactly one of the two credentials.
  if (o.Client.Secret.IsEmpty() && o.Client.PrivateKey.IsEmpty()) {
    return Fail("one of oauth2.client.private-key or oauth2.client.secret is {}", ErrRequired());
  }
  if (!o.Client.Secret.IsEmpty() && !o.Client.PrivateKey.IsEmpty()) {
    return Fail("only one of oauth2.client.private-key or oauth2.client.secret is allowed");
  }
  if (auto st = ValidateURL(o.Endpoints.Discovery); !st) return Fail("oauth2.endpoint.discovery: {}", st.error());
  if (auto st = ValidateURL(o.Endpoints.Token); !st) return Fail("oauth2.endpoint.token: {}", st.error());
  if (auto st = ValidateURL(o.Endpoints.Auth); !st) return Fail("oauth2.endpoint.auth: {}", st.error());
  if (auto st = ValidateURL(o.Endpoints.DeviceAuthorization); !st) {
    return Fail("oauth2.endpoint.device-authorization: {}", st.error());
  }
  // The refresh secret is looked at only when refresh is enabled. An empty one gets its own
  // message, which says why it is needed instead of reporting a length of 0.
  if (o.Refresh.Enabled && !ValidSecretLength(o.Refresh.Secret)) {
    if (o.Refresh.Secret.IsEmpty()) {
      return Fail("oauth2.refresh.secret {}; it is needed when oauth2.refresh.enabled is true",
                  Error::New("requires a length of 16, 24 or 32"));
    }
    return Fail(SecretLengthError("oauth2.refresh.secret", o.Refresh.Secret));
  }
  if (auto st = ValidateProvider(o.Provider); !st) return st;
  const OpenVPNClientConfig& cc = c.OpenVPN.ClientConfig;
  if (cc.Enabled) {
    if (cc.Expression.empty()) {
      return Fail("openvpn.client-config.expression is required when openvpn.client-config.enabled is true");
    }
    // Opening "." tries the directory itself, so one that cannot be opened is reported now and not
    // at its first use.
    auto dir = cc.Path.Open(".");
    if (!dir) return Fail("openvpn.client-config.path: {}", dir.error());
  }
  // Applies only when both endpoints are set by hand; with just one of them userinfo stays
  // allowed. The next test follows the same rule.
  if (!o.Endpoints.Auth.IsEmpty() && !o.Endpoints.Token.IsEmpty() && o.UserInfo) {
    return Fail("oauth2.userinfo: cannot be used if oauth2.endpoint.auth and oauth2.endpoint.token is set");
  }
  if (!o.Endpoints.Auth.IsEmpty() && !o.Endpoints.Token.IsEmpty() && o.BackchannelLogout.Enabled) {
    return Fail(
        "oauth2.backchannel-logout.enabled: cannot be used if oauth2.endpoint.auth and oauth2.endpoint.token is set");
  }
  return {};
}

Status ValidateHTTPConfig(const Config& c) {
  const HTTP& h = c.HTTP;
  if (h.Secret.IsEmpty()) return Fail("http.secret is {}", ErrRequired());
  if (!ValidSecretLength(h.Secret)) return Fail(SecretLengthError("http.secret", h.Secret));
  if (h.BaseURL.IsEmpty()) return Fail("http.baseurl is {}", ErrRequired());
  if (auto st = ValidateURL(h.BaseURL); !st) return Fail("http.baseurl: {}", st.error());
  std::string base = h.BaseURL.String();
  if (base.ends_with('/')) base.pop_back();
  // Adds up the longest login URL that this base can lead to. A sum equal to the limit still
  // passes.
  if (base.size() + kShortLoginPath.size() + kLoginHandleLength > kMaxLoginURLLength) {
    return Fail(
        "http.baseurl is {} bytes long; OpenVPN clients drop login URLs over {} bytes, which leaves at most {} bytes "
        "for the base URL",
        base.size(), kMaxLoginURLLength, kMaxLoginURLLength - kShortLoginPath.size() - kLoginHandleLength);
  }
  if (h.TLS && h.CertFile.empty()) return Fail("http.cert is {} when http.tls is true", ErrRequired());
  if (h.TLS && h.KeyFile.empty()) return Fail("http.key is {} when http.tls is true", ErrRequired());
  // Unreadable files fail here in plain words, not in the TLS library's.
  if (h.TLS) {
    for (const auto& [name, path] : {std::pair{"http.cert", &h.CertFile}, std::pair{"http.key", &h.KeyFile}}) {
      // Only the success of the read matters and the content is dropped; whether it is a valid
      // certificate or key is not decided here.
      if (auto read = types::ReadRegularFile(*path, 1 << 20); !read) return Fail("{}: {}", name, read.error());
    }
  }
  if (h.EnableProxyHeaders) {
    if (h.TrustedProxies.empty()) {
      return Fail("http.trusted-proxies is {} when http.enable-proxy-headers is true", ErrRequired());
    }
    for (const std::string& entry : h.TrustedProxies) {
      // The view is narrowed from both ends, so the configured text itself stays unchanged. An
      // entry of blanks only becomes empty and fails for want of a slash.
      std::string_view trimmed = entry;
      auto space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
      };
      while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
      if (auto st = ParsePrefix(trimmed); !st) {
        return Fail("http.trusted-proxies: invalid CIDR {}: {}", Quote(trimmed), st.error());
      }
    }
  }
  using platform::htmltemplate::Value;
  std::string discard;
  // Renders the page once with empty values and throws the output away, so a template that cannot
  // be rendered is found before a user sees it. A template that was never set fails here as well,
  // because Execute refuses to run without one.
  Value data(Value::Map{{"title", Value("")}, {"message", Value("")}, {"errorID", Value("")}});
  if (auto st = h.Template.Execute(discard, data); !st) return Fail("invalid rendering http.template: {}", st.error());
  return {};
}

Status ValidateOpenVPNConfig(const Config& c) {
  if (c.OpenVPN.Addr.IsEmpty()) return Fail("openvpn.addr is {}", ErrRequired());
  std::string scheme = c.OpenVPN.Addr.Scheme();
  if (scheme != "tcp" && scheme != "unix") {
    return Fail("openvpn.addr: invalid URL. only tcp://addr or unix://addr scheme supported");
  }
  std::vector<std::string_view> seen;
  for (const std::string& flag : c.OpenVPN.WebAuthFlags) {
    // Comma-separated text can yield empty elements. They are skipped before the duplicate test,
    // so two of them are no error.
    if (flag.empty()) continue;
    if (flag == "proxy" || flag.starts_with("proxy=")) {
      // OpenVPN's proxy flag carries the address and credentials of a proxy
      // for each connection (proxy=<ip>;<port>;<user>;<password>), which
      // lantora does not send.
      return Fail("openvpn.web-auth-flags: \"proxy\" is not supported; use external or hidden");
    }
    if (flag != "external" && flag != "hidden") {
      return Fail("openvpn.web-auth-flags: unknown flag {}; OpenVPN defines external and hidden",
                  platform::text::Quote(flag));
    }
    // Only two names get this far, so seen never holds more than two entries and a linear search
    // is enough. Its views point into the configuration, which outlives this call.
    if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
      return Fail("openvpn.web-auth-flags: {} is given twice", platform::text::Quote(flag));
    }
    seen.push_back(flag);
  }
  return {};
}

Status ValidateSSFConfig(const Config& c) {
  const SSF& s = c.SSF;
  // While the feature is off, none of its settings are checked, so leftover values do no harm.
  if (!s.Enabled) return {};
  if (auto st = ValidateHTTPSURL(c.SSFIssuer()); !st) {
    // Tells the user which option to correct, since the address at fault may have come from
    // oauth2.issuer.
    if (s.Issuer.IsEmpty()) return Fail("ssf.issuer is empty, falling back to oauth2.issuer: {}", st.error());
    return Fail("ssf.issuer: {}", st.error());
  }
  if (s.Poll.Interval < std::chrono::seconds(1)) return Fail("ssf.poll.interval must be at least 1s");
  if (s.Poll.MaxEvents <= 0) return Fail("ssf.poll.max-events must be greater than 0");
  if (s.MaxAge <= Duration::zero()) return Fail("ssf.max-age must be greater than 0");
  return {};
}

// Compares with ASCII ranges so that the result does not depend on the locale. The limit of 64
// counts bytes.
bool ValidNodeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
           ch == '-';
  });
}

Status ValidateStorageConfig(const Config& c) {
  const Storage& s = c.Storage;
  if (s.Backend != "memory" && s.Backend != "redis") {
    return Fail("storage.backend: unknown back-end {}; use memory or redis", Quote(s.Backend));
  }
  if (!s.Node.empty() && !ValidNodeName(s.Node)) {
    return Fail("storage.node {} may hold only letters, digits, '.', '_' and '-' (at most 64)", Quote(s.Node));
  }
  // These checks come before the return for other back-ends, so a snapshot file set next to redis
  // is checked too. The interval matters only when a file is set.
  if (!s.Memory.File.empty()) {
    if (s.Memory.Interval < std::chrono::seconds(1)) return Fail("storage.memory.interval must be at least 1s");
    // Its directory may come later (systemd makes the unit's state
    // directory when it starts the daemon): checked when the daemon starts.
    if (s.Memory.File.ends_with('/')) {
      return Fail("storage.memory.file {} names a directory, not a file", Quote(s.Memory.File));
    }
  }
  if (s.Backend != "redis") return {};
  const StorageRedis& r = s.Redis;
  // Either half counts as choosing Sentinel, so a master without addresses, or the reverse, is
  // reported by name below instead of passing as unset.
  const bool sentinel = !r.Sentinel.Master.empty() || !r.Sentinel.Addrs.empty();
  if (r.URL.empty() && !sentinel) {
    return Fail(
        "storage.redis.url is {} when storage.backend is redis (or storage.redis.sentinel.master with "
        "storage.redis.sentinel.addrs)",
        ErrRequired());
  }
  if (sentinel && r.Sentinel.Master.empty()) {
    return Fail("storage.redis.sentinel.master is {} when storage.redis.sentinel.addrs is set", ErrRequired());
  }
  if (sentinel && r.Sentinel.Addrs.empty()) {
    return Fail("storage.redis.sentinel.addrs is {} when storage.redis.sentinel.master is set", ErrRequired());
  }
  if (r.Timeout <= Duration::zero()) return Fail("storage.redis.timeout must be greater than 0");
  if (!r.CA.empty()) {
    if (auto read = types::ReadRegularFile(r.CA, 1 << 20); !read) return Fail("storage.redis.ca: {}", read.error());
  }
  // The client checks the URL, the password's place and the CA file as it
  // will use them; its texts never hold the password.
  platform::redis::Options options;
  options.url = r.URL;
  options.password = r.Password.Value();
  options.ca_file = r.CA;
  options.sentinel_master = r.Sentinel.Master;
  options.sentinel_addrs = r.Sentinel.Addrs;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.Timeout);
  // Needed besides the test for a positive timeout, because the cast drops fractions: 500
  // microseconds is above zero but becomes 0 ms.
  if (options.timeout <= std::chrono::milliseconds::zero()) return Fail("storage.redis.timeout must be at least 1ms");
  // The client is built only for its checks and is gone after this statement. The options are
  // moved into the call and must not be used afterwards.
  if (auto client = platform::redis::Client::New(std::move(options)); !client) {
    return Fail("storage.{}", client.error());  // "storage.redis: ..."
  }
  return {};
}

}  // namespace

Status Validate(const Config& cfg) {
  // Must come first and cannot be replaced by the length checks: "/run/lantora/key" is 16 bytes
  // long and would pass as a secret if the file's existence were not noticed here.
  if (auto st = CheckSecretPaths(cfg); !st) return st;
  if (auto st = ValidateOAuth2Config(cfg); !st) return st;
  if (auto st = ValidateHTTPConfig(cfg); !st) return st;
  if (auto st = ValidateOpenVPNConfig(cfg); !st) return st;
  if (auto st = ValidateSSFConfig(cfg); !st) return st;
  return ValidateStorageConfig(cfg);
}

}  // namespace lantora::config
