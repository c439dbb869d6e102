// Which program owns a local socket: the socket's inode from NETLINK_SOCK_DIAG,
// the process holding "socket:[inode]" from /proc/*/fd, then its executable.
// A scan of /proc is expensive, so the finder remembers which processes owned
// sockets lately and looks at them first, keeps the socket inodes a scan saw,
// and scans the newest processes first, stopping at the holder.
#pragma once

#include <sys/types.h>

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

  // The executable path of the program whose socket has the local endpoint
  // `program` and talks to `remote`; empty when not found.
  std::string Find(const SockAddr& program, const SockAddr& remote, bool tcp);
  // The socket's inode, 0 when the kernel knows no such socket.
  static uint64_t SocketInode(const SockAddr& program, const SockAddr& remote, bool tcp);
  // The user id owning that socket, FlowSource::kNoUser when none.
  static uint32_t SocketUser(const SockAddr& program, const SockAddr& remote, bool tcp);
  // Counters of the last lookups, for tests and benchmarks.
  unsigned full_scans = 0;

 private:
  pid_t FindPid(uint64_t inode);
  // True when process `pid` holds the socket `inode`.
  static bool Holds(pid_t pid, uint64_t inode);
  // Walks the processes, newest first, up to the one holding `inode`,
  // remembering every socket inode it sees on the way.
  pid_t FullScan(uint64_t inode);
  void NoteRecent(pid_t pid);

  std::mutex mutex_;
  std::list<pid_t> recent_;                         // most recent first
  std::unordered_map<uint64_t, pid_t> seen_;         // inode -> pid, from the last scan
};

}  // namespace zlv::platform
