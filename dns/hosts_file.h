// CHostsFileRef: a published snapshot of the host names listed in "/etc/hosts"
// (addresses are not kept), reloaded when the file changes. Readers keep
// their snapshot until they release it, like the published rule set.
#pragma once

#include <list>
#include <string>

#include "foundation/counted_ref.h"

class CHostsFileRef : public std::list<std::string>, public CCountedRef {
 public:
  static constexpr const char* kPath = "/etc/hosts";

  CHostsFileRef() = default;
  CHostsFileRef(const CHostsFileRef&) = delete;
  CHostsFileRef& operator=(const CHostsFileRef&) = delete;

  static void Initialize() {}
  // Destroys the current snapshot.
  static void Cleanup();
  // The current snapshot with a reference taken (Release() it), reloading the
  // file first when it changed; null when none could be loaded.
  static CHostsFileRef* GetUptodate();

  // The modification time of the file (nanoseconds since the epoch, so that
  // two edits within one second are told apart); false when it cannot be read.
  static bool GetModified(long long& mtime);
  // Reads the file into `hosts`; false when it cannot be read.
  static bool LoadHosts(CHostsFileRef& hosts);
  // Whether a name belongs to the operating system's resolver: "localhost",
  // names under ".local", and the names of the current snapshot.
  static bool NeedMacDns(const char* name);

  // Appends the host names of one line of the file to `names`.
  static void ParseLine(const std::string& line, std::list<std::string>& names);

  // The current snapshot or null, and the modification time it was read at
  // (-1: none, try again on the next use). Guarded by sockets_lock.
  static CHostsFileRef* pCurrent;
  static long long modified;
};
