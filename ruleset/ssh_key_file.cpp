/*
 * Private key text is cut into a PEM block and sent by its label either to the openssh-key-v1
 * reader or to OpenSSL's PEM decoder. Both paths end in an OpenSSL key pair that one shared step
 * encodes as the rule set's record. The openssh path runs in a fixed order: outer structure,
 * decryption, check numbers, key fields, padding, then comparison with the clear public key. Host
 * keys skip OpenSSL's key objects: their base64 is decoded and only the blob's shape is checked.
 * The caller's record is assigned as the last step of a successful read, so a failure leaves it as
 * it was.
 */
#include "ruleset/ssh_key_file.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "foundation/bcrypt_pbkdf.h"
#include "foundation/codecs.h"
#include "foundation/ossl_ptr.h"
#include "foundation/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Span = std::span<const unsigned char>;

using ossl::Bn;
using ossl::Pkey;

// Bytes that are wiped when they go (decrypted key material).
struct SSecret : Bytes {
  using Bytes::Bytes;
  // The size at destruction decides what is wiped, and an empty vector is skipped so that no null
  // pointer reaches the call.
  ~SSecret() {
    if (!empty()) OPENSSL_cleanse(data(), size());
  }
};

using Result = CSshKeyFile::Result;

// This exact label selects the openssh-key-v1 reader; other labels go to OpenSSL's PEM code or are
// refused there.
constexpr std::string_view kOpensshLabel = "OPENSSH PRIVATE KEY";
constexpr char kOpensshMagic[] = "openssh-key-v1";  // followed by a zero byte
// The round count comes from the file and the derivation time grows with it, so without a cap a
// file could keep the importer busy for very long. 4096 itself is still accepted.
constexpr uint32_t kMaxKdfRounds = 4096;           // ssh-keygen writes 16 unless told

// The label and the base64 body of the first PEM block of a text.
bool PemBlock(std::string_view text, std::string& label, std::string& body) {
  // The block may start anywhere, so text in front of it is skipped.
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  // 11 is the length of "-----BEGIN ", and the 5 added further down is that of the closing dashes.
  const size_t labelAt = begin + 11;
  const size_t labelEnd = text.find("-----", labelAt);
  if (labelEnd == std::string_view::npos) return false;
  label = std::string(text.substr(labelAt, labelEnd - labelAt));
  // The end line must carry the same label as the begin line. When it is missing the function
  // fails with `label` already set, so callers use the outputs only on true.
  const std::string end = "-----END " + label + "-----";
  const size_t bodyAt = labelEnd + 5;
  const size_t endAt = text.find(end, bodyAt);
  if (endAt == std::string_view::npos) return false;
  // The body is everything between the two marker lines, line breaks included, and for older
  // encrypted PEM also the header lines.
  body = std::string(text.substr(bodyAt, endAt - bodyAt));
  return true;
}

// The buffer is sized from the decoder's own upper bound plus one byte, then cut to the count
// really decoded. A negative count is the decoder's failure.
bool Base64(const std::string& text, SSecret& out) {
  out.assign(static_cast<size_t>(CBase64::DecodeMaxLen(static_cast<int>(text.size()))) + 1, 0);
  const int n = CBase64::Decode(text.c_str(), out.data());
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

// ---- SSH encodings of the records

void PutMpint(CWireWriter& w, const BIGNUM* b) {
  // An SSH mpint is signed, so a positive number whose top bit is set needs a zero byte in front.
  // The number is written after a spare zero, which is then kept or skipped: 0x80 goes out as 00
  // 80 with length 2, 0x7F as 7F with length 1. Zero has no bytes of its own, so only the spare
  // one exists, it is skipped, and the string is empty.
  Bytes m(static_cast<size_t>(BN_num_bytes(b)) + 1, 0);
  BN_bn2bin(b, m.data() + 1);
  const size_t skip = (m.size() > 1 && (m[1] & 0x80) != 0) ? 0 : 1;
  w.Bytes32be(m.data() + skip, m.size() - skip);
  // The scratch copy may hold a private number, so it is wiped whichever key half is being
  // written.
  OPENSSL_cleanse(m.data(), m.size());
}

// With a null pointer passed in, OpenSSL allocates the number and the returned Bn takes ownership.
// A parameter the key lacks gives null, which ToRecord tests for.
Bn Param(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return nullptr;
  return Bn(b);
}

// The target is sized to the written bytes first, then filled; the writer keeps its own copy,
// which ToRecord wipes for the private half.
void ToBuffer(const CWireWriter& w, CReallocBuffer& out) {
  std::memcpy(out.GetBuffer(static_cast<int>(w.size())), w.data(), w.size());
}

// The SSH curve name of an OpenSSL group name, or null.
const char* SshCurve(const std::string& group) {
  // OpenSSL knows these curves by a short name and by a NIST name, and either may be reported, so
  // both are accepted.
  if (group == "prime256v1" || group == "P-256") return "nistp256";
  if (group == "secp384r1" || group == "P-384") return "nistp384";
  if (group == "secp521r1" || group == "P-521") return "nistp521";
  return nullptr;
}

// Whether the private half of `k` belongs to its public half: what it signs
// verifies under a key built from its public values alone.
bool PairHolds(EVP_PKEY* k) {
  // The text signed is fixed and its closing zero byte is included through sizeof, equally for
  // signing and verifying.
  static const unsigned char kText[] = "key pair check";
  OSSL_PARAM* pubParams = nullptr;
  ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  EVP_PKEY* pub = nullptr;
  // Exporting only the public values and importing them as a new key leaves the verifier without
  // any private part. Verifying with `k` itself would not show that its two halves agree.
  bool ok = from && EVP_PKEY_todata(k, EVP_PKEY_PUBLIC_KEY, &pubParams) == 1 && EVP_PKEY_fromdata_init(from.get()) == 1 &&
            EVP_PKEY_fromdata(from.get(), &pub, EVP_PKEY_PUBLIC_KEY, pubParams) == 1;
  // Freed here whether or not the import worked, as both calls accept the null left by an earlier
  // failure.
  OSSL_PARAM_free(pubParams);
  Pkey pubKey(pub);
  ossl::MdCtx sign(EVP_MD_CTX_new()), verify(EVP_MD_CTX_new());
  unsigned char sig[1024];
  size_t n = sizeof sig;
  // The size test comes before signing because the signature goes into a fixed 1024-byte buffer.
  // An RSA signature is as long as the modulus, so keys above 8192 bits fail here and ToRecord
  // reports them as malformed.
  ok = ok && sign && verify && EVP_PKEY_get_size(k) <= static_cast<int>(sizeof sig) &&
       EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, k) == 1 &&
       EVP_DigestSign(sign.get(), sig, &n, kText, sizeof kText) == 1 &&
       EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, pubKey.get()) == 1 &&
       EVP_DigestVerify(verify.get(), sig, n, kText, sizeof kText) == 1;
  // Failed OpenSSL calls leave entries in the thread's error queue, which later code could take
  // for its own errors.
  ERR_clear_error();
  return ok;
}

// The rule set's record of a key pair; kUnsupported for other key types.
Result ToRecord(EVP_PKEY* k, SSH_KEY_BLOB& out) {
  // Both halves are built in local writers and `out` is assigned at the very end, so an early
  // return does not leave a half-filled record.
  CWireWriter pub, priv;
  uint32_t type = SSH_KEY_BLOB::kNone;
  if (EVP_PKEY_is_a(k, "ED25519")) {
    unsigned char seed[32], key[32];
    size_t n = sizeof seed, m = sizeof key;
    if (EVP_PKEY_get_raw_private_key(k, seed, &n) != 1 || EVP_PKEY_get_raw_public_key(k, key, &m) != 1 || n != 32 ||
        m != 32)
      return Result::kMalformed;
    type = SSH_KEY_BLOB::kSsh2Ed25519;
    pub.String32be("ssh-ed25519");
    pub.Bytes32be(key, sizeof key);
    // The private half is a single 64-byte string, the 32-byte seed followed by the 32-byte public
    // key, which is also how openssh-key-v1 stores it.
    SSecret both(seed, seed + 32);
    both.insert(both.end(), key, key + 32);
    priv.Bytes32be(both.data(), both.size());
    OPENSSL_cleanse(seed, sizeof seed);
  } else {
    // The type is tested before the pair check so that an unknown algorithm is reported as
    // unsupported rather than as a failed signature.
    if (!EVP_PKEY_is_a(k, "RSA") && !EVP_PKEY_is_a(k, "DSA") && !EVP_PKEY_is_a(k, "EC")) return Result::kUnsupported;
    if (!PairHolds(k)) return Result::kMalformed;
    if (EVP_PKEY_is_a(k, "RSA")) {
      Bn n = Param(k, OSSL_PKEY_PARAM_RSA_N), e = Param(k, OSSL_PKEY_PARAM_RSA_E), d = Param(k, OSSL_PKEY_PARAM_RSA_D),
         p = Param(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = Param(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
         iqmp = Param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      if (!n || !e || !d || !p || !q || !iqmp) return Result::kMalformed;
      type = SSH_KEY_BLOB::kSsh2Rsa;
      pub.String32be("ssh-rsa");
      // In the public blob e comes before n, while the private section of an openssh file has n
      // first. The order matters because ReadOpenssh compares this blob byte by byte with the one
      // in the file.
      PutMpint(pub, e.get());
      PutMpint(pub, n.get());
      // The private blob holds d, p, q and iqmp in this order; ReadKey meets iqmp before p and q,
      // so the two lists must not be copied from one another.
      for (const Bn* b : {&d, &p, &q, &iqmp}) PutMpint(priv, b->get());
    } else if (EVP_PKEY_is_a(k, "DSA")) {
      Bn p = Param(k, OSSL_PKEY_PARAM_FFC_P), q = Param(k, OSSL_PKEY_PARAM_FFC_Q), g = Param(k, OSSL_PKEY_PARAM_FFC_G),
         y = Param(k, OSSL_PKEY_PARAM_PUB_KEY), x = Param(k, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!p || !q || !g || !y || !x) return Result::kMalformed;
      type = SSH_KEY_BLOB::kSsh2Dsa;
      pub.String32be("ssh-dss");
      for (const Bn* b : {&p, &q, &g, &y}) PutMpint(pub, b->get());
      PutMpint(priv, x.get());
    } else if (EVP_PKEY_is_a(k, "EC")) {
      char group[64] = {};
      size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
        return Result::kMalformed;
      const char* curve = SshCurve(group);
      if (curve == nullptr) return Result::kUnsupported;
      Bn x = Param(k, OSSL_PKEY_PARAM_EC_PUB_X), y = Param(k, OSSL_PKEY_PARAM_EC_PUB_Y),
         d = Param(k, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!x || !y || !d) return Result::kMalformed;
      // Coordinates have the fixed width of the field, rounded up to whole bytes: 521 bits give
      // (521 + 7) / 8 = 66, so the point takes 1 + 2 * 66 = 133 bytes.
      const int field = (EVP_PKEY_get_bits(k) + 7) / 8;
      Bytes point(1 + 2 * static_cast<size_t>(field));
      // The leading 4 marks an uncompressed point, with x and y following in full.
      point[0] = 4;
      // The padded conversion keeps leading zeros; a plain one would shorten a small coordinate
      // and shift y out of place.
      if (BN_bn2binpad(x.get(), point.data() + 1, field) != field ||
          BN_bn2binpad(y.get(), point.data() + 1 + field, field) != field)
        return Result::kMalformed;
      type = SSH_KEY_BLOB::kSsh2Ecdsa;
      pub.String32be(std::string("ecdsa-sha2-") + curve);
      pub.String32be(curve);
      pub.Bytes32be(point.data(), point.size());
      PutMpint(priv, d.get());
    } else {
      return Result::kUnsupported;
    }
  }
  SSH_KEY_BLOB r;
  r.type = type;
  ToBuffer(pub, r.public_blob);
  ToBuffer(priv, r.private_blob);
  // Wiped once the private bytes are in the record, as the writer's buffer is not an SSecret.
  OPENSSL_cleanse(priv.buffer().data(), priv.size());
  out = std::move(r);
  return Result::kOk;
}

// ---- openssh-key-v1

struct SFileCipher {
  // `name` is compared with the cipher name in the file. A null `cipher` function stands for no
  // encryption.
  const char* name;
  const EVP_CIPHER* (*cipher)();
  // `key_len` and `iv_len` add up to the bytes drawn from the passphrase. `block` is the unit the
  // sealed section must fill and the bound of its padding, so it is set even for "none". `tag_len`
  // is nonzero only for the GCM ciphers.
  size_t key_len, iv_len, block, tag_len;
};

const SFileCipher kFileCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

// The spans point into the decoded file rather than owning bytes, so the buffer given to
// ParseOuter must outlive this struct.
struct SOpensshFile {
  // Stays null when the file names a cipher that is not in the table; ReadOpenssh tests this
  // before using it.
  const SFileCipher* cipher = nullptr;
  std::string cipher_name, kdf;
  Span salt;
  uint32_t rounds = 0;
  Span public_blob, sealed, tag;
};

// The outer structure; false when it is not one.
bool ParseOuter(Span data, SOpensshFile& f) {
  CWireReader r(data);
  std::span<const unsigned char> magic, kdfOptions;
  uint32_t keys = 0;
  // sizeof counts the closing zero of the magic, so 15 bytes are read and compared. Files with a
  // key count other than one are refused.
  if (!r.Bytes(sizeof kOpensshMagic, magic) || std::memcmp(magic.data(), kOpensshMagic, sizeof kOpensshMagic) != 0 ||
      !r.String32be(f.cipher_name, 64) || !r.String32be(f.kdf, 64) || !r.Bytes32be(kdfOptions) || !r.U32be(keys) ||
      keys != 1 || !r.Bytes32be(f.public_blob) || !r.Bytes32be(f.sealed))
    return false;
  for (const SFileCipher& c : kFileCiphers)
    if (f.cipher_name == c.name) f.cipher = &c;
  // The GCM tag follows the sealed string without a length of its own, so it can be read only once
  // the cipher is known.
  if (f.cipher != nullptr && f.cipher->tag_len != 0 && !r.Bytes(f.cipher->tag_len, f.tag)) return false;
  // Bytes left over at the end make the file malformed.
  if (!r.empty()) return false;
  if (f.kdf == "bcrypt") {
    // The bcrypt options are a nested structure, salt then rounds, and must be used up exactly as
    // well.
    CWireReader o(kdfOptions);
    if (!o.Bytes32be(f.salt) || !o.U32be(f.rounds) || !o.empty()) return false;
  } else if (f.kdf != "none" || !kdfOptions.empty()) {
    return true;  // an unknown derivation: unsupported, not malformed
  }
  return true;
}

// Needs a file whose cipher is known and encrypts. False means the derivation or OpenSSL failed;
// with CTR and CBC a wrong passphrase usually still returns true and shows only in the check
// numbers that ReadOpenssh compares.
bool Decrypt(const SOpensshFile& f, std::string_view pass, SSecret& out) {
  const SFileCipher& c = *f.cipher;
  // One derivation yields key and IV together, the key first: aes256-ctr takes 32 + 16 = 48 bytes,
  // with the IV starting at offset 32.
  SSecret keyIv(c.key_len + c.iv_len);
  if (!BcryptPbkdf(pass.data(), pass.size(), f.salt.data(), f.salt.size(), keyIv.data(), keyIv.size(), f.rounds))
    return false;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  out.assign(f.sealed.size() + c.block, 0);
  int n = 0, m = 0;
  // The order of calls matters. The cipher is chosen first, then GCM's IV length is set, and only
  // then are key and IV loaded. Padding is switched off because the format uses 1, 2, 3... instead
  // of OpenSSL's own scheme, and ReadOpenssh checks it. The tag must be in place before the final
  // call, which is where GCM verifies it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), c.cipher(), nullptr, nullptr, nullptr) == 1 &&
            (c.tag_len == 0 ||
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c.iv_len), nullptr) == 1) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keyIv.data(), keyIv.data() + c.key_len) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            (c.tag_len == 0 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(c.tag_len),
                                                   const_cast<unsigned char*>(f.tag.data())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, f.sealed.data(), static_cast<int>(f.sealed.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) == 1;
  out.resize(static_cast<size_t>(n + m));
  ERR_clear_error();
  return ok;
}

// An mpint as a number: negative values are malformed.
Bn ReadMpint(CWireReader& r) {
  // The top bit of the first byte is the sign. An empty string is the number zero and gives a
  // valid Bn rather than null.
  Span m;
  if (!r.Bytes32be(m, 16384) || (!m.empty() && (m[0] & 0x80) != 0)) return nullptr;
  return Bn(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
}

// The finished key holds its own copy of the values, so the builder and its numbers are needed
// only until this returns. A null result means that OpenSSL refused them.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1)
    k = nullptr;
  ERR_clear_error();
  return Pkey(k);
}

// A null number fails here, which lets callers pass on the results of ReadMpint without testing
// each one.
bool PushAll(OSSL_PARAM_BLD* bld, std::initializer_list<std::pair<const char*, const BIGNUM*>> values) {
  for (const auto& [name, v] : values)
    if (v == nullptr || OSSL_PARAM_BLD_push_BN(bld, name, v) != 1) return false;
  return true;
}

// One key of the decrypted section as an OpenSSL key pair.
Result ReadKey(CWireReader& r, Pkey& out) {
  std::string type;
  if (!r.String32be(type, 64)) return Result::kMalformed;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return Result::kMalformed;
  const char* kind = nullptr;
  // The builder keeps pointers to the numbers until the key is made.
  std::vector<Bn> keep;
  if (type == "ssh-ed25519") {
    Span pub, both;
    // The public key is stored twice, alone and as the second half of the 64-byte private string,
    // and both copies must agree.
    if (!r.Bytes32be(pub) || !r.Bytes32be(both) || pub.size() != 32 || both.size() != 64 ||
        std::memcmp(both.data() + 32, pub.data(), 32) != 0)
      return Result::kMalformed;
    out.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, both.data(), 32));
    unsigned char derived[32];
    size_t n = sizeof derived;
    // OpenSSL derives the public key from the seed alone, so this comparison proves the pair;
    // ToRecord makes no signature test for Ed25519.
    if (!out || EVP_PKEY_get_raw_public_key(out.get(), derived, &n) != 1 || std::memcmp(derived, pub.data(), 32) != 0)
      return Result::kMalformed;
    // Returns directly, since a raw key needs no parameter builder.
    return Result::kOk;
  }
  if (type == "ssh-rsa") {
    // The declarations follow the order of the fields in the file and each one advances the
    // reader, so they must not be rearranged.
    Bn n = ReadMpint(r), e = ReadMpint(r), d = ReadMpint(r), iqmp = ReadMpint(r), p = ReadMpint(r), q = ReadMpint(r);
    if (!n || !e || !d || !iqmp || !p || !q) return Result::kMalformed;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bc(BN_CTX_new(), BN_CTX_free);
    // The file lacks the two CRT exponents, so they are computed as d mod (p-1) and d mod (q-1).
    // For p = 5, q = 11, d = 27 they are 27 mod 4 = 3 and 27 mod 10 = 7. A factor of 1 would make
    // the modulus zero and is refused first.
    Bn dp(BN_new()), dq(BN_new()), pm1(BN_dup(p.get())), qm1(BN_dup(q.get()));
    if (!bc || !dp || !dq || !pm1 || !qm1 || BN_sub_word(pm1.get(), 1) != 1 || BN_sub_word(qm1.get(), 1) != 1 ||
        BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) || BN_mod(dp.get(), d.get(), pm1.get(), bc.get()) != 1 ||
        BN_mod(dq.get(), d.get(), qm1.get(), bc.get()) != 1)
      return Result::kMalformed;
    if (!PushAll(bld.get(), {{OSSL_PKEY_PARAM_RSA_N, n.get()},
                             {OSSL_PKEY_PARAM_RSA_E, e.get()},
                             {OSSL_PKEY_PARAM_RSA_D, d.get()},
                             {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                             {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                             {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                             {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                             {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()}}))
      return Result::kMalformed;
    // Moving a Bn passes on ownership but leaves the number where it is, so the builder's pointers
    // stay valid after these locals go out of scope.
    for (Bn* b : {&n, &e, &d, &iqmp, &p, &q, &dp, &dq}) keep.push_back(std::move(*b));
    kind = "RSA";
  } else if (type == "ssh-dss") {
    Bn p = ReadMpint(r), q = ReadMpint(r), g = ReadMpint(r), y = ReadMpint(r), x = ReadMpint(r);
    // No null test is needed before this, as PushAll refuses a number that could not be read.
    if (!PushAll(bld.get(), {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                             {OSSL_PKEY_PARAM_FFC_Q, q.get()},
                             {OSSL_PKEY_PARAM_FFC_G, g.get()},
                             {OSSL_PKEY_PARAM_PUB_KEY, y.get()},
                             {OSSL_PKEY_PARAM_PRIV_KEY, x.get()}}))
      return Result::kMalformed;
    for (Bn* b : {&p, &q, &g, &y, &x}) keep.push_back(std::move(*b));
    kind = "DSA";
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    std::string curve;
    Span q;
    if (!r.String32be(curve, 64) || !r.Bytes32be(q, 256)) return Result::kMalformed;
    Bn d = ReadMpint(r);
    // An unknown curve is unsupported, but a known one that disagrees with the key type, such as
    // nistp384 under ecdsa-sha2-nistp256, is malformed.
    const char* group = curve == "nistp256" ? "P-256" : curve == "nistp384" ? "P-384" : curve == "nistp521" ? "P-521" : nullptr;
    if (group == nullptr) return Result::kUnsupported;
    if (type != "ecdsa-sha2-" + curve || !d ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) != 1 ||
        !PushAll(bld.get(), {{OSSL_PKEY_PARAM_PRIV_KEY, d.get()}}))
      return Result::kMalformed;
    keep.push_back(std::move(d));
    kind = "EC";
  } else {
    return Result::kUnsupported;
  }
  out = FromParams(kind, bld.get());
  return out ? Result::kOk : Result::kMalformed;
}

// `data` and `clear` are declared before what points into them: `f` holds spans into the first,
// the reader works on the second.
Result ReadOpenssh(const std::string& body, std::string_view pass, SSH_KEY_BLOB& key) {
  SSecret data;
  SOpensshFile f;
  if (!Base64(body, data) || !ParseOuter(data, f)) return Result::kMalformed;
  if (f.cipher == nullptr || (f.kdf != "bcrypt" && f.kdf != "none")) return Result::kUnsupported;
  const bool encrypted = f.cipher->cipher != nullptr;
  // Cipher and derivation go together: encryption without bcrypt, or bcrypt without encryption,
  // contradicts itself.
  if (encrypted != (f.kdf == "bcrypt")) return Result::kMalformed;
  if (f.sealed.size() % f.cipher->block != 0) return Result::kMalformed;
  SSecret clear;
  if (encrypted) {
    // Asked for before any derivation, so a caller can try with an empty passphrase and prompt
    // only on this result.
    if (pass.empty()) return Result::kNeedsPassphrase;
    if (f.rounds > kMaxKdfRounds) return Result::kUnsupported;
    // A GCM tag that does not hold means a wrong passphrase as much as a damaged file.
    if (!Decrypt(f, pass, clear)) return f.cipher->tag_len != 0 ? Result::kWrongPassphrase : Result::kMalformed;
  } else {
    clear.assign(f.sealed.begin(), f.sealed.end());
  }
  CWireReader r(clear);
  uint32_t check1 = 0, check2 = 0;
  if (!r.U32be(check1) || !r.U32be(check2)) return Result::kMalformed;
  // The section starts with the same number twice. A wrong key turns them into unrelated values,
  // so a mismatch points to the passphrase; in an unencrypted file it can only be damage.
  if (check1 != check2) return encrypted ? Result::kWrongPassphrase : Result::kMalformed;
  Pkey k;
  const Result kr = ReadKey(r, k);
  if (kr != Result::kOk) return kr;
  std::string comment;
  if (!r.String32be(comment)) return Result::kMalformed;
  // Padding: 1, 2, 3... up to the block size.
  for (size_t i = 1; !r.empty(); ++i) {
    // Padding is shorter than one block: for a block of 16 the bytes 1 to 15 pass and a sixteenth
    // is refused, for the 8 of "none" at most 7 pass.
    uint8_t b = 0;
    if (!r.U8(b) || b != i || i >= f.cipher->block) return Result::kMalformed;
  }
  SSH_KEY_BLOB record;
  const Result rr = ToRecord(k.get(), record);
  if (rr != Result::kOk) return rr;
  // The clear public key in front must be the one of the private key.
  if (static_cast<size_t>(record.public_blob.len) != f.public_blob.size() ||
      std::memcmp(record.public_blob.data, f.public_blob.data(), f.public_blob.size()) != 0)
    return Result::kMalformed;
  key = std::move(record);
  return Result::kOk;
}

// ---- PEM through OpenSSL

int PassphraseCallback(char* buf, int size, int, void* u) {
  // OpenSSL hands back the pointer that ReadPem supplied. The passphrase is copied without a
  // closing zero, since the returned length counts. One too long for the buffer gives -1 instead
  // of being cut, and the load then fails.
  const std::string_view* pass = static_cast<const std::string_view*>(u);
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

bool PemEncrypted(std::string_view text, const std::string& label) {
  // Encrypted PKCS #8 shows it in the label, while the older forms keep their plain label and say
  // so in a header line.
  return label == "ENCRYPTED PRIVATE KEY" || text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

Result ReadPem(std::string_view text, const std::string& label, std::string_view pass, SSH_KEY_BLOB& key) {
  // The label is tested before OpenSSL sees the text, so that a PEM public key gets its own
  // result.
  if (label.find("PRIVATE KEY") == std::string::npos)
    return label.find("PUBLIC KEY") != std::string::npos ? Result::kPublicKey : Result::kMalformed;
  const bool encrypted = PemEncrypted(text, label);
  if (encrypted && pass.empty()) return Result::kNeedsPassphrase;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return Result::kMalformed;
  // The callback takes a plain void pointer, so it is given the address of this local view, which
  // lives through the call.
  std::string_view p = pass;
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &p));
  ERR_clear_error();
  // Why the decoder failed is not examined, so damage in an encrypted file is also reported as a
  // wrong passphrase.
  if (!k) return encrypted ? Result::kWrongPassphrase : Result::kMalformed;
  return ToRecord(k.get(), key);
}

bool LooksLikePublicLine(std::string_view text) {
  // Consulted only when no whole PEM block was found. A private key file cut off before its end
  // line still has its BEGIN marker and so is not taken for a public key.
  for (const char* prefix : {"ssh-", "ecdsa-sha2-"})
    if (text.find(prefix) != std::string_view::npos && text.find("-----BEGIN") == std::string_view::npos) return true;
  return false;
}

// ---- host keys

// The record kind of an SSH public key type name, or kNone.
uint32_t KindOfName(const std::string& name) {
  if (name == "ssh-rsa") return SSH_KEY_BLOB::kSsh2Rsa;
  if (name == "ssh-dss") return SSH_KEY_BLOB::kSsh2Dsa;
  if (name == "ssh-ed25519") return SSH_KEY_BLOB::kSsh2Ed25519;
  // The three curves share one kind; the curve itself stays in the blob's type name.
  if (name == "ecdsa-sha2-nistp256" || name == "ecdsa-sha2-nistp384" || name == "ecdsa-sha2-nistp521")
    return SSH_KEY_BLOB::kSsh2Ecdsa;
  return SSH_KEY_BLOB::kNone;
}

// The shape of a public key blob of `kind`, read to its end.
bool BlobShapeHolds(uint32_t kind, const std::string& name, Span blob) {
  CWireReader r(blob);
  std::string first;
  // The type name inside the blob must repeat the word in front of the base64.
  if (!r.String32be(first, 64) || first != name) return false;
  Span f;
  // RSA has two numbers, e and n, and DSA four, p, q, g and y. Empty and negative ones are
  // refused.
  const int mpints = kind == SSH_KEY_BLOB::kSsh2Rsa ? 2 : kind == SSH_KEY_BLOB::kSsh2Dsa ? 4 : 0;
  for (int i = 0; i < mpints; ++i)
    if (!r.Bytes32be(f) || f.empty() || (f[0] & 0x80) != 0) return false;
  if (kind == SSH_KEY_BLOB::kSsh2Ed25519 && (!r.Bytes32be(f) || f.size() != 32)) return false;
  if (kind == SSH_KEY_BLOB::kSsh2Ecdsa) {
    std::string curve;
    // The curve is named once more inside the blob and must match the type, and the point must be
    // in the uncompressed form.
    if (!r.String32be(curve, 64) || name != "ecdsa-sha2-" + curve || !r.Bytes32be(f) || f.empty() || f[0] != 4)
      return false;
  }
  return r.ok() && r.empty();
}

// Line breaks separate words like blanks do, so a text of several lines becomes one flat list.
// Empty text gives an empty list.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t b = text.find_first_not_of(" \t\r\n", at);
    if (b == std::string_view::npos) break;
    size_t e = text.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = text.size();
    out.emplace_back(text.substr(b, e - b));
    at = e;
  }
  return out;
}

}  // namespace

bool CSshKeyFile::IsEncrypted(std::string_view text) {
  std::string label, body;
  if (!PemBlock(text, label, body)) return false;
  // Older PEM needs only label and headers, while for openssh the cipher name sits inside the
  // base64 and the body must be decoded.
  if (label != kOpensshLabel) return PemEncrypted(text, label);
  SSecret data;
  SOpensshFile f;
  // Tests the name and not the table entry, so a cipher this reader cannot decrypt still counts as
  // encrypted. Damaged files give false.
  return Base64(body, data) && ParseOuter(data, f) && f.cipher_name != "none";
}

CSshKeyFile::Result CSshKeyFile::ReadPrivate(std::string_view text, std::string_view passphrase, SSH_KEY_BLOB& key) {
  std::string label, body;
  // Without a PEM block the text is searched for public key names, to give a more telling result.
  if (!PemBlock(text, label, body)) return LooksLikePublicLine(text) ? kPublicKey : kMalformed;
  if (label == kOpensshLabel) return ReadOpenssh(body, passphrase, key);
  return ReadPem(text, label, passphrase, key);
}

bool CSshKeyFile::ReadHostKey(std::string_view text, SSH_KEY_BLOB& key) {
  const std::vector<std::string> words = Words(text);
  if (words.size() == 1 && words[0].rfind("SHA256:", 0) == 0) {
    // 43 symbols without padding: 32 bytes.
    const std::string b64 = words[0].substr(7);
    SSecret digest;
    // 43 symbols carry 258 bits, which is 32 bytes and two spare bits; the length is checked
    // before and after decoding.
    if (b64.size() != 43 || !Base64(b64, digest) || digest.size() != 32) return false;
    SSH_KEY_BLOB r;
    r.type = SSH_KEY_BLOB::kSha256Fingerprint;
    std::memcpy(r.public_blob.GetBuffer(32), digest.data(), 32);
    key = std::move(r);
    return true;
  }
  // "type base64 [comment]", also behind the host names of a known_hosts line.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const uint32_t kind = KindOfName(words[i]);
    if (kind == SSH_KEY_BLOB::kNone) continue;
    SSecret blob;
    // The first known type name decides: if its blob is bad the search ends instead of trying
    // later words.
    if (!Base64(words[i + 1], blob) || !BlobShapeHolds(kind, words[i], blob)) return false;
    SSH_KEY_BLOB r;
    r.type = kind;
    std::memcpy(r.public_blob.GetBuffer(static_cast<int>(blob.size())), blob.data(), blob.size());
    key = std::move(r);
    return true;
  }
  return false;
}

const char* CSshKeyFile::Describe(Result r) {
  switch (r) {
    case kOk:
      return "";
    case kNeedsPassphrase:
      return "the key is protected by a passphrase";
    case kWrongPassphrase:
      return "wrong passphrase";
    case kMalformed:
      return "not a private key file, or a damaged one";
    case kUnsupported:
      return "unsupported key type or protection";
    case kPublicKey:
      return "a public key, not a private key";
  }
  // Reached only by a value outside the enum.
  return "";
}
