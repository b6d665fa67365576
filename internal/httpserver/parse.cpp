#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/httpserver/request_parser.h"

namespace lantora::httpserver {

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& into, HeadLimits limits, size_t maxBodyBytes) : req_(into), limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  body_limit(maxBodyBytes);
  eager(true);
}

size_t RequestParser::Put(std::string_view input, error_code& ec) {
  input_ = input;
  size_t used = put(boost::asio::buffer(input.data(), input.size()), ec);
  input_ = {};
  return used;
}

namespace {

// Whether a field's line was folded (obs-fold): the parser joins folded
// lines into a value of its own, or, when the first line is empty, takes
// the value from the next line.
bool Folded(std::string_view input, std::string_view name, std::string_view value) {
  auto in = [&](const char* p) {
    return std::less_equal<>()(input.data(), p) && std::less_equal<>()(p, input.data() + input.size());
  };
  if (!in(value.data())) return true;
  std::string_view between(name.data() + name.size(), static_cast<size_t>(value.data() - (name.data() + name.size())));
  return between.find('\n') != std::string_view::npos;
}

// The framing of a request body is either one Content-Length or a
// Transfer-Encoding of exactly "chunked": anything else (another coding,
// "chunked" twice or not last, a list, a second field) is a body whose end
// an intermediary may see elsewhere than we do, and is refused.
bool ChunkedOnly(std::string_view value) { return boost::beast::iequals(value, "chunked"); }

}  // namespace

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
  headBytes_ = method.size() + target.size() + 12;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
  // Every field costs its bytes plus the bookkeeping of one entry, so a head
  // of many empty fields is refused long before it costs more than its size.
  if (++fields_ > limits_.maxHeaderFields) {
    ec = http::error::header_limit;
    return;
  }
  // A folded line is read differently by different parsers; no client of
  // ours sends one.
  if (!input_.empty() && Folded(input_, {name_string.data(), name_string.size()}, {value.data(), value.size()})) {
    ec = http::error::bad_field;
    return;
  }
  size_t bytes = name_string.size() + value.size() + 4;
  if (trailers_) {
    // Trailers count against the head's limit and are not kept: nothing
    // reads them, and merged into the header they would let the end of a
    // body change what its head said.
    trailerBytes_ += bytes;
    if (headBytes_ + trailerBytes_ > limits_.maxHeaderBytes) ec = http::error::header_limit;
    return;
  }
  headBytes_ += bytes;
  if (name == field::transfer_encoding &&
      (++transferEncodings_ > 1 || version_ < 11 || !ChunkedOnly({value.data(), value.size()}))) {
    // (HTTP/1.0 has no transfer codings: its framing is then faulty too.)
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (name == field::host && ++hosts_ == 1) req_.host.assign(value.data(), value.size());
  if (name == field::expect && boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
  req_.header.Add(std::string_view(name_string.data(), name_string.size()),
                  std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has checked a declared length against the body limit.
  if (length) req_.body.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  if (extensions.size() > kMaxChunkLine) ec = http::error::bad_chunk_extension;
  if (size == 0) trailers_ = true;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

bool RequestParser::PendingWithinLimits(std::string_view unparsed) const {
  if (!is_header_done() || !chunked()) return true;
  // What is held back is the CRLF that ends the previous chunk, then either
  // a chunk-size line still on its way or the last chunk with its trailers.
  std::string_view rest = unparsed;
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return rest.size() <= kMaxChunkLine;
  if (eol > kMaxChunkLine) return false;
  return headBytes_ + (rest.size() - eol) <= limits_.maxHeaderBytes;
}

bool RequestParser::Finish() {
  req_.protoMajor = 1;
  if (version_ >= 11 && hosts_ != 1) return false;
  return ParseTarget(req_.target, req_);
}

Result<Request> ParseRequest(std::string_view raw, size_t maxHeaderBytes, size_t maxBodyBytes) {
  Request req;
  RequestParser parser(req, HeadLimits{.maxHeaderBytes = maxHeaderBytes}, maxBodyBytes);
  boost::beast::error_code ec;
  size_t used = parser.Put(raw, ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) return Fail("parse request: {}", ec.message());
  if (!parser.is_done()) return Fail("parse request: incomplete (used {} of {} bytes)", used, raw.size());
  if (!parser.Finish()) return Fail("parse request: missing or repeated Host, or bad target");
  return req;
}

}  // namespace lantora::httpserver
