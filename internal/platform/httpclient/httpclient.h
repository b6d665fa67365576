// The outgoing HTTP client: one exchange per Transport::RoundTrip, redirects,
// the overall time-out and error wording in Client::Do. Thread-safe; copies of
// a Client share its transport and therefore its connections.
//
//   httpclient::Client http(httpclient::NewCurlTransport(), std::chrono::seconds(10));
//   httpclient::Request req{.method = "POST", .url = token_url, .body = httpclient::FormEncode(fields)};
//   req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
//   auto resp = http.Do(ctx, std::move(req));           // Result<Response>; follows redirects
//   if (!resp) return std::unexpected(resp.error());    // Is(err, httpclient::ErrTimeout())
//   parse(resp->status, resp->body);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace lantora::platform::httpclient {

// A failure of the network or of the peer, worth trying again later: the
// connection could not be made or broke off, the peer did not answer in time
// (ErrTimeout, or the caller's deadline), or it answered with a 5xx status
// (for callers that turn the status into an error, with StatusError). Test
// with Is(); the marked errors keep their texts.
const Error& ErrUnavailable();
// The client's own overall time-out ended the request (not the caller's
// context). It wraps ErrUnavailable.
const Error& ErrTimeout();
// The response body was longer than the caller allowed.
const Error& ErrBodyTooLarge();
// The default redirect rule: more than nine redirects in one chain.
const Error& ErrTooManyRedirects();

// err with its text, marked as ErrUnavailable.
Error MarkUnavailable(const Error& err);
// 500-599: the server failed, not the request.
constexpr bool ServerError(int status) { return status >= 500 && status <= 599; }
// err for an answer with an unwanted status: marked as ErrUnavailable when
// the status is a server error.
Error StatusError(int status, const Error& err);

// The payload of a transport error that came after the response head: the
// body could not be read to its end (the peer closed early, say).
struct BodyReadFailure {
  int status = 0;
};

// Ordered, multi-valued header fields; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  // Replaces every value of name with one value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of name.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  // The response head. When the transport decoded a compressed body, its
  // Content-Encoding and Content-Length (which described the compressed
  // bytes) are gone and `uncompressed` is set.
  Headers headers;
  std::string body;
  // The body was longer than the limit and was cut to it (Options::truncate).
  bool truncated = false;
  // The URL that gave this response, after redirects, redacted as RedactURL
  // does: for messages and logs.
  std::string url;
  // Fields sent after a chunked body: never merged into headers.
  Headers trailers;
  bool uncompressed = false;
};

struct Options {
  // Largest body read for a 2xx answer.
  std::size_t max_body_bytes = 10 << 20;
  // Largest body read for any other status; unset means max_body_bytes.
  std::optional<std::size_t> max_error_body_bytes;
  // Cut a longer body to the limit and set Response::truncated instead of
  // failing with ErrBodyTooLarge.
  bool truncate = false;

  std::size_t LimitFor(int status) const {
    if (status >= 200 && status < 300) return max_body_bytes;
    return max_error_body_bytes.value_or(max_body_bytes);
  }
};

// One HTTP exchange without redirects. The request may be changed on the way
// (a wrapper adds headers to it). Ending ctx aborts the exchange with ctx's
// error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req, const Options& opts) = 0;
};

// Decides whether to follow a redirect to `next`; `via` lists the requests
// already made, oldest first. An error refuses the redirect.
using RedirectCheck = std::function<Status(const Request& next, std::span<const Request> via)>;

// Follows at most nine redirects (the rule used when none is given).
Status DefaultRedirectCheck(const Request& next, std::span<const Request> via);

class Client {
 public:
  // timeout zero means no overall limit; an empty check means
  // DefaultRedirectCheck.
  explicit Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout = {},
                  RedirectCheck check = {});

  // Sends req and follows redirects. Errors read `Get "url": cause` with the
  // URL redacted (RedactURL); the cause is the context's error when ctx
  // ended, ErrTimeout() when the client's own time-out did. Time-outs, the
  // end of ctx's deadline and the transport's failures to reach the peer
  // are ErrUnavailable; a cancelled ctx and refused requests are not.
  Result<Response> Do(const Context& ctx, Request req, const Options& opts = {}) const;

  // A client over the same transport (and connections) with another overall
  // time-out.
  Client WithTimeout(std::chrono::nanoseconds timeout) const;

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& GetTransport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
  RedirectCheck check_;
};

// The scheme (lower case) and host of an absolute URL; the host keeps an
// explicit port as written ("example.com:8443") and IPv6 brackets.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string hostname;
};
Result<URLParts> ParseURL(std::string_view url);

// Resolves a reference (a Location value) against an absolute base URL.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The URL for messages and logs: a password and the values of query
// parameters replaced by "xxxxx", a fragment dropped. Text that does not
// parse as a URL is cut before any "?" or "#", and user information is
// hidden.
std::string RedactURL(std::string_view url);

// application/x-www-form-urlencoded, fields in the given order.
std::string FormEncode(std::span<const std::pair<std::string, std::string>> fields);
// The escaping of one form value (space as "+").
std::string QueryEscape(std::string_view s);

// "Basic " + base64(user ":" password).
std::string BasicAuth(std::string_view user, std::string_view password);

// A POST of form fields with the form content type.
Request NewFormPost(std::string url, std::span<const std::pair<std::string, std::string>> fields);
// A GET that asks for JSON, with "Authorization: Bearer <token>" when the
// token is not empty.
Request NewJSONGet(std::string url, std::string_view bearer_token = {});
// A POST of a JSON document that asks for JSON back.
Request NewJSONPost(std::string url, std::string body, std::string_view bearer_token = {});

}  // namespace lantora::platform::httpclient
