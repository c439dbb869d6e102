// The SSH1 ciphers: the table `ssh1_cipher` in the client's order of
// preference, the two cipher methods protocol 1 builds on DES and Blowfish
// (`evp_ssh1_3des`, `evp_ssh1_bf`), and CSsh1CipherCtx, one keyed direction of
// a session. Library failures are 1210.
#pragma once

#include <cstdint>

#include "ssh/ssh_cipher.h"

struct SSsh1Cipher {
  uint32_t number;   // the cipher's number in SMSG_PUBLIC_KEY and CMSG_SESSION_KEY
  uint32_t key_len;  // bytes of the session key it uses
  // The cipher; entries with `owned` set create a new method the caller frees
  // (EVP_CIPHER_meth_free), the others return a fetched one.
  evp_cipher_st* (*cipher)();
  bool owned;
  const char* name;  // also the cipher text of the tunnel statistics
};

inline constexpr int kSsh1CipherCount = 3;
extern const SSsh1Cipher ssh1_cipher[kSsh1CipherCount];

// Protocol 1's triple DES: three DES-CBC passes, each with its own chain
// (encrypt k1, decrypt k2, encrypt k3; the reverse to decrypt). Block size 8,
// variable key length (default 16, where k3 = k1), no IV. A new method each
// call; null when DES is unavailable.
evp_cipher_st* evp_ssh1_3des();
// Blowfish-CBC with the byte order of every 32-bit word reversed on the way
// in and on the way out. Block size 8, key length 32, IV length 8.
evp_cipher_st* evp_ssh1_bf();

class CSsh1CipherCtx : public CSshCipherCtx {
 public:
  CSsh1CipherCtx(const SSsh1Cipher* cipher, bool encrypt) : CSshCipherCtx(encrypt), cipher(cipher) {}

  // Keys the direction with the leading key_len bytes of the session key and
  // an all-zero IV.
  void Init(const unsigned char* key);
  // Runs `len` bytes (a multiple of 8) from src to dst (may be the same).
  void Crypt(unsigned char* dst, const unsigned char* src, int len);

  const SSsh1Cipher* cipher;
};
