// The ZPSX settings importer: reads an administrator's settings document,
// validates every element and attribute in document order and builds a rule
// set from it, stopping at the first violation with one message that names
// the offending item by its position ("rule 2/targetPorts/portOrRange 1: ...").
// Also the passphrase cipher and the secret containers that the exporter
// shares with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ruleset/rset.h"

// Documents larger than this are refused before parsing.
inline constexpr int kZpsxMaxDocumentSize = 16 * 1024 * 1024;

// Parses `size` bytes of XML at `xml` into a new rule set owned by the
// caller, or returns null with the message in `*errText` (when given).
// `passphrase` decrypts encrypted secrets; when it is null, `askPassphrase`
// (when given) is called once, at the first encrypted value, to obtain it.
// Secrets are always clear text in the result.
CRset* ImportZpsx(const void* xml, int size, const char* passphrase, void (*askPassphrase)(std::string& out),
                  std::string* errText);
// The same; `askKeyPassphrase` (when given) is asked for the passphrase of
// each protected private key file that a proxy names ('privateKeyFile'),
// with the file's path.
CRset* ImportZpsx(const void* xml, int size, const char* passphrase, void (*askPassphrase)(std::string& out),
                  void (*askKeyPassphrase)(const std::string& file, std::string& out), std::string* errText);

// The passphrase cipher of settings files: AES-128-CBC with the key and IV
// that EVP_BytesToKey derives from the passphrase (MD5, no salt, 5 rounds).
// Works on whole blocks; no block fill is added or removed.
class CZpsxCipher {
 public:
  enum Result { kOk, kInitFailed, kFailed };

  CZpsxCipher() = default;
  CZpsxCipher(const CZpsxCipher&) = delete;
  CZpsxCipher& operator=(const CZpsxCipher&) = delete;
  ~CZpsxCipher();

  // False when the derivation does not give a 16-byte key.
  bool Derive(std::string_view passphrase);
  bool Ready() const { return ready_; }
  // `len` must be a multiple of 16; kFailed otherwise.
  Result Encrypt(const unsigned char* in, size_t len, std::string& out) const;
  Result Decrypt(const unsigned char* in, size_t len, std::string& out) const;

 private:
  Result Run(bool encrypt, const unsigned char* in, size_t len, std::string& out) const;

  unsigned char key_[16] = {};
  unsigned char iv_[16] = {};
  bool ready_ = false;
};

// The byte containers of secrets in settings files. Integers are 32-bit
// big-endian; a block is its length followed by its bytes.
//   password: key-check marker, length, bytes
//   key:      key-check marker, type, public, private and aux blocks
//   host key: type, public and aux blocks, nothing after them
class CZpsxSecrets {
 public:
  enum KeyResult { kKeyOk, kKeyNoMarker, kKeyInvalid };

  static void MakePassword(const std::string& password, std::string& out);
  // False when the marker is missing or the length overruns the data;
  // bytes after the password are ignored.
  static bool ReadPassword(std::string_view data, std::string& password);

  static void MakeKey(const SSH_KEY_BLOB& key, std::string& out);
  // Bytes after the aux block are ignored.
  static KeyResult ReadKey(std::string_view data, SSH_KEY_BLOB& key);

  static void MakeHostKey(const SSH_KEY_BLOB& key, std::string& out);
  static bool ReadHostKey(std::string_view data, SSH_KEY_BLOB& key);

  // Extends a container to the next multiple of 16 bytes (at least 16) with
  // the first bytes of its own MD5 digest, ready for the cipher.
  static void PadForCipher(std::string& container);
};
