// Session threads in their container, daemon threads and their stop requests.
#include "foundation/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/blocking_socket.h"

namespace {

std::atomic<int> g_alive{0};

// A session that blocks in a receive without time-out until it is cancelled.
class BlockedSession : public CSessionThread {
 public:
  explicit BlockedSession(CSessionContainer& c) : CSessionThread(&RunAndDelete<BlockedSession>, 0x20000, c) {
    ++g_alive;
  }
  ~BlockedSession() override { --g_alive; }
  void Cancel() override { sock.Cancel(); }
  void Run() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw 2;
    peer = fds[1];
    sock.Replace(fds[0]);
    char b;
    sock.TcpReceive(&b, 1);
  }

 private:
  CBlockingSocket sock;
  int peer = -1;

 public:
  void ClosePeer() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(SessionContainer, CancelAndWaitOver200Sessions) {
  CSessionContainer c;
  c.CancelAndWait();  // empty: returns at once
  for (int i = 0; i < 200; ++i) (new BlockedSession(c))->Start();
  while (g_alive.load() != 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(200, c.Count());
  c.CancelAndWait();
  // Every session has deleted itself by the time the wait returns.
  EXPECT_EQ(0, g_alive.load());
  EXPECT_EQ(0, c.Count());
  EXPECT_TRUE(c.list.empty());
}

class Ticker : public CDaemonThread {
 public:
  Ticker() : CDaemonThread(&Proc, 0x100000) {}
  static intptr_t Proc(CWorkerThread* w) {
    auto* self = dynamic_cast<Ticker*>(w);
    while (!self->WaitForStop(30)) ++self->rounds;
    return 0;
  }
  std::atomic<int> rounds{0};
};

TEST(DaemonThread, StopWakesTheWait) {
  Ticker t;
  t.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An unwoken wait would still end after its 30 s and report the request, so
  // the stop must be seen to finish well before that wait could run out.
  auto stopped = std::async(std::launch::async, [&t] { t.Stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)))
      << "the stop request did not wake the waiting thread";
  EXPECT_EQ(0, t.rounds.load());
  // With the stop request already made, the wait returns true at once.
  EXPECT_TRUE(t.WaitForStop(30));
}

TEST(DaemonThread, WaitWithoutRequestTimesOut) {
  Ticker t;  // not started: only its wait is used
  EXPECT_FALSE(t.WaitForStop(1));
}

// A session whose work fails with a C++ exception instead of a socket code.
class ThrowingSession : public CSessionThread {
 public:
  explicit ThrowingSession(CSessionContainer& c) : CSessionThread(&RunAndDelete<ThrowingSession>, 0x20000, c) {}
  void Cancel() override {}
  void Run() { throw std::runtime_error("unexpected"); }
};

TEST(SessionThread, AnExceptionEndsOnlyTheSession) {
  CSessionContainer c;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((new ThrowingSession(c))->Start());
  c.CancelAndWait();
  EXPECT_EQ(0, c.Count());
  EXPECT_TRUE(c.list.empty());
}

// A session with no work: it ends as soon as it starts.
class EmptySession : public CSessionThread {
 public:
  explicit EmptySession(CSessionContainer& c) : CSessionThread(&RunAndDelete<EmptySession>, 0x20000, c) {}
  void Cancel() override {}
  void Run() {}
};

int RefuseThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// Tests switch what starts threads while the service's threads start theirs:
// each start follows the creator of its moment, and every session that did
// start still ends and leaves its container.
TEST(WorkerThread, TheCreatorSwitchesWhileThreadsStart) {
  CSessionContainer c;
  std::atomic<int> started{0}, refused{0};
  std::atomic<bool> stop{false};
  std::thread starter([&] {
    while (!stop.load()) {
      auto* s = new EmptySession(c);
      if (s->Start()) {
        ++started;
      } else {
        delete s;
        ++refused;
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    const int r = refused.load();
    CWorkerThread::create_thread = &RefuseThread;
    while (refused.load() == r) std::this_thread::yield();
    const int s = started.load();
    CWorkerThread::create_thread = &pthread_create;
    while (started.load() == s) std::this_thread::yield();
  }
  stop = true;
  starter.join();
  c.CancelAndWait();
  EXPECT_EQ(0, c.Count());
  EXPECT_TRUE(c.list.empty());
}

// The permissions of the mapping that holds `addr`, from /proc/self/maps;
// empty when nothing is mapped there.
std::string MappingPerms(uintptr_t addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) return perms;
  }
  return {};
}

// Records the permissions of the page just below its own stack.
class StackProbe : public CWorkerThread {
 public:
  StackProbe() : CWorkerThread(&Proc, 0x20000) {}
  static intptr_t Proc(CWorkerThread* w) {
    auto* self = dynamic_cast<StackProbe*>(w);
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
      self->below = MappingPerms(reinterpret_cast<uintptr_t>(base) - 1);
    }
    return 0;
  }
  std::string below;
};

TEST(WorkerThread, SmallStacksHaveAnInaccessibleGuardPageBelow) {
  StackProbe t;
  t.Start();
  t.Join();
  ASSERT_EQ(4u, t.below.size()) << "nothing mapped below the stack";
  EXPECT_EQ("---", t.below.substr(0, 3)) << "an overflow of the stack would write into " << t.below;
}

}  // namespace
