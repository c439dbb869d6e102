// A bounded pool of threads for the work of new flows that may block (flow
// decisions, DNS answers that resolve a name first). Each local user has a
// lane of its own: a user's jobs run in the order they were queued, at most
// kPerUser of them at once, and the lanes with work take turns, so that one
// user's slow flows (names that never resolve) cannot delay another user's.
// The pool never grows past its thread count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class CDecisionPool {
 public:
  static constexpr int kThreads = 64;
  // Threads one user's jobs hold at once: eight users can wait on slow
  // names at the same time and the ninth still finds a free thread.
  static constexpr int kPerUser = 8;
  // Jobs one user may have waiting; past it Submit refuses (a program that
  // opens connections faster than they can be decided is refused at once
  // instead of piling up descriptors and memory).
  static constexpr size_t kQueuedPerUser = 1024;
  // The lane of flows whose owner could not be found.
  static constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;

  explicit CDecisionPool(int threads = kThreads, int perUser = kPerUser);
  // Runs the jobs still queued, then joins the threads.
  ~CDecisionPool();
  CDecisionPool(const CDecisionPool&) = delete;
  CDecisionPool& operator=(const CDecisionPool&) = delete;

  // Queues `job` in `user`'s lane; false (the job dropped) when the lane is full.
  bool Submit(uint32_t user, std::function<void()> job);

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    int running = 0;
    bool ready = false;  // in ready_
  };

  void Work();
  // Under mutex_: puts the lane in the round when it has work and room.
  void MakeReady(uint32_t user, Lane& lane);

  const int per_user_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<uint32_t, Lane> lanes_;
  std::deque<uint32_t> ready_;  // lanes with a job to start, in turn
  size_t pending_ = 0;          // jobs queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
