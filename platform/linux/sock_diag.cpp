/*
 * Sends the kernel one request on a fresh netlink socket, reads one reply datagram and walks its
 * messages up to the first socket entry. A failed step or a reply without an entry gives false and
 * leaves `out` untouched.
 */
#include "platform/linux/sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zlv::platform {

bool SockDiagExact(uint8_t family, uint8_t protocol, const inet_diag_sockid& id, inet_diag_msg* out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  // One bit per socket state, all set, so the request rules no state out.
  msg.req.idiag_states = ~0u;
  msg.req.id = id;
  // Without a cookie the kernel matches on the endpoints alone, whatever cookie the caller's `id`
  // holds.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  bool found = false;
  alignas(nlmsghdr) unsigned char buf[8192];
  if (n == static_cast<ssize_t>(sizeof msg)) {
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
  } else {
    n = 0;
  }
  size_t off = 0;
  const size_t total = n > 0 ? static_cast<size_t>(n) : 0;
  while (!found && total - off >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
    // A length below the header's could keep the walk from advancing; one beyond the rest would
    // read past the reply.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
    // A socket that does not exist is answered with an error message, which ends the search.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      std::memcpy(out, NLMSG_DATA(h), sizeof *out);
      found = true;
    }
    off += NLMSG_ALIGN(h->nlmsg_len);
  }
  ::close(fd);
  return found;
}

}  // namespace zlv::platform
