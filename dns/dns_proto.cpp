#include "dns/dns_proto.h"

#include <cstring>

namespace {

uint32_t Get16(const char* p) {
  return (uint32_t(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
}

uint32_t Get32(const char* p) { return (Get16(p) << 16) | Get16(p + 2); }

void Put16(char* p, uint32_t v) {
  p[0] = static_cast<char>((v >> 8) & 0xFF);
  p[1] = static_cast<char>(v & 0xFF);
}

bool Has(const char* cursor, const char* end, long n) { return cursor <= end && end - cursor >= n; }

}  // namespace

bool CDnsProtoMnpl::ReadDnsHeader(const char*& cursor, const char* end, ZLV_DNS_HEADER* hdr) {
  if (!Has(cursor, end, dns::kHeaderSize)) return false;
  hdr->id = Get16(cursor);
  hdr->flags = Get16(cursor + 2);
  hdr->qdcount = Get16(cursor + 4);
  hdr->ancount = Get16(cursor + 6);
  hdr->nscount = Get16(cursor + 8);
  hdr->arcount = Get16(cursor + 10);
  cursor += dns::kHeaderSize;
  return true;
}

bool CDnsProtoMnpl::WriteDnsHeader(const ZLV_DNS_HEADER* hdr, char*& cursor, const char* end) {
  if (!Has(cursor, end, dns::kHeaderSize)) return false;
  Put16(cursor, hdr->id);
  Put16(cursor + 2, hdr->flags);
  Put16(cursor + 4, hdr->qdcount);
  Put16(cursor + 6, hdr->ancount);
  Put16(cursor + 8, hdr->nscount);
  Put16(cursor + 10, hdr->arcount);
  cursor += dns::kHeaderSize;
  return true;
}

bool CDnsProtoMnpl::ReadDnsName(const char*& cursor, const char* msgStart, const char* end, std::string& name) {
  const char* p = cursor;
  if (p < msgStart || p > end) return false;
  const char* after = nullptr;   // where the cursor ends: after the first pointer
  const char* segment = p;       // start of the labels read since the last jump
  std::string out;
  int wire = 0;                  // wire length of the name so far
  for (;;) {
    if (p >= end) return false;  // the terminating zero is missing
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == 0) {
      ++p;
      if (out.empty()) return false;  // the root name
      if (++wire > dns::kMaxWireName) return false;
      break;
    }
    if (b < 64) {
      if (end - p - 1 < b) return false;
      if (std::memchr(p + 1, '\0', b) != nullptr) return false;
      wire += 1 + b;
      if (wire >= dns::kMaxWireName) return false;  // no room left for the final zero
      if (!out.empty()) out += '.';
      out.append(p + 1, b);
      p += 1 + b;
      continue;
    }
    // A compression pointer: two bytes, the low 14 bits an offset from the
    // start of the message. It must point before itself and before the
    // labels read since the previous jump, so jumps only ever go backwards.
    if (end - p < 2) return false;
    long offset = static_cast<long>(Get16(p) & 0x3FFF);
    if (offset >= end - msgStart) return false;
    const char* target = msgStart + offset;
    if (target >= p || target >= segment) return false;
    if (after == nullptr) after = p + 2;
    p = target;
    segment = target;
  }
  cursor = after != nullptr ? after : p;
  name += out;
  return true;
}

bool CDnsProtoMnpl::WriteDnsName(const std::string& name, char*& cursor, const char* end) {
  char* p = cursor;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t n = (dot == std::string::npos ? name.size() : dot) - start;
    if (n == 0 || n >= 64) return false;
    if (!Has(p, end, static_cast<long>(n) + 1)) return false;
    *p++ = static_cast<char>(n);
    std::memcpy(p, name.data() + start, n);
    p += n;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!Has(p, end, 1)) return false;
  *p++ = 0;
  cursor = p;
  return true;
}

bool CDnsProtoMnpl::ReadDnsQuery(const char*& cursor, const char* msgStart, const char* end, ZLV_DNS_QUERY* q) {
  const char* p = cursor;
  std::string name;
  if (!ReadDnsName(p, msgStart, end, name)) return false;
  if (!Has(p, end, 4)) return false;
  q->qname = std::move(name);
  q->qtype = Get16(p);
  q->qclass = Get16(p + 2);
  cursor = p + 4;
  return true;
}

bool CDnsProtoMnpl::WriteDnsQuery(const ZLV_DNS_QUERY* q, char*& cursor, const char* end) {
  char* p = cursor;
  if (!WriteDnsName(q->qname, p, end)) return false;
  if (!Has(p, end, 4)) return false;
  Put16(p, q->qtype);
  Put16(p + 2, q->qclass);
  cursor = p + 4;
  return true;
}

int CDnsProtoMnpl::ReadDnsAnswer(const char*& cursor, const char* msgStart, const char* end, std::string& name,
                                 IP_ADDR* addr) {
  const char* p = cursor;
  std::string owner;
  if (!ReadDnsName(p, msgStart, end, owner)) return -1;
  if (!Has(p, end, 10)) return -1;
  uint32_t type = Get16(p);
  uint32_t cls = Get16(p + 2);
  uint32_t rdlen = Get16(p + 8);
  p += 10;
  if (!Has(p, end, rdlen)) return -1;
  if (cls != dns::kClassIn) return -1;
  const char* rdend = p + rdlen;
  int result;
  if (type == dns::kTypeA) {
    if (rdlen != 4) return -1;
    addr->SetV4(Get32(p));
    result = 1;
  } else if (type == dns::kTypeAaaa) {
    if (rdlen != 16) return -1;
    addr->SetV6(reinterpret_cast<const unsigned char*>(p), 0);
    result = 1;
  } else if (type == dns::kTypeCname) {
    std::string target;
    const char* q = p;
    if (!ReadDnsName(q, msgStart, rdend, target) || q != rdend) return -1;
    result = 0;
  } else {
    return -1;
  }
  name = std::move(owner);
  cursor = rdend;
  return result;
}

bool CDnsProtoMnpl::WriteDnsAnswer(const IP_ADDR* addr, char*& cursor, const char* end) {
  int dataLen = addr->is_v4 ? 4 : 16;
  if (!Has(cursor, end, 12 + dataLen)) return false;
  char* p = cursor;
  Put16(p, 0xC00C);
  Put16(p + 2, addr->is_v4 ? dns::kTypeA : dns::kTypeAaaa);
  Put16(p + 4, dns::kClassIn);
  Put16(p + 6, 0);
  Put16(p + 8, 0);
  Put16(p + 10, static_cast<uint32_t>(dataLen));
  p += 12;
  if (addr->is_v4) {
    uint32_t v = addr->v4();
    Put16(p, v >> 16);
    Put16(p + 2, v & 0xFFFF);
  } else {
    std::memcpy(p, addr->addr, 16);
  }
  cursor = p + dataLen;
  return true;
}
