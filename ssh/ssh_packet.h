// SSH2 binary packets: CSsh2PacketOut builds one packet and turns it into its
// wire form (compression, padding, MAC, encryption, sequence number);
// CSsh2PacketIn reads one from a byte source and checks it; CSsh2PacketPolicy
// says per session phase what the reader does with each message number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/buffers.h"

class CSsh2CipherCtx;
class CSsh2MacCtx;
struct bignum_st;
struct z_stream_s;

// SSH2 message numbers used by the client.
namespace ssh2_msg {
enum : int {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexinit = 20,
  kNewkeys = 21,
  kKexdhInit = 30,
  kKexdhReply = 31,
  kKexDhGexGroup = 31,
  kKexDhGexInit = 32,
  kKexDhGexReply = 33,
  kKexDhGexRequest = 34,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthPkOk = 60,
  kUserauthInfoRequest = 60,
  kUserauthInfoResponse = 61,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};
}  // namespace ssh2_msg

// Where a packet's bytes come from: reads exactly `len` bytes or throws (a
// socket code, or 1204 for an in-memory source that runs short).
class CSshInput {
 public:
  virtual void Read(void* buf, int len) = 0;

 protected:
  ~CSshInput() = default;
};

// One zlib stream of one direction (deflate at level 6, or inflate). A stream
// that cannot start is 1211.
class CSshZStream {
 public:
  explicit CSshZStream(bool deflate);
  ~CSshZStream();
  CSshZStream(const CSshZStream&) = delete;
  CSshZStream& operator=(const CSshZStream&) = delete;

  // Replaces buf[from, len) by its compressed or decompressed form
  // (Z_PARTIAL_FLUSH, 4096-byte chunks); 1211 on any zlib failure or when an
  // inflated payload would pass kMaxInflated. `capacity` is the size of the
  // buffer's block (at least its length), updated when the block changes;
  // bytes the result no longer covers are wiped.
  void Run(CReallocBuffer* buf, int from, int* capacity);

  // The largest decompressed payload accepted (bytes).
  static constexpr int kMaxInflated = 256 * 1024;
  const bool deflate;

 private:
  std::unique_ptr<z_stream_s> z_;
};

// The buffer both protocols build an outgoing packet in: the field writers,
// room kept at the end for what finalizing appends, and wiping (a packet may
// carry a password or a session key before it is encrypted).
class CSshPacketBuilder {
 public:
  CSshPacketBuilder(const CSshPacketBuilder&) = delete;
  CSshPacketBuilder& operator=(const CSshPacketBuilder&) = delete;

  void AddByte(uint8_t v);
  void AddBytes(const void* data, int len);
  void AddUint32(uint32_t v);
  void AddString(const void* data, int len);
  void AddString(const char* text);

  CReallocBuffer buf;  // its block is larger than buf.len (room for finalizing)

 protected:
  explicit CSshPacketBuilder(int tailRoom) : tail_(tailRoom) {}
  ~CSshPacketBuilder();
  // n more bytes at the end, keeping `reserve` more free (-1: the tail
  // room); a block that must grow is copied and the old one wiped.
  unsigned char* Grow(int n, int reserve = -1);
  // Appends an encoded mpint and wipes the encoding.
  void AddEncoded(CReallocBuffer& encoded);

  int cap_ = 0;
  bool encrypted_ = false;  // encrypted in place: nothing clear left to wipe

 private:
  int tail_;
};

class CSsh2PacketOut : public CSshPacketBuilder {
 public:
  explicit CSsh2PacketOut(int messageNumber);

  void AddBoolean(bool v);
  void AddMpint(const bignum_st* bn);

  // Turns the buffer into the wire form in place and advances `seq`.
  // `deflate` is null when compression is off.
  void Finalize(CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* deflate, uint32_t& seq);

  // The payload from the message number on (before Finalize).
  const unsigned char* Payload() const { return buf.data + 5; }
  int PayloadLength() const { return buf.len - 5; }

 private:
  static constexpr int kTailRoom = 128;  // padding, MAC and tag of Finalize
};

class CSsh2PacketIn {
 public:
  // Accepted packet length is at most kMaxPacket - t (t: tag or MAC length).
  static constexpr uint32_t kMaxPacket = 34996;

  CSsh2PacketIn() = default;
  CSsh2PacketIn(const CSsh2PacketIn&) = delete;
  CSsh2PacketIn& operator=(const CSsh2PacketIn&) = delete;

  // Reads and checks one packet, replacing what the holder had; returns its
  // message number and advances `seq`. `inflate` is null when off.
  int Read(CSshInput& in, CSsh2CipherCtx* cipher, CSsh2MacCtx* mac, CSshZStream* inflate, uint32_t& seq);

  // Payload readers from the read position; 1204 when short.
  uint8_t GetByte();
  uint32_t GetUint32();
  bool GetBoolean();
  const unsigned char* GetString(int* outLen);
  std::string GetString();
  const unsigned char* GetBytes(int n);
  void GetMpint(bignum_st* bn);

  // The payload from the message number on (I_S of the key exchange).
  const unsigned char* Payload() const { return buf.data + 5; }
  int PayloadLength() const { return buf.len - 5; }
  bool AtEnd() const { return pos >= buf.len; }

  CReallocBuffer buf;  // length field, padding-length byte, payload
  int pos = 0;         // read position
  int message = -1;    // -1 while empty

 private:
  // Makes the buffer `n` bytes long, growing its block only when needed.
  unsigned char* Ensure(int n);
  int cap_ = 0;
};

class CSsh2PacketPolicy {
 public:
  enum Verdict : uint8_t { kDeliver = 0, kRefuse = 1, kIgnore = 2, kUnimplemented = 3, kFatal = 4 };
  enum Phase : int { kKex = 0, kService = 1, kAuth = 2, kConnection = 3 };

  explicit CSsh2PacketPolicy(int phase);
  Verdict Of(int message) const { return static_cast<Verdict>(verdicts[message & 0xFF]); }
  // The first key exchange under strict key exchange: every message the
  // phase would not deliver (IGNORE and DEBUG too) is fatal.
  CSsh2PacketPolicy& Strict();

  uint8_t verdicts[256];
  int phase;
};
