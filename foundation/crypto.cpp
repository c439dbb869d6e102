#include "foundation/crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "foundation/data_files.h"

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
    size_t n = file.Read(buf, sizeof buf);
    if (n == 0) break;
    md.Update(buf, n);
  }
  md.Final(out);
}

void CRc4::Rc4(void* data, int len, const char* key, int keyLen) {
  if (keyLen <= 0) return;
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + s[i] + k[i % keyLen]) & 0xFF;
    unsigned char t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  unsigned char* p = static_cast<unsigned char*>(data);
  unsigned a = 0;
  j = 0;
  for (int n = 0; n < len; ++n) {
    a = (a + 1) & 0xFF;
    j = (j + s[a]) & 0xFF;
    unsigned char t = s[a];
    s[a] = s[j];
    s[j] = t;
    p[n] ^= s[(s[a] + s[j]) & 0xFF];
  }
}
