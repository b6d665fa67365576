// The request/response types that handlers see. They hold no networking
// types, so the router and the login handlers compile without Beast/Asio.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace lantora::httpserver {

// Header fields in arrival order; names compare case-insensitively.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Reserve(size_t n) { fields_.reserve(n); }
  void Clear() { fields_.clear(); }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query, still percent-encoded
  std::string path;      // decoded path of target
  std::string rawPath;   // encoded path of target
  std::string rawQuery;  // query without "?"
  std::string host;
  Header header;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  int protoMajor = 1;      // 1 or 2
  bool tls = false;
  // Derives from the service context but does not end with it, so requests
  // in flight finish during the graceful stop.
  Context context = Context::Background();

  // Decoded value of a query parameter (first occurrence).
  std::optional<std::string> QueryValue(std::string_view name) const;
  // Decoded value of an application/x-www-form-urlencoded body field.
  std::optional<std::string> PostFormValue(std::string_view name) const;
};

// Responses are buffered: headers and status may change until the handler
// returns; the server then sends them with the body in one go.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // The first call wins; later calls are ignored (as is Write's implicit 200).
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Like Write, for data that outlives the response (built-in files): it
  // may be sent from where it is instead of being copied.
  virtual void WriteStatic(std::string_view data) { Write(data); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
  // ServeHTTP for a handler that may go on on another thread once it waits
  // for a peer, freeing the handler thread: the answer is sent once finish
  // is called (w and r stay valid until then). The default serves in place.
  virtual void ServeHTTPAsync(ResponseWriter& w, const Request& r, std::function<void()> finish) {
    ServeHTTP(w, r);
    finish();
  }
  // Handlers that may wait on the network or disk for long run on the handler
  // pool; quick ones may answer on the I/O thread.
  virtual bool MayBlock(const Request&) const { return true; }
  // Handlers that may wait for seconds on an outside peer (an identity
  // provider, the management interface) run in a share of the handler pool
  // of their own, so that quick routes never queue behind them.
  virtual bool WaitsOnPeers(const Request&) const { return false; }
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Wraps a function as a Handler (blocking unless told otherwise).
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn, bool mayBlock = true);

// A ResponseWriter that keeps everything in memory (tests, and the server).
class BufferedResponse : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteStatic(std::string_view data) override;

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool HeaderWritten() const { return status_ != 0; }
  const Header& Headers() const { return header_; }
  std::string_view Body() const { return static_.data() != nullptr ? static_ : std::string_view(body_); }
  // Empties the response for the next request, keeping its buffers.
  void Reset();

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
  std::string_view static_;  // the whole body when only WriteStatic wrote it
};

// The standard reason phrase of an HTTP status ("Not Found"), "" if unknown.
std::string_view StatusText(int status);

// Parses the target of a request line into path/rawPath/rawQuery; false when
// the target is not an origin form ("/...") or "*" or carries bad escapes.
bool ParseTarget(std::string_view target, Request& r);

// Parses one whole HTTP/1.x request from raw bytes with the server's rules
// (tests and the fuzz target; the server itself parses from the socket).
Result<Request> ParseRequest(std::string_view raw, size_t maxHeaderBytes = 1 << 20, size_t maxBodyBytes = 10 << 20);

}  // namespace lantora::httpserver
