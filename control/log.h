// The error log: an in-memory list of the proxied connections that failed,
// oldest first, at most 1000 entries (the 100 oldest go when it is full).
// Entries are numbered from 1 in each run of the extension, so a client names
// an entry by its number and time to ask only for the ones after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "control/proto.h"

class CLog {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kDropBatch = 100;

  // Sets `enabled` from the stored ErrorLog option.
  static void Init();
  // Adds an entry unless the log is switched off.
  static void LogProxyError(const char* appPath, const char* routeName, const char* target, int port, int error);
  // Appends copies of the entries, oldest first: all of them, or with
  // `newerOnly` those after the entry (`id`, `time`); when that entry is no
  // longer there, all of them.
  static void GetStatLogEntries(bool newerOnly, uint32_t id, long long time, std::vector<SVC_STAT_LOG_ENTRY>* out);
  // Removes every entry; the numbering goes on.
  static void Clear();

  static std::deque<SVC_STAT_LOG_ENTRY> log_list;  // guarded by sockets_lock
  static std::atomic<bool> enabled;
  static std::atomic<uint32_t> next_entry_id;  // the last number handed out
};
