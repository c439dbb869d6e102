/*
 * Converts addresses between sockaddr structures, IP_ADDR/TCP_ADDR and text, and host names
 * between Unicode and their ASCII form. Parsing, formatting and resolving all go through the
 * TcpAddr and Sockaddr pair, which keeps network byte order inside the socket structures: IPv4
 * values and ports elsewhere are in host order, while IPv6 addresses stay as 16 raw bytes.
 * Failures come back as false or null. Nothing here keeps state between calls.
 */
#include "foundation/bsd_sockets.h"

#include <arpa/inet.h>
#include <idna.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "foundation/common.h"

const unsigned char CBsdSockets::In6AddrLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char CBsdSockets::In6Null[16] = {};

// Both address forms are written, the unused one as zero, so that an object used before keeps
// nothing of its earlier value.
void UNI_HOSTNAME::FromIp(const IP_ADDR* ip) {
  hostname.clear();
  if (ip->is_v4) {
    type = kIpv4;
    ipv4 = ip->v4();
    std::memset(ipv6, 0, sizeof ipv6);
    scope_id = 0;
  } else {
    type = kIpv6;
    ipv4 = 0;
    std::memcpy(ipv6, ip->addr, 16);
    scope_id = ip->scope_id;
  }
}

bool UNI_HOSTNAME::ToIpNoR(IP_ADDR* ip) const {
  if (type == kIpv4) {
    ip->SetV4(ipv4);
    return true;
  }
  if (type == kIpv6) {
    ip->SetV6(ipv6, scope_id);
    return true;
  }
  // A name is not looked up here, so the caller has to resolve it first.
  return false;
}

bool UNI_HOSTNAME::ToString(std::string& out) const {
  if (type == kName) {
    out = hostname;
    return true;
  }
  IP_ADDR ip;
  if (!ToIpNoR(&ip)) return false;
  return CBsdSockets::InetNtoa(&ip, &out);
}

// The length is checked per family before the copy, so a truncated address is refused rather than
// read past its end. On false, `out` is left as it was.
bool CBsdSockets::TcpAddr(const sockaddr* sa, unsigned len, TCP_ADDR* out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 s6;
    // Copying into a local structure avoids relying on the alignment of the memory behind `sa`.
    std::memcpy(&s6, sa, sizeof s6);
    out->ip.SetV6(s6.sin6_addr.s6_addr, s6.sin6_scope_id);
    out->port = ntohs(s6.sin6_port);
    return true;
  }
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in s4;
    std::memcpy(&s4, sa, sizeof s4);
    out->ip.SetV4(ntohl(s4.sin_addr.s_addr));
    out->port = ntohs(s4.sin_port);
    return true;
  }
  return false;
}

// The buffer ends up exactly as long as the structure of the chosen family, so `out->len` can
// serve as the address length in socket calls, as InetNtoa does.
void CBsdSockets::Sockaddr(const TCP_ADDR* addr, CReallocBuffer* out) {
  if (addr->ip.is_v4) {
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = htons(addr->port);
    s4.sin_addr.s_addr = htonl(addr->ip.v4());
    std::memcpy(out->GetBuffer(sizeof s4), &s4, sizeof s4);
  } else {
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(addr->port);
    s6.sin6_flowinfo = 0;
    std::memcpy(s6.sin6_addr.s6_addr, addr->ip.addr, 16);
    s6.sin6_scope_id = addr->ip.scope_id;
    std::memcpy(out->GetBuffer(sizeof s6), &s6, sizeof s6);
  }
}

bool CBsdSockets::InetAddr(const char* text, IP_ADDR* out) {
  if (text == nullptr || *text == '\0') return false;
  addrinfo hints{};
  // With this flag getaddrinfo only parses numeric text, so a host name fails at once instead of
  // causing a DNS query.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  TCP_ADDR a;
  bool ok = TcpAddr(res->ai_addr, res->ai_addrlen, &a);
  freeaddrinfo(res);
  if (ok) *out = a.ip;
  return ok;
}

bool CBsdSockets::InetNtoa(const IP_ADDR* ip, std::string* out) {
  TCP_ADDR a;
  a.ip = *ip;
  CReallocBuffer sa;
  Sockaddr(&a, &sa);
  char host[NI_MAXHOST];
  // NI_NUMERICHOST prevents a reverse lookup; a non-zero IPv6 scope id appears as a `%` suffix.
  if (getnameinfo(reinterpret_cast<sockaddr*>(sa.data), sa.len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return false;
  *out = host;
  return true;
}

// Asks the system resolver for one family and takes the first address it lists. The signature
// matches ResolverFn, so it can be given to a CBlockingSocket.
bool CBsdSockets::GetHostByName(const char* host, bool ipv4, IP_ADDR* out) {
  char* ascii = Hostname_U2A(host);
  if (ascii == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = ipv4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(ascii, nullptr, &hints, &res);
  delete[] ascii;
  if (rc != 0 || res == nullptr) return false;
  TCP_ADDR a;
  bool ok = TcpAddr(res->ai_addr, res->ai_addrlen, &a);
  freeaddrinfo(res);
  if (ok) *out = a.ip;
  return ok;
}

char* CBsdSockets::Hostname_U2A(const char* name) {
  if (name == nullptr) return nullptr;
  char* out = nullptr;
  if (idna_to_ascii_8z(name, &out, IDNA_ALLOW_UNASSIGNED) != IDNA_SUCCESS) {
    free(out);
    return nullptr;
  }
  // libidn allocates its result with malloc, so it is copied into a new[] array that callers can
  // release with delete[].
  char* copy = CCommon::AllocCopy(out);
  free(out);
  return copy;
}

char* CBsdSockets::Hostname_A2U(const char* name) {
  // A name that already holds non-ASCII characters is refused, not passed through.
  if (name == nullptr || !CCommon::IsASCII(name)) return nullptr;
  char* out = nullptr;
  if (idna_to_unicode_8z8z(name, &out, IDNA_ALLOW_UNASSIGNED) != IDNA_SUCCESS) {
    free(out);
    return nullptr;
  }
  char* copy = CCommon::AllocCopy(out);
  free(out);
  return copy;
}

// Numeric addresses bypass IDNA and come back as typed, except that a scoped IPv6 address is
// formatted anew without its scope id. Other text is converted as a host name.
char* CBsdSockets::HostnameOrAddress_U2A(const char* text) {
  if (text == nullptr) return nullptr;
  IP_ADDR ip;
  if (InetAddr(text, &ip)) {
    if (!ip.is_v4 && ip.scope_id != 0) {
      ip.scope_id = 0;
      std::string s;
      if (!InetNtoa(&ip, &s)) return nullptr;
      return CCommon::AllocCopy(s.c_str());
    }
    return CCommon::AllocCopy(text);
  }
  return Hostname_U2A(text);
}

bool CBsdSockets::IsIpNull(const IP_ADDR* ip) {
  if (ip->is_v4) return ip->v4() == 0;
  return std::memcmp(ip->addr, In6Null, 16) == 0;
}

// IPv6 scope ids take no part in the comparison.
bool CBsdSockets::IpsEqual(const IP_ADDR* a, const IP_ADDR* b) {
  if (a->is_v4) return a->v4() == b->v4();
  return std::memcmp(a->addr, b->addr, 16) == 0;
}

// Compares the first `length` bits; lengths beyond the address size are clamped, and 0 matches
// everything.
bool CBsdSockets::IpsMatch(const IP_ADDR* a, const IP_ADDR* b, unsigned length) {
  if (a->is_v4) {
    if (length == 0) return true;
    if (length > 32) length = 32;
    // Length 20 gives ~0x00000FFF = 0xFFFFF000. Length 32 needs its own case, because shifting a
    // 32-bit value by 32 is undefined.
    uint32_t mask = length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
    return (a->v4() & mask) == (b->v4() & mask);
  }
  if (length > 128) length = 128;
  unsigned whole = length / 8;
  if (std::memcmp(a->addr, b->addr, whole) != 0) return false;
  unsigned bits = length % 8;
  // Besides skipping needless work, this keeps length 128 (whole = 16) from reading past the last
  // byte.
  if (bits == 0) return true;
  // Length 60 gives whole = 7 and bits = 4, so the mask 0xF0 tests the upper half of byte 7.
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
  return (a->addr[whole] & mask) == (b->addr[whole] & mask);
}

// Builds the IPv4-mapped form ::ffff:a.b.c.d from a host-order value: 0x01020304 ends in the bytes
// 1, 2, 3, 4.
void CBsdSockets::MapIp(unsigned v4, unsigned char out[16]) {
  std::memset(out, 0, 10);
  out[10] = 0xFF;
  out[11] = 0xFF;
  out[12] = static_cast<unsigned char>(v4 >> 24);
  out[13] = static_cast<unsigned char>(v4 >> 16);
  out[14] = static_cast<unsigned char>(v4 >> 8);
  out[15] = static_cast<unsigned char>(v4);
}

bool CBsdSockets::IsIpMapped(const unsigned char a[16]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, prefix, 12) == 0;
}

// The prefix is not checked, so test with IsIpMapped first.
unsigned CBsdSockets::UnmapIp(const unsigned char a[16]) {
  return (unsigned(a[12]) << 24) | (unsigned(a[13]) << 16) | (unsigned(a[14]) << 8) | unsigned(a[15]);
}

// Tests the ten-bit prefix fe80::/10, hence the mask 0xC0 on the second byte.
bool CBsdSockets::IsLinkLocal(const unsigned char a[16]) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
