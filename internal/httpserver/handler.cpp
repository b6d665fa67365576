/*
 * Implements the request and response types that handlers work with. ParseTarget splits a request
 * target into the path and query fields, and QueryValue later searches that query with the same
 * scanner that PostFormValue uses on the body. Header is a plain list scanned on each call, with
 * names compared regardless of ASCII case. BufferedResponse gathers status, headers and body in
 * memory, so an answer can be discarded and started again before it is sent.
 */
#include "internal/httpserver/handler.h"

#include "internal/platform/text/strings.h"

namespace lantora::httpserver {
namespace {

// Returns the first usable value for name, decoding keys before comparing: "a=1&b=%32&b=3" gives
// "2" for b. A key without "=" gives an empty string, while nullopt means it was not found.
std::optional<std::string> FormValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    auto amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A pair with a bad escape is skipped, as if it were not there.
    auto key = platform::text::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = platform::text::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value with a bad escape does not end the search; a later pair of the same name can still
    // match.
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace

// Returns the first match. An absent field and an empty one look alike here; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (platform::text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (platform::text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (platform::text::EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

// Removes every field of that name first. The arguments must not view this header's own strings,
// which Del destroys before Add copies them.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return platform::text::EqualFoldASCII(f.first, name); });
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  if (rawQuery.empty()) return std::nullopt;
  return FormValue(rawQuery, name);
}

// Parameters after ";" are cut off before the type is compared, so a charset does not matter. The
// body is scanned anew on each call.
std::optional<std::string> Request::PostFormValue(std::string_view name) const {
  if (method != "POST" && method != "PUT" && method != "PATCH") return std::nullopt;
  std::string type = header.Get("Content-Type");
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (!platform::text::EqualFoldASCII(type, "application/x-www-form-urlencoded")) return std::nullopt;
  return FormValue(body, name);
}

void BufferedResponse::WriteHeader(int status) {
  // Zero means no status yet; the first one set sticks.
  if (status_ == 0) status_ = status;
}

void BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // Appending to a static body first copies it into body_. Nothing is lost by assigning, because
  // static_ is only ever set while body_ is empty.
  if (static_.data() != nullptr) {
    body_.assign(static_);
    static_ = {};
  }
  body_.append(data);
}

// Keeps a view instead of a copy as long as this is the only body data, so data must stay valid
// until the response has been sent. After earlier output it falls back to copying.
void BufferedResponse::WriteStatic(std::string_view data) {
  if (static_.data() == nullptr && body_.empty() && data.data() != nullptr) {
    if (status_ == 0) status_ = 200;
    static_ = data;
    return;
  }
  Write(data);
}

void BufferedResponse::Reset() {
  header_.Clear();
  status_ = 0;
  body_.clear();
  static_ = {};
}

// RunHandler calls a handler that does not block directly on the connection's executor. Pass true
// for a function that can wait, or it holds up that thread.
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn, bool mayBlock) {
  struct FuncHandler : Handler {
    HandlerFunc fn;
    bool mayBlock;
    void ServeHTTP(ResponseWriter& w, const Request& r) override { fn(w, r); }
    bool MayBlock(const Request&) const override { return mayBlock; }
  };
  auto h = std::make_shared<FuncHandler>();
  h->fn = std::move(fn);
  h->mayBlock = mayBlock;
  return h;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Use r only after true: a refused target may have changed some of its fields already.
bool ParseTarget(std::string_view target, Request& r) {
  if (target == "*") {
    r.path.assign(1, '*');
    r.rawPath.assign(1, '*');
    return true;
  }
  for (char c : target) {
    // Controls and spaces never belong in a request target.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  if (target.empty() || target.front() != '/') {
    // Absolute form, as proxies send it: scheme "://" authority path.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.empty()) return false;
    if (r.host.empty()) r.host = std::string(authority);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.front() == '?') return false;
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto fragment = rawPath.find('#');
  // A "#" in the path is refused, whereas one in the query only cuts the query short below.
  if (fragment != std::string_view::npos) return false;
  // Assigned into the request's own strings, so that a connection reusing
  // its Request keeps their buffers.
  if (rawPath.find('%') == std::string_view::npos) {
    r.path.assign(rawPath);
  } else {
    // Decoded only after the split at "?", so an escaped one stays in the path: "/a%3Fb?c" gives
    // path "/a?b", query "c" and rawPath "/a%3Fb".
    auto path = platform::text::PathUnescape(rawPath);
    if (!path) return false;
    // A decoded NUL has no business in a path and would truncate file names.
    if (path->find('\0') != std::string::npos) return false;
    r.path = std::move(*path);
  }
  r.rawPath.assign(rawPath);
  if (q == std::string_view::npos) {
    // A reused Request may still hold the previous query.
    r.rawQuery.clear();
  } else {
    r.rawQuery.assign(target.substr(q + 1));
  }
  if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
  return true;
}

}  // namespace lantora::httpserver
