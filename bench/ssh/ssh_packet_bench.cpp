// Packet throughput of the SSH transport: encrypt+MAC (Finalize) and
// decrypt+verify (Read) of 32 KiB CHANNEL_DATA packets with aes128-ctr and
// hmac-sha2-256-etm@openssh.com, with aes128-gcm@openssh.com and with
// chacha20-poly1305@openssh.com, each as a ratio against the same OpenSSL
// primitives called directly on the same bytes in the same run (the cost of
// the framing itself).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_packet.h"

namespace {

constexpr int kPayload = 32768;
constexpr int kPackets = 64;
// Pieces of this array overlap: the cipher key starts at 0, the MAC key at 16, the IV or second
// ChaCha20 key at 32. Keys and Raw must cut it the same way for a like comparison.
const unsigned char kKey[64] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

struct Suite {
  const char* cipher;
  // Null also leaves Keys::mac empty, so Finalize and Read are given a null MAC context.
  const char* mac;  // null for AEAD
};
const Suite kCtrEtm = {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"};
const Suite kGcm = {"aes128-gcm@openssh.com", nullptr};
const Suite kChacha = {"chacha20-poly1305@openssh.com", nullptr};

// One direction's state for a run of packets. Cipher state and seq belong together: a reader has
// to begin with a fresh Keys, as the writer did, and take the packets in order.
struct Keys {
  Keys(const Suite& s, bool encrypt) : cipher(FindSsh2Cipher(s.cipher), encrypt) {
    cipher.Init(kKey, kKey + 32);
    if (s.mac != nullptr) {
      mac = std::make_unique<CSsh2MacCtx>(FindSsh2Mac(s.mac));
      mac->Init(kKey + 16);
    }
  }
  CSsh2CipherCtx cipher;
  std::unique_ptr<CSsh2MacCtx> mac;
  uint32_t seq = 0;
};

// Feeds Read from memory. It keeps a reference, so the vector must outlive it, and it does not
// check lengths: the caller may ask for no more than the vector holds.
class CMemInput : public CSshInput {
 public:
  explicit CMemInput(const std::vector<unsigned char>& b) : b_(b) {}
  void Read(void* buf, int len) override {
    std::memcpy(buf, b_.data() + at_, static_cast<size_t>(len));
    at_ += static_cast<size_t>(len);
  }

 private:
  const std::vector<unsigned char>& b_;
  size_t at_ = 0;
};

const std::vector<unsigned char>& Data() {
  // Filled once, on the first call, then shared by all packets. The pattern wraps at 256: index 9
  // gives 279, stored as 23.
  static std::vector<unsigned char> d = [] {
    std::vector<unsigned char> v(kPayload);
    for (int i = 0; i < kPayload; ++i) v[i] = static_cast<unsigned char>(i * 31);
    return v;
  }();
  return d;
}

void Seal(CSsh2PacketOut& p, Keys& k) {
  // The body of CHANNEL_DATA: the recipient channel, then the data as a string, which puts a
  // 4-byte length before the bytes.
  p.AddUint32(5);
  p.AddString(Data().data(), kPayload);
  p.Finalize(&k.cipher, k.mac.get(), nullptr, k.seq);
}

std::vector<unsigned char> SealedStream(const Suite& s) {
  // A single Keys seals the whole stream, so the packets can only be opened from the first one on.
  Keys k(s, true);
  std::vector<unsigned char> wire;
  for (int i = 0; i < kPackets; ++i) {
    CSsh2PacketOut p(94);
    Seal(p, k);
    wire.insert(wire.end(), p.buf.data, p.buf.data + p.buf.len);
  }
  return wire;
}

void BM_Seal(benchmark::State& state, Suite s) {
  Keys k(s, true);
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      // A new packet each time, so building it and copying in 32 KiB are part of the measured
      // cost, unlike in BM_Raw, which reuses one buffer.
      CSsh2PacketOut p(94);
      Seal(p, k);
      benchmark::DoNotOptimize(p.buf.data);
    }
  }
  // Only payload counts, 64 x 32 KiB = 2 MiB per iteration. BM_Open and BM_Raw count the same,
  // which makes their rates divisible by one another.
  state.SetBytesProcessed(state.iterations() * kPackets * kPayload);
}

void BM_Open(benchmark::State& state, Suite s) {
  const std::vector<unsigned char> wire = SealedStream(s);
  CSsh2PacketIn p;
  for (auto _ : state) {
    // Made anew for every pass because the stream is replayed from its first packet; state left
    // over from the last pass would not fit it. The setup is timed, but spread over 64 packets.
    Keys k(s, false);
    CMemInput in(wire);
    for (int i = 0; i < kPackets; ++i) p.Read(in, &k.cipher, k.mac.get(), nullptr, k.seq);
    benchmark::DoNotOptimize(p.buf.data);
  }
  state.SetBytesProcessed(state.iterations() * kPackets * kPayload);
}

// The primitives alone on a packet-sized buffer: CTR then HMAC over the
// encrypted bytes, GCM with the 4 length bytes as additional data, or two
// ChaCha20 keys (length, then the one-time Poly1305 key and the payload)
// with Poly1305 over the sealed bytes.
struct Raw {
  explicit Raw(const Suite& s, bool encrypt)
      : gcm(s.mac == nullptr), chacha(std::strcmp(s.cipher, kChacha.cipher) == 0), encrypt(encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    // Has to be tested before gcm, here and in Run: ChaCha20 has no separate MAC name either, so
    // gcm is true for it too.
    if (chacha) {
      const unsigned char zero[16] = {};
      header = EVP_CIPHER_CTX_new();
      // ChaCha20 XORs a keystream, so the encrypt calls serve both directions. The keys are set
      // once here and Run renews only the IV.
      EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, kKey, zero);
      EVP_EncryptInit_ex(header, EVP_chacha20(), nullptr, kKey + 32, zero);
      mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
      mctx = EVP_MAC_CTX_new(mac);
      return;
    }
    EVP_CipherInit_ex(ctx, gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr, kKey, kKey + 32, encrypt);
    // A length of -1 installs the whole IV. The IV_GEN call in Run depends on this having been
    // done.
    if (gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<unsigned char*>(kKey + 32));
    if (!gcm) {
      mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      mctx = EVP_MAC_CTX_new(mac);
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                             OSSL_PARAM_construct_end()};
      // The HMAC key is given once; Run restarts the MAC with a null key, which keeps this one.
      EVP_MAC_init(mctx, kKey + 16, 32, params);
    }
  }
  // Which handles exist depends on the suite: GCM has only ctx, CTR has no header. The rest stay
  // null, which these OpenSSL calls accept.
  ~Raw() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(header);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
  }
  // Works in place on one packet: 4 length bytes, then len - 4 bytes of body. tag needs room for
  // 64 bytes, the size allowed to the HMAC.
  void Run(unsigned char* buf, int len, unsigned char* tag) {
    int n = 0;
    size_t m = 0;
    unsigned char seq[4] = {};
    if (chacha) {
      unsigned char iv[16] = {}, block[64] = {};
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      // Encrypting zeros yields the keystream itself; its first 32 bytes become the Poly1305 key.
      // Taking the full 64-byte block moves the counter on to 1, where the payload has to start.
      EVP_EncryptUpdate(ctx, block, &n, block, sizeof block);
      EVP_EncryptInit_ex(header, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(header, buf, &n, buf, 4);
      // The MAC covers encrypted bytes, so encryption comes before it and decryption, further
      // down, after it.
      if (encrypt) EVP_EncryptUpdate(ctx, buf + 4, &n, buf + 4, len - 4);
      EVP_MAC_init(mctx, block, 32, nullptr);
      EVP_MAC_update(mctx, buf, static_cast<size_t>(len));
      EVP_MAC_final(mctx, tag, &m, 16);
      if (!encrypt) EVP_EncryptUpdate(ctx, buf + 4, &n, buf + 4, len - 4);
      return;
    }
    if (gcm) {
      // One byte is enough: IV_GEN copies out only as many trailing IV bytes as asked for, while
      // it sets the full IV and steps its counter for the next packet.
      unsigned char iv[1];
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_IV_GEN, 1, iv);
      // When decrypting, the expected tag must be in place before the final call; when encrypting,
      // it exists only after it.
      if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      // A null output marks the input as additional data: the length is authenticated but not
      // encrypted.
      EVP_CipherUpdate(ctx, nullptr, &n, buf, 4);
      EVP_CipherUpdate(ctx, buf + 4, &n, buf + 4, len - 4);
      EVP_CipherFinal_ex(ctx, buf + len, &n);
      if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      return;
    }
    // Encrypt-then-MAC: the length stays in clear but is covered by the MAC, and the MAC is taken
    // over ciphertext in both directions.
    if (encrypt) EVP_CipherUpdate(ctx, buf + 4, &n, buf + 4, len - 4);
    EVP_MAC_init(mctx, nullptr, 0, nullptr);
    // SSH puts the 4-byte sequence number before the packet in the MAC. Here it stays constant, as
    // its value does not change the amount of work.
    EVP_MAC_update(mctx, seq, 4);
    EVP_MAC_update(mctx, buf, static_cast<size_t>(len));
    EVP_MAC_final(mctx, tag, &m, 64);
    if (!encrypt) EVP_CipherUpdate(ctx, buf + 4, &n, buf + 4, len - 4);
  }
  bool gcm, chacha, encrypt;
  EVP_CIPHER_CTX* ctx = nullptr;
  EVP_CIPHER_CTX* header = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* mctx = nullptr;
};

void BM_Raw(benchmark::State& state, Suite s, bool encrypt) {
  // Length field 4, padding-length byte 1, message type, channel and string length 9, payload
  // 32768, padding 10: 32792 bytes.
  const int len = 4 + 1 + 9 + kPayload + 10;  // about the packet's length
  std::vector<unsigned char> buf(static_cast<size_t>(len) + 64, 7);
  unsigned char tag[64] = {};
  Raw raw(s, encrypt);
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) raw.Run(buf.data(), len, tag);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kPackets * kPayload);
}

}  // namespace

// The table in main finds the results by function name and case name, as in BM_Seal/ctr_etm, so a
// renamed case must be renamed there too.
BENCHMARK_CAPTURE(BM_Seal, ctr_etm, kCtrEtm)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, ctr_etm_encrypt, kCtrEtm, true)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, ctr_etm, kCtrEtm)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, ctr_etm_decrypt, kCtrEtm, false)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seal, gcm, kGcm)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, gcm_encrypt, kGcm, true)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, gcm, kGcm)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, gcm_decrypt, kGcm, false)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seal, chacha, kChacha)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, chacha_encrypt, kChacha, true)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, chacha, kChacha)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Raw, chacha_decrypt, kChacha, false)->Repetitions(5)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  zlvbench::RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Each row holds the printed label, the packet benchmark and the primitives benchmark it is
  // divided by.
  const char* rows[][3] = {
      {"aes128-ctr + hmac-sha2-256-etm, encrypt+MAC", "BM_Seal/ctr_etm", "BM_Raw/ctr_etm_encrypt"},
      {"aes128-ctr + hmac-sha2-256-etm, decrypt+verify", "BM_Open/ctr_etm", "BM_Raw/ctr_etm_decrypt"},
      {"aes128-gcm, encrypt", "BM_Seal/gcm", "BM_Raw/gcm_encrypt"},
      {"aes128-gcm, decrypt+verify", "BM_Open/gcm", "BM_Raw/gcm_decrypt"},
      {"chacha20-poly1305, encrypt+MAC", "BM_Seal/chacha", "BM_Raw/chacha_encrypt"},
      {"chacha20-poly1305, decrypt+verify", "BM_Open/chacha", "BM_Raw/chacha_decrypt"},
  };
  for (const auto& r : rows) {
    const double ours = rep.Rate(r[1]), raw = rep.Rate(r[2]);
    // Guards the division, and leaves out a row whose primitives have no rate. A ratio of 0.9
    // means that framing costs a tenth of the raw speed.
    if (raw > 0)
      std::printf("%s: packets %.0f MiB/s, primitives %.0f MiB/s, ratio %.3f (target >= 0.85)\n", r[0],
                  ours / (1 << 20), raw / (1 << 20), ours / raw);
  }
  return 0;
}
