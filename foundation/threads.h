// Worker threads: CWorkerThread owns a thread procedure; CSessionThread is a
// detached, cancellable thread listed in a CSessionContainer that deletes itself
// when its work ends; CDaemonThread is joinable with a stop request it can wait
// on; CServerThread joins a worker thread with a socket class.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>

class CWorkerThread {
 public:
  using Procedure = intptr_t (*)(CWorkerThread*);

  CWorkerThread(Procedure proc, int stackSize) : procedure(proc), stack_size(stackSize) {}
  virtual ~CWorkerThread() = default;

  // Starts the thread (joinable, the given stack size and a guard page below
  // the stack); any failure ends the process with status 1.
  void Start();
  // The same, but a thread that cannot be created (out of memory or of
  // threads) gives false instead of ending the process.
  bool TryStart();
  void Join();

  // What starts a thread: pthread_create (tests put a failing one here). Any
  // thread may switch it while others start threads.
  using Creator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static std::atomic<Creator> create_thread;

  pthread_t thread{};
  Procedure procedure;
  int stack_size;
};

class CSessionContainer;

class CSessionThread : public CWorkerThread {
 public:
  CSessionThread(Procedure proc, int stackSize, CSessionContainer& container)
      : CWorkerThread(proc, stackSize), container(container) {}
  virtual void Cancel() = 0;

  // Starts, detaches and lists the thread, all under sockets_lock. False
  // when the thread could not be created: nothing is listed and the caller
  // still owns the object.
  bool Start();
  // The thread's last act: unlists and deletes the object.
  void Delete();

  // Runs a session's `Run()` (which ends by throwing a socket error code) and
  // deletes the session afterwards. Any other exception ends the session too,
  // with a line in the system log. For use in thread procedures.
  template <class T>
  static intptr_t RunAndDelete(CWorkerThread* w) {
    T* self = dynamic_cast<T*>(w);
    try {
      self->Run();
    } catch (int) {
    } catch (const std::exception& e) {
      LogUnexpectedEnd(e.what());
    } catch (...) {
      LogUnexpectedEnd("unknown exception");
    }
    self->Delete();
    return 0;
  }
  static void LogUnexpectedEnd(const char* what);

  CSessionContainer& container;
  std::list<CSessionThread*>::iterator position;
  bool listed = false;
};

class CSessionContainer {
 public:
  // Cancels every listed thread under sockets_lock, then polls the count every
  // 10 ms until it is 0.
  void CancelAndWait();
  int Count() const;

  std::list<CSessionThread*> list;
  std::atomic<int> count{0};
};

class CDaemonThread : public CWorkerThread {
 public:
  CDaemonThread(Procedure proc, int stackSize);
  ~CDaemonThread() override;

  // Sets the stop flag, signals and joins the thread.
  void Stop();
  // Waits for a stop request at most `seconds`; true when stop was requested.
  bool WaitForStop(int seconds);

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  bool stop_ = false;
};

template <class T>
class CServerThread : public CWorkerThread, public T {
 public:
  template <class... Args>
  CServerThread(Procedure proc, int stackSize, Args&&... args)
      : CWorkerThread(proc, stackSize), T(static_cast<Args&&>(args)...) {}
};
