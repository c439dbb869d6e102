#include "platform/peer_info.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

void PutAddr(const IP_ADDR& ip, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (ip.is_v4)
    out[0] = htonl(ip.v4());
  else
    std::memcpy(out, ip.addr, 16);
}

class CNetlinkSocket {
 public:
  CNetlinkSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~CNetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

bool TcpSocketOwner(const TCP_ADDR& local, const TCP_ADDR& remote, unsigned* uid) {
  if (local.ip.is_v4 != remote.ip.is_v4) return false;
  CNetlinkSocket nl;
  if (nl.fd < 0) return false;

  // An exact lookup (no dump): the kernel answers with the one socket whose
  // own endpoint is the "source" and whose peer is the "destination".
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = local.ip.is_v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  PutAddr(local.ip, msg.req.id.idiag_src);
  PutAddr(remote.ip, msg.req.id.idiag_dst);
  msg.req.id.idiag_if = local.ip.is_v4 ? 0 : local.ip.scope_id;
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
      if (d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport) {
        *uid = d->idiag_uid;
        return true;
      }
    }
    off += NLMSG_ALIGN(h->nlmsg_len);
  }
  return false;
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
