/*
 * Computes MD4 digests and raw DES-ECB blocks through OpenSSL, taking both algorithms from the
 * legacy provider helper. A digest object holds one OpenSSL context and a success flag: a failure
 * at the start or in an update clears the flag, later updates then do nothing, and Final reports
 * it. On failure both classes zero the output and return false.
 */
#include "proxy/ntlm_crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "foundation/legacy_provider.h"

namespace {

const EVP_MD* Md4() { return CLegacyProvider::Digest("MD4"); }
const EVP_CIPHER* DesEcb() { return CLegacyProvider::Cipher("DES-ECB"); }

}  // namespace

bool CMd4::Available() { return Md4() != nullptr && DesEcb() != nullptr; }

CMd4::CMd4() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

CMd4::~CMd4() { EVP_MD_CTX_free(ctx_); }

void CMd4::Reset() { ok_ = Md4() != nullptr && EVP_DigestInit_ex(ctx_, Md4(), nullptr) == 1; }

void CMd4::Update(const void* data, unsigned len) {
  if (ok_ && len > 0) ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
}

void CMd4::Update(const char* text) { Update(text, static_cast<unsigned>(std::strlen(text))); }

bool CMd4::Final(unsigned char* digest16) {
  unsigned int n = 16;
  bool ok = ok_ && EVP_DigestFinal_ex(ctx_, digest16, &n) == 1 && n == 16;
  if (!ok) std::memset(digest16, 0, 16);
  // The context restarts even after a failure, so the object can take the next message.
  Reset();
  return ok;
}

bool CMd4::Hash(const void* data, unsigned len, unsigned char* digest16) {
  CMd4 md;
  md.Update(data, len);
  return md.Final(digest16);
}

bool CDes::Encrypt(unsigned char* key8, unsigned char* in, unsigned char* out, int blocks) {
  return Crypt(true, key8, in, out, blocks);
}

bool CDes::Decrypt(unsigned char* key8, unsigned char* in, unsigned char* out, int blocks) {
  return Crypt(false, key8, in, out, blocks);
}

bool CDes::Crypt(bool encrypt, unsigned char* key8, unsigned char* in, unsigned char* out, int blocks) {
  // Zero or fewer blocks count as success and leave out untouched.
  if (blocks <= 0) return true;
  const EVP_CIPHER* des = DesEcb();
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  // With padding on, decrypting 3 blocks would hold the last one back for a final call and yield
  // 16 bytes instead of 24.
  bool ok = des != nullptr && c != nullptr && EVP_CipherInit_ex(c.get(), des, nullptr, key8, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1;
  int n = 0;
  ok = ok && EVP_CipherUpdate(c.get(), out, &n, in, blocks * 8) == 1 && n == blocks * 8;
  if (!ok) std::memset(out, 0, static_cast<size_t>(blocks) * 8);
  return ok;
}
