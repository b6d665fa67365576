/*
 * Keeps VPN sessions in memory, connected ones found by client ID and dormant ones by OpenVPN
 * session ID until they expire. The public methods lock mu_ and work on a Table of reusable slots,
 * which are chained into hash indexes by key, subject, session ID and e-mail; a heap orders
 * dormant entries by expiry. There is no timer: expired entries go when a later call such as Add,
 * Lookup or Len prunes them. Add, Disconnect, Remove and pruning report to the observer with the
 * lock held, so it hears changes in the order they happen.
 */
#include "internal/sessionregistry/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "internal/platform/text/casefold.h"
#include "internal/platform/text/quote.h"

namespace lantora::sessionregistry {
namespace {

bool matchField(const std::string& query, const std::string& value) { return query.empty() || query == value; }

// Dormant entries all have client ID 0, so among them the session ID decides.
bool compareEntries(const Entry& a, const Entry& b) {
  if (a.Connected != b.Connected) return a.Connected;
  if (a.CID != b.CID) return a.CID < b.CID;
  return a.OpenVPNSessionID < b.OpenVPNSessionID;
}

}  // namespace

Identity Identity::Merge(const Identity& other) const {
  auto pick = [](const std::string& mine, const std::string& theirs) { return mine.empty() ? theirs : mine; };
  return Identity{pick(Issuer, other.Issuer), pick(Subject, other.Subject), pick(SessionID, other.SessionID),
                  pick(Email, other.Email)};
}

bool Identity::matches(const Identity& query) const {
  // The members of a zero query are empty and would otherwise match every entry.
  if (query.IsZero()) return false;
  if (!matchField(query.Issuer, Issuer) || !matchField(query.Subject, Subject) ||
      !matchField(query.SessionID, SessionID)) {
    return false;
  }
  return query.Email.empty() || platform::text::EqualFold(query.Email, Email);
}

namespace {

constexpr uint32_t kNil = UINT32_MAX;
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1U << kChunkBits;

// The chains every slot is on: by client ID (connected) or OpenVPN session ID
// (dormant), and by the identity members a query can select with.
enum Chain : uint8_t { ByKey, BySubject, BySessionID, ByEmail, ChainCount };
// The packed strings of a slot, in this order.
enum Field : uint8_t { SubjectField, SessionIDField, EmailField, OpenVPNSessionIDField, UsernameField, FieldCount };

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The seed gives each string chain its own hash. Lookup repeats the seeds 2 and 3 of chainHash; if
// they differed, queries would search the wrong bucket.
uint64_t hashBytes(std::string_view s, uint64_t seed) {
  uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return mix(h);
}

// Equal for e-mail addresses that EqualFold finds equal: folded code points,
// invalid bytes as themselves.
uint64_t hashFolded(std::string_view s) {
  uint64_t h = 0x84222325cbf29ce4ULL;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    int32_t r = platform::text::DecodeRune(s, i, n);
    // The bit above the 32-bit range keeps an invalid byte from hashing like a character: a stray
    // byte 0xE9 becomes 0x1000000E9, which no code point reaches.
    uint64_t v = r < 0 ? 0x100000000ULL | static_cast<unsigned char>(s[i])
                       : static_cast<uint64_t>(platform::text::SimpleFold(r));
    h = (h ^ v) * 0x100000001b3ULL;
    i += n;
  }
  return mix(h);
}

uint64_t hashCID(uint64_t cid) { return mix(cid ^ 0x9e3779b97f4a7c15ULL); }
uint64_t hashOpenVPNSession(std::string_view sid) { return hashBytes(sid, 1); }

}  // namespace

// Has no lock of its own; the registry's methods hold mu_ while they use it.
struct Registry::Table {
  // One entry. 80 bytes plus its strings in one allocation.
  struct Slot {
    int64_t authenticatedAt = 0;  // Clock ticks
    int64_t expiresAt = 0;        // dormant only
    uint64_t cid = 0;
    std::unique_ptr<char[]> strings;
    uint32_t next[ChainCount] = {kNil, kNil, kNil, kNil};
    uint32_t len[FieldCount] = {};
    uint32_t issuer = kNil;
    // Raised on each erase, so that an expiry left behind by an earlier entry in the slot can be
    // told apart.
    uint32_t generation = 0;
    bool used = false;
    bool connected = false;

    // The strings lie back to back without separators, so the offset is the sum of the lengths
    // before. With subject "bob", no session ID and e-mail "b@x", the OpenVPN session ID begins at
    // 6. The view is valid until the slot is erased.
    std::string_view field(Field f) const {
      size_t off = 0;
      for (int i = 0; i < f; ++i) off += len[i];
      return {strings.get() + off, len[f]};
    }
  };
  struct Expiry {
    int64_t at;
    uint32_t slot;
    uint32_t generation;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };

  // Growing adds a chunk and moves no slot, so a Slot reference stays valid across an insert.
  std::vector<std::unique_ptr<Slot[]>> chunks;
  uint32_t slots = 0;  // handed out so far
  std::vector<uint32_t> freeSlots;
  size_t live = 0;
  std::vector<uint32_t> heads[ChainCount];
  uint32_t mask = 0;
  std::vector<Expiry> expiries;  // min-heap; stale items are skipped
  // Issuers are few: each is kept once.
  std::vector<std::string> issuers;
  std::vector<uint32_t> issuerRefs;
  std::vector<uint32_t> freeIssuers;
  std::unordered_map<std::string, uint32_t> issuerIDs;

  Table() { resize(64); }

  // Slot 2500 is in chunk 2 (2500 >> 10) at position 452.
  Slot& at(uint32_t i) { return chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }

  // Reads the slot as it is, so its key, identity strings and connected flag must not change while
  // it is linked: unlink would search a different bucket.
  uint64_t chainHash(const Slot& s, Chain c) {
    switch (c) {
      case ByKey:
        return s.connected ? hashCID(s.cid) : hashOpenVPNSession(s.field(OpenVPNSessionIDField));
      case BySubject:
        return hashBytes(s.field(SubjectField), 2);
      case BySessionID:
        return hashBytes(s.field(SessionIDField), 3);
      default:
        return hashFolded(s.field(EmailField));
    }
  }
  // Empty identity members are on no chain: a query member never matches them.
  bool onChain(const Slot& s, Chain c) {
    switch (c) {
      case ByKey:
        return true;
      case BySubject:
        return s.len[SubjectField] > 0;
      case BySessionID:
        return s.len[SessionIDField] > 0;
      default:
        return s.len[EmailField] > 0;
    }
  }

  void link(uint32_t i) {
    Slot& s = at(i);
    for (int c = 0; c < ChainCount; ++c) {
      auto chain = static_cast<Chain>(c);
      if (!onChain(s, chain)) continue;
      uint32_t& head = heads[c][chainHash(s, chain) & mask];
      s.next[c] = head;
      head = i;
    }
  }

  void unlink(uint32_t i) {
    Slot& s = at(i);
    for (int c = 0; c < ChainCount; ++c) {
      auto chain = static_cast<Chain>(c);
      if (!onChain(s, chain)) continue;
      // p points at the link that leads to the slot, a head or a neighbour's next, so the first
      // element needs no special case. The walk has no end check and relies on the slot being
      // linked.
      uint32_t* p = &heads[c][chainHash(s, chain) & mask];
      while (*p != i) p = &at(*p).next[c];
      *p = s.next[c];
      s.next[c] = kNil;
    }
  }

  void resize(uint32_t buckets) {
    mask = buckets - 1;
    // Dropping all heads is enough: link overwrites the next of each chain a slot is on.
    for (auto& h : heads) h.assign(buckets, kNil);
    for (uint32_t i = 0; i < slots; ++i) {
      if (at(i).used) link(i);
    }
  }

  uint32_t internIssuer(const std::string& iss) {
    if (iss.empty()) return kNil;
    if (auto it = issuerIDs.find(iss); it != issuerIDs.end()) {
      ++issuerRefs[it->second];
      return it->second;
    }
    uint32_t id;
    if (!freeIssuers.empty()) {
      id = freeIssuers.back();
      freeIssuers.pop_back();
      issuers[id] = iss;
      issuerRefs[id] = 1;
    } else {
      id = static_cast<uint32_t>(issuers.size());
      issuers.emplace_back(iss);
      issuerRefs.push_back(1);
    }
    issuerIDs.emplace(issuers[id], id);
    return id;
  }

  // The last release frees the index for reuse by another issuer.
  void releaseIssuer(uint32_t id) {
    if (id == kNil || --issuerRefs[id] > 0) return;
    issuerIDs.erase(issuers[id]);
    issuers[id].clear();
    freeIssuers.push_back(id);
  }

  // Does not look for an entry with the same key. Callers erase it or check for it first;
  // otherwise two slots would share a key and the find methods would return only one of them.
  uint32_t insert(const Entry& e, bool connected, int64_t expiresAt) {
    uint32_t i;
    if (!freeSlots.empty()) {
      i = freeSlots.back();
      freeSlots.pop_back();
    } else {
      if ((slots & (kChunkSize - 1)) == 0) chunks.push_back(std::make_unique<Slot[]>(kChunkSize));
      i = slots++;
    }
    Slot& s = at(i);
    const std::string_view fields[FieldCount] = {e.Identity.Subject, e.Identity.SessionID, e.Identity.Email,
                                                 e.OpenVPNSessionID, e.Username};
    size_t total = 0;
    for (auto f : fields) total += f.size();
    s.strings = total > 0 ? std::make_unique_for_overwrite<char[]>(total) : nullptr;
    size_t off = 0;
    for (int f = 0; f < FieldCount; ++f) {
      s.len[f] = static_cast<uint32_t>(fields[f].size());
      if (!fields[f].empty()) std::memcpy(s.strings.get() + off, fields[f].data(), fields[f].size());
      off += fields[f].size();
    }
    s.authenticatedAt = e.AuthenticatedAt.time_since_epoch().count();
    s.expiresAt = expiresAt;
    s.cid = connected ? e.CID : 0;
    s.issuer = internIssuer(e.Identity.Issuer);
    s.connected = connected;
    s.used = true;
    ++live;
    link(i);
    // Keeps the average at one entry per bucket or less: the 65th entry takes 64 buckets to 128.
    if (live > mask + 1) resize((mask + 1) * 2);
    return i;
  }

  void erase(uint32_t i) {
    Slot& s = at(i);
    // Must run before the strings are released, because the buckets are computed from them.
    unlink(i);
    releaseIssuer(s.issuer);
    s.strings.reset();
    s.used = false;
    ++s.generation;
    --live;
    freeSlots.push_back(i);
  }

  uint32_t findConnected(uint64_t cid) {
    for (uint32_t i = heads[ByKey][hashCID(cid) & mask]; i != kNil; i = at(i).next[ByKey]) {
      // Client IDs and dormant session IDs share these chains, so the flag is checked as well as
      // the ID.
      if (at(i).connected && at(i).cid == cid) return i;
    }
    return kNil;
  }

  uint32_t findDormant(std::string_view sessionID) {
    for (uint32_t i = heads[ByKey][hashOpenVPNSession(sessionID) & mask]; i != kNil; i = at(i).next[ByKey]) {
      if (!at(i).connected && at(i).field(OpenVPNSessionIDField) == sessionID) return i;
    }
    return kNil;
  }

  void addDormant(const Entry& e, int64_t expiresAt) {
    uint32_t i = insert(e, false, expiresAt);
    expiries.push_back({expiresAt, i, at(i).generation});
    std::push_heap(expiries.begin(), expiries.end(), std::greater<>());
  }

  void prune(int64_t now, Observer* observer = nullptr) {
    while (!expiries.empty() && expiries.front().at <= now) {
      Expiry top = expiries.front();
      std::pop_heap(expiries.begin(), expiries.end(), std::greater<>());
      expiries.pop_back();
      Slot& s = at(top.slot);
      // Heap items are not withdrawn when their entry is erased early. If slot 5 was queued at
      // generation 0, then erased and reused, it is now at generation 1 or more and the item is
      // passed over.
      if (s.used && !s.connected && s.generation == top.generation) {
        if (observer != nullptr) observer->Erased(entry(top.slot));
        erase(top.slot);
      }
    }
  }

  Entry entry(uint32_t i) {
    const Slot& s = at(i);
    Entry e;
    e.AuthenticatedAt = Clock::time_point(Clock::duration(s.authenticatedAt));
    if (s.issuer != kNil) e.Identity.Issuer = issuers[s.issuer];
    e.Identity.Subject = std::string(s.field(SubjectField));
    e.Identity.SessionID = std::string(s.field(SessionIDField));
    e.Identity.Email = std::string(s.field(EmailField));
    e.OpenVPNSessionID = std::string(s.field(OpenVPNSessionIDField));
    e.Username = std::string(s.field(UsernameField));
    e.CID = s.cid;
    e.Connected = s.connected;
    return e;
  }
};

Registry::Registry(NowFunc now) : table_(std::make_unique<Table>()), now_(std::move(now)) {}
Registry::~Registry() = default;

void Registry::Add(Entry entry) {
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  t.prune(now_().time_since_epoch().count(), observer_.get());
  // The same session of the same user, renewed (a renegotiation or a
  // reconnect): it keeps the time of its first authentication, so that a
  // revocation issued after that but delivered after the renewal still ends
  // it.
  auto keepEarlier = [&](uint32_t i) {
    Entry before = t.entry(i);
    // For the same user, a session authenticated at 10:00 and renewed at 11:00 stays at 10:00;
    // with a different issuer or subject the new time stands. A zero time is not carried over.
    if (before.Identity.Issuer == entry.Identity.Issuer && before.Identity.Subject == entry.Identity.Subject &&
        before.AuthenticatedAt != Clock::time_point{} && before.AuthenticatedAt < entry.AuthenticatedAt) {
      entry.AuthenticatedAt = before.AuthenticatedAt;
    }
    t.erase(i);
  };
  if (!entry.OpenVPNSessionID.empty()) {
    if (uint32_t i = t.findDormant(entry.OpenVPNSessionID); i != kNil) {
      // A dormant entry is reported as erased because it was kept under its session ID. A
      // connected one replaced below is announced only through renewed, as the new entry takes
      // over its client ID.
      if (observer_) observer_->Erased(t.entry(i));
      keepEarlier(i);
    }
  }
  bool renewed = false;
  if (uint32_t i = t.findConnected(entry.CID); i != kNil) {
    renewed = true;
    keepEarlier(i);
  }
  entry.Connected = true;
  t.insert(entry, true, 0);
  if (observer_) observer_->Stored(Saved{entry, {}}, renewed);
}

std::pair<Entry, bool> Registry::Disconnect(uint64_t cid, std::chrono::nanoseconds ttl) {
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  Clock::time_point now = now_();
  t.prune(now.time_since_epoch().count(), observer_.get());
  uint32_t i = t.findConnected(cid);
  if (i == kNil) return {Entry{}, false};
  // Copied before the erase and returned as it was while connected, client ID included; the
  // observer gets a separate dormant version.
  Entry entry = t.entry(i);
  t.erase(i);
  if (observer_) observer_->Erased(entry);
  // With no time to live, or no session ID to find it by later, the session is simply forgotten.
  if (ttl > std::chrono::nanoseconds::zero() && !entry.OpenVPNSessionID.empty()) {
    if (uint32_t d = t.findDormant(entry.OpenVPNSessionID); d != kNil) t.erase(d);
    auto expires = now + std::chrono::duration_cast<Clock::duration>(ttl);
    t.addDormant(entry, expires.time_since_epoch().count());
    if (observer_) {
      Entry dormant = entry;
      dormant.CID = 0;
      dormant.Connected = false;
      observer_->Stored(Saved{std::move(dormant), expires}, false);
    }
  }
  return {std::move(entry), true};
}

bool Registry::Remove(const Entry& entry) {
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  // Only the key is compared. True means that this call took the entry out, so of two callers
  // racing for it one gets false.
  uint32_t i = entry.Connected ? t.findConnected(entry.CID) : t.findDormant(entry.OpenVPNSessionID);
  if (i == kNil) return false;
  if (observer_) observer_->Erased(t.entry(i));
  t.erase(i);
  return true;
}

std::vector<Entry> Registry::Lookup(const Identity& query) {
  std::vector<Entry> found;
  if (query.IsZero()) return found;
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  t.prune(now_().time_since_epoch().count(), observer_.get());
  auto collect = [&](uint32_t i) {
    if (!t.at(i).used) return;
    Entry e = t.entry(i);
    if (e.Identity.matches(query)) found.push_back(std::move(e));
  };
  // The most selective member the query has picks the chain.
  std::optional<Chain> chain;
  uint64_t h = 0;
  if (!query.SessionID.empty()) {
    chain = BySessionID;
    h = hashBytes(query.SessionID, 3);
  } else if (!query.Subject.empty()) {
    chain = BySubject;
    h = hashBytes(query.Subject, 2);
  } else if (!query.Email.empty()) {
    chain = ByEmail;
    h = hashFolded(query.Email);
  }
  if (chain) {
    // A bucket can hold entries with other values, and only one member of the query was hashed, so
    // collect compares the whole identity.
    for (uint32_t i = t.heads[*chain][h & t.mask]; i != kNil; i = t.at(i).next[*chain]) collect(i);
  } else if (t.issuerIDs.contains(query.Issuer)) {
    // An issuer alone has no chain, so all slots are scanned, but only when some entry has that
    // issuer.
    for (uint32_t i = 0; i < t.slots; ++i) collect(i);
  }
  std::sort(found.begin(), found.end(), compareEntries);
  return found;
}

std::vector<Entry> Registry::Connected(std::span<const uint64_t> cids) {
  std::vector<Entry> found;
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  // The result follows the order of cids; unknown ones are left out and a repeated one is returned
  // again. Connected entries have no expiry, so nothing needs pruning first.
  for (uint64_t cid : cids) {
    if (uint32_t i = t.findConnected(cid); i != kNil) found.push_back(t.entry(i));
  }
  return found;
}

std::vector<Entry> Registry::ConnectedByUsername(std::string_view username) {
  std::vector<Entry> found;
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  for (uint32_t i = 0; i < t.slots; ++i) {
    const auto& s = t.at(i);
    if (s.used && s.connected && s.field(UsernameField) == username) found.push_back(t.entry(i));
  }
  std::sort(found.begin(), found.end(), compareEntries);
  return found;
}

size_t Registry::Len() {
  platform::sync::MutexLock lock(mu_);
  table_->prune(now_().time_since_epoch().count(), observer_.get());
  return table_->live;
}

std::vector<Saved> Registry::snapshotLocked(Table& t) {
  std::vector<Saved> out;
  out.reserve(t.live);
  for (uint32_t i = 0; i < t.slots; ++i) {
    const auto& s = t.at(i);
    if (!s.used) continue;
    // A connected entry gets the zero expiry that DecodeSaved insists on.
    out.push_back(
        Saved{t.entry(i), s.connected ? Clock::time_point{} : Clock::time_point(Clock::duration(s.expiresAt))});
  }
  std::sort(out.begin(), out.end(), [](const Saved& a, const Saved& b) { return compareEntries(a.Entry, b.Entry); });
  return out;
}

std::vector<Saved> Registry::Snapshot() {
  platform::sync::MutexLock lock(mu_);
  table_->prune(now_().time_since_epoch().count(), observer_.get());
  return snapshotLocked(*table_);
}

void Registry::Restore(std::span<const Saved> saved) {
  platform::sync::MutexLock lock(mu_);
  Table& t = *table_;
  const int64_t now = now_().time_since_epoch().count();
  t.prune(now, observer_.get());
  for (const Saved& s : saved) {
    if (s.Entry.Connected) {
      // What is already registered wins over the saved state, for dormant entries below too.
      // Restored entries are not reported to the observer.
      if (t.findConnected(s.Entry.CID) == kNil) t.insert(s.Entry, true, 0);
      continue;
    }
    const int64_t expires = s.ExpiresAt.time_since_epoch().count();
    if (s.Entry.OpenVPNSessionID.empty() || expires <= now) continue;
    if (t.findDormant(s.Entry.OpenVPNSessionID) != kNil) continue;
    Entry dormant = s.Entry;
    dormant.CID = 0;
    t.addDormant(dormant, expires);
  }
}

void Registry::SetObserver(std::shared_ptr<Observer> observer) {
  platform::sync::MutexLock lock(mu_);
  observer_ = std::move(observer);
  if (!observer_) return;
  // Pruned without the observer: it has not been told of these entries yet, and Reset then gives
  // it the whole current state.
  table_->prune(now_().time_since_epoch().count());
  observer_->Reset(snapshotLocked(*table_));
}

}  // namespace lantora::sessionregistry
