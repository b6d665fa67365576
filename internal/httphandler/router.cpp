#include "internal/httphandler/router.h"

#include "internal/httphandler/static.h"

#include <algorithm>

#include <fmt/format.h>

namespace lantora::httphandler {

using httpserver::Header;

void SetSecurityHeaders(Header& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
}

void SetNoCacheHeaders(Header& h) {
  h.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
}

// Collects the elements on a stack: "/a/./b/../c/" keeps a, pushes and drops b, adds c, and gives
// "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Going above the root is ignored, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A trailing slash names a directory; keep it.
  bool trailing = !path.empty() && path.back() == '/';
  // A path ending in a dot element names a directory too: "/a/b/.." becomes "/a/", not "/a".
  bool dotEnd = path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  if ((trailing || dotEnd) && out != "/") out += '/';
  return out;
}

namespace {

// Whether CleanPath would change path (most paths need no new string).
bool NeedsCleaning(std::string_view p) {
  if (p.empty() || p.front() != '/') return true;
  return p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
         p.find("/../") != std::string_view::npos || p.ends_with("/.") || p.ends_with("/..");
}

enum class Headers { None, Security, SecurityNoCache };

struct Route {
  std::string method;  // "" = any
  std::string path;    // ends with "/" = the whole subtree
  Headers headers;
  std::function<bool(const Request&)> mayBlock;
  std::function<void(ResponseWriter&, const Request&)> serve;
  // Set: serves without holding the calling thread (see ServeHTTPAsync).
  std::function<void(ResponseWriter&, const Request&, std::function<void()>)> serveAsync;
  // Waits on the identity provider or the management interface.
  bool waitsOnPeers = false;

  bool Prefix() const { return !path.empty() && path.back() == '/'; }
  bool MatchesPath(std::string_view p) const { return Prefix() ? p.starts_with(path) : p == path; }
  bool MatchesMethod(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }
};

void NotFound(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// Percent-encodes a decoded path for a Location header. Only characters that
// stand for themselves in a path are kept, so no backslash, control byte or
// other separator can make a browser read it as another host.
std::string EncodePath(std::string_view path) {
  static constexpr std::string_view kKeep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // The input is decoded, so a percent sign is encoded as well: "a b%" becomes "a%20b%25".
    if (kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Redirects to a path of this server: the location is the encoded path,
// rooted, and never starts with two slashes (a host to a browser).
void Redirect(ResponseWriter& w, const Request& r, std::string_view decodedPath) {
  std::string location = EncodePath(decodedPath);
  while (location.starts_with("//")) location.erase(0, 1);
  if (!location.starts_with('/')) location.insert(location.begin(), '/');
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") {
    std::string escaped;
    // The location can still hold an ampersand or an apostrophe, which EncodePath keeps, and
    // whatever the query brings, so it is escaped for the link.
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    w.Write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
  }
}

class Router : public httpserver::Handler {
 public:
  std::vector<Route> routes;

  // The most specific route for method and path: exact paths before
  // subtrees, longer subtrees before shorter, a route with a method before
  // one for any method.
  const Route* Match(std::string_view method, std::string_view path) const {
    const Route* best = nullptr;
    for (const Route& rt : routes) {
      if (!rt.MatchesPath(path) || !rt.MatchesMethod(method)) continue;
      // Points into routes, so the table must not change while requests are served.
      if (best == nullptr || MoreSpecific(rt, *best)) best = &rt;
    }
    return best;
  }

  static bool MoreSpecific(const Route& a, const Route& b) {
    if (a.Prefix() != b.Prefix()) return !a.Prefix();
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    // On a full tie neither route wins, so the one registered first stays.
    return !a.method.empty() && b.method.empty();
  }

  // A subtree route counts as exact only for its own root: "/assets/" is exact for "/assets/", not
  // for "/assets/style.css".
  static bool Exact(const Route* rt, std::string_view path) {
    return rt != nullptr && (!rt->Prefix() || rt->path == path);
  }

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    if (const Route* rt = Prepare(w, r)) rt->serve(w, r);
  }

  void ServeHTTPAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) override {
    const Route* rt = Prepare(w, r);
    if (rt != nullptr && rt->serveAsync) return rt->serveAsync(w, r, std::move(finish));
    if (rt != nullptr) rt->serve(w, r);
    finish();
  }

  // The route that is to answer, with its headers set; null when the
  // router has answered itself.
  const Route* Prepare(ResponseWriter& w, const Request& r) const {
    if (r.method == "CONNECT" || r.path == "*") return NotFound(w), nullptr;
    if (NeedsCleaning(r.path)) {
      std::string clean = CleanPath(r.path);
      if (clean != r.path) return Redirect(w, r, clean), nullptr;
    }
    const Route* rt = Match(r.method, r.path);
    if (!Exact(rt, r.path) && !r.path.ends_with('/')) {
      std::string slashed = r.path + "/";
      if (Exact(Match(r.method, slashed), slashed)) return Redirect(w, r, slashed), nullptr;
    }
    if (rt == nullptr) {
      std::vector<std::string> allowed;
      for (const Route& other : routes) {
        if (!other.MatchesPath(r.path) || other.method.empty()) continue;
        allowed.push_back(other.method);
        if (other.method == "GET") allowed.push_back("HEAD");
      }
      if (allowed.empty()) return NotFound(w), nullptr;
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string list;
      for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
      w.header().Set("Allow", list);
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(405);
      w.Write("Method Not Allowed\n");
      return nullptr;
    }
    if (rt->headers != Headers::None) SetSecurityHeaders(w.header());
    if (rt->headers == Headers::SecurityNoCache) SetNoCacheHeaders(w.header());
    return rt;
  }

  bool MayBlock(const Request& r) const override {
    const Route* rt = Match(r.method, r.path);
    // Without a route the answer is a redirect, 404 or 405 built in memory, so it does not block.
    return rt != nullptr && rt->mayBlock && rt->mayBlock(r);
  }

  bool WaitsOnPeers(const Request& r) const override {
    const Route* rt = Match(r.method, r.path);
    return rt != nullptr && rt->waitsOnPeers;
  }
};

}  // namespace

std::shared_ptr<httpserver::Handler> New(const config::Config& conf, std::shared_ptr<OAuth2Handlers> oauth2,
                                         std::vector<ReadinessCheck> readiness,
                                         std::shared_ptr<httpserver::Handler> backchannelLogout) {
  std::string base = conf.HTTP.BaseURL.Path();
  if (base.ends_with('/')) base.pop_back();
  if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');

  auto upper = conf.HTTP.AssetPath.Tree() ? conf.HTTP.AssetPath.Tree() : BuiltinFS();
  auto assets = std::make_shared<overlayFS>(upper, BuiltinFS());
  // Without a directory on disk the tree never changes: its built-in files
  // are answered from memory.
  std::shared_ptr<const MemoryAssets> memory;
  if (conf.HTTP.AssetPath.Path().empty()) memory = std::make_shared<MemoryAssets>(*upper);
  ReadinessCheck ready = readiness.empty() ? ReadinessCheck() : readiness.front();

  auto router = std::make_shared<Router>();
  auto add = [&](std::string method, std::string path, Headers headers, bool mayBlock,
                 std::function<void(ResponseWriter&, const Request&)> fn) {
    std::function<bool(const Request&)> blocks;
    if (mayBlock) blocks = [](const Request&) { return true; };
    router->routes.push_back(
        Route{std::move(method), std::move(path), headers, std::move(blocks), std::move(fn), nullptr, false});
  };
  auto notFound = [](ResponseWriter& w, const Request&) { NotFound(w); };
  if (!base.empty()) add("", "/", Headers::None, false, notFound);
  add("GET", base + "/", Headers::SecurityNoCache, false, notFound);
  add("GET", base + "/ready", Headers::None, false, [ready](ResponseWriter& w, const Request&) {
    if (!ready || ready()) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      w.Write("OK");
      return;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(503);
    w.Write("OpenVPN management connection is not ready\n");
  });
  std::string assetPrefix = base + "/assets/";
  add("GET", assetPrefix, Headers::Security, false, [assets, memory, assetPrefix](ResponseWriter& w, const Request& r) {
    std::string_view name = std::string_view(r.path).substr(assetPrefix.size());
    if (memory && memory->Serve(w, r, name)) return;
    ServeFile(w, r, *assets, name);
  });
  // Built-in files answered from memory never block; anything read from the
  // operator's directory may (a large file, a slow disk), so it is read on
  // the handler pool, not on an I/O thread that serves other connections.
  router->routes.back().mayBlock = [memory, assetPrefix](const Request& r) {
    if (!memory || r.path.size() < assetPrefix.size()) return true;
    return !memory->Has(std::string_view(r.path).substr(assetPrefix.size()));
  };
  if (oauth2) {
    add("GET", base + "/oauth2/start", Headers::SecurityNoCache, true,
        [oauth2](ResponseWriter& w, const Request& r) { oauth2->OAuth2Start(w, r); });
    // The callback waits for the provider and both for the management
    // interface's command lock: a slow peer must not hold up the start page,
    // the assets or the readiness probe.
    add("GET", base + "/oauth2/callback", Headers::SecurityNoCache, true,
        [oauth2](ResponseWriter& w, const Request& r) { oauth2->OAuth2Callback(w, r); });
    router->routes.back().waitsOnPeers = true;
    router->routes.back().serveAsync = [oauth2](ResponseWriter& w, const Request& r, std::function<void()> finish) {
      oauth2->OAuth2CallbackAsync(w, r, std::move(finish));
    };
    add("POST", base + "/oauth2/profile-submit", Headers::SecurityNoCache, true,
        [oauth2](ResponseWriter& w, const Request& r) { oauth2->OAuth2ProfileSubmit(w, r); });
    router->routes.back().waitsOnPeers = true;
    add("POST", base + "/oauth2/confirm", Headers::SecurityNoCache, true,
        [oauth2](ResponseWriter& w, const Request& r) { oauth2->OAuth2Confirm(w, r); });
  }
  if (backchannelLogout) {
    add("", base + "/oauth2/backchannel-logout", Headers::Security, false,
        [backchannelLogout](ResponseWriter& w, const Request& r) { backchannelLogout->ServeHTTP(w, r); });
    router->routes.back().mayBlock = [backchannelLogout](const Request& r) { return backchannelLogout->MayBlock(r); };
    // Ending sessions waits for the key set and the management interface.
    router->routes.back().waitsOnPeers = true;
  }
  return std::shared_ptr<httpserver::Handler>(router);
}

}  // namespace lantora::httphandler
