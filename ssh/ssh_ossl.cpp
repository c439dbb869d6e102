/*
 * Turns OpenSSL's C calls into functions that return owning holders or throw. Keys are assembled
 * in two stages: a caller such as RsaKeyPair pushes named numbers into a parameter builder, then
 * FromData converts the builder to a parameter array and imports it through a context for the key
 * type.
 */
#include "ssh/ssh_ossl.h"

#include <openssl/core_names.h>

namespace ssh_ossl {

Bn NewBn(bool secret) {
  Bn b(secret ? BN_secure_new() : BN_new());
  if (!b) Crypto();
  return b;
}

PkeyCtx NewCtx(EVP_PKEY* pkey, const char* name) {
  PkeyCtx c(pkey != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr)
                            : EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  if (!c) Crypto();
  return c;
}

Pkey FromData(const char* name, int selection, OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) Crypto();
  PkeyCtx ctx = NewCtx(nullptr, name);
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) != 1)
    Crypto();
  return Pkey(out);
}

Pkey RsaKeyPair(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                const BIGNUM* iqmp) {
  // t holds p - 1 and then q - 1, so each BN_mod must follow its own BN_sub. With p = 11, q = 3
  // and d = 7 the exponents are 7 mod 10 = 7 and 7 mod 2 = 1.
  Bn dmp1 = NewBn(true), dmq1 = NewBn(true), t = NewBn(true);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!bctx || BN_sub(t.get(), p, BN_value_one()) != 1 || BN_mod(dmp1.get(), d, t.get(), bctx.get()) != 1 ||
      BN_sub(t.get(), q, BN_value_one()) != 1 || BN_mod(dmq1.get(), d, t.get(), bctx.get()) != 1)
    Crypto();
  ParamBld bld(OSSL_PARAM_BLD_new());
  const std::pair<const char*, const BIGNUM*> values[] = {
      {OSSL_PKEY_PARAM_RSA_N, n},           {OSSL_PKEY_PARAM_RSA_E, e},
      {OSSL_PKEY_PARAM_RSA_D, d},           {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp},
  };
  if (!bld) Crypto();
  // The builder keeps pointers to the numbers until FromData converts it, so dmp1 and dmq1 must
  // live until then.
  for (const auto& [name, v] : values)
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, v) != 1) Crypto();
  return FromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

Bn GetBn(const EVP_PKEY* pkey, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which the returned holder then owns.
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &b) != 1) Crypto();
  return Bn(b);
}

std::vector<unsigned char> Digest(const EVP_MD* md, std::span<const unsigned char> data) {
  std::vector<unsigned char> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) Crypto();
  out.resize(n);
  return out;
}

}  // namespace ssh_ossl
