/*
 * Frames protocol 1 packets as a clear length, one to eight padding bytes, a type byte, data and a
 * CRC, and decides per phase what happens to each incoming type. Outgoing data is gathered behind
 * a reserved head, so Finalize can put padding and length in front without moving it. Read
 * reverses this into a buffer kept between packets, after which the Get methods consume the data
 * in order through pos. The CRC is computed before encryption and checked after decryption.
 */
#include "ssh/ssh1_packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/wire.h"
#include "ssh/ssh1_cipher.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_packet.h"

namespace {

[[noreturn]] void Protocol() { throw static_cast<int>(ssh_codes::kProtocol); }

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Each round shifts out one bit, lowest first, so an entry is the CRC of that single byte and
    // entry 0 is 0.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> crc32tab = MakeCrcTable();

// Room past the data that Finalize needs: the CRC.
constexpr int kTail = 4;

}  // namespace

uint32_t CSsh1Crc::Compute(const unsigned char* data, int len) {
  // Starts at 0 and is not inverted at the end, unlike the CRC-32 of zlib, so a library routine
  // cannot simply replace it. The single byte 01 gives crc32tab[1].
  uint32_t crc = 0;
  for (int i = 0; i < len; ++i) crc = crc32tab[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// ---- outgoing

CSsh1PacketOut::CSsh1PacketOut(int type) : CSshPacketBuilder(kTail) {
  unsigned char* p = Grow(kHead + 1);
  std::memset(p, 0, kHead);
  p[kHead] = static_cast<unsigned char>(type);
}

void CSsh1PacketOut::AddMpint(const bignum_st* bn) {
  CReallocBuffer m;
  CSshDataMnpl::AddMpint1(&m, bn);
  AddEncoded(m);
}

int CSsh1PacketOut::Finalize(CSsh1CipherCtx* cipher) {
  // With a type byte and 4 data bytes, length is 9, pad 7 and start 1. The length field takes
  // offsets 1 to 4, the padding 5 to 11 and the type 12. This layout only closes up if kHead is
  // 12.
  const int length = buf.len - kHead + 4;  // type, data, CRC
  const int pad = 8 - length % 8;
  const int start = length % 8;
  unsigned char* padding = buf.data + kHead - pad;
  if (cipher == nullptr)
    std::memset(padding, 0, static_cast<size_t>(pad));
  else if (RAND_bytes(padding, pad) != 1)
    throw static_cast<int>(ssh_codes::kCrypto);
  // Must run before Grow, while buf.len still excludes the CRC: in the example 17 - 5 = 12 bytes,
  // the padding, type and data.
  const uint32_t crc = CSsh1Crc::Compute(padding, buf.len - (kHead - pad));
  StoreU32be(Grow(4, 0), crc);  // within the room kept for it: the block stays
  if (cipher != nullptr) {
    // The length field stays in clear. pad + length is always a multiple of 8, as Crypt requires;
    // here 7 + 9 = 16.
    cipher->Crypt(padding, padding, pad + length);
    encrypted_ = true;
  }
  StoreU32be(buf.data + start, static_cast<uint32_t>(length));
  // The packet begins at this offset, not at the start of the buffer, so the sender has to skip
  // the unused bytes before it.
  return start;
}

// ---- incoming

int CSsh1PacketIn::Read(CSshInput& in, CSsh1CipherCtx* cipher) {
  // Reset first, so that a throw below leaves no type and an empty data range instead of the
  // previous packet's.
  type = -1;
  pos = end = 0;
  unsigned char head[4];
  in.Read(head, 4);
  const uint32_t length = LoadU32be(head);
  // Checked while still unsigned and before allocating, so a huge value can neither turn negative
  // in the casts nor ask for a huge buffer.
  if (length < kMinLength || length > kMaxLength) Protocol();
  const int pad = static_cast<int>(8 - length % 8);
  const int total = 4 + pad + static_cast<int>(length);
  if (total > cap_) {
    // Wipes the old packet's decrypted bytes over the full capacity before the buffer is replaced.
    // A smaller packet reuses the buffer as it is.
    if (buf.data != nullptr) OPENSSL_cleanse(buf.data, static_cast<size_t>(cap_));
    buf.GetBuffer(total);
    cap_ = total;
  }
  buf.len = total;
  unsigned char* p = buf.data;
  std::memcpy(p, head, 4);
  in.Read(p + 4, total - 4);
  if (cipher != nullptr) cipher->Crypt(p + 4, p + 4, total - 4);
  // end is the offset of the CRC, which keeps the Get methods from reading it as data. For length
  // 9, total is 20, end is 16, and the CRC covers the 12 bytes from offset 4.
  end = total - 4;
  if (CSsh1Crc::Compute(p + 4, end - 4) != LoadU32be(p + end)) Protocol();
  type = p[4 + pad];
  pos = 4 + pad + 1;
  return type;
}

uint8_t CSsh1PacketIn::GetByte() { return CSshDataMnpl::GetByte(buf.data, end, &pos); }
uint32_t CSsh1PacketIn::GetUint32() { return CSshDataMnpl::GetUint32(buf.data, end, &pos); }
const unsigned char* CSsh1PacketIn::GetString(int* outLen) {
  return CSshDataMnpl::GetString(buf.data, end, &pos, outLen);
}
std::string CSsh1PacketIn::GetString() { return CSshDataMnpl::GetString(buf.data, end, &pos); }
const unsigned char* CSsh1PacketIn::GetBytes(int n) { return CSshDataMnpl::GetBytes(buf.data, end, &pos, n); }
void CSsh1PacketIn::GetMpint(bignum_st* bn) { CSshDataMnpl::GetMpint1(buf.data, end, &pos, bn); }

// ---- policy

CSsh1PacketPolicy::CSsh1PacketPolicy(int phase) : phase(phase) {
  // Types without a row below stay fatal. Filling by memset relies on entries one byte wide, here
  // and in the loop at the end.
  std::memset(verdicts, kFatal, sizeof verdicts);
  // {first, last, verdict in setup, verdict in connection}.
  struct Row {
    int from, to;
    Verdict v[2];
  };
  static constexpr Row kRows[] = {
      {ssh1_msg::kDisconnect, ssh1_msg::kDisconnect, {kDeliver, kDeliver}},
      {ssh1_msg::kSmsgPublicKey, ssh1_msg::kSmsgPublicKey, {kDeliver, kFatal}},
      {ssh1_msg::kSmsgAuthRsaChallenge, ssh1_msg::kSmsgAuthRsaChallenge, {kDeliver, kFatal}},
      {ssh1_msg::kSmsgSuccess, ssh1_msg::kSmsgFailure, {kDeliver, kFatal}},
      {ssh1_msg::kSmsgStdoutData, ssh1_msg::kSmsgStderrData, {kFatal, kIgnore}},
      {ssh1_msg::kSmsgExitStatus, ssh1_msg::kSmsgExitStatus, {kFatal, kDeliver}},
      {ssh1_msg::kChannelOpenConfirmation, ssh1_msg::kChannelOutputClosed, {kFatal, kDeliver}},
      {ssh1_msg::kSmsgX11Open, ssh1_msg::kSmsgX11Open, {kFatal, kRefuse}},
      {ssh1_msg::kPortOpen, ssh1_msg::kPortOpen, {kFatal, kRefuse}},
      {ssh1_msg::kSmsgAgentOpen, ssh1_msg::kSmsgAgentOpen, {kFatal, kRefuse}},
      {ssh1_msg::kIgnore, ssh1_msg::kIgnore, {kIgnore, kIgnore}},
      {ssh1_msg::kDebug, ssh1_msg::kDebug, {kIgnore, kIgnore}},
  };
  // Any other phase leaves everything fatal, and phase is used as an index into v just below.
  if (phase < 0 || phase > 1) return;
  for (const Row& r : kRows)
    std::memset(verdicts + r.from, r.v[phase], static_cast<size_t>(r.to - r.from + 1));
}
