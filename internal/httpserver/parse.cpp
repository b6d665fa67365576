#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpserver/beast_request.h"
#include "internal/httpserver/handler.h"

namespace lantora::httpserver {

namespace http = boost::beast::http;

bool FromBeastRequest(http::request<http::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.host = std::string(msg[http::field::host]);
  req.protoMajor = 1;
  if (msg.version() >= 11 && msg.count(http::field::host) != 1) return false;
  if (!ParseTarget(req.target, req)) return false;
  req.header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.body = std::move(msg.body());
  return true;
}

Result<Request> ParseRequest(std::string_view raw, size_t maxHeaderBytes, size_t maxBodyBytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(maxBodyBytes);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) return Fail("parse request: {}", ec.message());
  if (!parser.is_done()) return Fail("parse request: incomplete (used {} of {} bytes)", used, raw.size());
  Request req;
  if (!FromBeastRequest(parser.get(), req)) return Fail("parse request: missing or repeated Host, or bad target");
  return req;
}

}  // namespace lantora::httpserver
