/*
 * Carries SSH packets over a blocking socket: it swaps identification strings, runs the protocol 2
 * key exchange and reads and writes packets for both protocols. KeyExchange2 sends our offers,
 * lets Negotiate choose the algorithms, lets RunMethod agree on a secret and check the host key,
 * and then installs the new keys. ReadPacket2Within handles housekeeping messages itself,
 * including a key exchange the server starts, so callers see just the messages their policy
 * delivers. Failures leave as thrown int codes. The sequence numbers, ciphers and compression
 * streams belong to the session's thread, while the status text is guarded by sockets_lock.
 */
#include "ssh/ssh_transport.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/blocking_socket.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "ruleset/rset.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_key.h"
#include "ssh/ssh_ossl.h"

using namespace ssh_ossl;

namespace {

// Lines a server may send before its identification.
constexpr int kMaxPreIdentLines = 1024;
constexpr size_t kMaxLine = 1024;

// An empty string yields one empty name, so the result has at least one element and front() is
// valid on it.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// The first name of the client's list that the server's list also holds.
std::string Choose(const std::string& client, const std::string& server, int code) {
  // The client's order decides: with "a,b,c" against "c,b" the result is "b". When nothing
  // matches, the caller's code tells which kind of algorithm was missing.
  const std::vector<std::string> offered = SplitList(server);
  for (const std::string& c : SplitList(client))
    if (std::find(offered.begin(), offered.end(), c) != offered.end()) return c;
  throw code;
}

// ReadIdentLine stops at the line feed but keeps a carriage return, which must go because the
// exchange hash covers the identification without its line ending.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ParseDecimal(const std::string& s, unsigned* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be digits: "99x" stops early and is refused, as is a number too large for
  // unsigned.
  return ec == std::errc() && end == s.data() + s.size();
}

int64_t NowMs() {
  // The steady clock keeps deadlines right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Bn BnFromHex(const char* hex) {
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, hex) == 0) Crypto();
  return Bn(b);
}

// The shared secret of our key and the peer's as an unsigned number; a
// non-zero `length` is the exact length the raw secret must have.
Bn SharedSecret(EVP_PKEY* mine, EVP_PKEY* peer, size_t length) {
  PkeyCtx ctx = NewCtx(mine);
  size_t n = 0;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    Crypto();
  CSecretBytes secret(n);
  // The second call sets n to the length really written, which may be shorter than the size asked
  // for, so the conversion below uses n and not the buffer size.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || (length != 0 && n != length)) Crypto();
  Bn k = NewBn(true);
  if (BN_bin2bn(secret.data(), static_cast<int>(n), k.get()) == nullptr) Crypto();
  return k;
}

}  // namespace

// Everything one key exchange creates; freed when it ends, also on failure.
struct CSshTransport::SKexRun {
  const SSsh2Kex* kex = nullptr;
  const SSsh2Ktype* ktype = nullptr;
  const SSsh2Cipher* cipher_out = nullptr;
  const SSsh2Cipher* cipher_in = nullptr;
  // Both MACs stay null for a cipher with its own authentication tag.
  const SSsh2Mac* mac_out = nullptr;
  const SSsh2Mac* mac_in = nullptr;
  // Indexes into ssh2_comp.
  int comp_out = 0, comp_in = 0;
  // The largest key, block, IV or MAC size in bytes over both directions.
  int need = 0;
  // Kept as sent and received, because the exchange hash covers them.
  std::vector<unsigned char> ic, is;  // both KEXINIT payloads
  std::vector<unsigned char> h;       // exchange hash
  Bn k;                               // shared secret
  std::unique_ptr<CSsh2Key> host_key;
};

CSshTransport::CSshTransport(CBlockingSocket& socket, const PROXY_SERVER& server)
    : socket_(socket), server_(server), input_(socket) {}

CSshTransport::~CSshTransport() = default;

int CSshTransport::Descriptor() const { return socket_.sock; }

void CSshTransport::CSocketInput::Read(void* buf, int len) { s_.Read(buf, len); }

std::string CSshTransport::CipherStatus() const {
  // The text is copied out under the lock, since the session thread may replace it during a key
  // exchange. GetStatSshTunnels calls this with the lock already held, which the recursive mutex
  // allows.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  return cipher_status_;
}

void CSshTransport::SetCipherStatus(const std::string& s) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  cipher_status_ = s;
}

// ---- identification

std::string CSshTransport::ReadIdentLine() {
  std::string line;
  // Reads byte by byte so that nothing after the line feed is taken: those bytes already belong to
  // the first packet. A line longer than 1024 bytes comes back in pieces.
  while (line.size() < kMaxLine) {
    char c = 0;
    socket_.Read(&c, 1);
    if (c == '\n') break;
    line.push_back(c == '\0' ? '^' : c);
  }
  return line;
}

void CSshTransport::ExchangeIdentString() {
  std::string line;
  for (int n = 0;; ++n) {
    // The identification has to be among the first 1024 lines, or a server that keeps sending text
    // would hold the session here.
    if (n == kMaxPreIdentLines) throw static_cast<int>(ssh_codes::kProtocol);
    line = ReadIdentLine();
    if (line.compare(0, 4, "SSH-") == 0) break;
  }
  server_ident_ = Trim(line);
  // The search starts behind "SSH-": in "SSH-2.0-name" it finds the dash at index 7, so the
  // version is the three characters "2.0".
  const size_t dash = server_ident_.size() < 4 ? std::string::npos : server_ident_.find('-', 4);
  if (dash == std::string::npos) throw static_cast<int>(ssh_codes::kProtocol);
  const std::string version = server_ident_.substr(4, dash - 4);
  const size_t dot = version.find('.');
  unsigned major = 0, minor = 0;
  if (dot == std::string::npos || !ParseDecimal(version.substr(0, dot), &major) ||
      !ParseDecimal(version.substr(dot + 1), &minor))
    throw static_cast<int>(ssh_codes::kProtocol);
  const bool ssh1 = server_.type == PROXY_SERVER::kSsh1;
  if (ssh1) {
    if (major != 1) throw static_cast<int>(ssh_codes::kBadVersion);
    if (minor < 5) throw static_cast<int>(ssh_codes::kVersionTooOld);
  } else if (!(major > 1 || (major == 1 && minor == 99))) {
    throw static_cast<int>(ssh_codes::kBadVersion);
  }
  std::string ident = "SSH-";
  ident += ssh1 ? "1.5" : "2.0";
  ident += "-" + CProductInfo::sName + "_for_Linux_" + CProductInfo::sVersion;
  // Saved before the line ending is added, because the exchange hash uses the bare string.
  client_ident_ = ident;
  ident += ssh1 ? "\n" : "\r\n";
  socket_.TcpSend(ident.data(), static_cast<int>(ident.size()));
}

// ---- offers

std::string CSshTransport::KexOffer() {
  std::string s;
  for (const SSsh2Kex& k : ssh2_kex) s += std::string(s.empty() ? "" : ",") + k.name;
  return s;
}

std::string CSshTransport::HostKeyOffer(const PROXY_SERVER& server) {
  std::string s;
  switch (server.host_key.type) {
    case SSH_KEY_BLOB::kSha256Fingerprint:
      // Any type whose key has that digest, Ed25519 first: the key whose
      // fingerprint OpenSSH's own client shows a user on first contact.
      s = "ssh-ed25519";
      // Ed25519 is already at the front, so it is left out here to avoid naming it twice.
      for (const SSsh2Ktype& k : ssh2_ktype)
        if (k.kind != SSsh2Ktype::kEd25519) s += std::string(",") + k.name;
      return s;
    case SSH_KEY_BLOB::kNone:
      for (const SSsh2Ktype& k : ssh2_ktype) s += std::string(s.empty() ? "" : ",") + k.name;
      return s;
    case SSH_KEY_BLOB::kSsh2Ed25519:
      return "ssh-ed25519";
    case SSH_KEY_BLOB::kSsh2Rsa:
      return "rsa-sha2-256,ssh-rsa,rsa-sha2-512";
    case SSH_KEY_BLOB::kSsh2Dsa:
      return "ssh-dss";
    case SSH_KEY_BLOB::kSsh2Ecdsa: {
      std::string name;
      try {
        // The ECDSA type covers several curves, each with its own algorithm name, so the
        // configured blob itself says which one to offer.
        CSsh2Key::NameFromBlob(server.host_key.public_blob.data, server.host_key.public_blob.len, name);
      } catch (int) {
        return std::string();
      }
      const SSsh2Ktype* k = FindSsh2Ktype(name.c_str());
      return k != nullptr && k->kind == SSsh2Ktype::kEcdsa ? name : std::string();
    }
    default:
      return std::string();
  }
}

std::string CSshTransport::CipherOffer(const PROXY_SERVER& server) {
  // An unknown preferred cipher gives null; then no entry is skipped below and the offer is the
  // table in its own order. A known one moves to the front and is left out of the rest.
  const SSsh2Cipher* first = FindSsh2Cipher(server.preferred_cipher.c_str());
  std::string s = first != nullptr ? first->name : "";
  for (const SSsh2Cipher& c : ssh2_cipher)
    if (&c != first) s += std::string(s.empty() ? "" : ",") + c.name;
  return s;
}

std::string CSshTransport::MacOffer() {
  std::string s;
  for (const SSsh2Mac& m : ssh2_mac) s += std::string(s.empty() ? "" : ",") + m.name;
  return s;
}

std::string CSshTransport::CompressionOffer(const PROXY_SERVER& server) {
  // With compression enabled "none" is not offered, so a server that supports no zlib variant ends
  // the exchange with kNoCompression.
  return server.enable_compression ? "zlib@openssh.com,zlib" : "none";
}

// ---- key exchange

void CSshTransport::SendKexinit(std::vector<unsigned char>& ic) {
  CSsh2PacketOut p(ssh2_msg::kKexinit);
  unsigned char cookie[16];
  if (RAND_bytes(cookie, sizeof cookie) != 1) Crypto();
  p.AddBytes(cookie, sizeof cookie);
  const std::string ciphers = CipherOffer(server_), macs = MacOffer(), comp = CompressionOffer(server_);
  std::string kex = KexOffer();
  // The markers are not algorithms. They go into the first KEXINIT only, and KexOffer leaves them
  // out so that Negotiate cannot choose one as the method.
  if (session_id_.empty()) kex += std::string(",") + kFirstKexMarkers;
  // The protocol fixes this order of ten lists: key exchange, host key, then ciphers, MACs,
  // compression and languages, each first for client to server and then for server to client.
  for (const std::string& list : {kex, HostKeyOffer(server_), ciphers, ciphers, macs, macs, comp, comp,
                                  std::string(), std::string()})
    p.AddString(list.data(), static_cast<int>(list.size()));
  // We send no guessed key exchange packet, so the server has nothing to skip.
  p.AddBoolean(false);
  p.AddUint32(0);
  // Taken before WritePacket2, because the hash needs the plain payload and Finalize prepares the
  // packet for the wire.
  ic.assign(p.Payload(), p.Payload() + p.PayloadLength());
  WritePacket2(p);
}

void CSshTransport::Negotiate(CSsh2PacketIn& kexinit, SKexRun& run) {
  using namespace ssh_codes;
  // Copied now, since the holder is reused for NEWKEYS and for later packets.
  run.is.assign(kexinit.Payload(), kexinit.Payload() + kexinit.PayloadLength());
  // The random cookie matters only as part of the payload just saved.
  kexinit.GetBytes(16);
  const std::string kexList = kexinit.GetString();
  const std::string hostKeyList = kexinit.GetString();
  run.kex = FindSsh2Kex(Choose(KexOffer(), kexList, kNoKex).c_str());
  // Strict key exchange is settled by the first exchange alone; a rekey keeps the earlier answer.
  // The sequence number is 1 here because reading the KEXINIT has already counted it.
  if (session_id_.empty()) {
    const std::vector<std::string> methods = SplitList(kexList);
    strict_kex_ = std::find(methods.begin(), methods.end(), kStrictServerMarker) != methods.end();
    // Under strict key exchange the server's KEXINIT is its first packet.
    if (strict_kex_ && in_seq_ != 1) Protocol();
  }
  const std::string hostKeyOffer = HostKeyOffer(server_);
  run.ktype = FindSsh2Ktype(Choose(hostKeyOffer, hostKeyList, kNoHostKeyType).c_str());
  const std::string ciphers = CipherOffer(server_);
  run.cipher_out = FindSsh2Cipher(Choose(ciphers, kexinit.GetString(), kNoCipher).c_str());
  run.cipher_in = FindSsh2Cipher(Choose(ciphers, kexinit.GetString(), kNoCipher).c_str());
  // Both lists are read even when no MAC is needed, to bring the read position to the compression
  // lists.
  const std::string macsOut = kexinit.GetString(), macsIn = kexinit.GetString();
  // A cipher with a tag authenticates its packets itself, so the MAC lists are not matched for it
  // and a server without a common MAC is still accepted.
  if (run.cipher_out->tag_len == 0) run.mac_out = FindSsh2Mac(Choose(MacOffer(), macsOut, kNoMac).c_str());
  if (run.cipher_in->tag_len == 0) run.mac_in = FindSsh2Mac(Choose(MacOffer(), macsIn, kNoMac).c_str());
  const std::string comp = CompressionOffer(server_);
  auto compIndex = [](const std::string& name) {
    return static_cast<int>(std::find(ssh2_comp, ssh2_comp + kSsh2CompCount, name) - ssh2_comp);
  };
  run.comp_out = compIndex(Choose(comp, kexinit.GetString(), kNoCompression));
  run.comp_in = compIndex(Choose(comp, kexinit.GetString(), kNoCompression));
  // The two language lists are skipped.
  kexinit.GetString();
  kexinit.GetString();
  const bool guessFollows = kexinit.GetBoolean();
  // A guess counts as right only if the server's first method is the chosen one and both sides
  // name the same host key type first.
  const bool guessRight = SplitList(kexList).front() == run.kex->name &&
                          SplitList(hostKeyList).front() == SplitList(hostKeyOffer).front();
  if (guessFollows && !guessRight) {
    CSsh2PacketIn skipped;
    // The server has already sent the packet for its wrong guess. Unless it is dropped here,
    // RunMethod would take it for the reply.
    ReadPacket2(skipped, KexPolicy(), true);
  }
  auto needOf = [](const SSsh2Cipher* c, const SSsh2Mac* m) {
    const int mac = m != nullptr ? EVP_MD_get_size(m->digest()) : 0;
    // For example a 32-byte key, a 16-byte block, a 16-byte IV and a 20-byte MAC need 32; with a
    // 64-byte MAC it is 64.
    return std::max({static_cast<int>(c->key_len), static_cast<int>(c->block_size), static_cast<int>(c->iv_len), mac});
  };
  run.need = std::max(needOf(run.cipher_out, run.mac_out), needOf(run.cipher_in, run.mac_in));
}

CSsh2PacketPolicy CSshTransport::KexPolicy() const {
  CSsh2PacketPolicy p(CSsh2PacketPolicy::kKex);
  // The stricter rules hold until the first session id is set, so they cover the first exchange
  // and its NEWKEYS but not a rekey.
  if (strict_kex_ && session_id_.empty()) p.Strict();
  return p;
}

// Sends our temporary public key, reads the server's host key, public value and signature,
// computes the secret and the exchange hash, and then checks the signature and the configured host
// key. It runs on rekeys too, so the host key is checked each time.
void CSshTransport::RunMethod(SKexRun& run) {
  const CSsh2PacketPolicy policy = KexPolicy();
  CSsh2PacketIn reply;
  std::vector<unsigned char> ks, sig;
  if (run.kex->method == SSsh2Kex::kEcdh || run.kex->method == SSsh2Kex::kCurve25519) {
    const bool x25519 = run.kex->method == SSsh2Kex::kCurve25519;
    Pkey mine(x25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", run.kex->curve));
    if (!mine) Crypto();
    // Room for the longest encoding in use: an uncompressed point on a 521-bit curve takes 1 + 2 *
    // 66 = 133 bytes, an X25519 key 32.
    std::vector<unsigned char> qc(160);
    size_t qcLen = 0;
    if (EVP_PKEY_get_octet_string_param(mine.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, qc.data(), qc.size(),
                                        &qcLen) != 1)
      Crypto();
    qc.resize(qcLen);
    CSsh2PacketOut init(ssh2_msg::kKexdhInit);
    init.AddString(qc.data(), static_cast<int>(qc.size()));
    WritePacket2(init);
    ReadPacket2(reply, policy, true);
    if (reply.message != ssh2_msg::kKexdhReply) Protocol();
    int n = 0;
    const unsigned char* p = reply.GetString(&n);
    // The reply holds the host key blob, the server's public value and the signature in this
    // order.
    ks.assign(p, p + n);
    p = reply.GetString(&n);
    std::vector<unsigned char> qs(p, p + n);
    p = reply.GetString(&n);
    sig.assign(p, p + n);
    if (x25519) {
      run.k.reset(CSsh2Ec::X25519Secret(mine.get(), qs));
    } else {
      Pkey peer(CSsh2Ec::PublicKey(run.kex->curve, qs));
      // A point off the curve could leak bits of our private key through the shared secret, so it
      // is refused before the derivation.
      if (!peer || !CSsh2Ec::PublicKeyIsValid(run.kex->curve, qs)) Protocol();
      // The x-coordinate, exactly as long as the field.
      run.k = SharedSecret(mine.get(), peer.get(), static_cast<size_t>((EVP_PKEY_get_bits(mine.get()) + 7) / 8));
    }
    run.kex->EcdhHash(client_ident_, server_ident_, run.ic, run.is, ks, qc, qs, run.k.get(), run.h);
  } else {
    Bn p, g;
    // Stays -1 for the fixed groups, which ask the server for no size; for a group exchange DhHash
    // gets the size requested.
    int n = -1;
    if (run.kex->method == SSsh2Kex::kFixedGroup) {
      p = BnFromHex(run.kex->prime);
      g = BnFromHex(run.kex->gen);
    } else {
      // The group size grows with the key material: 16 bytes ask for 1024 bits, 24 for 2048 and 32
      // for 4096.
      n = run.need < 17 ? 1024 : (run.need <= 24 ? 2048 : 4096);
      CSsh2PacketOut req(ssh2_msg::kKexDhGexRequest);
      // The request names the minimum, preferred and maximum size, and the check below holds the
      // server to the same limits.
      req.AddUint32(1024);
      req.AddUint32(static_cast<uint32_t>(n));
      req.AddUint32(8192);
      WritePacket2(req);
      ReadPacket2(reply, policy, true);
      if (reply.message != ssh2_msg::kKexDhGexGroup) Protocol();
      p = NewBn();
      g = NewBn();
      reply.GetMpint(p.get());
      reply.GetMpint(g.get());
      const int bits = BN_num_bits(p.get());
      Bn pm1 = NewBn();
      if (BN_sub(pm1.get(), p.get(), BN_value_one()) != 1) Crypto();
      // The generator must lie strictly between 1 and p - 1; at either end its powers take at most
      // two values and the secret could be guessed.
      if (bits < 1024 || bits > 8192 || BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pm1.get()) >= 0)
        Protocol();
    }
    // The needed bytes as bits: 32 bytes pass 256.
    Pkey mine(CSsh2Dh::DhGenKey(p.get(), g.get(), run.need * 8));
    Bn e = GetBn(mine.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const bool gex = run.kex->method == SSsh2Kex::kGroupExchange;
    CSsh2PacketOut init(gex ? ssh2_msg::kKexDhGexInit : ssh2_msg::kKexdhInit);
    init.AddMpint(e.get());
    WritePacket2(init);
    ReadPacket2(reply, policy, true);
    if (reply.message != (gex ? ssh2_msg::kKexDhGexReply : ssh2_msg::kKexdhReply)) Protocol();
    int len = 0;
    const unsigned char* b = reply.GetString(&len);
    ks.assign(b, b + len);
    Bn f = NewBn();
    reply.GetMpint(f.get());
    b = reply.GetString(&len);
    sig.assign(b, b + len);
    // Checked before the secret is derived, since a degenerate public value would force a
    // predictable one.
    if (!CSsh2Dh::DhPubIsValid(p.get(), f.get())) Protocol();
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get()) != 1)
      Crypto();
    Pkey peer = FromData("DH", EVP_PKEY_PUBLIC_KEY, bld.get());
    // No fixed length here: leading zero bytes may be missing from a Diffie-Hellman secret, and as
    // a number it is the same.
    run.k = SharedSecret(mine.get(), peer.get(), 0);
    run.kex->DhHash(client_ident_, server_ident_, run.ic, run.is, ks, n, p.get(), g.get(), e.get(), f.get(),
                    run.k.get(), run.h);
  }
  run.host_key = CSsh2Key::KeyFromBlob(run.ktype, ks.data(), static_cast<int>(ks.size()));
  // The signature over the exchange hash shows that the server holds the private half of this key.
  // Comparing the key alone would prove nothing, as host keys are public.
  run.host_key->VerifySignature(sig.data(), static_cast<int>(sig.size()), run.h.data(), static_cast<int>(run.h.size()));
  if (server_.host_key.type == SSH_KEY_BLOB::kNone) return;
  if (server_.host_key.type == SSH_KEY_BLOB::kSha256Fingerprint) {
    const std::vector<unsigned char> digest = Digest(EVP_sha256(), ks);
    const CReallocBuffer& want = server_.host_key.public_blob;
    // The length is compared first, because CRYPTO_memcmp reads digest.size() bytes from both
    // buffers.
    if (static_cast<size_t>(want.len) != digest.size() || CRYPTO_memcmp(want.data, digest.data(), digest.size()) != 0)
      throw static_cast<int>(ssh_codes::kHostKeyMismatch);
    return;
  }
  std::unique_ptr<CSsh2Key> configured;
  try {
    // Parsed as the negotiated type. A configured blob that does not fit that type counts as a
    // mismatch, not as a parse error.
    configured = CSsh2Key::KeyFromBlob(run.ktype, server_.host_key.public_blob.data, server_.host_key.public_blob.len);
  } catch (int) {
    throw static_cast<int>(ssh_codes::kHostKeyMismatch);
  }
  if (!configured->IsEqual(run.host_key.get())) throw static_cast<int>(ssh_codes::kHostKeyMismatch);
}

void CSshTransport::InstallKeys(SKexRun& run, bool rekey) {
  // The new contexts are filled completely before they replace the current ones, so a failing
  // derivation leaves the old keys in place.
  auto outCipher = std::make_unique<CSsh2CipherCtx>(run.cipher_out, true);
  auto inCipher = std::make_unique<CSsh2CipherCtx>(run.cipher_in, false);
  auto outMac = run.mac_out != nullptr ? std::make_unique<CSsh2MacCtx>(run.mac_out) : nullptr;
  auto inMac = run.mac_in != nullptr ? std::make_unique<CSsh2MacCtx>(run.mac_in) : nullptr;
  // Keys come from this exchange's hash and secret together with the session id, which stays that
  // of the first exchange.
  run.kex->DeriveKeys(run.h, run.k.get(), session_id_, run.need, outCipher.get(), inCipher.get(), outMac.get(),
                      inMac.get());
  out_cipher_ = std::move(outCipher);
  in_cipher_ = std::move(inCipher);
  out_mac_ = std::move(outMac);
  in_mac_ = std::move(inMac);
  // Method 1 compresses from the first packet under new keys. Method 2 waits for
  // StartDelayedCompression in the first exchange and starts at once on a rekey.
  auto starts = [rekey](int comp) { return comp == 1 || (comp == 2 && rekey); };
  // Each key exchange starts with fresh streams, as the peer resets its own at the same point.
  deflate_.reset();
  inflate_.reset();
  out_comp_ = run.comp_out;
  in_comp_ = run.comp_in;
  if (starts(out_comp_)) deflate_ = std::make_unique<CSshZStream>(true);
  if (starts(in_comp_)) inflate_ = std::make_unique<CSshZStream>(false);
}

// In the first exchange the server's KEXINIT is read into `holder` here. On a rekey
// ReadPacket2Within has already read it and passes it in.
void CSshTransport::KeyExchange2(CSsh2PacketIn& holder, bool rekey) {
  if (rekey) SetCipherStatus("(rekeying)");
  const CSsh2PacketPolicy policy(CSsh2PacketPolicy::kKex);
  SKexRun run;
  SendKexinit(run.ic);
  if (!rekey) ReadPacket2(holder, policy, true);
  if (holder.message != ssh2_msg::kKexinit) Protocol();
  Negotiate(holder, run);
  RunMethod(run);
  CSsh2PacketOut newkeys(ssh2_msg::kNewkeys);
  // NEWKEYS still travels under the old keys in both directions, so InstallKeys has to wait until
  // ours is sent and the server's has been read.
  WritePacket2(newkeys);
  // Strict key exchange restarts the numbering after each NEWKEYS, on rekeys too. The MACs cover
  // these numbers, so both sides must reset at the same packet.
  if (strict_kex_) out_seq_ = 0;
  // The session id must still be unset at this read, because KexPolicy applies the strict rules
  // only while it is.
  ReadPacket2(holder, KexPolicy(), true);
  if (holder.message != ssh2_msg::kNewkeys) Protocol();
  if (strict_kex_) in_seq_ = 0;
  // Set once, from the first exchange's hash, and before InstallKeys, which feeds it into the
  // derivation.
  if (session_id_.empty()) session_id_ = run.h;
  InstallKeys(run, rekey);
  negotiated_ = {run.kex->name,       run.ktype->name,      run.cipher_out->name,
                 run.cipher_in->name, run.mac_out ? run.mac_out->name : "", run.mac_in ? run.mac_in->name : "",
                 ssh2_comp[run.comp_out], ssh2_comp[run.comp_in]};
  ++kex_count_;
  SetCipherStatus(run.cipher_out->name);
}

void CSshTransport::StartDelayedCompression() {
  // A rekey may have started the stream already. It is kept then, because a new one would lose the
  // history the peer's stream relies on.
  if (out_comp_ == 2 && !deflate_) deflate_ = std::make_unique<CSshZStream>(true);
  if (in_comp_ == 2 && !inflate_) inflate_ = std::make_unique<CSshZStream>(false);
}

// ---- packet I/O

void CSshTransport::WritePacket2(CSsh2PacketOut& pkt) {
  // Before the first key exchange the contexts are null and the packet goes out unprotected.
  pkt.Finalize(out_cipher_.get(), out_mac_.get(), deflate_.get(), out_seq_);
  socket_.TcpSend(pkt.buf.data, pkt.buf.len);
}

// The plain transport knows no channels, so a channel request is a protocol error here; CSshSess
// overrides this to find the channel's remote number.
uint32_t CSshTransport::ChannelRequestRemote(uint32_t) { throw static_cast<int>(ssh_codes::kProtocol); }

void CSshTransport::Refuse(CSsh2PacketIn& pkt) {
  switch (pkt.message) {
    case ssh2_msg::kGlobalRequest: {
      pkt.GetString();
      // A request that wants no reply must not get one, or the server would match the failure to a
      // different request.
      if (!pkt.GetBoolean()) return;
      CSsh2PacketOut failure(ssh2_msg::kRequestFailure);
      WritePacket2(failure);
      return;
    }
    case ssh2_msg::kChannelOpen: {
      pkt.GetString();
      const uint32_t sender = pkt.GetUint32();
      CSsh2PacketOut failure(ssh2_msg::kChannelOpenFailure);
      failure.AddUint32(sender);
      // Reason 1 means administratively prohibited.
      failure.AddUint32(1);
      failure.AddString("");
      failure.AddString("en");
      WritePacket2(failure);
      return;
    }
    default: {
      const uint32_t recipient = pkt.GetUint32();
      pkt.GetString();
      const bool wantReply = pkt.GetBoolean();
      // Looked up before the test for a wanted reply, so a lookup that throws ends the session for
      // silent requests too. The reply has to carry the server's number for the channel, not the
      // one it sent.
      const uint32_t remote = ChannelRequestRemote(recipient);
      if (!wantReply) return;
      CSsh2PacketOut failure(ssh2_msg::kChannelFailure);
      failure.AddUint32(remote);
      WritePacket2(failure);
      return;
    }
  }
}

void CSshTransport::ReadExtInfo(CSsh2PacketIn& pkt) {
  const uint32_t n = pkt.GetUint32();
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = pkt.GetString();
    // Every value is read, known or not, to reach the next pair; if the name comes twice the later
    // list stays.
    std::string value = pkt.GetString();
    if (name == "server-sig-algs") server_sig_algs_ = std::move(value);
  }
}

bool CSshTransport::ReadPacket2(CSsh2PacketIn& pkt, const CSsh2PacketPolicy& policy, bool wait) {
  // Without waiting the limit is 0 ms, which still takes a packet that has begun to arrive.
  return ReadPacket2Within(pkt, policy, wait ? UINT32_MAX : 0);
}

// Returns false when no data arrives in time. The limit covers the wait for a packet to begin;
// reading the rest of it, or a whole key exchange, can take longer.
bool CSshTransport::ReadPacket2Within(CSsh2PacketIn& pkt, const CSsh2PacketPolicy& policy, unsigned ms) {
  const bool forever = ms == UINT32_MAX;
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    if (!forever) {
      // Worked out anew for each packet, so ignored packets do not extend the wait. Clamped at 0,
      // since a negative value would become a huge unsigned one.
      const int64_t left = std::max<int64_t>(0, deadline - NowMs());
      if (!socket_.CanTransfer(true, static_cast<unsigned>(left))) return false;
    }
    const int msg = pkt.Read(input_, in_cipher_.get(), in_mac_.get(), inflate_.get(), in_seq_);
    // During an exchange the KEXINIT is delivered instead, to the KeyExchange2 that waits for it,
    // so exchanges do not nest.
    if (msg == ssh2_msg::kKexinit && policy.phase != CSsh2PacketPolicy::kKex) {
      KeyExchange2(pkt, true);
      continue;
    }
    // EXT_INFO, which our first KEXINIT asked for, follows the server's first
    // NEWKEYS or comes just before USERAUTH_SUCCESS.
    if (msg == ssh2_msg::kExtInfo &&
        (policy.phase == CSsh2PacketPolicy::kService || policy.phase == CSsh2PacketPolicy::kAuth)) {
      ReadExtInfo(pkt);
      continue;
    }
    switch (policy.Of(msg)) {
      case CSsh2PacketPolicy::kDeliver:
        if (msg == ssh2_msg::kDisconnect) throw static_cast<int>(ssh_codes::kDisconnected);
        return true;
      case CSsh2PacketPolicy::kRefuse:
        Refuse(pkt);
        break;
      case CSsh2PacketPolicy::kIgnore:
        // Echoed only if the socket can take data now, so that an optional answer does not hold up
        // reading.
        if (msg == ssh2_msg::kIgnore && socket_.CanTransfer(false, 0)) {
          CSsh2PacketOut echo(ssh2_msg::kIgnore);
          echo.AddString("");
          WritePacket2(echo);
        }
        break;
      case CSsh2PacketPolicy::kUnimplemented: {
        CSsh2PacketOut unimplemented(ssh2_msg::kUnimplemented);
        // The read has already advanced the counter, so the rejected packet's number is one less.
        unimplemented.AddUint32(in_seq_ - 1);
        WritePacket2(unimplemented);
        break;
      }
      case CSsh2PacketPolicy::kFatal:
        Protocol();
    }
  }
}

// ---- protocol 1 packet I/O

void CSshTransport::StartCipher1(const SSsh1Cipher* cipher, const unsigned char* sessionKey) {
  auto out = std::make_unique<CSsh1CipherCtx>(cipher, true);
  auto in = std::make_unique<CSsh1CipherCtx>(cipher, false);
  // Protocol 1 uses one session key for both directions, but each needs its own context because
  // the cipher state moves on separately.
  out->Init(sessionKey);
  in->Init(sessionKey);
  out_cipher1_ = std::move(out);
  in_cipher1_ = std::move(in);
  negotiated_.cipher_out = negotiated_.cipher_in = cipher->name;
  SetCipherStatus(cipher->name);
}

void CSshTransport::WritePacket1(CSsh1PacketOut& pkt) {
  // Finalize returns the offset at which the finished packet begins; the bytes before it are not
  // sent.
  const int start = pkt.Finalize(out_cipher1_.get());
  socket_.TcpSend(pkt.buf.data + start, pkt.buf.len - start);
}

bool CSshTransport::ReadPacket1(CSsh1PacketIn& pkt, const CSsh1PacketPolicy& policy, bool wait) {
  for (;;) {
    // Tested again after each ignored or refused packet, so a call that must not wait returns once
    // no more data is there.
    if (!wait && !socket_.CanTransfer(true, 0)) return false;
    const int type = pkt.Read(input_, in_cipher1_.get());
    switch (policy.Of(type)) {
      case CSsh1PacketPolicy::kDeliver:
        // The exit of the remote shell ends a protocol 1 connection, so it is treated like a
        // disconnect.
        if (type == ssh1_msg::kDisconnect || type == ssh1_msg::kSmsgExitStatus)
          throw static_cast<int>(ssh_codes::kDisconnected);
        return true;
      case CSsh1PacketPolicy::kRefuse: {
        CSsh1PacketOut failure(ssh1_msg::kChannelOpenFailure);
        // The first field of the refused request is the server's channel number, which the failure
        // has to name.
        failure.AddUint32(pkt.GetUint32());
        WritePacket1(failure);
        break;
      }
      case CSsh1PacketPolicy::kIgnore:
        break;
      case CSsh1PacketPolicy::kFatal:
        Protocol();
    }
  }
}
