// Feeds arbitrary datagrams to the query answering (with a rule set that sends
// every name to the proxy, so no lookup leaves the process) and to the answer
// learning.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns/dns_proto.h"
#include "netproxy/dns_req.h"
#include "dns/pseudo_dns.h"
#include "ruleset/rset_ref.h"

namespace {

CRsetRef* MakeRef() {
  CPseudoDns::Initialize();
  CReverseDns::Initialize();
  auto* rs = new CRset;
  rs->dns_mode = CRset::kDnsRemote;
  ADDR_RANGE local;
  local.type = ADDR_RANGE::kHostname;
  local.hostname = "*.lan";
  rs->dns_local_names.push_back(local);
  auto* ref = new CRsetRef(rs);
  ref->Normalize();
  ref->need_reverse_dns = true;
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRsetRef* ref = MakeRef();
  if (size > static_cast<size_t>(dns::kMaxMessage)) return 0;

  CParseInDnsReq learner;
  {
    // The same bytes as the query that went out (QR clear), so that the
    // answer gets past the match and is learned from.
    std::vector<unsigned char> exact(data, data + size);
    if (size > 2) {
      std::vector<unsigned char> query = exact;
      query[2] &= 0x7F;
      learner.NoteQuery("10.0.0.53:53", query.data(), static_cast<int>(query.size()));
    }
    learner.DoParseReq(ref, "10.0.0.53:53", exact.data(), static_cast<int>(exact.size()));
  }

  static std::vector<unsigned char> buf(dns::kMaxMessage);
  std::memcpy(buf.data(), data, size);
  int len = static_cast<int>(size);
  CProcessOutDnsReq req;
  if (req.CheckProcessReq(ref, buf.data(), len)) {
    if (len < 12 || len > dns::kMaxMessage) __builtin_trap();
    // The response must read back as one: QR set, the same single question.
    const char* p = reinterpret_cast<const char*>(buf.data());
    ZLV_DNS_HEADER h;
    if (!CDnsProtoMnpl::ReadDnsHeader(p, p + len, &h) || !(h.flags & dns::kFlagQr) || h.qdcount != 1) __builtin_trap();
  } else if (len != static_cast<int>(size) || std::memcmp(buf.data(), data, size) != 0) {
    __builtin_trap();  // a query passed on must be unchanged
  }
  return 0;
}
