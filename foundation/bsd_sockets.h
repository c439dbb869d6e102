// Address helpers: numeric parsing and formatting, socket-address conversion,
// IDNA host names through GNU libidn, address tests and the system resolver.
#pragma once

#include <sys/socket.h>

#include "foundation/buffers.h"
#include "foundation/types.h"

class CBsdSockets {
 public:
  static const unsigned char In6AddrLoopback[16];
  static const unsigned char In6Null[16];

  static bool TcpAddr(const sockaddr* sa, unsigned len, TCP_ADDR* out);
  static void Sockaddr(const TCP_ADDR* addr, CReallocBuffer* out);
  static bool InetAddr(const char* text, IP_ADDR* out);
  static bool InetNtoa(const IP_ADDR* ip, std::string* out);
  static bool GetHostByName(const char* host, bool ipv4, IP_ADDR* out);

  // IDNA conversions; the results are new arrays (delete[]) or null.
  static char* Hostname_U2A(const char* name);
  static char* Hostname_A2U(const char* name);
  static char* HostnameOrAddress_U2A(const char* text);

  static bool IsIpNull(const IP_ADDR* ip);
  static bool IpsEqual(const IP_ADDR* a, const IP_ADDR* b);
  static bool IpsMatch(const IP_ADDR* a, const IP_ADDR* b, unsigned length);
  static void MapIp(unsigned v4, unsigned char out[16]);
  static bool IsIpMapped(const unsigned char a[16]);
  static unsigned UnmapIp(const unsigned char a[16]);
  static bool IsLinkLocal(const unsigned char a[16]);
};
