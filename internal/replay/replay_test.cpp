/*
 * Drives a storage-backed cache limited to two entries through filling up, expiry and reuse. The
 * clock is a shared time point that the test moves by hand, so no step has to wait. The steps
 * build on each other: each count depends on the entries left by the checks before it.
 */
#include "internal/replay/replay.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::replay {
namespace {

using namespace std::chrono_literals;

TEST(StorageCache, BoundedInSizeAndTime) {
  auto store = std::shared_ptr<tokenstorage::InMemory>(
      tokenstorage::NewInMemoryWithGC("0123456789abcdef", 1h, 0ns).value().release());
  auto now = std::make_shared<TimePoint>(std::chrono::sys_days{std::chrono::January / 1 / 2027});
  StorageCache cache(store, 2, [now] { return *now; });
  // Folds the three outcomes (error text, "seen", "new") into one string, so that each step is a
  // single comparison.
  auto check = [&](std::string_view scope, std::string_view id, TimePoint expires) -> std::string {
    auto r = cache.CheckAndAdd(Context::Background(), scope, id, expires);
    if (!r) return r.error().Text();
    return *r ? "seen" : "new";
  };
  EXPECT_EQ(check("iss", "a", *now + 60s), "new");
  EXPECT_EQ(check("iss", "a", *now + 60s), "seen");
  EXPECT_EQ(cache.Seen(Context::Background(), "iss", "a").value(), true);
  EXPECT_EQ(cache.Seen(Context::Background(), "iss", "b").value(), false);
  // The same ID under another scope is a separate entry, and it takes the second and last place.
  EXPECT_EQ(check("other-iss", "a", *now + 60s), "new");
  EXPECT_EQ(check("iss", "b", *now + 90s), "replay cache is full (2 entries)");
  EXPECT_EQ(store->Data()->Size(), 2u);

  // Expired entries leave the cache and the storage.
  *now += 61s;
  // Seen judges by the stored expiry alone; both old entries are still indexed until the next
  // check prunes them.
  EXPECT_EQ(cache.Seen(Context::Background(), "iss", "a").value(), false);
  EXPECT_EQ(check("iss", "b", *now + 60s), "new");
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(store->Data()->Size(), 1u);
  EXPECT_EQ(check("iss", "a", *now + 60s), "new");
  // An event whose time is over is never stored.
  EXPECT_EQ(check("iss", "c", *now), "new");
  EXPECT_EQ(cache.Len(), 2u);

  EXPECT_EQ(StorageCache::Key("iss", "a").size(), std::string("replay:").size() + 64);
  EXPECT_NE(Digest("is", "sa"), Digest("iss", "a"));
  // Without the length in front, both pairs would hash the same bytes, "1:a"; with it they are
  // "0:1:a" and "2:1:a".
  EXPECT_NE(Digest("", "1:a"), Digest("1:", "a"));
}

}  // namespace
}  // namespace lantora::replay
