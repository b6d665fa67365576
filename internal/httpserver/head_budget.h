// The memory that request heads hold across all connections of a listener
// (internal to this package). Each request is bounded on its own; this
// bounds them together, so that many connections with large heads cost at
// most the budget, not their number times the per-request limit.
#pragma once

#include <atomic>
#include <cstddef>

namespace lantora::httpserver {

// Every connection holds this much of its heads without counting it: the
// heads of ordinary requests never touch the shared count, and idle
// connections, whose buffers are cut down to this, hold nothing of it.
inline constexpr size_t kUncountedHeadBytes = 8 << 10;

class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool Take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// What one connection holds of a budget; it gives it back when it ends.
class HeadCharge {
 public:
  explicit HeadCharge(HeadBudget& budget) : budget_(budget) {}
  ~HeadCharge() { Release(); }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // Holds what `bytes` of heads cost beyond the uncounted part; false, still
  // holding what it held, when the budget has no room for more.
  bool Hold(size_t bytes) {
    size_t want = bytes > kUncountedHeadBytes ? bytes - kUncountedHeadBytes : 0;
    if (want == held_) return true;  // (ordinary requests: the shared count is not touched)
    if (want > held_) {
      if (!budget_.Take(want - held_)) return false;
    } else {
      budget_.Give(held_ - want);
    }
    held_ = want;
    return true;
  }
  void Release() { (void)Hold(0); }  // giving back never fails

 private:
  HeadBudget& budget_;
  size_t held_ = 0;
};

}  // namespace lantora::httpserver
