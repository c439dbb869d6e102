// Helpers of the SSH transport tests: an in-memory byte source, a keyed pair
// of packet directions (writer and reader state with the same keys), and key
// pairs generated with OpenSSL and written as SSH public and private blobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/ssh_cipher.h"
#include "ssh/ssh_key.h"
#include "ssh/ssh_packet.h"

namespace sshtest {

using Bytes = std::vector<unsigned char>;

// Reads from a byte vector; running short is 1204.
class CBytesInput : public CSshInput {
 public:
  explicit CBytesInput(Bytes b) : bytes_(std::move(b)) {}
  void Read(void* buf, int len) override;
  size_t Left() const { return bytes_.size() - at_; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// One direction keyed on both ends: the writer's state and the reader's.
struct SLink {
  // Names from the tables; null or "" for none.
  SLink(const char* cipher, const char* mac, bool compress);
  // The wire form of a packet carrying `payload` (message number first).
  Bytes Send(const Bytes& payload);
  // Reads one packet from `in`; returns its payload.
  Bytes Receive(CSshInput& in);

  std::unique_ptr<CSsh2CipherCtx> enc, dec;
  std::unique_ptr<CSsh2MacCtx> mac_out, mac_in;
  std::unique_ptr<CSshZStream> deflate, inflate;
  uint32_t seq_out = 0, seq_in = 0;
};

// The code thrown by `f`, or 0 when it returns.
template <class F>
int Thrown(F f) {
  try {
    f();
  } catch (int c) {
    return c;
  }
  return 0;
}

// The bytes of a hexadecimal text (pairs of digits).
Bytes Hex(const std::string& hex);

// Fixed key material: byte i is (i * 7 + salt) & 0xFF.
Bytes KeyBytes(size_t n, int salt);

struct STestKey {
  Bytes public_blob;
  Bytes private_blob;   // the mpints that AddPrivate takes
  std::string openssh;  // "<type> <base64>" for authorized_keys
};
// A new key pair of the kind and curve of `ktype` (RSA `bits` long).
STestKey MakeKey(const SSsh2Ktype* ktype, int bits = 2048);
// A protocol 1 RSA key pair: the public form (uint32 bits, mpint e, mpint
// n), the private mpints (d, p, q, iqmp), and in `openssh` the line "e n"
// (decimal) of the lab's protocol 1 server.
STestKey MakeSsh1Key(int bits = 2048);
// The SSH public blob of an OpenSSH ".pub" file's text.
Bytes PubFileBlob(const std::string& text);

}  // namespace sshtest
