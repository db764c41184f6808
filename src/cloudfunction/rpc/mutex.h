// A mutex and its scoped lock with clang's thread-safety annotations, so
// that a clang build with -Wthread-safety checks that state marked
// CLOUDFUNCTION_GUARDED_BY(mu) is touched only with mu held. Other
// compilers see plain std::mutex semantics.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CLOUDFUNCTION_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CLOUDFUNCTION_THREAD_ANNOTATION(x)
#endif

#define CLOUDFUNCTION_CAPABILITY(x) CLOUDFUNCTION_THREAD_ANNOTATION(capability(x))
#define CLOUDFUNCTION_SCOPED_CAPABILITY CLOUDFUNCTION_THREAD_ANNOTATION(scoped_lockable)
#define CLOUDFUNCTION_GUARDED_BY(x) CLOUDFUNCTION_THREAD_ANNOTATION(guarded_by(x))
#define CLOUDFUNCTION_ACQUIRED_AFTER(...) \
  CLOUDFUNCTION_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CLOUDFUNCTION_REQUIRES(...) \
  CLOUDFUNCTION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CLOUDFUNCTION_EXCLUDES(...) CLOUDFUNCTION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CLOUDFUNCTION_ACQUIRE(...) CLOUDFUNCTION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CLOUDFUNCTION_RELEASE(...) CLOUDFUNCTION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CLOUDFUNCTION_TRY_ACQUIRE(...) \
  CLOUDFUNCTION_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace cloudfunction::rpc {

class CLOUDFUNCTION_CAPABILITY("mutex") Mutex {
 public:
  void lock() CLOUDFUNCTION_ACQUIRE() { mu_.lock(); }
  void unlock() CLOUDFUNCTION_RELEASE() { mu_.unlock(); }
  bool try_lock() CLOUDFUNCTION_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Wait sleeps once on a condition variable
// with the mutex released meanwhile; callers loop on their condition in
// their own body, where the analysis sees the lock held.
class CLOUDFUNCTION_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CLOUDFUNCTION_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() CLOUDFUNCTION_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // The same with a deadline: true when it has passed.
  template <class TimePoint>
  bool WaitUntil(std::condition_variable& cv, const TimePoint& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace cloudfunction::rpc
