// Protocol 1 RSA keys and the session key exchange. CSsh1Key holds one RSA
// key (the server's host or server key, or the user's key with its private
// part) read from the protocol's public form (uint32 bits, mpint e, mpint n);
// CSsh1Kex checks the server's two keys, derives the session identifier and
// makes the session key. Malformed or unfit keys are 1204, library and
// random generator failures 1210.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ssh/ssh_ossl.h"

class CSsh1Key {
 public:
  // Parses a public key at `pos` of data[0, len) and advances `pos`. e must
  // have at least 2 bits and be odd, n 505 to 16384 bits.
  void Init(const unsigned char* data, int len, int& pos);
  // Same modulus and exponent.
  bool IsEqual(const CSsh1Key& other) const;
  // Adds the private part: mpints d, p, q, iqmp.
  void AddPrivate(const unsigned char* data, int len);
  // Replace `bn` by its PKCS #1 v1.5 public encryption or private decryption.
  void Encrypt(BIGNUM* bn) const;
  void Decrypt(BIGNUM* bn) const;

  int Bits() const { return BN_num_bits(n_.get()); }
  const BIGNUM* Modulus() const { return n_.get(); }

 private:
  ssh_ossl::Bn n_, e_;
  ssh_ossl::Pkey pkey_;  // private keys are wiped when freed
};

class CSsh1Kex {
 public:
  // The larger modulus must have at least 128 bits more than the smaller.
  static void CheckServerKeys(const CSsh1Key& hostKey, const CSsh1Key& serverKey);
  // MD5 of both moduli (big-endian, minimal length) and the 8-byte cookie.
  static void DeriveSessionId(const CSsh1Key& hostKey, const CSsh1Key& serverKey, const unsigned char* cookie,
                              unsigned char* out16);
  // 32 random bytes into out32 (the session key), and in `bn` the number to
  // send: the key with its first 16 bytes XORed with the session identifier,
  // encrypted with the key of the smaller modulus, then with the other.
  static void GenerateSessionKey(const CSsh1Key& hostKey, const CSsh1Key& serverKey, const unsigned char* sessionId,
                                 unsigned char* out32, BIGNUM* bn);
};
