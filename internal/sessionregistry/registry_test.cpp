/*
 * Checks the registry's rules under a clock that moves only when a test moves it, so expiry can be
 * tested to the nanosecond. Most tests build entries with the fixture's helper, run a few calls
 * and read the result back through Lookup, Len or Snapshot. A recording observer rebuilds the
 * contents purely from what it is told, which shows whether the notifications add up to the
 * registry's own state. The long random test runs the registry beside a simple model and compares
 * the two, order included, as it goes.
 */
#include "internal/sessionregistry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace lantora::sessionregistry {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_, whose clock function reads it through this at every call: raising
  // now_ is enough to let time pass. It starts well after the epoch, so a real time is never the
  // zero time that Saved uses for connected entries.
  Clock::time_point now_ = Clock::time_point() + 1000h;
  Registry registry_{[this] { return now_; }};

  // Connected and AuthenticatedAt stay at their defaults; it is Add that makes the entry a
  // connected one. The username follows the client ID, so Make(1, ...) can be found as "user1".
  Entry Make(uint64_t cid, std::string sid, Identity id) {
    Entry e;
    e.CID = cid;
    e.OpenVPNSessionID = std::move(sid);
    e.Identity = std::move(id);
    e.Username = "user" + std::to_string(cid);
    return e;
  }
};

// Keeps what an observer was told, by entry name, as a store would.
class Mirror final : public Observer {
 public:
  // The map assignment replaces an entry of the same name, as the Observer contract says. Only
  // connected entries that are not renewals raise fresh; dormant copies do not count.
  void Stored(const Saved& saved, bool renewed) override {
    entries[name(saved.Entry)] = saved;
    if (saved.Entry.Connected && !renewed) ++fresh;
  }
  void Erased(const Entry& entry) override { entries.erase(name(entry)); }
  // fresh is left alone, so entries that were there before the observer was set are not counted as
  // new connections.
  void Reset(std::vector<Saved> all) override {
    entries.clear();
    for (auto& s : all) entries[name(s.Entry)] = s;
  }
  // Puts the entries in Snapshot's order so that the two vectors can be compared with ==. The
  // map's own order would not do, as its keys are text: "c10" comes before "c2". Dormant entries
  // all have client ID 0 and so fall through to the session ID.
  std::vector<Saved> Sorted() const {
    std::vector<Saved> out;
    for (const auto& [k, v] : entries) out.push_back(v);
    std::sort(out.begin(), out.end(), [](const Saved& a, const Saved& b) {
      if (a.Entry.Connected != b.Entry.Connected) return a.Entry.Connected;
      if (a.Entry.CID != b.Entry.CID) return a.Entry.CID < b.Entry.CID;
      return a.Entry.OpenVPNSessionID < b.Entry.OpenVPNSessionID;
    });
    return out;
  }
  // The prefix keeps the two kinds of name apart: client ID 5 is "c5", a dormant session "5" is
  // "d5".
  static std::string name(const Entry& e) {
    return e.Connected ? "c" + std::to_string(e.CID) : "d" + e.OpenVPNSessionID;
  }
  std::map<std::string, Saved> entries;
  int fresh = 0;
};

TEST(IdentityTest, MatchesRules) {
  Identity entry{"https://idp", "alice", "s1", "Alice@Example.com"};
  struct Case {
    const char* name;
    Identity query;
    bool want;
  } cases[] = {
      {"zero query matches nothing", {}, false},
      {"email ignores case and issuer", {"", "", "", "alice@EXAMPLE.com"}, true},
      {"issuer and subject", {"https://idp", "alice", "", ""}, true},
      {"other subject", {"https://idp", "bob", "", ""}, false},
      {"session id", {"", "", "s1", ""}, true},
      {"issuer is exact", {"https://IDP", "", "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry.matches(c.query), c.want) << c.name;

  // A field the entry lacks does not satisfy a query that asks for it; only empty query fields
  // match anything.
  Identity noSubject{"https://idp", "", "", ""};
  EXPECT_FALSE(noSubject.matches(Identity{"https://idp", "alice", "", ""}));
  EXPECT_FALSE(Identity{}.matches(Identity{}));
}

// The receiver wins wherever it has a value: "iss" and "sid-old" stay, and only the subject and
// e-mail come from the argument.
TEST(IdentityTest, MergeFillsOnlyEmptyFields) {
  Identity stored{"iss", "", "sid-old", ""};
  Identity fresh{"other", "sub", "sid-new", "e@x"};
  EXPECT_EQ(stored.Merge(fresh), (Identity{"iss", "sub", "sid-old", "e@x"}));
}

TEST_F(RegistryTest, LookupOrdersConnectedByCIDThenDormantBySession) {
  Identity alice{"iss", "alice", "", ""};
  registry_.Add(Make(7, "sess-b", alice));
  registry_.Add(Make(3, "sess-c", alice));
  registry_.Add(Make(9, "sess-a", alice));
  registry_.Add(Make(5, "", Identity{"iss", "bob", "", ""}));
  // Client 9 turns dormant and its client ID becomes 0, so ordering by ID alone would put it
  // first; it must come after 3 and 7.
  registry_.Disconnect(9, 1h);

  auto found = registry_.Lookup(Identity{"iss", "alice", "", ""});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].CID, 3u);
  EXPECT_EQ(found[1].CID, 7u);
  EXPECT_FALSE(found[2].Connected);
  EXPECT_EQ(found[2].CID, 0u);
  EXPECT_EQ(found[2].OpenVPNSessionID, "sess-a");
  EXPECT_TRUE(registry_.Lookup(Identity{}).empty());
  // Bob counts here too: clients 3, 7 and 5 are connected and "sess-a" is dormant.
  EXPECT_EQ(registry_.Len(), 4u);
}

TEST_F(RegistryTest, DormantEntriesExpireAndResume) {
  Identity alice{"iss", "alice", "", ""};
  registry_.Add(Make(1, "sess", alice));
  auto [removed, ok] = registry_.Disconnect(1, 10min);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(removed.Connected);
  EXPECT_EQ(removed.CID, 1u);

  // The expiry time itself is already too late: one nanosecond before the ten minutes are up the
  // entry is found, at ten minutes it is gone.
  now_ += 10min - 1ns;
  EXPECT_EQ(registry_.Lookup(alice).size(), 1u);
  now_ += 1ns;
  EXPECT_TRUE(registry_.Lookup(alice).empty());
  EXPECT_EQ(registry_.Len(), 0u);

  // Resume: a new connection with the dormant session ID replaces it.
  registry_.Add(Make(2, "sess2", alice));
  registry_.Disconnect(2, 1h);
  // This copy still names the entry by its session ID, a name that stops existing once client 3
  // takes the session over below.
  Entry dormant = registry_.Lookup(alice).at(0);
  registry_.Add(Make(3, "sess2", alice));
  auto found = registry_.Lookup(alice);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].Connected);
  // Removing the stale dormant copy finds nothing and leaves the connection alone.
  EXPECT_FALSE(registry_.Remove(dormant));
  EXPECT_EQ(registry_.Len(), 1u);
  EXPECT_TRUE(registry_.Remove(found[0]));
  EXPECT_EQ(registry_.Len(), 0u);
}

// A renegotiation or reconnect of the same user's session keeps the time of
// its first authentication (a revocation issued in between still ends it);
// another user's login in its place does not.
TEST_F(RegistryTest, RenewedSessionsKeepTheirFirstAuthenticationTime) {
  Identity alice{"iss", "alice", "sid", ""};
  Entry first = Make(1, "sess", alice);
  first.AuthenticatedAt = now_;
  registry_.Add(first);
  Entry renegotiated = first;
  renegotiated.AuthenticatedAt = now_ + 1h;
  registry_.Add(renegotiated);
  EXPECT_EQ(registry_.Lookup(alice).at(0).AuthenticatedAt, now_);

  (void)registry_.Disconnect(1, 1h);  // dormant under "sess"
  // A new client ID with the dormant session's ID: the time is carried over from the dormant
  // entry, so the later one given here is not kept.
  Entry reconnected = Make(2, "sess", alice);
  reconnected.AuthenticatedAt = now_ + 2h;
  registry_.Add(reconnected);
  EXPECT_EQ(registry_.Lookup(alice).at(0).AuthenticatedAt, now_);

  // Same client ID and same session ID, but another subject, so Bob's own time stands.
  Identity bob{"iss", "bob", "", ""};
  Entry other = Make(2, "sess", bob);
  other.AuthenticatedAt = now_ + 3h;
  registry_.Add(other);
  EXPECT_EQ(registry_.Lookup(bob).at(0).AuthenticatedAt, now_ + 3h);
}

// Disconnect reports success whenever there was a connected entry, even if no dormant copy is
// kept. Client 1 has no time to live, client 2 has no session ID to be kept under, and a second
// call for client 2 finds nothing.
TEST_F(RegistryTest, DisconnectWithoutTTLOrSessionLeavesNothing) {
  Identity alice{"iss", "alice", "", ""};
  registry_.Add(Make(1, "sess", alice));
  registry_.Add(Make(2, "", alice));
  EXPECT_TRUE(registry_.Disconnect(1, 0s).second);
  EXPECT_TRUE(registry_.Disconnect(2, 1h).second);
  EXPECT_FALSE(registry_.Disconnect(2, 1h).second);
  EXPECT_EQ(registry_.Len(), 0u);
}

TEST_F(RegistryTest, ConnectedReturnsOnlyConnectedEntriesOfTheGivenIDs) {
  Identity alice{"iss", "alice", "", ""};
  registry_.Add(Make(1, "s1", alice));
  registry_.Add(Make(2, "s2", {}));  // no identity: still found by its ID
  registry_.Add(Make(3, "s3", alice));
  ASSERT_TRUE(registry_.Disconnect(3, 1h).second);  // dormant now
  // 3 is dormant and 9 was never added, so both drop out, and the rest keep the order asked for:
  // 2, then 1.
  const uint64_t ids[] = {2, 3, 1, 9};
  std::vector<uint64_t> got;
  for (const Entry& e : registry_.Connected(ids)) got.push_back(e.CID);
  EXPECT_EQ(got, (std::vector<uint64_t>{2, 1}));
}

// The registry against a plain model of the rules (two maps, linear scans)
// through a long random run of operations: resizes, reused slots, expiries,
// replaced and resumed sessions, and e-mail addresses that differ only in
// letter case (the Kelvin sign folds to "k").
TEST_F(RegistryTest, AgreesWithAPlainModel) {
  struct Model {
    std::map<uint64_t, Entry> connected;
    std::map<std::string, std::pair<Clock::time_point, Entry>> dormant;
    // Uses <= because an entry is gone at its expiry time. It is called in the same places where
    // the registry is expected to drop expired entries.
    void prune(Clock::time_point now) {
      std::erase_if(dormant, [&](const auto& d) { return d.second.first <= now; });
    }
  } model;
  const std::vector<Identity> identities = {
      {"iss-a", "alice", "sid-1", "alice@example.com"},
      {"iss-a", "alice", "sid-2", "ALICE@example.com"},
      {"iss-b", "alice", "", "kate@example.com"},
      {"iss-a", "bob", "sid-3", "\u212Aate@EXAMPLE.com"},
      {"", "", "", "carol@example.com"},
      {"iss-b", "", "sid-1", ""},
  };
  std::vector<Identity> queries = identities;
  queries.push_back({"iss-a", "", "", ""});
  queries.push_back({"", "alice", "", ""});
  queries.push_back({"", "", "", "KATE@example.COM"});
  queries.push_back({"iss-c", "", "", ""});

  // What the observer is told adds up to the registry's contents.
  auto mirror = std::make_shared<Mirror>();
  registry_.SetObserver(mirror);
  // The fixed seed makes every run perform the same steps, so a reported step number can be
  // reached again.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int step = 0; step < 6000; ++step) {
    // The ranges are small against 6000 steps, so client IDs and session IDs keep colliding. About
    // one session in four has no ID and can never become dormant.
    uint64_t cid = pick(1500) + 1;
    std::string session = pick(4) == 0 ? "" : "s" + std::to_string(pick(1000));
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        Entry e = Make(cid, session, identities[pick(identities.size())]);
        e.AuthenticatedAt = now_;
        registry_.Add(e);
        // Pruned before the lookups below, so an expired session cannot pass on its authentication
        // time.
        model.prune(now_);
        // A renewal of the same user's session keeps its first time.
        auto earlier = [&](const Entry& before) {
          if (before.Identity.Issuer == e.Identity.Issuer && before.Identity.Subject == e.Identity.Subject &&
              before.AuthenticatedAt < e.AuthenticatedAt) {
            e.AuthenticatedAt = before.AuthenticatedAt;
          }
        };
        // Both the dormant entry of this session and the connected one of this client may apply.
        // Each can only lower the time, so the earliest one wins.
        if (auto d = model.dormant.find(session); !session.empty() && d != model.dormant.end())
          earlier(d->second.second);
        if (auto c = model.connected.find(cid); c != model.connected.end()) earlier(c->second);
        e.Connected = true;
        // The dormant entry goes whoever the new user is; only the inherited time depends on the
        // identity.
        if (!session.empty()) model.dormant.erase(session);
        model.connected[cid] = e;
        break;
      }
      case 4:
      case 5: {
        auto ttl = std::chrono::minutes(pick(3) * 10);
        auto [got, ok] = registry_.Disconnect(cid, ttl);
        model.prune(now_);
        auto it = model.connected.find(cid);
        ASSERT_EQ(ok, it != model.connected.end());
        if (!ok) break;
        ASSERT_EQ(got, it->second);
        if (ttl > 0s && !got.OpenVPNSessionID.empty()) {
          Entry d = got;
          d.Connected = false;
          d.CID = 0;
          model.dormant[got.OpenVPNSessionID] = {now_ + ttl, d};
        }
        model.connected.erase(it);
        break;
      }
      case 6: {
        Entry e;
        e.Connected = pick(2) == 0;
        e.CID = cid;
        e.OpenVPNSessionID = session;
        // No pruning here: a dormant entry past its time can still be removed until an Add,
        // Disconnect or Lookup has cleared it. An empty session ID is never a key of the model, so
        // that removal must return false.
        bool want = e.Connected ? model.connected.erase(cid) > 0 : model.dormant.erase(session) > 0;
        ASSERT_EQ(registry_.Remove(e), want);
        break;
      }
      case 7:
        now_ += std::chrono::minutes(pick(4));
        break;
      default: {
        const Identity& q = queries[pick(queries.size())];
        model.prune(now_);
        // The maps run by ascending client ID and then by session ID, which is the order Lookup
        // promises, so the comparison checks order as well as contents.
        std::vector<Entry> want;
        for (const auto& [c, e] : model.connected) {
          if (e.Identity.matches(q)) want.push_back(e);
        }
        for (const auto& [sid, d] : model.dormant) {
          if (d.second.Identity.matches(q)) want.push_back(d.second);
        }
        ASSERT_EQ(registry_.Lookup(q), want) << "step " << step;
        ASSERT_EQ(registry_.Len(), model.connected.size() + model.dormant.size());
        // Lookup has just cleared expired entries, so this holds only if the observer was told of
        // those too.
        ASSERT_EQ(registry_.Snapshot(), mirror->Sorted()) << "step " << step;
      }
    }
  }
}

TEST_F(RegistryTest, SnapshotRestoresIntoAnotherRegistry) {
  Identity alice{"iss", "alice", "sid-1", "a@x"};
  auto mirror = std::make_shared<Mirror>();
  registry_.Add(Make(1, "s1", alice));
  registry_.SetObserver(mirror);        // told what is there already
  registry_.Add(Make(1, "s1", alice));  // a renegotiation
  registry_.Add(Make(2, "s2", alice));
  registry_.Disconnect(2, 10min);
  // Client 1 came in through Reset and then as a renewal, so client 2 is the only fresh
  // connection.
  EXPECT_EQ(mirror->fresh, 1);
  std::vector<Saved> saved = registry_.Snapshot();
  EXPECT_EQ(mirror->Sorted(), saved);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].ExpiresAt, now_ + 10min);

  Registry next([this] { return now_; });
  Entry live = Make(1, "other", Identity{"iss", "bob", "", ""});
  // saved[0] has client ID 1 as well and is skipped, while the dormant saved[1] comes back with
  // its expiry unchanged.
  next.Add(live);  // a client ID already in use keeps its entry
  next.Restore(saved);
  std::vector<Saved> got = next.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Entry.Identity.Subject, "bob");
  EXPECT_EQ(got[1], saved[1]);

  now_ += 10min;  // expired dormant entries are not restored
  Registry later([this] { return now_; });
  later.Restore(saved);
  EXPECT_EQ(later.Len(), 1u);
  EXPECT_EQ(later.ConnectedByUsername("user1").size(), 1u);
  EXPECT_TRUE(later.ConnectedByUsername("user2").empty());
}

}  // namespace
}  // namespace lantora::sessionregistry
