/*
 * Publishes a rule set to many threads and answers questions about flows and names from it.
 * SetUptodate wraps the new CRset in a counted reference and normalises it, and GetUptodate hands
 * out further references, both under sockets_lock. Normalize also builds the matcher that
 * ApplyFilters asks, so no rule can match before it has run. The query methods take no lock and
 * rely on the rule set staying unchanged after publication.
 */
#include "ruleset/rset_ref.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "ruleset/rule_matcher.h"

namespace {

inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A subnet entry becomes the range of the addresses it covers.
void SubnetToRange(ADDR_RANGE& a) {
  const IP_ADDR ip = a.ip;
  if (ip.is_v4) {
    uint32_t bits = std::min<uint32_t>(a.prefix_len, 32);
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    a.from.SetV4(ip.v4() & mask);
    a.to.SetV4(ip.v4() | ~mask);
  } else {
    uint32_t bits = std::min<uint32_t>(a.prefix_len, 128);
    unsigned char lo[16], hi[16];
    for (uint32_t i = 0; i < 16; ++i) {
      // The number of prefix bits that fall into byte i. With prefix 20, bytes 0 and 1 keep 8
      // bits, byte 2 keeps 4 (mask 0xF0) and the rest keep none, so those run from 0x00 to 0xFF.
      uint32_t keep = bits > i * 8 ? std::min<uint32_t>(bits - i * 8, 8) : 0;
      unsigned char mask = static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
      lo[i] = ip.addr[i] & mask;
      hi[i] = ip.addr[i] | static_cast<unsigned char>(~mask);
    }
    a.from.SetV6(lo);
    a.to.SetV6(hi);
  }
  a.type = ADDR_RANGE::kRange;
  a.ip = IP_ADDR();
  a.prefix_len = 0;
}

// 127/8, ::1 and their IPv4-mapped forms.
bool IsLoopback(const IP_ADDR& ip) {
  if (ip.is_v4) return (ip.v4() >> 24) == 127;
  if (CBsdSockets::IsIpMapped(ip.addr)) return (CBsdSockets::UnmapIp(ip.addr) >> 24) == 127;
  return std::memcmp(ip.addr, CBsdSockets::In6AddrLoopback, 16) == 0;
}

bool SpecialHostname(const char* name) {
  size_t len = std::strlen(name);
  for (int i = 0; i < CRsetRef::num_special_hostnames; ++i) {
    const char* s = CRsetRef::special_hostnames[i];
    size_t n = std::strlen(s);
    // The length test comes first so that the comparison stays inside the name. "WPAD" and
    // "wpad.lan" match, while "wpad2" fails on the dot test below.
    if (len < n || !EqualNoCase(name, s, n)) continue;
    if (len == n || name[n] == '.') return true;
  }
  return false;
}

bool MatchesAnyPattern(const CAddresses& patterns, const char* name) {
  for (const ADDR_RANGE& a : patterns)
    if (CCommon::patimat(a.hostname.c_str(), name)) return true;
  return false;
}

}  // namespace

const char* const CRsetRef::special_hostnames[] = {"wpad"};
const int CRsetRef::num_special_hostnames = 1;
CRsetRef* CRsetRef::pCurrent = nullptr;

CRsetRef::CRsetRef(CRset* rset) : CCountedRef(&sockets_lock), rset(rset) {}

CRsetRef::~CRsetRef() { delete rset; }

void CRsetRef::Initialize() {}

void CRsetRef::SetUptodate(CRset* rset) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (pCurrent) pCurrent->Release();
  // pCurrent points to the new object before it is normalised. The lock is held until Normalize
  // returns, so GetUptodate cannot hand out a half-prepared rule set.
  pCurrent = new CRsetRef(rset);
  pCurrent->Normalize();
}

CRsetRef* CRsetRef::GetUptodate() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (pCurrent) pCurrent->AddRef();
  return pCurrent;
}

void CRsetRef::Cleanup() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // A reader that still holds a reference keeps the rule set alive.
  if (pCurrent) pCurrent->Release();
  pCurrent = nullptr;
}

void CRsetRef::Normalize() {
  CRset& rs = *rset;
  // Must come before the matcher is built: it keeps pointers to the rules, and erasing elements
  // afterwards would move them.
  std::erase_if(rs.rules, [](const ROUTING_RULE& r) { return r.disabled; });

  for (ROUTING_RULE& r : rs.rules)
    for (RULE_PROGRAM& p : r.programs)
      if (p.type == RULE_PROGRAM::kFolderPath) CCommon::CheckAddSlash(p.value);

  for (ROUTING_RULE& r : rs.rules) {
    if (r.action != ROUTING_RULE::kTunnel) continue;
    if (r.via.type == VIA::kChain && r.via.chain) {
      // A null hop stands for the default proxy and is replaced in the chain itself, so flows need
      // no lookup of the default later.
      for (PROXY_SERVER*& hop : r.via.chain->proxies)
        if (hop == nullptr) hop = rs.default_proxy;
    } else if (r.via.type == VIA::kProxy && r.via.proxy == nullptr) {
      r.via.proxy = rs.default_proxy;
    }
  }

  for (ROUTING_RULE& r : rs.rules)
    for (ADDR_RANGE& a : r.targets)
      if (a.type == ADDR_RANGE::kSubnet) SubnetToRange(a);
  for (ADDR_RANGE& a : rs.spoofed_ips)
    if (a.type == ADDR_RANGE::kSubnet) SubnetToRange(a);

  // In plain local mode NeedPseudoDns refuses every name outside dns_remote_names. Switching the
  // mode makes it accept the others too, with local resolution tried first.
  if (rs.dns_mode == CRset::kDnsLocal && !rs.spoofed_ips.empty()) rs.dns_mode = CRset::kDnsLocalThenRemote;

  // The matcher copies folder values and address ranges as they are now, so the slash and subnet
  // steps above have to be finished.
  matcher_ = std::make_unique<CRuleMatcher>(rs.rules);
  need_reverse_dns = std::any_of(rs.rules.begin(), rs.rules.end(), [](const ROUTING_RULE& r) {
    return std::any_of(r.targets.begin(), r.targets.end(),
                       [](const ADDR_RANGE& a) { return a.type == ADDR_RANGE::kHostname; });
  });
}

const ROUTING_RULE* CRsetRef::ApplyFilters(const TCP_ADDR& target, const std::string& appPath, bool tcp,
                                           const char* assumedName) const {
  if (!tcp && target.port == 53) return nullptr;  // DNS over UDP is never matched
  if (IsLoopback(target.ip)) return nullptr;
  if (!matcher_) return nullptr;  // not published
  return matcher_->Match(target, appPath, tcp, assumedName);
}

bool CRsetRef::MatchHostNames(const char* pattern, const std::list<std::string>& names) {
  for (const std::string& n : names)
    if (CCommon::patimat(pattern, n.c_str())) return true;
  return false;
}

bool CRsetRef::NeedPseudoDns(const char* name, bool* tryLocalFirst) const {
  const CRset& rs = *rset;
  // Remote names are tested first and therefore win over the local mode, the special names and the
  // local names. When the answer is false, *tryLocalFirst is left untouched.
  if (MatchesAnyPattern(rs.dns_remote_names, name)) {
    *tryLocalFirst = false;
    return true;
  }
  if (rs.dns_mode == CRset::kDnsLocal) return false;
  if (SpecialHostname(name)) return false;
  if (MatchesAnyPattern(rs.dns_local_names, name)) return false;
  *tryLocalFirst = rs.dns_mode == CRset::kDnsLocalThenRemote;
  return true;
}

bool CRsetRef::IsSpoofed(const IP_ADDR& ip) const {
  for (const ADDR_RANGE& a : rset->spoofed_ips) {
    if (a.type != ADDR_RANGE::kRange || a.from.is_v4 != ip.is_v4) continue;
    if (ip.is_v4) {
      // Both ends belong to the range. The IPv6 branch gets the same numeric order from memcmp
      // because the bytes are stored most significant first.
      if (a.from.v4() <= ip.v4() && ip.v4() <= a.to.v4()) return true;
    } else if (std::memcmp(a.from.addr, ip.addr, 16) <= 0 && std::memcmp(ip.addr, a.to.addr, 16) <= 0) {
      return true;
    }
  }
  return false;
}
