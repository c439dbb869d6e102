#include "netproxy/flow_decision.h"

#include <cerrno>

#include "control/proto.h"
#include "dns/pseudo_dns.h"
#include "dns/target_name.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "ruleset/rset_ref.h"

bool CZlvProcessOutReq::IsPseudoIp(const IP_ADDR* ip, unsigned* pseudoValue) {
  uint32_t v;
  if (ip->is_v4)
    v = ip->v4();
  else if (CBsdSockets::IsIpMapped(ip->addr))
    v = CBsdSockets::UnmapIp(ip->addr);
  else
    return false;
  if (!IsInPseudoRange(v)) return false;
  *pseudoValue = v;
  return true;
}

void CZlvProcessOutReq::RequestTunnel(const UNI_HOSTNAME& target, int port, const std::string& appPath,
                                      const VIA& via, TCP_ADDR* endpoint) {
  SVC_TUNN tunn;
  tunn.flags = 0;  // names are resolved by the proxy
  tunn.app_path = appPath;
  tunn.target = target;
  tunn.port = static_cast<uint32_t>(port);
  via.ProxyChain(tunn.proxies, tunn.route_name);
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcTunn(&tunn, false, &msg);

  CreateLocal(true);
  Connect(kControlSocketPath);
  TcpSend(msg.data, msg.len);
  unsigned char head[kProtoHeadSize];
  Read(head, kProtoHeadSize);
  int size = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) throw kProtoViolation;
  CReallocBuffer body;
  if (size > 0) Read(body.GetBuffer(size), size);
  SVC_ADDR addr;
  CZlvProtoMnpl::GetSvcAddr(CInternalAppProto::Bytes(body.data, static_cast<size_t>(body.len)), &addr);
  *endpoint = addr.addr;
}

bool CZlvProcessOutReq::DoProcessOutReq(bool skipRules, CRsetRef* ref, const char* host, const char* port,
                                        const std::string& appPath, bool tcp, int* result, std::string* directIp,
                                        std::string* tunnelIp, std::string* tunnelPort, int* err,
                                        CPseudoPin* pin) {
  long p = CCommon::Str2Long(port, 10, -1);
  TCP_ADDR target;
  if (p < 1 || p > 65535 || !CBsdSockets::InetAddr(host, &target.ip)) {
    *err = EINVAL;
    return false;
  }
  target.port = static_cast<uint16_t>(p);

  // A pseudo address is held from here on, so that it keeps its name while
  // the rules look at it and, handed to the caller, while the flow lives.
  unsigned pseudo = 0;
  bool isPseudo = IsPseudoIp(&target.ip, &pseudo);
  std::string name;
  CPseudoPin held;
  bool named = isPseudo && held.Acquire(pseudo, name);

  const ROUTING_RULE* rule = nullptr;
  if (!skipRules && ref != nullptr) rule = ref->ApplyFilters(target, appPath, tcp);
  if (rule != nullptr && (rule->action == ROUTING_RULE::kBlock || rule->action == ROUTING_RULE::kBlockUdp)) {
    *result = kRefuse;
    return true;
  }

  if (isPseudo && !named) {
    *err = EACCES;
    return false;
  }
  // A name with bytes no host name has (CR, LF, spaces...) is never put
  // into a proxy request nor resolved.
  if (isPseudo && !IsTargetHostName(name)) {
    *err = EINVAL;
    return false;
  }

  if (rule != nullptr && rule->action == ROUTING_RULE::kTunnel) {
    UNI_HOSTNAME t;
    if (isPseudo) {
      t.type = UNI_HOSTNAME::kName;
      t.hostname = name;
    } else {
      t.FromIp(&target.ip);
    }
    TCP_ADDR endpoint;
    try {
      RequestTunnel(t, static_cast<int>(p), appPath, rule->via, &endpoint);
      if (tunnelIp == nullptr || tunnelPort == nullptr || !CBsdSockets::InetNtoa(&endpoint.ip, tunnelIp))
        throw kProtoViolation;
      *tunnelPort = CCommon::FormatString("%d", endpoint.port);
    } catch (int) {
      Close();
      if (cancelled) throw;
      *err = EACCES;
      return false;
    }
    Close();
    if (pin != nullptr) *pin = std::move(held);
    *result = kTunnel;
    return true;
  }

  if (!isPseudo) {
    *result = kDirect;
    return true;
  }
  IP_ADDR real;
  try {
    Resolve(name.c_str(), &real, false);
  } catch (int) {
    if (cancelled) throw;
    *err = EACCES;
    return false;
  }
  if (directIp == nullptr || !CBsdSockets::InetNtoa(&real, directIp)) {
    *err = EACCES;
    return false;
  }
  if (pin != nullptr) *pin = std::move(held);
  *result = kDirectToRealIp;
  return true;
}
