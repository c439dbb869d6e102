// SSH2 packets: every cipher and MAC row in both orders of encryption and
// MAC, compression, the length, padding, tag and MAC checks of the reader,
// and known answers of the ciphers that current servers no longer offer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "foundation/wire.h"
#include "ssh/ssh_error.h"
#include "tests/ssh/ssh_test_util.h"

using sshtest::Bytes;
using sshtest::CBytesInput;
using sshtest::Hex;
using sshtest::KeyBytes;
using sshtest::SLink;

using sshtest::Thrown;

namespace {

Bytes Payload(size_t n, unsigned char msg = 94) {
  Bytes p(n);
  p[0] = msg;
  for (size_t i = 1; i < n; ++i) p[i] = static_cast<unsigned char>(i % 251);
  return p;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A clear packet written by hand: length L, padding length `pad`, message 2
// and filler, then the MAC of `mac` (sequence number 0) when given.
Bytes RawPacket(uint32_t len, int pad, CSsh2MacCtx* mac) {
  Bytes p(4 + len, 0);
  StoreU32be(p.data(), len);
  p[4] = static_cast<unsigned char>(pad);
  p[5] = 2;
  if (mac != nullptr) {
    Bytes m(mac->Length());
    mac->Compute(0, p.data(), static_cast<int>(p.size()), m.data());
    p = Cat(p, m);
  }
  return p;
}

std::unique_ptr<CSsh2MacCtx> Mac(const char* name) {
  auto m = std::make_unique<CSsh2MacCtx>(FindSsh2Mac(name));
  m->Init(KeyBytes(64, 3).data());
  return m;
}

int ReadRaw(const Bytes& wire, CSsh2MacCtx* mac) {
  return Thrown([&] {
    CBytesInput in(wire);
    CSsh2PacketIn p;
    uint32_t seq = 0;
    p.Read(in, nullptr, mac, nullptr, seq);
  });
}

Bytes Hmac(const char* digest, const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(), out,
            sizeof out, &n);
  return Bytes(out, out + n);
}

Bytes AesCtr(const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, KeyBytes(16, 1).data(), KeyBytes(16, 2).data());
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// RC4 written out here as the independent computation for the arcfour rows.
Bytes Rc4Stream(const Bytes& key, size_t drop, size_t n) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out;
  for (size_t k = 0, i = 0, j = 0; k < drop + n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    if (k >= drop) out.push_back(s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

}  // namespace

TEST(SshPacket, EveryCipherAndMacRowCarriesPackets) {
  const char* macs[] = {"hmac-sha2-256", "hmac-sha1-96-etm@openssh.com", "hmac-md5", "hmac-sha2-512-etm@openssh.com"};
  for (const SSsh2Cipher& c : ssh2_cipher) {
    for (const char* mac : macs) {
      if (c.tag_len != 0 && mac != macs[0]) continue;  // AEAD: no MAC
      for (bool compress : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.tag_len ? "" : mac) + (compress ? " zlib" : ""));
        SLink link(c.name, c.tag_len ? nullptr : mac, compress);
        const size_t sizes[] = {1, 777, 32768};
        Bytes wire;
        for (size_t n : sizes) wire = Cat(wire, link.Send(Payload(n)));
        CBytesInput in(wire);
        for (size_t n : sizes) ASSERT_EQ(link.Receive(in), Payload(n));
        EXPECT_EQ(in.Left(), 0u);
        EXPECT_EQ(link.seq_out, 3u);
        EXPECT_EQ(link.seq_in, 3u);
      }
    }
  }
}

TEST(SshPacket, OneBytePayloadWithoutCipher) {
  SLink link(nullptr, nullptr, false);
  const Bytes wire = link.Send(Payload(1, 2));
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(LoadU32be(wire.data()), 12u);
  EXPECT_EQ(wire[4], 10);
}

// Where the MAC sits and what it covers, recomputed with plain OpenSSL calls.
TEST(SshPacket, ClassicAndEncryptThenMacCoverage) {
  const Bytes payload = Payload(100);
  {
    SLink link("aes128-ctr", "hmac-sha2-256", false);
    const Bytes wire = link.Send(payload);
    const Bytes body(wire.begin(), wire.end() - 32);
    const Bytes clear = AesCtr(body);
    const uint32_t len = LoadU32be(clear.data());
    EXPECT_NE(LoadU32be(wire.data()), len);  // the length travels encrypted
    EXPECT_EQ((len + 4) % 16, 0u);
    ASSERT_EQ(wire.size(), 4 + len + 32);
    EXPECT_EQ(Bytes(clear.begin() + 5, clear.begin() + 5 + 100), payload);
    EXPECT_EQ(Hmac("SHA256", KeyBytes(32, 3), Cat({0, 0, 0, 0}, clear)), Bytes(wire.end() - 32, wire.end()));
  }
  {
    SLink link("aes128-ctr", "hmac-sha2-256-etm@openssh.com", false);
    const Bytes wire = link.Send(payload);
    const uint32_t len = LoadU32be(wire.data());  // in clear
    EXPECT_EQ(len % 16, 0u);
    ASSERT_EQ(wire.size(), 4 + len + 32);
    const Bytes body(wire.begin(), wire.end() - 32);
    EXPECT_EQ(Hmac("SHA256", KeyBytes(32, 3), Cat({0, 0, 0, 0}, body)), Bytes(wire.end() - 32, wire.end()));
    const Bytes clear = AesCtr(Bytes(body.begin() + 4, body.end()));
    EXPECT_EQ(Bytes(clear.begin() + 1, clear.begin() + 101), payload);
  }
}

TEST(SshPacket, GcmLengthIsAuthenticated) {
  SLink link("aes256-gcm@openssh.com", nullptr, false);
  const Bytes wire = link.Send(Payload(100));
  const uint32_t len = LoadU32be(wire.data());
  EXPECT_EQ(len % 16, 0u);
  ASSERT_EQ(wire.size(), 4 + len + 16);
  for (unsigned char flip : {0x10, 0x20}) {
    SLink again("aes256-gcm@openssh.com", nullptr, false);
    Bytes bad = wire;
    bad[3] ^= flip;  // still a multiple of the block size
    CBytesInput in(Cat(bad, Bytes(64, 0)));
    EXPECT_EQ(Thrown([&] { again.Receive(in); }), ssh_codes::kProtocol);
  }
  SLink fresh("aes256-gcm@openssh.com", nullptr, false);
  CBytesInput in(wire);
  EXPECT_EQ(fresh.Receive(in), Payload(100));
}

TEST(SshPacket, FlippedMacIsRejected) {
  for (const char* mac : {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"}) {
    SLink link("aes128-ctr", mac, false);
    Bytes wire = link.Send(Payload(50));
    wire.back() ^= 1;
    CBytesInput in(wire);
    EXPECT_EQ(Thrown([&] { link.Receive(in); }), ssh_codes::kProtocol) << mac;
  }
}

TEST(SshPacket, LengthLimits) {
  struct Case {
    const char* mac;  // t is its length; no cipher
    uint32_t len;
    bool accepted;
  };
  const Case cases[] = {
      {nullptr, 34996, true},   {nullptr, 34997, false},  {nullptr, 35004, false},
      {"hmac-sha1-96-etm@openssh.com", 34984, true},     {"hmac-sha1-96-etm@openssh.com", 34985, false},
      {"hmac-sha1-96-etm@openssh.com", 34992, false},    {"hmac-sha2-256", 34964, true},
      {"hmac-sha2-256", 34965, false},                   {"hmac-sha2-256", 34972, false},
      {nullptr, 5, false},      {nullptr, 0x80000004u, false},
  };
  for (const Case& c : cases) {
    auto mac = c.mac ? Mac(c.mac) : nullptr;
    const uint32_t built = c.len > 40000 ? 12 : c.len;
    Bytes wire = RawPacket(built, 4, mac.get());
    StoreU32be(wire.data(), c.len);
    EXPECT_EQ(ReadRaw(wire, mac.get()), c.accepted ? 0 : ssh_codes::kProtocol)
        << (c.mac ? c.mac : "none") << " " << c.len;
  }
}

TEST(SshPacket, PaddingBelowFourIsRejectedEvenWithValidMac) {
  // The classic order checks the padding before the MAC, encrypt-then-MAC after it.
  const std::pair<const char*, uint32_t> macs[] = {{"hmac-sha2-256", 28}, {"hmac-sha2-256-etm@openssh.com", 32}};
  for (const auto& [mac, len] : macs) {
    auto m = Mac(mac);
    EXPECT_EQ(ReadRaw(RawPacket(len, 4, m.get()), m.get()), 0) << mac;
    EXPECT_EQ(ReadRaw(RawPacket(len, 3, m.get()), m.get()), ssh_codes::kProtocol) << mac;
  }
  // No room left for a payload.
  EXPECT_EQ(ReadRaw(RawPacket(12, 11, nullptr), nullptr), ssh_codes::kProtocol);
  // Length plus 4 not a multiple of 8.
  EXPECT_EQ(ReadRaw(RawPacket(14, 4, nullptr), nullptr), ssh_codes::kProtocol);
}

TEST(SshPacket, DecompressedSizeIsBounded) {
  SLink link(nullptr, nullptr, true);
  const Bytes fits = Payload(200 * 1024);
  const Bytes bomb(1024 * 1024, 0);
  Bytes bombPayload = bomb;
  bombPayload[0] = 94;
  const Bytes wire = Cat(link.Send(fits), link.Send(bombPayload));
  EXPECT_LT(wire.size(), 34000u);
  CBytesInput in(wire);
  EXPECT_EQ(link.Receive(in), fits);
  EXPECT_EQ(Thrown([&] { link.Receive(in); }), ssh_codes::kCompression);
}

// Rows that current servers no longer offer, against published vectors and
// an RC4 written out in this test.
TEST(SshCipher, KnownAnswers) {
  for (const char* name : {"arcfour", "arcfour128", "arcfour256"}) {
    const SSsh2Cipher* c = FindSsh2Cipher(name);
    CSsh2CipherCtx ctx(c, true);
    ctx.Init(KeyBytes(64, 1).data(), KeyBytes(64, 2).data());
    Bytes data(64, 0);
    ctx.Crypt(data.data(), data.data(), 64, false, false);
    EXPECT_EQ(data, Rc4Stream(KeyBytes(c->key_len, 1), c->discard_len, 64)) << name;
  }
  struct Block {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Block blocks[] = {
      // Blowfish variable-key test data (16-byte key), CAST-128 of RFC 2144 B.1.
      {"blowfish-cbc", "F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
      {"cast128-cbc", "0123456712345678234567893456789A", "0123456789ABCDEF", "238B4FE5847E44B2"},
  };
  for (const Block& b : blocks) {
    const SSsh2Cipher* c = FindSsh2Cipher(b.name);
    const Bytes zeroIv(8, 0);
    CSsh2CipherCtx enc(c, true), dec(c, false);
    enc.Init(Hex(b.key).data(), zeroIv.data());
    dec.Init(Hex(b.key).data(), zeroIv.data());
    // Two blocks: the first is the published one (zero IV), the second is chained.
    Bytes data = Cat(Hex(b.plain), Hex(b.plain));
    enc.Crypt(data.data(), data.data(), 16, false, false);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), Hex(b.cipher)) << b.name;
    EXPECT_NE(Bytes(data.begin() + 8, data.end()), Hex(b.cipher)) << b.name;
    dec.Crypt(data.data(), data.data(), 16, false, false);
    EXPECT_EQ(data, Cat(Hex(b.plain), Hex(b.plain))) << b.name;
  }
}

namespace {

// ChaCha20 as first published (64-bit block counter, 64-bit nonce), written
// here from its description so that the packet below is checked against a
// computation that shares nothing with the cipher context.
Bytes ChachaStream(const Bytes& key, uint64_t counter, const unsigned char nonce[8], size_t n) {
  auto le = [](const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  auto rotl = [](uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  Bytes out;
  for (; out.size() < n; ++counter) {
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = le(key.data() + 4 * i);
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    in[14] = le(nonce);
    in[15] = le(nonce + 4);
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    auto qr = [&](int a, int b, int c, int d) {
      x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
      x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
      x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
      x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int r = 0; r < 10; ++r) {
      qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
      qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
    for (int i = 0; i < 16 && out.size() < n; ++i)
      for (int b = 0; b < 4 && out.size() < n; ++b) out.push_back(static_cast<unsigned char>((x[i] + in[i]) >> (8 * b)));
  }
  return out;
}

Bytes Poly1305(const Bytes& key, const Bytes& data) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(m);
  Bytes tag(16);
  size_t n = 0;
  EVP_MAC_init(c, key.data(), key.size(), nullptr);
  EVP_MAC_update(c, data.data(), data.size());
  EVP_MAC_final(c, tag.data(), &n, tag.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  return tag;
}

}  // namespace

// chacha20-poly1305@openssh.com: the length sealed with the second half of
// the key, the payload with the first from block 1 on, the tag keyed from
// block 0 over both sealed parts, the sequence number as nonce; and the
// reader refuses a changed length, body or tag before it opens anything.
TEST(SshPacket, ChachaPolyAgainstAnIndependentComputation) {
  const char* name = "chacha20-poly1305@openssh.com";
  SLink link(name, nullptr, false);
  const Bytes key = KeyBytes(64, 1);
  const Bytes k2(key.begin(), key.begin() + 32), k1(key.begin() + 32, key.end());
  for (uint32_t seq : {0u, 1u, 2u}) {
    SCOPED_TRACE(seq);
    const Bytes payload = Payload(100 + seq);
    const Bytes wire = link.Send(payload);
    unsigned char nonce[8] = {};
    StoreU32be(nonce + 4, seq);
    const Bytes lenStream = ChachaStream(k1, 0, nonce, 4);
    Bytes clearLen(4);
    for (int i = 0; i < 4; ++i) clearLen[i] = wire[i] ^ lenStream[i];
    const uint32_t len = LoadU32be(clearLen.data());
    ASSERT_EQ(wire.size(), 4 + len + 16);
    EXPECT_EQ(len % 8, 0u);
    const Bytes polyKey = ChachaStream(k2, 0, nonce, 32);
    const Bytes sealed(wire.begin(), wire.end() - 16);
    EXPECT_EQ(Poly1305(polyKey, sealed), Bytes(wire.end() - 16, wire.end()));
    const Bytes body = ChachaStream(k2, 1, nonce, len);
    Bytes clear(len);
    for (size_t i = 0; i < len; ++i) clear[i] = wire[4 + i] ^ body[i];
    const unsigned pad = clear[0];
    ASSERT_GE(pad, 4u);
    EXPECT_EQ(Bytes(clear.begin() + 1, clear.end() - pad), payload);
  }

  const Bytes wire = SLink(name, nullptr, false).Send(Payload(64));
  for (size_t at : {size_t{2}, size_t{9}, wire.size() - 1}) {
    SLink reader(name, nullptr, false);
    Bytes bad = wire;
    bad[at] ^= 0x01;
    CBytesInput in(Cat(bad, Bytes(64, 0)));
    EXPECT_EQ(Thrown([&] { reader.Receive(in); }), ssh_codes::kProtocol) << at;
  }
  // The same packet under another sequence number does not open.
  SLink later(name, nullptr, false);
  later.seq_in = 1;
  CBytesInput in(Cat(wire, Bytes(64, 0)));
  EXPECT_EQ(Thrown([&] { later.Receive(in); }), ssh_codes::kProtocol);
}
