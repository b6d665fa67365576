/*
 * Runs the Enforcer against a real session registry, with fakes in place of the refresh-state
 * store, the management interface and the metrics. A test fills the registry, calls Revoke or
 * HandleEvent, then compares the result with what the fakes recorded and what the registry still
 * holds. The fixture's enforcers share these objects, so a second enforcer in the same test
 * continues from the state the first one left. One further fake splits a deletion into a local
 * part and a job that blocks, which makes the background queue observable.
 */
#include "internal/revocation/enforcer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "test/support/matchers/matchers.h"

namespace lantora::revocation {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace log = platform::log;
using sessionregistry::Entry;
using sessionregistry::Identity;

// Records the entry before it decides whether to fail, so revoked lists attempts, not successes.
// DeleteRefreshState stays at its default, which does everything at once and returns an empty job,
// so nothing is left for the background.
class FakeRevoker : public RefreshStateRevoker {
 public:
  Status RevokeRefreshState(const Context&, const Logger&, const Entry& entry) override {
    std::lock_guard lock(mu);
    revoked.push_back(entry);
    if (fail.contains(entry.Username)) return std::unexpected(Error::New("storage down"));
    return {};
  }
  std::mutex mu;
  std::vector<Entry> revoked;
  std::set<std::string> fail;  // usernames whose deletion fails
};

// Notes the client ID first, then runs onKill, then fails if told to, so killed holds refused
// kills as well. onKill runs in the middle of a revocation, which lets a test change the registry
// between two sessions.
class FakeKiller : public SessionKiller {
 public:
  Status KillClient(const Context&, const Logger&, uint64_t cid) override {
    killed.push_back(cid);
    if (onKill) onKill(cid);
    if (fail.contains(cid)) return std::unexpected(Error::New("management connection closed"));
    return {};
  }
  std::vector<uint64_t> killed;
  std::set<uint64_t> fail;
  std::function<void(uint64_t)> onKill;
};

class FakeMetrics : public Metrics {
 public:
  void SessionsRevoked(std::string_view source, std::string_view scope, uint64_t count) override {
    // A combination that was not reported has no key at all, so comparing the whole map also
    // proves that nothing else was counted.
    counts[std::string(source) + "/" + std::string(scope)] += count;
  }
  std::map<std::string, uint64_t> counts;
};

const Identity kAlice{.Issuer = "https://idp", .Subject = "alice", .SessionID = "", .Email = "alice@example.com"};

// sid is the identity's SessionID, sessionID the OpenVPN one. AuthenticatedAt stays at the clock's
// epoch unless a test sets it, and the e-mail stays alice's even when another subject is passed.
Entry connected(uint64_t cid, std::string sid, std::string sessionID, std::string username = "alice",
                std::string subject = "alice") {
  Identity id = kAlice;
  id.SessionID = std::move(sid);
  id.Subject = std::move(subject);
  return {.AuthenticatedAt = {},
          .Identity = id,
          .OpenVPNSessionID = std::move(sessionID),
          .Username = std::move(username),
          .CID = cid,
          .Connected = true};
}

class EnforcerTest : public ::testing::Test {
 protected:
  // Returns a prvalue, as the enforcer cannot be copied. Used as make().Revoke(...), the enforcer
  // lives only until the end of that statement, which suits a revoker that leaves no background
  // job.
  Enforcer make(bool userLevel = true) {
    auto conf = config::Default();
    conf.SSF.UserLevelRevocation = userLevel;
    return Enforcer(Logger(log::Format::Console, log::Level::Debug, sink_), conf, registry_, revoker_, killer_,
                    metrics_);
  }
  std::vector<uint64_t> revokedCIDs() {
    std::vector<uint64_t> out;
    for (const auto& e : revoker_->revoked) out.push_back(e.CID);
    return out;
  }

  std::shared_ptr<log::StringSink> sink_ = std::make_shared<log::StringSink>();
  std::shared_ptr<sessionregistry::Registry> registry_ = std::make_shared<sessionregistry::Registry>();
  std::shared_ptr<FakeRevoker> revoker_ = std::make_shared<FakeRevoker>();
  std::shared_ptr<FakeKiller> killer_ = std::make_shared<FakeKiller>();
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
};

TEST_F(EnforcerTest, SessionScopeRevokesOnlyThatSession) {
  registry_->Add(connected(4, "sid-a", "ovpn-a"));
  registry_->Add(connected(5, "sid-b", "ovpn-b"));
  ssf::Event event;
  event.Subject = {.Issuer = "https://idp", .Subject = "alice", .Email = "", .SessionID = "sid-b"};
  auto r = make().HandleEvent(Context::Background(), event);
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 1);
  EXPECT_THAT(killer_->killed, ElementsAre(5u));
  EXPECT_THAT(revokedCIDs(), ElementsAre(5u));
  EXPECT_EQ(registry_->Len(), 1u);
  EXPECT_EQ(metrics_->counts, (std::map<std::string, uint64_t>{{"ssf/session", 1}}));
  EXPECT_THAT(sink_->Text(), HasSubstr("revoked OpenVPN session"));
}

TEST_F(EnforcerTest, UserScopeFollowsTheSwitch) {
  registry_->Add(connected(1, "sid-a", "ovpn-a"));
  registry_->Add(connected(2, "sid-b", "ovpn-b"));
  registry_->Add(connected(3, "sid-c", "ovpn-c"));
  (void)registry_->Disconnect(3, 1h);  // leaves a dormant session "ovpn-c"
  // Bob's entry has alice's issuer and e-mail, so the subject alone keeps him out of the matches.
  registry_->Add(connected(9, "", "ovpn-z", "bob", "bob"));
  const Identity user{.Issuer = "https://idp", .Subject = "alice", .SessionID = "", .Email = ""};

  // The ignored request counts as handled: the status is fine, nothing is revoked, and all four
  // entries remain (three of alice, one of them dormant, and bob's).
  auto off = make(false).Revoke(Context::Background(), user);
  EXPECT_THAT(off.status, IsOk());
  EXPECT_EQ(off.revoked, 0);
  EXPECT_EQ(registry_->Len(), 4u);
  EXPECT_THAT(sink_->Text(),
              HasSubstr("ignoring user-level revocation, because ssf.user-level-revocation is disabled"));

  auto on = make(true).Revoke(Context::Background(), user);
  EXPECT_THAT(on.status, IsOk());
  EXPECT_EQ(on.revoked, 3);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u));  // the dormant session has no client to kill
  // Lookup sorts connected entries by client ID and puts dormant ones, stored with client ID 0,
  // last: hence 1, 2 and then 0.
  EXPECT_THAT(revokedCIDs(), ElementsAre(1u, 2u, 0u));
  EXPECT_EQ(revoker_->revoked.back().OpenVPNSessionID, "ovpn-c");
  EXPECT_EQ(registry_->Len(), 1u);  // bob's
  EXPECT_EQ(metrics_->counts, (std::map<std::string, uint64_t>{{"ssf/user", 3}}));
}

// A back-channel logout names the user it logs out: the SSF switch does not
// apply, and the counter carries its source.
TEST_F(EnforcerTest, BackchannelLogoutOfAUserIgnoresTheSSFSwitch) {
  registry_->Add(connected(1, "sid-a", "ovpn-a"));
  registry_->Add(connected(2, "sid-b", "ovpn-b"));
  const Identity user{.Issuer = "https://idp", .Subject = "alice", .SessionID = "", .Email = ""};
  auto r = make(false).Revoke(Context::Background(), user, Source::BackchannelLogout);
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 2);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u));
  EXPECT_EQ(metrics_->counts, (std::map<std::string, uint64_t>{{"backchannel_logout/user", 2}}));
  EXPECT_THAT(sink_->Text(), HasSubstr("source=backchannel_logout"));
}

// Three sessions under one session ID cover the outcomes: client 1 succeeds, client 2 fails in
// both steps, client 3 only in the deletion. The usernames differ because the fake revoker fails
// by username, the fake killer by client ID.
TEST_F(EnforcerTest, FailuresAreCollectedAndFailedKillsPutBack) {
  registry_->Add(connected(1, "sid", "ovpn-1", "alice"));
  registry_->Add(connected(2, "sid", "ovpn-2", "alice2"));
  registry_->Add(connected(3, "sid", "ovpn-3", "alice3"));
  killer_->fail = {2};
  revoker_->fail = {"alice2", "alice3"};
  Identity query = kAlice;
  query.SessionID = "sid";
  auto r = make().Revoke(Context::Background(), query);
  // A session with a failure in either step is not counted. The first two error lines come from
  // client 2, whose deletion is attempted even though its kill failed; the third comes from client
  // 3.
  EXPECT_EQ(r.revoked, 1);
  EXPECT_THAT(r.status, HasErrorText("terminate OpenVPN session: management connection closed\n"
                                     "delete refresh state: storage down\n"
                                     "delete refresh state: storage down"));
  // The entry whose kill failed is back; the one whose refresh state alone
  // failed is gone (its client was terminated).
  auto left = registry_->Lookup(query);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].CID, 2u);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(metrics_->counts["ssf/session"], 1u);

  // A redelivery tries the put-back entry again.
  killer_->fail.clear();
  revoker_->fail.clear();
  auto again = make().Revoke(Context::Background(), query);
  EXPECT_THAT(again.status, IsOk());
  EXPECT_EQ(again.revoked, 1);
  EXPECT_EQ(registry_->Len(), 0u);
}

TEST_F(EnforcerTest, EntryThatDisconnectsMeanwhileIsCaughtAsDormant) {
  registry_->Add(connected(1, "", "ovpn-1"));
  registry_->Add(connected(2, "", "ovpn-2"));
  // While the first client is being killed, the second disconnects and
  // leaves a dormant session: the removal of the looked-up entry loses.
  killer_->onKill = [&](uint64_t cid) {
    // Disconnect moves the session from client 2 to a dormant entry under "ovpn-2". The copy
    // already looked up still says connected, so Remove searches for client 2 and returns false;
    // only a fresh lookup finds the session again.
    if (cid == 1) (void)registry_->Disconnect(2, 1h);  // the found flag is not the point here
  };
  auto r =
      make().Revoke(Context::Background(), {.Issuer = "https://idp", .Subject = "alice", .SessionID = "", .Email = ""});
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 2);
  EXPECT_THAT(killer_->killed, ElementsAre(1u));
  ASSERT_EQ(revoker_->revoked.size(), 2u);
  EXPECT_FALSE(revoker_->revoked[1].Connected);
  EXPECT_EQ(revoker_->revoked[1].OpenVPNSessionID, "ovpn-2");
  EXPECT_EQ(registry_->Len(), 0u);
}

// The provider's part of a revocation: held until the test lets it go.
class SlowProviderRevoker : public FakeRevoker {
 public:
  explicit SlowProviderRevoker(std::vector<std::string>* order) : order_(order) {}
  Result<ProviderRevocation> DeleteRefreshState(const Context& ctx, const Logger& logger, const Entry& entry) override {
    order_->push_back("delete " + std::to_string(entry.CID));
    if (auto st = RevokeRefreshState(ctx, logger, entry); !st) return Fail(st.error());
    // The job captures this as a plain pointer. That holds because the enforcer keeps a shared_ptr
    // to its revoker, and its thread member, declared last, is joined before that pointer is
    // released.
    return ProviderRevocation([this, cid = entry.CID](const Context& c) {
      std::unique_lock lock(mu);
      started.push_back(cid);
      cv.notify_all();
      // Held until released or until its own time-out cancels it.
      cv.wait(lock, c.StopToken(), [&] { return released; });
      // Reached after a cancellation too, because the result of the wait is not looked at;
      // finished alone does not tell a release from a time-out.
      finished.push_back(cid);
      cv.notify_all();
    });
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The _any variant, because std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  std::vector<uint64_t> started;
  std::vector<uint64_t> finished;
  bool released = false;

 private:
  std::vector<std::string>* order_;
};

// Every session is killed and loses its record before anything waits for
// the provider; the provider revocations run afterwards, in the background.
TEST_F(EnforcerTest, KillsFirstAndRevokesAtTheProviderInTheBackground) {
  std::vector<std::string> order;
  auto slow = std::make_shared<SlowProviderRevoker>(&order);
  killer_->onKill = [&](uint64_t cid) { order.push_back("kill " + std::to_string(cid)); };
  registry_->Add(connected(1, "", "ovpn-1"));
  registry_->Add(connected(2, "", "ovpn-2"));
  auto conf = config::Default();
  conf.SSF.UserLevelRevocation = true;
  // A named enforcer instead of make(): a temporary would be destroyed at the end of the Revoke
  // statement, and its destructor cancels the provider revocations this test waits for.
  Enforcer e(Logger(log::Format::Console, log::Level::Debug, sink_), conf, registry_, slow, killer_, metrics_);
  auto r = e.Revoke(Context::Background(), {.Issuer = "https://idp", .Subject = "alice", .SessionID = "", .Email = ""});
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 2);
  EXPECT_THAT(order, ElementsAre("kill 1", "delete 1", "kill 2", "delete 2"));
  // Revoke returned while the provider still holds the first revocation.
  ASSERT_TRUE(slow->WaitStarted(1));
  {
    // The waiting job has given up the mutex, so this lock can be taken while the job is still
    // held back.
    std::lock_guard lock(slow->mu);
    EXPECT_THAT(slow->finished, IsEmpty());
  }
  slow->Release();
  ASSERT_TRUE(e.WaitIdle(10s));
  EXPECT_THAT(slow->finished, ElementsAre(1u, 2u));
}

// A session authenticated after the revocation was issued (a new login, say)
// is not ended by it, however late the event comes; event_timestamp, when
// present, is the time that counts.
TEST_F(EnforcerTest, SessionsAuthenticatedAfterTheEventAreKept) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Within the allowance after the event still counts as before it (whole
  // seconds, other clocks).
  Entry before = connected(1, "", "ovpn-1");
  // With t0 = 1'700'000'000 the limit is 1'700'000'060: the entries at 1'699'999'999 and exactly
  // 1'700'000'060 are ended, the one at 1'700'000'061 is kept.
  before.AuthenticatedAt = t0 - 1s;
  Entry at = connected(2, "", "ovpn-2");
  at.AuthenticatedAt = t0 + kAuthenticatedAfterAllowance;
  Entry after = connected(3, "", "ovpn-3");
  after.AuthenticatedAt = t0 + kAuthenticatedAfterAllowance + 1s;
  for (const auto& e : {before, at, after}) registry_->Add(e);
  ssf::Event event;
  event.Subject = {.Issuer = "https://idp", .Subject = "alice", .Email = "", .SessionID = ""};
  event.IssuedAt = t0;
  auto r = make().HandleEvent(Context::Background(), event);
  EXPECT_THAT(r.status, IsOk());
  EXPECT_EQ(r.revoked, 2);
  EXPECT_THAT(killer_->killed, ElementsAre(1u, 2u));
  ASSERT_EQ(registry_->Len(), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr("keeping an OpenVPN session authenticated after the revocation was issued"));

  // The event happened before the session began, though issued later.
  event.IssuedAt = t0 + 1h;
  // IssuedAt alone would put the limit at t0 + 1h + 1min and end client 3; the earlier
  // EventTimestamp takes precedence and keeps it.
  event.EventTimestamp = t0;
  auto late = make().HandleEvent(Context::Background(), event);
  EXPECT_EQ(late.revoked, 0);
  EXPECT_EQ(registry_->Len(), 1u);
  event.EventTimestamp = {};
  EXPECT_EQ(make().HandleEvent(Context::Background(), event).revoked, 1);
  EXPECT_EQ(registry_->Len(), 0u);
}

// No match is a success with zero revoked, whereas a zero identity is an error. make() leaves
// user-level revocation on, so carol's query gets past the switch and reaches the lookup.
TEST_F(EnforcerTest, NothingToRevoke) {
  registry_->Add(connected(1, "sid", "ovpn-1"));
  auto none =
      make().Revoke(Context::Background(), {.Issuer = "https://idp", .Subject = "carol", .SessionID = "", .Email = ""});
  EXPECT_THAT(none.status, IsOk());
  EXPECT_EQ(none.revoked, 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("revocation matches no OpenVPN session"));

  auto zero = make().Revoke(Context::Background(), Identity{});
  EXPECT_THAT(zero.status, HasErrorText("revocation has no subject"));
  EXPECT_THAT(killer_->killed, IsEmpty());
  EXPECT_THAT(revoker_->revoked, IsEmpty());
  EXPECT_THAT(metrics_->counts, IsEmpty());
}

}  // namespace
}  // namespace lantora::revocation
