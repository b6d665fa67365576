// One GET against a provider's REST API (GitHub's, Google's Cloud Identity),
// read through the body limits, and the strict JSON reading of its answers.
// Shared by the GitHub and Google providers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"

namespace lantora::oauth2::providers::github {

// Largest body read for a 200 answer, and for any other status.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

struct APIAnswer {
  int status = 0;
  std::string body;
  // The body was longer than its limit and was cut to it.
  bool truncated = false;
  platform::httpclient::Headers headers;
};

// GET url with the bearer token, asking for JSON. `api` names the API in the
// messages ("GitHub", "Google"). A 200 answer over its limit is an error; any
// other answer comes back with its body cut to kMaxErrorBodyBytes.
Result<APIAnswer> GetAPI(const Context& ctx, const platform::httpclient::Client& client, std::string_view api,
                         const std::string& url, std::string_view accessToken);

// The JSON document of an answer: strict syntax and UTF-8.
Result<boost::json::value> ParseJSON(std::string_view body);

// A member of a record, its name matched without regard to ASCII case; of
// several matches the last counts (as a later duplicate would).
const boost::json::value* Member(const boost::json::object& record, std::string_view name);

// Typed reads of a member. Absent members give nullopt (or the fallback the
// caller picks); a member of another JSON type is an error naming it.
Result<std::optional<std::string>> StringMember(const boost::json::object& record, std::string_view name,
                                                bool nullable);
Result<const boost::json::object*> ObjectOf(const boost::json::value& v, std::string_view what);
Result<const boost::json::array*> ArrayOf(const boost::json::value& v, std::string_view what);

}  // namespace lantora::oauth2::providers::github
