// The process-wide recursive mutex `sockets_lock` and CCountedRef, the base of
// objects published once, read by many threads and freed by their last user.
#pragma once

#include <pthread.h>

// A recursive mutex whose lock failures end the process with status 1.
class CRecursiveMutex {
 public:
  // Constant-initialised, so the global one is ready before any constructor runs.
  constexpr CRecursiveMutex() = default;
  CRecursiveMutex(const CRecursiveMutex&) = delete;
  CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

extern CRecursiveMutex sockets_lock;

class CCountedRef {
 public:
  explicit CCountedRef(CRecursiveMutex* m = &sockets_lock) : mutex(m) {}
  virtual ~CCountedRef() = default;

  // Takes a further reference under the mutex.
  void AddRef();
  // Drops a reference; the last one deletes the object, still under the lock.
  void Release();
  int RefCount() const { return refcount; }

 protected:
  CRecursiveMutex* mutex;
  int refcount = 1;
};

// Ends the process with status 1 after a failed threading primitive.
[[noreturn]] void FatalThreadingFailure();
