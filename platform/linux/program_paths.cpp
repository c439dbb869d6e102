#include "platform/linux/program_paths.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/flow_class.h"
#include "platform/linux/kernel_decider.h"
#include "platform/linux/sock_diag.h"

namespace zlv::platform {

namespace {

void PutAddr(const SockAddr& a, __be32 out[4], __be16* port) {
  std::memset(out, 0, 16);
  if (a.Family() == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a.ss);
    std::memcpy(out, &s->sin_addr, 4);
    *port = s->sin_port;
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    std::memcpy(out, &s->sin6_addr, 16);
    *port = s->sin6_port;
  }
}

// "socket:[123]" -> 123, else 0.
uint64_t SocketLinkInode(const char* link) {
  std::string_view v(link);
  if (v.size() < 10 || v.substr(0, 8) != "socket:[" || v.back() != ']') return 0;
  return std::strtoull(link + 8, nullptr, 10);
}

bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

constexpr int kLogSeconds = 60;

// Whether process `pid` runs as `uid` (its /proc folder belongs to it).
bool RunsAs(pid_t pid, uint32_t uid) {
  char dir[32];
  std::snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(pid));
  struct stat st {};
  return ::stat(dir, &st) == 0 && st.st_uid == uid;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Calls `fn(inode, fd)` for every socket descriptor of `pid`; stops when it
// returns true or the budget is spent (each descriptor takes one). True when
// `fn` stopped it.
template <class Fn>
bool ForEachSocket(pid_t pid, unsigned* budget, Fn fn) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  const int dfd = ::dirfd(d);
  bool stopped = false;
  char link[64];
  while (*budget != 0) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    --*budget;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    uint64_t ino = SocketLinkInode(link);
    if (ino != 0 && fn(ino, std::atoi(e->d_name))) {
      stopped = true;
      break;
    }
  }
  ::closedir(d);
  return stopped;
}

// Whether descriptor `fd` of process `pid` is the socket `inode` now: one
// link read.
bool IsSocketAt(pid_t pid, int fd, uint64_t inode) {
  char path[64], link[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
  ssize_t n = ::readlink(path, link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return SocketLinkInode(link) == inode;
}

}  // namespace

namespace {

// The kernel's record of the program socket at `program` talking to `remote`.
bool DiagSocket(const SockAddr& program, const SockAddr& remote, bool tcp, inet_diag_msg* d) {
  if (program.Family() != remote.Family()) return false;
  // The UDP lookup takes the peer as "source" (the kernel's historical order).
  const SockAddr& src = tcp ? program : remote;
  const SockAddr& dst = tcp ? remote : program;
  inet_diag_sockid id{};
  PutAddr(src, id.idiag_src, &id.idiag_sport);
  PutAddr(dst, id.idiag_dst, &id.idiag_dport);
  return SockDiagExact(static_cast<uint8_t>(program.Family()), tcp ? IPPROTO_TCP : IPPROTO_UDP, id, d);
}

}  // namespace

uint64_t ProgramPathFinder::SocketInode(const SockAddr& program, const SockAddr& remote, bool tcp) {
  inet_diag_msg d{};
  return DiagSocket(program, remote, tcp, &d) ? d.idiag_inode : 0;
}

uint32_t ProgramPathFinder::SocketUser(const SockAddr& program, const SockAddr& remote, bool tcp) {
  inet_diag_msg d{};
  return DiagSocket(program, remote, tcp, &d) ? d.idiag_uid : FlowSource::kNoUser;
}

bool ProgramPathFinder::Holds(pid_t pid, uint32_t uid, uint64_t inode, unsigned* budget, Table* table) {
  if (!RunsAs(pid, uid)) return false;
  ForEachSocket(pid, budget, [table](uint64_t ino, int fd) {
    table->emplace(ino, fd);
    return false;
  });
  return table->contains(inode);
}

pid_t ProgramPathFinder::FullScan(uint64_t inode, uint32_t uid, unsigned* budget) {
  full_scans++;
  const pid_t self = ::getpid();
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (!IsPid(e->d_name)) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid != self) pids.push_back(pid);
  }
  ::closedir(d);
  // Newest first: a socket nobody was known to hold mostly belongs to a
  // program that has just started, and where a socket is shared between a
  // parent and its children the newest holder is the one named.
  std::sort(pids.begin(), pids.end(), std::greater<pid_t>());
  for (pid_t pid : pids) {
    if (*budget == 0) return 0;
    if (!RunsAs(pid, uid)) continue;
    if (ForEachSocket(pid, budget, [inode](uint64_t ino, int) { return ino == inode; })) return pid;
  }
  return 0;
}

void ProgramPathFinder::NoteRecent(pid_t pid) {
  recent_.remove(pid);
  recent_.push_front(pid);
  if (recent_.size() > kRecentPids) {
    KeepTable(recent_.back(), {});
    recent_.pop_back();
  }
}

void ProgramPathFinder::KeepTable(pid_t pid, Table table) {
  if (auto it = tables_.find(pid); it != tables_.end()) {
    table_entries_ -= it->second.size();
    tables_.erase(it);
  }
  if (table.empty() || std::find(recent_.begin(), recent_.end(), pid) == recent_.end()) return;
  // Within the bound, the least recent processes' tables go first.
  for (auto it = recent_.rbegin(); table_entries_ + table.size() > budget_ && it != recent_.rend(); ++it)
    if (auto t = tables_.find(*it); t != tables_.end()) {
      table_entries_ -= t->second.size();
      tables_.erase(t);
    }
  if (table_entries_ + table.size() > budget_) return;
  table_entries_ += table.size();
  tables_.emplace(pid, std::move(table));
}

void ProgramPathFinder::NoteOverBudget() {
  over_budget++;
  unsigned count;
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++unlogged_;
    const int64_t now = NowSeconds();
    if (logged_at_ != 0 && now - logged_at_ < kLogSeconds) return;
    logged_at_ = now;
    count = unlogged_;
    unlogged_ = 0;
  }
  syslog(LOG_WARNING,
         "[Zelvane] %u program lookup(s) looked at %u descriptors without finding the socket's owner; "
         "their flows were decided without a program path.",
         count, budget_);
}

pid_t ProgramPathFinder::FindPid(uint64_t inode, uint32_t uid) {
  pid_t known = 0;
  int knownFd = -1;
  std::list<pid_t> recent;
  {
    std::lock_guard<std::mutex> g(mutex_);
    recent = recent_;
    for (pid_t p : recent_) {
      auto t = tables_.find(p);
      if (t == tables_.end()) continue;
      if (auto it = t->second.find(inode); it != t->second.end()) {
        known = p;
        knownFd = it->second;
        break;
      }
    }
  }
  // Seen at a read of its process's table, and still there: the same link
  // read a scan would make.
  if (known != 0 && RunsAs(known, uid) && IsSocketAt(known, knownFd, inode)) {
    std::lock_guard<std::mutex> g(mutex_);
    NoteRecent(known);
    return known;
  }
  unsigned budget = budget_;
  pid_t pid = 0;
  std::vector<std::pair<pid_t, Table>> read;
  for (auto it = recent.begin(); pid == 0 && budget != 0 && it != recent.end(); ++it) {
    Table table;
    if (Holds(*it, uid, inode, &budget, &table)) pid = *it;
    read.emplace_back(*it, std::move(table));
  }
  if (pid == 0 && budget != 0) pid = FullScan(inode, uid, &budget);
  if (pid == 0 && budget == 0) NoteOverBudget();
  std::lock_guard<std::mutex> g(mutex_);
  if (pid != 0) NoteRecent(pid);
  for (auto& [p, table] : read) KeepTable(p, std::move(table));
  return pid;
}

ProgramPathFinder::~ProgramPathFinder() { UseOwners(-1); }

void ProgramPathFinder::UseOwners(int fd) {
  // A lookup still under way with the old table reads it, or finds its
  // descriptor closed and no record: a record is only ever believed once
  // its process is seen running the file recorded.
  const int old = owners_fd_.exchange(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (old >= 0) ::close(old);
}

std::string ProgramPathFinder::RecordedOwner(uint64_t cookie) {
  zlv_owner o{};
  const int fd = owners_fd_.load();
  if (fd < 0 || cookie == 0 || bpf_map_lookup_elem(fd, &cookie, &o) != 0 || o.tgid == 0) return {};
  char exe[64];
  std::snprintf(exe, sizeof exe, "/proc/%u/exe", o.tgid);
  // The process may have ended, and its number gone to another program, or
  // it may run another file since: only the file recorded is taken, the
  // same before and after its path is read.
  auto runsRecorded = [&] {
    struct stat st {};
    return ::stat(exe, &st) == 0 && static_cast<uint64_t>(st.st_ino) == o.ino &&
           KernelDecider::KernelDev(st.st_dev) == o.dev;
  };
  char path[4096];
  if (!runsRecorded()) return {};
  ssize_t n = ::readlink(exe, path, sizeof path - 1);
  if (n <= 0 || !runsRecorded()) return {};
  by_owner++;
  return std::string(path, static_cast<size_t>(n));
}

std::string ProgramPathFinder::Find(const SockAddr& program, const SockAddr& remote, bool tcp) {
  inet_diag_msg d{};
  if (!DiagSocket(program, remote, tcp, &d) || d.idiag_inode == 0) return {};
  const uint64_t cookie =
      static_cast<uint64_t>(d.id.idiag_cookie[0]) | static_cast<uint64_t>(d.id.idiag_cookie[1]) << 32;
  if (std::string recorded = RecordedOwner(cookie); !recorded.empty()) return recorded;
  pid_t pid = FindPid(d.idiag_inode, d.idiag_uid);
  if (pid == 0) return {};
  char exe[64];
  std::snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(pid));
  char path[4096];
  ssize_t n = ::readlink(exe, path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace zlv::platform
