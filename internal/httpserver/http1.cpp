// HTTP/1.1 on one connection: the request is parsed from the connection's
// bytes as they arrive, the handler runs, and the response goes out in one
// write. Works on any ByteStream, so it is compiled once for plain TCP and
// TLS alike.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/httpserver/head_budget.h"
#include "internal/httpserver/request_parser.h"
#include "internal/httpserver/server_impl.h"

// g++ 12 warns falsely that the coroutine frames of this file are freed by a
// mismatched operator delete (Asio's frame allocator); sanitizer builds only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lantora::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// (A plain loop: find_first_of calls memchr once per byte of v.)
bool SafeHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; });
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Reads at least this much at a time; more while a large header or body
// is on its way.
constexpr size_t kReadChunk = 4096;
// A buffer that grew for a large request is given back before the
// connection waits for its next one (so that an idle connection holds
// nothing of the budget of heads).
constexpr size_t kKeptBuffer = kUncountedHeadBytes;

// How much the next read may add to the buffer.
size_t NextRead(const beast::flat_buffer& buffer) {
  return std::min(buffer.max_size() - buffer.size(), std::max(kReadChunk, buffer.size()));
}

// The buffer's capacity once it has made room for the next read (the
// growth of flat_buffer::prepare).
size_t CapacityForNextRead(const beast::flat_buffer& buffer) {
  size_t n = NextRead(buffer), len = buffer.size();
  if (n <= buffer.capacity() - len) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * len, len + n));
}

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
  if (buffer.size() >= buffer.max_size()) co_return false;
  auto space = buffer.prepare(NextRead(buffer));
  auto [ec, n] = co_await stream.ReadSome({static_cast<char*>(space.data()), space.size()}, left);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// What the buffer holds, unparsed.
std::string_view Pending(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Empties a request for the next one on the connection, keeping the
// buffers of its strings.
void ResetRequest(Request& r) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.rawPath.clear();
  r.rawQuery.clear();
  r.host.clear();
  r.header.Clear();
  r.body.clear();
  r.protoMajor = 1;
}

// The context of a connection's requests; it ends with the connection.
struct ConnectionContext {
  ConnectionContext() : ConnectionContext(WithCancel(Context::Background())) {}
  explicit ConnectionContext(std::pair<Context, CancelFunc> p) : ctx(std::move(p.first)), cancel(std::move(p.second)) {}
  ~ConnectionContext() { cancel(); }
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;
  Context ctx;
  CancelFunc cancel;
};

// After an error answer to a request that is still arriving: ends our side
// and reads (and drops) a bounded amount of what the client still sends, so
// that closing with unread data does not reset the connection before the
// client has read the answer.
asio::awaitable<void> Linger(ByteStream& stream, beast::flat_buffer& buffer) {
  co_await stream.Close();
  constexpr size_t kMaxDiscard = 256 << 10;
  auto deadline = Clock::now() + 500ms;
  size_t discarded = 0;
  while (discarded < kMaxDiscard) {
    buffer.clear();
    if (!co_await ReadMore(stream, buffer, deadline)) break;
    discarded += buffer.size();
  }
}

}  // namespace

asio::awaitable<void> Server::Impl::ServeHTTP1(ByteStream& stream, ConnState& cs, bool tls, const std::string& remote,
                                               Clock::time_point accepted) {
  // Nothing the parser holds back ever exceeds the head limit (the parser
  // refuses a head that reaches it), so neither does the buffer.
  beast::flat_buffer buffer(options.maxHeaderBytes + kReadChunk);
  std::string out;
  auto job = std::make_shared<HandlerJob>();
  // The connection's part of the listener's budget of heads: its buffer and
  // the fields copied from it, counted before a read lets them grow.
  HeadCharge charge(*headBudget);
  // Handlers see one context per connection; it ends with the connection.
  ConnectionContext connCtx;
  // The first request's head is due within the header time-out from the
  // accept, later ones from their first byte.
  Clock::time_point headStart = accepted;
  bool first = true;
  for (;;) {
    if (shuttingDown) co_return;
    if (buffer.size() == 0) {
      if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
      (void)charge.Hold(buffer.capacity());  // less than before: never refused
      cs.idle = true;
      auto deadline = first ? accepted + options.readHeaderTimeout : Clock::now() + options.readTimeout;
      bool more = co_await ReadMore(stream, buffer, deadline);
      cs.idle = false;
      if (!more) co_return;
      if (!first) headStart = Clock::now();
    }
    cs.idle = false;
    first = false;

    // (No reference locals here: g++ 12 mishandles them across suspension
    // points in coroutines.)
    ResetRequest(job->req);
    job->resp.Reset();
    RequestParser parser(job->req, HeadLimits{options.maxHeaderBytes, options.maxHeaderFields}, options.maxBodyBytes);
    boost::system::error_code ec;
    // No room in the budget of heads: the request is refused with 503.
    bool overBudget = false;

    // The head, within the header time-out.
    for (;;) {
      buffer.consume(parser.Put(Pending(buffer), ec));
      if (ec != http::error::need_more) break;
      ec = {};
      if (parser.is_header_done()) break;  // the body has its own deadline
      if (!charge.Hold(CapacityForNextRead(buffer))) {
        overBudget = true;
        break;
      }
      bool more = co_await ReadMore(stream, buffer, headStart + options.readHeaderTimeout);
      if (!more) {
        if (buffer.size() >= buffer.max_size()) ec = http::error::header_limit;
        break;
      }
    }
    // The fields copied from the buffer count from now on. (Until this check
    // the budget may be passed by at most one head per I/O thread: a head
    // is parsed at once, on the thread that read it.)
    if (!ec && !overBudget && parser.is_header_done() && !charge.Hold(buffer.capacity() + parser.HeadBytes())) {
      overBudget = true;
    }
    if (!ec && !overBudget && !parser.is_done() && parser.is_header_done()) {
      if (parser.Version() >= 11 && parser.ExpectsContinue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto wec = co_await stream.Write(kContinue, {}, options.writeTimeout);
        if (wec) co_return;
      }
      // The body, within what is left of the whole-request time-out.
      while (!parser.is_done()) {
        if (buffer.size() > 0) {
          size_t used = parser.Put(Pending(buffer), ec);
          buffer.consume(used);
          if (ec == http::error::need_more) {
            ec = {};
            // A chunk-size line or trailers that outgrow their limits are
            // refused now, not after the time-out.
            if (!parser.PendingWithinLimits(Pending(buffer))) {
              ec = http::error::bad_chunk;
              break;
            }
          } else if (ec) {
            break;
          }
          if (used > 0) continue;
        }
        // Trailers and chunk-size lines wait in the buffer; body bytes do not.
        if (!charge.Hold(CapacityForNextRead(buffer) + parser.HeadBytes())) {
          overBudget = true;
          break;
        }
        bool more = co_await ReadMore(stream, buffer, headStart + options.readTimeout);
        if (!more) co_return;
      }
    } else if (!ec && !overBudget && !parser.is_done()) {
      co_return;  // the head did not arrive in time
    }
    if (ec || overBudget) {
      int status = overBudget ? 503 : ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      if (overBudget) NoteOverBudget();
      // What the request holds goes before the wait for the client to read.
      buffer.clear();
      buffer.shrink_to_fit();
      job->req = Request();
      charge.Release();
      auto wec = co_await stream.Write(SimpleResponse(status, status == 503   ? "503 Service Unavailable"
                                                              : status == 431 ? "431 Request Header Fields Too Large"
                                                              : status == 413 ? "413 Request Entity Too Large"
                                                                              : ""),
                                       {}, options.writeTimeout);
      if (!wec) co_await Linger(stream, buffer);
      co_return;
    }

    unsigned version = static_cast<unsigned>(parser.Version());
    bool wantsKeepAlive = parser.keep_alive();
    job->req.tls = tls;
    job->req.remoteAddr = remote;
    job->req.context = connCtx.ctx;
    if (!parser.Finish()) {
      co_await stream.Write(SimpleResponse(400, ""), {}, options.writeTimeout);
      co_return;
    }

    bool answered = co_await RunHandler(job);
    if (!answered) co_return;

    int status = job->resp.Status();
    bool head = job->req.method == "HEAD";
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
    for (const auto& [k, v] : job->resp.Headers().Fields()) {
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
    std::string_view body = job->resp.Body();
    if (bodyAllowed) {
      if (!hasType && !body.empty()) field("Content-Type", "text/plain; charset=utf-8");
      if (!hasLength) field("Content-Length", std::to_string(body.size()));
    }
    out += "\r\n";
    bool sendBody = bodyAllowed && !head;
    auto wec = co_await stream.Write(out, sendBody ? body : std::string_view(), options.writeTimeout);
    if (wec) co_return;
    if (!keepAlive) {
      co_await stream.Close();
      co_return;
    }
    // A large head goes now, not when the next request comes.
    if (parser.HeadBytes() > kUncountedHeadBytes) job->req = Request();
    (void)charge.Hold(buffer.capacity());  // less than before: never refused
  }
}

}  // namespace lantora::httpserver
