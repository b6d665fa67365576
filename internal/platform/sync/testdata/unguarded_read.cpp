// Compiled by platform_sync_analysis_test, which expects the analysis to
// refuse the read in Peek().
#include "internal/platform/sync/mutex.h"

namespace lantora::platform {

class Counter {
 public:
  void Add() {
    sync::MutexLock lock(mu_);
    ++count_;
  }
  int Peek() const { return count_; }

 private:
  mutable sync::Mutex mu_;
  int count_ LANTORA_GUARDED_BY(mu_) = 0;
};

}  // namespace lantora::platform

int main() {
  lantora::platform::Counter c;
  c.Add();
  return c.Peek();
}
