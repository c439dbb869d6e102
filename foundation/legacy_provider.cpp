/*
 * Creates one private OpenSSL context on first use and looks algorithms up by name through a
 * shared cache. If the context or either provider fails to load, the context stays null and each
 * lookup returns null. Callers borrow the returned algorithms and do not free them.
 */
#include "foundation/legacy_provider.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct Legacy {
  OSSL_LIB_CTX* ctx = nullptr;
  std::mutex lock;
  std::map<std::string, EVP_CIPHER*> ciphers;
  std::map<std::string, EVP_MD*> digests;

  Legacy() {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return;
    // "default" is named as well, because loading a provider explicitly turns off OpenSSL's
    // automatic fallback to it in that context.
    if (OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(c);
      return;
    }
    ctx = c;
  }
};

// Kept for the life of the process: other threads may still use the fetched
// algorithms while static objects are destroyed.
Legacy& Get() {
  static Legacy* legacy = new Legacy();
  return *legacy;
}

template <typename T, typename Fetch>
T* Cached(std::map<std::string, T*>& cache, const char* name, Fetch fetch) {
  Legacy& l = Get();
  if (l.ctx == nullptr || name == nullptr) return nullptr;
  // Held across the fetch too, so two threads asking for the same name cannot both fetch it.
  std::lock_guard<std::mutex> g(l.lock);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  T* alg = fetch(l.ctx, name, nullptr);
  cache.emplace(name, alg);  // a failed fetch is remembered as null
  return alg;
}

}  // namespace

ossl_lib_ctx_st* CLegacyProvider::Context() { return Get().ctx; }

const evp_cipher_st* CLegacyProvider::Cipher(const char* name) {
  return Cached(Get().ciphers, name, EVP_CIPHER_fetch);
}

const evp_md_st* CLegacyProvider::Digest(const char* name) { return Cached(Get().digests, name, EVP_MD_fetch); }

void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
