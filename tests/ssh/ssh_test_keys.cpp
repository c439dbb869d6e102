/*
 * Turns a freshly generated OpenSSH key pair into the blobs that rule set code takes. MakeUserKey
 * runs ssh-keygen through the shell, keeps the .pub text as the authorized line, then strips the
 * armour lines from the private file, decodes the base64 and walks two nested readers: one over
 * the outer container, one over its private section. The public blob is copied as it stands, while
 * the private fields are picked out and rewritten in a different order.
 */
#include "tests/ssh/ssh_test_keys.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/wire.h"

namespace zlvtest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool RunKeygen(const std::string& kind, const std::string& path) {
  // Old files go first because ssh-keygen asks before overwriting, and stdin is /dev/null. The
  // empty passphrase leaves the private file unencrypted, which MakeUserKey needs because it
  // accepts only the cipher "none".
  std::string cmd = "rm -f '" + path + "' '" + path + ".pub' && ssh-keygen -q -N '' -C zlvtest -t " + kind +
                    (kind == "rsa" ? " -b 2048" : "") + " -f '" + path + "' </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void SetBlob(CReallocBuffer& b, const std::vector<unsigned char>& bytes) {
  std::copy(bytes.begin(), bytes.end(), b.GetBuffer(static_cast<int>(bytes.size())));
}

}  // namespace

bool MakeUserKey(const std::string& dir, const std::string& kind, SUserKey* out, std::string* why) {
  const std::string path = dir + "/user_" + kind;
  if (!RunKeygen(kind, path)) {
    *why = "ssh-keygen failed for " + kind;
    return false;
  }
  out->authorized_line = ReadAll(path + ".pub");
  while (!out->authorized_line.empty() && out->authorized_line.back() == '\n') out->authorized_line.pop_back();

  // openssh-key-v1, unencrypted: magic, cipher, kdf, kdf options, key count,
  // public blob, then the private section with the key's fields in order.
  std::string text = ReadAll(path), b64;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) b64 += line;
  int len = 0;
  // The decoded array is owned here, so the early returns below free it too.
  std::unique_ptr<unsigned char[]> raw(CBase64::Decode(b64.c_str(), &len));
  // The explicit length 15 keeps the zero byte that ends the magic: 14 characters plus the NUL.
  if (!raw || len < 15 || std::string(reinterpret_cast<char*>(raw.get()), 15) != std::string("openssh-key-v1\0", 15)) {
    *why = "unreadable private key file " + path;
    return false;
  }
  CWireReader r(raw.get() + 15, static_cast<size_t>(len - 15));
  std::string cipher, kdf, kdfOptions, type;
  uint32_t count = 0, check1 = 0, check2 = 0;
  std::span<const unsigned char> pub, priv;
  r.String32be(cipher);
  r.String32be(kdf);
  r.String32be(kdfOptions);
  r.U32be(count);
  r.Bytes32be(pub);
  r.Bytes32be(priv);
  CWireReader p(priv);
  p.U32be(check1);
  p.U32be(check2);
  p.String32be(type);
  // Public fields to skip, then private fields kept as mpints.
  int skip = 0, keep = 0;
  std::vector<int> order;  // indexes of the kept fields in the private blob order
  if (type == "ssh-rsa") {
    skip = 2;  // n, e
    keep = 4;  // d, iqmp, p, q
    // Each entry is an index into the kept fields: the file has d, iqmp, p, q at 0 to 3, so 0, 2,
    // 3, 1 writes d, p, q, iqmp.
    order = {0, 2, 3, 1};  // d, p, q, iqmp
    out->blob.type = SSH_KEY_BLOB::kSsh2Rsa;
  } else if (type == "ssh-dss") {
    skip = 4;  // p, q, g, y
    keep = 1;  // x
    order = {0};
    out->blob.type = SSH_KEY_BLOB::kSsh2Dsa;
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    skip = 2;  // curve, Q
    keep = 1;  // d
    order = {0};
    out->blob.type = SSH_KEY_BLOB::kSsh2Ecdsa;
  } else {
    *why = "unexpected key type " + type;
    return false;
  }
  std::span<const unsigned char> field;
  for (int i = 0; i < skip; ++i) p.Bytes32be(field);
  std::vector<std::vector<unsigned char>> kept;
  for (int i = 0; i < keep; ++i) {
    p.Bytes32be(field);
    kept.emplace_back(field.begin(), field.end());
  }
  // Both readers are checked once here, before any key bytes reach the output blobs. The two check
  // words hold the same number in an intact private section.
  if (!r.ok() || !p.ok() || cipher != "none" || count != 1 || check1 != check2) {
    *why = "malformed private key file " + path;
    return false;
  }
  CWireWriter w;
  for (int i : order) w.Bytes32be(kept[static_cast<size_t>(i)].data(), kept[static_cast<size_t>(i)].size());
  SetBlob(out->blob.public_blob, std::vector<unsigned char>(pub.begin(), pub.end()));
  SetBlob(out->blob.private_blob, w.buffer());
  return true;
}

}  // namespace zlvtest
