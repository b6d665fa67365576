/*
 * Carries revoke and admit notices between daemons over one Redis stream, each sealed before it is
 * appended and opened when read. Share tries the store at once and keeps the notice in memory when
 * that fails; Run, the reading loop, sends the kept ones again before each read and hands notices
 * of other nodes to a callback. A notice with a scope or ID also claims a replay key, built the
 * same way as those the replay cache sets and checks, so whichever claims an ID first makes it
 * known to the other. Both report store trouble through a shared fault log.
 */
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/cluster/cluster.h"
#include "internal/cluster/internal.h"
#include "internal/platform/text/quote.h"

namespace lantora::cluster {

namespace json = boost::json;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// Claims the replay key and appends the notice in one step: either both
// happen or neither. KEYS: replay key, stream. ARGV: key lifetime (ms),
// stream length, sealed notice.
constexpr std::string_view kShareScript = R"(
if redis.call('SET', KEYS[1], '1', 'NX', 'PX', ARGV[1]) then
  return redis.call('XADD', KEYS[2], 'MAXLEN', '~', ARGV[2], '*', 'n', ARGV[3])
end
return false)";

// Notices read at most per round trip.
constexpr std::string_view kReadCount = "100";

// Times travel as signed 64-bit nanoseconds since the epoch, which reach to the year 2262.
int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint fromNanos(int64_t n) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n)));
}

}  // namespace

// The member names and types here must match what DecodeNotice demands, since it refuses a notice
// with a missing member. Only "iat" may be absent, which stands for an unset issuedAt. An admit
// notice does not carry scope or ID, so those are lost on the way.
std::string EncodeNotice(const Notice& n) {
  json::object o;
  o["kind"] = n.kind == Notice::Kind::Revoke ? "revoke" : "admit";
  o["node"] = n.node;
  if (n.kind == Notice::Kind::Revoke) {
    o["scope"] = n.scope;
    o["id"] = n.id;
    o["keep"] = unixNanos(n.keepUntil);
    o["source"] = n.source;
    o["iss"] = n.identity.Issuer;
    o["sub"] = n.identity.Subject;
    o["sid"] = n.identity.SessionID;
    o["email"] = n.identity.Email;
    if (n.issuedAt) o["iat"] = unixNanos(*n.issuedAt);
  } else {
    o["user"] = n.username;
    o["at"] = unixNanos(n.admittedAt);
    o["cid"] = n.cid;
  }
  return json::serialize(o);
}

// Checks each member it reads and fails on the first bad one, so a caller gets a complete notice
// or an error. Unknown extra members are ignored.
Result<Notice> DecodeNotice(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail("parse notice: {}", ec.message());
  if (!v.is_object()) return Fail("notice is not a JSON object");
  const json::object& o = v.get_object();
  auto str = [&](std::string_view name, std::string& out) -> Status {
    const json::value* m = o.if_contains(name);
    if (m == nullptr || !m->is_string()) return Fail("notice member {} is not a string", name);
    out = std::string(m->get_string());
    return {};
  };
  auto num = [&](std::string_view name) -> Result<int64_t> {
    const json::value* m = o.if_contains(name);
    if (m == nullptr || !m->is_int64()) return Fail("notice member {} is not an integer", name);
    return m->get_int64();
  };
  Notice n;
  std::string kind;
  if (auto st = str("kind", kind); !st) return Fail(st.error());
  if (auto st = str("node", n.node); !st) return Fail(st.error());
  // This branch does not set the kind, so it depends on a fresh Notice starting out as Revoke.
  if (kind == "revoke") {
    for (auto [name, out] : {std::pair<std::string_view, std::string*>{"scope", &n.scope},
                             {"id", &n.id},
                             {"source", &n.source},
                             {"iss", &n.identity.Issuer},
                             {"sub", &n.identity.Subject},
                             {"sid", &n.identity.SessionID},
                             {"email", &n.identity.Email}}) {
      if (auto st = str(name, *out); !st) return Fail(st.error());
    }
    auto keep = num("keep");
    if (!keep) return Fail(keep.error());
    n.keepUntil = fromNanos(*keep);
    if (o.contains("iat")) {
      auto iat = num("iat");
      if (!iat) return Fail(iat.error());
      n.issuedAt = fromNanos(*iat);
    }
    return n;
  }
  if (kind == "admit") {
    n.kind = Notice::Kind::Admit;
    if (auto st = str("user", n.username); !st) return Fail(st.error());
    auto at = num("at");
    if (!at) return Fail(at.error());
    n.admittedAt = fromNanos(*at);
    const json::value* cid = o.if_contains("cid");
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
    // forms must be accepted: 7 arrives as int64, 9223372036854775808 as uint64. A negative number
    // is refused before the cast could turn it into a huge ID.
    if (cid == nullptr || !(cid->is_uint64() || (cid->is_int64() && cid->get_int64() >= 0))) {
      return Fail("notice member cid is not an unsigned integer");
    }
    n.cid = cid->is_uint64() ? cid->get_uint64() : static_cast<uint64_t>(cid->get_int64());
    return n;
  }
  return Fail("notice kind {} is unknown", platform::text::Quote(kind));
}

FaultLog::FaultLog(log::Logger logger, std::shared_ptr<StoreMetrics> metrics, std::string address)
    : logger_(std::move(logger)), metrics_(std::move(metrics)), address_(std::move(address)) {}

// Metrics count each failure, but the warning is logged only on the change from working to
// failing; failing_ holds that state until Succeeded clears it. Ten failures in a row give ten
// error counts and one log line.
void FaultLog::Failed(std::string_view op, const Error& err) {
  if (metrics_) {
    metrics_->StorageError(op);
    metrics_->StorageReachable(false);
  }
  platform::sync::MutexLock lock(mu_);
  if (failing_) return;
  failing_ = true;
  logger_.Warn(
      "the shared Redis store failed; check that it runs and answers at storage.redis.url (or through its "
      "sentinels), the ACL user and password, and its memory (maxmemory); sessions are revoked on this server "
      "meanwhile and shared once it answers",
      log::String("op", op), log::String("address", address_), log::Err(err));
}

void FaultLog::Succeeded() {
  if (metrics_) metrics_->StorageReachable(true);
  platform::sync::MutexLock lock(mu_);
  if (!failing_) return;
  failing_ = false;
  logger_.Info("the shared Redis store answers again", log::String("address", address_));
}

Bus::Bus(log::Logger logger, redis::Client client, BusOptions options, std::shared_ptr<FaultLog> faults)
    : logger_(std::move(logger)), client_(std::move(client)), options_(std::move(options)), faults_(std::move(faults)) {
  // This clock times the retry pauses in Run; key lifetimes in shareNow are measured with the
  // system clock.
  if (options_.clock == nullptr) options_.clock = &lantora::Clock::Real();
}

// Yields true when the notice was appended and false when its replay key already existed, in which
// case nothing was appended. An error means the notice could not be sealed or the store did not
// accept the command.
Result<bool> Bus::shareNow(const Context& ctx, const Notice& notice) {
  const std::string plain = EncodeNotice(notice);
  auto sealed = Seal(*options_.cipher, plain);
  if (!sealed) return Fail(sealed.error());
  const std::string stream = options_.keys.Stream();
  const std::string length = std::to_string(kStreamLength);
  // Without scope and ID there is nothing to recognise a repeat by, so the notice is appended
  // unconditionally and counts as new.
  if (notice.scope.empty() && notice.id.empty()) {
    auto r = client_.Do(ctx, {"XADD", stream, "MAXLEN", "~", length, "*", "n", *sealed});
    if (!r) return Fail(r.error());
    return true;
  }
  const std::string key = options_.keys.Replay(notice.scope, notice.id);
  // Rounded up so the key does not expire before keepUntil, then raised to at least one second
  // because Redis refuses a lifetime of zero or less. A keepUntil five seconds ago gives -5000 and
  // is sent as 1000.
  auto ttl = std::chrono::ceil<std::chrono::milliseconds>(notice.keepUntil - std::chrono::system_clock::now());
  const std::string ttlText = std::to_string(std::max<int64_t>(ttl.count(), 1000));
  auto r = client_.Do(ctx, {"EVAL", kShareScript, "2", key, stream, ttlText, length, *sealed});
  if (!r) return Fail(r.error());
  // The script's false arrives as a nil reply: the key was already claimed.
  return !r->IsNil();
}

// On failure the notice is queued for Run to send later, yet the caller still gets the error, so
// an error here does not mean the notice will never go out.
Result<bool> Bus::Share(const Context& ctx, const Notice& notice) {
  auto r = shareNow(ctx, notice);
  if (r) {
    faults_->Succeeded();
    return r;
  }
  keep(notice);
  faults_->Failed("share", r.error());
  return Fail("share with the other daemons: {}", r.error());
}

void Bus::keep(const Notice& notice) {
  platform::sync::MutexLock lock(mu_);
  // Notices with a replay key replace an earlier one under that key, so repeated deliveries take
  // one place. The others get a serial number padded to 20 digits, which keeps them apart and
  // makes text order match the order of arrival.
  std::string key = notice.id.empty() && notice.scope.empty() ? fmt::format("#{:020}", ++serial_)
                                                              : options_.keys.Replay(notice.scope, notice.id);
  // A full outbox still accepts a replacement for a key it holds, as that does not make it grow.
  if (!kept_.contains(key) && kept_.size() >= options_.maxOutbox) {
    logger_.Error("too many notices wait for the shared Redis store; dropping one",
                  log::String("kind", notice.kind == Notice::Kind::Revoke ? "revoke" : "admit"));
    return;
  }
  kept_.insert_or_assign(std::move(key), notice);
}

size_t Bus::Kept() const {
  platform::sync::MutexLock lock(mu_);
  return kept_.size();
}

bool Bus::WaitReading(std::chrono::nanoseconds timeout) {
  platform::sync::MutexLock lock(mu_);
  // Run sets reading_ once it has a start position and does not clear it on later read failures.
  return keptCV_.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(mu_) { return reading_; });
}

bool Bus::WaitShared(std::chrono::nanoseconds timeout) {
  platform::sync::MutexLock lock(mu_);
  return keptCV_.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(mu_) { return kept_.empty(); });
}

// Sends kept notices one by one until none is left or one fails; the failed one stays for the next
// round. A notice whose replay key already exists counts as sent too.
void Bus::shareKept(const Context& ctx) {
  for (;;) {
    std::pair<std::string, Notice> next;
    {
      // The notice is copied out so that the lock is not held during the round trip, when Share
      // may need it to keep another.
      platform::sync::MutexLock lock(mu_);
      if (kept_.empty()) return;
      next = *kept_.begin();
    }
    auto r = shareNow(ctx, next.second);
    if (!r) {
      faults_->Failed("share", r.error());
      return;
    }
    faults_->Succeeded();
    platform::sync::MutexLock lock(mu_);
    // Unless it was kept again meanwhile (a newer delivery): the same notice.
    kept_.erase(next.first);
    keptCV_.NotifyAll();
    logger_.Debug("shared a kept notice", log::Bool("new", *r));
  }
}

// The position is the ID of the last entry dealt with, and XREAD returns only entries after it.
// With none saved, the newest entry's ID is taken, or "0-0" for an empty stream, which lets the
// first entry ever appended be read.
Result<std::string> Bus::startPosition(const Context& ctx) {
  auto saved = client_.Do(ctx, {"GET", options_.keys.Position()});
  if (!saved) return Fail(saved.error());
  auto text = saved->OptionalString();
  if (!text) return Fail(text.error());
  if (*text) return **text;
  // The first start of this daemon: notices from now on.
  auto last = client_.Do(ctx, {"XREVRANGE", options_.keys.Stream(), "+", "-", "COUNT", "1"});
  if (!last) return Fail(last.error());
  auto items = last->Elements();
  if (!items) return Fail(items.error());
  std::string position = "0-0";
  if (!items->empty()) {
    auto entry = (*items)[0].Elements();
    if (!entry || entry->empty()) return Fail("read stream: malformed entry");
    auto id = (*entry)[0].String();
    if (!id) return Fail(id.error());
    position = *id;
  }
  // Saved at once, so that a restart before the first read resumes here instead of skipping to a
  // newer end of the stream.
  if (auto st = client_.Do(ctx, {"SET", options_.keys.Position(), position}); !st) return Fail(st.error());
  return position;
}

// Reads one batch and moves the position only after the whole batch is handled. If a malformed
// reply or a failed save ends it early, the same entries are read and applied again, so apply must
// tolerate repeats.
Status Bus::readOnce(const Context& ctx, std::string& position, const Apply& apply) {
  // Redis takes this number as milliseconds. It also bounds how long a newly kept notice waits
  // behind a quiet read, as Run sends those between reads.
  const std::string block = std::to_string(options_.block.count());
  auto r = client_.Do(ctx, {"XREAD", "COUNT", kReadCount, "BLOCK", block, "STREAMS", options_.keys.Stream(), position});
  if (!r) return Fail(r.error());
  if (r->IsNil()) return {};
  auto streams = r->Elements();
  if (!streams) return Fail(streams.error());
  std::string last = position;
  for (const redis::Reply& stream : *streams) {
    auto parts = stream.Elements();
    if (!parts || parts->size() != 2) return Fail("read stream: malformed reply");
    auto entries = (*parts)[1].Elements();
    if (!entries) return Fail(entries.error());
    for (const redis::Reply& entry : *entries) {
      auto fields = entry.Elements();
      if (!fields || fields->size() != 2) return Fail("read stream: malformed entry");
      auto id = (*fields)[0].String();
      if (!id) return Fail(id.error());
      // Advances for refused entries and this node's own as well, so they are not read again.
      last = *id;
      auto values = (*fields)[1].Elements();
      std::optional<std::string> sealed;
      if (values && values->size() == 2 && (*values)[0].String().value_or("") == "n") {
        if (auto v = (*values)[1].String()) sealed = std::move(*v);
      }
      Result<Notice> notice = Fail("the entry has no sealed notice");
      if (sealed) {
        auto plain = Open(*options_.cipher, *sealed);
        notice = plain ? DecodeNotice(*plain) : Result<Notice>(Fail(plain.error()));
      }
      // Deleting removes the entry for all readers of the stream, so the daemons sharing it must
      // be able to open each other's notices. The result of XDEL can be ignored because the
      // position moves past the entry anyway.
      if (!notice) {
        logger_.Warn("refusing a notice in the shared Redis store that this daemon did not seal; deleting it",
                     log::String("id", *id), log::Err(notice.error()));
        (void)client_.Do(ctx, {"XDEL", options_.keys.Stream(), *id});
        continue;
      }
      if (notice->node == options_.keys.node) continue;  // applied when it was shared
      apply(ctx, *notice);
    }
  }
  if (last != position) {
    if (auto st = client_.Do(ctx, {"SET", options_.keys.Position(), last}); !st) return Fail(st.error());
    position = last;
  }
  return {};
}

// Returns only once ctx is done, and store failures are retried rather than returned. Pauses
// double from one second up to kMaxRetry and start over after a successful read.
Status Bus::Run(const Context& ctx, const Apply& apply) {
  std::chrono::nanoseconds retry = 1s;
  auto wait = [&] {
    auto [w, cancel] = WithTimeout(ctx, std::chrono::duration_cast<lantora::Clock::Duration>(retry), *options_.clock);
    w.Wait();
    cancel();
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kMaxRetry);
  };
  std::string position;
  while (!ctx.Done()) {
    auto start = startPosition(ctx);
    if (start) {
      position = *start;
      faults_->Succeeded();
      platform::sync::MutexLock lock(mu_);
      reading_ = true;
      keptCV_.NotifyAll();
      break;
    }
    if (ctx.Done()) return {};
    faults_->Failed("read_stream", start.error());
    wait();
  }
  logger_.Debug("reading notices of the other daemons", log::String("position", position));
  while (!ctx.Done()) {
    shareKept(ctx);
    if (auto st = readOnce(ctx, position, apply); !st) {
      // A read cut short by shutdown is not reported as a store failure.
      if (ctx.Done()) break;
      faults_->Failed("read_stream", st.error());
      wait();
      continue;
    }
    faults_->Succeeded();
    retry = 1s;
  }
  return {};
}

// fallback_ is built from now_, so now_ must be declared before it in the class.
RedisReplayCache::RedisReplayCache(redis::Client client, Keys keys, std::shared_ptr<FaultLog> faults,
                                   replay::NowFunc now)
    : client_(std::move(client)),
      keys_(std::move(keys)),
      faults_(std::move(faults)),
      now_(now ? std::move(now) : replay::NowFunc([] { return std::chrono::system_clock::now(); })),
      fallback_(now_) {}

Result<bool> RedisReplayCache::Seen(const Context& ctx, std::string_view scope, std::string_view id) {
  auto r = client_.Do(ctx, {"EXISTS", keys_.Replay(scope, id)});
  Result<long long> n = r ? r->Int() : Result<long long>(Fail(r.error()));
  // A reply that is not an integer is treated like an unreachable store.
  if (!n) {
    faults_->Failed("replay", n.error());
    return fallback_.Seen(ctx, scope, id);
  }
  faults_->Succeeded();
  // The local cache is asked as well, since IDs recorded during an outage exist only there.
  return *n > 0 || fallback_.Seen(ctx, scope, id).value_or(false);
}

// True means the ID was already known, the reverse of what Bus::Share reports. SET with NX checks
// and records in one step, so of two daemons adding the same ID at once only one gets false.
Result<bool> RedisReplayCache::CheckAndAdd(const Context& ctx, std::string_view scope, std::string_view id,
                                           TimePoint expires) {
  const TimePoint now = now_();
  // An expired entry is only looked up, because Redis does not accept a lifetime of zero or less.
  if (expires <= now) return Seen(ctx, scope, id);
  auto ttl = std::chrono::ceil<std::chrono::milliseconds>(expires - now);
  auto r = client_.Do(ctx, {"SET", keys_.Replay(scope, id), "1", "NX", "PX", std::to_string(ttl.count())});
  if (!r) {
    faults_->Failed("replay", r.error());
    return fallback_.CheckAndAdd(ctx, scope, id, expires);
  }
  faults_->Succeeded();
  return r->IsNil();
}

}  // namespace lantora::cluster
