#include "netproxy/decision_pool.h"

#include <cstdlib>
#include <system_error>

CDecisionPool::CDecisionPool(int threads, int perUser) : per_user_(perUser) {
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

void CDecisionPool::MakeReady(uint32_t user, Lane& lane) {
  if (lane.ready || lane.jobs.empty() || lane.running >= per_user_) return;
  lane.ready = true;
  ready_.push_back(user);
  cond_.notify_one();
}

bool CDecisionPool::Submit(uint32_t user, std::function<void()> job) {
  std::lock_guard<std::mutex> g(mutex_);
  Lane& lane = lanes_[user];
  if (lane.jobs.size() >= kQueuedPerUser) return false;
  lane.jobs.push_back(std::move(job));
  ++pending_;
  MakeReady(user, lane);
  return true;
}

void CDecisionPool::Work() {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    cond_.wait(g, [this] { return !ready_.empty() || (stopping_ && pending_ == 0); });
    if (ready_.empty()) {
      cond_.notify_all();  // the others see the end too
      return;
    }
    const uint32_t user = ready_.front();
    ready_.pop_front();
    Lane& lane = lanes_[user];
    lane.ready = false;
    std::function<void()> job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    ++lane.running;
    MakeReady(user, lane);  // its next job waits for its turn behind the other lanes
    g.unlock();
    job();
    job = nullptr;  // what the job held goes before the lock is taken again
    g.lock();
    Lane& after = lanes_[user];
    --after.running;
    --pending_;
    MakeReady(user, after);
    if (after.running == 0 && after.jobs.empty()) lanes_.erase(user);
    if (stopping_ && pending_ == 0) cond_.notify_all();
  }
}
