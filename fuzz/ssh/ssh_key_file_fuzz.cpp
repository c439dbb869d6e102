// Feeds arbitrary text to the key file reader: OpenSSH's private key format
// and the PEM forms through OpenSSL's decoders (without a passphrase, so the
// deliberately slow derivation is not what the run measures), and the host key
// forms (public key lines, "SHA256:" fingerprints).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ruleset/ssh_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CSshKeyFile::IsEncrypted(text);
  SSH_KEY_BLOB key;
  CSshKeyFile::ReadPrivate(text, "", key);
  SSH_KEY_BLOB host;
  CSshKeyFile::ReadHostKey(text, host);
  return 0;
}
