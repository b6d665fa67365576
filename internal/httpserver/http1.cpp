// HTTP/1.1 on one connection: the request is parsed from the connection's
// bytes as they arrive, the handler runs, and the response goes out in one
// write. Works on any ByteStream, so it is compiled once for plain TCP and
// TLS alike.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpserver/beast_request.h"
#include "internal/httpserver/server_impl.h"

namespace lantora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

bool SafeHeaderValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Reads at least this much at a time; more while a large header or body
// is on its way.
constexpr size_t kReadChunk = 4096;

// The time left until deadline, or zero.
milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, 0ms);
}

// An error answer that ends the connection.
std::string SimpleResponse(int status, std::string_view text) {
  std::string_view body = status == 400 ? "400 Bad Request" : text;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += StatusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Reads more bytes into buffer before deadline; false when the connection
// ended, failed or timed out.
asio::awaitable<bool> ReadMore(ByteStream& stream, beast::flat_buffer& buffer, Clock::time_point deadline) {
  milliseconds left = Left(deadline);
  if (left <= 0ms) co_return false;
  auto space = buffer.prepare(std::max(kReadChunk, buffer.size()));
  auto [ec, n] = co_await stream.ReadSome({static_cast<char*>(space.data()), space.size()}, left);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

}  // namespace

asio::awaitable<void> Server::Impl::ServeHTTP1(ByteStream& stream, ConnState& cs, bool tls, const std::string& remote) {
  beast::flat_buffer buffer;
  std::string out;
  for (;;) {
    cs.idle = true;
    if (shuttingDown) co_return;
    if (buffer.size() == 0) {
      bool more = co_await ReadMore(stream, buffer, Clock::now() + options.readTimeout);
      if (!more) co_return;
    }
    cs.idle = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options.maxBodyBytes);
    auto started = Clock::now();
    boost::system::error_code ec;

    // The header, within the header time-out.
    for (;;) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) break;
      ec = {};
      bool more = co_await ReadMore(stream, buffer, started + options.readHeaderTimeout);
      if (!more) co_return;
    }
    if (!ec && !parser.is_done()) {
      auto& m = parser.get();
      if (m.version() >= 11 && beast::iequals(m[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto wec = co_await stream.Write(kContinue, {}, options.writeTimeout);
        if (wec) co_return;
      }
      // The body, within what is left of the whole-request time-out.
      while (!parser.is_done()) {
        if (buffer.size() > 0) {
          size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
          if (ec == http::error::need_more) {
            ec = {};
          } else if (ec) {
            break;
          }
          if (used > 0) continue;
        }
        bool more = co_await ReadMore(stream, buffer, started + options.readTimeout);
        if (!more) co_return;
      }
    }
    if (ec) {
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      co_await stream.Write(SimpleResponse(status, status == 431   ? "431 Request Header Fields Too Large"
                                                   : status == 413 ? "413 Request Entity Too Large"
                                                                   : ""),
                            {}, options.writeTimeout);
      co_return;
    }

    auto& msg = parser.get();
    unsigned version = msg.version();
    bool wantsKeepAlive = msg.keep_alive();
    Request req;
    req.tls = tls;
    req.remoteAddr = remote;
    if (!FromBeastRequest(msg, req)) {
      co_await stream.Write(SimpleResponse(400, ""), {}, options.writeTimeout);
      co_return;
    }

    BufferedResponse resp;
    co_await RunHandler(req, resp);

    int status = resp.Status();
    bool head = req.method == "HEAD";
    bool bodyAllowed = BodyAllowed(status);
    bool keepAlive = wantsKeepAlive && !shuttingDown;
    // The head goes into a buffer the connection keeps: no per-field
    // allocations, and one write together with the body.
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view reason = StatusText(status);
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
    if (version >= 11 && !keepAlive) field("Connection", "close");
    if (version == 10 && keepAlive) field("Connection", "keep-alive");
    const std::string& body = resp.Body();
    if (bodyAllowed) {
      if (!hasType && !body.empty()) field("Content-Type", "text/plain; charset=utf-8");
      if (!hasLength) field("Content-Length", std::to_string(body.size()));
    }
    out += "\r\n";
    bool sendBody = bodyAllowed && !head;
    auto wec = co_await stream.Write(out, sendBody ? std::string_view(body) : std::string_view(), options.writeTimeout);
    if (wec) co_return;
    if (!keepAlive) {
      co_await stream.Close();
      co_return;
    }
  }
}

}  // namespace lantora::httpserver
