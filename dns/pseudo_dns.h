// The two name tables of the network extension. CPseudoDns hands out pseudo
// IPv4 addresses for names the proxy resolves and maps them back; CReverseDns
// remembers which names real DNS answers gave for which addresses. Each table
// has its own recursive lock; the two are never held together.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <set>
#include <string>

// Pseudo addresses run from 247.128.0.1 to 247.255.255.254 (host order);
// addresses ending in .0 and .255 are never handed out.
inline constexpr uint32_t kPseudoIpFirst = 0xF7800001u;
inline constexpr uint32_t kPseudoIpLast = 0xF7FFFFFEu;

inline bool IsInPseudoRange(uint32_t ip) { return ip >= kPseudoIpFirst && ip <= kPseudoIpLast; }

class CPseudoDns {
 public:
  static void Initialize();
  static void Cleanup();
  // The pseudo address (host order) of `name`, allocating one for a new name.
  // Names are compared without regard to ASCII case. Exhausting the range is
  // fatal (error reference 1205).
  static uint32_t Lookup(const char* name);
  // The name behind a handed-out pseudo address; false for any other address.
  static bool Pseudo2Name(uint32_t ip, std::string& name);

  // Test seam: makes `next` the next address to consider, as if every
  // address before it had been handed out to no name.
  static void SetNextForTest(uint32_t next);
};

// An ordered set of IPv6 addresses, 16 bytes each in network order.
using CIp6Set = std::set<std::array<unsigned char, 16>>;

class CReverseDns {
 public:
  static void Initialize();
  static void Cleanup();
  // Records the complete address set of one answer for `name`, replacing the
  // set of its previous answer. Names are kept in lower case.
  static void Insert(const char* name, const std::set<uint32_t>& ips);
  static void Insert(const char* name, const CIp6Set& ips);
  // Replaces `names` with every name recorded for the address (any order).
  static void Lookup(uint32_t ip, std::list<std::string>& names);
  static void Lookup(const unsigned char ip6[16], std::list<std::string>& names);
};
