// The decision for one new flow: carried directly, carried directly to the
// real address behind a pseudo address, carried through a tunnel endpoint of
// the tunnel server, or refused. The object's own socket talks to the tunnel
// server and resolves names, so cancelling the object interrupts a decision
// that waits.
#pragma once

#include <string>

#include "dns/provid_sockets.h"
#include "dns/pseudo_dns.h"
#include "foundation/types.h"
#include "ruleset/rset.h"

class CRsetRef;

class CZlvProcessOutReq : public CBaseProvidCancelArrCompatSocket {
 public:
  enum : int { kDirect = 0, kDirectToRealIp = 1, kTunnel = 2, kRefuse = 3 };

  using CBaseProvidCancelArrCompatSocket::CBaseProvidCancelArrCompatSocket;

  // True for an IPv4 address, or an IPv4-mapped IPv6 address, in the pseudo
  // range; its host-order value goes to `*pseudoValue`.
  static bool IsPseudoIp(const IP_ADDR* ip, unsigned* pseudoValue);
  // Whether the numeric address text is a loopback address (127/8, ::1 or
  // their IPv4-mapped form).
  static bool IsLoopbackTarget(const std::string& host);
  // Whether a flow must never be carried to the real address `ip` that a
  // name resolved to: loopback, unspecified, one of this machine's own
  // addresses (link-local ones too) or in the pseudo range. Carried as root,
  // such a flow would reach local services, our own listeners and tunnel
  // endpoints, or come back to us.
  static bool IsForbiddenRealIp(const IP_ADDR& ip);

  // The rule that the published rule set `ref` applies to a flow (null when
  // none does, or with `skipRules`), as the decision below takes it;
  // `assumedName` as for CRsetRef::ApplyFilters. Touches no socket, so the
  // explainer asks the very same question.
  static const ROUTING_RULE* ChooseRule(bool skipRules, const CRsetRef* ref, const TCP_ADDR& target,
                                        const std::string& appPath, bool tcp, const char* assumedName = nullptr);
  // What the decision makes of `rule`: kRefuse for a block rule, kTunnel
  // through a proxy, otherwise kDirectToRealIp for a pseudo target and
  // kDirect for any other.
  static int ResultOf(const ROUTING_RULE* rule, bool pseudoTarget);

  // Decides a flow to `host`:`port` (numeric texts) opened by `appPath`.
  // True with `*result` (and the outputs that go with it); false with `*err`:
  // 22 for a bad address or port, 13 when the flow cannot be carried as its
  // rule says. When the object was cancelled meanwhile, the code of the
  // failure is thrown instead. `tunnelIp` and `tunnelPort` may be null for UDP.
  // A flow to a pseudo address gets the address held in `*pin` (when given),
  // which the flow keeps while it lives so that the address is not recycled.
  bool DoProcessOutReq(bool skipRules, CRsetRef* ref, const char* host, const char* port, const std::string& appPath,
                       bool tcp, int* result, std::string* directIp, std::string* tunnelIp, std::string* tunnelPort,
                       int* err, CPseudoPin* pin = nullptr);

 private:
  // Asks the tunnel server for an endpoint; throws the socket error code.
  void RequestTunnel(const UNI_HOSTNAME& target, int port, const std::string& appPath, const VIA& via,
                     TCP_ADDR* endpoint);
};
