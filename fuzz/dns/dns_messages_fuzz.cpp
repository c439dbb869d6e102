// Walks an arbitrary datagram as a DNS message with every reader, the way the
// resolver and the answer learning do, and reads a name at every offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past the end is caught.
  std::vector<char> msg(data, data + size);
  const char* start = msg.data();
  const char* end = start + msg.size();

  const char* p = start;
  ZLV_DNS_HEADER h;
  if (CDnsProtoMnpl::ReadDnsHeader(p, end, &h)) {
    for (uint32_t i = 0; i < h.qdcount && i < 4; ++i) {
      ZLV_DNS_QUERY q;
      if (!CDnsProtoMnpl::ReadDnsQuery(p, start, end, &q)) break;
      // A name read back must write and read again unchanged.
      std::vector<char> out(600);
      char* w = out.data();
      if (CDnsProtoMnpl::WriteDnsQuery(&q, w, out.data() + out.size())) {
        const char* r = out.data();
        ZLV_DNS_QUERY again;
        if (!CDnsProtoMnpl::ReadDnsQuery(r, out.data(), w, &again) || again.qname != q.qname) __builtin_trap();
      }
    }
    for (uint32_t i = 0; i < h.ancount + h.nscount + h.arcount; ++i) {
      std::string owner;
      IP_ADDR a;
      if (CDnsProtoMnpl::ReadDnsAnswer(p, start, end, owner, &a) < 0) break;
    }
    uint32_t payload = 0, version = 0;
    const char* o = p;
    if (CDnsProtoMnpl::ReadDnsOpt(o, start, end, &payload, &version) && (o <= p || o > end)) __builtin_trap();
  }
  for (size_t off = 0; off < size && off < 512; ++off) {
    const char* c = start + off;
    std::string name;
    if (CDnsProtoMnpl::ReadDnsName(c, start, end, name) && (c <= start + off || c > end)) __builtin_trap();
  }
  return 0;
}
