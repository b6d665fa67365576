#include "internal/oauth2/providers/github/apicall.h"

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "internal/oauth2/providers/provider.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2::providers::github {

namespace httpclient = platform::httpclient;

Result<APIAnswer> GetAPI(const Context& ctx, const httpclient::Client& client, std::string_view api,
                         const std::string& url, std::string_view accessToken) {
  httpclient::Request req;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + std::string(accessToken));
  req.headers.Set("Accept", "application/json");
  httpclient::Options opts;
  opts.max_body_bytes = kMaxBodyBytes;
  opts.max_error_body_bytes = kMaxErrorBodyBytes;
  // Asks for an overlong body to be cut and flagged, so that the code below decides by status
  // whether that is an error.
  opts.truncate = true;
  auto resp = client.Do(ctx, std::move(req), opts);
  if (!resp) {
    // The status had already arrived when reading the body failed, so this message can include it.
    if (const auto* cut = As<httpclient::BodyReadFailure>(resp.error())) {
      return Fail("unable to read body from {} API {}: http status code: {}; error: {}", api, url, cut->status,
                  Errorf("read limited response body: {}", resp.error()));
    }
    return Fail("error calling {} API {}: {}", api, url, resp.error());
  }
  APIAnswer answer{resp->status, std::move(resp->body), resp->truncated, std::move(resp->headers)};
  if (answer.status == 200) {
    // A cut JSON document cannot be decoded reliably, so it is refused here with a clear reason.
    if (answer.truncated)
      return Fail("response body from {} API {} exceeds the {} byte limit", api, url, kMaxBodyBytes);
    return answer;
  }
  // Another 2xx status was read with the larger limit.
  if (answer.body.size() > kMaxErrorBodyBytes) {
    // For example, a 201 answer with 10000 bytes is cut to 4096 and marked truncated, the same as
    // an error answer.
    answer.body.resize(kMaxErrorBodyBytes);
    answer.truncated = true;
  }
  return answer;
}

// The error_code overload turns a syntax error into a failed Result instead of an exception.
Result<boost::json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return Fail("{}", ec.message());
  return v;
}

const boost::json::value* Member(const boost::json::object& record, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : record) {
    if (platform::text::EqualFoldASCII(kv.key(), name)) found = &kv.value();
  }
  return found;
}

Result<std::optional<std::string>> StringMember(const boost::json::object& record, std::string_view name,
                                                bool nullable) {
  const boost::json::value* v = Member(record, name);
  // A null counts as absent only when nullable is set; otherwise it reaches the type error below.
  if (v == nullptr || (nullable && v->is_null())) return std::optional<std::string>();
  if (!v->is_string()) return Fail("cannot read {} into field {} of type string", JSONType(*v), name);
  return std::optional<std::string>(std::string(v->get_string()));
}

// The returned pointer borrows from v and is not null on success.
Result<const boost::json::object*> ObjectOf(const boost::json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail("cannot read {} into {} of type object", JSONType(v), what);
  return &v.get_object();
}

Result<const boost::json::array*> ArrayOf(const boost::json::value& v, std::string_view what) {
  if (!v.is_array()) return Fail("cannot read {} into {} of type list", JSONType(v), what);
  return &v.get_array();
}

}  // namespace lantora::oauth2::providers::github
