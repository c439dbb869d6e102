// The one place that loads OpenSSL's "legacy" provider (beside "default") into a
// private library context, for the old algorithms some peers and formats still
// need: RC4, MD4, single DES, Blowfish and CAST5. The rest of the process keeps
// the default algorithm set. Fetched algorithms are cached for the life of the
// process and may be used from any thread.
#pragma once

#include <memory>

struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct evp_md_st;
struct ossl_lib_ctx_st;

class CLegacyProvider {
 public:
  // The library context with "default" and "legacy" loaded, or null when the
  // legacy provider is not installed.
  static ossl_lib_ctx_st* Context();
  // A cipher or digest fetched from that context by its OpenSSL name ("RC4",
  // "DES-ECB", "BF-CBC", "CAST5-CBC", "MD4"...), or null when unavailable.
  static const evp_cipher_st* Cipher(const char* name);
  static const evp_md_st* Digest(const char* name);
};

// An owned cipher context for the algorithms above.
struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* c) const;
};
using CipherCtxPtr = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;
