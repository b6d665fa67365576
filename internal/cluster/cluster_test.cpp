/*
 * Checks that notices come back from their encoded text unchanged and that malformed ones are
 * refused. Also compares restored sessions with a client list, to see which entries are dropped
 * and which clients are reported as unknown. Everything runs on values in memory, without Redis.
 */
#include "internal/cluster/cluster.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::cluster {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(Notice, RoundTripsBothKinds) {
  Notice revoke;
  revoke.scope = "ssf";
  revoke.id = "jti-1";
  revoke.keepUntil = TimePoint(1767225600s);
  revoke.source = "ssf";
  revoke.identity = {"https://idp", "alice", "sid", "a@x"};
  revoke.issuedAt = TimePoint(1767225000s);
  revoke.node = "vpn-a";
  Notice noTime = revoke;
  // An absent issuedAt has to decode as absent, not as time zero.
  noTime.issuedAt.reset();
  Notice admit;
  admit.kind = Notice::Kind::Admit;
  admit.username = "alice";
  admit.admittedAt = TimePoint(1767225601s);
  admit.cid = 42;
  admit.node = "vpn-b";
  for (const Notice& n : {revoke, noTime, admit}) {
    auto got = DecodeNotice(EncodeNotice(n));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, n);
  }
  EXPECT_THAT(DecodeNotice("{\"kind\":\"other\",\"node\":\"x\"}"), HasErrorText(HasSubstr("kind \"other\"")));
  EXPECT_THAT(DecodeNotice("{\"kind\":\"admit\",\"node\":\"x\",\"user\":\"u\",\"at\":1,\"cid\":-1}"),
              HasErrorText(HasSubstr("cid is not an unsigned integer")));
}

TEST(Reconcile, DropsClientsThatAreGoneOrAnotherAndNamesTheUnknown) {
  // A dormant entry gets client ID 0, so Reconcile must pass over it by its Connected flag and not
  // report it as gone.
  auto stored = [](uint64_t cid, bool connected, int64_t written) {
    StoredSession s;
    s.saved.Entry.CID = connected ? cid : 0;
    s.saved.Entry.Connected = connected;
    s.saved.Entry.OpenVPNSessionID = "s" + std::to_string(cid);
    s.written = TimePoint(std::chrono::seconds(written));
    return s;
  };
  std::vector<StoredSession> restored{stored(1, true, 1000), stored(2, true, 1000), stored(3, true, 1000),
                                      stored(4, true, 1000), stored(9, false, 1000)};
  std::vector<ListedClient> listed{
      {1, 900},   // the same client
      {3, 1001},  // connected after the entry was written: another client
      {4, 0},     // no time listed: trusted
      {7, 950},   // unknown
  };
  Reconciled r = Reconcile(restored, listed);
  std::vector<uint64_t> gone;
  for (const auto& e : r.gone) gone.push_back(e.CID);
  EXPECT_EQ(gone, (std::vector<uint64_t>{2, 3}));
  // Client 3 is in both lists: the old entry under that ID is dropped, and the client now using it
  // has no entry.
  EXPECT_EQ(r.unknown, (std::vector<uint64_t>{3, 7}));
}

}  // namespace
}  // namespace lantora::cluster
