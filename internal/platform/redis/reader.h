// The protocol reader: hiredis's parser building Reply values, with limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/redis/redis.h"

struct redisReader;

namespace lantora::platform::redis {

// Thread safety: one thread at a time.
class Reader {
 public:
  explicit Reader(std::size_t maxReplyBytes);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Hands bytes read from the peer to the parser.
  lantora::Status Feed(std::string_view bytes);
  // The next complete reply, nothing when more bytes are needed; an error
  // when the bytes are not the protocol (the connection is then unusable).
  Result<std::optional<Reply>> Next();
  // Bytes fed but not yet part of a returned reply.
  std::size_t Buffered() const;

 private:
  redisReader* reader_;
  std::size_t maxReplyBytes_;
};

}  // namespace lantora::platform::redis
