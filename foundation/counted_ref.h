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

// Holds one counted reference and releases it when it goes out of scope.
// Adopts a reference already taken (GetUptodate); Release() drops it early.
template <class T>
class CCountedHolder {
 public:
  CCountedHolder() = default;
  explicit CCountedHolder(T* adopted) : p_(adopted) {}
  ~CCountedHolder() { Release(); }
  CCountedHolder(const CCountedHolder&) = delete;
  CCountedHolder& operator=(const CCountedHolder&) = delete;
  CCountedHolder(CCountedHolder&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CCountedHolder& operator=(CCountedHolder&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Release() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Ends the process with status 1 after a failed threading primitive.
[[noreturn]] void FatalThreadingFailure();
