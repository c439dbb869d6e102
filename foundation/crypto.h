// MD5 (RFC 1321, through OpenSSL's EVP interface) and the RC4 stream cipher
// (from OpenSSL's legacy provider, see foundation/legacy_provider.h).
#pragma once

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;
class CDiskFile;

class CMd5 {
 public:
  CMd5();
  ~CMd5();
  CMd5(const CMd5&) = delete;
  CMd5& operator=(const CMd5&) = delete;

  void Reset();
  void Update(const void* data, size_t len);
  void Update(const char* text);
  void Final(unsigned char out[16]);

  static void Hash(const void* data, size_t len, unsigned char out[16]);
  // Digests the file from its current position to its end in 4096-byte blocks.
  static void Md5Stream(CDiskFile& file, unsigned char out[16]);

 private:
  evp_md_ctx_st* ctx_;
};

class CRc4 {
 public:
  // Encrypts or decrypts in place (standard key schedule, nothing dropped).
  // False when RC4 is unavailable; the data is then left as it was.
  static bool Rc4(void* data, int len, const char* key, int keyLen);
};
