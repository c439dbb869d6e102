// Private key files and host keys as ssh-keygen writes them, made in the test:
// OpenSSH's own format with and without a passphrase (bcrypt_pbkdf with
// AES-CTR, AES-CBC and AES-GCM) and the PEM forms, for every key type; wrong
// passphrases, damaged files, public keys where a private one belongs; host
// keys as public key lines and as "SHA256:" fingerprints.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bcrypt_pbkdf.h"
#include "foundation/codecs.h"
#include "ruleset/ssh_key_file.h"
#include "tests/support/key_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr const char* kPass = "zelvane pass";

using KeyDir = zlvtest::CKeyDir;

Bytes View(const CReallocBuffer& b) { return Bytes(b.data, b.data + b.len); }

// The blob of a ".pub" line.
Bytes PubBlob(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  Bytes out(b64.size() + 4);
  const int n = CBase64::Decode(b64.c_str(), out.data());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(SshKeyFile, EveryFormAsSshKeygenWritesIt) {
  struct Case {
    const char* keygen;  // type and form
    bool passphrase;
    uint32_t kind;
  };
  // ssh-keygen's own number of rounds once; fewer elsewhere (they cost time, not coverage).
  const Case cases[] = {
      {"-t ed25519", false, SSH_KEY_BLOB::kSsh2Ed25519},
      {"-t ed25519", true, SSH_KEY_BLOB::kSsh2Ed25519},
      {"-t ed25519 -Z aes256-gcm@openssh.com -a 2", true, SSH_KEY_BLOB::kSsh2Ed25519},
      {"-t ed25519 -Z aes128-cbc -a 3", true, SSH_KEY_BLOB::kSsh2Ed25519},
      {"-t ecdsa -b 256 -a 2", true, SSH_KEY_BLOB::kSsh2Ecdsa},
      {"-t ecdsa -b 521", false, SSH_KEY_BLOB::kSsh2Ecdsa},
      {"-t ecdsa -b 384 -m PEM", true, SSH_KEY_BLOB::kSsh2Ecdsa},
      {"-t rsa -b 2048", false, SSH_KEY_BLOB::kSsh2Rsa},
      {"-t rsa -b 2048 -Z aes192-ctr -a 2", true, SSH_KEY_BLOB::kSsh2Rsa},
      {"-t rsa -b 2048 -m PEM", false, SSH_KEY_BLOB::kSsh2Rsa},
      {"-t rsa -b 2048 -m PKCS8", true, SSH_KEY_BLOB::kSsh2Rsa},
      {"-t dsa -a 2", true, SSH_KEY_BLOB::kSsh2Dsa},
      {"-t dsa -m PEM", false, SSH_KEY_BLOB::kSsh2Dsa},
  };
  KeyDir d;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.keygen) + (c.passphrase ? " with passphrase" : ""));
    const std::string name = "k" + std::to_string(i);
    d.Keygen(std::string(c.keygen) + " -N '" + (c.passphrase ? kPass : "") + "'", name);
    const std::string text = d.Read(name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(CSshKeyFile::IsEncrypted(text), c.passphrase);
    SSH_KEY_BLOB key;
    ASSERT_EQ(CSshKeyFile::ReadPrivate(text, c.passphrase ? kPass : "", key), CSshKeyFile::kOk);
    EXPECT_EQ(key.type, c.kind);
    EXPECT_EQ(View(key.public_blob), PubBlob(d.Read(name + ".pub")));
    EXPECT_GT(key.private_blob.len, 0);
    if (!c.passphrase) continue;
    SSH_KEY_BLOB untouched;
    EXPECT_EQ(CSshKeyFile::ReadPrivate(text, "", untouched), CSshKeyFile::kNeedsPassphrase);
    EXPECT_EQ(CSshKeyFile::ReadPrivate(text, "zelvane pasS", untouched), CSshKeyFile::kWrongPassphrase);
    EXPECT_EQ(untouched.type, SSH_KEY_BLOB::kNone);
  }
}

TEST(SshKeyFile, DamagedAndWrongFiles) {
  KeyDir d;
  d.Keygen("-t ed25519 -N ''", "plain");
  d.Keygen("-t rsa -b 2048 -m PEM -N ''", "pem");
  const std::string plain = d.Read("plain"), pem = d.Read("pem");
  // A changed symbol inside the private section (past the public key).
  std::string changed = plain;
  const size_t at = changed.size() - 120;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  std::string pubPem;
  pubPem = KeyDir::Run("openssl pkey -pubout -in '" + d.Path("pem") + "'");
  struct Case {
    const char* what;
    std::string text;
    CSshKeyFile::Result result;
  };
  const std::vector<Case> cases = {
      {"changed private section", changed, CSshKeyFile::kMalformed},
      {"cut short", plain.substr(0, plain.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n",
       CSshKeyFile::kMalformed},
      {"no end line", plain.substr(0, plain.size() - 40), CSshKeyFile::kMalformed},
      {"PEM body changed", pem.substr(0, 200) + "QUJD" + pem.substr(204), CSshKeyFile::kMalformed},
      {"the .pub line", d.Read("plain.pub"), CSshKeyFile::kPublicKey},
      {"a PEM public key", pubPem, CSshKeyFile::kPublicKey},
      {"text", "hello\n", CSshKeyFile::kMalformed},
      {"empty", "", CSshKeyFile::kMalformed},
  };
  for (const Case& c : cases) {
    SSH_KEY_BLOB key;
    EXPECT_EQ(CSshKeyFile::ReadPrivate(c.text, "", key), c.result) << c.what;
    EXPECT_EQ(key.type, SSH_KEY_BLOB::kNone) << c.what;
  }
}

// The passphrase derivation alone: what ssh-keygen derived above is checked
// by every encrypted file; here its argument limits and that each output
// byte depends on the block it belongs to.
TEST(SshKeyFile, BcryptPbkdfArguments) {
  const unsigned char salt[16] = {1, 2, 3};
  unsigned char a[48] = {}, b[48] = {};
  EXPECT_TRUE(BcryptPbkdf("pw", 2, salt, sizeof salt, a, sizeof a, 2));
  EXPECT_TRUE(BcryptPbkdf("pw", 2, salt, sizeof salt, b, 32, 2));
  EXPECT_NE(0, std::memcmp(a, b, 32));  // the stride depends on the length asked for
  EXPECT_FALSE(BcryptPbkdf("", 0, salt, sizeof salt, a, sizeof a, 2));
  EXPECT_FALSE(BcryptPbkdf("pw", 2, salt, 0, a, sizeof a, 2));
  EXPECT_FALSE(BcryptPbkdf("pw", 2, salt, sizeof salt, a, sizeof a, 0));
  EXPECT_FALSE(BcryptPbkdf("pw", 2, salt, sizeof salt, a, 0, 2));
}

TEST(SshKeyFile, HostKeysAsLinesAndFingerprints) {
  KeyDir d;
  d.Keygen("-t ed25519 -N ''", "host");
  const std::string line = d.Read("host.pub");
  const Bytes blob = PubBlob(line);
  const std::string fingerprint = d.Fingerprint(d.Path("host.pub"));
  Bytes digest(32);
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), digest.data(), &n, EVP_sha256(), nullptr);

  struct Case {
    std::string text;
    bool ok;
    uint32_t kind;
    Bytes stored;
  };
  const std::string b64 = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  const std::vector<Case> cases = {
      {line, true, SSH_KEY_BLOB::kSsh2Ed25519, blob},
      {"host.zlv.test,10.200.0.9 " + line, true, SSH_KEY_BLOB::kSsh2Ed25519, blob},
      {fingerprint, true, SSH_KEY_BLOB::kSha256Fingerprint, digest},
      {"  " + fingerprint + "\n", true, SSH_KEY_BLOB::kSha256Fingerprint, digest},
      {fingerprint.substr(0, fingerprint.size() - 1), false, 0, {}},
      {"ssh-rsa " + b64, false, 0, {}},                 // the blob names another type
      {"ssh-ed25519 " + b64.substr(0, 20), false, 0, {}},  // cut short
      {"ssh-ed25519", false, 0, {}},
      {"MD5:00:11:22", false, 0, {}},
  };
  for (const Case& c : cases) {
    SSH_KEY_BLOB key;
    ASSERT_EQ(CSshKeyFile::ReadHostKey(c.text, key), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(key.type, c.kind) << c.text;
    EXPECT_EQ(View(key.public_blob), c.stored) << c.text;
  }
}
