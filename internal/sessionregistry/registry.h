// Which OpenVPN sessions belong to which OpenID Connect identity: connected
// clients by client ID, and for a while after a disconnect the session they
// leave behind (it may resume through a stored refresh token).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/sync/mutex.h"

namespace lantora::sessionregistry {

using Clock = std::chrono::system_clock;

struct Identity {
  std::string Issuer;     // "iss"
  std::string Subject;    // "sub"
  std::string SessionID;  // "sid"
  std::string Email;      // "email"

  bool IsZero() const { return Issuer.empty() && Subject.empty() && SessionID.empty() && Email.empty(); }
  // Every empty field of *this filled from other.
  Identity Merge(const Identity& other) const;
  // Whether this entry identity satisfies the query (empty query fields match
  // anything; e-mail compares without letter case; a zero query matches nothing).
  bool matches(const Identity& query) const;

  bool operator==(const Identity&) const = default;
};

struct Entry {
  Clock::time_point AuthenticatedAt;
  sessionregistry::Identity Identity;
  std::string OpenVPNSessionID;
  std::string Username;
  uint64_t CID = 0;
  bool Connected = false;

  bool operator==(const Entry&) const = default;
};

// The sessions live in one packed table with hash chains by client ID or
// session ID and by each identity member, so that Add, Disconnect and
// Lookup by subject, OIDC session ID or e-mail cost the same whatever the
// number of sessions (a query by issuer alone scans, as its answer may be
// every session). Expired dormant entries leave through a heap ordered by
// their expiry.
class Registry {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  explicit Registry(NowFunc now = [] { return Clock::now(); });
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(Entry entry);
  // Removes the connected entry of cid; with ttl > 0 and a session ID, keeps a
  // dormant copy until now + ttl. Returns the entry as it was while connected.
  std::pair<Entry, bool> Disconnect(uint64_t cid, std::chrono::nanoseconds ttl);
  bool Remove(const Entry& entry);
  std::vector<Entry> Lookup(const Identity& query);
  // The connected entries of these client IDs, in their order; IDs without
  // one are left out.
  std::vector<Entry> Connected(std::span<const uint64_t> cids);
  size_t Len();

 private:
  struct Table;

  platform::sync::Mutex mu_;
  std::unique_ptr<Table> table_ LANTORA_PT_GUARDED_BY(mu_);
  NowFunc now_;
};

}  // namespace lantora::sessionregistry
