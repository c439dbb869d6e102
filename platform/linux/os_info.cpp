/*
 * Reports the distribution's VERSION_ID, or the kernel release when os-release yields none.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "platform/os_info.h"

namespace zlv::platform {

std::string OsProductVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    // The size check keeps a lone quote from matching itself as both ends, where size minus 2
    // would wrap.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  utsname u;
  if (uname(&u) == 0) return u.release;
  return {};
}

}  // namespace zlv::platform
