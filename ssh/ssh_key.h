// SSH2 public-key algorithms: the host key type table `ssh2_ktype` (in the
// client's order of preference) and the key classes that parse public key
// blobs, verify signatures and, for public-key user authentication, take a
// private part and sign. Malformed blobs are 1204, invalid RSA, DSA or
// Ed25519 signatures 1213, library failures 1210.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/buffers.h"

struct evp_md_st;
struct evp_pkey_st;

struct SSsh2Ktype {
  enum Kind : uint32_t { kRsa = 0, kDsa = 1, kEcdsa = 2, kEd25519 = 3 };
  const char* name;
  Kind kind;
  const char* curve;        // OpenSSL group name ("P-256"...), ECDSA only
  const char* curve_ssh;    // "nistp256"..., ECDSA only
  const evp_md_st* (*hash)();
  const unsigned char* digest_info;  // DER DigestInfo prefix, RSA only
  int digest_info_len;
};

inline constexpr int kSsh2KtypeCount = 8;
extern const SSsh2Ktype ssh2_ktype[kSsh2KtypeCount];
const SSsh2Ktype* FindSsh2Ktype(const char* name);

class CSsh2Key {
 public:
  explicit CSsh2Key(const SSsh2Ktype* ktype) : ktype(ktype) {}
  virtual ~CSsh2Key();
  CSsh2Key(const CSsh2Key&) = delete;
  CSsh2Key& operator=(const CSsh2Key&) = delete;

  // Same class and same public values; 1204 when `other` is null or of
  // another class.
  virtual bool IsEqual(const CSsh2Key* other) const = 0;
  // Parses a public key blob; it must be consumed exactly.
  virtual void InitFromBlob(const unsigned char* blob, int len) = 0;
  // Verifies an SSH signature blob over `data`; throws when it does not hold.
  virtual void VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) = 0;
  // Adds the private part (mpints) to a parsed public key.
  virtual void AddPrivate(const unsigned char* blob, int len) = 0;
  // Writes the SSH signature blob over `data` into `out` (cleared first).
  virtual void Sign(const unsigned char* data, int len, CReallocBuffer* out) = 0;

  // A key of the entry's kind parsed from a public blob.
  static std::unique_ptr<CSsh2Key> KeyFromBlob(const SSsh2Ktype* ktype, const unsigned char* blob, int len);
  // The first string of a blob (its type name).
  static void NameFromBlob(const unsigned char* blob, int len, std::string& name);

  const SSsh2Ktype* ktype;

 protected:
  evp_pkey_st* pkey = nullptr;  // owned; private keys are wiped when freed
};

class CSshRsaKey : public CSsh2Key {
 public:
  using CSsh2Key::CSsh2Key;
  bool IsEqual(const CSsh2Key* other) const override;
  void InitFromBlob(const unsigned char* blob, int len) override;
  void VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) override;
  void AddPrivate(const unsigned char* blob, int len) override;
  void Sign(const unsigned char* data, int len, CReallocBuffer* out) override;
};

class CSshDsaKey : public CSsh2Key {
 public:
  using CSsh2Key::CSsh2Key;
  bool IsEqual(const CSsh2Key* other) const override;
  void InitFromBlob(const unsigned char* blob, int len) override;
  void VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) override;
  void AddPrivate(const unsigned char* blob, int len) override;
  void Sign(const unsigned char* data, int len, CReallocBuffer* out) override;
};

class CSshEcdsaKey : public CSsh2Key {
 public:
  using CSsh2Key::CSsh2Key;
  bool IsEqual(const CSsh2Key* other) const override;
  void InitFromBlob(const unsigned char* blob, int len) override;
  void VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) override;
  void AddPrivate(const unsigned char* blob, int len) override;
  void Sign(const unsigned char* data, int len, CReallocBuffer* out) override;
};

// Ed25519 (RFC 8709). Public blob: string "ssh-ed25519", string key (32
// bytes). Private part: string of 64 bytes, the seed then the public key (the
// layout of OpenSSH's key files). Signature: string "ssh-ed25519", string (64
// bytes), made and checked in one pass over the data (no prehash).
class CSshEd25519Key : public CSsh2Key {
 public:
  using CSsh2Key::CSsh2Key;
  bool IsEqual(const CSsh2Key* other) const override;
  void InitFromBlob(const unsigned char* blob, int len) override;
  void VerifySignature(const unsigned char* sig, int sigLen, const unsigned char* data, int len) override;
  void AddPrivate(const unsigned char* blob, int len) override;
  void Sign(const unsigned char* data, int len, CReallocBuffer* out) override;
};
