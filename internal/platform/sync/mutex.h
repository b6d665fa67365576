// Mutexes, scoped locks and a condition variable that clang's thread-safety
// analysis understands (-Wthread-safety, on in every clang build): a member
// says which mutex guards it, a function which mutex it needs held, and the
// compiler refuses a read or write without it.
//
//   sync::Mutex mu_;
//   sync::CondVar cv_;                                  // ready_ became true
//   bool ready_ LANTORA_GUARDED_BY(mu_) = false;
//   sync::MutexLock lock(mu_);
//   if (!cv_.Wait(lock, ctx.StopToken(), [&]() LANTORA_REQUIRES(mu_) { return ready_; })) return ...;
//
// libstdc++'s std::mutex carries no capability attributes, so the daemon's
// code uses these types; they add nothing at run time. PlainCondVar is the
// CondVar for hot wake-ups (see there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define LANTORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LANTORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define LANTORA_CAPABILITY(name) LANTORA_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define LANTORA_SCOPED_CAPABILITY LANTORA_THREAD_ANNOTATION(scoped_lockable)
// A member or variable read and written only with the given mutex held.
#define LANTORA_GUARDED_BY(mu) LANTORA_THREAD_ANNOTATION(guarded_by(mu))
// A pointer whose target is read and written only with the given mutex held.
#define LANTORA_PT_GUARDED_BY(mu) LANTORA_THREAD_ANNOTATION(pt_guarded_by(mu))
// The function (or lambda) runs with these mutexes held by its caller.
#define LANTORA_REQUIRES(...) LANTORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LANTORA_REQUIRES_SHARED(...) LANTORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes (or gives up) these mutexes and returns with them held
// (or released).
#define LANTORA_ACQUIRE(...) LANTORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LANTORA_ACQUIRE_SHARED(...) LANTORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define LANTORA_RELEASE(...) LANTORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LANTORA_RELEASE_SHARED(...) LANTORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define LANTORA_RELEASE_GENERIC(...) LANTORA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define LANTORA_TRY_ACQUIRE(...) LANTORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function takes these mutexes itself: the caller must not hold them.
#define LANTORA_EXCLUDES(...) LANTORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the given mutex.
#define LANTORA_RETURN_CAPABILITY(mu) LANTORA_THREAD_ANNOTATION(lock_returned(mu))
// Leaves a function out of the analysis: only for the lock types themselves
// and for code whose locking the analysis cannot follow (say why).
#define LANTORA_NO_THREAD_SAFETY_ANALYSIS LANTORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace lantora::platform::sync {

class CondVar;
class PlainCondVar;

// Mutex is std::mutex with capability attributes. lock/unlock/try_lock keep
// the standard names so that it is a Lockable; code takes it with MutexLock.
class LANTORA_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() LANTORA_ACQUIRE() { mu_.lock(); }
  void unlock() LANTORA_RELEASE() { mu_.unlock(); }
  bool try_lock() LANTORA_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class PlainCondVar;
  std::mutex mu_;
};

// SharedMutex is std::shared_mutex with capability attributes: WriterLock for
// the exclusive side, ReaderLock for the shared one.
class LANTORA_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() LANTORA_ACQUIRE() { mu_.lock(); }
  void unlock() LANTORA_RELEASE() { mu_.unlock(); }
  bool try_lock() LANTORA_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() LANTORA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() LANTORA_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// MutexLock holds a Mutex from construction to destruction. Unlock and Lock
// give it up and take it again within the scope (say, around a callback);
// the destructor releases it only when held.
class LANTORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) LANTORA_ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  // Takes over a mutex the caller already locked (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) LANTORA_REQUIRES(mu) : mu_(&mu) {}
  ~MutexLock() LANTORA_RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() LANTORA_RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void Lock() LANTORA_ACQUIRE() {
    mu_->lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  friend class PlainCondVar;
  Mutex* mu_;
  bool held_ = true;
};

// WriterLock holds a SharedMutex exclusively for its scope.
class LANTORA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) LANTORA_ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  ~WriterLock() LANTORA_RELEASE() { mu_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* mu_;
};

// ReaderLock holds a SharedMutex shared for its scope.
class LANTORA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) LANTORA_ACQUIRE_SHARED(mu) : mu_(&mu) { mu.lock_shared(); }
  ~ReaderLock() LANTORA_RELEASE() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* mu_;
};

// CondVar waits on a held MutexLock: the mutex is released while waiting and
// held again when a wait returns, so to the analysis the lock is held
// throughout. A predicate runs with the mutex held; annotate the lambda with
// LANTORA_REQUIRES(mu) so that its reads are checked as well. The waits with
// a stop token end when a stop is requested (returning the predicate's value,
// false while the condition is unmet), as std::condition_variable_any's.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(*lock.mu_, std::move(pred));
  }
  template <typename Predicate>
  bool Wait(MutexLock& lock, std::stop_token stop, Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(*lock.mu_, std::move(stop), std::move(pred));
  }

  // True when the predicate holds (it is checked once more at the deadline).
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(*lock.mu_, deadline, std::move(pred));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(*lock.mu_, std::move(stop), deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(*lock.mu_, timeout, std::move(pred));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(*lock.mu_, std::move(stop), timeout, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

// PlainCondVar is CondVar on a std::condition_variable, for waits where the
// wake-up is hot: a notify after the notifier released the mutex wakes the
// waiter without making it wait for a second, internal lock (which
// condition_variable_any holds while notifying).
class PlainCondVar {
 public:
  PlainCondVar() = default;
  PlainCondVar(const PlainCondVar&) = delete;
  PlainCondVar& operator=(const PlainCondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    Native native(*lock.mu_);
    cv_.wait(native.lock, std::move(pred));
  }

  // Waits until pred holds or a stop is requested; returns pred's value. The
  // stop callback takes the waiter's mutex, so a stop cannot fall between
  // the waiter's check and its sleep; the mutex is released around
  // registering and removing the callback, which may run at once or still
  // be running.
  template <typename Predicate>
  bool Wait(MutexLock& lock, const std::stop_token& stop, Predicate pred) LANTORA_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    if (stop.stop_requested()) return false;
    Native native(*lock.mu_);
    native.lock.unlock();
    {
      std::stop_callback onStop(stop, [&] {
        std::lock_guard guard(lock.mu_->mu_);
        cv_.notify_all();
      });
      native.lock.lock();
      while (!pred() && !stop.stop_requested()) cv_.wait(native.lock);
      native.lock.unlock();
    }
    native.lock.lock();
    return pred();
  }

 private:
  // The held mutex as std::condition_variable wants it; handed back held
  // (the MutexLock still owns it) however the wait ends.
  struct Native {
    explicit Native(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Native() { (void)lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace lantora::platform::sync
