// The transport against OpenSSH's sshd in the peer lab: every key exchange
// method, host key type, cipher and MAC that this sshd can be configured to
// offer reaches SERVICE_ACCEPT; host key verification; compression and the
// re-exchanges the server starts in the middle of a transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocking_socket.h"
#include "foundation/common.h"
#include "ruleset/rset.h"
#include "ssh/ssh_data.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_transport.h"
#include "tests/ssh/ssh_test_util.h"
#include "tests/support/peers.h"

using sshtest::Bytes;
using zlvtest::PeerHost;
using zlvtest::PeerLab;
using zlvtest::SshdOptions;

namespace {

using KeyArgs = std::vector<std::string>;
const KeyArgs kEcdsa256 = {"-t", "ecdsa", "-b", "256"};
const KeyArgs kEcdsa384 = {"-t", "ecdsa", "-b", "384"};
const KeyArgs kEcdsa521 = {"-t", "ecdsa", "-b", "521"};
const KeyArgs kRsa = {"-t", "rsa", "-b", "2048"};
const KeyArgs kDsa = {"-t", "dsa"};
const KeyArgs kEd25519 = {"-t", "ed25519"};

struct SshdCase {
  std::string config;  // sshd_config lines of the case
  KeyArgs host_key;
  // Expected negotiation; empty entries are not checked.
  std::string kex, host_key_alg, cipher, mac;
  std::string preferred_cipher = "";
};

std::vector<SshdCase> Table() {
  std::vector<SshdCase> t;
  for (const char* kex :
       {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256",
        "diffie-hellman-group-exchange-sha1", "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
        "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
        "curve25519-sha256", "curve25519-sha256@libssh.org"})
    t.push_back({std::string("KexAlgorithms ") + kex + "\n", kEcdsa256, kex, "", "", ""});
  const std::pair<const char*, KeyArgs> hostKeys[] = {
      {"ecdsa-sha2-nistp256", kEcdsa256}, {"ecdsa-sha2-nistp384", kEcdsa384}, {"ecdsa-sha2-nistp521", kEcdsa521},
      {"rsa-sha2-256", kRsa},         {"ssh-rsa", kRsa},                 {"rsa-sha2-512", kRsa},
      {"ssh-dss", kDsa},
      {"ssh-ed25519", kEd25519}};
  for (const auto& [alg, key] : hostKeys)
    t.push_back({std::string("HostKeyAlgorithms ") + alg + "\n", key, "", alg, "", ""});
  for (const char* cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
                             "aes256-gcm@openssh.com", "aes128-cbc", "3des-cbc", "aes192-cbc", "aes256-cbc",
                             "chacha20-poly1305@openssh.com"})
    t.push_back({std::string("Ciphers ") + cipher + "\n", kEcdsa256, "", "", cipher, ""});
  for (const SSsh2Mac& m : ssh2_mac)
    t.push_back({std::string("Ciphers aes128-ctr\nMACs ") + m.name + "\n", kEcdsa256, "", "", "aes128-ctr", m.name});
  // The client's order wins over the server's, the preferred cipher first.
  t.push_back({"KexAlgorithms diffie-hellman-group1-sha1,ecdh-sha2-nistp256\n", kEcdsa256, "ecdh-sha2-nistp256", "",
               "", ""});
  t.push_back({"HostKeyAlgorithms ssh-rsa,rsa-sha2-512,rsa-sha2-256\n", kRsa, "", "rsa-sha2-256", "", ""});
  t.push_back({"Ciphers aes128-ctr,aes256-cbc\n", kEcdsa256, "", "", "aes256-cbc", "", "aes256-cbc"});
  t.push_back({"Ciphers aes256-ctr,aes128-ctr\nMACs hmac-md5,hmac-sha2-256\n", kEcdsa256, "", "", "aes128-ctr",
               "hmac-sha2-256"});
  return t;
}

// A client connection through the transport up to SERVICE_ACCEPT.
struct SClient {
  explicit SClient(const PROXY_SERVER& p) : server(p), transport(sock, server) {
    sock.recv_timeout = 30000;
    sock.send_timeout = 30000;
  }
  // 0 when SERVICE_ACCEPT arrived, else the code thrown on the way.
  int Run(const std::string& addr, int port) {
    try {
      sock.Create(true, true);
      sock.TcpConnect(addr.c_str(), port);
      transport.ExchangeIdentString();
      transport.KeyExchange2(pkt, false);
      CSsh2PacketOut req(ssh2_msg::kServiceRequest);
      req.AddString("ssh-userauth");
      transport.WritePacket2(req);
      transport.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), true);
      return pkt.message == ssh2_msg::kServiceAccept ? 0 : -1;
    } catch (int c) {
      return c;
    }
  }

  PROXY_SERVER server;
  CBlockingSocket sock;
  CSshTransport transport;
  CSsh2PacketIn pkt;
};

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream t;
  t << f.rdbuf();
  return t.str();
}

PROXY_SERVER Ssh2Server() {
  PROXY_SERVER p;
  p.type = PROXY_SERVER::kSsh2;
  return p;
}

void SetHostKey(PROXY_SERVER& p, uint32_t type, const Bytes& blob) {
  p.host_key.type = type;
  std::memcpy(p.host_key.public_blob.GetBuffer(static_cast<int>(blob.size())), blob.data(), blob.size());
}

// Relays one connection to `to`, flipping one byte of the server's KEXINIT
// cookie on the way back (so that the exchange hash the client computes is
// not the one the server signed).
// A listening socket of a function server (which exits when it cannot have it).
int Listen(const std::string& addr, int port) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 8) != 0) _exit(1);
  return l;
}

void TamperingRelay(const std::string& addr, int port, const std::string& to, int toPort) {
  int l = Listen(addr, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sa.sin_port = htons(static_cast<uint16_t>(toPort));
    ::inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(c);
      ::close(s);
      continue;
    }
    long flipAt = -1, passed = 0;  // the server's identification is its first line
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(p, 2, -1) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        for (ssize_t k = 0; i == 1 && k < n; ++k, ++passed) {
          // After the line: packet length, padding length, message number, then the cookie.
          if (flipAt < 0 && buf[k] == '\n') flipAt = passed + 1 + 10;
          if (passed == flipAt) buf[k] ^= 0x01;
        }
        if (::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    ::close(c);
    ::close(s);
  }
}

// What the scripted server sends after its identification.
enum class Script { kIgnoreAfterKexinit, kIgnoreBeforeKexinit };

// A server that speaks only clear packets: its KEXINIT (with or without the
// strict key exchange marker) and an IGNORE placed by `script`, then a
// DISCONNECT. A client that obeys strict key exchange must fail on the
// IGNORE; one that does not reaches the DISCONNECT.
void ScriptedKexServer(const std::string& addr, int port, bool strict, Script script) {
  ::signal(SIGPIPE, SIG_IGN);  // the lab's readiness probe hangs up at once
  int l = Listen(addr, port);
  auto send = [](int fd, CSsh2PacketOut& p) {
    uint32_t seq = 0;
    p.Finalize(nullptr, nullptr, nullptr, seq);
    return ::write(fd, p.buf.data, static_cast<size_t>(p.buf.len)) == p.buf.len;
  };
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    const char ident[] = "SSH-2.0-Scripted\r\n";
    bool ok = ::write(c, ident, sizeof ident - 1) == static_cast<ssize_t>(sizeof ident - 1);
    CSsh2PacketOut kexinit(ssh2_msg::kKexinit);
    const unsigned char cookie[16] = {};
    kexinit.AddBytes(cookie, sizeof cookie);
    const std::string kex = std::string("curve25519-sha256") + (strict ? ",kex-strict-s-v00@openssh.com" : "");
    for (const char* list : {kex.c_str(), "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
                             "none", "none", "", ""})
      kexinit.AddString(list);
    kexinit.AddBoolean(false);
    kexinit.AddUint32(0);
    CSsh2PacketOut ignore(ssh2_msg::kIgnore), ignore2(ssh2_msg::kIgnore);
    ignore.AddString("x");
    ignore2.AddString("x");
    if (script == Script::kIgnoreBeforeKexinit) ok = ok && send(c, ignore);
    ok = ok && send(c, kexinit);
    if (script == Script::kIgnoreAfterKexinit) ok = ok && send(c, ignore2);
    CSsh2PacketOut bye(ssh2_msg::kDisconnect);
    bye.AddUint32(11);
    bye.AddString("");
    bye.AddString("");
    if (ok) send(c, bye);
    char sink[4096];
    while (::read(c, sink, sizeof sink) > 0) {
    }
    ::close(c);
  }
}

}  // namespace

class SshdPeers : public ::testing::Test {
 protected:
  void SetUp() override { CProductInfo::Init("Zelvane", "1.0.2"); }
  PeerLab lab;
};

TEST_F(SshdPeers, EveryAlgorithmReachesServiceAccept) {
  ZLV_PEER_LAB(lab);
  const PeerHost& host = lab.AddHost("sshd");
  std::vector<SshdCase> cases = Table();
  // Group exchange with each generator the moduli file uses (2 and 5).
  for (const char* gen : {"2", "5"}) {
    const std::string file = lab.Dir() + "/moduli-g" + gen;
    std::ifstream in("/etc/ssh/moduli");
    std::ofstream out(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string field[6];
      for (std::string& x : field) f >> x;
      if (field[5] == gen) out << line << "\n";
    }
    cases.push_back({"KexAlgorithms diffie-hellman-group-exchange-sha256\nModuliFile " + file + "\n", kEcdsa256,
                     "diffie-hellman-group-exchange-sha256", "", "", ""});
  }
  // Everything this sshd can still be made to offer is enabled by the case's own lines.
  const std::string legacy = "PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    SshdOptions o;
    o.host_keys = {cases[i].host_key};
    o.extra_config = legacy + cases[i].config;
    ASSERT_TRUE(lab.StartSshd(host, 2200 + static_cast<int>(i), o)) << cases[i].config;
  }
  lab.RunInClient([&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      const SshdCase& c = cases[i];
      SCOPED_TRACE(c.config);
      PROXY_SERVER p = Ssh2Server();
      p.preferred_cipher = c.preferred_cipher;
      SClient client(p);
      ASSERT_EQ(client.Run(host.addr, 2200 + static_cast<int>(i)), 0);
      const CSshTransport::SNegotiated& n = client.transport.Negotiated();
      if (!c.kex.empty()) EXPECT_EQ(n.kex, c.kex);
      if (!c.host_key_alg.empty()) EXPECT_EQ(n.host_key, c.host_key_alg);
      if (!c.cipher.empty()) {
        EXPECT_EQ(n.cipher_out, c.cipher);
        EXPECT_EQ(n.cipher_in, c.cipher);
        EXPECT_EQ(client.transport.CipherStatus(), c.cipher);
      }
      if (!c.mac.empty()) {
        EXPECT_EQ(n.mac_out, c.mac);
        EXPECT_EQ(n.mac_in, c.mac);
      }
      if (FindSsh2Cipher(n.cipher_out.c_str())->tag_len != 0) EXPECT_EQ(n.mac_out, "");
      EXPECT_EQ(client.transport.SessionId().size(), static_cast<size_t>(EVP_MD_get_size(FindSsh2Kex(n.kex.c_str())->hash())));
    }
  });
}

TEST_F(SshdPeers, HostKeyVerification) {
  ZLV_PEER_LAB(lab);
  const PeerHost& host = lab.AddHost("sshd");
  SshdOptions o;
  o.host_keys = {kEcdsa256, kRsa, kDsa, kEd25519};
  o.extra_config = "HostKeyAlgorithms ecdsa-sha2-nistp256,rsa-sha2-512,ssh-dss,ssh-ed25519\n";
  ASSERT_TRUE(lab.StartSshd(host, 22, o));
  ASSERT_TRUE(lab.StartFunctionServer(
      host, 2222, [&] { TamperingRelay(host.addr, 2222, host.addr, 22); }, "relay"));

  auto pubBlob = [&](const KeyArgs& k) { return sshtest::PubFileBlob(ReadText(lab.SshdHostKey(k) + ".pub")); };
  const Bytes ecdsa = pubBlob(kEcdsa256), rsa = pubBlob(kRsa), dsa = pubBlob(kDsa), ed = pubBlob(kEd25519);
  const Bytes otherEd = sshtest::MakeKey(FindSsh2Ktype("ssh-ed25519")).public_blob;
  auto sha256 = [](const Bytes& b) {
    Bytes d(32);
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
  };
  const Bytes otherEcdsa = sshtest::MakeKey(FindSsh2Ktype("ecdsa-sha2-nistp256")).public_blob;
  const Bytes ecdsa384 = sshtest::MakeKey(FindSsh2Ktype("ecdsa-sha2-nistp384")).public_blob;
  const Bytes otherRsa = sshtest::MakeKey(FindSsh2Ktype("ssh-rsa")).public_blob;
  struct Case {
    const char* what;
    uint32_t type;
    Bytes blob;
    int port;
    int code;
    const char* host_key_alg;
  };
  const std::vector<Case> cases = {
      {"none configured", SSH_KEY_BLOB::kNone, {}, 22, 0, "ecdsa-sha2-nistp256"},
      {"the server's ECDSA key", SSH_KEY_BLOB::kSsh2Ecdsa, ecdsa, 22, 0, "ecdsa-sha2-nistp256"},
      {"another ECDSA key", SSH_KEY_BLOB::kSsh2Ecdsa, otherEcdsa, 22, ssh_codes::kHostKeyMismatch, ""},
      {"an ECDSA key of a curve the server lacks", SSH_KEY_BLOB::kSsh2Ecdsa, ecdsa384, 22, ssh_codes::kNoHostKeyType,
       ""},
      {"the server's RSA key", SSH_KEY_BLOB::kSsh2Rsa, rsa, 22, 0, "rsa-sha2-512"},
      {"another RSA key", SSH_KEY_BLOB::kSsh2Rsa, otherRsa, 22, ssh_codes::kHostKeyMismatch, ""},
      {"the server's DSA key", SSH_KEY_BLOB::kSsh2Dsa, dsa, 22, 0, "ssh-dss"},
      {"changed exchange hash, RSA", SSH_KEY_BLOB::kSsh2Rsa, rsa, 2222, ssh_codes::kBadSignature, ""},
      {"changed exchange hash, DSA", SSH_KEY_BLOB::kSsh2Dsa, dsa, 2222, ssh_codes::kBadSignature, ""},
      {"changed exchange hash, ECDSA", SSH_KEY_BLOB::kSsh2Ecdsa, ecdsa, 2222, ssh_codes::kProtocol, ""},
      {"the server's Ed25519 key", SSH_KEY_BLOB::kSsh2Ed25519, ed, 22, 0, "ssh-ed25519"},
      {"another Ed25519 key", SSH_KEY_BLOB::kSsh2Ed25519, otherEd, 22, ssh_codes::kHostKeyMismatch, ""},
      {"changed exchange hash, Ed25519", SSH_KEY_BLOB::kSsh2Ed25519, ed, 2222, ssh_codes::kBadSignature, ""},
      {"fingerprint of the server's Ed25519 key", SSH_KEY_BLOB::kSha256Fingerprint, sha256(ed), 22, 0,
       "ssh-ed25519"},
      {"fingerprint of another key", SSH_KEY_BLOB::kSha256Fingerprint, sha256(otherEd), 22,
       ssh_codes::kHostKeyMismatch, ""},
  };
  lab.RunInClient([&] {
    for (const Case& c : cases) {
      PROXY_SERVER p = Ssh2Server();
      if (c.type != SSH_KEY_BLOB::kNone) SetHostKey(p, c.type, c.blob);
      SClient client(p);
      EXPECT_EQ(client.Run(host.addr, c.port), c.code) << c.what;
      if (c.code == 0) EXPECT_EQ(client.transport.Negotiated().host_key, c.host_key_alg) << c.what;
    }
  });
}

// Public-key authentication with a key signed by the client, delayed
// compression started after it, and a transfer through a direct-tcpip channel
// during which the server re-keys several times (RekeyLimit): with
// compression, and with chacha20-poly1305 under strict key exchange, where
// every NEWKEYS restarts the sequence numbers that the cipher takes as nonce.
TEST_F(SshdPeers, CompressionAndServerRekeyDuringTransfer) {
  ZLV_PEER_LAB(lab);
  const PeerHost& host = lab.AddHost("sshd");
  const PeerHost& echo = lab.AddHost("echo");
  ASSERT_TRUE(lab.StartEchoServer(echo, 7));
  struct Case {
    const char* config;
    bool compress;
    const char* cipher;
    const char* user_key;
  };
  const Case cases[] = {
      {"Compression yes\nRekeyLimit 128K\nCiphers aes128-ctr\nMACs hmac-sha2-256-etm@openssh.com\n", true,
       "aes128-ctr", "rsa-sha2-256"},
      {"RekeyLimit 128K\nCiphers chacha20-poly1305@openssh.com\n", false, "chacha20-poly1305@openssh.com",
       "ssh-ed25519"},
  };
  std::vector<sshtest::STestKey> users;
  for (size_t i = 0; i < std::size(cases); ++i) {
    users.push_back(sshtest::MakeKey(FindSsh2Ktype(cases[i].user_key)));
    SshdOptions o;
    o.host_keys = {kEcdsa256};
    o.authorized_keys = users.back().openssh + "\n";
    o.extra_config = cases[i].config;
    ASSERT_TRUE(lab.StartSshd(host, 22 + static_cast<int>(i), o));
  }

  lab.RunInClient([&] {
   for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].config);
    const SSsh2Ktype* userType = FindSsh2Ktype(cases[i].user_key);
    const sshtest::STestKey& user = users[i];
    PROXY_SERVER p = Ssh2Server();
    p.enable_compression = cases[i].compress;
    SClient client(p);
    ASSERT_EQ(client.Run(host.addr, 22 + static_cast<int>(i)), 0);
    CSshTransport& t = client.transport;
    const char* comp = cases[i].compress ? "zlib@openssh.com" : "none";
    EXPECT_EQ(t.Negotiated().comp_out, comp);
    EXPECT_EQ(t.Negotiated().comp_in, comp);
    EXPECT_TRUE(t.StrictKex());

    // Public-key authentication: the signature covers the session identifier.
    auto key = CSsh2Key::KeyFromBlob(userType, user.public_blob.data(), static_cast<int>(user.public_blob.size()));
    key->AddPrivate(user.private_blob.data(), static_cast<int>(user.private_blob.size()));
    CReallocBuffer signed_;
    CSshDataMnpl::AddString(&signed_, t.SessionId().data(), static_cast<int>(t.SessionId().size()));
    CSsh2PacketOut auth(ssh2_msg::kUserauthRequest);
    auth.AddString("root");
    auth.AddString("ssh-connection");
    auth.AddString("publickey");
    auth.AddBoolean(true);
    auth.AddString(userType->name);
    auth.AddString(user.public_blob.data(), static_cast<int>(user.public_blob.size()));
    CSshDataMnpl::AddBytes(&signed_, auth.Payload(), auth.PayloadLength());
    CReallocBuffer sig;
    key->Sign(signed_.data, signed_.len, &sig);
    auth.AddString(sig.data, sig.len);
    t.WritePacket2(auth);
    CSsh2PacketIn& pkt = client.pkt;
    ASSERT_TRUE(t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kAuth), true));
    ASSERT_EQ(pkt.message, ssh2_msg::kUserauthSuccess);
    t.StartDelayedCompression();

    const CSsh2PacketPolicy conn(CSsh2PacketPolicy::kConnection);
    CSsh2PacketOut open(ssh2_msg::kChannelOpen);
    open.AddString("direct-tcpip");
    open.AddUint32(1);
    open.AddUint32(1u << 21);
    open.AddUint32(32768);
    open.AddString(echo.addr.c_str());
    open.AddUint32(7);
    open.AddString("0.0.0.0");
    open.AddUint32(0);
    t.WritePacket2(open);
    ASSERT_TRUE(t.ReadPacket2(pkt, conn, true));
    ASSERT_EQ(pkt.message, ssh2_msg::kChannelOpenConfirmation);
    pkt.GetUint32();
    const uint32_t remote = pkt.GetUint32();
    uint64_t window = pkt.GetUint32();

    // Half text that compresses well, half random bytes that do not.
    Bytes data(1 << 20);
    std::mt19937 rng(7);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = i < data.size() / 2 ? static_cast<unsigned char>("zelvane tunnel "[i % 15]) : static_cast<unsigned char>(rng());
    Bytes back;
    size_t sent = 0;
    auto take = [&](bool wait) {
      if (!t.ReadPacket2(pkt, conn, wait)) return false;
      if (pkt.message == ssh2_msg::kChannelWindowAdjust) {
        pkt.GetUint32();
        window += pkt.GetUint32();
      } else if (pkt.message == ssh2_msg::kChannelData) {
        pkt.GetUint32();
        int n = 0;
        const unsigned char* d = pkt.GetString(&n);
        back.insert(back.end(), d, d + n);
      }
      return true;
    };
    while (back.size() < data.size()) {
      if (sent < data.size() && window > 0) {
        const size_t n = std::min<size_t>({32768, data.size() - sent, window});
        CSsh2PacketOut d(ssh2_msg::kChannelData);
        d.AddUint32(remote);
        d.AddString(data.data() + sent, static_cast<int>(n));
        t.WritePacket2(d);
        sent += n;
        window -= n;
        while (take(false)) {
        }
      } else {
        take(true);
      }
    }
    EXPECT_TRUE(back == data);
    EXPECT_GE(t.KeyExchangeCount(), 3);
    EXPECT_EQ(t.CipherStatus(), cases[i].cipher);
   }
  });
}

// Strict key exchange and EXT_INFO against this sshd: both markers are
// agreed, the sequence numbers start again at the first NEWKEYS (so after
// SERVICE_REQUEST we have sent one packet and read two: EXT_INFO and
// SERVICE_ACCEPT), and server-sig-algs names the rsa-sha2 algorithms.
TEST_F(SshdPeers, StrictKexAndServerSigAlgs) {
  ZLV_PEER_LAB(lab);
  const PeerHost& host = lab.AddHost("sshd");
  ASSERT_TRUE(lab.StartSshd(host, 22));
  lab.RunInClient([&] {
    SClient client(Ssh2Server());
    ASSERT_EQ(client.Run(host.addr, 22), 0);
    const CSshTransport& t = client.transport;
    EXPECT_TRUE(t.StrictKex());
    EXPECT_EQ(t.OutSequence(), 1u);
    EXPECT_EQ(t.InSequence(), 2u);
    EXPECT_NE(t.ServerSigAlgs().find("rsa-sha2-512"), std::string::npos) << t.ServerSigAlgs();
    EXPECT_NE(t.ServerSigAlgs().find("ssh-ed25519"), std::string::npos) << t.ServerSigAlgs();
  });
}

// A message other than the key exchange's own before the first NEWKEYS ends
// the session with a protocol failure when the server asked for strict key
// exchange, and is ignored as ever when it did not (the DISCONNECT that
// follows it is then what ends the session).
TEST_F(SshdPeers, StrictKexRefusesStrayMessages) {
  ZLV_PEER_LAB(lab);
  const PeerHost& host = lab.AddHost("scripted");
  struct Case {
    bool strict;
    Script script;
    int code;
  };
  const Case cases[] = {
      {true, Script::kIgnoreAfterKexinit, ssh_codes::kProtocol},
      {true, Script::kIgnoreBeforeKexinit, ssh_codes::kProtocol},
      {false, Script::kIgnoreAfterKexinit, ssh_codes::kDisconnected},
      {false, Script::kIgnoreBeforeKexinit, ssh_codes::kDisconnected},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case c = cases[i];
    const int port = 2300 + static_cast<int>(i);
    ASSERT_TRUE(lab.StartFunctionServer(
        host, port, [&, c, port] { ScriptedKexServer(host.addr, port, c.strict, c.script); },
        "scripted-kex-" + std::to_string(i)));
  }
  lab.RunInClient([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      SClient client(Ssh2Server());
      EXPECT_EQ(client.Run(host.addr, 2300 + static_cast<int>(i)), cases[i].code);
      EXPECT_EQ(client.transport.StrictKex(), cases[i].strict);
    }
  });
}
