// The SSH2 algorithm tables (ciphers, MACs, compression methods, in the order
// the client prefers them) and the contexts that key and run them: the cipher
// contexts (CSshCipherCtx, CSsh2CipherCtx) and the HMAC context CSsh2MacCtx.
// Library failures are 1210; an AEAD tag mismatch while decrypting is 1204.
// The AEAD ciphers are AES-GCM and chacha20-poly1305@openssh.com (two ChaCha20
// keys: one seals the packet length, the other the payload and the one-time
// Poly1305 key; the nonce is the packet's sequence number).
#pragma once

#include <cstdint>
#include <span>

struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct evp_md_st;
struct evp_mac_ctx_st;

struct SSsh2Cipher {
  const char* name;
  uint32_t block_size;
  uint32_t key_len;
  uint32_t iv_len;
  uint32_t discard_len;  // keystream bytes dropped after keying
  uint32_t tag_len;      // 0 unless AEAD
  const evp_cipher_st* (*cipher)();
  bool chacha_poly = false;  // chacha20-poly1305@openssh.com: the length travels encrypted
};

struct SSsh2Mac {
  const char* name;
  const evp_md_st* (*digest)();
  uint32_t mac_len;  // bytes of the HMAC output that are sent
  bool etm;          // encrypt-then-MAC
};

inline constexpr int kSsh2CipherCount = 15;
inline constexpr int kSsh2MacCount = 12;
inline constexpr int kSsh2CompCount = 3;
extern const SSsh2Cipher ssh2_cipher[kSsh2CipherCount];
extern const SSsh2Mac ssh2_mac[kSsh2MacCount];
// 0 "none", 1 "zlib", 2 "zlib@openssh.com".
extern const char* const ssh2_comp[kSsh2CompCount];

// Table lookups by exact name; null when unknown.
const SSsh2Cipher* FindSsh2Cipher(const char* name);
const SSsh2Mac* FindSsh2Mac(const char* name);

class CSshCipherCtx {
 public:
  explicit CSshCipherCtx(bool encrypt);
  virtual ~CSshCipherCtx();
  CSshCipherCtx(const CSshCipherCtx&) = delete;
  CSshCipherCtx& operator=(const CSshCipherCtx&) = delete;

  virtual uint32_t TagLength() const { return 0; }
  // The shared keying step: cipher, key (keyLen bytes), IV, and for AEAD the
  // fixed GCM IV with its invocation counter.
  void Init(const evp_cipher_st* cipher, const unsigned char* key, int keyLen, const unsigned char* iv, bool aead);

  bool encrypt;

 protected:
  evp_cipher_st* owned_cipher = nullptr;  // SSH1 cipher methods only
  evp_cipher_ctx_st* ctx;
};

class CSsh2CipherCtx : public CSshCipherCtx {
 public:
  CSsh2CipherCtx(const SSsh2Cipher* cipher, bool encrypt) : CSshCipherCtx(encrypt), cipher(cipher) {}
  ~CSsh2CipherCtx() override;
  uint32_t TagLength() const override { return cipher->tag_len; }

  // Keys with the entry's key length and IV length taken from the front of
  // `key` and `iv`, then drops the entry's discard length of keystream.
  void Init(const unsigned char* key, const unsigned char* iv);
  // Runs `len` bytes from src to dst (may be the same). The first 4 bytes stay
  // clear when `clearLength` is set, or for AEAD in packet mode (they are then
  // authenticated). AEAD: decrypting reads the tag after src[len], encrypting
  // writes it after dst[len]. chacha20-poly1305 (packet mode only) seals
  // the length too and takes the packet's sequence number `seq` as nonce;
  // decrypting checks the tag over the sealed bytes before opening them.
  void Crypt(unsigned char* dst, const unsigned char* src, int len, bool packetMode, bool clearLength,
             uint32_t seq = 0);
  // chacha20-poly1305: the packet length sealed in the first 4 bytes of a
  // packet with sequence number `seq` (the bytes stay as they are).
  uint32_t OpenLength(const unsigned char* sealed, uint32_t seq);

  const SSsh2Cipher* cipher;

 private:
  void ChachaPoly(unsigned char* dst, const unsigned char* src, int len, uint32_t seq);
  // The one-time Poly1305 key of packet `seq`; leaves the payload keystream at block 1.
  void PolyKey(uint32_t seq, unsigned char key[32]);
  void SetNonce(evp_cipher_ctx_st* c, uint32_t seq);

  evp_cipher_ctx_st* header_ = nullptr;  // chacha20-poly1305: the length key K_1
  evp_mac_ctx_st* poly_ = nullptr;
};

class CSsh2MacCtx {
 public:
  explicit CSsh2MacCtx(const SSsh2Mac* mac) : mac(mac) {}
  ~CSsh2MacCtx();
  CSsh2MacCtx(const CSsh2MacCtx&) = delete;
  CSsh2MacCtx& operator=(const CSsh2MacCtx&) = delete;

  // The key is as long as the digest output.
  void Init(const unsigned char* key);
  // HMAC(key, seq as uint32 big-endian || data), first mac_len bytes to out.
  void Compute(uint32_t seq, const unsigned char* data, int len, unsigned char* out);
  uint32_t Length() const { return mac->mac_len; }
  int KeyLength() const;

  const SSsh2Mac* mac;

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
};
