/*
 * Encrypts, decrypts and authenticates SSH2 packets through OpenSSL, driven by table entries that
 * give the sizes and algorithm. A context is built for one direction, must be keyed by Init before
 * use, and then handles packets in order, since CBC, CTR, RC4 and GCM carry state from one packet
 * to the next. ChaCha20-Poly1305 instead takes its nonce from the caller's sequence number, and
 * the HMAC mixes that number into its input.
 */
#include "ssh/ssh_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "foundation/legacy_provider.h"
#include "foundation/wire.h"
#include "ssh/ssh_error.h"

namespace {

[[noreturn]] void Crypto() { throw static_cast<int>(ssh_codes::kCrypto); }

// OpenSSL 3 keeps these three ciphers out of its default provider, so they come through
// CLegacyProvider; a null result is caught in CSshCipherCtx::Init.
const evp_cipher_st* Rc4() { return CLegacyProvider::Cipher("RC4"); }
const evp_cipher_st* Blowfish() { return CLegacyProvider::Cipher("BF-CBC"); }
const evp_cipher_st* Cast5() { return CLegacyProvider::Cipher("CAST5-CBC"); }

EVP_MAC* Hmac() {
  // Fetched once and kept for the life of the process. A failed fetch is kept as null too, so
  // callers test the result.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_MAC* Poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

void Run(EVP_CIPHER_CTX* c, unsigned char* dst, const unsigned char* src, int len) {
  int outl = 0;
  if (len > 0 && EVP_CipherUpdate(c, dst, &outl, src, len) != 1) Crypto();
}

constexpr int kPolyKey = 32;

}  // namespace

const SSsh2Cipher ssh2_cipher[kSsh2CipherCount] = {
    {"aes128-ctr", 16, 16, 16, 0, 0, EVP_aes_128_ctr},
    {"aes192-ctr", 16, 24, 16, 0, 0, EVP_aes_192_ctr},
    {"aes256-ctr", 16, 32, 16, 0, 0, EVP_aes_256_ctr},
    {"aes128-gcm@openssh.com", 16, 16, 12, 0, 16, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", 16, 32, 12, 0, 16, EVP_aes_256_gcm},
    {"arcfour256", 8, 32, 8, 1536, 0, Rc4},
    {"arcfour128", 8, 16, 8, 1536, 0, Rc4},
    {"aes128-cbc", 16, 16, 16, 0, 0, EVP_aes_128_cbc},
    {"3des-cbc", 8, 24, 8, 0, 0, EVP_des_ede3_cbc},
    {"blowfish-cbc", 8, 16, 8, 0, 0, Blowfish},
    {"cast128-cbc", 8, 16, 8, 0, 0, Cast5},
    {"aes192-cbc", 16, 24, 16, 0, 0, EVP_aes_192_cbc},
    {"aes256-cbc", 16, 32, 16, 0, 0, EVP_aes_256_cbc},
    {"arcfour", 8, 16, 8, 0, 0, Rc4},
    // Key: K_2 (payload and Poly1305 key) then K_1 (length), 32 bytes each.
    {"chacha20-poly1305@openssh.com", 8, 64, 0, 0, 16, EVP_chacha20, true},
};

// The "-96" entries run the full digest and send its first 12 bytes; the key still has the
// digest's length, 20 bytes for hmac-sha1-96.
const SSsh2Mac ssh2_mac[kSsh2MacCount] = {
    {"hmac-sha1-etm@openssh.com", EVP_sha1, 20, true},
    {"hmac-sha2-256-etm@openssh.com", EVP_sha256, 32, true},
    {"hmac-sha2-512-etm@openssh.com", EVP_sha512, 64, true},
    {"hmac-sha1", EVP_sha1, 20, false},
    {"hmac-sha2-256", EVP_sha256, 32, false},
    {"hmac-sha2-512", EVP_sha512, 64, false},
    {"hmac-md5-etm@openssh.com", EVP_md5, 16, true},
    {"hmac-sha1-96-etm@openssh.com", EVP_sha1, 12, true},
    {"hmac-md5-96-etm@openssh.com", EVP_md5, 12, true},
    {"hmac-md5", EVP_md5, 16, false},
    {"hmac-sha1-96", EVP_sha1, 12, false},
    {"hmac-md5-96", EVP_md5, 12, false},
};

const char* const ssh2_comp[kSsh2CompCount] = {"none", "zlib", "zlib@openssh.com"};

const SSsh2Cipher* FindSsh2Cipher(const char* name) {
  for (const SSsh2Cipher& c : ssh2_cipher)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

const SSsh2Mac* FindSsh2Mac(const char* name) {
  for (const SSsh2Mac& m : ssh2_mac)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

CSshCipherCtx::CSshCipherCtx(bool encrypt) : encrypt(encrypt), ctx(EVP_CIPHER_CTX_new()) {
  if (ctx == nullptr) Crypto();
}

CSshCipherCtx::~CSshCipherCtx() {
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
  EVP_CIPHER_meth_free(owned_cipher);
}

// The order matters: the cipher is chosen first without a key, so that the key length can be set
// before the key is loaded; RC4 with a 32-byte key needs this. The -1 in the last call keeps the
// direction set by the first. Padding is off because callers pass whole blocks, and with padding
// on, decryption would hold back the last block.
void CSshCipherCtx::Init(const evp_cipher_st* cipher, const unsigned char* key, int keyLen, const unsigned char* iv,
                         bool aead) {
  const int enc = encrypt ? 1 : 0;
  if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, iv, enc) != 1) Crypto();
  // A length of -1 loads the whole IV, from which Crypt then steps the counter for successive
  // packets.
  if (aead && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<unsigned char*>(iv)) != 1) Crypto();
  if (keyLen != EVP_CIPHER_CTX_get_key_length(ctx) && EVP_CIPHER_CTX_set_key_length(ctx, keyLen) != 1) Crypto();
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, -1) != 1) Crypto();
  EVP_CIPHER_CTX_set_padding(ctx, 0);
}

CSsh2CipherCtx::~CSsh2CipherCtx() {
  EVP_CIPHER_CTX_free(header_);
  EVP_MAC_CTX_free(poly_);
}

void CSsh2CipherCtx::Init(const unsigned char* key, const unsigned char* iv) {
  if (cipher->chacha_poly) {
    // Both directions run the keystream forward: the cipher context always encrypts.
    const unsigned char zero[16] = {};
    header_ = EVP_CIPHER_CTX_new();
    poly_ = Poly1305() != nullptr ? EVP_MAC_CTX_new(Poly1305()) : nullptr;
    if (header_ == nullptr || poly_ == nullptr || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, zero) != 1 ||
        EVP_EncryptInit_ex(header_, EVP_chacha20(), nullptr, key + 32, zero) != 1)
      Crypto();
    return;
  }
  CSshCipherCtx::Init(cipher->cipher(), key, static_cast<int>(cipher->key_len), iv, cipher->tag_len != 0);
  if (cipher->discard_len == 0) return;
  // Encrypting zeros yields the raw keystream, so the buffer is wiped after the discard.
  std::vector<unsigned char> junk(cipher->discard_len, 0);
  int outl = 0;
  if (EVP_CipherUpdate(ctx, junk.data(), &outl, junk.data(), static_cast<int>(junk.size())) != 1) Crypto();
  OPENSSL_cleanse(junk.data(), junk.size());
}

// OpenSSL's ChaCha20 IV is a 32-bit little-endian block counter and a 96-bit
// nonce; the original construction has a 64-bit counter and a 64-bit nonce,
// so the IV is counter 0 (8 bytes) followed by the sequence number as a
// 64-bit big-endian number.
void CSsh2CipherCtx::SetNonce(evp_cipher_ctx_st* c, uint32_t seq) {
  unsigned char iv[16] = {};
  // For sequence number 5, bytes 0 to 11 stay zero and bytes 12 to 15 become 00 00 00 05. Passing
  // no key below keeps the loaded one and restarts the keystream at block 0.
  StoreU32be(iv + 12, seq);
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) Crypto();
}

void CSsh2CipherCtx::PolyKey(uint32_t seq, unsigned char key[kPolyKey]) {
  // A whole 64-byte block is run although 32 bytes are used, so that the payload which follows
  // starts on block 1.
  unsigned char block[64] = {};
  SetNonce(ctx, seq);
  Run(ctx, block, block, sizeof block);
  std::memcpy(key, block, kPolyKey);
  OPENSSL_cleanse(block, sizeof block);
}

uint32_t CSsh2CipherCtx::OpenLength(const unsigned char* sealed, uint32_t seq) {
  unsigned char clear[4];
  SetNonce(header_, seq);
  Run(header_, clear, sealed, 4);
  return LoadU32be(clear);
}

// PolyKey must come first, as it sets the nonce and position of ctx for the payload. The tag
// covers the sealed bytes, length included: decrypting therefore checks it before dst, which may
// be src, is overwritten, and encrypting computes it last. The tag helper wipes the key, so it can
// run only once per call.
void CSsh2CipherCtx::ChachaPoly(unsigned char* dst, const unsigned char* src, int len, uint32_t seq) {
  if (len < 4) Crypto();
  unsigned char key[kPolyKey];
  PolyKey(seq, key);
  auto tag = [&](const unsigned char* sealed, unsigned char* out) {
    size_t outl = 0;
    const bool ok = EVP_MAC_init(poly_, key, sizeof key, nullptr) == 1 &&
                    EVP_MAC_update(poly_, sealed, static_cast<size_t>(len)) == 1 &&
                    EVP_MAC_final(poly_, out, &outl, 16) == 1 && outl == 16;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) Crypto();
  };
  if (!encrypt) {
    unsigned char want[16];
    tag(src, want);
    if (CRYPTO_memcmp(want, src + len, sizeof want) != 0) throw static_cast<int>(ssh_codes::kProtocol);
  }
  SetNonce(header_, seq);
  Run(header_, dst, src, 4);
  Run(ctx, dst + 4, src + 4, len - 4);  // the keystream from block 1 on
  if (encrypt) tag(dst, dst + len);
}

void CSsh2CipherCtx::Crypt(unsigned char* dst, const unsigned char* src, int len, bool packetMode, bool clearLength,
                           uint32_t seq) {
  if (cipher->chacha_poly) {
    if (!packetMode) Crypto();
    ChachaPoly(dst, src, len, seq);
    return;
  }
  const bool aead = cipher->tag_len != 0;
  // For a GCM packet with len 36, the first 4 bytes are authenticated but left clear, 32 are
  // encrypted, and the tag sits at offset 36.
  const int clear = (clearLength || (aead && packetMode)) ? 4 : 0;
  if (len < clear) Crypto();
  int outl = 0;
  if (aead) {
    unsigned char lastiv[1];
    // Called for its effect, not for the byte it returns: it loads the current IV and advances the
    // counter. It must run exactly once per packet to stay in step with the peer.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_IV_GEN, 1, lastiv) != 1) Crypto();
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(cipher->tag_len),
                                        const_cast<unsigned char*>(src + len)) != 1)
      Crypto();
    if (clear > 0 && EVP_CipherUpdate(ctx, nullptr, &outl, src, clear) != 1) Crypto();
  }
  if (clear > 0 && dst != src) std::memmove(dst, src, static_cast<size_t>(clear));
  if (len > clear && EVP_CipherUpdate(ctx, dst + clear, &outl, src + clear, len - clear) != 1) Crypto();
  if (!aead) return;
  // The tag is verified only here, when dst already holds the decrypted bytes; after a throw they
  // must not be used.
  if (EVP_CipherFinal_ex(ctx, dst + len, &outl) != 1)
    throw static_cast<int>(encrypt ? ssh_codes::kCrypto : ssh_codes::kProtocol);
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(cipher->tag_len), dst + len) != 1)
    Crypto();
}

CSsh2MacCtx::~CSsh2MacCtx() { EVP_MAC_CTX_free(ctx_); }

int CSsh2MacCtx::KeyLength() const { return EVP_MD_get_size(mac->digest()); }

void CSsh2MacCtx::Init(const unsigned char* key) {
  EVP_MAC_CTX_free(ctx_);
  ctx_ = Hmac() != nullptr ? EVP_MAC_CTX_new(Hmac()) : nullptr;
  if (ctx_ == nullptr) Crypto();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(mac->digest())), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx_, key, static_cast<size_t>(KeyLength()), params) != 1) Crypto();
}

void CSsh2MacCtx::Compute(uint32_t seq, const unsigned char* data, int len, unsigned char* out) {
  unsigned char s[4];
  StoreU32be(s, seq);
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t outl = 0;
  // The null key makes EVP_MAC_init restart with the key loaded by Init, so one keyed context
  // serves many packets. Without a prior Init, ctx_ is null and this throws.
  if (ctx_ == nullptr || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_, s, 4) != 1 ||
      EVP_MAC_update(ctx_, data, static_cast<size_t>(len)) != 1 || EVP_MAC_final(ctx_, full, &outl, sizeof full) != 1)
    Crypto();
  std::memcpy(out, full, mac->mac_len);
}
