#include "platform/peer_info.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/sock_diag.h"

namespace zlv::platform {

bool UnixPeerIds(int fd, unsigned* uid, unsigned* gid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  *uid = cred.uid;
  *gid = cred.gid;
  return true;
}

bool UnixPeerCredentials(int fd, UnixPeer* out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
    return false;
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  return true;
}

namespace {

// One end of a connection as the socket-diagnostics request wants it: the
// family, the port and address in network order, and the interface of a
// scoped IPv6 address.
struct SDiagEnd {
  int family = 0;
  __be16 port = 0;
  __be32 addr[4] = {};
  uint32_t scope = 0;
};

bool DiagEnd(const sockaddr_storage& ss, SDiagEnd* out) {
  out->family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out->port = a.sin_port;
    out->addr[0] = a.sin_addr.s_addr;
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  out->port = a.sin6_port;
  std::memcpy(out->addr, &a.sin6_addr, 16);
  out->scope = a.sin6_scope_id;
  return true;
}

// The socket-diagnostics record of the established socket whose own
// endpoint is the peer of `fd` and whose peer is `fd`'s own endpoint. A socket
// closed by its owner lives on as a closing or TIME_WAIT entry that reports
// user 0 and no inode: only the established state counts.
bool EstablishedPeerSocket(int fd, inet_diag_msg* out) {
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0)
    return false;
  SDiagEnd local, remote;
  if (!DiagEnd(peer, &local) || !DiagEnd(self, &remote) || local.family != remote.family) return false;
  inet_diag_sockid id{};
  id.idiag_sport = local.port;
  id.idiag_dport = remote.port;
  std::memcpy(id.idiag_src, local.addr, 16);
  std::memcpy(id.idiag_dst, remote.addr, 16);
  id.idiag_if = local.scope;
  inet_diag_msg d{};
  if (!SockDiagExact(static_cast<uint8_t>(local.family), IPPROTO_TCP, id, &d)) return false;
  if (d.id.idiag_sport != id.idiag_sport || d.id.idiag_dport != id.idiag_dport) return false;
  if (d.idiag_state != TCP_ESTABLISHED) return false;
  *out = d;
  return true;
}

// A socket's cookie: a number the kernel gives each socket once, never
// reused while the machine runs; 0 when `fd` is no socket.
uint64_t SocketCookie(int fd) {
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0 || len != sizeof cookie) return 0;
  return cookie;
}

// The sockets this process vouched for, by cookie, with the descriptor that
// held each. An entry is good while that descriptor still holds the socket;
// the stale ones (closed, the number reused) go when the table has doubled
// since it was last swept, so each vouch costs constant time on average.
class VouchedSockets {
 public:
  void Add(int fd) {
    const uint64_t cookie = SocketCookie(fd);
    if (cookie == 0) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (held_.size() >= sweep_at_) {
      std::erase_if(held_, [](const auto& e) { return SocketCookie(e.second) != e.first; });
      sweep_at_ = std::max(kFirstSweep, 2 * held_.size());
    }
    held_[cookie] = fd;
  }

  // Whether the socket with `cookie` was vouched for and is still held by
  // its descriptor. The descriptor is only asked for its socket's cookie:
  // another thread may close it meanwhile.
  bool Holds(uint64_t cookie) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = held_.find(cookie);
    return it != held_.end() && SocketCookie(it->second) == cookie;
  }

 private:
  static constexpr size_t kFirstSweep = 64;
  std::mutex mutex_;
  std::unordered_map<uint64_t, int> held_;
  size_t sweep_at_ = kFirstSweep;
};

VouchedSockets& Vouched() {
  static VouchedSockets* v = new VouchedSockets;  // outlives every thread that may still ask at exit
  return *v;
}

}  // namespace

void VouchOwnSocket(int fd) { Vouched().Add(fd); }

bool TcpPeerIsOwnSocket(int fd) {
  inet_diag_msg d{};
  if (!EstablishedPeerSocket(fd, &d) || d.idiag_inode == 0) return false;
  const uint64_t cookie = static_cast<uint64_t>(d.id.idiag_cookie[0]) | static_cast<uint64_t>(d.id.idiag_cookie[1]) << 32;
  return cookie != 0 && Vouched().Holds(cookie);
}

bool AdminGroupId(unsigned* gid, bool* found) {
  *found = false;
  std::vector<char> buf(16384);
  for (const char* name : {"sudo", "wheel", "admin"}) {
    group g{};
    group* res = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(name, &g, buf.data(), buf.size(), &res)) == ERANGE) buf.resize(buf.size() * 2);
    if (rc != 0 && rc != ENOENT && rc != ESRCH) return false;
    if (res != nullptr) {
      *gid = res->gr_gid;
      *found = true;
      return true;
    }
  }
  return true;
}

}  // namespace zlv::platform
