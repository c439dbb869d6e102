#include "netproxy/flow_explainer.h"

#include <cstring>
#include <string>

#include "control/stat_mon.h"
#include "dns/provid_sockets.h"
#include "dns/pseudo_dns.h"
#include "dns/target_name.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/flow_decision.h"
#include "netproxy/kernel_classes.h"
#include "platform/flow_class.h"
#include "platform/program_file.h"
#include "ruleset/rset_ref.h"

namespace {

constexpr int kResolveTimeout = 30;  // seconds
constexpr size_t kMaxHostName = 253;

// A counted reference released when it goes.
struct CHeldRef {
  CRsetRef* ref;
  ~CHeldRef() {
    if (ref != nullptr) ref->Release();
  }
};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The route of a tunnelling rule with its hops; false when a hop is missing
// (a rule naming the default proxy of a rule set that has none).
bool Route(const VIA& via, SVC_EXPLAIN* out) {
  if (via.type == VIA::kProxy && via.proxy == nullptr) return false;
  if (via.type == VIA::kChain) {
    if (via.chain == nullptr) return false;
    for (const auto& hop : via.chain->proxies)
      if (hop == nullptr) return false;
  }
  CProxyServers hops;
  via.ProxyChain(hops, out->route_name);
  for (const auto& hop : hops) out->hops.push_back({hop->name, hop->type, hop->host, hop->port});
  return true;
}

// The destination as the kernel sees it: 16 bytes, IPv4 as IPv4-mapped.
void FlowAddress(const IP_ADDR& ip, zlv_flow* f) {
  if (ip.is_v4) {
    f->addr[10] = f->addr[11] = 0xFF;
    const uint32_t v = ip.v4();
    for (int i = 0; i < 4; ++i) f->addr[12 + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  } else {
    std::memcpy(f->addr, ip.addr, 16);
  }
}

bool NamesLearned(const IP_ADDR& ip) {
  std::list<std::string> names;
  if (ip.is_v4)
    CReverseDns::Lookup(ip.v4(), names);
  else
    CReverseDns::Lookup(ip.addr, names);
  return !names.empty();
}

// What the kernel's programs do with the flow at connect(), from the class
// they would compile for the program and the verdict they share with us.
uint32_t KernelVerdict(const CRsetRef* published, bool disabled, const std::string& appPath, const TCP_ADDR& target,
                       bool tcp, bool learned) {
  if (!CKernelClasses::Attached()) return SVC_EXPLAIN::kKernelNotAttached;
  zlv_config cfg{};
  cfg.rules = published != nullptr;
  cfg.disabled = disabled;
  zlv_flow f{};
  FlowAddress(target.ip, &f);
  f.port = target.port;
  f.tcp = tcp;
  f.learned = learned;
  zlv_class c{};
  if (published != nullptr) CKernelClasses::Compile(published->rset->rules, appPath, &c);
  const int classified = zlv_decide(&cfg, &c, &f);
  if (classified != ZLV_SERVICE && zlv_decide(&cfg, nullptr, &f) == ZLV_SERVICE &&
      !zlv::platform::ProgramFileClassifiable(appPath))
    return SVC_EXPLAIN::kKernelUnclassified;
  switch (classified) {
    case ZLV_LEAVE:
      return SVC_EXPLAIN::kKernelLeaves;
    case ZLV_REFUSE:
      return SVC_EXPLAIN::kKernelRefuses;
    default:
      return SVC_EXPLAIN::kKernelToService;
  }
}

void Refuse(SVC_EXPLAIN* out, const char* text) {
  *out = SVC_EXPLAIN();
  out->ok = 0;
  out->text = text;
}

// The service's own resolver, as a decision resolves the name behind a
// pseudo address; registered in `cancel` while it waits.
bool ServiceResolve(const char* name, IP_ADDR* ip, CSocketCancelDeque* cancel) {
  CBaseProvidCancelArrCompatSocket resolver(-1, nullptr, nullptr, kResolveTimeout, kResolveTimeout);
  if (cancel != nullptr) cancel->Push(&resolver);
  bool ok = false;
  try {
    ok = resolver.Resolve(name, ip, false);
  } catch (int) {
  }
  if (cancel != nullptr) cancel->Pop();
  if (cancel != nullptr && cancel->IsCancelled()) throw 0;
  return ok;
}

}  // namespace

void CServiceExplainer::Explain(const SVC_EXPLAIN_REQ& req, CSocketCancelDeque* cancel, SVC_EXPLAIN* out) {
  CHeldRef published{CRsetRef::GetUptodate()};
  const bool active = stat_mon != nullptr && stat_mon->IsActive();
  ExplainUnder(req, published.ref, active, ServiceResolve, cancel, out);
}

void CServiceExplainer::ExplainUnder(const SVC_EXPLAIN_REQ& req, const CRsetRef* published, bool active,
                                     Resolver resolve, CSocketCancelDeque* cancel, SVC_EXPLAIN* out) {
  *out = SVC_EXPLAIN();
  if (req.port < 1 || req.port > 65535) return Refuse(out, "The port must be a number from 1 to 65535.");
  if (req.app_path.find('\0') != std::string::npos) return Refuse(out, "The program path holds a zero byte.");
  const bool tcp = !req.udp;
  // As for a real flow: with proxying switched off no rule applies.
  const CRsetRef* ref = active ? published : nullptr;

  TCP_ADDR target;
  target.port = static_cast<uint16_t>(req.port);
  std::string name;  // the host as the program would look it up
  bool learned = false;
  if (CBsdSockets::InetAddr(req.host.c_str(), &target.ip)) {
    out->names = SVC_EXPLAIN::kNamesAddress;
    learned = NamesLearned(target.ip);
  } else {
    if (req.host.size() > kMaxHostName || !IsTargetHostName(req.host) || req.host.find(':') != std::string::npos ||
        req.host.find('%') != std::string::npos)
      return Refuse(out, "The host must be an address or a host name.");
    name = Lower(req.host);
    bool localFirst = false;
    if (ref != nullptr && ref->NeedPseudoDns(name.c_str(), &localFirst)) {
      // The program would connect to the name's pseudo address: any one
      // stands for it (none is handed out for the question).
      out->names = localFirst ? SVC_EXPLAIN::kNamesPseudoLocalFirst : SVC_EXPLAIN::kNamesPseudo;
      target.ip.SetV4(kPseudoIpFirst);
    } else {
      out->names = SVC_EXPLAIN::kNamesLocal;
      if (!resolve(name.c_str(), &target.ip, cancel)) return Refuse(out, "The host name could not be resolved.");
      // The program's own lookup would teach the service the name.
      learned = (published != nullptr && published->need_reverse_dns) || NamesLearned(target.ip);
    }
  }

  const ROUTING_RULE* rule = CZlvProcessOutReq::ChooseRule(ref == nullptr, ref, target, req.app_path, tcp,
                                                           name.empty() ? nullptr : name.c_str());
  out->ok = 1;
  if (!active)
    out->text = "Proxying is switched off: no rule applies.";
  else if (published == nullptr)
    out->text = "No rule set is published.";
  if (rule != nullptr) {
    out->matched = true;
    out->rule_name = rule->name;
    out->action = rule->action;
    if (CZlvProcessOutReq::ResultOf(rule, false) == CZlvProcessOutReq::kTunnel && !Route(rule->via, out))
      out->text = "The rule names the default proxy, and the rule set has none.";
  }
  out->kernel = KernelVerdict(published, !active, req.app_path, target, tcp, learned);
}
