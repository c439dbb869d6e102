// Protocol 1.5 binary packets: CSsh1Crc, the packet's 32-bit CRC;
// CSsh1PacketOut builds one packet and turns it into its wire form (padding,
// CRC, encryption); CSsh1PacketIn reads one from a byte source and checks it;
// CSsh1PacketPolicy says per session phase what the reader does with each
// message type. Malformed packets are 1204.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/buffers.h"
#include "ssh/ssh_packet.h"

class CSsh1CipherCtx;
struct bignum_st;

// Protocol 1 message types used by the client.
namespace ssh1_msg {
enum : int {
  kDisconnect = 1,
  kSmsgPublicKey = 2,
  kCmsgSessionKey = 3,
  kCmsgUser = 4,
  kCmsgAuthRsa = 6,
  kSmsgAuthRsaChallenge = 7,
  kCmsgAuthRsaResponse = 8,
  kCmsgAuthPassword = 9,
  kCmsgRequestPty = 10,
  kCmsgExecShell = 12,
  kSmsgSuccess = 14,
  kSmsgFailure = 15,
  kSmsgStdoutData = 17,
  kSmsgStderrData = 18,
  kSmsgExitStatus = 20,
  kChannelOpenConfirmation = 21,
  kChannelOpenFailure = 22,
  kChannelData = 23,
  kChannelInputEof = 24,
  kChannelOutputClosed = 25,
  kSmsgX11Open = 27,
  kPortOpen = 29,
  kSmsgAgentOpen = 31,
  kIgnore = 32,
  kDebug = 36,
};
}  // namespace ssh1_msg

class CSsh1Crc {
 public:
  // The reflected CRC-32 of polynomial 0xEDB88320, starting at 0 and not
  // inverted at the end.
  static uint32_t Compute(const unsigned char* data, int len);
};

class CSsh1PacketOut : public CSshPacketBuilder {
 public:
  explicit CSsh1PacketOut(int type);

  void AddMpint(const bignum_st* bn);

  // Pads, appends the CRC, encrypts when `cipher` is set and writes the
  // length; returns the offset (0 to 7) where the packet starts in `buf`,
  // which it fills to the end. Padding is random once a cipher is set.
  int Finalize(CSsh1CipherCtx* cipher);

  // The reserved room in front of the type byte: length field and padding.
  static constexpr int kHead = 12;
};

class CSsh1PacketIn {
 public:
  // Limits of the length field (type, data and CRC).
  static constexpr uint32_t kMinLength = 5;
  static constexpr uint32_t kMaxLength = 262144;

  CSsh1PacketIn() = default;
  CSsh1PacketIn(const CSsh1PacketIn&) = delete;
  CSsh1PacketIn& operator=(const CSsh1PacketIn&) = delete;

  // Reads, decrypts and checks one packet, replacing what the holder had;
  // returns its type.
  int Read(CSshInput& in, CSsh1CipherCtx* cipher);

  // Readers of the data from the read position (never into the CRC); 1204
  // when short.
  uint8_t GetByte();
  uint32_t GetUint32();
  const unsigned char* GetString(int* outLen);
  std::string GetString();
  const unsigned char* GetBytes(int n);
  void GetMpint(bignum_st* bn);
  bool AtEnd() const { return pos >= end; }

  CReallocBuffer buf;  // length field, padding, type, data, CRC
  int pos = 0;         // read position
  int end = 0;         // where the CRC starts
  int type = -1;       // -1 while empty

 private:
  int cap_ = 0;
};

class CSsh1PacketPolicy {
 public:
  enum Verdict : uint8_t { kDeliver = 0, kRefuse = 1, kIgnore = 2, kFatal = 3 };
  enum Phase : int { kSetup = 0, kConnection = 1 };

  explicit CSsh1PacketPolicy(int phase);
  Verdict Of(int type) const { return static_cast<Verdict>(verdicts[type & 0xFF]); }

  uint8_t verdicts[256];
  int phase;
};
