// A Redis client: a small pool of connections (plain TCP, TLS or a UNIX
// socket), AUTH with an ACL user or a password, SELECT, Sentinel, pipelining,
// and every command under a deadline. hiredis parses the protocol and formats
// commands; Boost.Asio carries the bytes.
//
//   redis::Options options;
//   options.url = "rediss://app@cache.example:6380/2", options.password = pw;
//   auto client = redis::Client::New(options);  // connects on first use
//   (void)client->Do(ctx, {"SET", key, value, "PX", "60000"});
//   auto value = client->Do(ctx, {"GETDEL", key});  // nil when it was gone
//   if (value && !value->IsNil()) use(*value->String());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

namespace lantora::platform::redis {

// The command's time-out passed before its reply came (the caller's context
// ending gives the context's error instead).
const Error& ErrTimeout();
// The server answered with an error reply; its text is in ServerError.
const Error& ErrServer();
// A reply was nil where a value was wanted.
const Error& ErrNil();
// Connecting failed or the connection broke.
const Error& ErrConnection();
// The peer sent something that is not a well-formed reply of the expected
// kind (wrong type, too large, not the protocol).
const Error& ErrProtocol();

// The payload of ErrServer errors: the reply's first word ("ERR", "OOM",
// "NOAUTH", "READONLY", "WRONGPASS"...) and its whole text.
struct ServerError {
  std::string code;
  std::string message;
};

class Reply {
 public:
  enum class Type { Nil, Status, Error, Integer, Bulk, Array };

  Reply() = default;  // nil
  static Reply Nil() { return {}; }
  static Reply Status(std::string text) { return Reply(Type::Status, std::move(text)); }
  static Reply Error(std::string text) { return Reply(Type::Error, std::move(text)); }
  static Reply Bulk(std::string data) { return Reply(Type::Bulk, std::move(data)); }
  static Reply Integer(long long value);
  static Reply Array(std::vector<Reply> elements);

  Type type() const { return type_; }
  bool IsNil() const { return type_ == Type::Nil; }
  bool IsError() const { return type_ == Type::Error; }

  // The typed accessors fail with the server's error for an error reply,
  // ErrNil for nil and ErrProtocol for any other type.
  // The data of a bulk string or the text of a status.
  Result<std::string> String() const;
  // A bulk string, or nothing for nil (GET of a missing key).
  Result<std::optional<std::string>> OptionalString() const;
  Result<long long> Int() const;
  Result<std::span<const Reply>> Elements() const;
  // Succeeds for the status "OK".
  lantora::Status Ok() const;
  // ErrServer with ServerError for an error reply, nothing otherwise.
  std::optional<lantora::Error> ServerErr() const;

  // The raw contents: text of status, error and bulk replies.
  const std::string& Raw() const { return str_; }

 private:
  friend struct ReplyBuilder;
  Reply(Type type, std::string str) : type_(type), str_(std::move(str)) {}

  Type type_ = Type::Nil;
  long long int_ = 0;
  std::string str_;
  std::vector<Reply> elements_;
};

// Commands sent together in one round trip. Arguments are copied (formatted)
// when added.
// Thread safety: one thread at a time.
class Batch {
 public:
  void Add(std::initializer_list<std::string_view> args) { Add(std::span(args.begin(), args.size())); }
  void Add(std::span<const std::string_view> args);
  void Add(const std::vector<std::string>& args);
  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  void Clear() {
    buffer_.clear();
    count_ = 0;
  }
  const std::string& Wire() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t count_ = 0;
};

struct Options {
  // redis://[user[:password]@]host:port/db, rediss://... for TLS,
  // unix:///path?db=N. With Sentinel the URL's host and port are not used
  // (its scheme, user, password and database are) and the URL may be empty.
  std::string url;
  // The password, when it is not in the URL (both at once is an error).
  std::string password;
  // PEM CA certificates that sign the server's certificate (rediss://);
  // empty means the system's store.
  std::string ca_file;
  // The name that the server's certificate must carry; empty means the
  // host the connection goes to.
  std::string tls_server_name;
  // Sentinel: the master's name and the sentinels (host:port). The master is
  // asked of the sentinels in turn and must report itself as master.
  std::string sentinel_master;
  std::vector<std::string> sentinel_addrs;
  // Connecting (incl. TLS, AUTH and SELECT) and each command's round trip.
  std::chrono::milliseconds timeout{2000};
  // Connections kept and used at once; a command waits for a free one.
  std::size_t pool_size = 8;
  // Largest reply accepted (bytes buffered for one reply).
  std::size_t max_reply_bytes = 64 << 20;
};

// Thread-safe: any number of threads may send commands at once (each one
// uses a connection of the pool for itself). Copies share the pool.
class Client {
 public:
  // Checks the options (URL, password, CA file); connects only on use.
  // Error texts never contain the password.
  static Result<Client> New(Options options);

  // One command; an error reply comes back as ErrServer.
  Result<Reply> Do(const Context& ctx, std::initializer_list<std::string_view> args) const {
    return Do(ctx, std::span(args.begin(), args.size()));
  }
  Result<Reply> Do(const Context& ctx, std::span<const std::string_view> args) const;
  // Every command of the batch in one round trip, replies in order; an error
  // reply of one command is a Reply of Type::Error in its place.
  Result<std::vector<Reply>> Do(const Context& ctx, const Batch& batch) const;
  // Connects (through Sentinel when set) if no connection is open, and PINGs.
  lantora::Status Ping(const Context& ctx) const;

  // Where commands go now ("host:port" or the socket path), for messages.
  std::string Address() const;
  // Closes the idle connections; connections in use close when returned.
  void Close() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lantora::platform::redis
