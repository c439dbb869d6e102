#include "dns/pseudo_dns.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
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

// Pseudo table. Slot i describes the address slot_base + i; its name points
// at the map's key (node-based, so it stays put); a skipped address has a null
// name. The slots of named, unpinned addresses form a list from the least to
// the most recently used, linked by index; pinned slots are out of the list.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

struct SSlot {
  const std::string* name = nullptr;
  uint32_t prev = kNoSlot;
  uint32_t next = kNoSlot;
  uint32_t pins = 0;
  int64_t used = 0;  // seconds: last handed out, looked up or let go
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A token bucket of one user's new names.
struct SNameBucket {
  double tokens = kPseudoNewNamesBurst;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

CRecursiveMutex pseudo_lock;
uint32_t cur_pseudo_ip = kPseudoIpFirst;
uint32_t slot_base = kPseudoIpFirst;
size_t name_limit = kPseudoNameLimit;
int64_t recycle_age = kPseudoRecycleAge;
std::unordered_map<uint32_t, SNameBucket> buckets;
uint64_t generation = 1;
std::unordered_map<std::string, uint32_t, NoCaseHash, NoCaseEqual> dns_hash;
std::vector<SSlot> reverse_dns_vec;
uint32_t lru_oldest = kNoSlot;
uint32_t lru_newest = kNoSlot;

bool IsSkipped(uint32_t ip) {
  uint32_t last = ip & 0xFF;
  return last == 0 || last == 0xFF;
}

void LruUnlink(uint32_t i) {
  SSlot& s = reverse_dns_vec[i];
  (s.prev == kNoSlot ? lru_oldest : reverse_dns_vec[s.prev].next) = s.next;
  (s.next == kNoSlot ? lru_newest : reverse_dns_vec[s.next].prev) = s.prev;
  s.prev = s.next = kNoSlot;
}

void LruPushNewest(uint32_t i) {
  SSlot& s = reverse_dns_vec[i];
  s.prev = lru_newest;
  s.next = kNoSlot;
  (lru_newest == kNoSlot ? lru_oldest : reverse_dns_vec[lru_newest].next) = i;
  lru_newest = i;
}

// Marks a named slot as just used; a pinned one is out of the list anyway.
void Touch(uint32_t i) {
  reverse_dns_vec[i].used = NowSeconds();
  if (reverse_dns_vec[i].pins != 0) return;
  LruUnlink(i);
  LruPushNewest(i);
}

// The slot of a handed-out address, or null.
SSlot* NamedSlot(uint32_t ip, uint32_t* index) {
  if (ip < slot_base) return nullptr;
  size_t i = ip - slot_base;
  if (i >= reverse_dns_vec.size() || reverse_dns_vec[i].name == nullptr) return nullptr;
  *index = static_cast<uint32_t>(i);
  return &reverse_dns_vec[i];
}

// The next address in order (skipping .0 and .255), or 0 past the range end.
uint32_t NextInOrder() {
  for (;;) {
    uint32_t a = cur_pseudo_ip;
    if (a > kPseudoIpLast) return 0;
    reverse_dns_vec.emplace_back();
    ++cur_pseudo_ip;
    if (!IsSkipped(a)) return a;
  }
}

void ResetPseudoTable() {
  std::vector<SSlot>().swap(reverse_dns_vec);
  dns_hash.clear();
  cur_pseudo_ip = kPseudoIpFirst;
  slot_base = kPseudoIpFirst;
  lru_oldest = lru_newest = kNoSlot;
  buckets.clear();
  ++generation;
}

// Takes one of `user`'s new names; false past the rate.
bool TakeNewName(uint32_t user) {
  if (buckets.size() > 4096) buckets.clear();  // user ids are few; never a growing map
  SNameBucket& b = buckets[user];
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  b.at = now;
  b.tokens = std::min(kPseudoNewNamesBurst, b.tokens + seconds * kPseudoNewNamesPerSecond);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

uint32_t LookupLocked(const char* name, const uint32_t* user);

// Reverse table of one address family: names (lower case) to the address set
// of their last answer, and addresses to the names whose answer held them.
// Each name lives for its answer's TTL (within the floor and ceiling) and the
// table keeps at most kReverseNameLimit names and kReverseByteLimit bytes:
// past either, the names that expire first make room.
template <typename Addr, typename AddrSet, typename AddrHash>
class CReverseTable {
 public:
  void Insert(std::string name, const AddrSet& given, uint32_t ttl) {
    CStrExt::MakeLower(name);
    const int64_t now = NowSeconds();
    Expire(now);
    AddrSet ips;
    for (const Addr& a : given) {
      if (ips.size() >= kReverseAddrsPerName) break;
      ips.insert(a);
    }
    const int64_t expiry = now + std::clamp<int64_t>(ttl, kReverseTtlFloor, kReverseTtlCeiling);
    auto it = by_name_.find(name);
    if (it != by_name_.end()) Erase(it);
    if (ips.empty()) return;
    it = by_name_.emplace(std::move(name), SEntry{ips, {}}).first;
    it->second.expiry = by_expiry_.emplace(expiry, &it->first);
    bytes_ += Cost(it->first, ips);
    for (const Addr& a : it->second.ips) by_ip_[a].insert(&it->first);
    while (by_name_.size() > kReverseNameLimit || bytes_ > kReverseByteLimit)
      Erase(by_name_.find(*by_expiry_.begin()->second));
  }

  void Lookup(const Addr& ip, std::list<std::string>& names) {
    names.clear();
    Expire(NowSeconds());
    auto ai = by_ip_.find(ip);
    if (ai == by_ip_.end()) return;
    for (const std::string* n : ai->second) names.push_back(*n);
  }

  void Clear() {
    by_ip_.clear();
    by_expiry_.clear();
    by_name_.clear();
    bytes_ = 0;
  }

 private:
  struct SEntry {
    AddrSet ips;
    std::multimap<int64_t, const std::string*>::iterator expiry;
  };

  // What an entry costs, with the maps' nodes.
  static size_t Cost(const std::string& name, const AddrSet& ips) {
    return name.size() + 160 + ips.size() * (sizeof(Addr) + 96);
  }

  void Erase(typename std::unordered_map<std::string, SEntry>::iterator it) {
    for (const Addr& a : it->second.ips) {
      auto ai = by_ip_.find(a);
      if (ai == by_ip_.end()) continue;
      ai->second.erase(&it->first);
      if (ai->second.empty()) by_ip_.erase(ai);
    }
    bytes_ -= Cost(it->first, it->second.ips);
    by_expiry_.erase(it->second.expiry);
    by_name_.erase(it);
  }

  void Expire(int64_t now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now)
      Erase(by_name_.find(*by_expiry_.begin()->second));
  }

  std::unordered_map<std::string, SEntry> by_name_;
  std::unordered_map<Addr, std::unordered_set<const std::string*>, AddrHash> by_ip_;
  std::multimap<int64_t, const std::string*> by_expiry_;
  size_t bytes_ = 0;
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
  ResetPseudoTable();
}

void CPseudoDns::Cleanup() {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  ResetPseudoTable();
}

uint32_t CPseudoDns::Lookup(const char* name) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  return LookupLocked(name, nullptr);
}

uint32_t CPseudoDns::Lookup(const char* name, uint32_t user) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  return LookupLocked(name, &user);
}

namespace {

uint32_t LookupLocked(const char* name, const uint32_t* user) {
  auto it = dns_hash.find(std::string_view(name));
  if (it != dns_hash.end()) {
    Touch(it->second - slot_base);
    return it->second;
  }
  if (user != nullptr && !TakeNewName(*user)) return 0;
  // In order while the table is below its limit; then the least recently
  // used unpinned address, once old enough (none old enough: no address);
  // in order again when every name is pinned.
  uint32_t a = 0;
  uint32_t recycled = kNoSlot;
  if (dns_hash.size() < name_limit) a = NextInOrder();
  if (a == 0 && lru_oldest != kNoSlot) {
    if (NowSeconds() - reverse_dns_vec[lru_oldest].used < recycle_age) return 0;
    recycled = lru_oldest;
    a = slot_base + recycled;
  }
  if (a == 0) a = NextInOrder();
  if (a == 0) return 0;
  uint32_t i = a - slot_base;
  auto ins = dns_hash.emplace(name, a).first;
  if (recycled != kNoSlot) {
    LruUnlink(recycled);
    dns_hash.erase(dns_hash.find(std::string_view(*reverse_dns_vec[recycled].name)));
  }
  reverse_dns_vec[i].name = &ins->first;
  reverse_dns_vec[i].used = NowSeconds();
  LruPushNewest(i);
  return a;
}

}  // namespace

bool CPseudoDns::Pseudo2Name(uint32_t ip, std::string& name) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  uint32_t i;
  SSlot* s = NamedSlot(ip, &i);
  if (s == nullptr) return false;
  name = *s->name;
  Touch(i);
  return true;
}

bool CPseudoDns::Pin(uint32_t ip, std::string& name, uint64_t* gen) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  uint32_t i;
  SSlot* s = NamedSlot(ip, &i);
  if (s == nullptr) return false;
  name = *s->name;
  if (s->pins++ == 0) LruUnlink(i);
  *gen = generation;
  return true;
}

void CPseudoDns::Unpin(uint32_t ip, uint64_t gen) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  uint32_t i;
  SSlot* s = NamedSlot(ip, &i);
  if (gen != generation || s == nullptr || s->pins == 0) return;
  s->used = NowSeconds();
  if (--s->pins == 0) LruPushNewest(i);
}

void CPseudoDns::SetNameLimit(size_t limit) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  name_limit = limit;
}

void CPseudoDns::SetRecycleAge(int64_t seconds) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  recycle_age = seconds;
}

void CPseudoDns::SetNextForTest(uint32_t next) {
  std::lock_guard<CRecursiveMutex> g(pseudo_lock);
  if (next < cur_pseudo_ip) return;
  if (reverse_dns_vec.empty()) {
    slot_base = next;  // nothing handed out yet: the table starts there
  } else {
    reverse_dns_vec.resize(next - slot_base);
  }
  cur_pseudo_ip = next;
}

bool CPseudoPin::Acquire(uint32_t ip, std::string& name) {
  Release();
  if (!CPseudoDns::Pin(ip, name, &generation_)) return false;
  ip_ = ip;
  return true;
}

void CPseudoPin::Release() {
  if (ip_ == 0) return;
  CPseudoDns::Unpin(ip_, generation_);
  ip_ = 0;
}

void CReverseDns::Initialize() {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse4.Clear();
  reverse6.Clear();
}

void CReverseDns::Cleanup() { Initialize(); }

void CReverseDns::Insert(const char* name, const std::set<uint32_t>& ips, uint32_t ttl) {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse4.Insert(name, ips, ttl);
}

void CReverseDns::Insert(const char* name, const CIp6Set& ips, uint32_t ttl) {
  std::lock_guard<CRecursiveMutex> g(reverse_lock);
  reverse6.Insert(name, ips, ttl);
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
