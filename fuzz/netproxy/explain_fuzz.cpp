// Feeds arbitrary payloads of an explain request to the service's explainer,
// under a rule set with every kind of rule (programs, folders, file names,
// address ranges, host names, ports, a proxy and a chain), with proxying on
// or off (the first byte). Names go to a resolver that answers at once, so
// nothing leaves the process. The answer must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "control/proto.h"
#include "dns/pseudo_dns.h"
#include "netproxy/flow_explainer.h"
#include "ruleset/rset_ref.h"

namespace {

using Bytes = CInternalAppProto::Bytes;

ROUTING_RULE Rule(const char* name, uint32_t action) {
  ROUTING_RULE r;
  r.name = name;
  r.action = action;
  return r;
}

CRsetRef* MakeRef() {
  CPseudoDns::Initialize();
  CReverseDns::Initialize();
  auto* rs = new CRset;
  rs->dns_mode = CRset::kDnsRemote;
  ADDR_RANGE local;
  local.type = ADDR_RANGE::kHostname;
  local.hostname = "*.lan";
  rs->dns_local_names.push_back(local);

  PROXY_SERVER socks;
  socks.name = "socks";
  socks.type = PROXY_SERVER::kSocks5;
  socks.host = "10.0.0.1";
  socks.port = 1080;
  PROXY_SERVER* p = rs->proxies.Add(socks);
  PROXY_CHAIN* chain = rs->chains.AddNew();
  chain->name = "chain";
  chain->proxies.push_back(p);
  chain->proxies.push_back(nullptr);  // the default proxy, which this rule set lacks

  ROUTING_RULE program = Rule("program", ROUTING_RULE::kTunnel);
  program.programs.push_back({RULE_PROGRAM::kFilePath, "/usr/bin/curl", ""});
  program.via.type = VIA::kProxy;
  program.via.proxy = p;
  ROUTING_RULE folder = Rule("folder", ROUTING_RULE::kBlock);
  folder.programs.push_back({RULE_PROGRAM::kFolderPath, "/opt/blocked", ""});
  ROUTING_RULE file = Rule("file", ROUTING_RULE::kTunnel);
  file.programs.push_back({RULE_PROGRAM::kFileName, "wget", ""});
  file.via.type = VIA::kChain;
  file.via.chain = chain;
  ROUTING_RULE range = Rule("range", ROUTING_RULE::kDirect);
  ADDR_RANGE net;
  net.type = ADDR_RANGE::kRange;
  net.from.SetV4(0x0A000000);
  net.to.SetV4(0x0AFFFFFF);
  range.targets.push_back(net);
  ROUTING_RULE names = Rule("names", ROUTING_RULE::kBlock);
  ADDR_RANGE pattern;
  pattern.type = ADDR_RANGE::kHostname;
  pattern.hostname = "*.example";
  names.targets.push_back(pattern);
  ROUTING_RULE port = Rule("port", ROUTING_RULE::kBlockUdp);
  RULE_PORT quic;
  quic.port = 443;
  port.ports.push_back(quic);
  rs->rules = {program, folder, file, range, names, port};

  auto* ref = new CRsetRef(rs);
  ref->Normalize();
  return ref;
}

bool Answer(const char*, IP_ADDR* ip, CSocketCancelDeque*) {
  ip->SetV4(0xC0000201);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRsetRef* ref = MakeRef();
  if (size < 1 || size > static_cast<size_t>(kMaxAdminRequestBodySize)) return 0;
  SVC_EXPLAIN_REQ req;
  try {
    CZlvProtoMnpl::GetSvcExplain(Bytes(data + 1, size - 1), &req);
  } catch (int code) {
    if (code != kProtoViolation) std::abort();
    return 0;
  }
  if (req.app_path.size() > kMaxExplainProgram || req.host.size() > kMaxExplainHost) std::abort();
  SVC_EXPLAIN e;
  CServiceExplainer::ExplainUnder(req, (data[0] & 2) != 0 ? nullptr : ref, (data[0] & 1) != 0, Answer, nullptr, &e);
  if (e.ok == 0 && e.text.empty()) std::abort();

  CReallocBuffer msg;
  CZlvProtoMnpl::SetExplain(&e, &msg);
  SVC_EXPLAIN back;
  CZlvProtoMnpl::GetExplain(Bytes(msg.data + kProtoHeadSize, static_cast<size_t>(msg.len - kProtoHeadSize)), &back);
  if (back.ok != e.ok || back.text != e.text || back.matched != e.matched || back.rule_name != e.rule_name ||
      back.action != e.action || back.route_name != e.route_name || back.hops.size() != e.hops.size() ||
      back.names != e.names || back.kernel != e.kernel)
    std::abort();
  return 0;
}
