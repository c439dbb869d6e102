// CControlConnLimits: how many control connections other processes may hold
// open at once, per user and in all. Each live connection costs the service
// a thread and a descriptor; past either cap a new connection is closed at
// once. The service's own tunnel requests are not counted: flows bound them.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>

class CControlConnLimits {
 public:
  // The extension may hold 10,240 descriptors. 512 control connections in
  // all leave more than 9,700 for flows (two descriptors each: the program's
  // side and the proxy's); 64 per user are far more than the administration
  // tool ever opens at once.
  static constexpr int kPerUser = 64;
  static constexpr int kTotal = 512;

  // Counts a new connection of `uid`; false (nothing counted) past a cap.
  bool Admit(uid_t uid);
  // Ends the count of a connection that Admit accepted.
  void Release(uid_t uid);
  int Live() const;

 private:
  mutable std::mutex mutex_;
  std::map<uid_t, int> per_user_;
  int total_ = 0;
};

extern CControlConnLimits control_limits;
