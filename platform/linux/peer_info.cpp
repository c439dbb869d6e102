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

namespace {

void PutAddr(const IP_ADDR& ip, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (ip.is_v4)
    out[0] = htonl(ip.v4());
  else
    std::memcpy(out, ip.addr, 16);
}

}  // namespace

bool TcpSocketOwner(const TCP_ADDR& local, const TCP_ADDR& remote, unsigned* uid) {
  if (local.ip.is_v4 != remote.ip.is_v4) return false;
  inet_diag_sockid id{};
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  PutAddr(local.ip, id.idiag_src);
  PutAddr(remote.ip, id.idiag_dst);
  id.idiag_if = local.ip.is_v4 ? 0 : local.ip.scope_id;
  inet_diag_msg d{};
  if (!SockDiagExact(local.ip.is_v4 ? AF_INET : AF_INET6, IPPROTO_TCP, id, &d)) return false;
  if (d.id.idiag_sport != id.idiag_sport || d.id.idiag_dport != id.idiag_dport) return false;
  *uid = d.idiag_uid;
  return true;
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
