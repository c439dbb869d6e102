/*
 * Reads protocol 1 RSA keys from the wire and uses a pair of them to agree on a session key. Init
 * has to come before AddPrivate, which joins the private numbers to the stored modulus and
 * exponent; Encrypt and Decrypt overwrite the number they are given. In the exchange, the
 * identifier from DeriveSessionId is mixed into the number that GenerateSessionKey encrypts under
 * both keys. That nesting needs the size gap CheckServerKeys enforces, so the check belongs before
 * it.
 */
#include "ssh/ssh1_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "ssh/ssh_data.h"
#include "ssh/ssh_kex.h"

using namespace ssh_ossl;

namespace {

// 505 bits is the smallest size that fills 64 bytes. PKCS #1 v1.5 padding takes at least 11 of
// them, which leaves 53 for the 32-byte session key.
constexpr int kMinModulusBits = 505;
constexpr int kMaxModulusBits = 16384;
// Leaves room to encrypt one result inside the other. With moduli of 505 and 633 bits the inner
// result has up to 64 bytes, and the outer key takes 80 - 11 = 69.
constexpr int kKeyGapBits = 128;

// Runs `bn` through one PKCS #1 v1.5 operation of `pkey`.
void Pkcs1(EVP_PKEY* pkey, BIGNUM* bn, bool encrypt) {
  if (pkey == nullptr) Crypto();
  PkeyCtx ctx = NewCtx(pkey);
  const int size = EVP_PKEY_get_size(pkey);
  const int inLen = BN_num_bytes(bn);
  if (size <= 0 || inLen > size) Crypto();
  CSecretBytes in(static_cast<size_t>(inLen)), out(static_cast<size_t>(size));
  BN_bn2bin(bn, in.data());
  // Holds the capacity on the way in and the number of bytes written on the way out. Decryption
  // yields fewer bytes than the modulus has, so only outLen of them are converted back.
  size_t outLen = out.size();
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) Crypto();
  const int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, in.data(), in.size())
                         : EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in.data(), in.size());
  if (rc != 1 || BN_bin2bn(out.data(), static_cast<int>(outLen), bn) == nullptr) Crypto();
}

std::vector<unsigned char> Bytes(const BIGNUM* bn) {
  std::vector<unsigned char> b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  return b;
}

}  // namespace

// Parses into locals and assigns the members last, so a throw leaves the key as it was, although
// pos may have moved.
void CSsh1Key::Init(const unsigned char* data, int len, int& pos) {
  CSshDataMnpl::GetUint32(data, len, &pos);  // the bit count is not trusted
  Bn e = NewBn(), n = NewBn();
  CSshDataMnpl::GetMpint1(data, len, &pos, e.get());
  CSshDataMnpl::GetMpint1(data, len, &pos, n.get());
  const int bits = BN_num_bits(n.get());
  // Fewer than 2 bits rules out 0 and 1, and the odd test rules out 2, so 3 is the smallest
  // exponent accepted.
  if (BN_num_bits(e.get()) < 2 || !BN_is_odd(e.get()) || bits < kMinModulusBits || bits > kMaxModulusBits) Protocol();
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    Crypto();
  pkey_ = FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
  n_ = std::move(n);
  e_ = std::move(e);
}

bool CSsh1Key::IsEqual(const CSsh1Key& other) const {
  // A key that was never initialised equals nothing, not even another empty one. e_ needs no test
  // of its own because Init sets it together with n_.
  return n_ && other.n_ && BN_cmp(n_.get(), other.n_.get()) == 0 && BN_cmp(e_.get(), other.e_.get()) == 0;
}

void CSsh1Key::AddPrivate(const unsigned char* data, int len) {
  if (!n_) Protocol();
  int pos = 0;
  Bn d = NewBn(true), p = NewBn(true), q = NewBn(true), iqmp = NewBn(true);
  for (BIGNUM* v : {d.get(), p.get(), q.get(), iqmp.get()}) CSshDataMnpl::GetMpint1(data, len, &pos, v);
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) Protocol();
  // Replaces the public-only key object. n_ and e_ stay, so Bits, Modulus and IsEqual give the
  // same results as before.
  pkey_ = RsaKeyPair(n_.get(), e_.get(), d.get(), p.get(), q.get(), iqmp.get());
}

void CSsh1Key::Encrypt(BIGNUM* bn) const { Pkcs1(pkey_.get(), bn, true); }

void CSsh1Key::Decrypt(BIGNUM* bn) const { Pkcs1(pkey_.get(), bn, false); }

void CSsh1Kex::CheckServerKeys(const CSsh1Key& hostKey, const CSsh1Key& serverKey) {
  const int a = hostKey.Bits(), b = serverKey.Bits();
  // Either key may be the larger one: 1024 and 1152 bits pass, 1024 and 1151 throw.
  if ((a > b ? a - b : b - a) < kKeyGapBits) Protocol();
}

void CSsh1Kex::DeriveSessionId(const CSsh1Key& hostKey, const CSsh1Key& serverKey, const unsigned char* cookie,
                               unsigned char* out16) {
  // The order host modulus, server modulus, cookie is part of the result: both sides hash the same
  // bytes, and swapping the moduli would give another identifier.
  std::vector<unsigned char> data = Bytes(hostKey.Modulus());
  const std::vector<unsigned char> s = Bytes(serverKey.Modulus());
  data.insert(data.end(), s.begin(), s.end());
  data.insert(data.end(), cookie, cookie + 8);
  const std::vector<unsigned char> md5 = Digest(EVP_md5(), data);
  std::memcpy(out16, md5.data(), 16);
}

void CSsh1Kex::GenerateSessionKey(const CSsh1Key& hostKey, const CSsh1Key& serverKey, const unsigned char* sessionId,
                                  unsigned char* out32, BIGNUM* bn) {
  if (RAND_bytes(out32, 32) != 1) Crypto();
  // The XOR works on a copy so that out32 keeps the plain session key for the ciphers. The copy is
  // wiped before the error check, so it is cleared on both paths.
  unsigned char mixed[32];
  std::memcpy(mixed, out32, 32);
  for (int i = 0; i < 16; ++i) mixed[i] ^= sessionId[i];
  const bool ok = BN_bin2bn(mixed, 32, bn) != nullptr;
  OPENSSL_cleanse(mixed, sizeof mixed);
  if (!ok) Crypto();
  // The smaller modulus goes first because its result, plus padding, must fit under the larger
  // one; the reverse order would make the second encryption fail on length.
  const bool hostSmaller = BN_cmp(hostKey.Modulus(), serverKey.Modulus()) < 0;
  const CSsh1Key& first = hostSmaller ? hostKey : serverKey;
  const CSsh1Key& second = hostSmaller ? serverKey : hostKey;
  first.Encrypt(bn);
  second.Encrypt(bn);
}
