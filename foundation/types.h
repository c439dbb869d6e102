// Address records shared by the rule set, the control protocol and the sockets.
// Plain values copied by value; IPv4 addresses are host-order integers in the
// first four bytes of `addr`, IPv6 addresses are 16 bytes in network order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

struct IP_ADDR {
  uint8_t is_v4 = 1;
  unsigned char addr[16] = {};
  uint32_t scope_id = 0;

  uint32_t v4() const {
    uint32_t v;
    std::memcpy(&v, addr, 4);
    return v;
  }
  void SetV4(uint32_t v) {
    std::memset(addr, 0, sizeof addr);
    std::memcpy(addr, &v, 4);
    is_v4 = 1;
    scope_id = 0;
  }
  void SetV6(const unsigned char a[16], uint32_t scope = 0) {
    std::memcpy(addr, a, 16);
    is_v4 = 0;
    scope_id = scope;
  }
};

struct TCP_ADDR {
  IP_ADDR ip;
  uint16_t port = 0;
};

struct ADDR_RANGE {
  enum : uint32_t { kSubnet = 0, kRange = 1, kHostname = 2 };
  uint32_t type = kSubnet;
  IP_ADDR ip;
  uint32_t prefix_len = 0;
  IP_ADDR from;
  IP_ADDR to;
  std::string hostname;
  std::string comment;
};

struct UNI_HOSTNAME {
  enum : uint32_t { kEmpty = 0, kName = 1, kIpv4 = 2, kIpv6 = 3 };
  uint32_t type = kEmpty;
  std::string hostname;
  uint32_t ipv4 = 0;
  unsigned char ipv6[16] = {};
  uint32_t scope_id = 0;

  void FromIp(const IP_ADDR* ip);
  bool ToString(std::string& out) const;
  bool ToIpNoR(IP_ADDR* ip) const;
};
