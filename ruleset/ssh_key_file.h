// SSH keys as Linux users hold them, turned into the rule set's key records:
// private key files in OpenSSH's own format ("openssh-key-v1", unencrypted or
// protected by bcrypt_pbkdf with AES-CTR, AES-CBC or AES-GCM) or in the older
// PEM forms (PKCS #1, SEC 1, DSA, PKCS #8, encrypted or not, read by
// OpenSSL's decoders); and a server's host key given as an OpenSSH public key
// line or as the "SHA256:..." fingerprint that ssh-keygen -l prints. The text
// of a file is untrusted: every field is bounds-checked and the result is
// checked as a key pair before it is returned.
#pragma once

#include <string>
#include <string_view>

#include "ruleset/rset.h"

class CSshKeyFile {
 public:
  enum Result {
    kOk = 0,
    kNeedsPassphrase,  // encrypted, and no passphrase was given
    kWrongPassphrase,
    kMalformed,        // not a key file, or a damaged one
    kUnsupported,      // a key type or protection this reader does not know
    kPublicKey,        // a public key where the private key was expected
  };

  // Whether the text is a private key protected by a passphrase.
  static bool IsEncrypted(std::string_view text);
  // Reads a private key file into `key` (type, public blob, private blob in
  // the SSH encodings the rule set keeps). `key` is changed only on kOk.
  static Result ReadPrivate(std::string_view text, std::string_view passphrase, SSH_KEY_BLOB& key);
  // Reads a host key: a public key line ("ssh-ed25519 AAAA... comment", also
  // as a known_hosts line with host names in front) or "SHA256:<base64>".
  static bool ReadHostKey(std::string_view text, SSH_KEY_BLOB& key);
  // The text of a Result, for the importer's messages.
  static const char* Describe(Result r);
};
