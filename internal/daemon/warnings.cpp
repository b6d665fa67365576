/*
 * Weighs the address put into login links against what the listener serves, and returns one
 * message with its settings for each mismatch. StartupWarnings gets both ports as text from the
 * two helpers and compares the strings; an empty port means unknown and turns that check off. Any
 * trusted proxy ends the work early with no warnings.
 */
#include "internal/daemon/warnings.h"

namespace lantora::daemon {
namespace {

// The port of a listen address (":9000", "127.0.0.1:9000", "[::]:9000"); ""
// when it has none.
std::string listenPort(std::string_view listen) {
  // The last colon, since an IPv6 host has colons of its own: "[::]:9000" gives "9000".
  size_t colon = listen.rfind(':');
  // A "]" behind the last colon puts that colon inside the address: "[::1]" has no port.
  if (colon == std::string_view::npos || listen.substr(colon).find(']') != std::string_view::npos) return "";
  return std::string(listen.substr(colon + 1));
}

std::string baseURLPort(const config::types::URL& base) {
  std::string port = base.Port();
  if (!port.empty()) return port;
  if (base.Scheme() == "https") return "443";
  if (base.Scheme() == "http") return "80";
  return "";
}

}  // namespace

std::vector<StartupWarning> StartupWarnings(const config::Config& cfg, bool socketActivated) {
  std::vector<StartupWarning> out;
  const config::HTTP& h = cfg.HTTP;
  // A proxy in front is what makes either setting right; one is configured
  // when its addresses are trusted.
  const bool proxy = !h.TrustedProxies.empty();
  if (proxy) return out;
  const std::string base = h.BaseURL.String();
  const std::string want = baseURLPort(h.BaseURL);
  const std::string have = listenPort(h.Listen);
  // Port 0 is the kernel's choice (tests, demos): nothing to compare.
  if (!socketActivated && !want.empty() && !have.empty() && have != "0" && want != have) {
    out.push_back({fmt::format("http.baseurl names port {} but http.listen listens on port {}, and no reverse proxy "
                               "is configured (http.trusted-proxies): login links will not reach lantora unless "
                               "something forwards port {} to {}; set http.baseurl to the address browsers use, or "
                               "configure the proxy in front with http.trusted-proxies and http.enable-proxy-headers",
                               want, have, want, have),
                   {{"baseurl", base}, {"listen", h.Listen}}});
  }
  // Separate from the port check, so https on 443 over a plain ":9000" gives both warnings, and
  // socket activation does not silence this one.
  if (h.BaseURL.Scheme() == "https" && !h.TLS) {
    out.push_back(
        {"http.baseurl starts with https:// but the listener serves plain HTTP (http.tls is false) and no "
         "reverse proxy is configured (http.trusted-proxies): browsers will fail on the login links; set "
         "http.tls with http.cert and http.key, or terminate TLS in a reverse proxy and set "
         "http.trusted-proxies and http.enable-proxy-headers",
         {{"baseurl", base}, {"tls", "false"}}});
  }
  return out;
}

}  // namespace lantora::daemon
