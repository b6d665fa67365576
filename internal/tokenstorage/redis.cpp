/*
 * Keeps sealed, versioned values in Redis under a key prefix and holds a lease on the node name
 * for as long as the store is open. Writes go through encode and reads through decode, which
 * deletes what it cannot open; conditional steps run as Lua scripts, so Redis does the comparison
 * and the change as one step. Requests report their outcome to failed or answered, which share the
 * reachability flag and the burst state and so log an outage once at its start and once at its
 * end. New takes the lease before it starts the renewing thread, and Close stops that thread
 * before it gives the lease back.
 */
#include "internal/tokenstorage/redis.h"

#include <openssl/rand.h>

#include <cstring>

#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"

namespace lantora::tokenstorage {

namespace redis = platform::redis;
namespace log = platform::log;
using platform::text::Quote;

// The error is built on the first call, which the language makes thread-safe, and each later call
// returns the same object.
const Error& ErrBadData() {
  static const Error e = Error::New("the stored value is not one lantora wrote; it was deleted");
  return e;
}

const Error& ErrNodeInUse() {
  static const Error e = Error::New("node name in use");
  return e;
}

namespace {

// A stored value: a mark, the version (8 bytes, big-endian) and the sealed
// value as the memory back-end seals it.
constexpr std::string_view kMark = "L1";
// 2 + 8 = 10 bytes. The script below cuts the same 10 bytes with string.sub(v, 1, 10), so a change
// of the mark or of the version's width has to change the script too.
constexpr size_t kHeader = kMark.size() + 8;

// Writes the value only while the key holds the version read.
constexpr std::string_view kSetIfVersion = R"(
local v = redis.call('GET', KEYS[1])
if not v or string.sub(v, 1, 10) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
return 1)";

// Deletes the key only while it holds the value given.
constexpr std::string_view kDeleteIfEqual = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

// Renews this daemon's lease, or takes it when nobody holds it: 1; another
// daemon's lease: 0.
constexpr std::string_view kLease = R"(
local v = redis.call('GET', KEYS[1])
if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end
if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end
return 0)";

// Rounds up and never gives less than 1, because Redis refuses an expiry of 0: 1.2 ms becomes "2",
// and zero or a negative duration becomes "1".
std::string milliseconds(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::to_string(ms < 1 ? 1 : ms);
}

// Never returns 0: a zero from either source sends the loop round again. Versions are drawn at
// random, not counted up, so they can be compared for equality but say nothing about which write
// is newer.
uint64_t newVersion() {
  uint64_t v = 0;
  while (v == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      // No randomness: a version from the clock still tells writes apart.
      v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }
  return v;
}

// The first 10 bytes of a stored value, highest byte first. Version 258 (0x0102) gives "L1", six
// zero bytes, then 01 and 02. SetIfVersion sends the same text for the script to compare, so both
// sides must build it here.
std::string versionText(uint64_t version) {
  std::string out(kMark);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((version >> shift) & 0xff);
  return out;
}

// True only for an error reply from the server with this code; a timeout or a lost connection
// carries no ServerError and gives false.
bool hasCode(const Error& err, std::string_view code) {
  auto server = As<redis::ServerError>(err);
  return server && server->code == code;
}

// What to check, for the log line of a failure.
std::string hintFor(const Error& err, const RedisOptions& o) {
  // The two transport errors are tested before the reply codes, since with them there is no reply
  // to look at.
  if (Is(err, redis::ErrTimeout())) {
    return fmt::format(
        "Redis did not answer within storage.redis.timeout ({}): check its load, its latency and the "
        "network",
        platform::text::FormatDuration(o.client.timeout));
  }
  if (Is(err, redis::ErrConnection())) {
    return "check that Redis runs and is reachable from here at storage.redis.url (or that "
           "storage.redis.sentinel.addrs "
           "name running sentinels), and its TLS settings";
  }
  if (hasCode(err, "OOM")) {
    return "Redis is full (maxmemory): raise maxmemory, or use an eviction policy such as volatile-lru for the "
           "keys with an expiry";
  }
  if (hasCode(err, "NOAUTH") || hasCode(err, "WRONGPASS")) {
    return "check storage.redis.password and the user in storage.redis.url";
  }
  if (hasCode(err, "NOPERM")) {
    return fmt::format(
        "the Redis user may not do this: allow it GET, SET, GETDEL, DEL, PEXPIRE and EVAL on the keys "
        "~{}*",
        o.key_prefix);
  }
  if (hasCode(err, "READONLY")) return "this Redis is a replica: name the master, or use Sentinel";
  return "check the Redis server's log";
}

}  // namespace

// With prefix "lantora:" and node "a" the lease key is "lantora:node:a:lease". The instance mark
// is a new number in 16 hex digits for each store, so a restarted daemon does not match the lease
// of its former self and has to wait until that is deleted or lapses.
Redis::Redis(RedisOptions options, redis::Client client, std::shared_ptr<crypto::Cipher> cipher)
    : options_(std::move(options)),
      client_(std::move(client)),
      cipher_(std::move(cipher)),
      stop_(WithCancel(Context::Background())) {
  leaseKey_ = options_.key_prefix + "node:" + options_.node + ":lease";
  uint64_t id = newVersion();
  instance_ = fmt::format("{:016x}", id);
}

Redis::~Redis() { (void)Close(); }

Result<std::unique_ptr<Redis>> Redis::New(const Context& ctx, RedisOptions options) {
  // The node name is part of the lease key and of the client-ID record keys; daemons with an empty
  // one would all meet on the same keys.
  if (options.node.empty()) return Fail("token storage: no node name");
  auto cipher = crypto::Cipher::New(options.secret);
  if (!cipher) return Fail("create token cipher: {}", cipher.error());
  // Cleared as soon as the cipher exists, so that the options kept in the store for its lifetime
  // no longer carry the secret. The password goes the same way once the client is built.
  options.secret.clear();
  auto client = redis::Client::New(options.client);
  if (!client) return Fail("token storage: {}", client.error());
  options.client.password.clear();
  std::unique_ptr<Redis> store(new Redis(std::move(options), std::move(*client), std::move(*cipher)));

  // A lease left by a daemon that ended without giving it back lapses
  // within one lease; one that is renewed meanwhile is a running daemon's.
  const auto giveUp = Context::Clock::now() + store->options_.lease + std::chrono::milliseconds(500);
  bool waited = false;
  for (;;) {
    // One call covers both taking a free lease and renewing an own one. The result has three
    // outcomes: an error, true for held, and false for a lease with another daemon's mark.
    auto held = store->renewLease(ctx);
    if (!held) {
      // Refused logins are settings to fix, not an outage to ride out.
      for (std::string_view code : {"WRONGPASS", "NOAUTH", "NOPERM"}) {
        if (hasCode(held.error(), code)) return Fail("{}; {}", held.error(), hintFor(held.error(), store->options_));
      }
      // Without Redis the daemon runs on; the renewer takes the lease later.
      store->options_.logger.Warn(
          "token storage: Redis does not answer at start; lantora runs without it until it "
          "does (browser logins work, silent re-authentication falls back to the browser)",
          log::Err(held.error()));
      // Leaves the loop without the lease; holdsLease_ is still false, and the thread started
      // below tries again at each period.
      break;
    }
    if (*held) {
      if (waited) {
        store->options_.logger.Info(
            fmt::format("took over storage.node {} from a lantora that ended without giving "
                        "it back",
                        Quote(store->options_.node)));
      }
      break;
    }
    if (!waited) {
      store->options_.logger.Info(fmt::format(
          "storage.node {} is held on Redis; waiting up to {} for a lease left by a lantora that did not stop cleanly",
          Quote(store->options_.node), platform::text::FormatDuration(store->options_.lease)));
      waited = true;
    }
    // With the default lease of 10 s the limit is 10.5 s after the start, tried every 250 ms. An
    // abandoned lease has lapsed by then, so one that is still there was renewed, or taken by
    // another daemon, in the meantime.
    if (Context::Clock::now() >= giveUp) {
      return Fail(
          "{}: storage.node {} is held by another running lantora on the Redis at {} (its lease was renewed "
          "while this one waited {}); give each lantora that shares a Redis its own storage.node",
          ErrNodeInUse(), Quote(store->options_.node), store->client_.Address(),
          platform::text::FormatDuration(store->options_.lease));
    }
    // SleepFor gives false when ctx ends during the wait, so a cancelled start does not sit out
    // the whole lease.
    if (!SleepFor(ctx, std::chrono::milliseconds(250))) return Fail("token storage: {}", *ctx.Err());
  }
  // Started last, so that New and the thread never renew at the same time. The raw pointer stays
  // valid when the unique_ptr is returned, since the object itself does not move, and Close joins
  // the thread before the members are destroyed.
  store->renewer_ = std::jthread([s = store.get(), stop = store->stop_.first] { s->renewLoop(stop); });
  return store;
}

void Redis::SetMetrics(std::shared_ptr<Metrics> metrics) {
  platform::sync::MutexLock lock(metricsMu_);
  metrics_ = std::move(metrics);
  // The current state is passed on at once: New has already talked to Redis, and an outage found
  // then would otherwise not show in metrics attached later.
  if (metrics_) metrics_->StorageReachable(reachable_.load());
}

// Client-ID keys get the node name, because two servers can give out the same ID; other keys are
// shared by all nodes. For node "a" and the default prefix, key K becomes
// "lantora:node:a:record:K" in the first case and "lantora:record:K" in the second.
std::string Redis::KeyFor(std::string_view key) const {
  if (IsClientIDKey(key)) return fmt::format("{}node:{}:record:{}", options_.key_prefix, options_.node, key);
  return fmt::format("{}record:{}", options_.key_prefix, key);
}

// Every failure is counted, but only the one that opens a burst is logged. The caller gets the
// error back with the storage prefix and must return it or drop it on purpose. The two mutexes are
// taken one after the other, never nested, and the log line is written with neither held.
Error Redis::failed(std::string_view op, const Error& err) {
  // An error reply is an answer: Redis is reachable, but the operation failed.
  const bool unreachable = Is(err, redis::ErrConnection()) || Is(err, redis::ErrTimeout());
  if (unreachable) reachable_.store(false);
  {
    platform::sync::MutexLock lock(metricsMu_);
    if (metrics_) {
      metrics_->StorageError(op);
      if (unreachable) metrics_->StorageReachable(false);
    }
  }
  bool first = false;
  {
    // Testing and setting inBurst_ under one lock means that of several threads failing at once,
    // exactly one sees first as true. burst_ changes inside the same lock so that it follows
    // inBurst_.
    platform::sync::MutexLock lock(burstMu_);
    first = !inBurst_;
    inBurst_ = true;
    burst_.store(true, std::memory_order_release);
    ++burstFailures_;
  }
  if (first) {
    options_.logger.Warn(fmt::format("token storage: Redis failed ({}); further failures are not logged until it "
                                     "answers again",
                                     op),
                         log::Err(err), log::String("address", client_.Address()),
                         log::String("hint", hintFor(err, options_)));
  }
  return Errorf("token storage: {}", err);
}

// The counterpart of failed, called after each request that got a usable reply. It runs on every
// successful operation, hence the check on two atomics before any lock. After five failures it
// writes one line with failures=5 and sets the count back to 0.
void Redis::answered() {
  // The common case, without a lock: reachable and no burst to end.
  if (!burst_.load(std::memory_order_acquire) && reachable_.load(std::memory_order_relaxed)) return;
  // exchange lets only the thread that turns the flag from false to true report the recovery to
  // the metrics.
  if (!reachable_.exchange(true)) {
    platform::sync::MutexLock lock(metricsMu_);
    if (metrics_) metrics_->StorageReachable(true);
  }
  uint64_t failures = 0;
  {
    platform::sync::MutexLock lock(burstMu_);
    // Another thread may have ended the burst between the check at the top and this lock; without
    // the second look the recovery would be logged twice.
    if (!inBurst_) return;
    inBurst_ = false;
    burst_.store(false, std::memory_order_release);
    failures = std::exchange(burstFailures_, 0);
  }
  options_.logger.Info("token storage: Redis answers again", log::String("address", client_.Address()),
                       log::Uint("failures", failures));
}

// Builds mark, version and sealed bytes in that order. Every call draws a new version, even for an
// unchanged value, so a rewrite also defeats a SetIfVersion based on the earlier read. version is
// set only when sealing worked.
Result<std::string> Redis::encode(std::string_view value, uint64_t& version) const {
  auto sealed = cipher_->EncryptBytes(crypto::ByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  if (!sealed) return Fail("encrypt error: {}", sealed.error());
  version = newVersion();
  std::string out = versionText(version);
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

Result<Versioned> Redis::decode(const Context& ctx, const std::string& redisKey, const std::string& stored) {
  // Ends decode with err after removing the value. A failure of the removal is only counted and
  // logged, so the caller still learns why the value was refused.
  auto refuse = [&](Error err) -> Result<Versioned> {
    // Deleted only while it is still this value: a new write meanwhile stays.
    std::string_view del[] = {"EVAL", kDeleteIfEqual, "1", redisKey, stored};
    if (auto r = client_.Do(ctx, del); !r) (void)failed("delete", r.error());  // logged and counted
    return std::unexpected(std::move(err));
  };
  // The length test also protects the subtraction of kHeader below, which would wrap round to a
  // huge size for a value shorter than 10 bytes.
  if (stored.size() < kHeader + crypto::kOverhead || !std::string_view(stored).starts_with(kMark)) {
    return refuse(ErrBadData());
  }
  uint64_t version = 0;
  // Reads the eight bytes back highest first: ending in 01 02 they give 258. The cast to uint8_t
  // matters where char is signed, since a byte such as ff would otherwise be widened to all ones
  // and overwrite the bits already read.
  for (size_t i = kMark.size(); i < kHeader; ++i) version = (version << 8) | static_cast<uint8_t>(stored[i]);
  auto plain = cipher_->DecryptBytes(
      crypto::ByteView(reinterpret_cast<const uint8_t*>(stored.data()) + kHeader, stored.size() - kHeader));
  if (!plain) return refuse(Errorf("decrypt error: {}", plain.error()));
  Versioned out{std::string(plain->begin(), plain->end()), version};
  // The plaintext has been copied into out, so the buffer it was decrypted into is wiped before it
  // is freed.
  crypto::Wipe(*plain);
  return out;
}

// Writes without looking at what is there: the last writer wins, and the lifetime starts anew.
Status Redis::store(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) {
  uint64_t version = 0;
  auto encoded = encode(value, version);
  if (!encoded) return Fail(encoded.error());
  const std::string k = KeyFor(key), px = milliseconds(ttl);
  // The command holds views, not copies, so k, px and encoded must be named variables that live
  // until Do returns.
  std::string_view cmd[] = {"SET", k, *encoded, "PX", px};
  auto r = client_.Do(ctx, cmd);
  if (!r) return std::unexpected(failed("set", r.error()));
  answered();
  return {};
}

Status Redis::Set(const Context& ctx, std::string_view key, std::string_view value) {
  return store(ctx, key, value, options_.expires);
}

// A ttl of zero or less does not fail: milliseconds turns it into 1 ms, so the value is gone
// almost at once.
Status Redis::SetFor(const Context& ctx, std::string_view key, std::string_view value, Duration ttl) {
  return store(ctx, key, value, ttl);
}

// The script compares only the first 10 bytes, so the old value need not be sent or opened. A
// missing key and a different version both give ErrChanged. A successful write runs for the full
// options_.expires again, whatever lifetime the record had before. Version 0 matches no value
// written here, since newVersion does not produce it.
Status Redis::SetIfVersion(const Context& ctx, std::string_view key, std::string_view value, uint64_t version) {
  uint64_t fresh = 0;
  auto encoded = encode(value, fresh);
  if (!encoded) return Fail(encoded.error());
  const std::string k = KeyFor(key), px = milliseconds(options_.expires), was = versionText(version);
  std::string_view cmd[] = {"EVAL", kSetIfVersion, "1", k, was, *encoded, px};
  auto r = client_.Do(ctx, cmd);
  if (!r) {
    // This reply concerns one key and not the server's health, so it goes past failed and opens no
    // burst.
    if (hasCode(r.error(), "WRONGTYPE")) {
      std::string_view del[] = {"DEL", k};
      (void)client_.Do(ctx, del);  // another type of key is no record: gone, like a deleted one
      return Fail(ErrChanged());
    }
    return std::unexpected(failed("set", r.error()));
  }
  answered();
  auto written = r->Int();
  if (!written) return std::unexpected(failed("set", written.error()));
  // The script's 0 is a regular answer, so it comes after answered() and is not counted as a
  // storage error.
  if (*written != 1) return Fail(ErrChanged());
  return {};
}

Result<std::string> Redis::Get(const Context& ctx, std::string_view key) {
  auto v = GetVersioned(ctx, key);
  if (!v) return std::unexpected(v.error());
  return std::move(v->Value);
}

// GET or GETDEL of one record: op names it in the counts and logs.
Result<Versioned> Redis::fetch(const Context& ctx, std::string_view command, std::string_view op,
                               std::string_view key) {
  // Shared by plain and consuming reads, which differ only in the command. A reply of nothing
  // becomes ErrNotExist; anything else goes to decode.
  const std::string k = KeyFor(key);
  std::string_view cmd[] = {command, k};
  auto r = client_.Do(ctx, cmd);
  if (!r) {
    if (hasCode(r.error(), "WRONGTYPE")) {
      std::string_view del[] = {"DEL", k};
      (void)client_.Do(ctx, del);  // not a record: refused and removed
      return Fail("token storage: {}", ErrBadData());
    }
    return std::unexpected(failed(op, r.error()));
  }
  answered();
  auto value = r->OptionalString();
  if (!value) return std::unexpected(failed(op, value.error()));
  // An absent or lapsed key is a normal outcome: Redis answered, so nothing is counted or logged.
  if (!*value) return Fail(ErrNotExist());
  // After GETDEL the key is already gone. If decode then refuses the value, its conditional delete
  // finds nothing, or finds a newer value and leaves it.
  return decode(ctx, k, **value);
}

Result<Versioned> Redis::GetVersioned(const Context& ctx, std::string_view key) {
  return fetch(ctx, "GET", "get", key);
}

Result<std::string> Redis::Consume(const Context& ctx, std::string_view key) {
  // GETDEL: of daemons consuming one key at once, one gets the value.
  LANTORA_ASSIGN_OR_RETURN(Versioned v, fetch(ctx, "GETDEL", "consume", key));
  return std::move(v.Value);
}

// The number of keys deleted is not looked at, so deleting a key that does not exist succeeds.
Status Redis::Delete(const Context& ctx, std::string_view key) {
  const std::string k = KeyFor(key);
  std::string_view cmd[] = {"DEL", k};
  auto r = client_.Do(ctx, cmd);
  if (!r) return std::unexpected(failed("delete", r.error()));
  answered();
  return {};
}

// The script compares the stored mark with instance_ and extends or takes the lease in the same
// step, so two daemons asking at once cannot both get a free one. false means another mark is
// there; an error means the question was not settled.
Result<bool> Redis::renewLease(const Context& ctx) {
  const std::string px = milliseconds(options_.lease);
  std::string_view cmd[] = {"EVAL", kLease, "1", leaseKey_, instance_, px};
  auto r = client_.Do(ctx, cmd);
  if (!r) return std::unexpected(failed("lease", r.error()));
  answered();
  auto held = r->Int();
  if (!held) return std::unexpected(failed("lease", held.error()));
  holdsLease_.store(*held == 1);
  return *held == 1;
}

// Runs on the renewer thread until Close cancels ctx, which also cuts a running wait short. At a
// third of the lease, about 3.3 s for the default 10 s, one failed renewal leaves time for another
// before the lease lapses.
void Redis::renewLoop(const Context& ctx) {
  const auto period = std::chrono::duration_cast<Context::Clock::duration>(options_.lease / 3);
  while (!ctx.WaitFor(period)) {
    auto held = renewLease(ctx);
    if (!held) continue;  // counted and logged once per burst
    if (*held) {
      // Holding the lease again rearms the message, so a later conflict is logged anew, while one
      // that lasts is logged once and not at every period.
      leaseConflictLogged_.store(false);
    } else if (!leaseConflictLogged_.exchange(true)) {
      // Found only when Redis was away at start or lost the lease: two
      // daemons now write one node's client-ID records.
      options_.logger.Error(
          fmt::format("storage.node {} is held by another running lantora on the same Redis: "
                      "records keyed by OpenVPN client IDs may be mixed up; give each lantora its "
                      "own storage.node",
                      Quote(options_.node)));
      platform::sync::MutexLock lock(metricsMu_);
      if (metrics_) metrics_->StorageError("lease");
    }
  }
}

// The order matters: cancel, join, give back, close the client. Were the lease given back before
// the join, the renewer could take it again on its way out. Holding closeMu_ during the join
// cannot deadlock, because the renewer does not take it. A second call, such as the destructor's,
// returns at once.
Status Redis::Close() {
  platform::sync::MutexLock lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  stop_.second();
  // There is no thread to join when New failed before it started one.
  if (renewer_.joinable()) renewer_.join();
  // Given back so that a restart takes it at once; a lapse does the same later.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.client.timeout);
  // Deletes the lease only if it bears this store's mark, so one that another daemon holds by now
  // stays. The request has a context of its own, limited by the client timeout, because the one in
  // stop_ is already cancelled.
  std::string_view cmd[] = {"EVAL", kDeleteIfEqual, "1", leaseKey_, instance_};
  if (auto r = client_.Do(ctx, cmd); !r) (void)failed("lease", r.error());  // the lease lapses by itself
  holdsLease_.store(false);
  client_.Close();
  return {};
}

}  // namespace lantora::tokenstorage
