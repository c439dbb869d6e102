/*
 * Builds protocol 1's triple DES and Blowfish as custom OpenSSL cipher methods on top of library
 * CBC ciphers, and runs them or plain DES for one direction of a session. NewMethod ties the
 * callbacks to a state size; OpenSSL then keeps that state in each outer context, and the inner
 * contexts stored there do the actual work. Those inner contexts carry the chaining from call to
 * call, so data has to pass through in stream order. CSsh1CipherCtx picks its method from a table
 * entry, and failures leave it as a thrown code.
 */
#include "ssh/ssh1_cipher.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/legacy_provider.h"
#include "ssh/ssh_error.h"

namespace {

[[noreturn]] void Crypto() { throw static_cast<int>(ssh_codes::kCrypto); }

constexpr int kBlock = 8;
const unsigned char kZeroIv[kBlock] = {};

// One inner CBC context keyed with `key` (its own chain, zero IV), or null.
EVP_CIPHER_CTX* InnerCbc(const char* name, const unsigned char* key, int keyLen, bool encrypt) {
  const EVP_CIPHER* c = CLegacyProvider::Cipher(name);
  EVP_CIPHER_CTX* ctx = c != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
  if (ctx == nullptr) return nullptr;
  // The cipher is selected without a key first, because the key length must be settled before the
  // key is loaded: Blowfish defaults to 16 bytes and needs 32 here, while 8-byte DES skips the
  // change. The -1 in the last call keeps the direction chosen in the first.
  if (EVP_CipherInit_ex(ctx, c, nullptr, nullptr, kZeroIv, encrypt ? 1 : 0) != 1 ||
      (keyLen != EVP_CIPHER_CTX_get_key_length(ctx) && EVP_CIPHER_CTX_set_key_length(ctx, keyLen) != 1) ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // With padding on, a decrypting update holds back the last block, and RunInner would then see
  // fewer bytes than it asked for.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Short output counts as failure. For 12 bytes only one block of 8 comes out and 4 stay buffered
// in the context, so lengths must be multiples of 8. A null context fails as well.
bool RunInner(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
  int outl = 0;
  return ctx != nullptr && EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1 &&
         static_cast<size_t>(outl) == len;
}

// ---- triple DES: the method's per-context data holds the three passes in
// the order they run.

struct SDes3State {
  // Owned by the state: Des3Cleanup frees them and resets them to null, so running it twice does
  // no harm.
  EVP_CIPHER_CTX* pass[3];
};

SDes3State* Des3State(EVP_CIPHER_CTX* ctx) { return static_cast<SDes3State*>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

int Des3Cleanup(EVP_CIPHER_CTX* ctx) {
  SDes3State* s = Des3State(ctx);
  if (s == nullptr) return 1;
  for (EVP_CIPHER_CTX*& p : s->pass) {
    EVP_CIPHER_CTX_free(p);
    p = nullptr;
  }
  return 1;
}

int Des3Init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int enc) {
  // Frees the passes of an earlier key, which would leak otherwise. On first use the pointers are
  // null because OpenSSL zeroes the state it allocates.
  Des3Cleanup(ctx);
  SDes3State* s = Des3State(ctx);
  const int keyLen = EVP_CIPHER_CTX_get_key_length(ctx);
  if (s == nullptr || key == nullptr || keyLen < 16) return 0;
  const unsigned char* k1 = key;
  const unsigned char* k2 = key + 8;
  // The 24-byte table entry takes k3 from bytes 16 to 23. A key of 16 to 23 bytes has no complete
  // third part, so k1 is used again.
  const unsigned char* k3 = keyLen >= 24 ? key + 16 : key;
  // Decryption undoes the passes from last to first, each with the opposite operation: encrypt k1,
  // decrypt k2, encrypt k3 is reversed by decrypt k3, encrypt k2, decrypt k1. Since every pass
  // chains on its own, the library's triple DES with one outer chain would give different bytes.
  if (enc != 0) {
    s->pass[0] = InnerCbc("DES-CBC", k1, 8, true);
    s->pass[1] = InnerCbc("DES-CBC", k2, 8, false);
    s->pass[2] = InnerCbc("DES-CBC", k3, 8, true);
  } else {
    s->pass[0] = InnerCbc("DES-CBC", k3, 8, false);
    s->pass[1] = InnerCbc("DES-CBC", k2, 8, true);
    s->pass[2] = InnerCbc("DES-CBC", k1, 8, false);
  }
  return s->pass[0] != nullptr && s->pass[1] != nullptr && s->pass[2] != nullptr ? 1 : 0;
}

int Des3Cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
  SDes3State* s = Des3State(ctx);
  if (s == nullptr) return 0;
  // The first pass moves the data to out and the other two work there in place. After a failure
  // the earlier chains have already advanced, so the context must be keyed again before further
  // use.
  return RunInner(s->pass[0], out, in, len) && RunInner(s->pass[1], out, out, len) &&
                 RunInner(s->pass[2], out, out, len)
             ? 1
             : 0;
}

// ---- Blowfish with swapped words: one Blowfish-CBC context.

struct SBfState {
  EVP_CIPHER_CTX* bf;
};

SBfState* BfState(EVP_CIPHER_CTX* ctx) { return static_cast<SBfState*>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

int BfCleanup(EVP_CIPHER_CTX* ctx) {
  SBfState* s = BfState(ctx);
  if (s == nullptr) return 1;
  EVP_CIPHER_CTX_free(s->bf);
  s->bf = nullptr;
  return 1;
}

int BfInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int enc) {
  BfCleanup(ctx);
  SBfState* s = BfState(ctx);
  if (s == nullptr || key == nullptr) return 0;
  // The length comes from the outer context, 32 by the method's definition. The IV argument is
  // unnamed and ignored, because InnerCbc starts the chain itself.
  s->bf = InnerCbc("BF-CBC", key, EVP_CIPHER_CTX_get_key_length(ctx), enc != 0);
  return s->bf != nullptr ? 1 : 0;
}

int BfCtrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  SBfState* s = BfState(ctx);
  if (s == nullptr || s->bf == nullptr) return -1;
  return EVP_CIPHER_CTX_ctrl(s->bf, type, arg, ptr);
}

// Reverses each group of four bytes, so 01 02 03 04 becomes 04 03 02 01. Applying it twice
// restores the data, and up to three bytes left at the end are not touched.
void SwapWords(unsigned char* p, size_t len) {
  for (size_t i = 0; i + 4 <= len; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

int BfCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
  SBfState* s = BfState(ctx);
  if (s == nullptr) return 0;
  // Under 4 bytes there is no word to swap; 1 to 3 bytes then fail in RunInner, as no full block
  // comes out.
  if (len < 4) return RunInner(s->bf, out, in, len) ? 1 : 0;
  // Copying first keeps the swap from altering the caller's input, and memmove allows the two
  // buffers to overlap.
  if (out != in) std::memmove(out, in, len);
  SwapWords(out, len);
  if (!RunInner(s->bf, out, out, len)) return 0;
  SwapWords(out, len);
  return 1;
}

// The caller owns the returned method; if any setter fails, the half-built one is freed and null
// is returned. stateSize must be the size of the struct the callbacks cast the context data to.
evp_cipher_st* NewMethod(int keyLen, int ivLen, unsigned long flags, int (*init)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int),
                         int (*run)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t),
                         int (*cleanup)(EVP_CIPHER_CTX*), int (*ctrl)(EVP_CIPHER_CTX*, int, int, void*), int stateSize) {
  EVP_CIPHER* m = EVP_CIPHER_meth_new(NID_undef, kBlock, keyLen);
  if (m == nullptr) return nullptr;
  if (EVP_CIPHER_meth_set_iv_length(m, ivLen) != 1 || EVP_CIPHER_meth_set_flags(m, flags) != 1 ||
      EVP_CIPHER_meth_set_init(m, init) != 1 || EVP_CIPHER_meth_set_do_cipher(m, run) != 1 ||
      EVP_CIPHER_meth_set_cleanup(m, cleanup) != 1 || EVP_CIPHER_meth_set_impl_ctx_size(m, stateSize) != 1 ||
      (ctrl != nullptr && EVP_CIPHER_meth_set_ctrl(m, ctrl) != 1)) {
    EVP_CIPHER_meth_free(m);
    return nullptr;
  }
  return m;
}

evp_cipher_st* Des() { return const_cast<evp_cipher_st*>(CLegacyProvider::Cipher("DES-CBC")); }

}  // namespace

evp_cipher_st* evp_ssh1_3des() {
  // The variable-length flag lets the 24 bytes of the table entry replace the default of 16. The
  // IV length is 0 because each inner chain starts on its own.
  return NewMethod(16, 0, EVP_CIPH_CBC_MODE | EVP_CIPH_VARIABLE_LENGTH, Des3Init, Des3Cipher, Des3Cleanup, nullptr,
                   sizeof(SDes3State));
}

evp_cipher_st* evp_ssh1_bf() {
  return NewMethod(32, kBlock, EVP_CIPH_CBC_MODE, BfInit, BfCipher, BfCleanup, BfCtrl, sizeof(SBfState));
}

const SSsh1Cipher ssh1_cipher[kSsh1CipherCount] = {
    {3, 24, evp_ssh1_3des, true, "3DES"},
    {6, 32, evp_ssh1_bf, true, "Blowfish"},
    {2, 8, Des, false, "DES"},
};

void CSsh1CipherCtx::Init(const unsigned char* key) {
  evp_cipher_st* c = cipher->cipher();
  if (c == nullptr) Crypto();
  // Recorded before the context is keyed, so a new method is not lost if keying throws. The DES
  // entry is a fetched cipher and must not be freed this way.
  if (cipher->owned) owned_cipher = c;
  CSshCipherCtx::Init(c, key, static_cast<int>(cipher->key_len), kZeroIv, false);
}

void CSsh1CipherCtx::Crypt(unsigned char* dst, const unsigned char* src, int len) {
  int outl = 0;
  // A length of 12 throws, while 0 is accepted and leaves the chain as it is.
  if (len < 0 || len % kBlock != 0) Crypto();
  if (len > 0 && (EVP_CipherUpdate(ctx, dst, &outl, src, len) != 1 || outl != len)) Crypto();
}
