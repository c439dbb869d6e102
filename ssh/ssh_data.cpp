/*
 * Reads and writes single SSH fields in a byte buffer, with the read position held by the caller.
 * A reader sets up a temporary CWireReader at that position, takes its field and passes through
 * Done, which either throws or stores the new position; a field that does not fit thus leaves the
 * position where it was. Writers go through Grow, which extends the buffer and returns the place
 * to fill.
 */
#include "ssh/ssh_data.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "foundation/wire.h"
#include "ssh/ssh_error.h"

namespace {

// A reader positioned at `pos`; a position outside the data fails it.
CWireReader ReaderAt(const unsigned char* data, int len, int* pos) {
  // A negative length becomes 0, as the cast would otherwise turn it into a huge size.
  CWireReader r(data, len < 0 ? 0 : static_cast<size_t>(len));
  // The failure is only recorded here; Done turns it into the exception.
  if (*pos < 0 || !r.Seek(static_cast<size_t>(*pos))) r.Fail();
  return r;
}

void Done(const CWireReader& r, int* pos) {
  if (!r.ok()) throw static_cast<int>(ssh_codes::kProtocol);
  *pos = static_cast<int>(r.pos());
}

unsigned char* Grow(CReallocBuffer* buf, int n) {
  // The old end is noted before the buffer grows. The returned pointer is for immediate use,
  // because a later growth may move the storage.
  int at = buf->len;
  return buf->GetBuffer(at + n) + at;
}

}  // namespace

uint32_t CSshDataMnpl::GetUint32(const unsigned char* data, int len, int* pos) {
  CWireReader r = ReaderAt(data, len, pos);
  uint32_t v = 0;
  r.U32be(v);
  Done(r, pos);
  return v;
}

uint8_t CSshDataMnpl::GetByte(const unsigned char* data, int len, int* pos) {
  CWireReader r = ReaderAt(data, len, pos);
  uint8_t v = 0;
  r.U8(v);
  Done(r, pos);
  return v;
}

bool CSshDataMnpl::GetBoolean(const unsigned char* data, int len, int* pos) { return GetByte(data, len, pos) != 0; }

const unsigned char* CSshDataMnpl::GetString(const unsigned char* data, int len, int* pos, int* outLen) {
  CWireReader r = ReaderAt(data, len, pos);
  std::span<const unsigned char> s;
  // The limit guarantees that the length fits the int handed back to the caller.
  r.Bytes32be(s, 0x7FFFFFFF);
  Done(r, pos);
  *outLen = static_cast<int>(s.size());
  // The span of an empty string may have a null pointer, so the position just after the field is
  // returned in its place.
  return s.empty() ? data + *pos : s.data();
}

std::string CSshDataMnpl::GetString(const unsigned char* data, int len, int* pos) {
  int n = 0;
  const unsigned char* p = GetString(data, len, pos, &n);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

const unsigned char* CSshDataMnpl::GetBytes(const unsigned char* data, int len, int* pos, int n) {
  CWireReader r = ReaderAt(data, len, pos);
  std::span<const unsigned char> s;
  if (n < 0) r.Fail();
  r.Bytes(static_cast<size_t>(n), s);
  // Done moves the position past the bytes, so their start has to be saved first.
  const int at = *pos;
  Done(r, pos);
  return data + at;
}

void CSshDataMnpl::GetMpint2(const unsigned char* data, int len, int* pos, bignum_st* bn) {
  int n = 0;
  const unsigned char* p = GetString(data, len, pos, &n);
  // A set top bit would make the number negative. The value 128 therefore has to arrive as 00 80;
  // a lone 80 is rejected.
  if (n > kMaxMpintBytes || (n > 0 && (p[0] & 0x80) != 0)) throw static_cast<int>(ssh_codes::kProtocol);
  if (BN_bin2bn(p, n, bn) == nullptr) throw static_cast<int>(ssh_codes::kCrypto);
}

void CSshDataMnpl::GetMpint1(const unsigned char* data, int len, int* pos, bignum_st* bn) {
  CWireReader r = ReaderAt(data, len, pos);
  uint16_t bits = 0;
  r.U16be(bits);
  std::span<const unsigned char> s;
  // SSH1 states the length in bits, rounded up here to bytes: 9 bits give (9 + 7) / 8 = 2.
  r.Bytes((bits + 7u) / 8u, s);
  Done(r, pos);
  if (BN_bin2bn(s.data(), static_cast<int>(s.size()), bn) == nullptr) throw static_cast<int>(ssh_codes::kCrypto);
}

void CSshDataMnpl::AddBytes(CReallocBuffer* buf, const void* data, int len) {
  if (len > 0) std::memcpy(Grow(buf, len), data, static_cast<size_t>(len));
}

void CSshDataMnpl::AddByte(CReallocBuffer* buf, uint8_t v) { *Grow(buf, 1) = v; }

void CSshDataMnpl::AddBoolean(CReallocBuffer* buf, bool v) { AddByte(buf, v ? 1 : 0); }

void CSshDataMnpl::AddUint32(CReallocBuffer* buf, uint32_t v) { StoreU32be(Grow(buf, 4), v); }

void CSshDataMnpl::AddString(CReallocBuffer* buf, const void* data, int len) {
  unsigned char* p = Grow(buf, 4 + len);
  StoreU32be(p, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(p + 4, data, static_cast<size_t>(len));
}

void CSshDataMnpl::AddString(CReallocBuffer* buf, const char* text) {
  AddString(buf, text, static_cast<int>(std::strlen(text)));
}

void CSshDataMnpl::AddMpint2(CReallocBuffer* buf, const bignum_st* bn) {
  const int n = BN_num_bytes(bn);
  // The spare zero byte in front serves as the sign padding when it is needed.
  std::vector<unsigned char> v(static_cast<size_t>(n) + 1, 0);
  BN_bn2bin(bn, v.data() + 1);
  // The value 0x80 is sent as two bytes, 00 80, while 0x7F goes out as one. Zero has no bytes and
  // becomes an empty string.
  const bool pad = n > 0 && (v[1] & 0x80) != 0;
  AddString(buf, v.data() + (pad ? 0 : 1), n + (pad ? 1 : 0));
  OPENSSL_cleanse(v.data(), v.size());  // mpints carry shared secrets too
}

void CSshDataMnpl::AddMpint1(CReallocBuffer* buf, const bignum_st* bn) {
  const int n = BN_num_bytes(bn);
  unsigned char* p = Grow(buf, 2 + n);
  // The prefix counts bits, not bytes, matching what GetMpint1 reads.
  StoreU16be(p, static_cast<uint16_t>(BN_num_bits(bn)));
  BN_bn2bin(bn, p + 2);
}

void CSshBlobReader::End() const {
  // Bytes left over after the expected fields make the blob invalid, just as missing ones do.
  if (pos_ != len_) throw static_cast<int>(ssh_codes::kProtocol);
}
