/*
 * Parses SSH2 public key blobs into OpenSSL keys and uses them to compare keys, verify signatures
 * and sign. KeyFromBlob picks the class from the table row and lets it parse the blob into pkey,
 * the state the other methods work on. AddPrivate then replaces pkey with a full pair, which Sign
 * needs; for RSA, DSA and ECDSA it takes the public half from the key parsed before.
 * VerifySignature returns normally for a valid signature and otherwise throws. Signing builds the
 * SSH wire form from OpenSSL's result, and verification goes the other way.
 */
#include "ssh/ssh_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "ssh/ssh_data.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_ossl.h"

using namespace ssh_ossl;

namespace {

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
const unsigned char kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// With this 19-byte prefix, a recovered SHA-256 block must be 19 + 32 = 51 bytes long;
// VerifySignature checks that sum.
const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// Here the sum is 19 + 64 = 83 bytes.
const unsigned char kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

std::span<const unsigned char> View(const CReallocBuffer& b) { return {b.data, static_cast<size_t>(b.len)}; }

void PushBn(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* v) {
  if (OSSL_PARAM_BLD_push_BN(bld, name, v) != 1) Crypto();
}

ParamBld NewBld() {
  ParamBld b(OSSL_PARAM_BLD_new());
  if (!b) Crypto();
  return b;
}

// Signs a digest with the key's own algorithm; the DER or raw result.
std::vector<unsigned char> SignDigest(EVP_PKEY* pkey, const EVP_MD* md, std::span<const unsigned char> digest,
                                      bool rsaPkcs1) {
  PkeyCtx ctx = NewCtx(pkey);
  if (EVP_PKEY_sign_init(ctx.get()) != 1) Crypto();
  if (rsaPkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) Crypto();
  // Tells OpenSSL which hash made the digest. With RSA padding this also puts the matching
  // DigestInfo in front of it.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) Crypto();
  size_t n = 0;
  // The first call, without a buffer, gives an upper bound for the size. A DER signature varies in
  // length with r and s, so the vector is cut to the real size after the second call.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1) Crypto();
  std::vector<unsigned char> sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1) Crypto();
  sig.resize(n);
  return sig;
}

// 1 valid, 0 invalid, negative when the check itself failed.
int VerifyDigest(EVP_PKEY* pkey, const EVP_MD* md, std::span<const unsigned char> der,
                 std::span<const unsigned char> digest) {
  PkeyCtx ctx = NewCtx(pkey);
  // Setup errors give -1, so callers can tell them from a signature that does not match.
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return -1;
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
}

// The DER form of the pair (r, s) that DSA and ECDSA verification take.
std::vector<unsigned char> DerSig(bool dsa, BIGNUM* r, BIGNUM* s) {
  // Starts as null so that the i2d call allocates the buffer itself; it is released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int n = -1;
  if (dsa) {
    DSA_SIG* sig = DSA_SIG_new();
    // On success set0 takes ownership of r and s, and freeing the signature frees them. Callers
    // therefore hand over numbers they no longer own and must not free them again.
    if (sig == nullptr || DSA_SIG_set0(sig, r, s) != 1) Crypto();
    n = i2d_DSA_SIG(sig, &der);
    DSA_SIG_free(sig);
  } else {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) Crypto();
    n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
  }
  if (n <= 0) Crypto();
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// r and s of a DER signature (DSA and ECDSA share the encoding).
void SplitDer(std::span<const unsigned char> der, Bn& r, Bn& s) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) Crypto();
  // The get0 functions return pointers into sig, so both numbers are copied before sig is freed.
  r.reset(BN_dup(ECDSA_SIG_get0_r(sig)));
  s.reset(BN_dup(ECDSA_SIG_get0_s(sig)));
  ECDSA_SIG_free(sig);
  if (!r || !s) Crypto();
}

// Writes the algorithm name and then the signature bytes as two SSH strings. For Ed25519 that is 4
// + 11 + 4 + 64 = 83 bytes.
void WriteSignature(CReallocBuffer* out, const char* name, std::span<const unsigned char> inner) {
  out->GetBuffer(0);
  CSshDataMnpl::AddString(out, name);
  CSshDataMnpl::AddString(out, inner.data(), static_cast<int>(inner.size()));
}

template <class T>
const T* SameClass(const CSsh2Key* other) {
  // The cast gives null for a key of another class and for a null pointer, so both end as a
  // protocol error and not as "not equal".
  const T* o = dynamic_cast<const T*>(other);
  if (o == nullptr) Protocol();
  return o;
}

}  // namespace

// The three RSA rows share one key format and differ in hash, DigestInfo and signature name.
// Ed25519 has no hash function here because the algorithm hashes the message itself, so its
// methods must not call ktype->hash. Rows without a DigestInfo have length 0.
const SSsh2Ktype ssh2_ktype[kSsh2KtypeCount] = {
    {"ecdsa-sha2-nistp256", SSsh2Ktype::kEcdsa, "P-256", "nistp256", EVP_sha256, nullptr, 0},
    {"ecdsa-sha2-nistp384", SSsh2Ktype::kEcdsa, "P-384", "nistp384", EVP_sha384, nullptr, 0},
    {"ecdsa-sha2-nistp521", SSsh2Ktype::kEcdsa, "P-521", "nistp521", EVP_sha512, nullptr, 0},
    {"rsa-sha2-256", SSsh2Ktype::kRsa, nullptr, nullptr, EVP_sha256, kSha256Info, sizeof kSha256Info},
    {"ssh-rsa", SSsh2Ktype::kRsa, nullptr, nullptr, EVP_sha1, kSha1Info, sizeof kSha1Info},
    {"rsa-sha2-512", SSsh2Ktype::kRsa, nullptr, nullptr, EVP_sha512, kSha512Info, sizeof kSha512Info},
    {"ssh-dss", SSsh2Ktype::kDsa, nullptr, nullptr, EVP_sha1, nullptr, 0},
    {"ssh-ed25519", SSsh2Ktype::kEd25519, nullptr, nullptr, nullptr, nullptr, 0},
};

// Exact, case-sensitive match; null when the name is unknown. The result points into the static
// table and is not freed.
const SSsh2Ktype* FindSsh2Ktype(const char* name) {
  for (const SSsh2Ktype& k : ssh2_ktype)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// The object owns pkey. EVP_PKEY_free accepts null, which the ECDSA and Ed25519 parsers can leave
// behind when they refuse a blob.
CSsh2Key::~CSsh2Key() { EVP_PKEY_free(pkey); }

std::unique_ptr<CSsh2Key> CSsh2Key::KeyFromBlob(const SSsh2Ktype* ktype, const unsigned char* blob, int len) {
  std::unique_ptr<CSsh2Key> key;
  // There is no default case: a new kind without a case here would leave key null for the call
  // below the switch.
  switch (ktype->kind) {
    case SSsh2Ktype::kRsa:
      key = std::make_unique<CSshRsaKey>(ktype);
      break;
    case SSsh2Ktype::kDsa:
      key = std::make_unique<CSshDsaKey>(ktype);
      break;
    case SSsh2Ktype::kEcdsa:
      key = std::make_unique<CSshEcdsaKey>(ktype);
      break;
    case SSsh2Ktype::kEd25519:
      key = std::make_unique<CSshEd25519Key>(ktype);
      break;
  }
  // If parsing throws, the unique_ptr frees the half-built key.
  key->InitFromBlob(blob, len);
  return key;
}

void CSsh2Key::NameFromBlob(const unsigned char* blob, int len, std::string& name) {
  // Reads just the first string and ignores the rest of the blob. For RSA keys that is "ssh-rsa"
  // whichever RSA signature algorithm is used, so it cannot tell the three RSA rows apart.
  CSshBlobReader r(blob, len);
  name = r.Text();
}

// ---- RSA

void CSshRsaKey::InitFromBlob(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  // Compared with the fixed key format name and not with ktype->name, because a row such as
  // "rsa-sha2-256" uses the same blob.
  if (r.Text() != "ssh-rsa") Protocol();
  Bn e = NewBn(), n = NewBn();
  // The exponent comes before the modulus in the blob. Reading them the other way round would
  // still parse but give a wrong key.
  r.Mpint(e.get());
  r.Mpint(n.get());
  r.End();
  // Refuses a modulus shorter than 768 bits.
  if (BN_num_bits(n.get()) < 768) Protocol();
  ParamBld bld = NewBld();
  PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  PushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  EVP_PKEY_free(pkey);
  pkey = FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get()).release();
}

bool CSshRsaKey::IsEqual(const CSsh2Key* other) const {
  // Compares the public halves, so a key with its private part equals the same key without it. The
  // table row is not compared: two RSA keys with the same numbers are equal even if one signs with
  // SHA-1 and the other with SHA-256.
  return EVP_PKEY_eq(pkey, SameClass<CSshRsaKey>(other)->pkey) == 1;
}

void CSshRsaKey::VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) {
  CSshBlobReader r(sig, sigLen);
  // Here the row's own name must match, which binds the signature to the hash used below. A SHA-1
  // signature labelled "ssh-rsa" is refused by a "rsa-sha2-256" key.
  if (r.Text() != ktype->name) Protocol();
  std::span<const unsigned char> s = r.String();
  r.End();
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (s.size() > k) Protocol();
  // A signature may arrive without its leading zero bytes, so it is right-aligned in a block of
  // the modulus size. For a 2048-bit key k is 256, and a 255-byte signature gets one zero in
  // front.
  std::vector<unsigned char> padded(k, 0);
  std::memcpy(padded.data() + (k - s.size()), s.data(), s.size());
  PkeyCtx ctx = NewCtx(pkey);
  std::vector<unsigned char> block(k);
  size_t n = k;
  // No signature hash is set on this context, so recovery removes just the PKCS#1 padding and
  // leaves DigestInfo and digest, which are compared by hand further down.
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    Crypto();
  if (EVP_PKEY_verify_recover(ctx.get(), block.data(), &n, padded.data(), k) != 1) Protocol();
  const std::vector<unsigned char> digest = Digest(ktype->hash(), {data, static_cast<size_t>(len)});
  const size_t prefix = static_cast<size_t>(ktype->digest_info_len);
  // The exact length is required before the comparison. It keeps both memcmp calls within the
  // recovered bytes and leaves no room for extra data after the digest.
  if (n != prefix + digest.size()) Protocol();
  // A wrong prefix or digest is kBadSignature, while a block that cannot be recovered or has the
  // wrong length is a protocol error.
  if (std::memcmp(block.data(), ktype->digest_info, prefix) != 0 ||
      std::memcmp(block.data() + prefix, digest.data(), digest.size()) != 0)
    throw static_cast<int>(ssh_codes::kBadSignature);
}

void CSshRsaKey::AddPrivate(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  Bn d = NewBn(true), p = NewBn(true), q = NewBn(true), iqmp = NewBn(true);
  // The blob carries d, p, q and the inverse of q modulo p, in this order. The modulus and public
  // exponent are not in it and come from the key parsed earlier.
  r.Mpint(d.get());
  r.Mpint(p.get());
  r.Mpint(q.get());
  r.Mpint(iqmp.get());
  Bn n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N), e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E);
  Pkey full = RsaKeyPair(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get());
  // The old key is given up just after the new pair exists, so a failure above leaves the public
  // key usable.
  EVP_PKEY_free(pkey);
  pkey = full.release();
}

void CSshRsaKey::Sign(const unsigned char* data, int len, CReallocBuffer* out) {
  const std::vector<unsigned char> digest = Digest(ktype->hash(), {data, static_cast<size_t>(len)});
  std::vector<unsigned char> sig = SignDigest(pkey, ktype->hash(), digest, true);
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (sig.size() > k) Crypto();
  // Fills up with leading zeros to the size of the modulus, k bytes. A signature that already has
  // k bytes gets none.
  sig.insert(sig.begin(), k - sig.size(), 0);
  WriteSignature(out, ktype->name, sig);
}

// ---- DSA

void CSshDsaKey::InitFromBlob(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  if (r.Text() != "ssh-dss") Protocol();
  Bn p = NewBn(), q = NewBn(), g = NewBn(), y = NewBn();
  r.Mpint(p.get());
  r.Mpint(q.get());
  r.Mpint(g.get());
  r.Mpint(y.get());
  r.End();
  ParamBld bld = NewBld();
  PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
  PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get());
  PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
  PushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
  EVP_PKEY_free(pkey);
  pkey = FromData("DSA", EVP_PKEY_PUBLIC_KEY, bld.get()).release();
}

bool CSshDsaKey::IsEqual(const CSsh2Key* other) const {
  return EVP_PKEY_eq(pkey, SameClass<CSshDsaKey>(other)->pkey) == 1;
}

void CSshDsaKey::VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) {
  std::span<const unsigned char> rs(sig, static_cast<size_t>(sigLen));
  // Some peers send the bare 40 bytes of r and s without a name. The wrapped form takes 4 + 7 + 4
  // + 40 = 55 bytes, so the length tells the two apart.
  if (sigLen != 40) {
    CSshBlobReader r(sig, sigLen);
    if (r.Text() != "ssh-dss") Protocol();
    rs = r.String();
    r.End();
    if (rs.size() != 40) Protocol();
  }
  // r and s are 20 bytes each, unsigned and most significant byte first.
  BIGNUM* rn = BN_bin2bn(rs.data(), 20, nullptr);
  BIGNUM* sn = BN_bin2bn(rs.data() + 20, 20, nullptr);
  if (rn == nullptr || sn == nullptr) {
    BN_free(rn);
    BN_free(sn);
    Crypto();
  }
  // DerSig takes over rn and sn, so they are not freed here.
  const std::vector<unsigned char> der = DerSig(true, rn, sn);
  const std::vector<unsigned char> digest = Digest(EVP_sha1(), {data, static_cast<size_t>(len)});
  const int v = VerifyDigest(pkey, EVP_sha1(), der, digest);
  // Zero means the signature does not match; any other result except 1 is a failure of the check
  // itself.
  if (v == 0) throw static_cast<int>(ssh_codes::kBadSignature);
  if (v != 1) Crypto();
}

void CSshDsaKey::AddPrivate(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  Bn x = NewBn(true);
  r.Mpint(x.get());
  ParamBld bld = NewBld();
  // The builder keeps pointers to the numbers until the key is made.
  Bn pub[4];
  const char* names[4] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
  // The private blob holds just x, so the group numbers and the public value are copied out of the
  // current key.
  for (int i = 0; i < 4; ++i) {
    pub[i] = GetBn(pkey, names[i]);
    PushBn(bld.get(), names[i], pub[i].get());
  }
  PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get());
  Pkey full = FromData("DSA", EVP_PKEY_KEYPAIR, bld.get());
  EVP_PKEY_free(pkey);
  pkey = full.release();
}

void CSshDsaKey::Sign(const unsigned char* data, int len, CReallocBuffer* out) {
  const std::vector<unsigned char> digest = Digest(EVP_sha1(), {data, static_cast<size_t>(len)});
  const std::vector<unsigned char> der = SignDigest(pkey, EVP_sha1(), digest, false);
  Bn r, s;
  SplitDer(der, r, s);
  unsigned char rs[40];
  // Pads each number to exactly 20 bytes: an r of 19 bytes gets one leading zero. A number that
  // needs more than 20 bytes makes the call fail, so a key with a q longer than 160 bits cannot
  // sign here.
  if (BN_bn2binpad(r.get(), rs, 20) != 20 || BN_bn2binpad(s.get(), rs + 20, 20) != 20) Crypto();
  WriteSignature(out, "ssh-dss", rs);
}

// ---- ECDSA

void CSshEcdsaKey::InitFromBlob(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  const std::string name = r.Text();
  const std::string curve = r.Text();
  std::span<const unsigned char> q = r.String();
  r.End();
  // The curve named in the blob must be the tail of the key type name: "ecdsa-sha2-nistp256" (19
  // characters) is compared with "nistp256" from offset 11. The size test comes first because the
  // subtraction would wrap around for a longer curve name.
  if (name != ktype->name || curve.size() > name.size() ||
      name.compare(name.size() - curve.size(), curve.size(), curve) != 0)
    Protocol();
  // The largest point, on P-521, has 1 + 2 * 66 = 133 bytes. A first byte of 4 marks the
  // uncompressed form, and the test for empty has to precede reading it.
  if (q.size() > 133 || q.empty() || q[0] != 4) Protocol();
  EVP_PKEY_free(pkey);
  // Cleared at once, since the checks below can throw and the destructor would otherwise free the
  // old key a second time.
  pkey = nullptr;
  Pkey k(CSsh2Ec::PublicKey(ktype->curve, q));
  // The first test catches bytes that give no key at all. PublicKeyIsValid builds its own key from
  // q and applies the stricter checks on order and coordinates.
  if (!k || !CSsh2Ec::PublicKeyIsValid(ktype->curve, q)) Protocol();
  pkey = k.release();
}

bool CSshEcdsaKey::IsEqual(const CSsh2Key* other) const {
  const CSshEcdsaKey* o = SameClass<CSshEcdsaKey>(other);
  // A key whose blob was refused has no pkey; that is raised as an error and not reported as
  // unequal.
  if (pkey == nullptr || o->pkey == nullptr) Crypto();
  return EVP_PKEY_eq(pkey, o->pkey) == 1;
}

void CSshEcdsaKey::VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) {
  CSshBlobReader r(sig, sigLen);
  if (r.Text() != ktype->name) Protocol();
  // The second string is itself a small blob with r and s as two mpints, unlike the fixed 40 bytes
  // of DSA.
  CSshBlobReader inner(r.String());
  r.End();
  Bn rn = NewBn(), sn = NewBn();
  inner.Mpint(rn.get());
  inner.Mpint(sn.get());
  inner.End();
  // release() hands both numbers to DerSig, whose signature object frees them.
  const std::vector<unsigned char> der = DerSig(false, rn.release(), sn.release());
  const std::vector<unsigned char> digest = Digest(ktype->hash(), {data, static_cast<size_t>(len)});
  const int v = VerifyDigest(pkey, ktype->hash(), der, digest);
  // A mismatch is raised through Protocol() here, whereas the other three key classes throw
  // kBadSignature.
  if (v == 0) Protocol();
  if (v != 1) Crypto();
}

void CSshEcdsaKey::AddPrivate(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  Bn x = NewBn(true);
  r.Mpint(x.get());
  // Room for the longest encoded point, 133 bytes. The blob contains just the private number, so
  // the point is read from the current key.
  unsigned char pub[140];
  size_t publen = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &publen) != 1) Crypto();
  ParamBld bld = NewBld();
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, ktype->curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, publen) != 1)
    Crypto();
  PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get());
  // pub and x must still be alive at this call, because the builder refers to them.
  Pkey full = FromData("EC", EVP_PKEY_KEYPAIR, bld.get());
  EVP_PKEY_free(pkey);
  pkey = full.release();
}

void CSshEcdsaKey::Sign(const unsigned char* data, int len, CReallocBuffer* out) {
  const std::vector<unsigned char> digest = Digest(ktype->hash(), {data, static_cast<size_t>(len)});
  const std::vector<unsigned char> der = SignDigest(pkey, ktype->hash(), digest, false);
  Bn r, s;
  SplitDer(der, r, s);
  CReallocBuffer inner;
  // The numbers are written as mpints and vary in length, so no padding is applied.
  CSshDataMnpl::AddMpint2(&inner, r.get());
  CSshDataMnpl::AddMpint2(&inner, s.get());
  WriteSignature(out, ktype->name, View(inner));
}

// ---- Ed25519

namespace {

// Length in bytes of the private seed and of the public key alike.
constexpr size_t kEd25519Len = 32;
constexpr size_t kEd25519SigLen = 64;

using ossl::MdCtx;

MdCtx NewMdCtx() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c) Crypto();
  return c;
}

}  // namespace

void CSshEd25519Key::InitFromBlob(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  if (r.Text() != ktype->name) Protocol();
  std::span<const unsigned char> q = r.String();
  r.End();
  if (q.size() != kEd25519Len) Protocol();
  EVP_PKEY_free(pkey);
  // The result can be null; it is stored before the test, so a throw leaves pkey null and not
  // pointing at the freed key.
  pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, q.data(), q.size());
  if (pkey == nullptr) Protocol();
}

bool CSshEd25519Key::IsEqual(const CSsh2Key* other) const {
  const CSshEd25519Key* o = SameClass<CSshEd25519Key>(other);
  if (pkey == nullptr || o->pkey == nullptr) Crypto();
  return EVP_PKEY_eq(pkey, o->pkey) == 1;
}

void CSshEd25519Key::VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) {
  CSshBlobReader r(sig, sigLen);
  if (r.Text() != ktype->name) Protocol();
  std::span<const unsigned char> s = r.String();
  r.End();
  if (s.size() != kEd25519SigLen) Protocol();
  MdCtx md = NewMdCtx();
  // No digest name is given: Ed25519 takes the whole message in one call and does its own hashing.
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) != 1) Crypto();
  const int v = EVP_DigestVerify(md.get(), s.data(), s.size(), data, static_cast<size_t>(len));
  if (v == 0) throw static_cast<int>(ssh_codes::kBadSignature);
  if (v != 1) Crypto();
}

void CSshEd25519Key::AddPrivate(const unsigned char* blob, int len) {
  CSshBlobReader r(blob, len);
  std::span<const unsigned char> both = r.String();
  r.End();
  // The string is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  if (both.size() != 2 * kEd25519Len) Protocol();
  // Just the first half is used to build the key; OpenSSL computes the public key from the seed.
  Pkey full(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, both.data(), kEd25519Len));
  if (!full) Crypto();
  // The seed must give the public key that was parsed.
  unsigned char pub[kEd25519Len];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(full.get(), pub, &n) != 1) Crypto();
  // The computed public key must equal the copy in the blob and, if a public key was parsed
  // before, that one too. Unlike the other classes, this one also works without an earlier
  // InitFromBlob.
  if (n != kEd25519Len || std::memcmp(pub, both.data() + kEd25519Len, kEd25519Len) != 0 ||
      (pkey != nullptr && EVP_PKEY_eq(pkey, full.get()) != 1))
    Protocol();
  EVP_PKEY_free(pkey);
  pkey = full.release();
}

void CSshEd25519Key::Sign(const unsigned char* data, int len, CReallocBuffer* out) {
  MdCtx md = NewMdCtx();
  unsigned char sig[kEd25519SigLen];
  // Holds the buffer size on entry and the number of bytes written afterwards, which must again be
  // 64.
  size_t n = sizeof sig;
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, data, static_cast<size_t>(len)) != 1 || n != sizeof sig)
    Crypto();
  WriteSignature(out, ktype->name, {sig, n});
}
