// Small builders for rule set test fixtures: addresses and the three kinds of
// address list entry, plus filling a byte buffer from a string.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/bsd_sockets.h"
#include "foundation/buffers.h"
#include "foundation/types.h"

namespace zlvtest {

inline IP_ADDR Ip(const char* text) {
  IP_ADDR ip;
  EXPECT_TRUE(CBsdSockets::InetAddr(text, &ip)) << text;
  return ip;
}

inline ADDR_RANGE Subnet(const char* ip, uint32_t prefix, const char* comment = "") {
  ADDR_RANGE a;
  a.type = ADDR_RANGE::kSubnet;
  a.ip = Ip(ip);
  a.prefix_len = prefix;
  a.comment = comment;
  return a;
}

inline ADDR_RANGE Range(const char* from, const char* to, const char* comment = "") {
  ADDR_RANGE a;
  a.type = ADDR_RANGE::kRange;
  a.from = Ip(from);
  a.to = Ip(to);
  a.comment = comment;
  return a;
}

inline ADDR_RANGE Name(const char* pattern, const char* comment = "") {
  ADDR_RANGE a;
  a.type = ADDR_RANGE::kHostname;
  a.hostname = pattern;
  a.comment = comment;
  return a;
}

// Replaces the buffer's content with the bytes of `s` (an empty `s` leaves it as it is).
inline void SetBytes(CReallocBuffer& b, const std::string& s) {
  if (!s.empty()) std::memcpy(b.GetBuffer(static_cast<int>(s.size())), s.data(), s.size());
}

}  // namespace zlvtest
