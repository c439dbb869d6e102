#include "netproxy/decision_pool.h"

#include <cstdlib>
#include <system_error>

CDecisionPool::CDecisionPool(int threads) {
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    std::_Exit(1);  // a thread that cannot be created ends the process
  }
}

CDecisionPool::~CDecisionPool() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  cond_.notify_all();
  for (auto& t : threads_) t.join();
}

void CDecisionPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    jobs_.push_back(std::move(job));
  }
  cond_.notify_one();
}

void CDecisionPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> g(mutex_);
      cond_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}
