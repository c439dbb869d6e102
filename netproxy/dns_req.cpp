#include "netproxy/dns_req.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "dns/dns_proto.h"
#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "ruleset/rset_ref.h"

namespace {

std::atomic<AddressLearnedHook> learned_hook{nullptr};
std::atomic<void*> learned_ctx{nullptr};

void Learned(const IP_ADDR& ip) {
  AddressLearnedHook hook = learned_hook.load();
  if (hook == nullptr) return;
  unsigned char a[16];
  if (ip.is_v4)
    CBsdSockets::MapIp(ip.v4(), a);
  else
    std::memcpy(a, ip.addr, 16);
  hook(learned_ctx.load(), a);
}

// The name of a question in its Unicode form, or null.
std::unique_ptr<char[]> UnicodeName(const std::string& ascii) {
  return std::unique_ptr<char[]>(CBsdSockets::Hostname_A2U(ascii.c_str()));
}

void Remember(const char* name, const IP_ADDR& ip) {
  Learned(ip);
  if (ip.is_v4) {
    CReverseDns::Insert(name, std::set<uint32_t>{ip.v4()});
  } else {
    std::array<unsigned char, 16> a;
    std::memcpy(a.data(), ip.addr, 16);
    CReverseDns::Insert(name, CIp6Set{a});
  }
}

}  // namespace

void SetAddressLearnedHook(AddressLearnedHook hook, void* ctx) {
  learned_ctx.store(ctx);
  learned_hook.store(hook);
}

bool CProcessOutDnsReq::CheckProcessReq(CRsetRef* ref, unsigned char* msg, int& len) {
  if (ref == nullptr || ref->rset == nullptr) return false;
  const CRset& rs = *ref->rset;
  if (rs.dns_mode == CRset::kDnsLocal && rs.dns_remote_names.empty()) return false;
  if (len < 0 || len > dns::kMaxMessage) return false;

  const char* start = reinterpret_cast<const char*>(msg);
  const char* end = start + len;
  const char* p = start;
  ZLV_DNS_HEADER hdr;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &hdr)) return false;
  if ((hdr.flags & dns::kFlagQr) || (hdr.flags & dns::kOpcodeMask) || hdr.qdcount != 1 || hdr.ancount != 0 ||
      hdr.nscount != 0 || hdr.arcount != 0)
    return false;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q)) return false;
  std::unique_ptr<char[]> name = UnicodeName(q.qname);
  if (!name) return false;
  if ((q.qtype != dns::kTypeA && q.qtype != dns::kTypeAaaa) || q.qclass != dns::kClassIn) return false;
  const bool wantV4 = q.qtype == dns::kTypeA;

  bool tryLocalFirst = false;
  if (!ref->NeedPseudoDns(name.get(), &tryLocalFirst)) return false;

  IP_ADDR answer;
  bool haveAnswer = false;
  if (tryLocalFirst) {
    try {
      IP_ADDR ip;
      ip.is_v4 = wantV4 ? 1 : 0;
      Resolve(name.get(), &ip, true);
      // A numeric name can come back in the other family: that is no answer
      // to this question.
      if ((ip.is_v4 != 0) == wantV4 && !ref->IsSpoofed(ip)) {
        if (ref->need_reverse_dns) Remember(name.get(), ip);
        answer = ip;
        haveAnswer = true;
      }
    } catch (int code) {
      if (code == 0 || cancelled) throw 0;
      haveAnswer = false;
    } catch (const std::bad_alloc&) {
      haveAnswer = false;
    }
  }
  if (!haveAnswer && wantV4) {
    // 0: every pseudo address is held by a live flow; the answer stays empty.
    uint32_t pseudo = CPseudoDns::Lookup(name.get());
    answer.SetV4(pseudo);
    haveAnswer = pseudo != 0;
  }

  // Everything after the question is replaced by the answer.
  char* w = reinterpret_cast<char*>(msg) + (p - start);
  const char* bufEnd = reinterpret_cast<const char*>(msg) + dns::kMaxMessage;
  hdr.ancount = 0;
  if (haveAnswer) {
    if (!CDnsProtoMnpl::WriteDnsAnswer(&answer, w, bufEnd)) return false;
    hdr.ancount = 1;
  }
  hdr.flags = (hdr.flags & dns::kFlagRd) | dns::kFlagQr | dns::kFlagRa;
  char* h = reinterpret_cast<char*>(msg);
  CDnsProtoMnpl::WriteDnsHeader(&hdr, h, bufEnd);
  len = static_cast<int>(w - reinterpret_cast<char*>(msg));
  return true;
}

void CParseInDnsReq::DoParseReq(CRsetRef* ref, const unsigned char* msg, int len) {
  if (ref == nullptr || !ref->need_reverse_dns) return;
  if (msg == nullptr || len < 0) return;
  const char* start = reinterpret_cast<const char*>(msg);
  const char* end = start + len;
  const char* p = start;
  ZLV_DNS_HEADER hdr;
  if (!CDnsProtoMnpl::ReadDnsHeader(p, end, &hdr)) return;
  if (!(hdr.flags & dns::kFlagQr) || hdr.qdcount != 1 || hdr.ancount < 1) return;
  ZLV_DNS_QUERY q;
  if (!CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q)) return;
  std::unique_ptr<char[]> name = UnicodeName(q.qname);
  if (!name) return;
  if (q.qclass != dns::kClassIn || (q.qtype != dns::kTypeA && q.qtype != dns::kTypeAaaa)) return;

  std::set<uint32_t> v4;
  CIp6Set v6;
  for (uint32_t i = 0; i < hdr.ancount; ++i) {
    std::string owner;
    IP_ADDR a;
    int r = CDnsProtoMnpl::ReadDnsAnswer(p, start, end, owner, &a);
    if (r < 0) return;  // one unreadable record spoils the whole answer
    if (r == 0) continue;
    Learned(a);
    if (a.is_v4) {
      v4.insert(a.v4());
    } else {
      std::array<unsigned char, 16> b;
      std::memcpy(b.data(), a.addr, 16);
      v6.insert(b);
    }
  }
  if (!v4.empty()) CReverseDns::Insert(name.get(), v4);
  if (!v6.empty()) CReverseDns::Insert(name.get(), v6);
}
