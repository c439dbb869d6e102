#include "dns/dns_proto.h"

#include <cstring>

#include "foundation/wire.h"

namespace {

// A reader over the message [msgStart, end) placed at `cursor`.
bool ReaderAt(const char* cursor, const char* msgStart, const char* end, CWireReader& r) {
  if (msgStart > end || cursor < msgStart || cursor > end) return false;
  r = CWireReader(msgStart, static_cast<size_t>(end - msgStart));
  return r.Seek(static_cast<size_t>(cursor - msgStart));
}

// Copies what `w` holds to `cursor` when it fits before `end`, and advances the cursor.
bool Emit(const CWireWriter& w, char*& cursor, const char* end) {
  if (cursor > end || w.size() > static_cast<size_t>(end - cursor)) return false;
  if (w.size() != 0) std::memcpy(cursor, w.data(), w.size());
  cursor += w.size();
  return true;
}

// Reads a possibly compressed name from where `r` stands; on success `r` stands
// after the name's own bytes (after its first pointer when it has one).
bool ReadName(CWireReader& r, std::string& name) {
  size_t after = SIZE_MAX;   // where the reader ends: after the first pointer
  size_t segment = r.pos();  // start of the labels read since the last jump
  std::string out;
  int wire = 0;  // wire length of the name so far
  for (;;) {
    uint8_t b = 0;
    if (!r.U8(b)) return false;  // the terminating zero is missing
    if (b == 0) {
      if (out.empty()) return r.Fail();  // the root name
      if (++wire > dns::kMaxWireName) return r.Fail();
      break;
    }
    if (b < 64) {
      std::span<const unsigned char> label;
      if (!r.Bytes(b, label)) return false;
      if (std::memchr(label.data(), '\0', b) != nullptr) return r.Fail();
      wire += 1 + b;
      if (wire >= dns::kMaxWireName) return r.Fail();  // no room left for the final zero
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(label.data()), b);
      continue;
    }
    // A compression pointer: two bytes, the low 14 bits an offset from the
    // start of the message. It must point before itself and before the
    // labels read since the previous jump, so jumps only ever go backwards.
    uint8_t low = 0;
    if (!r.U8(low)) return false;
    const size_t at = r.pos() - 2;
    const size_t target = static_cast<size_t>(b & 0x3F) << 8 | low;
    if (target >= at || target >= segment) return r.Fail();
    if (after == SIZE_MAX) after = r.pos();
    r.Seek(target);
    segment = target;
  }
  if (after != SIZE_MAX) r.Seek(after);
  name += out;
  return true;
}

bool WriteName(const std::string& name, CWireWriter& w) {
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t n = (dot == std::string::npos ? name.size() : dot) - start;
    if (n == 0 || n >= 64) return false;
    w.U8(static_cast<uint8_t>(n));
    w.Bytes(name.data() + start, n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  w.U8(0);
  return true;
}

}  // namespace

bool CDnsProtoMnpl::ReadDnsHeader(const char*& cursor, const char* end, ZLV_DNS_HEADER* hdr) {
  CWireReader r;
  if (!ReaderAt(cursor, cursor, end, r)) return false;
  uint16_t v[6];
  for (uint16_t& x : v) r.U16be(x);
  if (!r.ok()) return false;
  *hdr = {v[0], v[1], v[2], v[3], v[4], v[5]};
  cursor += dns::kHeaderSize;
  return true;
}

bool CDnsProtoMnpl::WriteDnsHeader(const ZLV_DNS_HEADER* hdr, char*& cursor, const char* end) {
  CWireWriter w;
  for (uint32_t x : {hdr->id, hdr->flags, hdr->qdcount, hdr->ancount, hdr->nscount, hdr->arcount})
    w.U16be(static_cast<uint16_t>(x));
  return Emit(w, cursor, end);
}

bool CDnsProtoMnpl::ReadDnsName(const char*& cursor, const char* msgStart, const char* end, std::string& name) {
  CWireReader r;
  if (!ReaderAt(cursor, msgStart, end, r) || !ReadName(r, name)) return false;
  cursor = msgStart + r.pos();
  return true;
}

bool CDnsProtoMnpl::WriteDnsName(const std::string& name, char*& cursor, const char* end) {
  CWireWriter w;
  return WriteName(name, w) && Emit(w, cursor, end);
}

bool CDnsProtoMnpl::ReadDnsQuery(const char*& cursor, const char* msgStart, const char* end, ZLV_DNS_QUERY* q) {
  CWireReader r;
  std::string name;
  uint16_t type = 0, cls = 0;
  if (!ReaderAt(cursor, msgStart, end, r) || !ReadName(r, name) || !r.U16be(type) || !r.U16be(cls)) return false;
  q->qname = std::move(name);
  q->qtype = type;
  q->qclass = cls;
  cursor = msgStart + r.pos();
  return true;
}

bool CDnsProtoMnpl::WriteDnsQuery(const ZLV_DNS_QUERY* q, char*& cursor, const char* end) {
  CWireWriter w;
  if (!WriteName(q->qname, w)) return false;
  w.U16be(static_cast<uint16_t>(q->qtype));
  w.U16be(static_cast<uint16_t>(q->qclass));
  return Emit(w, cursor, end);
}

int CDnsProtoMnpl::ReadDnsAnswer(const char*& cursor, const char* msgStart, const char* end, std::string& name,
                                 IP_ADDR* addr, uint32_t* ttlOut) {
  CWireReader r;
  std::string owner;
  if (!ReaderAt(cursor, msgStart, end, r) || !ReadName(r, owner)) return -1;
  uint16_t type = 0, cls = 0, rdlen = 0;
  uint32_t ttl = 0;
  std::span<const unsigned char> data;
  r.U16be(type);
  r.U16be(cls);
  r.U32be(ttl);
  r.U16be(rdlen);
  if (!r.Bytes(rdlen, data) || cls != dns::kClassIn) return -1;
  const size_t dataEnd = r.pos();
  int result = -1;
  if (type == dns::kTypeA && rdlen == 4) {
    addr->SetV4(LoadU32be(data.data()));
    result = 1;
  } else if (type == dns::kTypeAaaa && rdlen == 16) {
    addr->SetV6(data.data(), 0);
    result = 1;
  } else if (type == dns::kTypeCname) {
    // The data is exactly one name, whose pointers may reach back into the message.
    CWireReader target(msgStart, dataEnd);
    std::string ignored;
    if (target.Seek(dataEnd - rdlen) && ReadName(target, ignored) && target.pos() == dataEnd) result = 0;
  }
  if (result < 0) return -1;
  name = std::move(owner);
  cursor = msgStart + dataEnd;
  if (ttlOut != nullptr) *ttlOut = ttl;
  return result;
}

bool CDnsProtoMnpl::ReadDnsOpt(const char*& cursor, const char* msgStart, const char* end, uint32_t* payload,
                               uint32_t* version) {
  CWireReader r;
  uint8_t root = 1;
  uint16_t type = 0, size = 0, rdlen = 0;
  uint32_t ttl = 0;
  std::span<const unsigned char> data;
  if (!ReaderAt(cursor, msgStart, end, r) || !r.U8(root) || root != 0 || !r.U16be(type) || type != dns::kTypeOpt ||
      !r.U16be(size) || !r.U32be(ttl) || !r.U16be(rdlen) || !r.Bytes(rdlen, data))
    return false;
  *payload = size;
  *version = (ttl >> 16) & 0xFF;
  cursor = msgStart + r.pos();
  return true;
}

bool CDnsProtoMnpl::WriteDnsOpt(char*& cursor, const char* end) {
  CWireWriter w;
  w.U8(0);
  w.U16be(static_cast<uint16_t>(dns::kTypeOpt));
  w.U16be(static_cast<uint16_t>(dns::kOptPayload));
  w.U32be(0);
  w.U16be(0);
  return Emit(w, cursor, end);
}

bool CDnsProtoMnpl::WriteDnsAnswer(const IP_ADDR* addr, char*& cursor, const char* end) {
  CWireWriter w;
  w.U16be(0xC00C);
  w.U16be(static_cast<uint16_t>(addr->is_v4 ? dns::kTypeA : dns::kTypeAaaa));
  w.U16be(static_cast<uint16_t>(dns::kClassIn));
  w.U32be(0);
  if (addr->is_v4) {
    w.U16be(4);
    w.U32be(addr->v4());
  } else {
    w.U16be(16);
    w.Bytes(addr->addr, 16);
  }
  return Emit(w, cursor, end);
}
