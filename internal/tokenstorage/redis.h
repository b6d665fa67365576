// The token storage on Redis, shared by the daemons of several OpenVPN
// servers: values sealed as in memory, expiry by the server (PX), client-ID
// keys kept per node, consumption atomic across daemons, and a lease on the
// node name so that two running daemons never share one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/crypto/cipher.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/redis/redis.h"
#include "internal/platform/sync/mutex.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::tokenstorage {

// A value in Redis that lantora did not write (another program's, a
// truncated one, another type of key). It is deleted when found.
const Error& ErrBadData();
// storage.node is held by another running daemon on the same Redis.
const Error& ErrNodeInUse();

struct RedisOptions {
  platform::redis::Options client;
  // Seals the values (the memory back-end's secret).
  std::string secret;
  // Lifetime of a value written by Set.
  Duration expires = std::chrono::hours(8);
  std::string key_prefix = "lantora:";
  std::string node;
  // The node name's lease: renewed every third of it; a daemon that ended
  // without giving it back holds it at most this long.
  Duration lease = std::chrono::seconds(10);
  platform::log::Logger logger;
};

// Thread-safe: every operation may run on any thread at once.
class Redis final : public Storage {
 public:
  // Takes the node's lease (waiting up to one lease for a lease a daemon
  // left behind; ErrNodeInUse when it is renewed meanwhile) and starts
  // renewing it. A Redis that does not answer now is no error: the daemon
  // goes on without the store, takes the lease when Redis answers and logs
  // what it finds.
  static Result<std::unique_ptr<Redis>> New(const Context& ctx, RedisOptions options);

  ~Redis() override;
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  void SetMetrics(std::shared_ptr<Metrics> metrics) override;
  // Gives the lease back and stops renewing it.
  Status Close() override;
  Result<std::string> Consume(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<Versioned> GetVersioned(const Context& ctx, std::string_view key) override;
  Status SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) override;
  Status SetFor(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) override;

  // The Redis key of a storage key.
  std::string KeyFor(std::string_view key) const;
  // Whether Redis answered the last request.
  bool Reachable() const { return reachable_.load(); }
  // Whether this daemon holds its node's lease now.
  bool HoldsLease() const { return holdsLease_.load(); }

 private:
  Redis(RedisOptions options, platform::redis::Client client, std::shared_ptr<crypto::Cipher> cipher);

  Result<std::string> encode(std::string_view value, uint64_t& version) const;
  // The plaintext and version of a stored value; bad data is deleted (only
  // while it is still the value read).
  Result<Versioned> decode(const Context& ctx, const std::string& redisKey, const std::string& stored);
  Result<Versioned> fetch(const Context& ctx, std::string_view command, std::string_view op, std::string_view key);
  Status store(const Context& ctx, std::string_view key, std::string_view value, Duration ttl);
  // Takes or renews the lease: 1 held, 0 another daemon's, error unreachable.
  Result<bool> renewLease(const Context& ctx);
  void renewLoop(const Context& ctx);
  // Error bookkeeping: counts, marks Redis unreachable, logs once per burst.
  Error failed(std::string_view op, const Error& err);
  void answered();

  RedisOptions options_;
  platform::redis::Client client_;
  std::shared_ptr<crypto::Cipher> cipher_;
  std::string leaseKey_;
  std::string instance_;  // this daemon's mark in the lease
  std::atomic<bool> reachable_{true};
  std::atomic<bool> holdsLease_{false};
  std::atomic<bool> leaseConflictLogged_{false};
  platform::sync::Mutex metricsMu_;  // guards metrics_
  std::shared_ptr<Metrics> metrics_ LANTORA_GUARDED_BY(metricsMu_);
  // A burst of failures: logged when it starts and when Redis answers again.
  platform::sync::Mutex burstMu_;  // guards inBurst_ and burstFailures_
  bool inBurst_ LANTORA_GUARDED_BY(burstMu_) = false;
  std::atomic<bool> burst_{false};  // inBurst_, for the lock-free check
  uint64_t burstFailures_ LANTORA_GUARDED_BY(burstMu_) = 0;
  std::pair<Context, CancelFunc> stop_;
  std::jthread renewer_;
  platform::sync::Mutex closeMu_;  // guards closed_; one Close stops the renewer
  bool closed_ LANTORA_GUARDED_BY(closeMu_) = false;
};

}  // namespace lantora::tokenstorage
