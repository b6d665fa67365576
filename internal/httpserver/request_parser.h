// The HTTP/1.x request parser of the listener: Beast's incremental parser
// writing fields and body straight into the handler's Request (one copy of
// the header, not two), with caps on the number of fields and on trailers.
// The server and ParseRequest share it, so both accept exactly the same
// requests. Internal to this package.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string_view>

#include "internal/httpserver/handler.h"

namespace lantora::httpserver {

// Limits of one request's head; the body limit is the parser's own.
struct HeadLimits {
  size_t maxHeaderBytes = 1 << 20;
  size_t maxHeaderFields = 100;
};

// The longest chunk-size line (with extensions) a chunked body may carry.
inline constexpr size_t kMaxChunkLine = 4096;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& into, HeadLimits limits, size_t maxBodyBytes);

  // Feeds the parser one contiguous piece of input (what put does, and the
  // parser can then tell a folded field line from a plain one).
  size_t Put(std::string_view input, boost::beast::error_code& ec);

  int Version() const { return version_; }
  bool ExpectsContinue() const { return expectContinue_; }
  // Bytes of the head (request line and fields) read so far.
  size_t HeadBytes() const { return headBytes_; }
  // False for a request to refuse with 400: HTTP/1.1 without exactly one
  // Host, or a target that is not a path with a query. Call when done.
  bool Finish();
  // After a put that asked for more: false when the unparsed rest held back
  // in the buffer (a chunk-size line, or the trailers) is already over its
  // limit, so waiting for more could only grow it.
  bool PendingWithinLimits(std::string_view unparsed) const;

 private:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& req_;
  HeadLimits limits_;
  int version_ = 11;
  std::string_view input_;
  size_t fields_ = 0;
  size_t hosts_ = 0;
  size_t transferEncodings_ = 0;
  size_t headBytes_ = 0;
  size_t trailerBytes_ = 0;
  bool expectContinue_ = false;
  bool trailers_ = false;
};

}  // namespace lantora::httpserver
