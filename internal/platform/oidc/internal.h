// Helpers shared by the files of this package only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/oidc/oidc.h"

namespace lantora::platform::oidc::detail {

// n bytes from OpenSSL's random source.
std::string RandomBytes(size_t n);
std::string HexEncode(std::string_view bytes);
// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::chrono::system_clock::time_point Now(const SystemClock& clock);

// Parses text as one JSON object; errors name `what`.
Result<boost::json::object> ParseObject(std::string_view text, std::string_view what);

// A string member; absent gives "", another type fails.
Result<std::string> StringMember(const boost::json::object& obj, std::string_view name);
// A list of strings member; absent gives {}.
Result<std::vector<std::string>> StringListMember(const boost::json::object& obj, std::string_view name);
// A JSON number as seconds (integer or floating point), absent gives nullopt.
Result<std::optional<double>> NumberMember(const boost::json::object& obj, std::string_view name);

// application/x-www-form-urlencoded decoding (also used for query strings); a
// bad escape fails the whole text.
Result<std::vector<std::pair<std::string, std::string>>> FormDecode(std::string_view text);

// Reads a GET or POST answer: sends req with the body limit; a non-2xx
// status fails with "unexpected HTTP status".
Result<httpclient::Response> Send(const Context& ctx, const httpclient::Client& client, httpclient::Request req,
                                  size_t max_body_bytes);

std::string ContentType(const httpclient::Response& resp);

}  // namespace lantora::platform::oidc::detail
