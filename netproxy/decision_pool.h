// A bounded pool of threads for the work of new flows that may block (flow
// decisions, DNS answers that resolve a name first). Jobs run in the order
// they were queued; the pool never grows past its thread count.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CDecisionPool {
 public:
  static constexpr int kThreads = 64;

  explicit CDecisionPool(int threads = kThreads);
  // Runs the jobs still queued, then joins the threads.
  ~CDecisionPool();
  CDecisionPool(const CDecisionPool&) = delete;
  CDecisionPool& operator=(const CDecisionPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
