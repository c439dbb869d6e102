// SSH2 key exchange methods: the table `ssh2_kex` (in the client's order of
// preference) with the exchange hash and key derivation of each method, and
// the Diffie-Hellman and elliptic-curve helpers. Invalid peer values are
// 1204, library failures 1210.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct bignum_st;
struct evp_md_st;
struct evp_pkey_st;
class CSsh2CipherCtx;
class CSsh2MacCtx;

// Bytes that are wiped when freed (shared secrets, derived keys).
class CSecretBytes : public std::vector<unsigned char> {
 public:
  using std::vector<unsigned char>::vector;
  ~CSecretBytes();
};

struct SSsh2Kex {
  // kCurve25519: X25519 (RFC 8731) with the ECDH messages and exchange hash.
  enum Method : uint32_t { kFixedGroup = 0, kGroupExchange = 1, kEcdh = 2, kCurve25519 = 3 };
  const char* name;
  Method method;
  uint32_t group;      // 1, 14, 16, 18 for fixed groups, else 0
  const char* prime;   // hexadecimal, fixed groups only
  const char* gen;     // hexadecimal, fixed groups only
  const char* curve;   // OpenSSL group name, ECDH only
  const evp_md_st* (*hash)();

  // The exchange hash H. `n` is the preferred group size (group exchange
  // only; -1 leaves the group exchange fields out), p and g likewise.
  void DhHash(const std::string& vc, const std::string& vs, std::span<const unsigned char> ic,
              std::span<const unsigned char> is, std::span<const unsigned char> ks, int n, const bignum_st* p,
              const bignum_st* g, const bignum_st* e, const bignum_st* f, const bignum_st* k,
              std::vector<unsigned char>& out) const;
  void EcdhHash(const std::string& vc, const std::string& vs, std::span<const unsigned char> ic,
                std::span<const unsigned char> is, std::span<const unsigned char> ks, std::span<const unsigned char> qc,
                std::span<const unsigned char> qs, const bignum_st* k, std::vector<unsigned char>& out) const;
  // Derives the six keys (RFC 4253 7.2) of at least `need` bytes and keys the
  // given contexts (MACs may be null).
  void DeriveKeys(std::span<const unsigned char> h, const bignum_st* k, std::span<const unsigned char> sessionId,
                  int need, CSsh2CipherCtx* outCipher, CSsh2CipherCtx* inCipher, CSsh2MacCtx* outMac,
                  CSsh2MacCtx* inMac) const;
  // One derived key (letter 'A' to 'F'), `need` bytes long.
  void DeriveKey(std::span<const unsigned char> h, const bignum_st* k, std::span<const unsigned char> sessionId,
                 char letter, int need, CSecretBytes& out) const;
};

inline constexpr int kSsh2KexCount = 12;
extern const SSsh2Kex ssh2_kex[kSsh2KexCount];
const SSsh2Kex* FindSsh2Kex(const char* name);

class CSsh2Dh {
 public:
  static const char* const group1_modulus;
  static const char* const group14_modulus;
  static const char* const group16_modulus;
  static const char* const group18_modulus;
  static const char* const groupx_gen;

  // A Diffie-Hellman key pair over (p, g) with a private exponent of about
  // 2 * bits bits; its public value passes DhPubIsValid.
  static evp_pkey_st* DhGenKey(const bignum_st* p, const bignum_st* g, int bits);
  // y > 1, y < p - 1 and at least two bits set.
  static bool DhPubIsValid(const bignum_st* p, const bignum_st* y);
};

class CSsh2Ec {
 public:
  // A public key on `curve` from its uncompressed encoding, or null when the
  // bytes are no point of the curve (the caller owns the key).
  static evp_pkey_st* PublicKey(const char* curve, std::span<const unsigned char> q);
  // The checks of a peer's public point (on a prime curve, not infinity, full
  // order, coordinates in range) on the uncompressed encoding `q`.
  static bool PublicKeyIsValid(const char* curve, std::span<const unsigned char> q);
  // The X25519 shared secret of our key and the peer's 32-byte public value,
  // read as an unsigned big-endian number (the caller owns it). A value of
  // another length, or one that gives the all-zero secret (a point of small
  // order), is 1204.
  static bignum_st* X25519Secret(evp_pkey_st* mine, std::span<const unsigned char> peer);
};
