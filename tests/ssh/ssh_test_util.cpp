/*
 * Supplies the data that the transport tests feed to the SSH code: fixed key material, packets in
 * memory and generated key pairs. SLink keys a writer and a reader alike, so the bytes from Send
 * can be put in a CBytesInput and read back by Receive, as long as packets are received in the
 * order they were sent. The key makers take parameters out of OpenSSL keys, encode them with small
 * local helpers and join the pieces into blobs.
 */
#include "tests/ssh/ssh_test_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <cstring>
#include <sstream>

#include "ssh/ssh_data.h"
#include "ssh/ssh_error.h"

namespace sshtest {

void CBytesInput::Read(void* buf, int len) {
  // The check comes before any change, so a failed read leaves the position where it was. A
  // negative length is refused first, since the cast would turn it into a huge size. The code is
  // thrown as an int, the type that Thrown catches.
  if (len < 0 || static_cast<size_t>(len) > Left()) throw static_cast<int>(ssh_codes::kProtocol);
  std::memcpy(buf, bytes_.data() + at_, static_cast<size_t>(len));
  at_ += static_cast<size_t>(len);
}

Bytes Hex(const std::string& hex) {
  Bytes out;
  // Stops at the last full pair, so "abc" gives the single byte 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes KeyBytes(size_t n, int salt) {
  Bytes b(n);
  // With salt 1 the bytes start 1, 8, 15; at i = 37 the sum 260 wraps to 4.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + salt) & 0xFF);
  return b;
}

SLink::SLink(const char* cipher, const char* mac, bool compress) {
  if (cipher != nullptr && *cipher != 0) {
    const SSsh2Cipher* c = FindSsh2Cipher(cipher);
    enc = std::make_unique<CSsh2CipherCtx>(c, true);
    dec = std::make_unique<CSsh2CipherCtx>(c, false);
    // Both ends must get the same two buffers, or the reader could not undo what the writer did.
    // Salts 1, 2 and 3 keep the two cipher inputs and the MAC key different from each other.
    enc->Init(KeyBytes(64, 1).data(), KeyBytes(64, 2).data());
    dec->Init(KeyBytes(64, 1).data(), KeyBytes(64, 2).data());
  }
  if (mac != nullptr && *mac != 0) {
    const SSsh2Mac* m = FindSsh2Mac(mac);
    mac_out = std::make_unique<CSsh2MacCtx>(m);
    mac_in = std::make_unique<CSsh2MacCtx>(m);
    mac_out->Init(KeyBytes(64, 3).data());
    mac_in->Init(KeyBytes(64, 3).data());
  }
  if (compress) {
    deflate = std::make_unique<CSshZStream>(true);
    inflate = std::make_unique<CSshZStream>(false);
  }
}

Bytes SLink::Send(const Bytes& payload) {
  // The first payload byte becomes the message number and the rest the body; at() throws
  // std::out_of_range on an empty payload.
  CSsh2PacketOut p(payload.at(0));
  p.AddBytes(payload.data() + 1, static_cast<int>(payload.size() - 1));
  p.Finalize(enc.get(), mac_out.get(), deflate.get(), seq_out);
  return Bytes(p.buf.data, p.buf.data + p.buf.len);
}

Bytes SLink::Receive(CSshInput& in) {
  CSsh2PacketIn p;
  p.Read(in, dec.get(), mac_in.get(), inflate.get(), seq_in);
  return Bytes(p.Payload(), p.Payload() + p.PayloadLength());
}

namespace {

Bytes Bn(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  // OpenSSL allocates the number because b starts null, so this function must free it. It may be a
  // private value, hence the clearing form of the free.
  EVP_PKEY_get_bn_param(k, name, &b);
  CReallocBuffer out;
  CSshDataMnpl::AddMpint2(&out, b);
  BN_clear_free(b);
  return Bytes(out.data, out.data + out.len);
}

Bytes Str(const std::string& s) {
  CReallocBuffer out;
  // No length is passed with the C string, so this overload is for text; binary data goes through
  // the one below.
  CSshDataMnpl::AddString(&out, s.c_str());
  return Bytes(out.data, out.data + out.len);
}

Bytes Str(const Bytes& s) {
  CReallocBuffer out;
  CSshDataMnpl::AddString(&out, s.data(), static_cast<int>(s.size()));
  return Bytes(out.data, out.data + out.len);
}

// A protocol 1 mpint (16-bit bit count, then the bytes), written here
// rather than with the client's writer.
Bytes Mpint1(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  const int bits = BN_num_bits(b);
  // For e = 65537 the bit count is 17, so the result is 00 11 01 00 01.
  Bytes out{static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  out.resize(2 + static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data() + 2);
  BN_clear_free(b);
  return out;
}

std::string Decimal(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  char* d = BN_bn2dec(b);
  std::string out(d);
  OPENSSL_free(d);
  BN_free(b);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Base64(const Bytes& b) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte that the resize drops: 4
  // input bytes need 8 characters plus 1.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

STestKey MakeKey(const SSsh2Ktype* ktype, int bits) {
  STestKey k;
  EVP_PKEY* p = nullptr;
  std::string blobName;
  switch (ktype->kind) {
    case SSsh2Ktype::kRsa:
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
      blobName = "ssh-rsa";
      k.public_blob = Cat({Str(blobName), Bn(p, OSSL_PKEY_PARAM_RSA_E), Bn(p, OSSL_PKEY_PARAM_RSA_N)});
      k.private_blob = Cat({Bn(p, OSSL_PKEY_PARAM_RSA_D), Bn(p, OSSL_PKEY_PARAM_RSA_FACTOR1),
                            Bn(p, OSSL_PKEY_PARAM_RSA_FACTOR2), Bn(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)});
      break;
    case SSsh2Ktype::kDsa: {
      EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
      EVP_PKEY* params = nullptr;
      EVP_PKEY_paramgen_init(pc);
      // An ssh-dss signature holds two 160-bit numbers, so q has to be 160 bits. The domain
      // parameters are generated first, and the key is then made from them in a second context.
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 1024);
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc, 160);
      EVP_PKEY_paramgen(pc, &params);
      EVP_PKEY_CTX_free(pc);
      pc = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
      EVP_PKEY_keygen_init(pc);
      EVP_PKEY_keygen(pc, &p);
      EVP_PKEY_CTX_free(pc);
      EVP_PKEY_free(params);
      blobName = "ssh-dss";
      k.public_blob = Cat({Str(blobName), Bn(p, OSSL_PKEY_PARAM_FFC_P), Bn(p, OSSL_PKEY_PARAM_FFC_Q),
                           Bn(p, OSSL_PKEY_PARAM_FFC_G), Bn(p, OSSL_PKEY_PARAM_PUB_KEY)});
      k.private_blob = Bn(p, OSSL_PKEY_PARAM_PRIV_KEY);
      break;
    }
    case SSsh2Ktype::kEcdsa: {
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ktype->curve);
      // An uncompressed P-521 point takes 1 + 2 * 66 = 133 bytes, so 160 leaves room.
      unsigned char q[160];
      size_t qlen = 0;
      EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, q, sizeof q, &qlen);
      blobName = ktype->name;
      k.public_blob = Cat({Str(blobName), Str(std::string(ktype->curve_ssh)), Str(Bytes(q, q + qlen))});
      k.private_blob = Bn(p, OSSL_PKEY_PARAM_PRIV_KEY);
      break;
    }
    case SSsh2Ktype::kEd25519: {
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      unsigned char seed[32], pub[32];
      size_t n = sizeof seed;
      EVP_PKEY_get_raw_private_key(p, seed, &n);
      // The length is both input and output, so it is set to the buffer size again before the
      // second call.
      n = sizeof pub;
      EVP_PKEY_get_raw_public_key(p, pub, &n);
      blobName = ktype->name;
      k.public_blob = Cat({Str(blobName), Str(Bytes(pub, pub + 32))});
      // The private part is one 64-byte string, the seed followed by the public key, and not an
      // mpint as for the other kinds.
      k.private_blob = Str(Cat({Bytes(seed, seed + 32), Bytes(pub, pub + 32)}));
      break;
    }
  }
  EVP_PKEY_free(p);
  k.openssh = blobName + " " + Base64(k.public_blob);
  return k;
}

STestKey MakeSsh1Key(int bits) {
  STestKey k;
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  const uint32_t b = static_cast<uint32_t>(bits);
  // The bit count is written big-endian: 2048 becomes 00 00 08 00.
  Bytes head{static_cast<unsigned char>(b >> 24), static_cast<unsigned char>(b >> 16), static_cast<unsigned char>(b >> 8),
             static_cast<unsigned char>(b)};
  k.public_blob = Cat({head, Mpint1(p, OSSL_PKEY_PARAM_RSA_E), Mpint1(p, OSSL_PKEY_PARAM_RSA_N)});
  k.private_blob = Cat({Mpint1(p, OSSL_PKEY_PARAM_RSA_D), Mpint1(p, OSSL_PKEY_PARAM_RSA_FACTOR1),
                        Mpint1(p, OSSL_PKEY_PARAM_RSA_FACTOR2), Mpint1(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)});
  k.openssh = Decimal(p, OSSL_PKEY_PARAM_RSA_E) + " " + Decimal(p, OSSL_PKEY_PARAM_RSA_N);
  EVP_PKEY_free(p);
  return k;
}

Bytes PubFileBlob(const std::string& text) {
  std::istringstream in(text);
  std::string type, b64;
  in >> type >> b64;
  Bytes out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return Bytes();
  size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YWI=" returns 3, and taking off one for
  // the '=' leaves the 2 real bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace sshtest
