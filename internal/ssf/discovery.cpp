/*
 * Finds out how to receive events from a Shared Signals transmitter, given only its issuer URL.
 * Discover runs the steps in order: the metadata document comes first because it names the key set
 * and configuration endpoints the later steps fetch. Each document goes through getJSON, is
 * decoded into a struct in which missing members stay empty, and is then judged by a validate
 * function or a check on its contents. The access token goes only to the configuration endpoint;
 * metadata and keys are fetched without one. Token sources either hold one fixed token or fetch
 * and cache one until it nears expiry or is refused.
 */
#include "internal/ssf/discovery.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/platform/jose/jose.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"
#include "internal/ssf/discovery_impl.h"

namespace lantora::ssf {

namespace httpclient = platform::httpclient;
namespace json = boost::json;
using platform::text::Quote;
using platform::text::QuoteList;

namespace {

// A string member; absent or null gives "".
Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = obj.if_contains(name);
  // out is not touched here, so it ends up empty only because the callers pass members of a newly
  // made struct.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("{} is not a string", Quote(name));
  out = std::string(v->get_string());
  return {};
}

// A list of strings member; absent or null gives an empty list.
Status readStrings(const json::object& obj, std::string_view name, std::vector<std::string>& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail("{} is not an array of strings", Quote(name));
  // After a failure further on, out holds the strings read so far; the callers drop the whole
  // struct in that case.
  out.clear();
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return Fail("{} is not an array of strings", Quote(name));
    out.emplace_back(item.get_string());
  }
  return {};
}

// The returned pointer refers into value and is good only as long as value lives. err is written
// only when the result is null.
const json::object* asObject(const json::value& value, std::string_view what, lantora::Error& err) {
  if (const json::object* obj = value.if_object()) return obj;
  err = lantora::Error::New(fmt::format("{} is not a JSON object", what));
  return nullptr;
}

class StaticTokenSource final : public TokenSource {
 public:
  explicit StaticTokenSource(std::string access_token) { token_.AccessToken = std::move(access_token); }
  // There is nothing to fetch again, so the same token is sent on the next request even after it
  // was refused.
  void Invalidate() override {}
  Result<platform::oidc::Tokens> Token(const Context&) override { return token_; }

 private:
  platform::oidc::Tokens token_;
};

// Keeps the last fetched token and hands out copies of it. Callers that arrive during a fetch wait
// for the lock and then find the new token, instead of each starting a fetch.
class CachingTokenSource final : public TokenSource {
 public:
  CachingTokenSource(TokenFunc fetch, NowFunc now) : fetch_(std::move(fetch)), now_(std::move(now)) {}

  // Waits for a fetch in progress, and then drops the token that fetch stored.
  void Invalidate() override {
    platform::sync::MutexLock lock(mu_);
    token_.reset();
  }

  Result<platform::oidc::Tokens> Token(const Context& ctx) override {
    // Held across the fetch so that only one fetch runs at a time.
    platform::sync::MutexLock lock(mu_);
    // A token without an expiry is used until Invalidate. One with exactly kTokenExpiryDelta left
    // is already replaced, so that it does not run out on its way to the server.
    if (token_ && (!token_->Expiry || *token_->Expiry - now() > kTokenExpiryDelta)) return *token_;
    auto fetched = fetch_(ctx);
    // Failures are not cached: token_ keeps its old value, which the test above turns down again,
    // and the next call fetches anew.
    if (!fetched) return fetched;
    // Checked before storing; otherwise an empty token would be cached and sent as a bare "Bearer
    // ".
    if (fetched->AccessToken.empty()) return Fail("token response has no access token");
    token_ = std::move(*fetched);
    return *token_;
  }

 private:
  // An empty now_ means the system clock.
  std::chrono::system_clock::time_point now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  TokenFunc fetch_;
  platform::sync::Mutex mu_;  // held across a fetch
  std::optional<platform::oidc::Tokens> token_ LANTORA_GUARDED_BY(mu_);
  NowFunc now_;
};

}  // namespace

// Accepts both forms of "aud": a single string becomes a list of one.
Result<Audience> DecodeAudience(const json::value& value) {
  if (value.is_string()) return Audience{std::string(value.get_string())};
  if (const json::array* arr = value.if_array()) {
    Audience out;
    out.reserve(arr->size());
    for (const json::value& item : *arr) {
      if (!item.is_string()) break;
      out.emplace_back(item.get_string());
    }
    // The loop stops at the first item that is not a string, so a shorter list means a bad item:
    // ["a", 1, "b"] gives one of three and fails. An empty array passes here and is refused later,
    // when the stream is validated.
    if (out.size() == arr->size()) return out;
  }
  return Fail("aud is neither a string nor an array of strings");
}

std::string StatusError::Text() const {
  std::string_view phrase;
  auto status = boost::beast::http::int_to_status(static_cast<unsigned>(StatusCode));
  // A code that Beast does not know leaves the phrase empty, and the number alone tells the
  // reader.
  if (status != boost::beast::http::status::unknown) phrase = boost::beast::http::obsolete_reason(status);
  return fmt::format("{}: unexpected HTTP status {} {}", URL, StatusCode, phrase);
}

lantora::Error NewStatusError(StatusError status) {
  // Made in a statement of its own because status is moved from below, and the order in which a
  // call's arguments are evaluated is not fixed. The payload lets a caller read the status code
  // without parsing the text.
  std::string text = status.Text();
  return lantora::Error::WithPayload(std::move(text), std::move(status));
}

std::shared_ptr<TokenSource> StaticToken(std::string access_token) {
  return std::make_shared<StaticTokenSource>(std::move(access_token));
}

std::shared_ptr<TokenSource> CachedTokenSource(TokenFunc fetch, NowFunc now) {
  return std::make_shared<CachingTokenSource>(std::move(fetch), std::move(now));
}

// Gives the places to look, in the order to try them. For an issuer path of "/tenant/" these are
// kWellKnownPath + "/tenant" and then "/tenant" + kWellKnownPath. An issuer without a path, or
// with just "/", gives one URL, as both forms would be the same.
Result<std::vector<std::string>> MetadataURLs(std::string_view issuer) {
  auto parsed = boost::urls::parse_uri_reference(issuer);
  if (!parsed) return Fail("parse issuer URL {}: {}", Quote(issuer), parsed.error().message());
  std::string path = parsed->path();  // decoded; set_path encodes again
  // Without this the joined path would have a doubled or trailing slash. Only one slash is cut.
  if (path.ends_with('/')) path.pop_back();

  std::vector<std::string> out;
  boost::urls::url inserted(*parsed);
  inserted.set_path(std::string(kWellKnownPath) + path);
  out.emplace_back(inserted.buffer());
  if (!path.empty()) {
    boost::urls::url appended(*parsed);
    appended.set_path(path + std::string(kWellKnownPath));
    out.emplace_back(appended.buffer());
  }
  return out;
}

Status requireHTTPS(std::string_view name, std::string_view url) {
  if (url.empty()) return Fail("{} is missing", name);
  // This parser also accepts relative references, which have no scheme or host, hence the separate
  // checks below.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("{}: parse {}: {}", name, Quote(url), parsed.error().message());
  // Schemes are case-insensitive, so "HTTPS" is accepted too.
  std::string scheme = platform::text::ToLowerASCII(parsed->scheme());
  if (scheme != "https" || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return Fail("{} {} must be an https URL", name, Quote(url));
  }
  return {};
}

Status validate(const TransmitterMetadata& metadata, std::string_view expected_issuer) {
  // An exact comparison of the text: a trailing slash on one side only is a mismatch. It ties the
  // document to the issuer that was asked for.
  if (metadata.Issuer != expected_issuer) {
    return Fail("issuer {} does not match {}", Quote(metadata.Issuer), Quote(expected_issuer));
  }
  if (auto st = requireHTTPS("jwks_uri", metadata.JWKSURI); !st) return st;
  if (metadata.ConfigurationEndpoint.empty()) {
    return Fail("configuration_endpoint is missing; transmitters without stream configuration are not supported");
  }
  if (auto st = requireHTTPS("configuration_endpoint", metadata.ConfigurationEndpoint); !st) return st;
  const auto& methods = metadata.DeliveryMethodsSupported;
  // An absent or empty list is let through, as it says nothing either way; the delivery method of
  // the stream itself is checked later.
  if (!methods.empty() && std::ranges::find(methods, kPollDeliveryMethod) == methods.end()) {
    return Fail("delivery_methods_supported {} does not contain poll delivery {}", QuoteList(methods),
                Quote(kPollDeliveryMethod));
  }
  return {};
}

Status validate(const StreamConfiguration& stream, std::string_view transmitter_issuer) {
  if (stream.Issuer != transmitter_issuer) {
    return Fail("iss {} does not match the transmitter issuer {}", Quote(stream.Issuer), Quote(transmitter_issuer));
  }
  // Covers both a missing "aud" and an empty array, as decoding leaves the list empty for either.
  if (stream.Audience.empty()) return Fail("aud is missing");
  if (stream.Delivery.Method != kPollDeliveryMethod) {
    return Fail("delivery method {} is not poll delivery {}", Quote(stream.Delivery.Method),
                Quote(kPollDeliveryMethod));
  }
  return requireHTTPS("delivery.endpoint_url", stream.Delivery.EndpointURL);
}

// Checks only the JSON types. A missing member comes out empty, and it is for validate to decide
// whether that is acceptable.
Result<TransmitterMetadata> decodeMetadata(const json::value& value) {
  lantora::Error err = lantora::Error::New("");
  const json::object* obj = asObject(value, "transmitter configuration metadata", err);
  if (obj == nullptr) return Fail(err);
  TransmitterMetadata md;
  // All five reads run, in this order, before the loop looks at the first result; the first
  // failure in the list is the one reported.
  for (auto st : {readString(*obj, "issuer", md.Issuer), readString(*obj, "jwks_uri", md.JWKSURI),
                  readString(*obj, "configuration_endpoint", md.ConfigurationEndpoint),
                  readStrings(*obj, "delivery_methods_supported", md.DeliveryMethodsSupported),
                  readStrings(*obj, "critical_subject_members", md.CriticalSubjectMembers)}) {
    if (!st) return Fail(st.error());
  }
  return md;
}

Result<StreamConfiguration> decodeStream(const json::value& value) {
  lantora::Error err = lantora::Error::New("");
  const json::object* obj = asObject(value, "stream configuration", err);
  if (obj == nullptr) return Fail(err);
  StreamConfiguration sc;
  // Without a delivery object the method stays empty, which validate then refuses as not being
  // poll delivery.
  if (const json::value* d = obj->if_contains("delivery"); d != nullptr && !d->is_null()) {
    const json::object* delivery = asObject(*d, "delivery", err);
    if (delivery == nullptr) return Fail(err);
    for (auto st : {readString(*delivery, "method", sc.Delivery.Method),
                    readString(*delivery, "endpoint_url", sc.Delivery.EndpointURL)}) {
      if (!st) return Fail(st.error());
    }
  }
  for (auto st : {readString(*obj, "stream_id", sc.StreamID), readString(*obj, "iss", sc.Issuer),
                  readStrings(*obj, "events_delivered", sc.EventsDelivered)}) {
    if (!st) return Fail(st.error());
  }
  // Read apart from the other members because it may be a string or an array.
  if (const json::value* aud = obj->if_contains("aud"); aud != nullptr && !aud->is_null()) {
    auto decoded = DecodeAudience(*aud);
    if (!decoded) return Fail(decoded.error());
    sc.Audience = std::move(*decoded);
  }
  return sc;
}

// The endpoint may answer with a list, a single object or null. Null and an empty list both mean
// no streams, which fetchStream turns into an error.
Result<std::vector<StreamConfiguration>> decodeStreams(const json::value& value) {
  if (value.is_null()) return std::vector<StreamConfiguration>{};
  if (const json::array* arr = value.if_array()) {
    std::vector<StreamConfiguration> out;
    bool ok = true;
    for (const json::value& item : *arr) {
      auto sc = decodeStream(item);
      if (!sc) {
        ok = false;
        break;
      }
      out.push_back(std::move(*sc));
    }
    // One bad item rejects the whole list. The array then goes to decodeStream below, which fails
    // because an array is not an object, so no partial list is ever returned.
    if (ok) return out;
  }
  // Not a list of streams: one stream object, or the reason it is not one.
  auto one = decodeStream(value);
  if (!one) return Fail("decode stream configuration: {}", one.error());
  return std::vector<StreamConfiguration>{std::move(*one)};
}

Result<json::value> parseJSON(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  // finish is what detects a document that ends too early, including an empty body: write alone
  // accepts any valid beginning. release needs a complete value, so both errors are ruled out
  // first.
  if (!ec) parser.finish(ec);
  if (ec) return Fail("{}", ec.message());
  return parser.release();
}

Status setBearerToken(const Context& ctx, httpclient::Request& req, TokenSource& tokens) {
  auto token = tokens.Token(ctx);
  if (!token) return Fail("obtain access token for the SSF transmitter: {}", token.error());
  req.headers.Set("Authorization", "Bearer " + token->AccessToken);
  return {};
}

// Fetches url and passes the parsed document to decode, which runs at most once and only after a
// 200 answer with complete JSON. With null tokens the request carries no Authorization header.
// Errors name the URL, so decode need not.
Status getJSON(const Context& ctx, const httpclient::Client& client, std::string_view url, TokenSource* tokens,
               const std::function<Status(const json::value&)>& decode) {
  httpclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.Set("Accept", "application/json");
  if (tokens != nullptr) {
    if (auto st = setBearerToken(ctx, req, *tokens); !st) return st;
  }
  // Reading stops at the limit; a document cut there fails to decode.
  httpclient::Options opts{.max_body_bytes = kMaxResponseBytes, .max_error_body_bytes = {}, .truncate = true};
  auto resp = client.Do(ctx, std::move(req), opts);
  if (!resp) return Fail("fetch {}: {}", url, resp.error());
  // Other success codes, such as 204, count as failures too, since a document is needed.
  if (resp->status != 200) {
    // The cached token was refused, so it is dropped and the next request fetches a new one. This
    // request is not repeated.
    if (tokens != nullptr && (resp->status == 401 || resp->status == 403)) tokens->Invalidate();
    return Fail(NewStatusError({.URL = std::string(url), .StatusCode = resp->status, .RetryAfter = {}}));
  }
  auto value = parseJSON(resp->body);
  if (!value) return Fail("decode {}: {}", url, value.error());
  if (auto st = decode(*value); !st) return Fail("decode {}: {}", url, st.error());
  return {};
}

// Tries the candidate URLs in turn and returns the first document that decodes and is valid.
Result<TransmitterMetadata> fetchMetadata(const Context& ctx, const httpclient::Client& client,
                                          std::string_view issuer) {
  auto candidates = MetadataURLs(issuer);
  if (!candidates) return Fail("fetch transmitter configuration metadata: {}", candidates.error());
  std::vector<lantora::Error> failures;
  for (const std::string& url : *candidates) {
    TransmitterMetadata md;
    auto st = getJSON(ctx, client, url, nullptr, [&](const json::value& v) -> Status {
      auto decoded = decodeMetadata(v);
      if (!decoded) return Fail(decoded.error());
      md = std::move(*decoded);
      return {};
    });
    // A failed request or an unreadable document only moves the search on to the next URL; the
    // errors are kept and joined if no URL works.
    if (!st) {
      failures.push_back(st.error());
      continue;
    }
    // A readable document with wrong contents ends the search instead: it is the transmitter's
    // answer, and its fault is more useful to report than a miss at the next URL.
    if (auto valid = validate(md, issuer); !valid) {
      return Fail("transmitter configuration metadata {}: {}", url, valid.error());
    }
    return md;
  }
  return Fail("fetch transmitter configuration metadata: {}", Join(std::move(failures)));
}

// Only proves that the key set can be fetched and parsed and is not empty. The keys themselves are
// not kept.
Status checkKeySet(const Context& ctx, const httpclient::Client& client, std::string_view jwks_url) {
  size_t keys = 0;
  auto st = getJSON(ctx, client, jwks_url, nullptr, [&](const json::value& v) -> Status {
    // ParseJWKSet is given text, so the value getJSON has already parsed is written out again.
    auto set = platform::jose::ParseJWKSet(json::serialize(v));
    if (!set) return Fail(set.error());
    keys = set->Keys().size();
    return {};
  });
  if (!st) return Fail("fetch transmitter JWK Set: {}", st.error());
  if (keys == 0) return Fail("transmitter JWK Set {} has no keys", jwks_url);
  return {};
}

Result<StreamConfiguration> fetchStream(const Context& ctx, const httpclient::Client& client,
                                        const TransmitterMetadata& metadata, TokenSource* tokens) {
  json::value raw;
  auto st = getJSON(ctx, client, metadata.ConfigurationEndpoint, tokens, [&](const json::value& v) -> Status {
    // Copied because v belongs to getJSON and is gone once that returns. Decoding afterwards keeps
    // its errors apart from those of the fetch.
    raw = v;
    return {};
  });
  if (!st) return Fail("fetch stream configuration: {}", st.error());
  auto streams = decodeStreams(raw);
  if (!streams) return Fail(streams.error());
  if (streams->empty()) return Fail("the transmitter has no stream for this receiver; create one first");
  // Choosing one of several would be a guess, so anything but exactly one stream is an error.
  if (streams->size() > 1) {
    return Fail("the transmitter returned {} streams for this receiver; only one is supported", streams->size());
  }
  StreamConfiguration& stream = streams->front();
  if (auto valid = validate(stream, metadata.Issuer); !valid) {
    return Fail("stream {}: {}", Quote(stream.StreamID), valid.error());
  }
  // stream is a reference into the vector, so a plain return would copy it.
  return std::move(stream);
}

// Stops at the first step that fails. tokens may be null, in which case the stream configuration
// is requested without a token.
Result<Discovery> Discover(const Context& ctx, const httpclient::Client& client, std::string_view issuer,
                           const std::shared_ptr<TokenSource>& tokens) {
  auto metadata = fetchMetadata(ctx, client, issuer);
  if (!metadata) return Fail(metadata.error());
  if (auto st = checkKeySet(ctx, client, metadata->JWKSURI); !st) return Fail(st.error());
  auto stream = fetchStream(ctx, client, *metadata, tokens.get());
  if (!stream) return Fail(stream.error());
  // The metadata is moved only here because fetchStream still needed its endpoint and issuer.
  return Discovery{.Stream = std::move(*stream), .Metadata = std::move(*metadata)};
}

}  // namespace lantora::ssf
