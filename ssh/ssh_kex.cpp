/*
 * Supplies the cryptographic steps of an SSH2 key exchange, driven by a table that gives each
 * method name its kind, group or curve, and hash function. The row found for a name fixes the hash
 * that makes both the exchange hash and the derived keys. The helpers below make a Diffie-Hellman
 * key pair, check public values and compute the X25519 secret. A peer value has to pass its check
 * before a secret made from it is used, and the exchange hash must exist before keys are derived
 * from it. OpenSSL objects returned as raw pointers belong to the caller.
 */
#include "ssh/ssh_kex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "ssh/ssh_cipher.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_ossl.h"

using namespace ssh_ossl;

// Four rows of 64 hexadecimal digits, 4 bits each, make 1024 bits. Both sides must use the
// identical prime: one changed digit gives a different shared secret and the exchange fails.
const char* const CSsh2Dh::group1_modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// Eight rows of 64 digits: 8 * 256 = 2048 bits.
const char* const CSsh2Dh::group14_modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
// Sixteen rows of 64 digits: 4096 bits.
const char* const CSsh2Dh::group16_modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";
// Thirty-two rows of 64 digits: 8192 bits, so operations on this group cost the most of the four.
const char* const CSsh2Dh::group18_modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C93402849236C3FAB4D27C7026"
    "C1D4DCB2602646DEC9751E763DBA37BDF8FF9406AD9E530EE5DB382F413001AE"
    "B06A53ED9027D831179727B0865A8918DA3EDBEBCF9B14ED44CE6CBACED4BB1B"
    "DB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92EC"
    "F032EA15D1721D03F482D7CE6E74FEF6D55E702F46980C82B5A84031900B1C9E"
    "59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154AA"
    "CC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76"
    "F550AA3D8A1FBFF0EB19CCB1A313D55CDA56C9EC2EF29632387FE8D76E3C0468"
    "043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E4"
    "38777CB6A932DF8CD8BEC4D073B931BA3BC832B68D9DD300741FA7BF8AFC47ED"
    "2576F6936BA424663AAB639C5AE4F5683423B4742BF1C978238F16CBE39D652D"
    "E3FDB8BEFC848AD922222E04A4037C0713EB57A81A23F0C73473FC646CEA306B"
    "4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A062B3CF5B3A278A6"
    "6D2A13F83F44F82DDF310EE074AB6A364597E899A0255DC164F31CC50846851D"
    "F9AB48195DED7EA1B1D510BD7EE74D73FAF36BC31ECFA268359046F4EB879F92"
    "4009438B481C6CD7889A002ED5EE382BC9190DA6FC026E479558E4475677E9AA"
    "9E3050E2765694DFC81F56E880B96E7160C980DD98EDD3DFFFFFFFFFFFFFFFFF";
// The generator shared by the fixed groups, written in hexadecimal like the primes.
const char* const CSsh2Dh::groupx_gen = "2";

// Row order matters because it is the order of preference. The array size is fixed by
// kSsh2KexCount: with too few rows the rest would be zeroed, and FindSsh2Kex would pass a null
// name to strcmp. Two rows can differ in the hash alone, as the group14 pair does, and the two
// curve25519 rows differ just in name.
const SSsh2Kex ssh2_kex[kSsh2KexCount] = {
    {"ecdh-sha2-nistp256", SSsh2Kex::kEcdh, 0, nullptr, nullptr, "P-256", EVP_sha256},
    {"ecdh-sha2-nistp384", SSsh2Kex::kEcdh, 0, nullptr, nullptr, "P-384", EVP_sha384},
    {"ecdh-sha2-nistp521", SSsh2Kex::kEcdh, 0, nullptr, nullptr, "P-521", EVP_sha512},
    {"diffie-hellman-group-exchange-sha256", SSsh2Kex::kGroupExchange, 0, nullptr, nullptr, nullptr, EVP_sha256},
    {"diffie-hellman-group-exchange-sha1", SSsh2Kex::kGroupExchange, 0, nullptr, nullptr, nullptr, EVP_sha1},
    {"diffie-hellman-group16-sha512", SSsh2Kex::kFixedGroup, 16, CSsh2Dh::group16_modulus, CSsh2Dh::groupx_gen,
     nullptr, EVP_sha512},
    {"diffie-hellman-group18-sha512", SSsh2Kex::kFixedGroup, 18, CSsh2Dh::group18_modulus, CSsh2Dh::groupx_gen,
     nullptr, EVP_sha512},
    {"diffie-hellman-group14-sha256", SSsh2Kex::kFixedGroup, 14, CSsh2Dh::group14_modulus, CSsh2Dh::groupx_gen,
     nullptr, EVP_sha256},
    {"diffie-hellman-group14-sha1", SSsh2Kex::kFixedGroup, 14, CSsh2Dh::group14_modulus, CSsh2Dh::groupx_gen,
     nullptr, EVP_sha1},
    {"diffie-hellman-group1-sha1", SSsh2Kex::kFixedGroup, 1, CSsh2Dh::group1_modulus, CSsh2Dh::groupx_gen, nullptr,
     EVP_sha1},
    {"curve25519-sha256", SSsh2Kex::kCurve25519, 0, nullptr, nullptr, "X25519", EVP_sha256},
    {"curve25519-sha256@libssh.org", SSsh2Kex::kCurve25519, 0, nullptr, nullptr, "X25519", EVP_sha256},
};

// The match is exact and case-sensitive. The result points into the static table, so it is not
// freed; an unknown name gives null, which the caller has to check.
const SSsh2Kex* FindSsh2Kex(const char* name) {
  for (const SSsh2Kex& k : ssh2_kex)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// Runs before the vector's own destructor releases the memory, so the bytes are still there to be
// wiped. It covers size() bytes; the plain memset of a dying object could be dropped by the
// optimizer, which OPENSSL_cleanse prevents.
CSecretBytes::~CSecretBytes() {
  if (!empty()) OPENSSL_cleanse(data(), size());
}

namespace {

// The hash input of an exchange, wiped afterwards (it carries K).
class CHashInput {
 public:
  // The buffer pointer is still null when nothing was added, and there is nothing to wipe then.
  ~CHashInput() {
    if (buf_.data != nullptr) OPENSSL_cleanse(buf_.data, static_cast<size_t>(buf_.len));
  }
  void String(std::span<const unsigned char> s) {
    CSshDataMnpl::AddString(&buf_, s.data(), static_cast<int>(s.size()));
  }
  void String(const std::string& s) { CSshDataMnpl::AddString(&buf_, s.data(), static_cast<int>(s.size())); }
  void Uint32(uint32_t v) { CSshDataMnpl::AddUint32(&buf_, v); }
  // What every exchange hash starts with: both identifications, both KEXINITs, the host key.
  void Head(const std::string& vc, const std::string& vs, std::span<const unsigned char> ic,
            std::span<const unsigned char> is, std::span<const unsigned char> ks) {
    // The order is part of the protocol: client before server in both pairs, then the host key.
    // Both sides hash the same fields in the same order, so swapping two of them makes the
    // server's signature over the hash fail.
    String(vc);
    String(vs);
    String(ic);
    String(is);
    String(ks);
  }
  void Mpint(const BIGNUM* b) { CSshDataMnpl::AddMpint2(&buf_, b); }
  // Appends the bytes as they are, without a length. Key derivation needs this form, while the
  // exchange hash uses String for its byte fields.
  void Bytes(std::span<const unsigned char> s) { CSshDataMnpl::AddBytes(&buf_, s.data(), static_cast<int>(s.size())); }
  std::span<const unsigned char> View() const { return {buf_.data, static_cast<size_t>(buf_.len)}; }

 private:
  CReallocBuffer buf_;
};

}  // namespace

void SSsh2Kex::DhHash(const std::string& vc, const std::string& vs, std::span<const unsigned char> ic,
                      std::span<const unsigned char> is, std::span<const unsigned char> ks, int n, const bignum_st* p,
                      const bignum_st* g, const bignum_st* e, const bignum_st* f, const bignum_st* k,
                      std::vector<unsigned char>& out) const {
  CHashInput in;
  in.Head(vc, vs, ic, is, ks);
  // Fixed groups pass -1, since both sides already know p and g. In a group exchange the server
  // chose them, so they are hashed too and a swapped group changes H.
  if (n >= 0) {
    // Minimum, preferred and maximum group size, in the order of the request. The 1024 and 8192
    // here must equal the values sent in that request, or the two sides compute different hashes.
    in.Uint32(1024);
    in.Uint32(static_cast<uint32_t>(n));
    in.Uint32(8192);
    in.Mpint(p);
    in.Mpint(g);
  }
  // The client's public value comes first, then the server's, then the shared secret.
  in.Mpint(e);
  in.Mpint(f);
  in.Mpint(k);
  out = Digest(hash(), in.View());
}

void SSsh2Kex::EcdhHash(const std::string& vc, const std::string& vs, std::span<const unsigned char> ic,
                        std::span<const unsigned char> is, std::span<const unsigned char> ks,
                        std::span<const unsigned char> qc, std::span<const unsigned char> qs, const bignum_st* k,
                        std::vector<unsigned char>& out) const {
  CHashInput in;
  in.Head(vc, vs, ic, is, ks);
  // Public values go in as byte strings, exactly as they were exchanged, whereas the secret is an
  // mpint. That serves X25519 too, whose secret was turned into a number by X25519Secret.
  in.String(qc);
  in.String(qs);
  in.Mpint(k);
  out = Digest(hash(), in.View());
}

void SSsh2Kex::DeriveKey(std::span<const unsigned char> h, const bignum_st* k, std::span<const unsigned char> sessionId,
                         char letter, int need, CSecretBytes& out) const {
  // K followed by H starts the input of each digest round, so it is built once and copied into
  // them.
  CHashInput head;
  head.Mpint(k);
  head.Bytes(h);
  // The first block is hash(K || H || letter || session id). The letter is what makes the six keys
  // differ although they share all other input.
  CHashInput first;
  first.Bytes(head.View());
  const unsigned char l = static_cast<unsigned char>(letter);
  first.Bytes({&l, 1});
  first.Bytes(sessionId);
  CSecretBytes d;
  {
    std::vector<unsigned char> v = Digest(hash(), first.View());
    d.assign(v.begin(), v.end());
    OPENSSL_cleanse(v.data(), v.size());
  }
  out.clear();
  out.insert(out.end(), d.begin(), d.end());
  // Each further block hashes K, H and all output so far, then is appended. With SHA-1 and need =
  // 48 the size grows 20, 40, 60 and the loop stops, so out can be longer than need; with SHA-256
  // and need = 32 the loop does not run.
  while (out.size() < static_cast<size_t>(need)) {
    CHashInput more;
    more.Bytes(head.View());
    more.Bytes(out);
    std::vector<unsigned char> v = Digest(hash(), more.View());
    out.insert(out.end(), v.begin(), v.end());
    OPENSSL_cleanse(v.data(), v.size());
  }
}

void SSsh2Kex::DeriveKeys(std::span<const unsigned char> h, const bignum_st* k, std::span<const unsigned char> sessionId,
                          int need, CSsh2CipherCtx* outCipher, CSsh2CipherCtx* inCipher, CSsh2MacCtx* outMac,
                          CSsh2MacCtx* inMac) const {
  // Index 0 to 5 stands for letter 'A' to 'F'. The keys are wiped when this array goes out of
  // scope, so the contexts must take what they need during Init.
  CSecretBytes key[6];
  for (int i = 0; i < 6; ++i) DeriveKey(h, k, sessionId, static_cast<char>('A' + i), need, key[i]);
  // Letters A and B are the initial vectors, C and D the cipher keys, E and F the MAC keys, with
  // client to server first in each pair. Init takes the key before the vector, hence index 2
  // before 0. Swapping directions would leave the two ends unable to decrypt each other.
  outCipher->Init(key[2].data(), key[0].data());
  inCipher->Init(key[3].data(), key[1].data());
  // A direction without a separate MAC passes null; its key is derived all the same and then
  // dropped.
  if (outMac != nullptr) outMac->Init(key[4].data());
  if (inMac != nullptr) inMac->Init(key[5].data());
}

// ---- Diffie-Hellman

evp_pkey_st* CSsh2Dh::DhGenKey(const bignum_st* p, const bignum_st* g, int bits) {
  // The private exponent gets at least 2 * 256 = 512 bits, but stays shorter than p. With a
  // 2048-bit p and bits = 128 it is 512 bits; with a 1024-bit p and bits = 512 it is min(1023,
  // 1024) = 1023.
  bits = std::max(bits, 256);
  const int privLen = std::min(BN_num_bits(p) - 1, 2 * bits);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) != 1)
    Crypto();
  // Holds just p and g. Key generation below takes its group from this parameter object.
  Pkey params = FromData("DH", EVP_PKEY_KEY_PARAMETERS, bld.get());
  PkeyCtx ctx = NewCtx(params.get());
  // OSSL_PARAM_construct_int wants a pointer to a non-const int and stores that pointer, so len
  // has to live until the parameters are set.
  int len = privLen;
  OSSL_PARAM set[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &len), OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), set) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1)
    Crypto();
  // Takes ownership at once, so that a throw in the checks below frees the key.
  Pkey owned(key);
  Bn pub = GetBn(key, OSSL_PKEY_PARAM_PUB_KEY);
  if (!DhPubIsValid(p, pub.get())) Crypto();
  return owned.release();
}

bool CSsh2Dh::DhPubIsValid(const bignum_st* p, const bignum_st* y) {
  // Rejects 0, 1 and negative values. A public value of 1 would make the shared secret 1 whatever
  // our exponent is.
  if (BN_is_negative(y) || BN_cmp(y, BN_value_one()) <= 0) return false;
  Bn pm1 = NewBn();
  if (BN_sub(pm1.get(), p, BN_value_one()) != 1) Crypto();
  // Rejects p - 1 and above; p - 1 has order 2, so the secret could be just 1 or p - 1.
  if (BN_cmp(y, pm1.get()) >= 0) return false;
  int set = 0;
  // Counts set bits and stops at the second. For example 8 (binary 1000) has one and fails, while
  // 12 (1100) has two and passes; with generator 2, a single bit means an exponent so small that
  // no reduction took place.
  for (int i = 0, n = BN_num_bits(y); i < n && set < 2; ++i) set += BN_is_bit_set(y, i);
  return set >= 2;
}

// ---- elliptic curves

evp_pkey_st* CSsh2Ec::PublicKey(const char* curve, std::span<const unsigned char> q) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) != 1)
    Crypto();
  // The parameter array holds its own copy of what was pushed, so it does not depend on the
  // builder's inputs.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx = NewCtx(nullptr, "EC");
  EVP_PKEY* out = nullptr;
  if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1) Crypto();
  // A failure at this step is put down to the input bytes and reported as null. Callers can then
  // treat it as a bad key from the peer instead of a library failure.
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return out;
}

bool CSsh2Ec::PublicKeyIsValid(const char* curve, std::span<const unsigned char> q) {
  Pkey key(PublicKey(curve, q));
  if (!key) return false;
  // The curve has to be a NIST name such as "P-256". An unknown name gives no group and is raised
  // as a library failure, not as an invalid key.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(EC_curve_nist2nid(curve)),
                                                            EC_GROUP_free);
  if (!group) Crypto();
  if (EC_GROUP_get_field_type(group.get()) != NID_X9_62_prime_field) return false;
  // On the curve, not at infinity, order * Q at infinity.
  PkeyCtx ctx = NewCtx(key.get());
  if (EVP_PKEY_public_check(ctx.get()) != 1) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Bn x = GetBn(key.get(), OSSL_PKEY_PARAM_EC_PUB_X), y = GetBn(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  // Each coordinate needs more than half as many bits as the order: for P-256 that is more than
  // 128 bits. Unusually small coordinates are refused even when the point is on the curve.
  const int half = BN_num_bits(order) / 2;
  if (BN_num_bits(x.get()) <= half || BN_num_bits(y.get()) <= half) return false;
  Bn om1 = NewBn();
  if (BN_sub(om1.get(), order, BN_value_one()) != 1) Crypto();
  // Both coordinates must also be below order - 1.
  return BN_cmp(x.get(), om1.get()) < 0 && BN_cmp(y.get(), om1.get()) < 0;
}

bignum_st* CSsh2Ec::X25519Secret(evp_pkey_st* mine, std::span<const unsigned char> peer) {
  constexpr size_t kLen = 32;
  // The length is checked first because the raw key constructor is given the peer's own size.
  if (peer.size() != kLen) Protocol();
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) Protocol();
  PkeyCtx ctx = NewCtx(mine);
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) Crypto();
  CSecretBytes secret(kLen);
  size_t n = kLen;
  // OpenSSL refuses the all-zero result itself; the loop below holds either way.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != kLen) Protocol();
  // ORs all bytes together without an early exit, so the running time does not tell where the
  // first nonzero byte is.
  unsigned char any = 0;
  for (unsigned char b : secret) any |= b;
  if (any == 0) Protocol();
  Bn k = NewBn(true);
  // The 32 bytes are read most significant first, although X25519 itself works with little-endian
  // values; the exchange hash needs this reading. Leading zero bytes vanish in the number.
  if (BN_bin2bn(secret.data(), static_cast<int>(n), k.get()) == nullptr) Crypto();
  return k.release();
}
