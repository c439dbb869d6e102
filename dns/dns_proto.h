// CDnsProtoMnpl reads and writes the few DNS message elements the extension
// uses (RFC 1035 wire format; A, AAAA and CNAME records). Every function takes
// a cursor that it advances past what it read or wrote and the end of the
// available bytes, and fails instead of touching anything past that end.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/types.h"

// The six 16-bit header words, each in a 32-bit field.
struct ZLV_DNS_HEADER {
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t qdcount = 0;
  uint32_t ancount = 0;
  uint32_t nscount = 0;
  uint32_t arcount = 0;
};

// One question; `qname` is the dotted name without the trailing dot.
struct ZLV_DNS_QUERY {
  std::string qname;
  uint32_t qtype = 0;
  uint32_t qclass = 0;
};

namespace dns {
inline constexpr uint32_t kFlagQr = 0x8000;
inline constexpr uint32_t kFlagRd = 0x0100;
inline constexpr uint32_t kFlagRa = 0x0080;
inline constexpr uint32_t kOpcodeMask = 0x7800;
inline constexpr uint32_t kTypeA = 1;
inline constexpr uint32_t kTypeCname = 5;
inline constexpr uint32_t kTypeAaaa = 28;
inline constexpr uint32_t kTypeOpt = 41;
inline constexpr uint32_t kRcodeServFail = 2;
// The UDP payload size our own answers offer in their OPT record.
inline constexpr uint32_t kOptPayload = 1232;
inline constexpr uint32_t kClassIn = 1;
inline constexpr int kHeaderSize = 12;
// The largest UDP payload over IPv4: the size of every DNS message buffer.
inline constexpr int kMaxMessage = 65507;
// The longest name in wire form (labels with their length bytes and the final zero).
inline constexpr int kMaxWireName = 255;
}  // namespace dns

class CDnsProtoMnpl {
 public:
  static bool ReadDnsHeader(const char*& cursor, const char* end, ZLV_DNS_HEADER* hdr);
  static bool WriteDnsHeader(const ZLV_DNS_HEADER* hdr, char*& cursor, const char* end);

  // Reads a possibly compressed name and appends it to `name` (labels joined
  // by dots). A compression pointer must point before itself and before the
  // labels read since the previous jump, so every name ends; the root name,
  // a NUL inside a label and names longer than 255 bytes in wire form fail.
  // On failure `name` and `cursor` are left unchanged.
  static bool ReadDnsName(const char*& cursor, const char* msgStart, const char* end, std::string& name);
  // Writes `name` as labels and a final zero; an empty label or one of 64
  // bytes or more fails.
  static bool WriteDnsName(const std::string& name, char*& cursor, const char* end);

  static bool ReadDnsQuery(const char*& cursor, const char* msgStart, const char* end, ZLV_DNS_QUERY* q);
  static bool WriteDnsQuery(const ZLV_DNS_QUERY* q, char*& cursor, const char* end);

  // Reads one resource record with its owner name into `name`: 1 for an A or
  // AAAA record of class IN (the address in `*addr`), 0 for a CNAME record
  // whose data is exactly one valid name, -1 for anything else. The record's
  // TTL goes to `*ttl` when given.
  static int ReadDnsAnswer(const char*& cursor, const char* msgStart, const char* end, std::string& name,
                           IP_ADDR* addr, uint32_t* ttl = nullptr);
  // Reads an EDNS OPT record (root owner, type 41): the payload size its
  // sender offers and its version. False for any other record.
  static bool ReadDnsOpt(const char*& cursor, const char* msgStart, const char* end, uint32_t* payload,
                         uint32_t* version);
  // Writes an OPT record of version 0 offering dns::kOptPayload, no flags, no options.
  static bool WriteDnsOpt(char*& cursor, const char* end);
  // Writes one answer record for the first question (pointer C0 0C), TTL 0:
  // type A for an IPv4 address, AAAA for an IPv6 one.
  static bool WriteDnsAnswer(const IP_ADDR* addr, char*& cursor, const char* end);
};
