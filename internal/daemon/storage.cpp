/*
 * Makes the token storage of a run from the configuration. An in-memory store over the caller's
 * StorageState is built first in every case: alone, or with a records file attached, it is the
 * whole storage, and with Redis it becomes one half of a Split. Because the records lie in the
 * caller's state, a later run given the same state goes on with them. One secret serves the memory
 * store, the records file and Redis.
 */
#include "internal/daemon/storage.h"

#include <sys/stat.h>

#include "internal/platform/text/quote.h"

#include "internal/oauth2/profile_selector.h"
#include "internal/tokenstorage/redis.h"

namespace lantora::daemon {

namespace {

constexpr auto kGCInterval = std::chrono::seconds(60);

Result<std::shared_ptr<tokenstorage::InMemory>> memoryStore(const config::Config& cfg, const std::string& secret,
                                                            StorageState& state) {
  auto created = tokenstorage::NewInMemoryWithGC(secret, cfg.OAuth2.Refresh.Expires, kGCInterval);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<tokenstorage::InMemory> store = std::move(*created);
  // The store gets the caller's data here, before NewStorage loads the records file into that same
  // data.
  if (auto st = store->SetStorage(state.data); !st) return std::unexpected(st.error());
  return store;
}

}  // namespace

// The refresh secret goes first; the HTTP secret stands in only when it is empty.
std::string StorageSecret(const config::Config& cfg) {
  const auto& refresh = cfg.OAuth2.Refresh.Secret;
  return refresh.IsEmpty() ? cfg.HTTP.Secret.Value() : refresh.Value();
}

Result<std::shared_ptr<tokenstorage::Storage>> NewStorage(const Context& ctx, const platform::log::Logger& logger,
                                                          const config::Config& cfg, StorageState& state,
                                                          bool reloaded) {
  const config::Storage& s = cfg.Storage;
  const std::string secret = StorageSecret(cfg);
  auto memory = memoryStore(cfg, secret, state);
  if (!memory) return std::unexpected(memory.error());

  // Every value other than "redis" takes the in-memory path.
  if (s.Backend != "redis") {
    if (!s.Memory.File.empty()) {
      const size_t slash = s.Memory.File.rfind('/');
      // "records.db" gives ".", "/records.db" gives "/" and "/var/lib/records.db" gives
      // "/var/lib". The root has its own case because cutting at position 0 would leave an empty
      // path.
      const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : s.Memory.File.substr(0, slash);
      struct stat st {};
      // A missing directory is only logged and the start goes on, with the records held in memory.
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logger.Error(
            fmt::format("storage.memory.file: the directory {} does not exist; the records will not survive "
                        "a restart",
                        platform::text::Quote(dir)));
      }
      auto file =
          tokenstorage::RecordFile::New({.path = s.Memory.File,
                                         .secret = secret,
                                         .interval = s.Memory.Interval,
                                         .sections = state.sections,
                                         .logger = logger.With({platform::log::String("component", "storage")})});
      if (!file) return std::unexpected(file.error());
      // After a reload state.data already holds the current records, so the file is read on the
      // first run only, and before it is attached to the store.
      if (!reloaded) (*file)->Load(*state.data);
      (*memory)->AttachFile(std::move(*file));
    }
    return std::shared_ptr<tokenstorage::Storage>(*memory);
  }

  tokenstorage::RedisOptions options;
  options.client.url = s.Redis.URL;
  options.client.password = s.Redis.Password.Value();
  options.client.ca_file = s.Redis.CA;
  options.client.sentinel_master = s.Redis.Sentinel.Master;
  options.client.sentinel_addrs = s.Redis.Sentinel.Addrs;
  options.client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.Redis.Timeout);
  options.secret = secret;
  options.expires = cfg.OAuth2.Refresh.Expires;
  options.key_prefix = s.Redis.KeyPrefix;
  options.node = s.NodeName();
  options.logger = logger.With({platform::log::String("component", "storage")});
  auto shared = tokenstorage::Redis::New(ctx, std::move(options));
  // The memory store is already running its clean-up, so it is closed before giving up. The result
  // of Close is dropped because the Redis error is the one the caller needs.
  if (!shared) {
    (void)(*memory)->Close();
    return std::unexpected(shared.error());
  }
  // The log gets the display form of the URL, or just the master's name when Sentinel is used.
  const std::string where = s.Redis.Sentinel.Master.empty() ? config::RedisURLForDisplay(s.Redis.URL)
                                                            : "sentinel master " + s.Redis.Sentinel.Master;
  logger.Info("token storage on Redis", platform::log::String("redis", where),
              platform::log::String("node", s.NodeName()));
  // The items of a browser login come back to this daemon only: kept here,
  // so that logins work while Redis is away.
  return std::shared_ptr<tokenstorage::Storage>(std::make_shared<tokenstorage::Split>(
      std::move(*memory), std::shared_ptr<tokenstorage::Storage>(std::move(*shared)), &oauth2::IsLoginFlowKey));
}

}  // namespace lantora::daemon
