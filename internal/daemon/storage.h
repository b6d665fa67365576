// The token storage of one run, from the storage.* settings: memory (with
// its records file when storage.memory.file is set) or Redis, which keeps
// the items of browser logins in memory still.
#pragma once

#include <memory>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/tokenstorage/file.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::daemon {

struct StorageState {
  // The process's item map (every run adopts it).
  std::shared_ptr<tokenstorage::DataMap> data;
  // What the records file keeps besides the records.
  std::vector<tokenstorage::FileSection> sections;
};

// The secret that seals stored values: oauth2.refresh.secret, or http.secret
// when there is none (a store that leaves the process never seals under an
// empty one).
std::string StorageSecret(const config::Config& cfg);

// Builds the store; on the first run (reloaded false) the records file is
// read into state.data. Errors: "create token cipher: ...", the Redis
// options, and a storage.node that a running daemon holds.
Result<std::shared_ptr<tokenstorage::Storage>> NewStorage(const Context& ctx, const platform::log::Logger& logger,
                                                          const config::Config& cfg, StorageState& state,
                                                          bool reloaded);

}  // namespace lantora::daemon
