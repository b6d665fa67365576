// Small secret strings kept in memory for a limited time (refresh-token
// records, one-time profile-selector tokens). Values are sealed with the
// authenticated cipher, expire a fixed time after they were written, and are
// invisible at once when expired; a collection task removes them later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/crypto/cipher.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::tokenstorage {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using NowFunc = std::function<Clock::time_point()>;

inline constexpr Duration kDefaultGCInterval = std::chrono::seconds(60);

// A missing or expired key; callers treat it as "nothing stored".
const Error& ErrNotExist();
const Error& ErrNilDataMap();
// A conditional write found the key deleted, expired or written again since
// it was read.
const Error& ErrChanged();

// A value and the version it was written under: every write gives its key a
// version never used before in the map, so a value deleted and written again
// is told apart from the one read.
struct Versioned {
  std::string Value;
  uint64_t Version = 0;
};

// The token-storage operations; InMemory is the only implementation. The
// context is accepted for other back-ends and not used in memory.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual Status Close() = 0;
  virtual Result<std::string> Consume(const Context& ctx, std::string_view key) = 0;
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Get, with the version of the value.
  virtual Result<Versioned> GetVersioned(const Context& ctx, std::string_view key) = 0;
  // Set, but only while key still holds `version`; ErrChanged otherwise.
  // Lets a writer that read a value and worked on it for a while (a silent
  // re-authentication) not bring back a value deleted meanwhile.
  virtual Status SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) = 0;
  // Set with a lifetime of its own instead of the store's.
  virtual Status SetFor(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) = 0;
};

struct item {  // NOLINT(readability-identifier-naming): the shared name
  Clock::time_point Expires;
  crypto::Bytes Data;  // nonce, ciphertext, tag
  uint64_t Version = 0;
};

// The items of the process. It outlives every store: each store built after a
// configuration reload adopts it with SetStorage, so stored tokens survive.
// It guards its own contents, so stores of two runs may briefly share it.
class DataMap {
 public:
  size_t Size() const;
  bool Contains(std::string_view key) const;

 private:
  friend class InMemory;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable platform::sync::SharedMutex mu_;
  std::unordered_map<std::string, item, Hash, std::equal_to<>> items_ LANTORA_GUARDED_BY(mu_);
  uint64_t lastVersion_ LANTORA_GUARDED_BY(mu_) = 0;
};

class InMemory final : public Storage {
 public:
  ~InMemory() override;
  InMemory(const InMemory&) = delete;
  InMemory& operator=(const InMemory&) = delete;

  // Adopts data as the item map; a null map fails with "data map cannot be
  // nil" and keeps the current one.
  Status SetStorage(std::shared_ptr<DataMap> data);
  // The current item map.
  std::shared_ptr<DataMap> Data() const;

  Status Close() override;
  Result<std::string> Consume(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<Versioned> GetVersioned(const Context& ctx, std::string_view key) override;
  Status SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) override;
  Status SetFor(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) override;

  // The number of collection passes completed so far, and a wait until at
  // least `passes` have completed or the time-out has passed (false then):
  // lets callers order themselves after a collection without sleeping.
  uint64_t CollectionPasses() const;
  bool WaitCollectionPasses(uint64_t passes, Duration timeout) const;

 private:
  friend Result<std::unique_ptr<InMemory>> NewInMemoryWithGC(std::string_view, Duration, Duration, NowFunc);
  InMemory(std::shared_ptr<crypto::Cipher> cipher, Duration expires, Duration gcInterval, NowFunc now);

  void startGC();
  void collectExpired();
  void deleteExpired(std::string_view key, Clock::time_point now);
  Result<std::string> open(const crypto::Bytes& sealed) const;
  Result<crypto::Bytes> seal(std::string_view value) const;
  // Stores sealed under key (when `only_version` is set, only over that
  // version of a live value).
  Status store(std::string_view key, crypto::Bytes sealed, Duration ttl, std::optional<uint64_t> only_version);

  mutable platform::sync::SharedMutex mu_;                 // the map guards its own contents
  std::shared_ptr<DataMap> data_ LANTORA_GUARDED_BY(mu_);  // replaced by SetStorage
  std::shared_ptr<crypto::Cipher> cipher_;
  std::pair<Context, CancelFunc> gcStop_;  // the collector's lifetime, ended once by Close
  platform::sync::Mutex closeMu_;          // one Close joins the collector
  std::jthread gc_ LANTORA_GUARDED_BY(closeMu_);
  Duration expires_;
  Duration gcInterval_;
  NowFunc now_;
  mutable platform::sync::Mutex passMu_;
  mutable platform::sync::CondVar passDone_;  // a collection pass completed
  uint64_t passes_ LANTORA_GUARDED_BY(passMu_) = 0;
};

// A store over a new empty map whose items live for `expires`; with a
// positive gcInterval a task removes expired items at that period.
// The clock is injectable for tests. Error: "create token cipher: %w".
Result<std::unique_ptr<InMemory>> NewInMemoryWithGC(std::string_view secret, Duration expires, Duration gcInterval,
                                                    NowFunc now = nullptr);
// NewInMemoryWithGC with a collection every 60 s.
Result<std::unique_ptr<InMemory>> NewInMemory(std::string_view secret, Duration expires);

}  // namespace lantora::tokenstorage
