/*
 * Counts live control connections under one mutex, so that Admit checks both caps and counts in
 * one step.
 */
#include "control/conn_limits.h"

CControlConnLimits control_limits;

bool CControlConnLimits::Admit(uid_t uid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (total_ >= kTotal) return false;
  int& mine = per_user_[uid];
  if (mine >= kPerUser) return false;
  ++mine;
  ++total_;
  return true;
}

void CControlConnLimits::Release(uid_t uid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = per_user_.find(uid);
  if (it == per_user_.end()) return;
  // Dropping a zero count keeps the map to users with live connections.
  if (--it->second == 0) per_user_.erase(it);
  --total_;
}

int CControlConnLimits::Live() const {
  std::lock_guard<std::mutex> g(mutex_);
  return total_;
}
