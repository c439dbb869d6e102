#include "ssh/ssh_packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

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
constexpr int kMaxMac = 64;

}  // namespace

// ---- compression

CSshZStream::CSshZStream(bool deflate) : deflate(deflate), z_(std::make_unique<z_stream>()) {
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

void CSshZStream::Run(CReallocBuffer* buf, int from) {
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
    if (!deflate && rc == Z_BUF_ERROR) break;  // no progress possible: all input taken
    if (rc != Z_OK) Zlib();
    if (deflate && z_->avail_out != 0) break;
    if (!deflate && out.size() > static_cast<size_t>(kMaxInflated)) Zlib();
  }
  if (z_->avail_in != 0) Zlib();
  std::memcpy(buf->GetBuffer(from + static_cast<int>(out.size())) + from, out.data(), out.size());
}

// ---- outgoing packets

CSsh2PacketOut::CSsh2PacketOut(int messageNumber) {
  buf.GetBuffer(6);
  std::memset(buf.data, 0, 5);
  buf.data[5] = static_cast<unsigned char>(messageNumber);
}

CSsh2PacketOut::~CSsh2PacketOut() {
  if (buf.data != nullptr) OPENSSL_cleanse(buf.data, static_cast<size_t>(buf.len));
}

void CSsh2PacketOut::AddByte(uint8_t v) { CSshDataMnpl::AddByte(&buf, v); }
void CSsh2PacketOut::AddBytes(const void* data, int len) { CSshDataMnpl::AddBytes(&buf, data, len); }
void CSsh2PacketOut::AddBoolean(bool v) { CSshDataMnpl::AddBoolean(&buf, v); }
void CSsh2PacketOut::AddUint32(uint32_t v) { CSshDataMnpl::AddUint32(&buf, v); }
void CSsh2PacketOut::AddString(const void* data, int len) { CSshDataMnpl::AddString(&buf, data, len); }
void CSsh2PacketOut::AddString(const char* text) { CSshDataMnpl::AddString(&buf, text); }
void CSsh2PacketOut::AddMpint(const bignum_st* bn) { CSshDataMnpl::AddMpint2(&buf, bn); }

void CSsh2PacketOut::Finalize(CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* deflate, uint32_t& seq) {
  if (deflate != nullptr) deflate->Run(&buf, 5);
  const int b = cipher != nullptr ? static_cast<int>(cipher->cipher->block_size) : 8;
  const int tag = cipher != nullptr ? static_cast<int>(cipher->TagLength()) : 0;
  const bool etm = mac != nullptr && mac->mac->etm;
  const int n = buf.len - ((tag != 0 || etm) ? 4 : 0);
  int pad = b - n % b;
  if (pad < 4) pad += b;
  const int packetLen = buf.len + pad;
  const int macLen = mac != nullptr ? static_cast<int>(mac->Length()) : 0;
  unsigned char* p = buf.GetBuffer(packetLen + macLen + tag);
  p[4] = static_cast<unsigned char>(pad);
  if (RAND_bytes(p + packetLen - pad, pad) != 1) throw static_cast<int>(ssh_codes::kCrypto);
  StoreU32be(p, static_cast<uint32_t>(packetLen - 4));
  if (mac != nullptr && !etm) mac->Compute(seq, p, packetLen, p + packetLen);
  if (tag != 0) std::memset(p + packetLen, 0, static_cast<size_t>(tag));
  if (cipher != nullptr) cipher->Crypt(p, p, packetLen, true, etm);
  if (etm) mac->Compute(seq, p, packetLen, p + packetLen);
  ++seq;
}

// ---- incoming packets

unsigned char* CSsh2PacketIn::Ensure(int n) {
  if (n > cap_) {
    buf.GetBuffer(n);
    cap_ = n;
  }
  buf.len = n;
  return buf.data;
}

int CSsh2PacketIn::Read(CSshInput& in, CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* inflate,
                        uint32_t& seq) {
  message = -1;
  pos = 0;
  const uint32_t b = cipher != nullptr ? cipher->cipher->block_size : 8;
  const uint32_t tag = cipher != nullptr ? cipher->TagLength() : 0;
  const uint32_t t = tag != 0 ? tag : (mac != nullptr ? mac->Length() : 0);
  const uint32_t maxLen = kMaxPacket - t;
  const bool etm = mac != nullptr && mac->mac->etm;
  uint32_t len = 0;
  uint32_t pad = 0;
  if (tag != 0 || etm) {
    in.Read(Ensure(4), 4);
    len = LoadU32be(buf.data);
    if ((len & 0x80000000u) != 0 || len > maxLen || len <= 5 || len % b != 0) Protocol();
    unsigned char* p = Ensure(static_cast<int>(4 + len + t));
    in.Read(p + 4, static_cast<int>(len + t));
    if (mac != nullptr) {
      unsigned char want[kMaxMac];
      mac->Compute(seq, p, static_cast<int>(4 + len), want);
      if (CRYPTO_memcmp(want, p + 4 + len, t) != 0) Protocol();
    }
    if (cipher != nullptr) cipher->Crypt(p, p, static_cast<int>(4 + len), true, true);
    pad = p[4];
    if (pad < 4 || static_cast<int64_t>(len) - pad - 1 <= 0) Protocol();
  } else {
    unsigned char* p = Ensure(static_cast<int>(b));
    in.Read(p, static_cast<int>(b));
    if (cipher != nullptr) cipher->Crypt(p, p, static_cast<int>(b), false, false);
    len = LoadU32be(p);
    pad = p[4];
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
  buf.len = static_cast<int>(4 + len - pad);
  if (inflate != nullptr) {
    inflate->Run(&buf, 5);
    cap_ = buf.len;
    if (buf.len < 6) Protocol();
  }
  message = buf.data[5];
  pos = 6;
  ++seq;
  return message;
}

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
  if (phase < 0 || phase > 3) return;
  for (const Row& r : kRows) set(r.from, r.to, r.v[phase]);
}
