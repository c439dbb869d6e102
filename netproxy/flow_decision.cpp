/*
 * Decides what becomes of one outbound flow: refused, sent directly, sent directly to a freshly
 * resolved address, or carried through a tunnel endpoint. DoProcessOutReq parses the target, pins
 * the name behind a pseudo address, asks the rule set, and then does whatever blocking work the
 * plan needs, either a request on the control socket or a name lookup. Failures inside that work
 * are thrown as ints and turned into an errno value, except after cancellation, when they go on to
 * the caller. The list of the machine's own addresses is a process-wide cache under its own mutex.
 */
#include "netproxy/flow_decision.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "control/proto.h"
#include "dns/pseudo_dns.h"
#include "dns/target_name.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "ruleset/rset_ref.h"

// Recognises a pseudo address both as plain IPv4 and as IPv4-mapped IPv6. `pseudoValue` is written
// only when the result is true.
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

namespace {

constexpr int kOwnAddressesSeconds = 2;  // how long the list of our addresses is trusted
constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Both forms of an address as 16 bytes: IPv4 as IPv4-mapped IPv6.
std::array<unsigned char, 16> Bytes16(const IP_ADDR& ip) {
  std::array<unsigned char, 16> b{};
  if (ip.is_v4) {
    b[10] = b[11] = 0xFF;
    const uint32_t v = ip.v4();
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  } else {
    std::memcpy(b.data(), ip.addr, 16);
  }
  return b;
}

bool IsOwnAddress(const std::array<unsigned char, 16>& b) {
  static std::mutex mutex;
  static std::vector<std::array<unsigned char, 16>> own;
  static std::chrono::steady_clock::time_point read_at;
  std::lock_guard<std::mutex> g(mutex);
  const auto now = std::chrono::steady_clock::now();
  // An empty list is read again at once, so a failed getifaddrs is retried on the next call
  // instead of being kept for two seconds.
  if (own.empty() || now - read_at > std::chrono::seconds(kOwnAddressesSeconds)) {
    own.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        IP_ADDR a;
        if (i->ifa_addr->sa_family == AF_INET) {
          // Converted to host order, the form SetV4 and v4() work with here; Bytes16 relies on it
          // when it splits the value into bytes.
          a.SetV4(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          a.SetV6(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 0);
        } else {
          continue;
        }
        own.push_back(Bytes16(a));
      }
      ::freeifaddrs(list);
    }
    read_at = now;
  }
  for (const auto& o : own)
    if (o == b) return true;
  return false;
}

}  // namespace

bool CZlvProcessOutReq::IsLoopbackTarget(const std::string& host) {
  IP_ADDR ip;
  // Nothing is resolved here: text that does not parse as an address gives false.
  if (!CBsdSockets::InetAddr(host.c_str(), &ip)) return false;
  const auto b = Bytes16(ip);
  if (std::memcmp(b.data(), kMapped, 12) == 0) return b[12] == 127;
  return std::memcmp(b.data(), CBsdSockets::In6AddrLoopback, 16) == 0;
}

bool CZlvProcessOutReq::IsForbiddenRealIp(const IP_ADDR& ip) {
  std::string text;
  // An address that cannot be printed is treated as forbidden.
  if (!CBsdSockets::InetNtoa(&ip, &text) || IsLoopbackTarget(text)) return true;
  const auto b = Bytes16(ip);
  const bool v4 = std::memcmp(b.data(), kMapped, 12) == 0;
  static constexpr std::array<unsigned char, 16> kAny{};
  if (b == kAny || (v4 && b[12] == 0)) return true;  // unspecified, and 0.0.0.0/8 ("this host")
  unsigned pseudo = 0;
  if (IsPseudoIp(&ip, &pseudo)) return true;
  return IsOwnAddress(b);
}

// Asks over the local control socket for an endpoint that leads to `target`, and waits for the
// reply. Failures are thrown as ints with the socket still open; DoProcessOutReq closes it on both
// paths.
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
  // The fixed-size head comes first because it alone tells how many body bytes to wait for.
  Read(head, kProtoHeadSize);
  int size = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) throw kProtoViolation;
  CReallocBuffer body;
  if (size > 0) Read(body.GetBuffer(size), size);
  SVC_ADDR addr;
  CZlvProtoMnpl::GetSvcAddr(CInternalAppProto::Bytes(body.data, static_cast<size_t>(body.len)), &addr);
  *endpoint = addr.addr;
}

const ROUTING_RULE* CZlvProcessOutReq::ChooseRule(bool skipRules, const CRsetRef* ref, const TCP_ADDR& target,
                                                  const std::string& appPath, bool tcp, const char* assumedName) {
  // No rule means no restriction: ResultOf turns null into a direct flow.
  if (skipRules || ref == nullptr) return nullptr;
  return ref->ApplyFilters(target, appPath, tcp, assumedName);
}

int CZlvProcessOutReq::ResultOf(const ROUTING_RULE* rule, bool pseudoTarget) {
  if (rule != nullptr && (rule->action == ROUTING_RULE::kBlock || rule->action == ROUTING_RULE::kBlockUdp))
    return kRefuse;
  if (rule != nullptr && rule->action == ROUTING_RULE::kTunnel) return kTunnel;
  // A pseudo address stands for a name and cannot itself be connected to, so a direct flow to one
  // has to have its name resolved first.
  return pseudoTarget ? kDirectToRealIp : kDirect;
}

// True means that a decision was made, and a refusal is one too; false means that none could be
// carried out and `err` holds the reason. `pin` is filled only for a tunnel or a resolved pseudo
// address.
bool CZlvProcessOutReq::DoProcessOutReq(bool skipRules, CRsetRef* ref, const char* host, const char* port,
                                        const std::string& appPath, bool tcp, int* result, std::string* directIp,
                                        std::string* tunnelIp, std::string* tunnelPort, int* err,
                                        CPseudoPin* pin) {
  long p = CCommon::Str2Long(port, 10, -1);
  TCP_ADDR target;
  // The port check also guarantees that the narrowing to 16 bits below loses nothing: 65535
  // passes, 0 and 65536 do not.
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

  const ROUTING_RULE* rule = ChooseRule(skipRules, ref, target, appPath, tcp);
  const int planned = ResultOf(rule, isPseudo);
  // Refusal is handled before the name checks, so a blocked pseudo address reports kRefuse even
  // when its name is gone.
  if (planned == kRefuse) {
    *result = kRefuse;
    return true;
  }

  // Without a name there is nothing to resolve or to send to a proxy, so the flow fails.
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

  if (planned == kTunnel) {
    UNI_HOSTNAME t;
    // A pseudo target travels as its name, since the pseudo address means nothing to the proxy; a
    // real address is sent as it is.
    if (isPseudo) {
      t.type = UNI_HOSTNAME::kName;
      t.hostname = name;
    } else {
      t.FromIp(&target.ip);
    }
    TCP_ADDR endpoint;
    try {
      // `rule` cannot be null here, because ResultOf gives kTunnel only for an existing rule.
      RequestTunnel(t, static_cast<int>(p), appPath, rule->via, &endpoint);
      if (tunnelIp == nullptr || tunnelPort == nullptr || !CBsdSockets::InetNtoa(&endpoint.ip, tunnelIp))
        throw kProtoViolation;
      *tunnelPort = CCommon::FormatString("%d", endpoint.port);
    } catch (int) {
      Close();
      // Cancellation is passed on, so that the caller can tell it from an ordinary failure.
      if (cancelled) throw;
      *err = EACCES;
      return false;
    }
    Close();
    if (pin != nullptr) *pin = std::move(held);
    *result = kTunnel;
    return true;
  }

  if (planned == kDirect) {
    *result = kDirect;
    return true;
  }
  // Only pseudo targets with a valid name get this far, as a real address has already left as
  // kDirect.
  IP_ADDR real;
  try {
    Resolve(name.c_str(), &real, false);
  } catch (int) {
    if (cancelled) throw;
    *err = EACCES;
    return false;
  }
  if (IsForbiddenRealIp(real) || directIp == nullptr || !CBsdSockets::InetNtoa(&real, directIp)) {
    *err = EACCES;
    return false;
  }
  if (pin != nullptr) *pin = std::move(held);
  *result = kDirectToRealIp;
  return true;
}
