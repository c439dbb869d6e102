// The status monitor: a daemon thread that publishes the extension's status
// in the shared status segment every four hours and at once after a change.
// Byte 0: the extension runs; bytes 1 and 2: reserved (1); byte 3: proxying
// is switched on.
#pragma once

#include <atomic>

#include "foundation/threads.h"

class CStatMon : public CDaemonThread {
 public:
  static constexpr int kStackSize = 0x100000;
  static constexpr int kRefreshSeconds = 14400;

  // Attaches the status segment; when that fails the extension cannot run
  // (fatal error reference 1207).
  CStatMon();

  static intptr_t ThreadProc(CWorkerThread* self);
  void Run();
  // Reads the disabled switch and stores the four bytes in this object and
  // in the segment. `periodic` tells the monitor's own calls from those after
  // a change; both do the same.
  void UpdateStats(bool periodic);
  // Byte 3, read without a lock by every new flow.
  bool IsActive() const { return status[3].load(std::memory_order_relaxed) != 0; }

  std::atomic<unsigned char> status[4] = {};
  unsigned char* segment_status = nullptr;
};

// The extension's one status monitor (created by the flow provider).
extern CStatMon* stat_mon;
