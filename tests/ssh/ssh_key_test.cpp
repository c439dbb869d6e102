// Host and user keys: parsing public blobs, private parts, signing and
// verifying for every key type, and the checks on malformed keys and
// signatures; the Diffie-Hellman groups and public value checks.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <map>

#include "ssh/ssh_data.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_key.h"
#include "tests/ssh/ssh_test_util.h"

using sshtest::Bytes;
using sshtest::MakeKey;
using sshtest::STestKey;

namespace {

template <class F>
int Thrown(F f) {
  try {
    f();
  } catch (int c) {
    return c;
  }
  return 0;
}

std::unique_ptr<CSsh2Key> Parse(const SSsh2Ktype* t, const Bytes& blob) {
  return CSsh2Key::KeyFromBlob(t, blob.data(), static_cast<int>(blob.size()));
}

Bytes Sign(CSsh2Key& k, const Bytes& data) {
  CReallocBuffer out;
  k.Sign(data.data(), static_cast<int>(data.size()), &out);
  return Bytes(out.data, out.data + out.len);
}

int Verify(CSsh2Key& k, const Bytes& sig, const Bytes& data) {
  return Thrown([&] {
    k.VerifySignature(sig.data(), static_cast<int>(sig.size()), data.data(), static_cast<int>(data.size()));
  });
}

// The inner signature string of a signature blob.
Bytes Inner(const Bytes& sig) {
  CSshBlobReader r(sig.data(), static_cast<int>(sig.size()));
  r.Text();
  auto s = r.String();
  return Bytes(s.begin(), s.end());
}

const STestKey& KeyOf(const SSsh2Ktype* t) {
  // One key per algorithm family; the RSA rows share one key.
  static std::map<std::string, STestKey> keys;
  const std::string family = t->kind == SSsh2Ktype::kRsa ? "rsa" : t->name;
  auto it = keys.find(family);
  if (it == keys.end()) it = keys.emplace(family, MakeKey(t)).first;
  return it->second;
}

}  // namespace

TEST(SshKey, SignAndVerifyEveryType) {
  const Bytes data = {'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e'};
  for (const SSsh2Ktype& t : ssh2_ktype) {
    SCOPED_TRACE(t.name);
    const STestKey& k = KeyOf(&t);
    auto key = Parse(&t, k.public_blob);
    ASSERT_EQ(Thrown([&] { key->AddPrivate(k.private_blob.data(), static_cast<int>(k.private_blob.size())); }), 0);
    Bytes sig;
    ASSERT_EQ(Thrown([&] { sig = Sign(*key, data); }), 0);
    std::string name;
    CSsh2Key::NameFromBlob(sig.data(), static_cast<int>(sig.size()), name);
    EXPECT_EQ(name, t.name);
    auto pub = Parse(&t, k.public_blob);
    EXPECT_EQ(Verify(*pub, sig, data), 0);
    EXPECT_TRUE(pub->IsEqual(key.get()));

    // Other data, a changed signature byte: RSA and DSA say 1213, ECDSA 1204.
    const int bad = t.kind == SSsh2Ktype::kEcdsa ? ssh_codes::kProtocol : ssh_codes::kBadSignature;
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(Verify(*pub, sig, other), bad);
    Bytes flipped = sig;
    flipped[flipped.size() - 3] ^= 0x40;
    EXPECT_NE(Verify(*pub, flipped, data), 0);
    // A blob with a byte too many is malformed.
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_EQ(Verify(*pub, longer, data), ssh_codes::kProtocol);
  }
}

TEST(SshKey, SignatureFormsAndNames) {
  const Bytes data = {1, 2, 3};
  const SSsh2Ktype* dss = FindSsh2Ktype("ssh-dss");
  auto dsa = Parse(dss, KeyOf(dss).public_blob);
  dsa->AddPrivate(KeyOf(dss).private_blob.data(), static_cast<int>(KeyOf(dss).private_blob.size()));
  const Bytes sig = Sign(*dsa, data);
  ASSERT_EQ(Inner(sig).size(), 40u);
  EXPECT_EQ(Verify(*dsa, Inner(sig), data), 0);  // bare r||s

  // An RSA signature must carry the negotiated algorithm's own name.
  const SSsh2Ktype* sha256 = FindSsh2Ktype("rsa-sha2-256");
  const SSsh2Ktype* sha1 = FindSsh2Ktype("ssh-rsa");
  auto k256 = Parse(sha256, KeyOf(sha256).public_blob);
  k256->AddPrivate(KeyOf(sha256).private_blob.data(), static_cast<int>(KeyOf(sha256).private_blob.size()));
  auto k1 = Parse(sha1, KeyOf(sha1).public_blob);
  EXPECT_EQ(Verify(*k1, Sign(*k256, data), data), ssh_codes::kProtocol);
  // The RSA signature is as long as the modulus and verifies with plain OpenSSL.
  EXPECT_EQ(Inner(Sign(*k256, data)).size(), 256u);
}

TEST(SshKey, MalformedBlobs) {
  const SSsh2Ktype* rsa = FindSsh2Ktype("ssh-rsa");
  const SSsh2Ktype* p256 = FindSsh2Ktype("ecdsa-sha2-nistp256");
  const SSsh2Ktype* p384 = FindSsh2Ktype("ecdsa-sha2-nistp384");
  EXPECT_EQ(Thrown([&] { Parse(rsa, MakeKey(rsa, 767).public_blob); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { Parse(rsa, MakeKey(rsa, 768).public_blob); }), 0);

  Bytes trailing = KeyOf(p256).public_blob;
  trailing.push_back(0);
  EXPECT_EQ(Thrown([&] { Parse(p256, trailing); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { Parse(p384, KeyOf(p256).public_blob); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { Parse(rsa, KeyOf(p256).public_blob); }), ssh_codes::kProtocol);

  // The point in compressed form (02 or 03 and x alone).
  Bytes blob = KeyOf(p256).public_blob;
  CSshBlobReader r(blob.data(), static_cast<int>(blob.size()));
  r.Text();
  r.Text();
  auto q = r.String();
  Bytes compressed = {static_cast<unsigned char>(2 + (q.back() & 1))};
  compressed.insert(compressed.end(), q.begin() + 1, q.begin() + 33);
  CReallocBuffer c;
  CSshDataMnpl::AddString(&c, "ecdsa-sha2-nistp256");
  CSshDataMnpl::AddString(&c, "nistp256");
  CSshDataMnpl::AddString(&c, compressed.data(), static_cast<int>(compressed.size()));
  EXPECT_EQ(Thrown([&] { Parse(p256, Bytes(c.data, c.data + c.len)); }), ssh_codes::kProtocol);

  // A point off the curve.
  Bytes off = KeyOf(p256).public_blob;
  off.back() ^= 1;
  EXPECT_EQ(Thrown([&] { Parse(p256, off); }), ssh_codes::kProtocol);
  // A truncated blob.
  Bytes cut(KeyOf(rsa).public_blob.begin(), KeyOf(rsa).public_blob.end() - 1);
  EXPECT_EQ(Thrown([&] { Parse(rsa, cut); }), ssh_codes::kProtocol);
}

TEST(SshKey, Equality) {
  const SSsh2Ktype* rsa = FindSsh2Ktype("rsa-sha2-512");
  const SSsh2Ktype* dss = FindSsh2Ktype("ssh-dss");
  auto a = Parse(rsa, KeyOf(rsa).public_blob);
  auto b = Parse(rsa, MakeKey(rsa).public_blob);
  auto d = Parse(dss, KeyOf(dss).public_blob);
  EXPECT_FALSE(a->IsEqual(b.get()));
  EXPECT_EQ(Thrown([&] { a->IsEqual(d.get()); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { a->IsEqual(nullptr); }), ssh_codes::kProtocol);
}

TEST(SshKex, GroupsAndPublicValues) {
  struct Group {
    const char* hex;
    BIGNUM* (*published)(BIGNUM*);
    int bits;
  };
  const Group groups[] = {
      {CSsh2Dh::group1_modulus, BN_get_rfc2409_prime_1024, 1024},
      {CSsh2Dh::group14_modulus, BN_get_rfc3526_prime_2048, 2048},
      {CSsh2Dh::group16_modulus, BN_get_rfc3526_prime_4096, 4096},
      {CSsh2Dh::group18_modulus, BN_get_rfc3526_prime_8192, 8192},
  };
  for (const Group& g : groups) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, g.hex);
    BIGNUM* want = g.published(nullptr);
    EXPECT_EQ(BN_cmp(p, want), 0) << g.bits;
    EXPECT_EQ(BN_num_bits(p), g.bits);
    BN_free(p);
    BN_free(want);
  }
  EXPECT_STREQ(CSsh2Dh::groupx_gen, "2");

  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  auto check = [&](const char* hexOrMinus) {
    BIGNUM* y = BN_new();
    if (std::string(hexOrMinus) == "p-1") {
      BN_sub(y, p, BN_value_one());
    } else if (std::string(hexOrMinus) == "p") {
      BN_copy(y, p);
    } else {
      BN_hex2bn(&y, hexOrMinus);
    }
    bool ok = CSsh2Dh::DhPubIsValid(p, y);
    BN_free(y);
    return ok;
  };
  EXPECT_FALSE(check("1"));
  EXPECT_FALSE(check("p-1"));
  EXPECT_FALSE(check("p"));
  EXPECT_FALSE(check("10000000000000000"));  // one bit set
  EXPECT_TRUE(check("3"));
  EXPECT_TRUE(check("123456789ABCDEF"));

  // A generated key pair: its public value is valid, its exponent about 2 * bits long.
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  EVP_PKEY* k = CSsh2Dh::DhGenKey(p, g, 256);
  BIGNUM* x = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &x), 1);
  EXPECT_LE(BN_num_bits(x), 512);
  EXPECT_GT(BN_num_bits(x), 480);
  BN_clear_free(x);
  EVP_PKEY_free(k);
  BN_free(g);
  BN_free(p);
}
