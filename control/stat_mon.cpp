/*
 * Publishes four status bytes, each stored twice: in the object's atomics, which can be read
 * without a lock, and in the attached shared segment.
 */
#include "control/stat_mon.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "control/inter_sync.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"

CStatMon* stat_mon = nullptr;

CStatMon::CStatMon() : CDaemonThread(&CStatMon::ThreadProc, kStackSize) {
  segment_status = CInterSync::NetproxyAttach();
  if (segment_status == nullptr) {
    std::string token;
    ErrorToken(1207, 0, 0, token);
    syslog(LOG_ERR, "[Zelvane] Fatal: Error reference: %s.", token.c_str());
    _exit(1);
  }
}

intptr_t CStatMon::ThreadProc(CWorkerThread* self) {
  dynamic_cast<CStatMon*>(self)->Run();
  return 0;
}

// The wait comes first, so this loop publishes nothing for the first 14400 seconds; until some
// call to UpdateStats, the bytes in `status` stay zero and IsActive is false.
void CStatMon::Run() {
  while (!WaitForStop(kRefreshSeconds)) UpdateStats(true);
}

void CStatMon::UpdateStats(bool /*periodic*/) {
  // Held from reading the switch to the last store, so overlapping updates cannot leave an older
  // value behind.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  unsigned char active = CZlvPrefMnpl::GetDisabled() ? 0 : 1;
  const unsigned char bytes[4] = {1, 1, 1, active};
  for (int i = 0; i < 4; ++i) {
    status[i].store(bytes[i], std::memory_order_relaxed);
    reinterpret_cast<volatile unsigned char*>(segment_status)[i] = bytes[i];
  }
}
