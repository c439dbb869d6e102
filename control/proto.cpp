/*
 * Turns control messages into bytes and back. A setter usually hands a lambda of Put helpers to
 * Message or Answer, which writes head, codes and fields, appends them to the caller's buffer and
 * patches in the body size. A getter hands a lambda of read helpers to Decode, which runs them
 * over the given bytes and throws if the reader failed. The layout carries no field tags, so a Put
 * helper and its read counterpart must agree on fields, order and widths, and must be changed
 * together. No state is kept between calls.
 */
#include "control/proto.h"

#include <climits>
#include <cstring>
#include <new>

#include "foundation/wire.h"

// Every field goes through CWireReader / CWireWriter (little-endian). The
// public primitives and pieces wrap one reader or writer each; a failed reader
// becomes kProtoViolation when the piece is done.

namespace {

using Bytes = CInternalAppProto::Bytes;
using P = CInternalAppProto;

// Throws a plain int, so a caller has to catch int, not std::exception.
[[noreturn]] void Violation() { throw kProtoViolation; }

// Smallest encodings of the records that lists carry, so that a count can be
// checked against the bytes left before anything is allocated for it.
constexpr int kMinKeyBlob = 4 + 4 + 4 + 1 + 4;
// A text or blob counts here as its bare 4-byte count and a flag as 1 byte, which gives 17 bytes
// for a key blob and 69 for a server. When a record gains or loses a field its minimum must
// follow: a value above the true minimum would refuse valid lists of short records.
constexpr int kMinProxyServer = 4 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 1 + kMinKeyBlob + kMinKeyBlob + 4 + 1;
constexpr int kMinConnection = 4 + 8 + 4 + 4 + 4 + 4 + 8 + 8;
// The terms follow StatSshTunnel: id, start time, proxy name, count of via names, encryption,
// channels, two byte totals, one flag and two raw hashes, 77 bytes in all.
constexpr int kMinSshTunnel = 4 + 8 + 4 + 4 + 4 + 4 + 8 + 8 + 1 + 16 + 16;
constexpr int kMinLogEntry = 4 + 8 + 4 + 4 + 4 + 4 + 4;
constexpr int kMinExplainHop = 4 + 4 + 4 + 4;

// ---- reading ----

// A reader over `data` standing at `pos`, run through `read`; a failure throws,
// success moves `*pos` past what was read.
template <typename Read>
void Decode(Bytes data, int* pos, Read read) {
  // The reader covers the whole of `data` and is then moved to `*pos`, so a chain of calls passes
  // the same span and lets `pos` advance.
  CWireReader r(data);
  // The sign is tested before the cast, which would turn -1 into a huge offset.
  if (*pos < 0 || !r.Seek(static_cast<size_t>(*pos))) Violation();
  read(r);
  // The read helpers return no status, so this one test after `read` covers all of their fields.
  // On a throw `*pos` keeps its old value, but output objects may already be partly filled and
  // should be discarded.
  if (!r.ok()) Violation();
  *pos = static_cast<int>(r.pos());
}

template <typename Read>
void Decode(Bytes data, Read read) {
  // For whole inputs the end position is dropped, so bytes left after the last field are not an
  // error.
  int pos = 0;
  Decode(data, &pos, read);
}

uint32_t Dword(CWireReader& r) {
  // Starting from 0 gives the helpers a defined value to carry on with until Decode tests the
  // reader.
  uint32_t v = 0;
  r.U32le(v);
  return v;
}

// Signed values travel as their two's complement bits: -1 is eight FF bytes and comes back as -1.
int64_t Int64(CWireReader& r) {
  uint64_t v = 0;
  r.U64le(v);
  return static_cast<int64_t>(v);
}

bool Flag(CWireReader& r) {
  uint8_t v = 0;
  r.U8(v);
  // Any nonzero byte counts as true, although PutFlag writes only 0 or 1.
  return v != 0;
}

// The INT_MAX limit matches the one PutStr keeps on the writing side.
void Str(CWireReader& r, std::string* out) { r.String32le(*out, INT_MAX); }

void Rb(CWireReader& r, CReallocBuffer* out) {
  std::span<const unsigned char> b;
  // Lengths in CReallocBuffer are ints, so the INT_MAX limit is what makes the cast of b.size()
  // below lossless.
  if (!r.Bytes32le(b, INT_MAX)) return;
  // An empty field releases the target, so that a reused record does not keep the blob of an
  // earlier message.
  if (b.empty()) {
    out->ReleaseBuffer();
    return;
  }
  std::memcpy(out->GetBuffer(static_cast<int>(b.size())), b.data(), b.size());
}

uint16_t Port(CWireReader& r) {
  uint32_t port = Dword(r);
  // The port takes a full dword on the wire. Without this test 70000 would be cut silently to 4464
  // by the cast below.
  if (port > 65535) r.Fail();
  return static_cast<uint16_t>(port);
}

void IpAddr(CWireReader& r, IP_ADDR* out) {
  // The leading flag picks the form: 1 means a 4-byte IPv4 value, 5 bytes in all; 0 means 16
  // address bytes and a scope, 21 bytes in all.
  if (Flag(r)) {
    out->SetV4(Dword(r));
    return;
  }
  unsigned char a[16];
  r.Copy(a, 16);
  uint32_t scope = Dword(r);
  out->SetV6(a, scope);
}

// A count of records of at least `minRecord` bytes each; 0 for a count of 0 or
// less; a count the rest cannot hold fails the reader.
int Count(CWireReader& r, int minRecord) {
  // The count is taken as signed, so 0xFFFFFFFF is -1 and gives an empty list instead of a huge
  // one.
  int32_t n = static_cast<int32_t>(Dword(r));
  if (!r.ok() || n <= 0) return 0;
  // Dividing the bytes left avoids the overflow that multiplying the count could cause. With 100
  // bytes left and 44-byte records the quotient is 2, so a count of 3 fails the reader.
  if (static_cast<size_t>(n) > r.left() / static_cast<size_t>(minRecord)) {
    r.Fail();
    return 0;
  }
  return n;
}

template <typename Record, typename Read>
void List(CWireReader& r, int minRecord, std::vector<Record>* list, Read read) {
  // Records are appended and the list is not cleared here, so a caller that wants a replacement
  // clears it first, as StatSshTunnel does.
  int n = Count(r, minRecord);
  // Count proves room only for records of the minimum size. Longer ones can still run out of
  // bytes, so the loop tests the reader each time and stops at the first broken record.
  for (int i = 0; i < n && r.ok(); ++i) read(r, &list->emplace_back());
}

void UniHostName(CWireReader& r, UNI_HOSTNAME* h) {
  *h = UNI_HOSTNAME();
  // The type decides which fields follow. The reset above leaves the fields of the other kinds at
  // their defaults, so nothing from a reused object shows through.
  h->type = Dword(r);
  switch (h->type) {
    case UNI_HOSTNAME::kEmpty:
      break;
    case UNI_HOSTNAME::kName:
      Str(r, &h->hostname);
      break;
    case UNI_HOSTNAME::kIpv4:
      h->ipv4 = Dword(r);
      break;
    case UNI_HOSTNAME::kIpv6:
      r.Copy(h->ipv6, 16);
      h->scope_id = Dword(r);
      break;
    default:
      // The length of an unknown kind cannot be known, so the fields after it could not be
      // located; the whole message is refused.
      r.Fail();
  }
}

// Reads a type, two blobs, a flag and a third blob, in the order PutSshKeyBlob writes them; each
// blob may be empty.
void SshKeyBlob(CWireReader& r, SSH_KEY_BLOB* k) {
  k->type = Dword(r);
  Rb(r, &k->public_blob);
  Rb(r, &k->private_blob);
  k->private_encrypted = Flag(r);
  Rb(r, &k->aux_blob);
}

void ProxyServers(CWireReader& r, CProxyServers* list) {
  // The decoded list replaces the old one, unlike List, which appends.
  list->clear();
  int n = Count(r, kMinProxyServer);
  for (int i = 0; i < n && r.ok(); ++i) {
    PROXY_SERVER* p = list->AddNew();
    Str(r, &p->name);
    p->type = Dword(r);
    Str(r, &p->host);
    p->port = Dword(r);
    // Each method is exactly 4 bytes, so once Count accepts the number all of them are present and
    // the inner loop needs no test of the reader. A failed reader gives 0 methods.
    int methods = Count(r, 4);
    for (int m = 0; m < methods; ++m) p->auth_methods.push_back(Dword(r));
    Str(r, &p->username);
    p->socks4_user_set = Flag(r);
    Str(r, &p->password);
    p->password_encrypted = Flag(r);
    SshKeyBlob(r, &p->key);
    SshKeyBlob(r, &p->host_key);
    Str(r, &p->preferred_cipher);
    p->enable_compression = Flag(r);
  }
}

void StatConnection(CWireReader& r, SVC_STAT_CONNECTION* c) {
  c->id = Dword(r);
  c->start_time = Int64(r);
  Str(r, &c->app_path);
  Str(r, &c->route_name);
  Str(r, &c->target);
  c->port = Dword(r);
  c->sent = Int64(r);
  c->received = Int64(r);
}

void StatSshTunnel(CWireReader& r, SVC_STAT_SSH_TUNNEL* t) {
  t->id = Dword(r);
  t->start_time = Int64(r);
  Str(r, &t->proxy_name);
  // List appends, so a reused record would otherwise keep its old names.
  t->via_names.clear();
  // A name takes at least the 4 bytes of its count. Str already has the signature List expects and
  // serves as the record reader.
  List(r, 4, &t->via_names, Str);
  Str(r, &t->encryption);
  t->channels = Dword(r);
  t->sent = Int64(r);
  t->received = Int64(r);
  t->disconnect_scheduled = Flag(r);
  // Both hashes are raw 16-byte arrays without a count, so their size is part of the layout.
  r.Copy(t->server_hash, 16);
  r.Copy(t->via_hash, 16);
}

void StatLogEntry(CWireReader& r, SVC_STAT_LOG_ENTRY* e) {
  e->id = Dword(r);
  e->time = Int64(r);
  Str(r, &e->app_path);
  Str(r, &e->route_name);
  Str(r, &e->target);
  e->port = Dword(r);
  // The cast restores the sign that PutStatLogEntry carried through an unsigned dword, so negative
  // error codes survive.
  e->error = static_cast<int32_t>(Dword(r));
}

// Four flags of one byte each. All have the same shape, so swapping two of them on one side only
// would go unnoticed by the reader and exchange the settings.
void MiscVars(CWireReader& r, SMiscVars* v) {
  v->update_notifications = Flag(r);
  v->error_log = Flag(r);
  v->admin_check = Flag(r);
  v->disable_nagle = Flag(r);
}

// A text of at most `max` bytes; a longer one fails the reader.
void BoundedStr(CWireReader& r, std::string* out, size_t max) { r.String32le(*out, max); }

void ExplainHop(CWireReader& r, SVC_EXPLAIN_HOP* h) {
  Str(r, &h->name);
  h->type = Dword(r);
  Str(r, &h->host);
  h->port = Dword(r);
}

void SvcRes(CWireReader& r, SVC_RES* res) {
  res->ok = Dword(r);
  Str(r, &res->text);
  Rb(r, &res->data);
}

// ---- writing ----

void Append(const CWireWriter& w, CReallocBuffer* buf) { P::AddBytes(w.data(), static_cast<int>(w.size()), buf); }

// One writer filled by `put`, then appended to `buf`.
template <typename Put>
void Encode(CReallocBuffer* buf, Put put) {
  // The fields are gathered in a separate writer first, so if `put` throws, `buf` has not been
  // touched.
  CWireWriter w;
  put(w);
  // Buffer lengths are ints; this test must come before Append, which casts the size to int.
  if (w.size() > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  Append(w, buf);
}

void PutStr(CWireWriter& w, const std::string& s) {
  // A longer text is stopped here because Str on the other side refuses anything above INT_MAX.
  if (s.size() > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  w.String32le(s);
}

void PutRb(CWireWriter& w, const CReallocBuffer& rb) {
  // A buffer without data is sent as a count of 0, whatever its `len` says.
  int n = rb.data != nullptr ? rb.len : 0;
  w.Bytes32le(rb.data, static_cast<size_t>(n));
}

void PutFlag(CWireWriter& w, bool v) { w.U8(v ? 1 : 0); }

// Writes the flag first, because IpAddr must know the form before it can tell how many bytes
// follow.
void PutIpAddr(CWireWriter& w, const IP_ADDR& ip) {
  PutFlag(w, ip.is_v4);
  if (ip.is_v4) {
    w.U32le(ip.v4());
    return;
  }
  w.Bytes(ip.addr, 16);
  w.U32le(ip.scope_id);
}

void PutTcpAddr(CWireWriter& w, const TCP_ADDR& addr) {
  PutIpAddr(w, addr.ip);
  // Widened to a dword on the wire; Port reads it back and checks the range.
  w.U32le(addr.port);
}

void PutProtoHead(CWireWriter& w, unsigned magic, unsigned version) {
  w.U32le(magic);
  w.U32le(version);
  // Holds the place of the body size at offset 8 until SetMsgSize overwrites it.
  w.U32le(0);
}

void PutUniHostName(CWireWriter& w, const UNI_HOSTNAME& h) {
  w.U32le(h.type);
  switch (h.type) {
    case UNI_HOSTNAME::kName:
      PutStr(w, h.hostname);
      break;
    case UNI_HOSTNAME::kIpv4:
      w.U32le(h.ipv4);
      break;
    case UNI_HOSTNAME::kIpv6:
      w.Bytes(h.ipv6, 16);
      w.U32le(h.scope_id);
      break;
    // Other kinds send the type alone, which is what UniHostName expects for kEmpty.
    default:
      break;
  }
}

void PutSshKeyBlob(CWireWriter& w, const SSH_KEY_BLOB& k) {
  w.U32le(k.type);
  PutRb(w, k.public_blob);
  PutRb(w, k.private_blob);
  PutFlag(w, k.private_encrypted);
  PutRb(w, k.aux_blob);
}

// Writes the complete records, including passwords and private key blobs. SetExplain therefore
// writes its own shorter hop records instead of using this.
void PutProxyServers(CWireWriter& w, const CProxyServers& list) {
  w.U32le(static_cast<uint32_t>(list.size()));
  for (const auto& p : list) {
    PutStr(w, p->name);
    w.U32le(p->type);
    PutStr(w, p->host);
    w.U32le(p->port);
    // The number of methods precedes them, and the reader checks it against 4 bytes for each.
    w.U32le(static_cast<uint32_t>(p->auth_methods.size()));
    for (uint32_t m : p->auth_methods) w.U32le(m);
    PutStr(w, p->username);
    PutFlag(w, p->socks4_user_set);
    PutStr(w, p->password);
    PutFlag(w, p->password_encrypted);
    PutSshKeyBlob(w, p->key);
    PutSshKeyBlob(w, p->host_key);
    PutStr(w, p->preferred_cipher);
    PutFlag(w, p->enable_compression);
  }
}

// The fixed fields and the three text counts make 44 bytes, the value of kMinConnection; a field
// added here changes that constant and StatConnection too.
void PutStatConnection(CWireWriter& w, const SVC_STAT_CONNECTION& c) {
  w.U32le(c.id);
  w.U64le(static_cast<uint64_t>(c.start_time));
  PutStr(w, c.app_path);
  PutStr(w, c.route_name);
  PutStr(w, c.target);
  w.U32le(c.port);
  w.U64le(static_cast<uint64_t>(c.sent));
  w.U64le(static_cast<uint64_t>(c.received));
}

void PutStatSshTunnel(CWireWriter& w, const SVC_STAT_SSH_TUNNEL& t) {
  w.U32le(t.id);
  w.U64le(static_cast<uint64_t>(t.start_time));
  PutStr(w, t.proxy_name);
  w.U32le(static_cast<uint32_t>(t.via_names.size()));
  // Each name is written with its own count, since the number before the loop tells only how many
  // there are.
  for (const std::string& v : t.via_names) PutStr(w, v);
  PutStr(w, t.encryption);
  w.U32le(t.channels);
  w.U64le(static_cast<uint64_t>(t.sent));
  w.U64le(static_cast<uint64_t>(t.received));
  PutFlag(w, t.disconnect_scheduled);
  w.Bytes(t.server_hash, 16);
  w.Bytes(t.via_hash, 16);
}

void PutStatLogEntry(CWireWriter& w, const SVC_STAT_LOG_ENTRY& e) {
  w.U32le(e.id);
  w.U64le(static_cast<uint64_t>(e.time));
  PutStr(w, e.app_path);
  PutStr(w, e.route_name);
  PutStr(w, e.target);
  w.U32le(e.port);
  // Sent as the same 32 bits; StatLogEntry casts them back to a signed value.
  w.U32le(static_cast<uint32_t>(e.error));
}

void PutMiscVars(CWireWriter& w, const SMiscVars& v) {
  PutFlag(w, v.update_notifications);
  PutFlag(w, v.error_log);
  PutFlag(w, v.admin_check);
  PutFlag(w, v.disable_nagle);
}

template <typename Record, typename Put>
void PutList(CWireWriter& w, const std::vector<Record>& list, Put put) {
  // Records follow the count without separators or sizes of their own, so the reader finds the
  // next one only by decoding the one before it in full.
  w.U32le(static_cast<uint32_t>(list.size()));
  for (const Record& x : list) put(w, x);
}

// One whole message: head, request code and (when not negative) sub-code, the
// fields `put` writes, and the body size.
template <typename Put>
void Message(CReallocBuffer* buf, int64_t code, int sub, Put put) {
  // `buf` must be empty on entry: Encode appends to it, while SetMsgSize patches a head at its
  // very start and counts everything after that head as body.
  Encode(buf, [&](CWireWriter& w) {
    PutProtoHead(w, kZlvProtoMagic, kZlvProtoVersion);
    // The parameter is int64_t so that it can hold every uint32_t request code as well as -1 for
    // none.
    if (code >= 0) w.U32le(static_cast<uint32_t>(code));
    if (sub >= 0) w.U32le(static_cast<uint32_t>(sub));
    put(w);
  });
  // The size is known only once the fields are in the buffer. A request with code and sub-code
  // alone is 20 bytes long and gets body size 8.
  P::SetMsgSize(buf);
}

// An answer: head and fields, no request code.
template <typename Put>
void Answer(CReallocBuffer* buf, Put put) {
  // An answer does not name its kind, so the receiver must choose the decoder from the request it
  // sent.
  Message(buf, -1, -1, put);
}

}  // namespace

// ---- primitives ----

void CInternalAppProto::AddBytes(const void* data, int len, CReallocBuffer* buf) {
  // Nothing to add leaves the buffer as it is, and memcpy is never reached with a negative length
  // turned into a huge size.
  if (len <= 0) return;
  // Written as a subtraction because `buf->len + len` could itself overflow an int.
  if (buf->len > INT_MAX - len) throw std::bad_alloc();
  // The old length is kept before GetBuffer is asked for the larger size, since it is the offset
  // at which the new bytes go.
  int at = buf->len;
  std::memcpy(buf->GetBuffer(at + len) + at, data, static_cast<size_t>(len));
}

void CInternalAppProto::AddByte(unsigned char v, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { w.U8(v); });
}

void CInternalAppProto::AddWord(uint16_t v, CReallocBuffer* buf) {
  // The low byte goes first: 0x1234 becomes 34 12.
  Encode(buf, [&](CWireWriter& w) { w.U16le(v); });
}

void CInternalAppProto::AddDword(uint32_t v, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { w.U32le(v); });
}

void CInternalAppProto::AddInt64(int64_t v, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { w.U64le(static_cast<uint64_t>(v)); });
}

void CInternalAppProto::AddStr(const std::string* s, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutStr(w, *s); });
}

void CInternalAppProto::AddRb(const CReallocBuffer* rb, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutRb(w, *rb); });
}

void CInternalAppProto::AddIpAddr(const IP_ADDR* ip, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutIpAddr(w, *ip); });
}

void CInternalAppProto::AddTcpAddr(const TCP_ADDR* addr, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutTcpAddr(w, *addr); });
}

void CInternalAppProto::GetBytes(Bytes data, int* pos, int len, void* out) {
  // Tested before the cast to size_t, where a negative length would become enormous. The throw
  // leaves `*pos` unmoved.
  if (len < 0) Violation();
  Decode(data, pos, [&](CWireReader& r) { r.Copy(out, static_cast<size_t>(len)); });
}

unsigned char CInternalAppProto::GetByte(Bytes data, int* pos) {
  uint8_t v = 0;
  Decode(data, pos, [&](CWireReader& r) { r.U8(v); });
  return v;
}

uint16_t CInternalAppProto::GetWord(Bytes data, int* pos) {
  uint16_t v = 0;
  Decode(data, pos, [&](CWireReader& r) { r.U16le(v); });
  return v;
}

uint32_t CInternalAppProto::GetDword(Bytes data, int* pos) {
  uint32_t v = 0;
  Decode(data, pos, [&](CWireReader& r) { v = Dword(r); });
  return v;
}

int64_t CInternalAppProto::GetInt64(Bytes data, int* pos) {
  int64_t v = 0;
  Decode(data, pos, [&](CWireReader& r) { v = Int64(r); });
  return v;
}

void CInternalAppProto::GetStr(Bytes data, int* pos, std::string* out) {
  Decode(data, pos, [&](CWireReader& r) { Str(r, out); });
}

void CInternalAppProto::GetRb(Bytes data, int* pos, CReallocBuffer* out) {
  Decode(data, pos, [&](CWireReader& r) { Rb(r, out); });
}

void CInternalAppProto::GetIpAddr(Bytes data, int* pos, IP_ADDR* out) {
  Decode(data, pos, [&](CWireReader& r) { IpAddr(r, out); });
}

// Takes 9 bytes for IPv4 and 25 for IPv6. Both parts run in one Decode, so a bad port leaves
// `*pos` before the address, not between the two.
void CInternalAppProto::GetTcpAddr(Bytes data, int* pos, TCP_ADDR* out) {
  Decode(data, pos, [&](CWireReader& r) {
    IpAddr(r, &out->ip);
    out->port = Port(r);
  });
}

int CInternalAppProto::GetCount(Bytes data, int* pos, int minRecord) {
  int n = 0;
  // Moves `*pos` past the 4-byte count only; the caller then reads the n records itself.
  Decode(data, pos, [&](CWireReader& r) { n = Count(r, minRecord); });
  return n;
}

void CInternalAppProto::AddProtoHead(unsigned magic, unsigned version, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutProtoHead(w, magic, version); });
}

void CInternalAppProto::SetMsgSize(CReallocBuffer* buf) {
  // The size is the third dword of the head, at offset 8, and excludes the 12 bytes of the head.
  // The buffer must therefore begin with a head, and this must run after the last field is added.
  StoreU32le(buf->data + 8, static_cast<uint32_t>(buf->len - kProtoHeadSize));
}

bool CInternalAppProto::ParseProtoHead_GetMsgSize(unsigned magic, unsigned version, const unsigned char* head,
                                                  int* size) {
  // `head` must point to at least 12 readable bytes; the reader is told that length and cannot
  // check it.
  CWireReader r(head, kProtoHeadSize);
  // The three declarators are evaluated from left to right, so the reads follow the order on the
  // wire.
  uint32_t m = Dword(r), v = Dword(r), n = Dword(r);
  // The size is compared as unsigned, so 0xFFFFFFFF is refused as too large rather than passing as
  // -1. On false `*size` is not written.
  if (!r.ok() || m != magic || v != version || n > static_cast<uint32_t>(kMaxProtoBodySize)) return false;
  *size = static_cast<int>(n);
  return true;
}

void CInternalAppProto::SetSvcRes(unsigned magic, unsigned version, const SVC_RES* res, CReallocBuffer* buf) {
  // Message always writes this protocol's own magic and version, so the head is built here from
  // the parameters instead. As with Message, `buf` must start out empty.
  Encode(buf, [&](CWireWriter& w) {
    PutProtoHead(w, magic, version);
    w.U32le(res->ok);
    PutStr(w, res->text);
    PutRb(w, res->data);
  });
  SetMsgSize(buf);
}

void CInternalAppProto::GetSvcRes(Bytes body, SVC_RES* res) {
  Decode(body, [&](CWireReader& r) { SvcRes(r, res); });
}

// ---- the product's messages ----

void CZlvProtoMnpl::AddZlvProtoHead(CReallocBuffer* buf) { P::AddProtoHead(kZlvProtoMagic, kZlvProtoVersion, buf); }

bool CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(const unsigned char* head, int* size) {
  return P::ParseProtoHead_GetMsgSize(kZlvProtoMagic, kZlvProtoVersion, head, size);
}

void CZlvProtoMnpl::AddUniHostName(const UNI_HOSTNAME* h, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutUniHostName(w, *h); });
}

void CZlvProtoMnpl::GetUniHostName(Bytes data, int* pos, UNI_HOSTNAME* h) {
  Decode(data, pos, [&](CWireReader& r) { UniHostName(r, h); });
}

void CZlvProtoMnpl::AddSshKeyBlob(const SSH_KEY_BLOB* k, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutSshKeyBlob(w, *k); });
}

void CZlvProtoMnpl::GetSshKeyBlob(Bytes data, int* pos, SSH_KEY_BLOB* k) {
  Decode(data, pos, [&](CWireReader& r) { SshKeyBlob(r, k); });
}

void CZlvProtoMnpl::AddProxyServers(const CProxyServers* list, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutProxyServers(w, *list); });
}

// Replaces the contents of `list` and moves `*pos` past the last server.
void CZlvProtoMnpl::GetProxyServers(Bytes data, int* pos, CProxyServers* list) {
  Decode(data, pos, [&](CWireReader& r) { ProxyServers(r, list); });
}

void CZlvProtoMnpl::AddStatConnection(const SVC_STAT_CONNECTION* c, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutStatConnection(w, *c); });
}

void CZlvProtoMnpl::GetStatConnection(Bytes data, int* pos, SVC_STAT_CONNECTION* c) {
  Decode(data, pos, [&](CWireReader& r) { StatConnection(r, c); });
}

void CZlvProtoMnpl::AddStatSshTunnel(const SVC_STAT_SSH_TUNNEL* t, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutStatSshTunnel(w, *t); });
}

void CZlvProtoMnpl::GetStatSshTunnel(Bytes data, int* pos, SVC_STAT_SSH_TUNNEL* t) {
  Decode(data, pos, [&](CWireReader& r) { StatSshTunnel(r, t); });
}

void CZlvProtoMnpl::AddStatLogEntry(const SVC_STAT_LOG_ENTRY* e, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutStatLogEntry(w, *e); });
}

void CZlvProtoMnpl::GetStatLogEntry(Bytes data, int* pos, SVC_STAT_LOG_ENTRY* e) {
  Decode(data, pos, [&](CWireReader& r) { StatLogEntry(r, e); });
}

void CZlvProtoMnpl::AddMiscVars(const SMiscVars* v, CReallocBuffer* buf) {
  Encode(buf, [&](CWireWriter& w) { PutMiscVars(w, *v); });
}

void CZlvProtoMnpl::GetMiscVars(Bytes data, int* pos, SMiscVars* v) {
  Decode(data, pos, [&](CWireReader& r) { MiscVars(r, v); });
}

// ---- requests ----

void CZlvProtoMnpl::SetSvcTunn(const SVC_TUNN* t, bool acknowledged, CReallocBuffer* buf) {
  // Both request codes carry the same body, so GetSvcTunn decodes either one, and the receiver
  // tells them apart by the code it read before.
  Message(buf, acknowledged ? kReqTunnelAck : kReqTunnel, -1, [&](CWireWriter& w) {
    w.U32le(t->flags);
    PutStr(w, t->app_path);
    PutUniHostName(w, t->target);
    w.U32le(t->port);
    PutStr(w, t->route_name);
    PutProxyServers(w, t->proxies);
  });
}

void CZlvProtoMnpl::SetSvcStat(int sub, const CReallocBuffer* payload, CReallocBuffer* buf) {
  Message(buf, kReqStat, sub, [&](CWireWriter& w) {
    // The payload goes in raw, without a count: it ends where the body ends, so nothing may be
    // written after it. A null or empty payload leaves just the two codes.
    if (payload != nullptr && payload->len > 0) w.Bytes(payload->data, static_cast<size_t>(payload->len));
  });
}

void CZlvProtoMnpl::SetSvcCfgDisabled(const SVC_CFG_DISABLED* cfg, CReallocBuffer* buf) {
  // The body is 9 bytes: request code, sub-code and the flag. The decoder starts after the first
  // 8.
  Message(buf, kReqCfg, kCfgDisabled, [&](CWireWriter& w) { PutFlag(w, cfg->disabled); });
}

void CZlvProtoMnpl::SetSvcCfgMiscVars(const SVC_CFG_MISC_VARS* cfg, CReallocBuffer* buf) {
  Message(buf, kReqCfg, kCfgMiscVars, [&](CWireWriter& w) { PutMiscVars(w, cfg->vars); });
}

void CZlvProtoMnpl::SetSvcCfgPrefs(const SVC_CFG_PREFS* cfg, CReallocBuffer* buf) {
  Message(buf, kReqCfg, kCfgPrefs, [&](CWireWriter& w) { PutStr(w, cfg->path); });
}

void CZlvProtoMnpl::SetScheduleDisconnect(const unsigned char serverHash[16], const unsigned char viaHash[16],
                                          CReallocBuffer* buf) {
  Message(buf, kReqCommand, kCmdScheduleDisconnect, [&](CWireWriter& w) {
    // The order matters: both hashes are 16 bytes long, so the receiver could not notice that they
    // were swapped.
    w.Bytes(serverHash, 16);
    w.Bytes(viaHash, 16);
  });
}

void CZlvProtoMnpl::SetResetLog(CReallocBuffer* buf) {
  // The two codes say everything, so no fields follow them.
  Message(buf, kReqCommand, kCmdResetLog, [](CWireWriter&) {});
}

void CZlvProtoMnpl::SetResetCounts(CReallocBuffer* buf) {
  Message(buf, kReqCommand, kCmdResetCounts, [](CWireWriter&) {});
}

void CZlvProtoMnpl::SetSvcExplain(const SVC_EXPLAIN_REQ* req, CReallocBuffer* buf) {
  // An explain request is a statistics request whose payload is these four fields. The receiver
  // splits it with GetSvcStat and passes the payload to GetSvcExplain. Text limits are enforced
  // there, not here, so an overlong text is encoded and then refused.
  Message(buf, kReqStat, kStatExplain, [&](CWireWriter& w) {
    PutStr(w, req->app_path);
    PutStr(w, req->host);
    w.U32le(req->port);
    PutFlag(w, req->udp);
  });
}

// ---- answers ----

void CZlvProtoMnpl::SetSvcAddr(const SVC_ADDR* addr, CReallocBuffer* buf) {
  // The body has no status field: it is the bare address and port, 9 bytes for IPv4.
  Answer(buf, [&](CWireWriter& w) { PutTcpAddr(w, addr->addr); });
}

void CZlvProtoMnpl::SetSvcRes(const SVC_RES* res, CReallocBuffer* buf) {
  P::SetSvcRes(kZlvProtoMagic, kZlvProtoVersion, res, buf);
}

void CZlvProtoMnpl::SetStatCounts(const SVC_STAT_COUNTS* c, CReallocBuffer* buf) {
  // A fixed body of 20 bytes: one dword and two 64-bit totals.
  Answer(buf, [&](CWireWriter& w) {
    w.U32le(c->connections);
    w.U64le(static_cast<uint64_t>(c->sent));
    w.U64le(static_cast<uint64_t>(c->received));
  });
}

void CZlvProtoMnpl::SetStatConnections(const std::vector<SVC_STAT_CONNECTION>* list, CReallocBuffer* buf) {
  // An empty list is a valid answer whose body is just the 4-byte count 0.
  Answer(buf, [&](CWireWriter& w) { PutList(w, *list, PutStatConnection); });
}

void CZlvProtoMnpl::SetStatSshTunnels(const std::vector<SVC_STAT_SSH_TUNNEL>* list, CReallocBuffer* buf) {
  Answer(buf, [&](CWireWriter& w) { PutList(w, *list, PutStatSshTunnel); });
}

void CZlvProtoMnpl::SetStatLogEntries(const std::vector<SVC_STAT_LOG_ENTRY>* list, CReallocBuffer* buf) {
  Answer(buf, [&](CWireWriter& w) { PutList(w, *list, PutStatLogEntry); });
}

void CZlvProtoMnpl::SetExplain(const SVC_EXPLAIN* e, CReallocBuffer* buf) {
  Answer(buf, [&](CWireWriter& w) {
    w.U32le(e->ok);
    PutStr(w, e->text);
    PutFlag(w, e->matched);
    PutStr(w, e->rule_name);
    w.U32le(e->action);
    PutStr(w, e->route_name);
    // `hw` is the same writer as `w`, passed on by PutList, so the hops land between the route
    // name and `names`. The lambda must keep the field order of ExplainHop.
    PutList(w, e->hops, [](CWireWriter& hw, const SVC_EXPLAIN_HOP& h) {
      PutStr(hw, h.name);
      hw.U32le(h.type);
      PutStr(hw, h.host);
      hw.U32le(h.port);
    });
    w.U32le(e->names);
    w.U32le(e->kernel);
  });
}

// ---- decoders ----

void CZlvProtoMnpl::GetSvcTunn(Bytes data, SVC_TUNN* t) {
  Decode(data, [&](CWireReader& r) {
    t->flags = Dword(r);
    Str(r, &t->app_path);
    // UniHostName and ProxyServers reset what they fill, and the remaining fields are overwritten,
    // so `t` may be reused between requests.
    UniHostName(r, &t->target);
    t->port = Dword(r);
    Str(r, &t->route_name);
    ProxyServers(r, &t->proxies);
  });
}

void CZlvProtoMnpl::GetSvcStat(Bytes data, int* sub, CReallocBuffer* payload) {
  Decode(data, [&](CWireReader& r) {
    *sub = static_cast<int>(Dword(r));
    std::span<const unsigned char> rest = r.rest();
    // AddBytes appends, so old contents must go first; with nothing after the sub-code the payload
    // stays empty.
    payload->ReleaseBuffer();
    P::AddBytes(rest.data(), static_cast<int>(rest.size()), payload);
  });
}

void CZlvProtoMnpl::GetSvcCfgDisabled(Bytes data, SVC_CFG_DISABLED* cfg) {
  Decode(data, [&](CWireReader& r) { cfg->disabled = Flag(r); });
}

void CZlvProtoMnpl::GetSvcCfgMiscVars(Bytes data, SVC_CFG_MISC_VARS* cfg) {
  Decode(data, [&](CWireReader& r) { MiscVars(r, &cfg->vars); });
}

void CZlvProtoMnpl::GetSvcCfgPrefs(Bytes data, SVC_CFG_PREFS* cfg) {
  Decode(data, [&](CWireReader& r) { Str(r, &cfg->path); });
}

void CZlvProtoMnpl::GetScheduleDisconnect(Bytes data, unsigned char serverHash[16], unsigned char viaHash[16]) {
  Decode(data, [&](CWireReader& r) {
    // With 20 bytes of input the first hash is read and the second fails, so after a throw neither
    // array should be used.
    r.Copy(serverHash, 16);
    r.Copy(viaHash, 16);
  });
}

void CZlvProtoMnpl::GetSvcExplain(Bytes data, SVC_EXPLAIN_REQ* req) {
  Decode(data, [&](CWireReader& r) {
    // A path of 4097 bytes fails the whole request; it is not shortened, since a cut path would
    // ask about a different program.
    BoundedStr(r, &req->app_path, kMaxExplainProgram);
    BoundedStr(r, &req->host, kMaxExplainHost);
    req->port = Dword(r);
    req->udp = Flag(r);
  });
}

void CZlvProtoMnpl::GetSvcAddr(Bytes data, SVC_ADDR* addr) {
  Decode(data, [&](CWireReader& r) {
    // Reads the layout PutTcpAddr writes, through the same helpers as GetTcpAddr but from the
    // first byte of the body.
    IpAddr(r, &addr->addr.ip);
    addr->addr.port = Port(r);
  });
}

void CZlvProtoMnpl::GetSvcRes(Bytes data, SVC_RES* res) { P::GetSvcRes(data, res); }

void CZlvProtoMnpl::GetStatCounts(Bytes data, SVC_STAT_COUNTS* c) {
  Decode(data, [&](CWireReader& r) {
    c->connections = Dword(r);
    c->sent = Int64(r);
    c->received = Int64(r);
  });
}

void CZlvProtoMnpl::GetStatConnections(Bytes data, std::vector<SVC_STAT_CONNECTION>* list) {
  // Decoded records are added behind those already in `list`, so pass an empty one to get this
  // answer alone.
  Decode(data, [&](CWireReader& r) { List(r, kMinConnection, list, StatConnection); });
}

void CZlvProtoMnpl::GetStatSshTunnels(Bytes data, std::vector<SVC_STAT_SSH_TUNNEL>* list) {
  Decode(data, [&](CWireReader& r) { List(r, kMinSshTunnel, list, StatSshTunnel); });
}

void CZlvProtoMnpl::GetStatLogEntries(Bytes data, std::vector<SVC_STAT_LOG_ENTRY>* list) {
  // At 32 bytes or more per entry, a count of 1000 is accepted only if at least 32000 bytes follow
  // it.
  Decode(data, [&](CWireReader& r) { List(r, kMinLogEntry, list, StatLogEntry); });
}

void CZlvProtoMnpl::GetExplain(Bytes data, SVC_EXPLAIN* e) {
  Decode(data, [&](CWireReader& r) {
    e->ok = Dword(r);
    Str(r, &e->text);
    e->matched = Flag(r);
    Str(r, &e->rule_name);
    e->action = Dword(r);
    Str(r, &e->route_name);
    // Without this the hops of an earlier answer would stay in front of the new ones.
    e->hops.clear();
    List(r, kMinExplainHop, &e->hops, ExplainHop);
    // These codes, like `action`, are stored as plain dwords without a range check, so the user of
    // the answer must cope with values outside the enums.
    e->names = Dword(r);
    e->kernel = Dword(r);
  });
}
