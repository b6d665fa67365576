// One replay cache for every kind of signed event the daemon applies once
// (Shared Signals events, back-channel logout tokens): each event ID is kept,
// within a scope, until the event could not pass its age check any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sync/mutex.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::replay {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// The most IDs one storage cache holds at a time.
inline constexpr size_t kDefaultMaxEntries = 100000;

// Thread-safe.
class Cache {
 public:
  virtual ~Cache() = default;
  // Whether (scope, id) is kept.
  virtual Result<bool> Seen(const Context& ctx, std::string_view scope, std::string_view id) = 0;
  // Whether (scope, id) was kept already; when not, it is kept until
  // expires. One step, so that of two deliveries of one event at once (on
  // one daemon or on two sharing a store) exactly one finds it new.
  virtual Result<bool> CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id,
                                   TimePoint expires) = 0;
};

// SHA-256 in hex of scope and id: neither the length nor the bytes of a key
// come from the sender, and no two pairs share one.
std::string Digest(std::string_view scope, std::string_view id);

// In memory, for one process: a hash set with a queue in expiry order, so
// that neither a lookup nor an addition looks at more than the entries that
// expired.
class MemoryCache final : public Cache {
 public:
  explicit MemoryCache(NowFunc now = {});
  Result<bool> Seen(const Context& ctx, std::string_view scope, std::string_view id) override;
  Result<bool> CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id, TimePoint expires) override;
  size_t Len() const;

 private:
  using Queued = std::pair<TimePoint, std::string>;
  NowFunc now_;
  mutable platform::sync::Mutex mu_;  // guards expires_ and queue_
  std::unordered_map<std::string, TimePoint> expires_ LANTORA_GUARDED_BY(mu_);
  // Earliest expiry on top; an entry added again later is skipped when its
  // old slot comes up.
  std::priority_queue<Queued, std::vector<Queued>, std::greater<>> queue_ LANTORA_GUARDED_BY(mu_);
};

// In the token storage, so that it holds across configuration reloads. One
// key per ID whose value is its expiry; the entries this cache wrote are
// indexed by expiry and deleted once expired. Full (maxEntries live
// entries), it refuses new IDs rather than forget old ones.
class StorageCache final : public Cache {
 public:
  explicit StorageCache(std::shared_ptr<tokenstorage::Storage> storage, size_t maxEntries = kDefaultMaxEntries,
                        NowFunc now = {});
  Result<bool> Seen(const Context& ctx, std::string_view scope, std::string_view id) override;
  Result<bool> CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id, TimePoint expires) override;
  // Live entries written by this cache.
  size_t Len() const;

  // The storage key of (scope, id).
  static std::string Key(std::string_view scope, std::string_view id);

 private:
  // Under mu_, so that a check and the addition after it are one step.
  Result<bool> seenLocked(const Context& ctx, const std::string& key, TimePoint now) LANTORA_REQUIRES(mu_);
  void pruneLocked(const Context& ctx, TimePoint now) LANTORA_REQUIRES(mu_);

  std::shared_ptr<tokenstorage::Storage> storage_;
  size_t maxEntries_;
  NowFunc now_;
  mutable platform::sync::Mutex mu_;  // guards byExpiry_; orders each check with its addition
  std::multimap<TimePoint, std::string> byExpiry_ LANTORA_GUARDED_BY(mu_);
};

}  // namespace lantora::replay
