// Locks the compiler can check. Thin wrappers over the std types, annotated for clang's
// thread-safety analysis (-Wthread-safety): a field declared GUARDED_BY(FLock) may only be
// touched while FLock is held, a method declared REQUIRES(FLock) only called with it held,
// one declared EXCLUDES(FLock) only without it. Under g++ the annotations compile to
// nothing and the wrappers to the std types they hold.
//
// Use these on classes with more than one lock, and on locks whose fields are easy to
// touch from the wrong place. CI builds the tree with clang and -Werror=thread-safety.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KORVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KORVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KORVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KORVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KORVA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KORVA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KORVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KORVA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KORVA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KORVA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KORVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace korva {

// std::mutex, annotated.
class CAPABILITY("mutex") TMutex {
 public:
  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // For std::condition_variable waits (see TUniqueLock::native).
  std::mutex& native() { return FMutex; }

 private:
  std::mutex FMutex;
};

// std::shared_mutex, annotated.
class CAPABILITY("shared_mutex") TSharedMutex {
 public:
  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { FMutex.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { FMutex.unlock_shared(); }

 private:
  std::shared_mutex FMutex;
};

// Holds a TMutex (or any annotated exclusive lock) for its scope.
template <class TLock = TMutex>
class SCOPED_CAPABILITY TBasicLockGuard {
 public:
  explicit TBasicLockGuard(TLock& lock) ACQUIRE(lock) : FLock(lock) { FLock.lock(); }
  ~TBasicLockGuard() RELEASE() { FLock.unlock(); }
  TBasicLockGuard(const TBasicLockGuard&) = delete;
  TBasicLockGuard& operator=(const TBasicLockGuard&) = delete;

 private:
  TLock& FLock;
};
using TLockGuard = TBasicLockGuard<TMutex>;

// Holds a shared lock (TSharedMutex, TReadWriteSync) for reading for its scope.
template <class TLock>
class SCOPED_CAPABILITY TReadLock {
 public:
  explicit TReadLock(TLock& lock) ACQUIRE_SHARED(lock) : FLock(lock) { FLock.lock_shared(); }
  ~TReadLock() RELEASE() { FLock.unlock_shared(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TLock& FLock;
};

// Holds a TMutex for its scope and lends it to a std::condition_variable, which releases
// and takes it again while it waits (the analysis sees it held throughout; a wait
// predicate that reads guarded fields is marked NO_THREAD_SAFETY_ANALYSIS).
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& lock) ACQUIRE(lock) : FLock(lock.native()) {}
  ~TUniqueLock() RELEASE() {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;
  std::unique_lock<std::mutex>& native() { return FLock; }

 private:
  std::unique_lock<std::mutex> FLock;
};

}  // namespace korva
