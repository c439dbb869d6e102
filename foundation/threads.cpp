/*
 * Runs a procedure on a new pthread, handing it the worker object, and provides two ways to end
 * it. A session is detached and ends itself through Delete; a list under sockets_lock and an
 * atomic count let CancelAndWait reach the sessions and wait for them. A daemon stays joinable,
 * and its own mutex guards the stop flag that Stop sets and WaitForStop reads.
 */
#include "foundation/threads.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "foundation/counted_ref.h"

static void* ThreadEntry(void* arg) {
  auto* w = static_cast<CWorkerThread*>(arg);
  // w may be gone once the procedure returns, since a session deletes itself there, so nothing
  // here may use it afterwards.
  return reinterpret_cast<void*>(w->procedure(w));
}

std::atomic<CWorkerThread::Creator> CWorkerThread::create_thread{&pthread_create};

bool CWorkerThread::TryStart() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) FatalThreadingFailure();
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) != 0) FatalThreadingFailure();
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size)) != 0)
    FatalThreadingFailure();
  // One inaccessible page below the stack: an overflow of the small stacks
  // faults there instead of writing over whatever lies below.
  if (pthread_attr_setguardsize(&attr, static_cast<size_t>(::sysconf(_SC_PAGESIZE))) != 0) FatalThreadingFailure();
  if (pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) != 0) FatalThreadingFailure();
  int rc = create_thread.load()(&thread, &attr, &ThreadEntry, this);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno. These two mean a shortage
  // the caller can survive; other errors are fatal.
  if (rc == EAGAIN || rc == ENOMEM) return false;
  if (rc != 0) FatalThreadingFailure();
  return true;
}

void CWorkerThread::Start() {
  if (!TryStart()) FatalThreadingFailure();
}

void CWorkerThread::Join() {
  if (pthread_join(thread, nullptr) != 0) FatalThreadingFailure();
}

void CSessionThread::LogUnexpectedEnd(const char* what) {
  syslog(LOG_ERR, "[Zelvane] A session ended on an unexpected failure: %s.", what);
}

bool CSessionThread::Start() {
  // The new thread may finish at once; its Delete then blocks on this lock until the session is
  // detached, listed and counted.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (!TryStart()) return false;
  if (pthread_detach(thread) != 0) FatalThreadingFailure();
  container.list.push_back(this);
  position = std::prev(container.list.end());
  listed = true;
  container.count.fetch_add(1);
  return true;
}

void CSessionThread::Delete() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // Taken before `delete this`, because the count is still needed when the member reference is
  // gone.
  CSessionContainer& c = container;
  if (listed) {
    c.list.erase(position);
    listed = false;
  }
  delete this;
  // The count drops only after the object is gone, so a waiter that sees 0
  // knows every session has finished with its memory.
  c.count.fetch_sub(1);
}

int CSessionContainer::Count() const { return count.load(); }

void CSessionContainer::CancelAndWait() {
  {
    // The lock keeps the list unchanged during the loop and must be released before the wait,
    // since Delete needs it to bring the count down.
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    for (CSessionThread* t : list) t->Cancel();
  }
  while (Count() != 0) usleep(10000);
}

CDaemonThread::CDaemonThread(Procedure proc, int stackSize) : CWorkerThread(proc, stackSize) {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) FatalThreadingFailure();
  // The default attributes time waits by the realtime clock, which matches the time() deadline in
  // WaitForStop.
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) FatalThreadingFailure();
  if (pthread_cond_init(&cond_, &attr) != 0) FatalThreadingFailure();
  pthread_condattr_destroy(&attr);
}

// Does not join: the thread must have ended, normally through Stop, before its mutex and condition
// are destroyed.
CDaemonThread::~CDaemonThread() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void CDaemonThread::Stop() {
  if (pthread_mutex_lock(&mutex_) != 0) FatalThreadingFailure();
  stop_ = true;
  if (pthread_cond_signal(&cond_) != 0) FatalThreadingFailure();
  // Unlocking must come before Join, as WaitForStop has to retake the mutex to return.
  if (pthread_mutex_unlock(&mutex_) != 0) FatalThreadingFailure();
  Join();
}

bool CDaemonThread::WaitForStop(int seconds) {
  if (pthread_mutex_lock(&mutex_) != 0) FatalThreadingFailure();
  // An absolute deadline in whole seconds, so repeated waits do not extend it: 5 seconds asked for
  // at 100.7 end at 105.0, after 4.3.
  timespec deadline{time(nullptr) + seconds, 0};
  while (!stop_) {
    int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0 && rc != EINTR) FatalThreadingFailure();
  }
  bool stop = stop_;
  if (pthread_mutex_unlock(&mutex_) != 0) FatalThreadingFailure();
  return stop;
}
