// The published rule set's answer to which names belong to the operating
// system's resolver: local names and the names of the hosts file.
#include <strings.h>

#include <cstring>

#include "dns/hosts_file.h"
#include "ruleset/rset_ref.h"

bool CRsetRef::NeedMacDns(const char* name) {
  if (name == nullptr) return false;
  if (strcasecmp(name, "localhost") == 0) return true;
  size_t len = std::strlen(name);
  if (len >= 7 && strcasecmp(name + len - 6, ".local") == 0) return true;
  CHostsFileRef* hosts = CHostsFileRef::GetUptodate();
  if (hosts == nullptr) return false;
  bool found = false;
  for (const std::string& h : *hosts) {
    if (strcasecmp(h.c_str(), name) == 0) {
      found = true;
      break;
    }
  }
  hosts->Release();
  return found;
}
