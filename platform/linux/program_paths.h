// Which program owns a local socket: the socket's inode from NETLINK_SOCK_DIAG,
// the process holding "socket:[inode]" from /proc/*/fd, then its executable.
// A scan of /proc is expensive. The finder reads the whole descriptor table
// of each process that owned sockets lately and keeps it, so a socket such a
// program opened before the read costs one link read to confirm; a program
// opening many sockets is read once for many of its flows. A socket not in
// a kept table has those processes' tables read afresh, then the newest
// processes scanned first, stopping at the holder. Any user can make a scan
// long (many processes with many descriptors), so only the processes of the
// user who owns the socket are looked at, and each lookup has a budget of
// descriptors it may look at: past it the owner is not found, as when it has
// gone, and that is logged once a minute. No lock is held while a lookup
// walks /proc, so lookups run side by side. Where the kernel recorded who
// handed the socket to the service (by the socket's cookie), that process
// is asked first, and kept only if it still runs the executable recorded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/flow_source.h"

namespace zlv::platform {

class ProgramPathFinder {
 public:
  static constexpr size_t kRecentPids = 16;
  // Descriptors one lookup may look at: a machine's whole table is some
  // thousands; 20,000 readlink calls take some tens of milliseconds.
  static constexpr unsigned kScanBudget = 20000;

  explicit ProgramPathFinder(unsigned budget = kScanBudget) : budget_(budget) {}
  ~ProgramPathFinder();
  ProgramPathFinder(const ProgramPathFinder&) = delete;
  ProgramPathFinder& operator=(const ProgramPathFinder&) = delete;

  // Reads the kernel's table of sockets' owners (a BPF map of socket cookie
  // -> struct zlv_owner) through a copy of `fd`; called before any lookup.
  void UseOwners(int fd);

  // The executable path of the program whose socket has the local endpoint
  // `program` and talks to `remote`; empty when not found.
  std::string Find(const SockAddr& program, const SockAddr& remote, bool tcp);
  // The socket's inode, 0 when the kernel knows no such socket.
  static uint64_t SocketInode(const SockAddr& program, const SockAddr& remote, bool tcp);
  // The user id owning that socket, FlowSource::kNoUser when none.
  static uint32_t SocketUser(const SockAddr& program, const SockAddr& remote, bool tcp);
  // Counters of the last lookups, for tests and benchmarks.
  std::atomic<unsigned> full_scans{0};
  std::atomic<unsigned> over_budget{0};
  std::atomic<unsigned> by_owner{0};  // found through the kernel's record

  // A process's socket descriptors as a read found them: inode -> descriptor.
  using Table = std::unordered_map<uint64_t, int>;

 private:
  pid_t FindPid(uint64_t inode, uint32_t uid);
  // True when process `pid` runs as `uid` and holds the socket `inode`; its
  // whole table is read into `table`. Each descriptor looked at takes one of
  // `*budget`.
  static bool Holds(pid_t pid, uint32_t uid, uint64_t inode, unsigned* budget, Table* table);
  // Walks the processes of `uid`, newest first, up to the one holding `inode`.
  pid_t FullScan(uint64_t inode, uint32_t uid, unsigned* budget);
  // Under mutex_.
  void NoteRecent(pid_t pid);
  void KeepTable(pid_t pid, Table table);
  void NoteOverBudget();

  // The path of the executable the kernel recorded for the socket with
  // `cookie`, if its process still runs that file; empty otherwise.
  std::string RecordedOwner(uint64_t cookie);

  const unsigned budget_;
  std::atomic<int> owners_fd_{-1};
  std::mutex mutex_;
  std::list<pid_t> recent_;                  // most recent first
  std::unordered_map<pid_t, Table> tables_;  // of recent processes, `budget_` entries at most in all
  size_t table_entries_ = 0;
  int64_t logged_at_ = 0;  // steady seconds of the last log line
  unsigned unlogged_ = 0;  // lookups over budget since then
};

}  // namespace zlv::platform
