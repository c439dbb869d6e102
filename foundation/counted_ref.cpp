/*
 * Guards reference counts with a recursive mutex, so a destructor run by the last Release may lock
 * it again.
 */
#include "foundation/counted_ref.h"

#include <cstdio>
#include <cstdlib>

constinit CRecursiveMutex sockets_lock;

void FatalThreadingFailure() {
  std::fputs("[Zelvane] Fatal: threading primitive failed.\n", stderr);
  std::_Exit(1);
}

void CRecursiveMutex::lock() {
  if (pthread_mutex_lock(&m_) != 0) FatalThreadingFailure();
}

void CRecursiveMutex::unlock() {
  if (pthread_mutex_unlock(&m_) != 0) FatalThreadingFailure();
}

void CCountedRef::AddRef() {
  mutex->lock();
  ++refcount;
  mutex->unlock();
}

void CCountedRef::Release() {
  // Copied first, because `delete this` ends the member's life before the unlock.
  CRecursiveMutex* m = mutex;
  m->lock();
  if (refcount-- == 1) delete this;
  m->unlock();
}
