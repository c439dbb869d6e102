// Owning holders of the OpenSSL objects the SSH code uses, and the few helpers
// around EVP_PKEY that the key classes and the key exchange share. Every
// failure of the library is thrown as 1210.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <span>
#include <vector>

#include "ssh/ssh_error.h"

namespace ssh_ossl {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

[[noreturn]] inline void Crypto() { throw static_cast<int>(ssh_codes::kCrypto); }
[[noreturn]] inline void Protocol() { throw static_cast<int>(ssh_codes::kProtocol); }

// A new number; `secret` ones live in OpenSSL's secure heap and are wiped.
Bn NewBn(bool secret = false);
// A context for `pkey`, or for the key type `name` when pkey is null.
PkeyCtx NewCtx(EVP_PKEY* pkey, const char* name = nullptr);
// A key of type `name` ("RSA", "DSA", "EC", "DH") from the parameters built.
Pkey FromData(const char* name, int selection, OSSL_PARAM_BLD* bld);
// An RSA key pair from its public values and the private values SSH keeps
// (d, p, q, iqmp); d mod (p - 1) and d mod (q - 1) are computed here.
Pkey RsaKeyPair(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                const BIGNUM* iqmp);
// A number parameter of a key (`nullptr` result is a library failure).
Bn GetBn(const EVP_PKEY* pkey, const char* param);
// The digest of `data`.
std::vector<unsigned char> Digest(const EVP_MD* md, std::span<const unsigned char> data);

}  // namespace ssh_ossl
