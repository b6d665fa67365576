// HTTP/1.1 on one connection, written once for both stream types; each
// instantiation has a translation unit of its own (http1_plain.cpp,
// http1_tls.cpp) so neither build waits for the other.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

namespace http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using namespace std::chrono_literals;

// A CR or LF would end the header line early, and the rest would be read as another field or as
// the body. An empty string passes, so the caller tests for empty names itself.
inline bool SafeHeaderValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

// 1xx, 204 and 304 answers end at their head by definition; body bytes after them would be taken
// for the start of the next response. Integer division covers the whole 1xx class: 103 / 100 == 1.
inline bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Errors are dropped in both branches, because the connection ends whatever the outcome. Plain TCP
// shuts only the sending side, which queues the end of stream behind the data already written.
template <class Stream>
asio::awaitable<void> CloseStream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  } else {
    // The TLS shutdown also waits for the peer's close_notify, so without this limit a silent
    // client would hold the coroutine.
    beast::get_lowest_layer(stream).expires_after(1s);
    co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
  }
}

// An error answer that ends the connection.
template <class Stream>
asio::awaitable<void> WriteSimple(Stream& stream, int status, std::string_view text,
                                  std::chrono::milliseconds timeout) {
  // For 400 the text argument is ignored, which is why callers pass "" there; the body is then the
  // 15 bytes of "400 Bad Request" and Content-Length says 15.
  std::string_view body = status == 400 ? "400 Bad Request" : text;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += StatusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(use_awaitable));
}

}  // namespace http1

// Serves requests one after another until an error, a time-out, a shutdown or an answer without
// keep-alive ends the loop. Each turn sets a new deadline on the lowest layer before the wait it
// covers, so a step added here needs its own or inherits the previous one.
template <class Stream>
boost::asio::awaitable<void> Server::Impl::ServeHTTP1(Stream& stream, ConnState& cs, bool tls,
                                                      const std::string& remote) {
  using namespace http1;
  auto& lowest = beast::get_lowest_layer(stream);
  // Lives across requests: bytes read past the end of one message are the start of the next and
  // must not be lost.
  beast::flat_buffer buffer;
  std::string out;
  for (;;) {
    cs.idle = true;
    if (shuttingDown) co_return;
    // With pipelined bytes left over, this wait is skipped and parsing starts at once. Otherwise
    // the wait for a first byte has the longer idle limit, and the header time-out starts only
    // after it.
    if (buffer.size() == 0) {
      lowest.expires_after(options.readTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    cs.idle = false;
    // A parser handles a single message, so each request gets a new one with its limits set before
    // any parsing.
    http::request_parser<http::string_body> parser;
    // The parser takes a 32-bit limit; clamping keeps a larger option from wrapping round to a
    // small one.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.maxBodyBytes);
    auto started = std::chrono::steady_clock::now();
    lowest.expires_after(options.readHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (!hec) {
      auto& m = parser.get();
      // The client may hold its body back until it sees this line. It is skipped when the message
      // is already complete, and for HTTP/1.0, which has no interim answers.
      if (m.version() >= 11 && beast::iequals(m[http::field::expect], "100-continue") && !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        lowest.expires_after(options.writeTimeout);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(use_awaitable));
        if (cec) co_return;
      }
      if (!parser.is_done()) {
        // Header and body share one budget: with a readTimeout of 30 s and a header that took 4 s,
        // the body gets 26 s. The 1 ms floor keeps the deadline ahead when nothing is left.
        auto left = options.readTimeout -
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        lowest.expires_after(std::max<std::chrono::milliseconds>(left, 1ms));
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        // Folds a body error into the header's variable, so that the mapping below handles both.
        hec = bec;
      }
    }
    // Only errors of the HTTP parser's own category are answered. Socket errors, time-outs and a
    // peer that closed between or within messages end the connection without a response.
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await WriteSimple(stream, 431, "431 Request Header Fields Too Large", options.writeTimeout);
      } else if (hec == http::error::body_limit) {
        co_await WriteSimple(stream, 413, "413 Request Entity Too Large", options.writeTimeout);
      } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                 hec != http::error::end_of_stream && hec != http::error::partial_message) {
        co_await WriteSimple(stream, 400, "", options.writeTimeout);
      }
      co_return;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.host = std::string(msg[http::field::host]);
    req.protoMajor = 1;
    req.tls = tls;
    req.remoteAddr = remote;
    // HTTP/1.1 demands exactly one Host field; none or two gives 400, while HTTP/1.0 may omit it.
    bool badHost = msg.version() >= 11 && msg.count(http::field::host) != 1;
    if (badHost || !ParseTarget(req.target, req)) {
      co_await WriteSimple(stream, 400, "", options.writeTimeout);
      co_return;
    }
    req.header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    // Moves the body out of the parser's message; the version and keep-alive lookups that follow
    // read only the head.
    req.body = std::move(msg.body());
    unsigned version = msg.version();
    bool wantsKeepAlive = msg.keep_alive();

    BufferedResponse resp;
    co_await RunHandler(req, resp);

    int status = resp.Status();
    bool head = req.method == "HEAD";
    bool bodyAllowed = BodyAllowed(status);
    // Read after the handler has run, so a shutdown begun meanwhile turns this answer into the
    // last one.
    bool keepAlive = wantsKeepAlive && !shuttingDown;
    // The head is written by hand into a buffer the connection keeps: no
    // per-field allocations, and one write with the body.
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view reason = StatusText(status);
    // A status without a known reason still gets a full status line, such as "HTTP/1.1 299 status
    // code 299".
    if (reason.empty()) {
      out += "status code ";
      out += std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool hasType = false, hasLength = false, hasDate = false;
    auto field = [&](std::string_view k, std::string_view v) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    };
    for (const auto& [k, v] : resp.Headers().Fields()) {
      if (!SafeHeaderValue(k) || !SafeHeaderValue(v) || k.empty()) continue;
      // Framing and connection reuse are decided here, so the handler's own values for these two
      // are dropped.
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Transfer-Encoding")) continue;
      if (beast::iequals(k, "Content-Length")) {
        if (!bodyAllowed) continue;
        hasLength = true;
      }
      if (beast::iequals(k, "Content-Type")) hasType = true;
      if (beast::iequals(k, "Date")) hasDate = true;
      field(k, v);
    }
    if (!hasDate) field("Date", HTTPDate());
    // Only a departure from the version's default is announced: 1.1 stays open unless told
    // otherwise, 1.0 closes.
    if (version >= 11 && !keepAlive) field("Connection", "close");
    if (version == 10 && keepAlive) field("Connection", "keep-alive");
    const std::string& body = resp.Body();
    if (bodyAllowed) {
      if (!hasType && !body.empty()) field("Content-Type", "text/plain; charset=utf-8");
      // A HEAD answer also gets the length of the body that is left out.
      if (!hasLength) field("Content-Length", std::to_string(body.size()));
    }
    out += "\r\n";
    bool sendBody = bodyAllowed && !head && !body.empty();
    // Both buffers only refer to memory, so out and the response must stay unchanged until the
    // write completes.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(body.data(), sendBody ? body.size() : 0)};
    lowest.expires_after(options.writeTimeout);
    auto [wec, wn] = co_await asio::async_write(stream, buffers, asio::as_tuple(use_awaitable));
    if (wec) co_return;
    if (!keepAlive) {
      co_await CloseStream(stream);
      co_return;
    }
  }
}

}  // namespace lantora::httpserver
