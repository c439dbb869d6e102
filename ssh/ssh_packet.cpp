/*
 * Converts between message fields and SSH binary packets. An outgoing packet starts with five
 * reserved bytes and the message number, collects fields through Grow, and is compressed, padded,
 * authenticated and encrypted in place by Finalize. Read goes the other way and leaves the
 * position just past the message number for the getters. Both advance the caller's sequence number
 * as their last step, and a zlib stream carries its history from packet to packet, so packets must
 * be handled in wire order. A separate table gives the verdict for each message number in a phase.
 */
#include "ssh/ssh_packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/wire.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_error.h"

namespace {

[[noreturn]] void Protocol() { throw static_cast<int>(ssh_codes::kProtocol); }
[[noreturn]] void Zlib() { throw static_cast<int>(ssh_codes::kCompression); }

constexpr int kChunk = 4096;
// Size of the stack buffers Read computes a MAC into, so no MAC may be longer.
constexpr int kMaxMac = 64;
// Room an outgoing packet keeps for Finalize: padding, MAC and tag.
constexpr int kTail = 128;

// Padding bytes from the cryptographic random generator, fetched 4 KiB at a
// time per thread (each fetch of the generator costs a system call).
void RandomPadding(unsigned char* out, int n) {
  thread_local unsigned char pool[4096];
  thread_local size_t left = 0;
  // When too few bytes remain they are dropped and the whole pool is fetched anew, so n must not
  // exceed 4096.
  if (static_cast<size_t>(n) > left) {
    if (RAND_bytes(pool, sizeof pool) != 1) throw static_cast<int>(ssh_codes::kCrypto);
    left = sizeof pool;
  }
  // left counts back from the end of the pool: after a refill and a request for 12 bytes it is
  // 4084, and the next read starts at offset 12.
  std::memcpy(out, pool + sizeof pool - left, static_cast<size_t>(n));
  left -= static_cast<size_t>(n);
}

// Replaces buf[from, len) by `bytes`. The block is kept when they fit (what
// they no longer cover is wiped), else copied into a new one with room for
// kTail more bytes and the old one wiped.
void ReplaceTail(CReallocBuffer* buf, int from, const std::vector<unsigned char>& bytes, int* capacity) {
  const int len = from + static_cast<int>(bytes.size());
  if (len <= *capacity) {
    std::memcpy(buf->data + from, bytes.data(), bytes.size());
    if (buf->len > len) OPENSSL_cleanse(buf->data + len, static_cast<size_t>(buf->len - len));
    buf->len = len;
    return;
  }
  CReallocBuffer bigger;
  bigger.GetBuffer(len + kTail);
  std::memcpy(bigger.data, buf->data, static_cast<size_t>(from));
  std::memcpy(bigger.data + from, bytes.data(), bytes.size());
  OPENSSL_cleanse(buf->data, static_cast<size_t>(*capacity));
  *buf = std::move(bigger);
  *capacity = buf->len;
  // The block size had to be taken from len first; only now may len shrink to the content.
  buf->len = len;
}

}  // namespace

// ---- compression

CSshZStream::CSshZStream(bool deflate) : deflate(deflate), z_(std::make_unique<z_stream>()) {
  // make_unique zeroes the stream, which tells zlib to use its default allocators.
  const int rc = deflate ? deflateInit(z_.get(), 6) : inflateInit(z_.get());
  if (rc != Z_OK) {
    z_.reset();
    Zlib();
  }
}

CSshZStream::~CSshZStream() {
  if (!z_) return;
  if (deflate)
    deflateEnd(z_.get());
  else
    inflateEnd(z_.get());
}

void CSshZStream::Run(CReallocBuffer* buf, int from, int* capacity) {
  std::vector<unsigned char> out;
  z_->next_in = buf->data + from;
  z_->avail_in = static_cast<uInt>(buf->len - from);
  for (;;) {
    const size_t at = out.size();
    out.resize(at + kChunk);
    z_->next_out = out.data() + at;
    z_->avail_out = kChunk;
    const int rc = deflate ? ::deflate(z_.get(), Z_PARTIAL_FLUSH) : ::inflate(z_.get(), Z_PARTIAL_FLUSH);
    out.resize(at + kChunk - z_->avail_out);
    // Inflating ends only here, after a call that could neither take input nor give output. Empty
    // input arrives here at once and gives an empty result.
    if (!deflate && rc == Z_BUF_ERROR) break;  // no progress possible: all input taken
    // Z_STREAM_END fails too: the stream has to stay open for the next packet.
    if (rc != Z_OK) Zlib();
    // A completely filled chunk may mean that more output is pending, so deflate is called again
    // until it leaves room.
    if (deflate && z_->avail_out != 0) break;
    // Tested after each chunk, so a small input that expands hugely is stopped at no more than 65
    // chunks (266240 bytes).
    if (!deflate && out.size() > static_cast<size_t>(kMaxInflated)) Zlib();
  }
  if (z_->avail_in != 0) Zlib();
  ReplaceTail(buf, from, out, capacity);
  OPENSSL_cleanse(out.data(), out.size());
}

// ---- outgoing packets

CSshPacketBuilder::~CSshPacketBuilder() {
  if (buf.data != nullptr && !encrypted_) OPENSSL_cleanse(buf.data, static_cast<size_t>(cap_));
}

// The returned pointer holds only until the next Grow, which may replace the block. Doubling keeps
// copies rare: the first 6 bytes of an SSH2 packet allocate 6 + 128 = 134, and one more byte needs
// 135 and gets 268.
unsigned char* CSshPacketBuilder::Grow(int n, int reserve) {
  if (reserve < 0) reserve = tail_;
  const int at = buf.len;
  if (at + n + reserve > cap_) {
    const int cap = std::max(2 * cap_, at + n + reserve);
    CReallocBuffer bigger;
    bigger.GetBuffer(cap);
    if (at > 0) std::memcpy(bigger.data, buf.data, static_cast<size_t>(at));
    if (buf.data != nullptr) OPENSSL_cleanse(buf.data, static_cast<size_t>(cap_));
    buf = std::move(bigger);
    cap_ = cap;
  }
  buf.len = at + n;
  return buf.data + at;
}

void CSshPacketBuilder::AddByte(uint8_t v) { *Grow(1) = v; }
void CSshPacketBuilder::AddBytes(const void* data, int len) {
  if (len > 0) std::memcpy(Grow(len), data, static_cast<size_t>(len));
}
void CSshPacketBuilder::AddUint32(uint32_t v) { StoreU32be(Grow(4), v); }
// The length goes first in big-endian order, so "none" becomes 00 00 00 04 and four characters,
// and an empty string is just four zero bytes.
void CSshPacketBuilder::AddString(const void* data, int len) {
  AddUint32(static_cast<uint32_t>(len));
  AddBytes(data, len);
}
void CSshPacketBuilder::AddString(const char* text) { AddString(text, static_cast<int>(std::strlen(text))); }
void CSshPacketBuilder::AddEncoded(CReallocBuffer& encoded) {
  AddBytes(encoded.data, encoded.len);
  OPENSSL_cleanse(encoded.data, static_cast<size_t>(encoded.len));
}

CSsh2PacketOut::CSsh2PacketOut(int messageNumber) : CSshPacketBuilder(kTailRoom) {
  // Bytes 0 to 3 are the packet length and byte 4 the padding length, both unknown until Finalize;
  // the payload starts at offset 5.
  unsigned char* p = Grow(6);
  std::memset(p, 0, 5);
  p[5] = static_cast<unsigned char>(messageNumber);
}

void CSsh2PacketOut::AddBoolean(bool v) { AddByte(v ? 1 : 0); }
void CSsh2PacketOut::AddMpint(const bignum_st* bn) {
  CReallocBuffer m;
  CSshDataMnpl::AddMpint2(&m, bn);
  AddEncoded(m);
}

// Call once, after the last field: afterwards buf holds wire bytes and Payload no longer applies.
void CSsh2PacketOut::Finalize(CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* deflate, uint32_t& seq) {
  // Compression must come first because the padding and length depend on the compressed size.
  if (deflate != nullptr) deflate->Run(&buf, 5, &cap_);
  const int b = cipher != nullptr ? static_cast<int>(cipher->cipher->block_size) : 8;
  const int tag = cipher != nullptr ? static_cast<int>(cipher->TagLength()) : 0;
  const bool etm = mac != nullptr && mac->mac->etm;
  // With a tag or an encrypt-then-MAC mode the length field is not part of the block-aligned data,
  // so its 4 bytes are left out.
  const int n = buf.len - ((tag != 0 || etm) ? 4 : 0);
  // Padding is at least 4 bytes. With b = 16, n = 20 gives 12, while n = 30 gives 2 and is raised
  // to 18; an exact multiple gets a full block.
  int pad = b - n % b;
  if (pad < 4) pad += b;
  const int packetLen = buf.len + pad;
  const int macLen = mac != nullptr ? static_cast<int>(mac->Length()) : 0;
  Grow(pad + macLen + tag, 0);  // within the room kept for it
  // Taken only after Grow, which may move the data.
  unsigned char* p = buf.data;
  p[4] = static_cast<unsigned char>(pad);
  RandomPadding(p + packetLen - pad, pad);
  // The length field does not count itself: a 32-byte packet stores 28.
  StoreU32be(p, static_cast<uint32_t>(packetLen - 4));
  // This MAC covers the clear packet, so it must precede Crypt; the encrypt-then-MAC one below
  // covers the ciphertext and must follow it.
  if (mac != nullptr && !etm) mac->Compute(seq, p, packetLen, p + packetLen);
  if (tag != 0) std::memset(p + packetLen, 0, static_cast<size_t>(tag));
  if (cipher != nullptr) {
    cipher->Crypt(p, p, packetLen, true, etm, seq);
    encrypted_ = true;
  }
  if (etm) mac->Compute(seq, p, packetLen, p + packetLen);
  ++seq;
}

// ---- incoming packets

unsigned char* CSsh2PacketIn::Ensure(int n) {
  // Read extends the buffer after its first bytes have arrived and relies on them surviving the
  // growth.
  if (n > cap_) {
    buf.GetBuffer(n);
    cap_ = n;
  }
  buf.len = n;
  return buf.data;
}

int CSsh2PacketIn::Read(CSshInput& in, CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* inflate,
                        uint32_t& seq) {
  // Reset first, so a throw further down leaves the holder marked as empty.
  message = -1;
  pos = 0;
  const uint32_t b = cipher != nullptr ? cipher->cipher->block_size : 8;
  const uint32_t tag = cipher != nullptr ? cipher->TagLength() : 0;
  const uint32_t t = tag != 0 ? tag : (mac != nullptr ? mac->Length() : 0);
  const uint32_t maxLen = kMaxPacket - t;
  const bool etm = mac != nullptr && mac->mac->etm;
  uint32_t len = 0;
  uint32_t pad = 0;
  // Here the length can be had before the body is decrypted, so the MAC is checked on the
  // ciphertext first. In the other branch the first block must be decrypted to learn the length,
  // and the MAC is checked on clear text.
  if (tag != 0 || etm) {
    in.Read(Ensure(4), 4);
    len = cipher != nullptr && cipher->cipher->chacha_poly ? cipher->OpenLength(buf.data, seq) : LoadU32be(buf.data);
    // The smallest valid length is 6: the padding-length byte, 4 bytes of padding and a message
    // number. Checking before Ensure keeps a bogus length from sizing the buffer.
    if ((len & 0x80000000u) != 0 || len > maxLen || len <= 5 || len % b != 0) Protocol();
    unsigned char* p = Ensure(static_cast<int>(4 + len + t));
    in.Read(p + 4, static_cast<int>(len + t));
    if (mac != nullptr) {
      unsigned char want[kMaxMac];
      mac->Compute(seq, p, static_cast<int>(4 + len), want);
      if (CRYPTO_memcmp(want, p + 4 + len, t) != 0) Protocol();
    }
    if (cipher != nullptr) cipher->Crypt(p, p, static_cast<int>(4 + len), true, true, seq);
    pad = p[4];
    // At least one payload byte must remain: length 16 with padding 14 leaves one, with padding 15
    // none. The signed 64-bit subtraction cannot wrap when the padding exceeds the length.
    if (pad < 4 || static_cast<int64_t>(len) - pad - 1 <= 0) Protocol();
  } else {
    unsigned char* p = Ensure(static_cast<int>(b));
    in.Read(p, static_cast<int>(b));
    if (cipher != nullptr) cipher->Crypt(p, p, static_cast<int>(b), false, false);
    len = LoadU32be(p);
    pad = p[4];
    // The length field counts towards alignment here: with b = 16 a length of 28 makes 32 bytes.
    // These checks also ensure the packet is no shorter than the block already read, so rest below
    // cannot be negative.
    if ((len & 0x80000000u) != 0 || len > maxLen || pad < 4 || (len + 4) % b != 0 ||
        static_cast<int64_t>(len) - pad - 1 <= 0)
      Protocol();
    p = Ensure(static_cast<int>(4 + len + t));
    const int rest = static_cast<int>(4 + len - b);
    in.Read(p + b, rest + static_cast<int>(t));
    if (cipher != nullptr && rest > 0) cipher->Crypt(p + b, p + b, rest, false, false);
    if (mac != nullptr) {
      unsigned char want[kMaxMac];
      mac->Compute(seq, p, static_cast<int>(4 + len), want);
      if (CRYPTO_memcmp(want, p + 4 + len, t) != 0) Protocol();
    }
  }
  // Cuts off padding and MAC: length 28 with padding 10 leaves 22 bytes, 5 of header and 17 of
  // payload.
  buf.len = static_cast<int>(4 + len - pad);
  if (inflate != nullptr) {
    inflate->Run(&buf, 5, &cap_);
    // The payload may inflate to nothing, and byte 5 must exist to be the message number.
    if (buf.len < 6) Protocol();
  }
  message = buf.data[5];
  pos = 6;
  ++seq;
  return message;
}

// The getters share and advance pos, so fields must be read in the order they were written.
uint8_t CSsh2PacketIn::GetByte() { return CSshDataMnpl::GetByte(buf.data, buf.len, &pos); }
uint32_t CSsh2PacketIn::GetUint32() { return CSshDataMnpl::GetUint32(buf.data, buf.len, &pos); }
bool CSsh2PacketIn::GetBoolean() { return CSshDataMnpl::GetBoolean(buf.data, buf.len, &pos); }
const unsigned char* CSsh2PacketIn::GetString(int* outLen) {
  return CSshDataMnpl::GetString(buf.data, buf.len, &pos, outLen);
}
std::string CSsh2PacketIn::GetString() { return CSshDataMnpl::GetString(buf.data, buf.len, &pos); }
const unsigned char* CSsh2PacketIn::GetBytes(int n) { return CSshDataMnpl::GetBytes(buf.data, buf.len, &pos, n); }
void CSsh2PacketIn::GetMpint(bignum_st* bn) { CSshDataMnpl::GetMpint2(buf.data, buf.len, &pos, bn); }

// ---- policy

CSsh2PacketPolicy::CSsh2PacketPolicy(int phase) : phase(phase) {
  // Numbers not set below stay fatal; for a valid phase these are 0 and 5.
  std::memset(verdicts, kFatal, sizeof verdicts);
  auto set = [this](int from, int to, Verdict v) { std::memset(verdicts + from, v, static_cast<size_t>(to - from + 1)); };
  // Every phase.
  set(1, 1, kDeliver);
  set(2, 2, kIgnore);
  set(3, 3, kDeliver);
  set(4, 4, kIgnore);
  set(6, 6, kDeliver);
  set(7, 19, kUnimplemented);
  set(128, 255, kUnimplemented);
  // Rows that differ by phase: {first, last, verdict per phase 0..3}.
  struct Row {
    int from, to;
    Verdict v[4];
  };
  static constexpr Row kRows[] = {
      {20, 21, {kDeliver, kFatal, kFatal, kFatal}},
      {22, 29, {kUnimplemented, kFatal, kFatal, kFatal}},
      {30, 33, {kDeliver, kFatal, kFatal, kFatal}},
      {34, 49, {kUnimplemented, kFatal, kFatal, kFatal}},
      {50, 52, {kFatal, kFatal, kDeliver, kFatal}},
      {53, 53, {kFatal, kFatal, kIgnore, kFatal}},
      {54, 59, {kFatal, kFatal, kUnimplemented, kFatal}},
      {60, 61, {kFatal, kFatal, kDeliver, kFatal}},
      {62, 79, {kFatal, kFatal, kUnimplemented, kFatal}},
      {80, 80, {kFatal, kFatal, kFatal, kRefuse}},
      {81, 82, {kFatal, kFatal, kFatal, kDeliver}},
      {83, 89, {kFatal, kFatal, kFatal, kUnimplemented}},
      {90, 90, {kFatal, kFatal, kFatal, kRefuse}},
      {91, 94, {kFatal, kFatal, kFatal, kDeliver}},
      {95, 95, {kFatal, kFatal, kFatal, kIgnore}},
      {96, 97, {kFatal, kFatal, kFatal, kDeliver}},
      {98, 98, {kFatal, kFatal, kFatal, kRefuse}},
      {99, 100, {kFatal, kFatal, kFatal, kDeliver}},
      {101, 127, {kFatal, kFatal, kFatal, kUnimplemented}},
  };
  // An unknown phase keeps just the common verdicts, with 20 to 127 fatal.
  if (phase < 0 || phase > 3) return;
  for (const Row& r : kRows) set(r.from, r.to, r.v[phase]);
}

CSsh2PacketPolicy& CSsh2PacketPolicy::Strict() {
  // Edits the table in place with no way back. For phase 0 only 1, 3, 6, 20, 21 and 30 to 33 are
  // still delivered.
  for (uint8_t& v : verdicts)
    if (v != kDeliver) v = kFatal;
  return *this;
}
