/*
 * Keeps failed connections in one shared deque: LogProxyError builds its record first and takes
 * sockets_lock only to trim and append, and readers copy entries out under that same lock.
 */
#include "control/log.h"

#include <ctime>
#include <mutex>

#include "foundation/counted_ref.h"
#include "foundation/prefs.h"

std::deque<SVC_STAT_LOG_ENTRY> CLog::log_list;
std::atomic<bool> CLog::enabled{true};
std::atomic<uint32_t> CLog::next_entry_id{0};

void CLog::Init() {
  SMiscVars vars;
  CZlvPrefMnpl::GetMiscVars(&vars);
  enabled = vars.error_log;
}

void CLog::LogProxyError(const char* appPath, const char* routeName, const char* target, int port, int error) {
  if (!enabled) return;
  SVC_STAT_LOG_ENTRY e;
  e.id = next_entry_id.fetch_add(1) + 1;
  e.time = static_cast<int64_t>(::time(nullptr));
  e.app_path = appPath != nullptr ? appPath : "";
  e.route_name = routeName != nullptr ? routeName : "";
  e.target = target != nullptr ? target : "";
  e.port = static_cast<uint32_t>(port);
  e.error = error;
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // At 1000 entries one erase leaves 900, so a full log is trimmed once per 100 additions rather
  // than on each one.
  if (log_list.size() >= kCapacity) log_list.erase(log_list.begin(), log_list.begin() + kDropBatch);
  log_list.push_back(std::move(e));
}

void CLog::GetStatLogEntries(bool newerOnly, uint32_t id, long long time, std::vector<SVC_STAT_LOG_ENTRY>* out) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  size_t start = 0;
  if (newerOnly) {
    for (size_t i = log_list.size(); i-- > 0;) {
      if (log_list[i].id != id) continue;
      // Numbering restarts with each run, so an equal id with a different time is another run's
      // entry; start stays 0 and the whole list is returned.
      if (log_list[i].time == time) start = i + 1;
      break;
    }
  }
  out->insert(out->end(), log_list.begin() + static_cast<std::ptrdiff_t>(start), log_list.end());
}

void CLog::Clear() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  log_list.clear();
}
