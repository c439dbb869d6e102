// Feeds arbitrary bytes to the key blob, private part and signature parsers
// of every host key type. The first byte chooses the type; then come a 16-bit
// length and the public blob, a 16-bit length and a signature blob, and the
// rest as a private part.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/wire.h"
#include "ssh/ssh_key.h"

namespace {

bool Take(const uint8_t*& d, size_t& n, const uint8_t*& out, int& len) {
  if (n < 2) return false;
  const size_t l = LoadU16be(d);
  if (l > n - 2) return false;
  out = d + 2;
  len = static_cast<int>(l);
  d += 2 + l;
  n -= 2 + l;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SSsh2Ktype* t = &ssh2_ktype[data[0] % kSsh2KtypeCount];
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  const uint8_t *blob = nullptr, *sig = nullptr;
  int blobLen = 0, sigLen = 0;
  if (!Take(d, n, blob, blobLen)) return 0;
  std::string name;
  try {
    CSsh2Key::NameFromBlob(blob, blobLen, name);
  } catch (int) {
  }
  std::unique_ptr<CSsh2Key> key;
  try {
    key = CSsh2Key::KeyFromBlob(t, blob, blobLen);
  } catch (int) {
    return 0;
  }
  if (Take(d, n, sig, sigLen)) {
    static const unsigned char message[] = "exchange hash";
    try {
      key->VerifySignature(sig, sigLen, message, sizeof message);
    } catch (int) {
    }
    try {
      key->IsEqual(CSsh2Key::KeyFromBlob(t, blob, blobLen).get());
    } catch (int) {
    }
    try {
      key->AddPrivate(d, static_cast<int>(n));
    } catch (int) {
    }
  }
  return 0;
}
