// Counts the allocations of the test binary, so a test can show that
// recording under an existing label allocates nothing. Kept in its own file so
// the compiler never pairs these bodies with the callers' new and delete.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

long AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
