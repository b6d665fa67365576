// Which OpenVPN sessions belong to which OpenID Connect identity: connected
// clients by client ID, and for a while after a disconnect the session they
// leave behind (it may resume through a stored refresh token).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

class Registry {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  explicit Registry(NowFunc now = [] { return Clock::now(); });

  void Add(Entry entry);
  // Removes the connected entry of cid; with ttl > 0 and a session ID, keeps a
  // dormant copy until now + ttl. Returns the entry as it was while connected.
  std::pair<Entry, bool> Disconnect(uint64_t cid, std::chrono::nanoseconds ttl);
  bool Remove(const Entry& entry);
  std::vector<Entry> Lookup(const Identity& query);
  size_t Len();

 private:
  struct dormantEntry {  // NOLINT(readability-identifier-naming): kept under its established name
    Clock::time_point expiresAt;
    Entry entry;
  };

  void pruneLocked(Clock::time_point now);

  std::unordered_map<uint64_t, Entry> connected_;
  std::unordered_map<std::string, dormantEntry> dormant_;
  std::mutex mu_;
  NowFunc now_;
};

}  // namespace lantora::sessionregistry
