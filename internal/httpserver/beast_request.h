// Turns a parsed HTTP/1.x message into the handler's Request. The server and
// ParseRequest share it, so both accept exactly the same requests.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpserver/handler.h"

namespace lantora::httpserver {

// Moves the body out of msg. False for a request to refuse with 400: HTTP/1.1
// without exactly one Host, or a target that is not a path with a query.
bool FromBeastRequest(boost::beast::http::request<boost::beast::http::string_body>& msg, Request& req);

}  // namespace lantora::httpserver
