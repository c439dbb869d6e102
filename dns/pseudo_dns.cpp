#include "dns/pseudo_dns.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/str_ext.h"

namespace {

inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Hash and equality of host names without regard to ASCII case; both accept
// a string_view so that a lookup needs no copy of the name.
struct NoCaseHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : s) {
      h ^= AsciiLower(c);
      h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
  }
};

struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }
};

// Pseudo table. The vector's entries point at the map's keys (node-based, so
// they stay put); a skipped address has a null entry.
CRecursiveMutex pseudo_lock;
uint32_t cur_pseudo_ip = kPseudoIpFirst;
std::unordered_map<std::string, uint32_t, NoCaseHash, NoCaseEqual> dns_hash;
std::vector<const std::string*> reverse_dns_vec;

bool IsSkipped(uint32_t ip) {
  uint32_t last = ip & 0xFF;
  return last == 0 || last == 0xFF;
}

[[noreturn]] void PseudoRangeExhausted() {
  std::string token;
  ErrorToken(1205, 0, 0, token);
  syslog(LOG_ERR, "[Zelvane] Fatal: Error reference: %s.", token.c_str());
  std::_Exit(1);
}

// Reverse table of one address family: names (lower case) to the address set
// of their last answer, and addresses to the names whose answer held them.
template <typename Addr, typename AddrSet, typename AddrHash>
class CReverseTable {
 public:
  void Insert(std::string name, const AddrSet& ips) {
    CStrExt::MakeLower(name);
    auto it = by_name_.find(name);
    if (it != by_name_.end()) {
      if (it->second == ips) return;
      for (const Addr& a : it->second) {
        auto ai = by_ip_.find(a);
        if (ai == by_ip_.end()) continue;
        ai->second.erase(&it->first);
        if (ai->second.empty()) by_ip_.erase(ai);
      }
      it->second = ips;
    } else {
      it = by_name_.emplace(std::move(name), ips).first;
    }
    for (const Addr& a : it->second) by_ip_[a].insert(&it->first);
  }

  void Lookup(const Addr& ip, std::list<std::string>& names) const {
    names.clear();
    auto ai = by_ip_.find(ip);
    if (ai == by_ip_.end()) return;
    for (const std::string* n : ai->second) names.push_back(*n);
  }

  void Clear() {
    by_ip_.clear();
    by_name_.clear();
  }

 private:
  std::unordered_map<std::string, AddrSet> by_name_;
  std::unordered_map<Addr, std::unordered_set<const std::string*>, AddrHash> by_ip_;
};

struct Ip6Hash {
  size_t operator()(const std::array<unsigned char, 16>& a) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

CRecursiveMutex reverse_lock;
CReverseTable<uint32_t, std::set<uint32_t>, std::hash<uint32_t>> reverse4;  // name4_hash and ip4_hash
CReverseTable<std::array<unsigned char, 16>, CIp6Set, Ip6Hash> reverse6;    // name6_hash and ip6_hash

}  // namespace

void CPseudoDns::Initialize() {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  reverse_dns_vec.clear();
  dns_hash.clear();
  cur_pseudo_ip = kPseudoIpFirst;
}

void CPseudoDns::Cleanup() {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  std::vector<const std::string*>().swap(reverse_dns_vec);
  dns_hash.clear();
  cur_pseudo_ip = kPseudoIpFirst;
}

uint32_t CPseudoDns::Lookup(const char* name) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  auto it = dns_hash.find(std::string_view(name));
  if (it != dns_hash.end()) return it->second;
  for (;;) {
    uint32_t a = cur_pseudo_ip;
    if (a > kPseudoIpLast) PseudoRangeExhausted();
    if (IsSkipped(a)) {
      reverse_dns_vec.push_back(nullptr);
      ++cur_pseudo_ip;
      continue;
    }
    reverse_dns_vec.reserve(reverse_dns_vec.size() + 1);  // no half-done state if the map insert throws
    auto ins = dns_hash.emplace(name, a).first;
    reverse_dns_vec.push_back(&ins->first);
    ++cur_pseudo_ip;
    return a;
  }
}

bool CPseudoDns::Pseudo2Name(uint32_t ip, std::string& name) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  if (ip < kPseudoIpFirst) return false;
  size_t index = ip - kPseudoIpFirst;
  if (index >= reverse_dns_vec.size() || reverse_dns_vec[index] == nullptr) return false;
  name = *reverse_dns_vec[index];
  return true;
}

void CPseudoDns::SetNextForTest(uint32_t next) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  if (next < cur_pseudo_ip) return;
  reverse_dns_vec.resize(next - kPseudoIpFirst, nullptr);
  cur_pseudo_ip = next;
}

void CReverseDns::Initialize() {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse4.Clear();
  reverse6.Clear();
}

void CReverseDns::Cleanup() { Initialize(); }

void CReverseDns::Insert(const char* name, const std::set<uint32_t>& ips) {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse4.Insert(name, ips);
}

void CReverseDns::Insert(const char* name, const CIp6Set& ips) {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse6.Insert(name, ips);
}

void CReverseDns::Lookup(uint32_t ip, std::list<std::string>& names) {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse4.Lookup(ip, names);
}

void CReverseDns::Lookup(const unsigned char ip6[16], std::list<std::string>& names) {
  std::array<unsigned char, 16> a;
  std::memcpy(a.data(), ip6, 16);
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse6.Lookup(a, names);
}
