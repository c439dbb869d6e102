// The two legacy primitives that NTLM needs: the MD4 digest (RFC 1320) and
// single DES in ECB mode (FIPS 46-3). Both come from OpenSSL's "legacy"
// provider through foundation/legacy_provider.h.
#pragma once

#include <cstddef>

struct evp_md_ctx_st;

class CMd4 {
 public:
  CMd4();
  ~CMd4();
  CMd4(const CMd4&) = delete;
  CMd4& operator=(const CMd4&) = delete;

  void Reset();
  void Update(const void* data, unsigned len);
  void Update(const char* text);
  // Writes the digest and resets the context; false when the algorithm is
  // unavailable (the digest is then all zeros).
  bool Final(unsigned char* digest16);
  static bool Hash(const void* data, unsigned len, unsigned char* digest16);

  // True when the legacy provider could be loaded and both algorithms fetched.
  static bool Available();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};

class CDes {
 public:
  // `blocks` counts 8-byte blocks. The least significant bit of each key byte
  // is its parity bit and is ignored. False when DES is unavailable.
  static bool Encrypt(unsigned char* key8, unsigned char* in, unsigned char* out, int blocks);
  static bool Decrypt(unsigned char* key8, unsigned char* in, unsigned char* out, int blocks);
  static bool Crypt(bool encrypt, unsigned char* key8, unsigned char* in, unsigned char* out, int blocks);
};
