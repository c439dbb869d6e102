// The two name tables of the network extension. CPseudoDns hands out pseudo
// IPv4 addresses for names the proxy resolves and maps them back; CReverseDns
// remembers which names real DNS answers gave for which addresses. Each table
// has its own recursive lock; the two are never held together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>

// Pseudo addresses run from 247.128.0.1 to 247.255.255.254 (host order);
// addresses ending in .0 and .255 are never handed out.
inline constexpr uint32_t kPseudoIpFirst = 0xF7800001u;
inline constexpr uint32_t kPseudoIpLast = 0xF7FFFFFEu;

inline bool IsInPseudoRange(uint32_t ip) { return ip >= kPseudoIpFirst && ip <= kPseudoIpLast; }

// How many names the pseudo table holds before it recycles addresses. A name
// of 30 characters costs about 125 bytes of heap, one of 253 about 350, so
// the full table takes about 31 MiB, and 87 MiB at worst.
inline constexpr size_t kPseudoNameLimit = 262144;
// An address is recycled only when it has been neither handed out nor used
// for ten minutes: a program that got it just now still reaches its own
// name, and another user cannot rebind it by asking for new names quickly.
inline constexpr int64_t kPseudoRecycleAge = 600;
// New names one local user may add: a burst of 1,000, then 50 a second. At
// that rate one user adds at most 31,000 names in a recycling age, an
// eighth of the table, so that the others still find room.
inline constexpr double kPseudoNewNamesBurst = 1000;
inline constexpr double kPseudoNewNamesPerSecond = 50;

class CPseudoDns {
 public:
  static void Initialize();
  static void Cleanup();
  // The pseudo address (host order) of `name`, allocating one for a new name.
  // Names are compared without regard to ASCII case. Addresses are handed out
  // in order; once the table holds its limit of names, or the range is used
  // up, a new name gets the least recently used address that no live flow
  // holds and that nobody has used for the recycling age, and the old name
  // is forgotten. 0 when no address can be had (the name gets an error).
  static uint32_t Lookup(const char* name);
  // The same for a query of local user `user`, whose new names are held to
  // the per-user rate: 0 past it.
  static uint32_t Lookup(const char* name, uint32_t user);
  // The name behind a handed-out pseudo address; false for any other address.
  static bool Pseudo2Name(uint32_t ip, std::string& name);

  // A live flow holds the pseudo address it connects to: while held (pins
  // are counted), the address keeps its name and is never recycled. Pin gives
  // the name and the table generation that Unpin must present (a pin taken
  // before Cleanup is void afterwards); false when the address names nothing.
  static bool Pin(uint32_t ip, std::string& name, uint64_t* generation);
  static void Unpin(uint32_t ip, uint64_t generation);

  // The number of names held before addresses are recycled (kPseudoNameLimit
  // unless changed; tests make it small).
  static void SetNameLimit(size_t limit);
  // The age before an address is recycled (kPseudoRecycleAge unless changed;
  // tests make it 0).
  static void SetRecycleAge(int64_t seconds);

  // Test seam: makes `next` the next address to consider, as if every
  // address before it had been handed out to no name.
  static void SetNextForTest(uint32_t next);
};

// Holds one pseudo address for a live flow (CPseudoDns::Pin) and lets it go
// when destroyed.
class CPseudoPin {
 public:
  CPseudoPin() = default;
  CPseudoPin(CPseudoPin&& o) noexcept : ip_(o.ip_), generation_(o.generation_) { o.ip_ = 0; }
  CPseudoPin& operator=(CPseudoPin&& o) noexcept {
    if (this != &o) {
      Release();
      ip_ = o.ip_;
      generation_ = o.generation_;
      o.ip_ = 0;
    }
    return *this;
  }
  CPseudoPin(const CPseudoPin&) = delete;
  CPseudoPin& operator=(const CPseudoPin&) = delete;
  ~CPseudoPin() { Release(); }

  // Holds `ip` and gives its name; false, holding nothing, for an address
  // that names nothing.
  bool Acquire(uint32_t ip, std::string& name);
  void Release();
  bool held() const { return ip_ != 0; }

 private:
  uint32_t ip_ = 0;
  uint64_t generation_ = 0;
};

// An ordered set of IPv6 addresses, 16 bytes each in network order.
using CIp6Set = std::set<std::array<unsigned char, 16>>;

// How long a learned name lives, whatever its answer's TTL says: at least a
// minute, so that the connection a program opens right after an answer with
// TTL 0 still finds its name; at most six hours, so that an address that has
// moved on does not keep an old name for a day.
inline constexpr uint32_t kReverseTtlFloor = 60;
inline constexpr uint32_t kReverseTtlCeiling = 6 * 3600;
// Names each family's table keeps, the bytes it may take (about 170 bytes
// for a name with one address: some 48,000 names of that kind) and the
// addresses kept of one answer. Past the first two the names that expire
// first make room.
inline constexpr size_t kReverseNameLimit = 65536;
inline constexpr size_t kReverseByteLimit = 8u << 20;
inline constexpr size_t kReverseAddrsPerName = 32;

class CReverseDns {
 public:
  static void Initialize();
  static void Cleanup();
  // Records the address set of one answer for `name` for `ttl` seconds
  // (within kReverseTtlFloor and kReverseTtlCeiling), replacing the set of
  // its previous answer. Names are kept in lower case.
  static void Insert(const char* name, const std::set<uint32_t>& ips, uint32_t ttl = 0);
  static void Insert(const char* name, const CIp6Set& ips, uint32_t ttl = 0);
  // Which names map to this address: replaces `names` with every name whose
  // live answer held it (any order).
  static void Lookup(uint32_t ip, std::list<std::string>& names);
  static void Lookup(const unsigned char ip6[16], std::list<std::string>& names);
};
