// Protocol 1.5 pieces: the CRC against zlib's CRC-32, the three ciphers
// against block-by-block computations made here from the plain block
// ciphers, the packet layout and the reader's checks, and the RSA keys and
// session key exchange.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/legacy_provider.h"
#include "foundation/wire.h"
#include "ssh/ssh1_cipher.h"
#include "ssh/ssh1_key.h"
#include "ssh/ssh1_packet.h"
#include "ssh/ssh_error.h"
#include "tests/ssh/ssh_test_util.h"

using sshtest::Bytes;
using sshtest::CBytesInput;
using sshtest::KeyBytes;
using sshtest::Thrown;

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- CRC

// The same CRC through zlib: its crc32 inverts before and after, so seeding
// it with all ones and inverting its result gives the uninverted CRC.
uint32_t ZlibUninverted(const Bytes& b) {
  return static_cast<uint32_t>(crc32(0xFFFFFFFFul, b.data(), static_cast<uInt>(b.size()))) ^ 0xFFFFFFFFu;
}

TEST(Ssh1Crc, MatchesZlibWithoutInversion) {
  // zlib's own CRC-32 gives the published check value.
  const Bytes check = Text("123456789");
  ASSERT_EQ(0xCBF43926u, crc32(0, check.data(), static_cast<uInt>(check.size())));
  EXPECT_EQ(0xCA6598D0u, CSsh1Crc::Compute(Text("abc").data(), 3));
  Bytes long_(5000);
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<unsigned char>(i * 31 + 7);
  // Without the inversions a CRC over no bytes stays at its zero seed. The null pointer goes with
  // length 0.
  EXPECT_EQ(0u, CSsh1Crc::Compute(nullptr, 0));
  for (const Bytes& b : {Text("abc"), check, Bytes(1, 0xFF), long_})
    EXPECT_EQ(ZlibUninverted(b), CSsh1Crc::Compute(b.data(), static_cast<int>(b.size()))) << b.size();
}

// ---- ciphers

// One block of a plain ECB cipher from the legacy provider.
Bytes Block(const char* name, const Bytes& key, const unsigned char* in, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  Bytes out(8);
  // The cipher is chosen first without a key, then the key length is set, then the key is loaded.
  // Blowfish takes keys of varying length, so a key given in the first call would be read with the
  // default length.
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), CLegacyProvider::Cipher(name), nullptr, nullptr, nullptr, encrypt));
  EXPECT_EQ(1, EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())));
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt));
  // With padding on, a decryption would hold its last block back for the final call, and the
  // single update below would leave `out` at zeros.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in, 8));
  return out;
}

// CBC written out over the ECB blocks, with a zero IV.
Bytes Cbc(const char* ecb, const Bytes& key, const Bytes& in, bool encrypt) {
  Bytes out(in.size()), chain(8, 0);
  // The input must be a whole number of 8-byte blocks, because each round reads and writes eight
  // bytes.
  for (size_t at = 0; at < in.size(); at += 8) {
    unsigned char x[8];
    if (encrypt) {
      for (int i = 0; i < 8; ++i) x[i] = in[at + i] ^ chain[i];
      chain = Block(ecb, key, x, true);
      std::copy(chain.begin(), chain.end(), out.begin() + static_cast<long>(at));
    } else {
      const Bytes y = Block(ecb, key, in.data() + at, false);
      for (int i = 0; i < 8; ++i) out[at + i] = y[i] ^ chain[i];
      // When decrypting, the chain is the ciphertext block just read, not the plaintext made from
      // it.
      chain.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at) + 8);
    }
  }
  return out;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)); }

// Reverses the bytes within each 4-byte word, so 01 02 03 04 becomes 04 03 02 01. A second pass
// restores the input, and a tail shorter than four bytes stays as it is.
Bytes SwapWords(Bytes b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  return b;
}

// Encryption as protocol 1 defines it, computed independently.
Bytes Ssh1Des3(const Bytes& key, const Bytes& in) {
  // A 16-byte key has two parts, so the third pass uses the first eight bytes again. Each of the
  // three passes is a complete CBC run with its own zero IV and its own chain. One chain around a
  // triple-DES block would give different ciphertext from the second block on.
  const Bytes k3 = key.size() >= 24 ? Slice(key, 16, 8) : Slice(key, 0, 8);
  return Cbc("DES-ECB", k3, Cbc("DES-ECB", Slice(key, 8, 8), Cbc("DES-ECB", Slice(key, 0, 8), in, true), false), true);
}
// Blowfish works here on words of the opposite byte order, so the words are swapped on the way in
// and again on the way out, with the CBC chaining done on the swapped data.
Bytes Ssh1Blowfish(const Bytes& key, const Bytes& in) { return SwapWords(Cbc("BF-ECB", key, SwapWords(in), true)); }
Bytes Ssh1Des(const Bytes& key, const Bytes& in) { return Cbc("DES-ECB", Slice(key, 0, 8), in, true); }

// Crypts in place in two calls, which matches a single run just when the context keeps its chain
// between them. The split must fall on a block boundary.
Bytes CryptInTwo(CSsh1CipherCtx& ctx, Bytes data, size_t split) {
  ctx.Crypt(data.data(), data.data(), static_cast<int>(split));
  ctx.Crypt(data.data() + split, data.data() + split, static_cast<int>(data.size() - split));
  return data;
}

TEST(Ssh1Cipher, KnownAnswersAgainstThePlainBlockCiphers) {
  // This entry is built by hand to reach the two-part key, since the 3DES row of the table has a
  // 24-byte key.
  const SSsh1Cipher des3short = {3, 16, evp_ssh1_3des, true, "3DES with a 16-byte key"};
  struct Case {
    const SSsh1Cipher* entry;
    std::function<Bytes(const Bytes&, const Bytes&)> expected;
  };
  const Case cases[] = {
      {&ssh1_cipher[0], Ssh1Des3},
      {&des3short, Ssh1Des3},
      {&ssh1_cipher[1], Ssh1Blowfish},
      {&ssh1_cipher[2], Ssh1Des},
  };
  Bytes plain(48);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13 + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry->name);
    const Bytes key = KeyBytes(c.entry->key_len, 5);
    const Bytes want = c.expected(key, plain);
    CSsh1CipherCtx enc(c.entry, true), dec(c.entry, false);
    // The contexts are given 32 bytes whatever the cipher's key length, while the expected value
    // uses key_len bytes. The comparison therefore also shows that a cipher takes its key from the
    // front of the longer one, as KeyBytes yields the same leading bytes for both lengths.
    enc.Init(KeyBytes(32, 5).data());
    dec.Init(KeyBytes(32, 5).data());
    // Two calls carry each CBC chain on.
    const Bytes got = CryptInTwo(enc, plain, 16);
    EXPECT_EQ(want, got);
    // Decryption is split at 24 where encryption was split at 16, so the result may not depend on
    // where the calls divide the stream.
    EXPECT_EQ(plain, CryptInTwo(dec, got, 24));
  }
}

// The position in the table matters as well as the values: the known-answer test above picks its
// rows by index.
TEST(Ssh1Cipher, TableOrderAndNumbers) {
  const char* names[] = {"3DES", "Blowfish", "DES"};
  const uint32_t numbers[] = {3, 6, 2}, keys[] = {24, 32, 8};
  for (int i = 0; i < kSsh1CipherCount; ++i) {
    EXPECT_STREQ(names[i], ssh1_cipher[i].name);
    EXPECT_EQ(numbers[i], ssh1_cipher[i].number);
    EXPECT_EQ(keys[i], ssh1_cipher[i].key_len);
  }
}

// ---- packets

Bytes Finalized(int type, const Bytes& data, CSsh1CipherCtx* cipher, int* start) {
  // The returned bytes begin at the start offset, because the buffer may have unused room in front
  // of the length field. When a cipher is given, its chain moves on with each packet, so packets
  // must be read in the order they were made here.
  CSsh1PacketOut p(type);
  p.AddBytes(data.data(), static_cast<int>(data.size()));
  *start = p.Finalize(cipher);
  return Bytes(p.buf.data + *start, p.buf.data + p.buf.len);
}

TEST(Ssh1Packet, LayoutOfFinalizedPackets) {
  struct Case {
    size_t data;
    int start;
    size_t wire;
  };
  // The length field counts type, data and CRC, that is data + 5, and the padding is 8 - length %
  // 8, so between 1 and 8 bytes. Three data bytes give length 8, padding 8 and 4 + 8 + 8 = 20
  // bytes on the wire. Two give length 7, padding 1 and 12 bytes. The start offset is 8 - padding:
  // 0 in the first case, 7 in the second.
  const Case cases[] = {{3, 0, 20}, {2, 7, 12}, {0, 5, 12}, {11, 0, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Bytes data(c.data, 0xAB);
    int start = -1;
    const Bytes wire = Finalized(23, data, nullptr, &start);
    EXPECT_EQ(c.start, start);
    ASSERT_EQ(c.wire, wire.size());
    const uint32_t length = LoadU32be(wire.data());
    EXPECT_EQ(c.data + 5, length);
    const size_t pad = 8 - length % 8;
    EXPECT_EQ(Bytes(pad, 0), Slice(wire, 4, pad)) << "zero padding without a cipher";
    EXPECT_EQ(23, wire[4 + pad]);
    // The CRC covers padding, type and data. The 8 taken off the size are the length field in
    // front and the CRC itself at the end.
    EXPECT_EQ(CSsh1Crc::Compute(wire.data() + 4, static_cast<int>(wire.size() - 8)), LoadU32be(&wire[wire.size() - 4]));
    CBytesInput in(wire);
    CSsh1PacketIn p;
    EXPECT_EQ(23, p.Read(in, nullptr));
    EXPECT_EQ(data, Bytes(p.GetBytes(static_cast<int>(c.data)), p.GetBytes(0)));
    EXPECT_TRUE(p.AtEnd());
    EXPECT_EQ(ssh_codes::kProtocol, Thrown([&] { p.GetByte(); })) << "reads stop before the CRC";
  }
}

TEST(Ssh1Packet, EncryptedStreamRoundTripsWithEveryCipher) {
  for (const SSsh1Cipher& c : ssh1_cipher) {
    SCOPED_TRACE(c.name);
    CSsh1CipherCtx enc(&c, true), dec(&c, false);
    enc.Init(KeyBytes(32, 9).data());
    dec.Init(KeyBytes(32, 9).data());
    Bytes stream;
    std::vector<Bytes> sent;
    // The sizes give different paddings: 0 data bytes make length 5 and padding 3, 7 make length
    // 12 and padding 4, 100 make length 105 and padding 7. A wrong count in one packet would also
    // spoil the decryption of those after it, as they share one cipher stream.
    for (size_t n : {0u, 1u, 7u, 8u, 100u, 65536u}) {
      Bytes data(n);
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 3 + n);
      int start = 0;
      const Bytes wire = Finalized(23, data, &enc, &start);
      stream.insert(stream.end(), wire.begin(), wire.end());
      sent.push_back(data);
    }
    CBytesInput in(stream);
    CSsh1PacketIn p;
    for (const Bytes& data : sent) {
      ASSERT_EQ(23, p.Read(in, &dec));
      // The range from pos to end is the data alone: the type has been read and the CRC lies
      // beyond end.
      EXPECT_EQ(data, Bytes(p.buf.data + p.pos, p.buf.data + p.end));
    }
    // The reader must take exactly the bytes of each packet, so nothing is left after the last.
    EXPECT_EQ(0u, in.Left());
  }
}

// A clear packet written by hand: length L, zero padding, type 14 and
// filler, then the CRC (or its complement).
Bytes RawPacket(uint32_t length, bool goodCrc) {
  // The length must be at least 4 to hold the CRC. At exactly 4 the padding is 4 and the CRC
  // starts at byte 8, where it overwrites the type. Such a packet still carries a matching CRC
  // over its padding, so the length rule has to refuse it.
  const size_t pad = 8 - length % 8;
  Bytes p(4 + pad + length, 0);
  StoreU32be(p.data(), length);
  p[4 + pad] = 14;
  const uint32_t crc = CSsh1Crc::Compute(p.data() + 4, static_cast<int>(p.size() - 8));
  StoreU32be(&p[p.size() - 4], goodCrc ? crc : ~crc);
  return p;
}

TEST(Ssh1Packet, ReaderChecksLengthAndCrc) {
  struct Case {
    const char* name;
    Bytes wire;
    int expected;  // 0: read
  };
  // The packet is whole but for its last CRC byte, so the length field promises one byte more than
  // the input holds.
  Bytes truncated = RawPacket(20, true);
  truncated.pop_back();
  const Case cases[] = {
      {"type alone", RawPacket(5, true), 0},
      {"largest length", RawPacket(CSsh1PacketIn::kMaxLength, true), 0},
      {"length 4", RawPacket(4, true), ssh_codes::kProtocol},
      {"length over the limit", RawPacket(CSsh1PacketIn::kMaxLength + 1, true), ssh_codes::kProtocol},
      {"wrong CRC", RawPacket(20, false), ssh_codes::kProtocol},
      {"truncated", truncated, ssh_codes::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBytesInput in(c.wire);
    CSsh1PacketIn p;
    EXPECT_EQ(c.expected, Thrown([&] { p.Read(in, nullptr); }));
    if (c.expected == 0) EXPECT_EQ(14, p.type);
  }
}

// ---- keys and the session key

Bytes Mpint1(const BIGNUM* n) {
  // An integer is a 16-bit count of bits followed by the big-endian bytes. 65537 has 17 bits and
  // takes three bytes: 00 11 01 00 01.
  Bytes b(2 + static_cast<size_t>(BN_num_bytes(n)));
  StoreU16be(b.data(), static_cast<uint16_t>(BN_num_bits(n)));
  BN_bn2bin(n, b.data() + 2);
  return b;
}

// A public key form with modulus `bits` long (random, odd) and exponent e.
Bytes PublicForm(int bits, unsigned long e) {
  BIGNUM* n = BN_new();
  BIGNUM* eb = BN_new();
  // The top bit is forced to one so that the modulus has exactly the requested bit count, which
  // the limit tests depend on. The number is not built from known primes, so these keys serve for
  // parsing and comparing, not for decrypting.
  BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_set_word(eb, e);
  Bytes out(4);
  StoreU32be(out.data(), static_cast<uint32_t>(bits));
  // The exponent comes before the modulus in this form.
  const Bytes me = Mpint1(eb), mn = Mpint1(n);
  out.insert(out.end(), me.begin(), me.end());
  out.insert(out.end(), mn.begin(), mn.end());
  BN_free(n);
  BN_free(eb);
  return out;
}

CSsh1Key Key(const Bytes& form) {
  CSsh1Key k;
  int pos = 0;
  k.Init(form.data(), static_cast<int>(form.size()), pos);
  // Init moves pos past what it has read, so a well-formed key must end exactly at the end of the
  // form. When Init throws, this line is not reached and the error goes to the caller's Thrown.
  EXPECT_EQ(static_cast<int>(form.size()), pos);
  return k;
}

TEST(Ssh1Key, PublicKeyChecks) {
  struct Case {
    int bits;
    unsigned long e;
    int expected;
  };
  // Both sides of each size limit are tried: 505 and 16384 bits pass, 504 and 16385 fail. The
  // exponent must be odd and greater than 1, so 1 and 65536 are refused with a modulus of
  // acceptable size.
  const Case cases[] = {
      {505, 65537, 0},  {16384, 3, 0}, {504, 65537, ssh_codes::kProtocol}, {16385, 65537, ssh_codes::kProtocol},
      {1024, 1, ssh_codes::kProtocol}, {1024, 65536, ssh_codes::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, e " + std::to_string(c.e));
    EXPECT_EQ(c.expected, Thrown([&] { Key(PublicForm(c.bits, c.e)); }));
  }
  const Bytes form = PublicForm(1024, 65537);
  EXPECT_EQ(ssh_codes::kProtocol, Thrown([&] { Key(Bytes(form.begin(), form.end() - 1)); }));
  EXPECT_TRUE(Key(form).IsEqual(Key(form)));
  EXPECT_FALSE(Key(form).IsEqual(Key(PublicForm(1024, 65537))));
}

TEST(Ssh1Kex, ServerKeysMustDifferBy128Bits) {
  struct Case {
    int host, server;
    int expected;
  };
  // A difference of exactly 128 bits is enough, whichever key is larger. 1124 - 1024 is 100 and
  // falls short, and equal sizes differ by 0.
  const Case cases[] = {{1024, 1152, 0}, {1152, 1024, 0}, {1024, 1124, ssh_codes::kProtocol}, {2048, 2048, ssh_codes::kProtocol}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " and " + std::to_string(c.server));
    const CSsh1Key host = Key(PublicForm(c.host, 65537)), server = Key(PublicForm(c.server, 65537));
    EXPECT_EQ(c.expected, Thrown([&] { CSsh1Kex::CheckServerKeys(host, server); }));
  }
}

TEST(Ssh1Kex, SessionIdAndKeyRecoveredWithThePrivateKeys) {
  const sshtest::STestKey hostPair = sshtest::MakeSsh1Key(1536), serverPair = sshtest::MakeSsh1Key(1024);
  CSsh1Key host = Key(hostPair.public_blob), server = Key(serverPair.public_blob);
  const unsigned char cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // MD5 of both moduli and the cookie.
  Bytes material;
  // The host modulus goes first, then the server modulus, each as bare bytes without a bit count.
  // Swapping them would give another session id.
  for (const CSsh1Key* k : {&host, &server}) {
    Bytes n(static_cast<size_t>(BN_num_bytes(k->Modulus())));
    BN_bn2bin(k->Modulus(), n.data());
    material.insert(material.end(), n.begin(), n.end());
  }
  material.insert(material.end(), cookie, cookie + 8);
  unsigned char md5[16];
  unsigned int md5Len = 0;
  ASSERT_EQ(1, EVP_Digest(material.data(), material.size(), md5, &md5Len, EVP_md5(), nullptr));
  unsigned char sid[16];
  CSsh1Kex::DeriveSessionId(host, server, cookie, sid);
  EXPECT_EQ(0, std::memcmp(md5, sid, 16));

  unsigned char key[32];
  BIGNUM* sent = BN_new();
  CSsh1Kex::GenerateSessionKey(host, server, sid, key, sent);
  // The larger key took the outer layer.
  host.AddPrivate(hostPair.private_blob.data(), static_cast<int>(hostPair.private_blob.size()));
  server.AddPrivate(serverPair.private_blob.data(), static_cast<int>(serverPair.private_blob.size()));
  // The layers come off from the outside in. The 1536-bit host key is the larger one, so it
  // decrypts first and leaves a number below the 1024-bit server modulus.
  host.Decrypt(sent);
  server.Decrypt(sent);
  unsigned char mixed[32];
  // The padded conversion keeps leading zero bytes, which a plain one would drop and so shift the
  // key. It also fails when the number needs more than 32 bytes, as it would if a layer were still
  // in place.
  ASSERT_EQ(32, BN_bn2binpad(sent, mixed, 32));
  // Just the first 16 of the 32 key bytes were mixed with the session id before encryption; the
  // rest must match directly.
  for (int i = 0; i < 16; ++i) mixed[i] ^= sid[i];
  EXPECT_EQ(0, std::memcmp(mixed, key, 32));
  BN_free(sent);
}

}  // namespace
