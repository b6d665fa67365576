/*
 * Exercises the in-memory store through its public calls, with time driven by a hand-advanced
 * clock so that expiry can be checked to the nanosecond. Most cases run without a collector
 * thread, which leaves removal to the accesses under test; the collector cases use a 1 ms period
 * and wait on the pass count instead of sleeping. The concurrent cases start several threads, join
 * them at the end of a scope and only then check the tallies.
 */
#include "internal/tokenstorage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/support/matchers/matchers.h"

namespace lantora::tokenstorage {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

using namespace std::chrono_literals;

// The counter is atomic because collector and worker threads read it while a test advances it.
// Func captures this, so the clock has to outlive each store using it; the tests declare it before
// the store for that reason.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  NowFunc Func() {
    return [this] { return Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(Duration d) { ns += d.count(); }
};

// With the default gc of zero no collector starts, so an expired item stays in the map until
// something touches it.
std::unique_ptr<InMemory> Make(std::string_view secret, Duration expires, FakeClock& clock, Duration gc = 0s) {
  auto s = NewInMemoryWithGC(secret, expires, gc, clock.Func());
  EXPECT_THAT(s, IsOk());
  return std::move(*s);
}

const Context ctx = Context::Background();

void ExpectNotExist(const Result<std::string>& r) {
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_THAT(r, ErrorIs(ErrNotExist()));
  EXPECT_THAT(r, HasErrorText("value does not exist"));
}

TEST(InMemory, GetSeesAValueUntilItsExpiryInstant) {
  FakeClock clock;
  auto s = Make("secret", 10min, clock);
  ExpectNotExist(s->Get(ctx, "k"));
  ASSERT_TRUE(s->Set(ctx, "k", "refresh-token"));
  EXPECT_EQ(s->Get(ctx, "k").value_or("?"), "refresh-token");

  clock.Advance(10min);  // exactly at Expires: still valid
  EXPECT_EQ(s->Get(ctx, "k").value_or("?"), "refresh-token");
  clock.Advance(1ns);
  ExpectNotExist(s->Get(ctx, "k"));
  EXPECT_FALSE(s->Data()->Contains("k")) << "an expired item is removed on access";
}

// A conditional write succeeds only over the version read: not after a
// delete, a delete and a new write, or the value's expiry.
TEST(InMemory, SetIfVersionWritesOnlyOverTheValueRead) {
  FakeClock clock;
  auto s = Make("secret", 10min, clock);
  ASSERT_TRUE(s->Set(ctx, "k", "first"));
  auto read = s->GetVersioned(ctx, "k");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Value, "first");
  ASSERT_THAT(s->SetIfVersion(ctx, "k", "second", read->Version), IsOk());
  EXPECT_EQ(s->Get(ctx, "k").value_or("?"), "second");
  // The write of "second" gave the key a new version, so the one in read no longer matches.
  EXPECT_THAT(s->SetIfVersion(ctx, "k", "stale", read->Version), ErrorIs(ErrChanged()));

  auto second = s->GetVersioned(ctx, "k");
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(s->Delete(ctx, "k"));
  EXPECT_THAT(s->SetIfVersion(ctx, "k", "back", second->Version), ErrorIs(ErrChanged()));
  ExpectNotExist(s->Get(ctx, "k"));
  ASSERT_TRUE(s->Set(ctx, "k", "new login"));
  // The version counter belongs to the map and survives the delete: "first" got 1, "second" 2 and
  // "new login" 3, as refused writes draw none. Version 2 therefore does not match, although the
  // key is present again.
  EXPECT_THAT(s->SetIfVersion(ctx, "k", "back", second->Version), ErrorIs(ErrChanged()));
  EXPECT_EQ(s->Get(ctx, "k").value_or("?"), "new login");

  auto third = s->GetVersioned(ctx, "k");
  ASSERT_THAT(third, IsOk());
  clock.Advance(10min + 1ns);
  // The item is still in the map with a matching version here; expiry alone refuses the write.
  EXPECT_THAT(s->SetIfVersion(ctx, "k", "late", third->Version), ErrorIs(ErrChanged()));
}

TEST(InMemory, SetForKeepsItsOwnLifetime) {
  FakeClock clock;
  auto s = Make("secret", 10min, clock);
  ASSERT_THAT(s->SetFor(ctx, "short", "v", 1min), IsOk());
  ASSERT_THAT(s->SetFor(ctx, "long", "v", 1h), IsOk());
  clock.Advance(1min + 1ns);
  ExpectNotExist(s->Get(ctx, "short"));
  // The clock is now 31 minutes and 1 ns past the writes, beyond the store's own 10 minutes but
  // within the hour given to "long".
  clock.Advance(30min);
  EXPECT_EQ(s->Get(ctx, "long").value_or("?"), "v");
}

TEST(InMemory, SetReplacesValueAndExpiry) {
  FakeClock clock;
  auto s = Make("secret", 10min, clock);
  ASSERT_TRUE(s->Set(ctx, "k", "first"));
  clock.Advance(5min);
  ASSERT_TRUE(s->Set(ctx, "k", "second"));
  clock.Advance(6min);  // past the first expiry, before the second
  EXPECT_EQ(s->Get(ctx, "k").value_or("?"), "second");
  EXPECT_EQ(s->Data()->Size(), 1u);
}

TEST(InMemory, ConsumeIsSingleUse) {
  FakeClock clock;
  auto s = Make("secret", 1min, clock);
  ASSERT_TRUE(s->Set(ctx, "k", "v"));
  EXPECT_EQ(s->Consume(ctx, "k").value_or("?"), "v");
  ExpectNotExist(s->Consume(ctx, "k"));
  ExpectNotExist(s->Get(ctx, "k"));

  ASSERT_TRUE(s->Set(ctx, "old", "v"));
  clock.Advance(1min + 1ns);
  ExpectNotExist(s->Consume(ctx, "old"));
  // Consume took the expired item out of the map even though it reported it as missing.
  EXPECT_EQ(s->Data()->Size(), 0u);

  EXPECT_TRUE(s->Delete(ctx, "absent"));
  ASSERT_TRUE(s->Set(ctx, "d", "v"));
  EXPECT_TRUE(s->Delete(ctx, "d"));
  ExpectNotExist(s->Get(ctx, "d"));
}

TEST(InMemory, ConcurrentConsumersGetTheValueOnce) {
  FakeClock clock;
  auto s = Make("secret", 1min, clock);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(s->Set(ctx, "token", "v"));
    std::atomic<int> winners{0}, losers{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          auto r = s->Consume(ctx, "token");
          // A result that is neither the value nor ErrNotExist, such as a decryption error, raises
          // neither counter and so fails the totals below.
          if (r.has_value() && *r == "v")
            ++winners;
          else if (!r.has_value() && Is(r.error(), ErrNotExist()))
            ++losers;
        });
      }
    }
    // The closing brace above destroyed the vector and joined its threads, so both counters are
    // final.
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(losers.load(), 3);
  }
}

TEST(InMemory, ItemMapOutlivesTheStore) {
  FakeClock clock;
  auto first = Make("secret", 1min, clock);
  ASSERT_TRUE(first->Set(ctx, "k", "v"));
  // This reference keeps the items alive once the store that wrote them is destroyed.
  std::shared_ptr<DataMap> shared = first->Data();
  ASSERT_TRUE(first->Close());
  first.reset();

  auto same = Make("secret", 1min, clock);
  ExpectNotExist(same->Get(ctx, "k"));
  ASSERT_TRUE(same->SetStorage(shared));
  EXPECT_EQ(same->Get(ctx, "k").value_or("?"), "v");

  // Under another secret the item is found and unexpired but cannot be opened. That has to surface
  // as a decryption error, not as a missing key.
  auto rotated = Make("new secret", 1min, clock);
  ASSERT_TRUE(rotated->SetStorage(shared));
  auto r = rotated->Get(ctx, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasErrorText("decrypt error: ciphertext authentication failed"));
  EXPECT_FALSE(Is(r.error(), ErrNotExist()));

  auto nil = rotated->SetStorage(nullptr);
  EXPECT_THAT(nil, ErrorIs(ErrNilDataMap()));
  EXPECT_THAT(nil, HasErrorText("data map cannot be nil"));
  EXPECT_EQ(rotated->Data(), shared) << "the current map stays";
}

TEST(InMemory, CollectorRemovesExpiredItems) {
  FakeClock clock;
  auto s = Make("secret", 1min, clock, 1ms);
  ASSERT_TRUE(s->Set(ctx, "old", "v"));
  clock.Advance(30s);
  ASSERT_TRUE(s->Set(ctx, "new", "v"));
  // On a time line from the first Set, "old" expires at 60 s, "new" at 90 s, and the clock now
  // stands at 61 s.
  clock.Advance(31s);  // "old" is past its expiry, "new" is not
  // A pass running during the advance may have read the earlier time; the
  // one after it began later.
  ASSERT_TRUE(s->WaitCollectionPasses(s->CollectionPasses() + 2, 10s));
  EXPECT_FALSE(s->Data()->Contains("old"));
  EXPECT_TRUE(s->Data()->Contains("new"));
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
}

TEST(InMemory, CloseReturnsAtOnce) {
  FakeClock clock;
  // Without a collector, and with one whose period is far away.
  for (Duration gc : {Duration(0s), Duration(-1s), Duration(1h)}) {
    auto s = Make("secret", 1min, clock, gc);
    // A Close that waited for the next tick would hang here for an hour.
    EXPECT_TRUE(s->Close());
    EXPECT_TRUE(s->Close());
  }
  auto real = NewInMemory("secret", 1min);
  ASSERT_THAT(real, IsOk());
  EXPECT_TRUE((*real)->Close());
}

TEST(InMemory, MixedConcurrentUse) {
  FakeClock clock;
  auto s = Make("secret", 1min, clock, 1ms);
  std::shared_ptr<DataMap> shared = s->Data();
  std::atomic<int> wrong{0};
  // Every key only ever holds one value; anything else read back is corruption.
  auto check = [&](const Result<std::string>& r, const std::string& want) {
    // A read may miss, since other threads delete, consume and expire the same keys, but a value
    // that does come back has to be the key's own.
    if (r.has_value() ? *r != want : !Is(r.error(), ErrNotExist())) ++wrong;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          std::string key = fmt::format("k{}", i % 16);
          std::string value = fmt::format("value-{}", i % 16);
          // The offset t makes the four threads do different operations on the same key at equal
          // i. As 16 and 5 share no factor, each key meets all five operations within 80 steps.
          switch ((i + t) % 5) {
            case 0:
              (void)s->Set(ctx, key, value);
              break;
            case 1:
              (void)s->Delete(ctx, key);
              break;
            case 2:
              check(s->Consume(ctx, key), value);
              break;
            // Sets the map already in use, so contents stay the same while the pointer is
            // rewritten under the other threads' reads.
            case 3:
              (void)s->SetStorage(shared);
              break;
            default:
              check(s->Get(ctx, key), value);
              break;
          }
          // Five advances in each of four threads add up to 10 minutes against a lifetime of 1
          // minute, so items also expire during the run.
          if (i % 100 == 0) clock.Advance(30s);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace lantora::tokenstorage
