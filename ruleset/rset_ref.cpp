#include "ruleset/rset_ref.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"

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

// A target address in the form the ranges compare: IPv4 as a host-order
// value (an IPv4-mapped IPv6 address counts as IPv4), IPv6 as 16 bytes.
struct Target {
  bool v4;
  uint32_t ip4;
  const unsigned char* ip6;

  explicit Target(const IP_ADDR& ip) {
    if (ip.is_v4) {
      v4 = true;
      ip4 = ip.v4();
      ip6 = nullptr;
    } else if (CBsdSockets::IsIpMapped(ip.addr)) {
      v4 = true;
      ip4 = CBsdSockets::UnmapIp(ip.addr);
      ip6 = nullptr;
    } else {
      v4 = false;
      ip4 = 0;
      ip6 = ip.addr;
    }
  }

  bool InRange(const ADDR_RANGE& r) const {
    if (v4) return r.from.is_v4 && r.from.v4() <= ip4 && ip4 <= r.to.v4();
    return !r.from.is_v4 && std::memcmp(r.from.addr, ip6, 16) <= 0 && std::memcmp(ip6, r.to.addr, 16) <= 0;
  }

  bool IsLoopback() const {
    if (v4) return (ip4 >> 24) == 127;
    return std::memcmp(ip6, CBsdSockets::In6AddrLoopback, 16) == 0;
  }

  // The host names known for the address: the name behind a pseudo address,
  // else what the DNS answers seen so far said.
  void GatherNames(std::list<std::string>& names) const {
    names.clear();
    if (v4 && IsInPseudoRange(ip4)) {
      std::string name;
      if (CPseudoDns::Pseudo2Name(ip4, name)) names.push_back(std::move(name));
    } else if (v4) {
      CReverseDns::Lookup(ip4, names);
    } else {
      CReverseDns::Lookup(ip6, names);
    }
  }
};

bool PortsMatch(const std::vector<RULE_PORT>& ports, uint32_t port) {
  if (ports.empty()) return true;
  for (const RULE_PORT& p : ports) {
    if (p.is_range ? (p.from <= port && port <= p.to) : p.port == port) return true;
  }
  return false;
}

bool ProgramsMatch(const std::vector<RULE_PROGRAM>& programs, const std::string& path, const char* fileName,
                   size_t fileNameLen) {
  if (programs.empty()) return true;
  for (const RULE_PROGRAM& p : programs) {
    const std::string& v = p.value;
    switch (p.type) {
      case RULE_PROGRAM::kFilePath:
        if (v.size() == path.size() && EqualNoCase(v.data(), path.data(), v.size())) return true;
        break;
      case RULE_PROGRAM::kFolderPath:  // ends with '/' after publication
        if (v.size() < path.size() && EqualNoCase(v.data(), path.data(), v.size())) return true;
        break;
      case RULE_PROGRAM::kFileName:
        if (v.size() == fileNameLen && EqualNoCase(v.data(), fileName, v.size())) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool SpecialHostname(const char* name) {
  size_t len = std::strlen(name);
  for (int i = 0; i < CRsetRef::num_special_hostnames; ++i) {
    const char* s = CRsetRef::special_hostnames[i];
    size_t n = std::strlen(s);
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
  std::erase_if(rs.rules, [](const ROUTING_RULE& r) { return r.disabled; });

  for (ROUTING_RULE& r : rs.rules)
    for (RULE_PROGRAM& p : r.programs)
      if (p.type == RULE_PROGRAM::kFolderPath) CCommon::CheckAddSlash(p.value);

  for (ROUTING_RULE& r : rs.rules) {
    if (r.action != ROUTING_RULE::kTunnel) continue;
    if (r.via.type == VIA::kChain && r.via.chain) {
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

  if (rs.dns_mode == CRset::kDnsLocal && !rs.spoofed_ips.empty()) rs.dns_mode = CRset::kDnsLocalThenRemote;

  need_reverse_dns = std::any_of(rs.rules.begin(), rs.rules.end(), [](const ROUTING_RULE& r) {
    return std::any_of(r.targets.begin(), r.targets.end(),
                       [](const ADDR_RANGE& a) { return a.type == ADDR_RANGE::kHostname; });
  });
}

const ROUTING_RULE* CRsetRef::ApplyFilters(const TCP_ADDR& target, const std::string& appPath, bool tcp) const {
  if (!tcp && target.port == 53) return nullptr;
  const Target t(target.ip);
  if (t.IsLoopback()) return nullptr;

  const char* fileName = CCommon::GetFn(appPath.c_str());
  size_t fileNameLen = appPath.size() - static_cast<size_t>(fileName - appPath.c_str());
  std::list<std::string> names;
  bool namesGathered = false;

  for (const ROUTING_RULE& r : rset->rules) {
    if ((r.action == ROUTING_RULE::kBlockUdp) == tcp) continue;
    if (!PortsMatch(r.ports, target.port)) continue;
    if (!ProgramsMatch(r.programs, appPath, fileName, fileNameLen)) continue;
    if (r.targets.empty()) return &r;
    for (const ADDR_RANGE& a : r.targets) {
      if (a.type == ADDR_RANGE::kRange) {
        if (t.InRange(a)) return &r;
      } else if (a.type == ADDR_RANGE::kHostname) {
        if (!namesGathered) {
          t.GatherNames(names);
          namesGathered = true;
        }
        if (MatchHostNames(a.hostname.c_str(), names)) return &r;
      }
    }
  }
  return nullptr;
}

bool CRsetRef::MatchHostNames(const char* pattern, const std::list<std::string>& names) {
  for (const std::string& n : names)
    if (CCommon::patimat(pattern, n.c_str())) return true;
  return false;
}

bool CRsetRef::NeedPseudoDns(const char* name, bool* tryLocalFirst) const {
  const CRset& rs = *rset;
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
      if (a.from.v4() <= ip.v4() && ip.v4() <= a.to.v4()) return true;
    } else if (std::memcmp(a.from.addr, ip.addr, 16) <= 0 && std::memcmp(ip.addr, a.to.addr, 16) <= 0) {
      return true;
    }
  }
  return false;
}
