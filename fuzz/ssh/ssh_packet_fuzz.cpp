// Feeds arbitrary bytes to the SSH2 packet reader as a stream of packets: in
// the clear, and through fixed keys of the block, stream, AEAD and
// encrypt-then-MAC paths, with and without decompression. The first byte
// chooses the path; every packet read is then taken apart field by field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/bn.h>

#include "fuzz/ssh/fuzz_input.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_packet.h"

namespace {

struct Path {
  const char* cipher;
  const char* mac;
};
const Path kPaths[] = {
    {nullptr, nullptr},
    {"aes128-ctr", nullptr},
    {"aes256-cbc", nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {nullptr, "hmac-sha2-256-etm@openssh.com"},
    {"arcfour", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},  // the length is opened before the tag is checked
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Path& path = kPaths[(data[0] & 0x7F) % (sizeof kPaths / sizeof kPaths[0])];
  const bool inflate = (data[0] & 0x80) != 0;
  static const unsigned char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::unique_ptr<CSsh2CipherCtx> cipher;
  std::unique_ptr<CSsh2MacCtx> mac;
  std::unique_ptr<CSshZStream> z;
  try {
    if (path.cipher != nullptr) {
      cipher = std::make_unique<CSsh2CipherCtx>(FindSsh2Cipher(path.cipher), false);
      cipher->Init(key, key + 32);
    }
    if (path.mac != nullptr) {
      mac = std::make_unique<CSsh2MacCtx>(FindSsh2Mac(path.mac));
      mac->Init(key);
    }
    if (inflate) z = std::make_unique<CSshZStream>(false);
  } catch (int) {
    return 0;
  }
  CFuzzInput in(data + 1, size - 1);
  uint32_t seq = 0;
  CSsh2PacketIn p;
  BIGNUM* bn = BN_new();
  for (int i = 0; i < 64; ++i) {
    try {
      p.Read(in, cipher.get(), mac.get(), z.get(), seq);
    } catch (int) {
      break;
    }
    // Take the payload apart as the common shapes: numbers, strings, flags, mpints.
    try {
      p.GetUint32();
      p.GetString();
      p.GetBoolean();
      p.GetMpint(bn);
      int n = 0;
      p.GetString(&n);
      p.GetBytes(1);
    } catch (int) {
    }
  }
  BN_free(bn);
  return 0;
}
