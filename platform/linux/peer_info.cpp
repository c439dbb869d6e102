#include "platform/peer_info.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <vector>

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

class CNetlinkSocket {
 public:
  CNetlinkSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~CNetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The socket-diagnostics record of the established socket whose own
// endpoint is the peer of `fd` and whose peer is `fd`'s own endpoint.
bool EstablishedPeerSocket(int fd, inet_diag_msg* out) {
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0)
    return false;
  SDiagEnd local, remote;
  if (!DiagEnd(peer, &local) || !DiagEnd(self, &remote) || local.family != remote.family) return false;
  CNetlinkSocket nl;
  if (nl.fd < 0) return false;

  // An exact lookup (no dump): the kernel answers with the one socket whose
  // own endpoint is the "source" and whose peer is the "destination", and
  // only when it is established. A socket closed by its owner lives on as a
  // closing or TIME_WAIT entry that reports user 0 and no inode.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  msg.req.id.idiag_sport = local.port;
  msg.req.id.idiag_dport = remote.port;
  std::memcpy(msg.req.id.idiag_src, local.addr, 16);
  std::memcpy(msg.req.id.idiag_dst, remote.addr, 16);
  msg.req.id.idiag_if = local.scope;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof msg)) return false;

  alignas(nlmsghdr) unsigned char buf[8192];
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  size_t off = 0;
  const size_t total = static_cast<size_t>(n);
  while (total - off >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport &&
          d->idiag_state == TCP_ESTABLISHED) {
        *out = *d;
        return true;
      }
    }
    off += NLMSG_ALIGN(h->nlmsg_len);
  }
  return false;
}

// Whether one of this process's descriptors is the socket with `inode`.
bool HoldsSocketInode(ino_t inode) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool TcpPeerIsOwnSocket(int fd) {
  inet_diag_msg d{};
  if (!EstablishedPeerSocket(fd, &d) || d.idiag_inode == 0) return false;
  return HoldsSocketInode(static_cast<ino_t>(d.idiag_inode));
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
