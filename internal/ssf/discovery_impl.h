// The steps of discovery and the request helpers that the poll receiver
// shares with it; for this folder only.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/ssf/discovery.h"

namespace lantora::ssf {

Status validate(const TransmitterMetadata& metadata, std::string_view expected_issuer);
Status validate(const StreamConfiguration& stream, std::string_view transmitter_issuer);
// name is the member the URL came from, for the messages.
Status requireHTTPS(std::string_view name, std::string_view url);

Result<TransmitterMetadata> decodeMetadata(const boost::json::value& value);
Result<StreamConfiguration> decodeStream(const boost::json::value& value);
// An array of streams, or one stream object; null and [] give none.
Result<std::vector<StreamConfiguration>> decodeStreams(const boost::json::value& value);

Result<TransmitterMetadata> fetchMetadata(const Context& ctx, const platform::httpclient::Client& client,
                                          std::string_view issuer);
Status checkKeySet(const Context& ctx, const platform::httpclient::Client& client, std::string_view jwks_url);
Result<StreamConfiguration> fetchStream(const Context& ctx, const platform::httpclient::Client& client,
                                        const TransmitterMetadata& metadata, TokenSource* tokens);

// The one JSON value of text; anything but white space after it fails, as it
// does in every answer of the transmitter.
Result<boost::json::value> parseJSON(std::string_view text);

// GET url as JSON (with a bearer token from tokens when not null) and hand a
// 200 answer's first JSON value, read from at most kMaxResponseBytes, to
// decode. Other statuses give a StatusError; 401 and 403 invalidate tokens.
Status getJSON(const Context& ctx, const platform::httpclient::Client& client, std::string_view url,
               TokenSource* tokens, const std::function<Status(const boost::json::value&)>& decode);

// "Authorization: Bearer <access token>" from tokens.
Status setBearerToken(const Context& ctx, platform::httpclient::Request& req, TokenSource& tokens);

}  // namespace lantora::ssf
