/*
 * Keeps sessions in two maps guarded by one mutex: live ones by client ID, dormant ones by OpenVPN
 * session ID. Add puts an entry in the first map, Disconnect may move a copy to the second, and a
 * later Add with the same session ID removes that copy. Expired dormant entries are dropped lazily
 * by Add, Disconnect, Lookup and Len, with no timer involved.
 */
#include "internal/sessionregistry/registry.h"

#include <algorithm>

#include "internal/platform/text/casefold.h"

namespace lantora::sessionregistry {
namespace {

bool matchField(const std::string& query, const std::string& value) { return query.empty() || query == value; }

// Dormant entries all carry CID 0, so the session ID decides their order; without it the result
// would follow hash map order.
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
  // Without this check a query with no fields would pass every comparison below and match every
  // entry.
  if (query.IsZero()) return false;
  if (!matchField(query.Issuer, Issuer) || !matchField(query.Subject, Subject) ||
      !matchField(query.SessionID, SessionID)) {
    return false;
  }
  return query.Email.empty() || platform::text::EqualFold(query.Email, Email);
}

Registry::Registry(NowFunc now) : now_(std::move(now)) {}

void Registry::pruneLocked(Clock::time_point now) {
  // The deadline itself counts as expired. The caller must hold mu_.
  std::erase_if(dormant_, [&](const auto& item) { return item.second.expiresAt <= now; });
}

void Registry::Add(Entry entry) {
  std::lock_guard lock(mu_);
  entry.Connected = true;
  pruneLocked(now_());
  if (!entry.OpenVPNSessionID.empty()) dormant_.erase(entry.OpenVPNSessionID);
  connected_.insert_or_assign(entry.CID, std::move(entry));
}

std::pair<Entry, bool> Registry::Disconnect(uint64_t cid, std::chrono::nanoseconds ttl) {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  pruneLocked(now);
  auto it = connected_.find(cid);
  if (it == connected_.end()) return {Entry{}, false};
  Entry entry = std::move(it->second);
  connected_.erase(it);
  if (ttl > std::chrono::nanoseconds::zero() && !entry.OpenVPNSessionID.empty()) {
    // A copy is changed, not entry itself, because the caller gets the entry back with its CID and
    // Connected flag intact.
    Entry sleeping = entry;
    sleeping.Connected = false;
    sleeping.CID = 0;
    auto expires = now + std::chrono::duration_cast<Clock::duration>(ttl);
    dormant_.insert_or_assign(entry.OpenVPNSessionID, dormantEntry{expires, std::move(sleeping)});
  }
  return {std::move(entry), true};
}

bool Registry::Remove(const Entry& entry) {
  std::lock_guard lock(mu_);
  // The flag picks the map, so a stale dormant copy cannot remove a live connection that has since
  // taken over the same session ID.
  if (entry.Connected) return connected_.erase(entry.CID) > 0;
  return dormant_.erase(entry.OpenVPNSessionID) > 0;
}

std::vector<Entry> Registry::Lookup(const Identity& query) {
  std::vector<Entry> found;
  if (query.IsZero()) return found;
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  for (const auto& [cid, entry] : connected_) {
    if (entry.Identity.matches(query)) found.push_back(entry);
  }
  for (const auto& [sid, dormant] : dormant_) {
    if (dormant.entry.Identity.matches(query)) found.push_back(dormant.entry);
  }
  std::sort(found.begin(), found.end(), compareEntries);
  return found;
}

size_t Registry::Len() {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  return connected_.size() + dormant_.size();
}

}  // namespace lantora::sessionregistry
