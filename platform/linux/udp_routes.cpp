// The policy routes of the service, set through the routing netlink interface
// (libmnl): "fwmark <divert mark> lookup <table>" and "local default dev lo"
// in that table, for IPv4 and IPv6, for diverted UDP datagrams; and
// "to 247.128.0.0/9 lookup <table 2>" with "247.128.0.0/9 dev lo" there, so
// that a connection to a pseudo address finds a route whatever routes the
// machine has (the packet filter's redirection takes it on its way out).
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/linux/nft_table.h"

namespace zlv::platform {

namespace {

// Sends one request and reads its acknowledgement; 0 or the error number.
int Talk(mnl_socket* nl, nlmsghdr* nlh) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return errno;
  ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
  if (n < 0) return errno;
  if (mnl_cb_run(buf, static_cast<size_t>(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr) < 0)
    return errno;
  return 0;
}

// The pseudo range, 247.128.0.0/9.
constexpr uint32_t kPseudoNet = 0xF7800000u;
constexpr uint8_t kPseudoPrefix = 9;

// The divert mark's rule, or (`pseudo`) the pseudo range's.
int Rule(mnl_socket* nl, int family, uint16_t type, uint32_t seq, bool pseudo = false) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  nlh->nlmsg_seq = seq;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<uint8_t>(family);
  frh->action = FR_ACT_TO_TBL;
  if (pseudo) {
    frh->dst_len = kPseudoPrefix;
    mnl_attr_put_u32(nlh, FRA_DST, htonl(kPseudoNet));
  } else {
    mnl_attr_put_u32(nlh, FRA_FWMARK, NftTable::kUdpDivertMark);
  }
  mnl_attr_put_u32(nlh, FRA_TABLE, pseudo ? NftTable::kPseudoRouteTable : NftTable::kUdpRouteTable);
  return Talk(nl, nlh);
}

// The local default route of diverted datagrams, or (`pseudo`) the pseudo
// range's route out of loopback. (A local route would make the pseudo
// address the connection's source, which the redirection cannot take.)
int Route(mnl_socket* nl, int family, uint16_t type, uint32_t seq, bool pseudo = false) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  rtm->rtm_table = RT_TABLE_UNSPEC;
  rtm->rtm_protocol = RTPROT_BOOT;
  rtm->rtm_scope = pseudo ? RT_SCOPE_LINK : RT_SCOPE_HOST;
  rtm->rtm_type = pseudo ? RTN_UNICAST : RTN_LOCAL;
  if (pseudo) {
    rtm->rtm_dst_len = kPseudoPrefix;
    mnl_attr_put_u32(nlh, RTA_DST, htonl(kPseudoNet));
  }
  mnl_attr_put_u32(nlh, RTA_TABLE, pseudo ? NftTable::kPseudoRouteTable : NftTable::kUdpRouteTable);
  mnl_attr_put_u32(nlh, RTA_OIF, if_nametoindex("lo"));
  return Talk(nl, nlh);
}

struct MnlSocket {
  MnlSocket() : nl(mnl_socket_open(NETLINK_ROUTE)) {
    if (nl != nullptr && mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl);
      nl = nullptr;
    }
  }
  ~MnlSocket() {
    if (nl != nullptr) mnl_socket_close(nl);
  }
  mnl_socket* nl;
};

}  // namespace

bool UdpDivertRoutes::Install(std::string* errText) {
  MnlSocket s;
  if (s.nl == nullptr) {
    *errText = std::string("routing netlink: ") + std::strerror(errno);
    return false;
  }
  auto seq = static_cast<uint32_t>(time(nullptr));
  for (int family : {AF_INET, AF_INET6}) {
    // Rules left by an earlier run are removed first, so that exactly one remains.
    while (Rule(s.nl, family, RTM_DELRULE, ++seq) == 0) {
    }
    while (family == AF_INET && Rule(s.nl, family, RTM_DELRULE, ++seq, true) == 0) {
    }
    int e = Route(s.nl, family, RTM_NEWROUTE, ++seq);
    if (e == 0) e = Rule(s.nl, family, RTM_NEWRULE, ++seq);
    if (e == 0 && family == AF_INET) e = Route(s.nl, family, RTM_NEWROUTE, ++seq, true);
    if (e == 0 && family == AF_INET) e = Rule(s.nl, family, RTM_NEWRULE, ++seq, true);
    if (e != 0) {
      *errText = std::string("policy route: ") + std::strerror(e);
      installed_ = true;
      Remove();
      return false;
    }
  }
  installed_ = true;
  return true;
}

void UdpDivertRoutes::Remove() {
  if (!installed_) return;
  installed_ = false;
  MnlSocket s;
  if (s.nl == nullptr) return;
  auto seq = static_cast<uint32_t>(time(nullptr)) + 100;
  for (int family : {AF_INET, AF_INET6}) {
    while (Rule(s.nl, family, RTM_DELRULE, ++seq) == 0) {
    }
    while (family == AF_INET && Rule(s.nl, family, RTM_DELRULE, ++seq, true) == 0) {
    }
    Route(s.nl, family, RTM_DELROUTE, ++seq);
    if (family == AF_INET) Route(s.nl, family, RTM_DELROUTE, ++seq, true);
  }
}

}  // namespace zlv::platform
