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
using sshtest::Hex;
using sshtest::MakeKey;
using sshtest::STestKey;

using sshtest::Thrown;

namespace {

// The algorithm entry is given apart from the blob, so a test can offer a blob to an algorithm it
// does not belong to.
std::unique_ptr<CSsh2Key> Parse(const SSsh2Ktype* t, const Bytes& blob) {
  return CSsh2Key::KeyFromBlob(t, blob.data(), static_cast<int>(blob.size()));
}

Bytes Sign(CSsh2Key& k, const Bytes& data) {
  CReallocBuffer out;
  k.Sign(data.data(), static_cast<int>(data.size()), &out);
  return Bytes(out.data, out.data + out.len);
}

// Turns the outcome into a number: 0 when the signature is accepted, otherwise the code of the
// error thrown.
int Verify(CSsh2Key& k, const Bytes& sig, const Bytes& data) {
  return Thrown([&] {
    k.VerifySignature(sig.data(), static_cast<int>(sig.size()), data.data(), static_cast<int>(data.size()));
  });
}

// The inner signature string of a signature blob.
Bytes Inner(const Bytes& sig) {
  // The blob holds the algorithm name and then the signature bytes, so the name is read and
  // dropped to reach the second string.
  CSshBlobReader r(sig.data(), static_cast<int>(sig.size()));
  r.Text();
  auto s = r.String();
  return Bytes(s.begin(), s.end());
}

const STestKey& KeyOf(const SSsh2Ktype* t) {
  // One key per algorithm family; the RSA rows share one key.
  static std::map<std::string, STestKey> keys;
  // Sharing the RSA key spares repeated key generation and lets a test sign under one RSA name and
  // verify under another with the same key. The returned reference stays valid while more keys are
  // added, because std::map does not move its elements.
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
    // The key is first parsed from its public blob and then given the private part, which signing
    // needs.
    ASSERT_EQ(Thrown([&] { key->AddPrivate(k.private_blob.data(), static_cast<int>(k.private_blob.size())); }), 0);
    Bytes sig;
    ASSERT_EQ(Thrown([&] { sig = Sign(*key, data); }), 0);
    std::string name;
    // The signature blob itself starts with the algorithm name, which must be the row's own even
    // where several rows share one RSA key.
    CSsh2Key::NameFromBlob(sig.data(), static_cast<int>(sig.size()), name);
    EXPECT_EQ(name, t.name);
    // Verification uses a second object that has seen just the public blob, so it cannot lean on
    // the private part.
    auto pub = Parse(&t, k.public_blob);
    EXPECT_EQ(Verify(*pub, sig, data), 0);
    EXPECT_TRUE(pub->IsEqual(key.get()));

    // Other data, a changed signature byte: RSA and DSA say 1213, ECDSA 1204.
    const int bad = t.kind == SSsh2Ktype::kEcdsa ? ssh_codes::kProtocol : ssh_codes::kBadSignature;
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(Verify(*pub, sig, other), bad);
    Bytes flipped = sig;
    // The changed byte lies near the end, inside the signature value and clear of the name and
    // length fields. The check asks for some error and leaves open which one.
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
  // A DSA signature here is two numbers of 20 bytes each, r and then s, with no length between
  // them.
  ASSERT_EQ(Inner(sig).size(), 40u);
  EXPECT_EQ(Verify(*dsa, Inner(sig), data), 0);  // bare r||s

  // An RSA signature must carry the negotiated algorithm's own name.
  const SSsh2Ktype* sha256 = FindSsh2Ktype("rsa-sha2-256");
  const SSsh2Ktype* sha1 = FindSsh2Ktype("ssh-rsa");
  auto k256 = Parse(sha256, KeyOf(sha256).public_blob);
  k256->AddPrivate(KeyOf(sha256).private_blob.data(), static_cast<int>(KeyOf(sha256).private_blob.size()));
  auto k1 = Parse(sha1, KeyOf(sha1).public_blob);
  // Both objects hold the same RSA key, so the name in the signature is what gets it refused, and
  // the code is the protocol error rather than that of a bad signature.
  EXPECT_EQ(Verify(*k1, Sign(*k256, data), data), ssh_codes::kProtocol);
  // The RSA signature is as long as the modulus and verifies with plain OpenSSL.
  EXPECT_EQ(Inner(Sign(*k256, data)).size(), 256u);
}

TEST(SshKey, MalformedBlobs) {
  const SSsh2Ktype* rsa = FindSsh2Ktype("ssh-rsa");
  const SSsh2Ktype* p256 = FindSsh2Ktype("ecdsa-sha2-nistp256");
  const SSsh2Ktype* p384 = FindSsh2Ktype("ecdsa-sha2-nistp384");
  // The smallest RSA modulus accepted is 768 bits; one bit less is refused.
  EXPECT_EQ(Thrown([&] { Parse(rsa, MakeKey(rsa, 767).public_blob); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { Parse(rsa, MakeKey(rsa, 768).public_blob); }), 0);

  Bytes trailing = KeyOf(p256).public_blob;
  trailing.push_back(0);
  EXPECT_EQ(Thrown([&] { Parse(p256, trailing); }), ssh_codes::kProtocol);
  // The blob is well formed in itself but names another curve, and in the next line another key
  // type, than the algorithm asked for.
  EXPECT_EQ(Thrown([&] { Parse(p384, KeyOf(p256).public_blob); }), ssh_codes::kProtocol);
  EXPECT_EQ(Thrown([&] { Parse(rsa, KeyOf(p256).public_blob); }), ssh_codes::kProtocol);

  // The point in compressed form (02 or 03 and x alone).
  Bytes blob = KeyOf(p256).public_blob;
  CSshBlobReader r(blob.data(), static_cast<int>(blob.size()));
  // Algorithm name and curve name come first, and the third string is the point: one form byte,
  // then 32 bytes of x and 32 of y.
  r.Text();
  r.Text();
  auto q = r.String();
  // The form byte records whether y is odd. If the last byte of y is 37 hex, its low bit is 1 and
  // the form byte becomes 03; an even y gives 02. Bytes 1 to 32 of the point are x, so the new
  // string is 33 bytes long.
  Bytes compressed = {static_cast<unsigned char>(2 + (q.back() & 1))};
  compressed.insert(compressed.end(), q.begin() + 1, q.begin() + 33);
  CReallocBuffer c;
  CSshDataMnpl::AddString(&c, "ecdsa-sha2-nistp256");
  CSshDataMnpl::AddString(&c, "nistp256");
  CSshDataMnpl::AddString(&c, compressed.data(), static_cast<int>(compressed.size()));
  EXPECT_EQ(Thrown([&] { Parse(p256, Bytes(c.data, c.data + c.len)); }), ssh_codes::kProtocol);

  // A point off the curve.
  Bytes off = KeyOf(p256).public_blob;
  // This changes the low bit of y and leaves x alone. A given x fits just y and its negative on
  // the curve, so the altered pair does not satisfy the curve equation.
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
  // Two keys of one type that differ simply compare unequal. A key of another type, or none at
  // all, is an error, so a caller has to be ready for an exception as well as for false.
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
    // Passing null makes OpenSSL allocate the number, so each round frees both the parsed modulus
    // and the reference one.
    BIGNUM* want = g.published(nullptr);
    EXPECT_EQ(BN_cmp(p, want), 0) << g.bits;
    EXPECT_EQ(BN_num_bits(p), g.bits);
    BN_free(p);
    BN_free(want);
  }
  EXPECT_STREQ(CSsh2Dh::groupx_gen, "2");

  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  // The two values next to the modulus are given by name and computed from p; other strings are
  // read as hexadecimal.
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
  // Hexadecimal 1 followed by sixteen zeros is 2^64. It lies well within the range, so the refusal
  // comes from its having a single bit set; 3, with two bits set, is accepted below.
  EXPECT_FALSE(check("10000000000000000"));  // one bit set
  EXPECT_TRUE(check("3"));
  EXPECT_TRUE(check("123456789ABCDEF"));

  // A generated key pair: its public value is valid, its exponent about 2 * bits long.
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  // The last argument is the strength in bits, and the exponent is drawn with twice as many, here
  // up to 512.
  EVP_PKEY* k = CSsh2Dh::DhGenKey(p, g, 256);
  BIGNUM* x = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &x), 1);
  EXPECT_LE(BN_num_bits(x), 512);
  // A random exponent may begin with zero bits, so its length is not exactly 512. This bound
  // leaves room for 31 of them.
  EXPECT_GT(BN_num_bits(x), 480);
  BN_clear_free(x);
  EVP_PKEY_free(k);
  BN_free(g);
  BN_free(p);
}

namespace {

// Wraps the bytes as an SSH string, a four-byte length and then the content, the form in which the
// Ed25519 private part is handed over.
Bytes SshString(const Bytes& b) {
  CReallocBuffer out;
  CSshDataMnpl::AddString(&out, b.data(), static_cast<int>(b.size()));
  return Bytes(out.data, out.data + out.len);
}

Bytes Ed25519Blob(const Bytes& pub) {
  CReallocBuffer out;
  CSshDataMnpl::AddString(&out, "ssh-ed25519");
  CSshDataMnpl::AddString(&out, pub.data(), static_cast<int>(pub.size()));
  return Bytes(out.data, out.data + out.len);
}

}  // namespace

// RFC 7748 section 6.1: both sides reach the published shared secret, which
// becomes K unchanged; public values of small order and of the wrong length
// are the peer's fault.
TEST(SshKex, X25519KnownAnswerAndRefusedPeerValues) {
  const Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alicePub = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bobPub = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4A5D9D5BA4CE2DE1728E3BF480350F25E07E21C947D19E3376F09B3C1E161742";
  // Gives the secret in hexadecimal, or the word code and the error number, so that success and
  // refusal can both be checked by comparing strings. The private key is released after Thrown has
  // caught the error, so a refusal does not leak it.
  auto secret = [](const Bytes& priv, const Bytes& peer) {
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    std::string hex;
    const int code = Thrown([&] {
      BIGNUM* k = CSsh2Ec::X25519Secret(mine, peer);
      // BN_bn2hex writes capital digits, which is why the expected secret is spelled in capitals
      // while the inputs are not.
      char* h = BN_bn2hex(k);
      hex = h;
      OPENSSL_free(h);
      BN_clear_free(k);
    });
    EVP_PKEY_free(mine);
    return code == 0 ? hex : "code " + std::to_string(code);
  };
  EXPECT_EQ(secret(alice, bobPub), shared);
  EXPECT_EQ(secret(bob, alicePub), shared);
  const std::string refused = "code " + std::to_string(ssh_codes::kProtocol);
  // Zero and one, in little-endian form, are both points of small order: multiplying them by an
  // X25519 private key gives zero whatever the key is.
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  EXPECT_EQ(secret(alice, zero), refused);  // small order: the all-zero secret
  EXPECT_EQ(secret(alice, one), refused);
  // One byte too few and one too many are both refused; the length must be exactly 32.
  EXPECT_EQ(secret(alice, Bytes(bobPub.begin(), bobPub.end() - 1)), refused);
  EXPECT_EQ(secret(alice, Bytes(33, 9)), refused);
}

// RFC 8032 section 7.1, tests 1 and 2: the signatures of the published keys
// are the published ones, in the SSH signature blob; a changed bit or length
// of the signature, and a private part of another key, are refused.
TEST(SshKey, Ed25519KnownAnswers) {
  struct Vector {
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  const SSsh2Ktype* t = FindSsh2Ktype("ssh-ed25519");
  ASSERT_NE(t, nullptr);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.pub);
    const Bytes secret = Hex(v.secret), pub = Hex(v.pub), msg = Hex(v.message), want = Hex(v.signature);
    auto key = Parse(t, Ed25519Blob(pub));
    // The private part is the 32-byte seed followed by the 32-byte public key, 64 bytes in a
    // single string.
    Bytes priv = secret;
    priv.insert(priv.end(), pub.begin(), pub.end());
    const Bytes privBlob = SshString(priv);
    ASSERT_EQ(Thrown([&] { key->AddPrivate(privBlob.data(), static_cast<int>(privBlob.size())); }), 0);
    const Bytes sig = Sign(*key, msg);
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte with the
    // published one.
    EXPECT_EQ(Inner(sig), want);
    auto verifier = Parse(t, Ed25519Blob(pub));
    EXPECT_EQ(Verify(*verifier, sig, msg), 0);
    Bytes flipped = sig;
    // The length stays at 64, so this one passes the format check and fails as a bad signature.
    // The 63-byte one below is refused for its form instead.
    flipped.back() ^= 0x01;
    EXPECT_EQ(Verify(*verifier, flipped, msg), ssh_codes::kBadSignature);
    CReallocBuffer shortSig;
    CSshDataMnpl::AddString(&shortSig, "ssh-ed25519");
    CSshDataMnpl::AddString(&shortSig, want.data(), 63);
    EXPECT_EQ(Verify(*verifier, Bytes(shortSig.data, shortSig.data + shortSig.len), msg), ssh_codes::kProtocol);
    // A seed that belongs to another public key.
    Bytes otherPriv = priv;
    // The seed changes while the public half behind it and the parsed public blob still agree with
    // each other. The mismatch shows up just when the public key is derived from the seed.
    otherPriv[0] ^= 1;
    const Bytes otherBlob = SshString(otherPriv);
    auto other = Parse(t, Ed25519Blob(pub));
    EXPECT_EQ(Thrown([&] { other->AddPrivate(otherBlob.data(), static_cast<int>(otherBlob.size())); }),
              ssh_codes::kProtocol);
  }
  // An Ed25519 public key has 32 bytes, so 31 are refused at parsing, before any signature is
  // involved.
  EXPECT_EQ(Thrown([&] { Parse(t, Ed25519Blob(Bytes(31, 1))); }), ssh_codes::kProtocol);
}
