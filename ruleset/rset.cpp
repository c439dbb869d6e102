/*
 * Implements the copies, lookups and naming helpers of the rule set's lists. Proxy and chain
 * records sit in separate allocations held by their lists, while routes and chain hops point at
 * them, so lookups return a position, or -1 when nothing matches. ProxyChain turns a route into
 * copies that no longer depend on the rule set, with Add making each copy. The name makers probe
 * the lists with rising numbers until a name is free.
 */
#include "ruleset/rset.h"

#include <algorithm>
#include <cstring>

#include "foundation/bsd_sockets.h"
#include "foundation/str_ext.h"

// Starts from an empty base because unique_ptr cannot be copied, then clones record by record.
// Pointers into `other` never refer to the clone.
CProxyServers::CProxyServers(const CProxyServers& other) : std::vector<std::unique_ptr<PROXY_SERVER>>() {
  reserve(other.size());
  for (const auto& p : other) Add(*p);
}

CProxyServers& CProxyServers::operator=(const CProxyServers& other) {
  if (this != &other) {
    // Copying first and swapping afterwards leaves this list untouched if an allocation throws.
    // The old records die with `copy`, so pointers to them become invalid.
    CProxyServers copy(other);
    swap(copy);
  }
  return *this;
}

PROXY_SERVER* CProxyServers::Add(const PROXY_SERVER& p) {
  push_back(std::make_unique<PROXY_SERVER>(p));
  return back().get();
}

PROXY_SERVER* CProxyServers::AddNew() {
  push_back(std::make_unique<PROXY_SERVER>());
  return back().get();
}

int CProxyServers::Find(const char* name) const {
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i]->name == name) return static_cast<int>(i);
  return -1;
}

int CProxyServers::IndexOf(const PROXY_SERVER* p) const {
  // Null gives -1, the same index the rule set file uses for the default proxy.
  if (p == nullptr) return -1;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].get() == p) return static_cast<int>(i);
  return -1;
}

PROXY_CHAIN* CProxyChains::AddNew() {
  push_back(std::make_unique<PROXY_CHAIN>());
  return back().get();
}

int CProxyChains::Find(const char* name) const {
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i]->name == name) return static_cast<int>(i);
  return -1;
}

int CProxyChains::IndexOf(const PROXY_CHAIN* c) const {
  if (c == nullptr) return -1;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].get() == c) return static_cast<int>(i);
  return -1;
}

int CRoutingRules::Find(const char* name) const {
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].name == name) return static_cast<int>(i);
  return -1;
}

void VIA::ProxyChain(CProxyServers& out, std::string& name) const {
  switch (type) {
    case kChain:
      name = chain->name;
      for (const PROXY_SERVER* hop : chain->proxies) out.Add(*hop);
      break;
    case kProxy:
      name = proxy->name;
      out.Add(*proxy);
      break;
    default:
      break;
  }
}

void CAddresses::NamesToString(std::string& out) const {
  out.clear();
  for (const ADDR_RANGE& a : *this) {
    if (!out.empty()) out += ", ";
    out += a.hostname;
  }
}

void CAddresses::IpsToString(std::string& out) const {
  out.clear();
  bool first = true;
  for (const ADDR_RANGE& a : *this) {
    if (!first) out += ", ";
    first = false;
    std::string text;
    if (a.type == ADDR_RANGE::kSubnet) {
      CBsdSockets::InetNtoa(&a.ip, &text);
      unsigned full = a.ip.is_v4 ? 32 : 128;
      if (a.prefix_len != full) text += "/" + std::to_string(a.prefix_len);
    } else if (a.type == ADDR_RANGE::kRange) {
      std::string to;
      CBsdSockets::InetNtoa(&a.from, &text);
      CBsdSockets::InetNtoa(&a.to, &to);
      text += "-" + to;
    }
    out += text;
  }
}

int CVias::Find(const VIA& v) const {
  for (size_t i = 0; i < size(); ++i)
    if (Equals((*this)[i], v)) return static_cast<int>(i);
  return -1;
}

bool CVias::Equals(const VIA& a, const VIA& b) {
  if (a.type != b.type) return false;
  // Identity counts, not the name: two null proxies are equal, but null differs from a pointer to
  // the proxy that is currently the default.
  if (a.type == VIA::kProxy) return a.proxy == b.proxy;
  if (a.type == VIA::kChain) return a.chain == b.chain;
  return true;
}

std::string CVias::GetName(const VIA& v) {
  if (v.type == VIA::kChain) return v.chain->name;
  if (v.type == VIA::kProxy) return v.proxy ? v.proxy->name : std::string(kDefaultProxyName);
  return {};
}

bool CVias::DisplayNameLess(const VIA& a, const VIA& b) {
  // std::string compares with char_traits<char>, which orders as unsigned bytes.
  return GetName(a).compare(GetName(b)) < 0;
}

// Stable, so routes with equal display names keep their relative order.
void CVias::Sort() { std::stable_sort(begin(), end(), DisplayNameLess); }

bool CVias::IsHttp(const VIA& v, const PROXY_SERVER* dflt) {
  const PROXY_SERVER* last = dflt;
  if (v.type == VIA::kChain) {
    if (v.chain->proxies.empty()) return false;
    last = v.chain->proxies.back();
    if (last == nullptr) last = dflt;
  } else if (v.type == VIA::kProxy && v.proxy != nullptr) {
    last = v.proxy;
  }
  // Only the last hop decides, and kHttps does not count as HTTP here.
  return last != nullptr && last->type == PROXY_SERVER::kHttp;
}

bool CRset::ProxyOrChainNameUsed(const std::string& name) const {
  return proxies.Find(name.c_str()) >= 0 || chains.Find(name.c_str()) >= 0;
}

void CRset::MakeUniqProxyName(std::string* out) const {
  *out = "My proxy";
  // Proxies and chains share one name space, so a chain called "My proxy" already pushes a new
  // proxy to "My proxy(2)".
  for (int i = 2; ProxyOrChainNameUsed(*out); ++i) CStrExt::Format(*out, "My proxy(%d)", i);
}

void CRset::MakeUniqChainName(std::string* out) const {
  *out = "My chain";
  for (int i = 2; ProxyOrChainNameUsed(*out); ++i) CStrExt::Format(*out, "My chain(%d)", i);
}

void CRset::MakeUniqRuleName(std::string* out, const char* base) const {
  const std::string b(base);  // `base` may point into *out
  *out = b;
  // The number is added to the base, not to the last attempt: "a", "a(2)", "a(3)".
  for (int i = 2; rules.Find(out->c_str()) >= 0; ++i) CStrExt::Format(*out, "%s(%d)", b.c_str(), i);
}
