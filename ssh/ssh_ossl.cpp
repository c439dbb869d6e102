#include "ssh/ssh_ossl.h"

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

Bn GetBn(const EVP_PKEY* pkey, const char* param) {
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
