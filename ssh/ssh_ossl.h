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

#include "foundation/ossl_ptr.h"
#include "ssh/ssh_error.h"

namespace ssh_ossl {

using ossl::Bn;
using ossl::ParamBld;
using ossl::Params;
using ossl::Pkey;
using ossl::PkeyCtx;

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
