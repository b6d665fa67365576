#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <new>

#include "internal/platform/redis/reader.h"
#include "internal/platform/redis/redis.h"

namespace lantora::platform::redis {

const Error& ErrTimeout() {
  static const Error err = Error::New("redis: timed out");
  return err;
}
const Error& ErrServer() {
  static const Error err = Error::New("redis: error reply");
  return err;
}
const Error& ErrNil() {
  static const Error err = Error::New("redis: nil reply");
  return err;
}
const Error& ErrConnection() {
  static const Error err = Error::New("redis: connection failed");
  return err;
}
const Error& ErrProtocol() {
  static const Error err = Error::New("redis: protocol error");
  return err;
}

namespace {

const char* typeName(Reply::Type t) {
  switch (t) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return "status";
    case Reply::Type::Error:
      return "error";
    case Reply::Type::Integer:
      return "integer";
    case Reply::Type::Bulk:
      return "bulk string";
    case Reply::Type::Array:
      return "array";
  }
  return "unknown";
}

lantora::Error serverError(const std::string& text) {
  const auto space = text.find(' ');
  ServerError payload{text.substr(0, space), text};
  return lantora::Error::WithPayload("redis: " + text, std::move(payload), {ErrServer()});
}

// Arrays larger than this are refused before hiredis allocates their slots.
constexpr std::size_t kMaxArrayElements = 1 << 20;

}  // namespace

Reply Reply::Integer(long long value) {
  Reply r(Type::Integer, {});
  r.int_ = value;
  return r;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply r(Type::Array, {});
  r.elements_ = std::move(elements);
  return r;
}

std::optional<lantora::Error> Reply::ServerErr() const {
  if (type_ != Type::Error) return std::nullopt;
  return serverError(str_);
}

#define LANTORA_REDIS_WRONG(want)                                                                \
  do {                                                                                           \
    if (type_ == Type::Error) return std::unexpected(serverError(str_));                         \
    if (type_ == Type::Nil) return std::unexpected(ErrNil());                                    \
    return std::unexpected(Errorf("{}: want {}, got {}", ErrProtocol(), want, typeName(type_))); \
  } while (false)

Result<std::string> Reply::String() const {
  if (type_ == Type::Bulk || type_ == Type::Status) return str_;
  LANTORA_REDIS_WRONG("a string");
}

Result<std::optional<std::string>> Reply::OptionalString() const {
  if (type_ == Type::Nil) return std::optional<std::string>();
  if (type_ == Type::Bulk) return std::optional<std::string>(str_);
  LANTORA_REDIS_WRONG("a bulk string");
}

Result<long long> Reply::Int() const {
  if (type_ == Type::Integer) return int_;
  LANTORA_REDIS_WRONG("an integer");
}

Result<std::span<const Reply>> Reply::Elements() const {
  if (type_ == Type::Array) return std::span<const Reply>(elements_);
  LANTORA_REDIS_WRONG("an array");
}

lantora::Status Reply::Ok() const {
  if (type_ == Type::Status && str_ == "OK") return {};
  if (type_ == Type::Status) return Fail("{}: want OK, got {}", ErrProtocol(), str_);
  LANTORA_REDIS_WRONG("OK");
}

#undef LANTORA_REDIS_WRONG

// hiredis's object callbacks: a nested reply is built in its slot of the
// parent's elements (sized once, so the slots stay put); only a top-level
// reply is allocated, and only it is ever freed by hiredis.
struct ReplyBuilder {
  static void* place(const redisReadTask* task, Reply value) {
    if (task->parent != nullptr) {
      auto* parent = static_cast<Reply*>(task->parent->obj);
      Reply* slot = &parent->elements_[static_cast<std::size_t>(task->idx)];
      *slot = std::move(value);
      return slot;
    }
    return new (std::nothrow) Reply(std::move(value));
  }
  static void* createString(const redisReadTask* task, char* str, size_t len) {
    Reply::Type type = Reply::Type::Bulk;
    if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::Status;
    if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::Error;
    return place(task, Reply(type, std::string(str, len)));
  }
  static void* createArray(const redisReadTask* task, int elements) {
    if (elements < 0 || static_cast<std::size_t>(elements) > kMaxArrayElements) return nullptr;
    Reply r(Reply::Type::Array, {});
    r.elements_.resize(static_cast<std::size_t>(elements));
    return place(task, std::move(r));
  }
  static void* createInteger(const redisReadTask* task, long long value) { return place(task, Reply::Integer(value)); }
  static void* createNil(const redisReadTask* task) { return place(task, Reply::Nil()); }
  static void freeObject(void* obj) { delete static_cast<Reply*>(obj); }

  static redisReplyObjectFunctions* functions() {
    static redisReplyObjectFunctions fns{createString, createArray, createInteger, createNil, freeObject};
    return &fns;
  }
};

Reader::Reader(std::size_t maxReplyBytes)
    : reader_(redisReaderCreateWithFunctions(ReplyBuilder::functions())), maxReplyBytes_(maxReplyBytes) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

Reader::~Reader() { redisReaderFree(reader_); }

std::size_t Reader::Buffered() const { return reader_->len - reader_->pos; }

lantora::Status Reader::Feed(std::string_view bytes) {
  if (Buffered() + bytes.size() > maxReplyBytes_) {
    return Fail("{}: reply larger than {} bytes", ErrProtocol(), maxReplyBytes_);
  }
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return Fail("{}: {}", ErrProtocol(), std::string(reader_->errstr));
  }
  return {};
}

Result<std::optional<Reply>> Reader::Next() {
  void* out = nullptr;
  if (redisReaderGetReply(reader_, &out) != REDIS_OK) {
    return Fail("{}: {}", ErrProtocol(), std::string(reader_->errstr));
  }
  if (out == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> reply(static_cast<Reply*>(out));
  return std::optional<Reply>(std::move(*reply));
}

void Batch::Add(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.empty() ? "" : a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0) throw std::bad_alloc();
  buffer_.append(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  ++count_;
}

void Batch::Add(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  Add(std::span<const std::string_view>(views));
}

}  // namespace lantora::platform::redis
