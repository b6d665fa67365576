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
#include <string_view>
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

// An entry as kept: a dormant one with the time it expires (zero for a
// connected one).
struct Saved {
  sessionregistry::Entry Entry;
  Clock::time_point ExpiresAt;

  bool operator==(const Saved&) const = default;
};

// Told of every change of the registry, under its lock and in its order:
// keep it short (queue the change). An entry is named by its client ID when
// connected, by its OpenVPN session ID when dormant.
class Observer {
 public:
  virtual ~Observer() = default;
  // saved was stored (replacing any entry of the same name); renewed: a
  // connected entry of the same client ID was there (a renegotiation).
  virtual void Stored(const Saved& saved, bool renewed) = 0;
  // entry is gone.
  virtual void Erased(const Entry& entry) = 0;
  // Told once, when it becomes the observer: everything there is now.
  virtual void Reset(std::vector<Saved> all) { (void)all; }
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
  // The connected entries given this username, by ascending client ID.
  std::vector<Entry> ConnectedByUsername(std::string_view username);
  size_t Len();

  // Every entry, connected ones first (for saving them).
  std::vector<Saved> Snapshot();
  // Puts saved entries back (after a restart): connected ones whose client
  // ID is free, dormant ones that have not expired and whose session ID is
  // free. The observer is not told.
  void Restore(std::span<const Saved> saved);
  // Replaces the observer (null: none), which is told the contents first.
  void SetObserver(std::shared_ptr<Observer> observer);

 private:
  struct Table;
  static std::vector<Saved> snapshotLocked(Table& t);

  platform::sync::Mutex mu_;
  std::unique_ptr<Table> table_ LANTORA_PT_GUARDED_BY(mu_);
  std::shared_ptr<Observer> observer_ LANTORA_GUARDED_BY(mu_);
  NowFunc now_;
};

}  // namespace lantora::sessionregistry
