// Which names belong to the operating system's resolver: local names and the
// names of the hosts file.
#include <strings.h>

#include <cstring>

#include "dns/hosts_file.h"

bool CHostsFileRef::NeedMacDns(const char* name) {
  if (name == nullptr) return false;
  if (strcasecmp(name, "localhost") == 0) return true;
  size_t len = std::strlen(name);
  if (len >= 7 && strcasecmp(name + len - 6, ".local") == 0) return true;
  CCountedHolder<CHostsFileRef> hosts(CHostsFileRef::GetUptodate());
  if (!hosts) return false;
  for (const std::string& h : *hosts) {
    if (strcasecmp(h.c_str(), name) == 0) return true;
  }
  return false;
}
