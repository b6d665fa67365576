// What the daemons that share one Redis tell each other, and what one daemon
// keeps there to survive a restart:
//
// - Bus: revocations (Shared Signals events, back-channel logouts) and
//   admissions (for one session per user) go into one stream that every
//   daemon reads from a position of its own, kept in Redis, so that a
//   restarted daemon goes on where it stopped. A revocation enters the
//   stream once: with its replay key, in one step.
// - SessionStore: this daemon's session registry, written as it changes.
// - RedisReplayCache: the replay cache, shared (set-if-absent).
//
// Everything stored is sealed with the cipher of the daemons' shared secret:
// what another program wrote is refused (and deleted), never trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/cipher.h"
#include "internal/platform/context/clock.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/redis/redis.h"
#include "internal/platform/sync/mutex.h"
#include "internal/replay/replay.h"
#include "internal/sessionregistry/registry.h"

namespace lantora::cluster {

using TimePoint = std::chrono::system_clock::time_point;
namespace redis = platform::redis;

// Notices a kept stream holds at most (approximately: Redis trims in whole
// blocks). A daemon away for longer misses the oldest.
inline constexpr size_t kStreamLength = 100000;
// Notices that could not be shared kept at most; more are dropped (logged).
inline constexpr size_t kMaxOutbox = 10000;
// Longest wait between two tries while Redis does not answer.
inline constexpr std::chrono::seconds kMaxRetry{30};

// Counts failed operations of the shared store by operation ("share",
// "read_stream", "sessions", "replay") and whether it answers; the metrics
// registry implements it.
class StoreMetrics {
 public:
  virtual ~StoreMetrics() = default;
  virtual void StorageError(std::string_view op) = 0;
  virtual void StorageReachable(bool reachable) = 0;
};

// One failure or success of the store after another: logs the first failure
// of a burst (at warning level, with what to check) and the return, counts
// every failure. Thread-safe.
class FaultLog {
 public:
  FaultLog(platform::log::Logger logger, std::shared_ptr<StoreMetrics> metrics, std::string address);
  void Failed(std::string_view op, const Error& err);
  void Succeeded();

 private:
  platform::log::Logger logger_;
  std::shared_ptr<StoreMetrics> metrics_;
  std::string address_;
  platform::sync::Mutex mu_;  // guards failing_; one log line per change
  bool failing_ LANTORA_GUARDED_BY(mu_) = false;
};

// A revocation or an admission, as the daemons share it.
struct Notice {
  enum class Kind { Revoke, Admit };
  Kind kind = Kind::Revoke;
  // Revoke: applied once; the replay scope and ID of the event (both empty:
  // no replay key) and until when the key is kept.
  std::string scope;
  std::string id;
  TimePoint keepUntil;
  // Revoke: "ssf" or "backchannel_logout"; the identity; when it was decided.
  std::string source;
  sessionregistry::Identity identity;
  std::optional<TimePoint> issuedAt;
  // Admit: the username given to OpenVPN, when, and the client ID there.
  std::string username;
  TimePoint admittedAt;
  uint64_t cid = 0;
  // The daemon (storage.node) that shared it.
  std::string node;

  bool operator==(const Notice&) const = default;
};

std::string EncodeNotice(const Notice& notice);
Result<Notice> DecodeNotice(std::string_view text);

struct Keys {
  std::string prefix = "lantora:";
  std::string node;

  std::string Stream() const { return prefix + "notices"; }
  std::string Position() const { return prefix + "notices:position:" + node; }
  std::string Replay(std::string_view scope, std::string_view id) const {
    return prefix + "replay:" + replay::Digest(scope, id);
  }
  std::string Sessions() const { return prefix + "sessions:" + node; }
};

struct BusOptions {
  Keys keys;
  std::shared_ptr<const crypto::Cipher> cipher;
  // How long one read waits for new notices; below the client's time-out.
  std::chrono::milliseconds block{1000};
  size_t maxOutbox = kMaxOutbox;
  const lantora::Clock* clock = &lantora::Clock::Real();
};

// Thread safety: Share from any thread; Run on one.
class Bus {
 public:
  // The notices of other daemons, one at a time, in stream order.
  using Apply = std::function<void(const Context& ctx, const Notice& notice)>;

  Bus(platform::log::Logger logger, redis::Client client, BusOptions options, std::shared_ptr<FaultLog> faults);

  // Puts the notice into the stream, unless its replay key is there already
  // (then false: another delivery shared it). When Redis does not take it,
  // the notice is kept, Run shares it once Redis answers again, and the
  // error is returned: the caller must not acknowledge the event.
  Result<bool> Share(const Context& ctx, const Notice& notice);
  // Reads the stream from this daemon's position (the stream's end the very
  // first time), hands on every notice of another daemon, stores the
  // position, and shares kept notices; until ctx ends.
  Status Run(const Context& ctx, const Apply& apply);
  // Keeps the notice for Run to share (without waiting for Redis).
  void ShareLater(const Notice& notice) { keep(notice); }
  // Notices kept for sharing.
  size_t Kept() const;
  // Waits until Run has found its position (or the time-out passed).
  bool WaitReading(std::chrono::nanoseconds timeout);
  // Waits until no notice is kept (or the time-out passed).
  bool WaitShared(std::chrono::nanoseconds timeout);

 private:
  Result<bool> shareNow(const Context& ctx, const Notice& notice);
  void keep(const Notice& notice);
  void shareKept(const Context& ctx);
  Result<std::string> startPosition(const Context& ctx);
  Status readOnce(const Context& ctx, std::string& position, const Apply& apply);

  platform::log::Logger logger_;
  redis::Client client_;
  BusOptions options_;
  std::shared_ptr<FaultLog> faults_;
  mutable platform::sync::Mutex mu_;  // guards kept_, serial_ and reading_
  platform::sync::CondVar keptCV_;    // a kept notice was shared; reading_ became true
  // By replay key, or a serial for notices without one.
  std::map<std::string, Notice> kept_ LANTORA_GUARDED_BY(mu_);
  uint64_t serial_ LANTORA_GUARDED_BY(mu_) = 0;
  bool reading_ LANTORA_GUARDED_BY(mu_) = false;
};

// The replay cache in Redis: one key per event with the server's expiry;
// CheckAndAdd is SET NX, so of two daemons exactly one finds an event new.
// While Redis does not answer, a cache in memory stands in (an event is then
// applied once per daemon: a revocation applied twice does no harm), so that
// the event is still applied here and kept for sharing.
class RedisReplayCache final : public replay::Cache {
 public:
  RedisReplayCache(redis::Client client, Keys keys, std::shared_ptr<FaultLog> faults, replay::NowFunc now = {});
  Result<bool> Seen(const Context& ctx, std::string_view scope, std::string_view id) override;
  Result<bool> CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id, TimePoint expires) override;

 private:
  redis::Client client_;
  Keys keys_;
  std::shared_ptr<FaultLog> faults_;
  replay::NowFunc now_;
  replay::MemoryCache fallback_;
};

// A saved entry and when it was last written (a client that OpenVPN lists
// as connected since after that is another one).
struct StoredSession {
  sessionregistry::Saved saved;
  TimePoint written;
};

struct SessionStoreOptions {
  Keys keys;
  std::shared_ptr<const crypto::Cipher> cipher;
  const lantora::Clock* clock = &lantora::Clock::Real();
  std::function<TimePoint()> now;  // the wall clock; system clock when empty
};

// Writes the registry's changes (it observes the registry) to one Redis hash
// of this daemon, in the background, coalesced per entry; what Redis does
// not take is written again once it answers. Thread-safe.
class SessionStore final : public sessionregistry::Observer {
 public:
  SessionStore(platform::log::Logger logger, redis::Client client, SessionStoreOptions options,
               std::shared_ptr<FaultLog> faults);

  // This daemon's saved entries; expired dormant ones and ones that do not
  // open or parse are deleted and left out.
  Result<std::vector<StoredSession>> Load(const Context& ctx);
  // Replaces what is stored by these entries (the registry's contents when
  // a run starts).
  void Rewrite(std::vector<sessionregistry::Saved> all);
  void Stored(const sessionregistry::Saved& saved, bool renewed) override;
  void Erased(const sessionregistry::Entry& entry) override;
  // Rewrite.
  void Reset(std::vector<sessionregistry::Saved> all) override { Rewrite(std::move(all)); }
  // Writes what changed until ctx ends, then once more (a short deadline).
  Status Run(const Context& ctx);
  // Waits until nothing is left to write, or the time-out passed (false).
  bool WaitWritten(std::chrono::nanoseconds timeout);

  static std::string Field(const sessionregistry::Entry& entry);

 private:
  struct Pending {
    std::optional<sessionregistry::Saved> saved;  // none: delete
    TimePoint written;
  };
  Status writeOnce(const Context& ctx);
  Result<StoredSession> openStored(const redis::Reply& value) const;

  platform::log::Logger logger_;
  redis::Client client_;
  SessionStoreOptions options_;
  std::shared_ptr<FaultLog> faults_;
  platform::sync::Mutex mu_;    // guards pending_, rewrite_ and writing_
  platform::sync::CondVar cv_;  // a change to write; a write ended
  std::map<std::string, Pending> pending_ LANTORA_GUARDED_BY(mu_);
  std::optional<std::vector<StoredSession>> rewrite_ LANTORA_GUARDED_BY(mu_);
  bool writing_ LANTORA_GUARDED_BY(mu_) = false;
};

// Saved entries in one text, with the time they were written (the section
// of the memory back-end's records file), and back.
std::string EncodeSessionSection(std::span<const sessionregistry::Saved> saved, TimePoint written);
Result<std::vector<StoredSession>> DecodeSessionSection(std::string_view text);

// A client in OpenVPN's list.
struct ListedClient {
  uint64_t cid = 0;
  int64_t connectedSince = 0;  // Unix seconds; 0 when not known
};

struct Reconciled {
  // Restored connected entries whose client is gone (or is another client
  // under the same ID).
  std::vector<sessionregistry::Entry> gone;
  // Listed clients no restored entry knows.
  std::vector<uint64_t> unknown;
};

// Compares the restored connected entries with OpenVPN's client list.
Reconciled Reconcile(std::span<const StoredSession> restored, std::span<const ListedClient> listed);

}  // namespace lantora::cluster
