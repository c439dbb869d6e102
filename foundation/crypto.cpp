/*
 * Computes MD5 digests, in one call or piece by piece, and applies RC4 in place. A CMd5 object is
 * ready for data from construction and again after each Final, so one object can serve several
 * messages. RC4 comes from the private legacy context, while MD5 uses the default context and one
 * shared algorithm object.
 */
#include "foundation/crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "foundation/data_files.h"
#include "foundation/legacy_provider.h"

static const EVP_MD* Md5Algorithm() {
  // Fetched once: an explicit fetch avoids the per-call lookup of EVP_md5().
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m != nullptr ? static_cast<const EVP_MD*>(m) : EVP_md5();
  }();
  return md;
}

CMd5::CMd5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

CMd5::~CMd5() { EVP_MD_CTX_free(ctx_); }

void CMd5::Reset() { EVP_DigestInit_ex(ctx_, Md5Algorithm(), nullptr); }

void CMd5::Update(const void* data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }

void CMd5::Update(const char* text) { Update(text, std::strlen(text)); }

void CMd5::Final(unsigned char out[16]) {
  unsigned int n = 16;
  EVP_DigestFinal_ex(ctx_, out, &n);
  Reset();
}

void CMd5::Hash(const void* data, size_t len, unsigned char out[16]) {
  unsigned int n = 16;
  EVP_Digest(data, len, out, &n, Md5Algorithm(), nullptr);
}

void CMd5::Md5Stream(CDiskFile& file, unsigned char out[16]) {
  CMd5 md;
  unsigned char buf[4096];
  for (;;) {
    // Read is virtual, so a CSafeDataFileIn is digested by its verified payload, not by its raw
    // bytes.
    size_t n = file.Read(buf, sizeof buf);
    if (n == 0) break;
    md.Update(buf, n);
  }
  md.Final(out);
}

bool CRc4::Rc4(void* data, int len, const char* key, int keyLen) {
  if (keyLen <= 0) return true;
  // The cached cipher stays with CLegacyProvider; only the context is freed here.
  const EVP_CIPHER* rc4 = CLegacyProvider::Cipher("RC4");
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (rc4 == nullptr || c == nullptr) return false;
  // The key length is set between two initialisations: RC4 keys vary in length.
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  if (EVP_EncryptInit_ex(c.get(), rc4, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(c.get(), keyLen) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k, nullptr) != 1)
    return false;
  auto* p = static_cast<unsigned char*>(data);
  int n = 0;
  // A stream cipher adds no padding, so the output length must equal len.
  return len <= 0 || (EVP_EncryptUpdate(c.get(), p, &n, p, len) == 1 && n == len);
}
