/*
 * Remembers event IDs until they expire and tells whether an ID was met before, either in process
 * memory or in a token storage. Both caches turn scope and ID into one key, drop what has expired,
 * look the key up and add it only if it is new, all under one lock. A true result means already
 * seen, false means new, and an error means neither could be established. Expired entries are
 * pruned only by CheckAndAdd, so Seen must compare times itself.
 */
#include "internal/replay/replay.h"

#include <openssl/evp.h>

#include <charconv>

#include <fmt/format.h>

namespace lantora::replay {

std::string Digest(std::string_view scope, std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The scope's length goes first, so that no two pairs hash alike.
  const std::string head = fmt::format("{}:", scope.size());
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, head.data(), head.size());
  EVP_DigestUpdate(md, scope.data(), scope.size());
  EVP_DigestUpdate(md, id.data(), id.size());
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

namespace {

// The length prefix marks where the scope ends: ("iss", "a") gives "3:issa" and ("is", "sa") gives
// "2:issa". The ID is kept in full here, unlike in Digest.
std::string memoryKey(std::string_view scope, std::string_view id) {
  return fmt::format("{}:{}{}", scope.size(), scope, id);
}

}  // namespace

MemoryCache::MemoryCache(NowFunc now)
    : now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

Result<bool> MemoryCache::Seen(const Context&, std::string_view scope, std::string_view id) {
  const TimePoint now = now_();
  platform::sync::MutexLock lock(mu_);
  auto it = expires_.find(memoryKey(scope, id));
  return it != expires_.end() && now < it->second;
}

Result<bool> MemoryCache::CheckAndAdd(const Context&, std::string_view scope, std::string_view id, TimePoint expires) {
  const TimePoint now = now_();
  platform::sync::MutexLock lock(mu_);
  // The queue has the earliest expiry on top, so the loop can stop at the first slot still in the
  // future. An entry ends at its expiry time, not after it.
  while (!queue_.empty() && queue_.top().first <= now) {
    auto it = expires_.find(queue_.top().second);
    // Only the entry this queue slot stands for: a later addition may have moved it.
    if (it != expires_.end() && it->second == queue_.top().first) expires_.erase(it);
    queue_.pop();
  }
  std::string key = memoryKey(scope, id);
  auto it = expires_.find(key);
  if (it != expires_.end() && now < it->second) return true;
  // An event already past its time is reported as new but not stored.
  if (now >= expires) return false;
  // The map copies the key and the queue then takes it by move; in the other order the map would
  // get a moved-from string.
  expires_.insert_or_assign(key, expires);
  queue_.emplace(expires, std::move(key));
  return false;
}

size_t MemoryCache::Len() const {
  platform::sync::MutexLock lock(mu_);
  return expires_.size();
}

StorageCache::StorageCache(std::shared_ptr<tokenstorage::Storage> storage, size_t maxEntries, NowFunc now)
    : storage_(std::move(storage)),
      maxEntries_(maxEntries),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

std::string StorageCache::Key(std::string_view scope, std::string_view id) { return "replay:" + Digest(scope, id); }

void StorageCache::pruneLocked(const Context& ctx, TimePoint now) {
  // The index covers only what this object wrote, so entries written through another cache on the
  // same storage are not deleted here.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    // A failed delete leaves an entry whose value tells it has expired; the
    // storage's own expiry removes it later.
    (void)storage_->Delete(ctx, byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

Result<bool> StorageCache::seenLocked(const Context& ctx, const std::string& key, TimePoint now) {
  auto stored = storage_->Get(ctx, key);
  if (!stored) {
    // Only a missing key means new. Any other read error goes up to the caller, so a storage
    // failure is never taken for an unseen event.
    if (Is(stored.error(), tokenstorage::ErrNotExist())) return false;
    return Fail("read replay cache: {}", stored.error());
  }
  int64_t until = 0;
  const auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), until);
  // An entry that does not read as a time counts as seen.
  if (ec != std::errc() || end != stored->data() + stored->size()) return true;
  return now < TimePoint(std::chrono::seconds(until));
}

Result<bool> StorageCache::Seen(const Context& ctx, std::string_view scope, std::string_view id) {
  platform::sync::MutexLock lock(mu_);
  return seenLocked(ctx, Key(scope, id), now_());
}

Result<bool> StorageCache::CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id,
                                       TimePoint expires) {
  const std::string key = Key(scope, id);
  const TimePoint now = now_();
  platform::sync::MutexLock lock(mu_);
  pruneLocked(ctx, now);
  auto seen = seenLocked(ctx, key, now);
  // Passes on both a read error and a hit, so nothing is written in either case.
  if (!seen || *seen) return seen;
  // Stands before the size check, so an event that needs no room is not refused by a full cache.
  if (expires <= now) return false;
  if (byExpiry_.size() >= maxEntries_) return Fail("replay cache is full ({} entries)", maxEntries_);
  // Whole seconds, rounded up: the entry never ends before the event does.
  const auto until = std::chrono::ceil<std::chrono::seconds>(expires.time_since_epoch()).count();
  auto ttl = std::chrono::duration_cast<tokenstorage::Duration>(expires - now);
  if (auto st = storage_->SetFor(ctx, key, std::to_string(until), ttl); !st) {
    return Fail("write replay cache: {}", st.error());
  }
  // Indexed only after the write succeeded, so a failed write takes up none of maxEntries_.
  byExpiry_.emplace(expires, key);
  return false;
}

// Counts entries that have expired since the last CheckAndAdd too, because nothing else prunes the
// index.
size_t StorageCache::Len() const {
  platform::sync::MutexLock lock(mu_);
  return byExpiry_.size();
}

}  // namespace lantora::replay
