// Small secret strings kept in memory for a limited time (refresh-token
// records, one-time profile-selector tokens). Values are sealed with the
// authenticated cipher, expire a fixed time after they were written, and are
// invisible at once when expired; a collection task removes them later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/crypto/cipher.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"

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

// What a store records when metrics are on (the daemon's registry behind
// it). op names the operation: "get", "set", "consume", "delete", "lease",
// "save", "load".
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void StorageError(std::string_view op) = 0;
  // Whether the store answered its last request.
  virtual void StorageReachable(bool reachable) = 0;
};

// Keys that mean something on one OpenVPN server only: an OpenVPN client ID
// (decimal digits alone). A store shared by several servers keeps them apart
// per server; every other key (an OpenVPN session ID, a replay mark) is shared.
bool IsClientIDKey(std::string_view key);

// The token-storage operations: InMemory here in the process, Redis shared by
// several daemons. The context bounds the operation where it leaves the
// process and is not used in memory.
class Storage {
 public:
  virtual ~Storage() = default;
  // Where the store records its errors and reachability; none by default.
  virtual void SetMetrics(std::shared_ptr<Metrics> metrics) { (void)metrics; }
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
class RecordFile;

class DataMap {
 public:
  size_t Size() const;
  bool Contains(std::string_view key) const;

  // One item as it is kept outside the process: its expiry as wall-clock
  // time, its sealed bytes.
  struct Saved {
    std::string Key;
    std::chrono::system_clock::time_point Expires;
    crypto::Bytes Data;
  };
  // The items not yet expired at `now` (the steady and the wall clock of one
  // moment).
  std::vector<Saved> Save(Clock::time_point now, std::chrono::system_clock::time_point wallNow) const;
  // Adds items saved earlier, those not yet expired at `now`, each with a new
  // version; an item already in the map is kept. Returns how many were added.
  size_t Restore(std::vector<Saved> items, Clock::time_point now, std::chrono::system_clock::time_point wallNow);

 private:
  friend class InMemory;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, item, Hash, std::equal_to<>> items_;
  uint64_t lastVersion_ = 0;  // guarded by mu_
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

  // Memory is always reachable.
  void SetMetrics(std::shared_ptr<Metrics> metrics) override;
  // Keeps the records in file as well: the file writes at its interval and
  // once more when the store closes.
  void AttachFile(std::shared_ptr<RecordFile> file);
  // Ends the collection task (and writes the file).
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

  mutable std::shared_mutex mu_;  // guards the reference data_; the map guards its contents
  std::shared_ptr<DataMap> data_;
  std::shared_ptr<crypto::Cipher> cipher_;
  std::pair<Context, CancelFunc> gcStop_;  // the collector's lifetime, ended once by Close
  std::jthread gc_;
  std::mutex closeMu_;
  std::shared_ptr<RecordFile> file_;  // guarded by closeMu_
  Duration expires_;
  Duration gcInterval_;
  NowFunc now_;
  mutable std::mutex passMu_;
  mutable std::condition_variable passDone_;
  uint64_t passes_ = 0;
};

// Two stores behind one: the keys for which isLocal holds go to local, the
// others to shared. The daemon keeps the items of a browser login (which
// the browser brings back to the daemon that made them) in memory, so that
// logins work while a shared store is away.
class Split final : public Storage {
 public:
  Split(std::shared_ptr<Storage> local, std::shared_ptr<Storage> shared, std::function<bool(std::string_view)> isLocal)
      : local_(std::move(local)), shared_(std::move(shared)), isLocal_(std::move(isLocal)) {}

  void SetMetrics(std::shared_ptr<Metrics> metrics) override {
    local_->SetMetrics(metrics);
    shared_->SetMetrics(std::move(metrics));
  }
  // Closes both.
  Status Close() override;
  Result<std::string> Consume(const Context& ctx, std::string_view key) override { return of(key).Consume(ctx, key); }
  Status Delete(const Context& ctx, std::string_view key) override { return of(key).Delete(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return of(key).Get(ctx, key); }
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return of(key).Set(ctx, key, value);
  }
  Result<Versioned> GetVersioned(const Context& ctx, std::string_view key) override {
    return of(key).GetVersioned(ctx, key);
  }
  Status SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) override {
    return of(key).SetIfVersion(ctx, key, value, version);
  }
  Status SetFor(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) override {
    return of(key).SetFor(ctx, key, value, ttl);
  }

  const std::shared_ptr<Storage>& Local() const { return local_; }
  const std::shared_ptr<Storage>& Shared() const { return shared_; }

 private:
  Storage& of(std::string_view key) const { return isLocal_(key) ? *local_ : *shared_; }
  std::shared_ptr<Storage> local_;
  std::shared_ptr<Storage> shared_;
  std::function<bool(std::string_view)> isLocal_;
};

// A store over a new empty map whose items live for `expires`; with a
// positive gcInterval a task removes expired items at that period.
// The clock is injectable for tests. Error: "create token cipher: %w".
Result<std::unique_ptr<InMemory>> NewInMemoryWithGC(std::string_view secret, Duration expires, Duration gcInterval,
                                                    NowFunc now = nullptr);
// NewInMemoryWithGC with a collection every 60 s.
Result<std::unique_ptr<InMemory>> NewInMemory(std::string_view secret, Duration expires);

}  // namespace lantora::tokenstorage
