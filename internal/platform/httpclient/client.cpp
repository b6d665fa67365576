#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/base64.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::httpclient {

const Error& ErrUnavailable() {
  static const Error err = Error::New("peer unavailable");
  return err;
}

const Error& ErrTimeout() {
  static const Error err = Error::Wrapping("client timeout exceeded", {ErrUnavailable()});
  return err;
}

Error MarkUnavailable(const Error& err) { return Error::Wrapping(err.Text(), {err, ErrUnavailable()}); }

Error StatusError(int status, const Error& err) { return ServerError(status) ? MarkUnavailable(err) : err; }

const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("response body too large");
  return err;
}

const Error& ErrTooManyRedirects() {
  static const Error err = Error::New("stopped after 10 redirects");
  return err;
}

namespace {

// "Get", "Post", ...: the operation word of error messages.
std::string Op(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return op;
}

Error URLError(std::string_view method, std::string_view url, const Error& cause) {
  return Errorf("{} {}: {}", Op(method), text::Quote(RedactURL(url)), cause);
}

struct CurlURL {
  CURLU* h = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(h); }

  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

Status SetURL(CurlURL& u, std::string_view url) {
  std::string s(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse {}: {}", text::Quote(RedactURL(url)), curl_url_strerror(rc));
  return {};
}

constexpr std::string_view kRedacted = "xxxxx";

// Parameter names stay (they tell what was sent), values go.
std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!out.empty() || start > 0) out.push_back('&');
    if (size_t eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      if (eq + 1 < item.size()) out.append(kRedacted);
    } else if (!item.empty()) {
      out.append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// For text that is no URL: nothing after "?" or "#", no user information.
std::string RedactText(std::string_view text) {
  std::string out(text.substr(0, text.find_first_of("?#")));
  bool cut = out.size() < text.size();
  size_t authority = out.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t end = out.find('/', authority);
  size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= authority) out.replace(authority, at - authority, kRedacted);
  if (cut) out += "?" + std::string(kRedacted);
  return out;
}

bool SensitiveHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
    if (text::EqualFoldASCII(name, s)) return true;
  }
  return false;
}

// Credentials go along only to the same host or one of its subdomains.
bool KeepCredentials(std::string_view initial_host, std::string_view dest_host) {
  if (text::EqualFoldASCII(initial_host, dest_host)) return true;
  if (dest_host.size() <= initial_host.size()) return false;
  std::string_view suffix = dest_host.substr(dest_host.size() - initial_host.size());
  return dest_host[dest_host.size() - initial_host.size() - 1] == '.' && text::EqualFoldASCII(suffix, initial_host);
}

}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFoldASCII(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (text::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

Status DefaultRedirectCheck(const Request&, std::span<const Request> via) {
  if (via.size() >= 10) return std::unexpected(ErrTooManyRedirects());
  return {};
}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout, RedirectCheck check)
    : transport_(std::move(transport)), timeout_(timeout), check_(std::move(check)) {
  if (!check_) check_ = DefaultRedirectCheck;
}

Client Client::WithTimeout(std::chrono::nanoseconds timeout) const {
  Client copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

Result<Response> Client::Do(const Context& parent, Request req, const Options& opts) const {
  auto [ctx, cancel] =
      timeout_ > std::chrono::nanoseconds::zero()
          ? lantora::WithTimeout(parent, std::chrono::duration_cast<Context::Clock::duration>(timeout_))
          : lantora::WithCancel(parent);
  CancelScope release(cancel);

  const std::string first_method = req.method;
  // Redirected requests start from the caller's headers, not from what a
  // transport wrapper added to the previous hop.
  const Headers initial_headers = req.headers;
  std::string initial_hostname;
  if (auto parts = ParseURL(req.url)) initial_hostname = parts->hostname;

  std::vector<Request> via;
  for (;;) {
    Request sent = req;
    auto res = transport_->RoundTrip(ctx, sent, opts);
    if (!res) {
      // Once the caller's context has ended, that is the reason, whatever
      // the transfer died of on the way.
      Error cause = res.error();
      if (auto err = parent.Err()) {
        // The caller's deadline passed while the peer kept it waiting.
        cause = Is(*err, ErrDeadlineExceeded()) ? MarkUnavailable(*err) : *err;
      } else if (ctx.Done()) {
        cause = ErrTimeout();
      }
      return std::unexpected(URLError(first_method, req.url, cause));
    }
    Response& resp = *res;
    resp.url = RedactURL(req.url);

    // Methods and bodies change on redirects as browsers do.
    bool keep_body = false;
    std::string next_method = req.method;
    switch (resp.status) {
      case 301:
      case 302:
      case 303:
        if (req.method != "GET" && req.method != "HEAD") next_method = "GET";
        break;
      case 307:
      case 308:
        keep_body = true;
        break;
      default:
        return res;
    }
    auto location = resp.headers.Get("Location");
    if (!location || location->empty()) return res;
    auto next_url = ResolveReference(req.url, *location);
    if (!next_url) {
      return std::unexpected(URLError(
          first_method, req.url,
          Errorf("failed to parse Location header {}: {}", text::Quote(RedactURL(*location)), next_url.error())));
    }

    Request next;
    next.method = next_method;
    next.url = *next_url;
    next.headers = initial_headers;
    if (keep_body) {
      next.body = req.body;
    } else {
      next.headers.Del("Content-Type");
      next.headers.Del("Content-Length");
    }
    auto next_parts = ParseURL(next.url);
    if (!next_parts || !KeepCredentials(initial_hostname, next_parts->hostname)) {
      std::vector<std::string> drop;
      for (const auto& [name, value] : next.headers.All()) {
        if (SensitiveHeader(name)) drop.push_back(name);
      }
      for (const auto& name : drop) next.headers.Del(name);
    }

    via.push_back(std::move(sent));
    if (auto ok = check_(next, via); !ok) {
      return std::unexpected(URLError(first_method, next.url, ok.error()));
    }
    req = std::move(next);
  }
}

Result<URLParts> ParseURL(std::string_view url) {
  CurlURL u;
  if (auto ok = SetURL(u, url); !ok) return std::unexpected(ok.error());
  URLParts parts;
  parts.scheme = u.Get(CURLUPART_SCHEME).value_or("");
  parts.hostname = u.Get(CURLUPART_HOST).value_or("");
  parts.host = parts.hostname;
  if (auto port = u.Get(CURLUPART_PORT)) parts.host += ":" + *port;
  return parts;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  CurlURL u;
  if (auto ok = SetURL(u, base); !ok) return std::unexpected(ok.error());
  if (auto ok = SetURL(u, ref); !ok) return std::unexpected(ok.error());
  auto out = u.Get(CURLUPART_URL);
  if (!out) return Fail("resolve {}", text::Quote(ref));
  return *out;
}

std::string RedactURL(std::string_view url) {
  CurlURL u;
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return RedactText(url);
  bool changed = false;
  if (u.Get(CURLUPART_PASSWORD)) {
    curl_url_set(u.h, CURLUPART_PASSWORD, std::string(kRedacted).c_str(), 0);
    changed = true;
  }
  if (auto query = u.Get(CURLUPART_QUERY)) {
    curl_url_set(u.h, CURLUPART_QUERY, RedactQuery(*query).c_str(), 0);
    changed = true;
  }
  if (u.Get(CURLUPART_FRAGMENT)) {
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    changed = true;
  }
  // Unchanged text stays exactly as written (no normalisation).
  if (!changed) return s;
  return u.Get(CURLUPART_URL).value_or(RedactText(url));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormEncode(std::span<const std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + text::Base64Encode(std::string(user) + ":" + std::string(password), text::kStdBase64);
}

Request NewFormPost(std::string url, std::span<const std::pair<std::string, std::string>> fields) {
  Request req{.method = "POST", .url = std::move(url), .headers = {}, .body = FormEncode(fields)};
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

Request NewJSONGet(std::string url, std::string_view bearer_token) {
  Request req{.method = "GET", .url = std::move(url), .headers = {}, .body = {}};
  if (!bearer_token.empty()) req.headers.Add("Authorization", "Bearer " + std::string(bearer_token));
  req.headers.Add("Accept", "application/json");
  return req;
}

Request NewJSONPost(std::string url, std::string body, std::string_view bearer_token) {
  Request req{.method = "POST", .url = std::move(url), .headers = {}, .body = std::move(body)};
  if (!bearer_token.empty()) req.headers.Add("Authorization", "Bearer " + std::string(bearer_token));
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  return req;
}

}  // namespace lantora::platform::httpclient
