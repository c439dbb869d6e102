/*
 * Keeps a reference-counted list of host names and rereads the file only when its modification
 * time differs from the stored one. A reload fills a separate object first, so a failed read
 * leaves the earlier snapshot available.
 */
#include "dns/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "foundation/bsd_sockets.h"
#include "foundation/data_files.h"

CHostsFileRef* CHostsFileRef::pCurrent = nullptr;
long long CHostsFileRef::modified = -1;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void CHostsFileRef::ParseLine(const std::string& line, std::list<std::string>& names) {
  size_t i = 0, n = line.size();
  auto token = [&]() {
    while (i < n && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < n && !IsSpace(line[i]) && line[i] != '#') ++i;
    return line.substr(start, i - start);
  };
  std::string address = token();
  if (address.empty()) return;  // an empty line or a comment
  IP_ADDR ip;
  if (!CBsdSockets::InetAddr(address.c_str(), &ip)) return;
  for (;;) {
    if (i < n && line[i] == '#') return;
    std::string name = token();
    if (name.empty()) return;
    names.push_back(std::move(name));
  }
}

bool CHostsFileRef::GetModified(long long& mtime) {
  int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return false;
  mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool CHostsFileRef::LoadHosts(CHostsFileRef& hosts) {
  try {
    CTextFile file('#');
    file.Open(kPath, CDiskFile::modeRead, 0);
    std::string line;
    while (file.ReadLine(line)) ParseLine(line, hosts);
    return true;
  } catch (CDiskFileException* e) {
    delete e;
    return false;
  }
}

CHostsFileRef* CHostsFileRef::GetUptodate() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  long long mtime;
  if (!GetModified(mtime)) {
    // Forgetting the time forces a reload once the file is readable again; meanwhile callers still
    // get the old snapshot.
    modified = -1;
  } else if (mtime != modified) {
    auto* fresh = new CHostsFileRef;
    if (LoadHosts(*fresh)) {
      if (pCurrent != nullptr) pCurrent->Release();
      pCurrent = fresh;
      // This time was taken before the read, so an edit made in between shows up as a difference
      // on the next call.
      modified = mtime;
    } else {
      fresh->Release();
      modified = -1;
    }
  }
  // Taken under the lock, so no other thread can swap and release the snapshot before the caller
  // owns its reference.
  if (pCurrent != nullptr) pCurrent->AddRef();
  return pCurrent;
}

void CHostsFileRef::Cleanup() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (pCurrent != nullptr) pCurrent->Release();
  pCurrent = nullptr;
  modified = -1;
}
