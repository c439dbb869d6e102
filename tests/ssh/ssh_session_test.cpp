// SSH tunnels end to end: the tunnel server runs in this process inside the
// lab's client namespace and carries flows through real OpenSSH servers
// (alone, behind and in front of dante, behind squid, behind another sshd),
// with every authentication method, shared sessions, refused channels, many
// channels at once, a slow reader, and the scheduled disconnection; and
// through the lab's protocol 1.5 server with each cipher and set-up outcome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/zpsx_import.h"
#include "control/log.h"
#include "control/server.h"
#include "ssh/ssh_error.h"
#include "ssh/ssh_sess.h"
#include "tests/control/control_test_util.h"
#include "tests/ssh/ssh_test_util.h"
#include "tests/support/key_dir.h"
#include "tests/support/namespace.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kEchoPort = 7007;
// Stays without a listener in these tests, so a connect to it at the target host is refused. The
// fenced server of ARefusedChannelEndsOnlyItself also leaves it out of its PermitOpen line.
constexpr int kClosedPort = 7008;
constexpr int kFloodPort = 7009;
constexpr int kSshPort = 22;

// The label given to AddHost becomes the proxy name, and the tests later look for that name in
// proxy_name and via_names of the tunnel statistics. No user, password or method is set here,
// which suits the SOCKS and HTTPS hops as they are used below.
PROXY_SERVER Hop(uint32_t type, const PeerHost& h, int port) {
  PROXY_SERVER p;
  p.name = h.label;
  p.type = type;
  p.host = h.addr;
  p.port = static_cast<uint32_t>(port);
  return p;
}

// Password is the single method set here. Tests that sign in with a key or with no method at all
// overwrite auth_methods afterwards, so a new login field that depends on the method belongs after
// that change.
PROXY_SERVER SshPasswordHop(const PeerHost& h, const char* password = PeerLab::kPassword) {
  PROXY_SERVER p = Hop(PROXY_SERVER::kSsh2, h, kSshPort);
  p.auth_methods = {PROXY_SERVER::kAuthPassword};
  p.username = PeerLab::kUser;
  p.password = password;
  return p;
}

// The order of the list is the order of the path: the first hop is dialled first and the last one
// connects to the target. With {ssh, inner} the statistics therefore name "inner" as the tunnel
// and "ssh" as its via.
CProxyServers Chain(std::initializer_list<PROXY_SERVER> hops) {
  CProxyServers c;
  for (const auto& h : hops) c.Add(h);
  return c;
}

// The first term repeats every 256 bytes, so the shifted term adds one more for each 2048 bytes to
// expose blocks that were lost or swapped. With seed 1, offset 0 gives 7 and offset 2048 gives 8.
// The whole pattern repeats after 512 KiB, and seeds that differ by less than 256 give different
// bytes at the same offset, which shows data that crossed between channels.
unsigned char Pattern(uint32_t seed, size_t i) { return static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 11)) & 0xFF); }

// Sends `size` pattern bytes while reading the echo: empty when every byte
// came back unchanged, else what went wrong.
std::string EchoFailure(int fd, uint32_t seed, size_t size) {
  std::vector<unsigned char> out(size), in(size);
  for (size_t i = 0; i < size; ++i) out[i] = Pattern(seed, i);
  bool sent = false;
  // Sending needs a thread of its own. If one thread sent everything before it read, the returning
  // echo would fill the buffers on the way, the peer would stop reading, and both sides would wait
  // for each other.
  std::thread writer([&] { sent = SendAll(fd, out.data(), out.size()); });
  size_t got = 0;
  while (got < size) {
    // Zero (the peer closed) and a real error both end the loop, and the missing bytes are then
    // reported through the count. An interrupted call is repeated, since a signal says nothing
    // about the tunnel.
    ssize_t k = ::recv(fd, in.data() + got, size - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  // The join must come before sent is read: it is a plain bool written by the writer thread, and
  // the thread also still reads from the out buffer.
  writer.join();
  std::string why;
  if (!sent) why += "the send failed; ";
  if (got != size) why += "the echo ended after " + std::to_string(got) + " bytes; ";
  // Compares just the bytes that arrived. A correct but short echo then reports its length alone,
  // not a false difference at the first byte that was not received.
  const auto diff = std::mismatch(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got), out.begin());
  if (diff.first != in.begin() + static_cast<std::ptrdiff_t>(got))
    why += "the echo differs from byte " + std::to_string(diff.first - in.begin());
  return why;
}

bool EchoRoundTrip(int fd, uint32_t seed, size_t size) { return EchoFailure(fd, seed, size).empty(); }

// Returns a connected socket that the caller closes, or a negative value. A valid descriptor does
// not prove that the chain works: the cases that expect a refused login or channel get one too and
// find the outcome in the error log. RequestTunnel can throw an int, which
// ManyChannelsAndASlowReaderOverOneSession catches.
int OpenTunnel(const std::string& target, int port, const CProxyServers& chain) {
  return ConnectTcp(RequestTunnel(TunnelTo(target, port, chain)));
}

// Opens a tunnel and echoes `size` pattern bytes through it (as EchoFailure).
std::string EchoThroughTunnel(const std::string& target, int port, const CProxyServers& chain, uint32_t seed,
                              size_t size) {
  int fd = OpenTunnel(target, port, chain);
  if (fd < 0) return "the tunnel did not open";
  std::string why = EchoFailure(fd, seed, size);
  ::close(fd);
  return why;
}

// The error code the log holds for the only failed tunnel, or -1.
int LoggedError(CControlClient& stats) {
  if (!WaitFor([&] { return !stats.Log().empty(); }, 60)) return -1;
  return stats.Log().back().error;
}

// Clears the error log (on a configuration connection of its own).
void ResetLog() {
  CControlClient config;
  config.Call([](CReallocBuffer* m) { CZlvProtoMnpl::SetResetLog(m); });
}

// The search resumes one character after the start of the last match, so overlapping matches would
// count separately: "aa" is found twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A new user key pair as the rule set holds it, with its authorized_keys line.
struct SUserKey {
  SSH_KEY_BLOB blob;
  std::string authorized_line;
};

// The caller has to pass a kind that fits ktype, as nothing here compares them. GetBuffer is
// called with the exact size of each part before the copy, because std::copy writes through the
// returned pointer and does not grow the blob.
SUserKey UserKey(const char* ktype, uint32_t kind) {
  sshtest::STestKey k = sshtest::MakeKey(FindSsh2Ktype(ktype));
  SUserKey u;
  u.blob.type = kind;
  std::copy(k.public_blob.begin(), k.public_blob.end(), u.blob.public_blob.GetBuffer(static_cast<int>(k.public_blob.size())));
  std::copy(k.private_blob.begin(), k.private_blob.end(),
            u.blob.private_blob.GetBuffer(static_cast<int>(k.private_blob.size())));
  u.authorized_line = k.openssh;
  return u;
}

// Makes `hop` log in as root with `key` (nothing changes when it is null).
void LogInWithKey(PROXY_SERVER& hop, const SUserKey* key) {
  // Leaves auth_methods and the password alone, so the caller must also put kAuthKey into the
  // methods for the key to be used.
  if (key == nullptr) return;
  hop.username = "root";
  hop.key = key->blob;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own lab. The exact
// connection counts taken from server logs rely on that: they cover one test and nothing before
// it.
class SshTunnels : public ::testing::Test {
 protected:
  PeerLab lab;
};

// Sends 256 KiB through each chain and then asks the statistics which SSH session carried it. For
// "ssh then socks5" the session is still "ssh" with no via names, because its channel leads to the
// SOCKS server and the hops behind it are not part of the path to the session.
TEST_F(SshTunnels, ChainsWithSshHopsCarryBytesBothWays) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  const auto& inner = lab.AddHost("inner");
  const auto& dante = lab.AddHost("dante");
  const auto& squid = lab.AddHost("squid");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.password = true}));
  ASSERT_TRUE(lab.StartSshd(inner, kSshPort, {.password = true}));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));

  struct Case {
    const char* name;
    CProxyServers chain;
    std::string tunnel;                   // the SSH session that carries the target's channel
    std::vector<std::string> via;         // its via names
  };
  const PROXY_SERVER socks = Hop(PROXY_SERVER::kSocks5, dante, 1080);
  const std::vector<Case> cases = {
      {"ssh alone", Chain({SshPasswordHop(ssh)}), "ssh", {}},
      {"socks5 then ssh", Chain({socks, SshPasswordHop(ssh)}), "ssh", {"dante"}},
      {"ssh then socks5", Chain({SshPasswordHop(ssh), socks}), "ssh", {}},
      {"https then ssh", Chain({Hop(PROXY_SERVER::kHttps, squid, 3128), SshPasswordHop(ssh)}), "ssh", {"squid"}},
      {"ssh then ssh", Chain({SshPasswordHop(ssh), SshPasswordHop(inner)}), "inner", {"ssh"}},
  };
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = OpenTunnel("target.zlv.test", kEchoPort, c.chain);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(EchoRoundTrip(fd, 1, 256 * 1024));
      bool found = false;
      // Looks for a matching session and does not expect a single one, since sessions of earlier
      // cases may still be listed without channels. The check has to run while fd is open, or the
      // channel count would no longer be 1.
      for (const auto& t : stats.SshTunnels())
        found |= t.proxy_name == c.tunnel && t.via_names == c.via && t.channels == 1;
      EXPECT_TRUE(found) << "no SSH tunnel " << c.tunnel << " carrying the channel";
      ::close(fd);
      EXPECT_TRUE(stats.Log().empty()) << stats.Log().back().error;
    }
  });
  // The inner server was reached through the outer one.
  EXPECT_EQ(1, CountOf(lab.SshdLog(inner), "Connection from " + ssh.addr)) << lab.SshdLog(inner);
}

// Gives each row a host with its own sshd, because the rows differ in server options. The separate
// hosts also keep a row from joining a session that an earlier row has already authenticated,
// which would hide a failing login.
TEST_F(SshTunnels, EveryAuthenticationMethod) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  const SUserKey rsa = UserKey("ssh-rsa", SSH_KEY_BLOB::kSsh2Rsa);
  const SUserKey ecdsa = UserKey("ecdsa-sha2-nistp256", SSH_KEY_BLOB::kSsh2Ecdsa);
  const SUserKey dsa = UserKey("ssh-dss", SSH_KEY_BLOB::kSsh2Dsa);
  const SUserKey ed25519 = UserKey("ssh-ed25519", SSH_KEY_BLOB::kSsh2Ed25519);
  // The same four lines go to every server that takes keys, so a row's result depends on the key
  // it presents and on the algorithms its server accepts, not on which keys are installed.
  const std::string keys = rsa.authorized_line + "\n" + ecdsa.authorized_line + "\n" + dsa.authorized_line + "\n" +
                           ed25519.authorized_line + "\n";

  struct Case {
    const char* name;
    SshdOptions sshd;
    std::vector<uint32_t> methods;
    const char* password;
    const SUserKey* key;
    int expected;  // 0: the tunnel carries data
  };
  const uint32_t kPw = PROXY_SERVER::kAuthPassword, kKey = PROXY_SERVER::kAuthKey;
  // The RSA rows use one key blob but leave the server different signature algorithms, so the
  // client has to choose one that the server takes. The row with both methods expects kAuthFailed
  // although its ECDSA key is authorized: the key does not rescue a refused password. An empty
  // method list gives kAuthRequired, which is a different outcome from a refused one.
  const std::vector<Case> cases = {
      {"password", {.password = true}, {kPw}, PeerLab::kPassword, nullptr, 0},
      {"keyboard-interactive only", {.kbd_interactive = true}, {kPw}, PeerLab::kPassword, nullptr, 0},
      {"rsa key", {.authorized_keys = keys}, {kKey}, "", &rsa, 0},
      {"ecdsa key", {.authorized_keys = keys}, {kKey}, "", &ecdsa, 0},
      {"ed25519 key", {.authorized_keys = keys}, {kKey}, "", &ed25519, 0},
      {"rsa key, server takes rsa-sha2-512 only",
       {.extra_config = "PubkeyAcceptedAlgorithms rsa-sha2-512\n", .authorized_keys = keys}, {kKey}, "", &rsa, 0},
      {"dsa key", {.extra_config = "PubkeyAcceptedAlgorithms +ssh-dss\n", .authorized_keys = keys}, {kKey}, "", &dsa, 0},
      {"rsa key, server takes ssh-rsa only",
       {.extra_config = "PubkeyAcceptedAlgorithms ssh-rsa\n", .authorized_keys = keys}, {kKey}, "", &rsa, 0},
      {"password refused, then key", {.authorized_keys = keys}, {kPw, kKey}, "nope", &ecdsa, ssh_codes::kAuthFailed},
      {"wrong password", {.password = true}, {kPw}, "nope", nullptr, ssh_codes::kAuthFailed},
      {"no methods", {.password = true}, {}, "", nullptr, ssh_codes::kAuthRequired},
  };
  // Holds pointers to what AddHost returns while more hosts are being added, so it depends on
  // those references staying valid as the lab grows.
  std::vector<const PeerHost*> hosts;
  for (size_t i = 0; i < cases.size(); ++i) {
    hosts.push_back(&lab.AddHost("ssh" + std::to_string(i)));
    ASSERT_TRUE(lab.StartSshd(*hosts.back(), kSshPort, cases[i].sshd)) << cases[i].name;
  }
  lab.RunInClient([&] {
    CServerRun server;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      PROXY_SERVER hop = SshPasswordHop(*hosts[i], c.password);
      // Replaces the password method that SshPasswordHop set, also with an empty list in the last
      // row.
      hop.auth_methods = c.methods;
      LogInWithKey(hop, c.key);
      ResetLog();
      CControlClient stats;
      int fd = OpenTunnel("target.zlv.test", kEchoPort, Chain({hop}));
      ASSERT_GE(fd, 0);
      if (c.expected == 0) {
        EXPECT_TRUE(EchoRoundTrip(fd, 2, 64 * 1024)) << "logged error " << LoggedError(stats);
      } else {
        // The descriptor is valid here as well; the failed login shows in the log, which was
        // cleared just before this row.
        EXPECT_EQ(c.expected, LoggedError(stats));
      }
      ::close(fd);
    }
  });
}

// The servers users meet today, each carrying a 1 MiB echo through a
// direct-tcpip channel: Debian's defaults; the hardened profile of the common
// audit guides (Ed25519 and RSA-4096 host keys, Ed25519 or rsa-sha2 user keys,
// curve25519 / DH16 / DH18 / GEX, chacha20 / AES-GCM / AES-CTR, EtM MACs);
// servers that keep a single kex, host key type or cipher; and a server that
// re-keys in the middle of the transfer under chacha20-poly1305 and strict
// key exchange (SshdPeers counts those re-exchanges on the transport itself).
TEST_F(SshTunnels, TodaysServerConfigurations) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  const SUserKey rsa = UserKey("rsa-sha2-256", SSH_KEY_BLOB::kSsh2Rsa);
  const SUserKey ed25519 = UserKey("ssh-ed25519", SSH_KEY_BLOB::kSsh2Ed25519);
  const std::string keys = rsa.authorized_line + "\n" + ed25519.authorized_line + "\n";
  // Arguments for ssh-keygen, one vector per host key. Rows that list both vectors give the server
  // two host keys to offer.
  const std::vector<std::string> kEd = {"-t", "ed25519"}, kRsa4096 = {"-t", "rsa", "-b", "4096"};
  const std::string hardened =
      "HostKeyAlgorithms ssh-ed25519,rsa-sha2-512,rsa-sha2-256\n"
      "PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512,rsa-sha2-256\n"
      "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,"
      "diffie-hellman-group18-sha512,diffie-hellman-group-exchange-sha256\n"
      "Ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
      "aes128-ctr\n"
      "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,umac-128-etm@openssh.com\n";
  struct Case {
    const char* name;
    SshdOptions sshd;
    const SUserKey* key;  // null: the lab's password
    std::string preferred_cipher;
    const char* cipher;  // what the tunnel statistics report
  };
  // With an empty preferred_cipher the tunnel ends up with aes128-ctr wherever the server allows
  // it, though the hardened list names it last, and with chacha20-poly1305 where that is the one
  // cipher left. In the last row the 1 MiB echo is eight times the 128 KiB limit in each
  // direction, so the keys change several times during the transfer.
  const std::vector<Case> cases = {
      {"Debian's defaults", {.password = true}, nullptr, "", "aes128-ctr"},
      {"hardened, Ed25519 user key", {.host_keys = {kEd, kRsa4096}, .extra_config = hardened, .authorized_keys = keys},
       &ed25519, "", "aes128-ctr"},
      {"hardened, RSA user key", {.host_keys = {kEd, kRsa4096}, .extra_config = hardened, .authorized_keys = keys},
       &rsa, "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"curve25519 alone", {.password = true, .extra_config = "KexAlgorithms curve25519-sha256\n"}, nullptr, "",
       "aes128-ctr"},
      {"Ed25519 host key alone", {.password = true, .host_keys = {kEd}, .extra_config = "HostKeyAlgorithms ssh-ed25519\n"},
       nullptr, "", "aes128-ctr"},
      {"chacha20-poly1305 alone",
       {.password = true, .extra_config = "Ciphers chacha20-poly1305@openssh.com\n"}, nullptr, "",
       "chacha20-poly1305@openssh.com"},
      {"re-keys every 128 KiB under chacha20-poly1305",
       {.password = true, .extra_config = "Ciphers chacha20-poly1305@openssh.com\nRekeyLimit 128K\n"}, nullptr, "",
       "chacha20-poly1305@openssh.com"},
  };
  std::vector<const PeerHost*> hosts;
  for (size_t i = 0; i < cases.size(); ++i) {
    hosts.push_back(&lab.AddHost("ssh" + std::to_string(i)));
    ASSERT_TRUE(lab.StartSshd(*hosts.back(), kSshPort, cases[i].sshd)) << cases[i].name;
  }
  lab.RunInClient([&] {
    CServerRun server;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      PROXY_SERVER hop = SshPasswordHop(*hosts[i]);
      hop.preferred_cipher = c.preferred_cipher;
      // A row with a key must give up the password method, since the hop starts out as a password
      // hop and LogInWithKey does not change the methods.
      if (c.key != nullptr) hop.auth_methods = {PROXY_SERVER::kAuthKey};
      LogInWithKey(hop, c.key);
      ResetLog();
      CControlClient stats;
      int fd = OpenTunnel("target.zlv.test", kEchoPort, Chain({hop}));
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(EchoRoundTrip(fd, 3, 1 << 20)) << "logged error " << LoggedError(stats);
      bool found = false;
      // The host label picks out this row's session among those that earlier rows may have left
      // behind, and the cipher is the one really negotiated, which can differ from an empty
      // preference.
      for (const auto& t : stats.SshTunnels()) found |= t.proxy_name == hosts[i]->label && t.encryption == c.cipher;
      EXPECT_TRUE(found) << "no tunnel with " << c.cipher;
      ::close(fd);
    }
  });
}

// The passphrase callback has no context argument, so the value reaches it through this global. It
// has to be set before ImportZpsx runs, because the callback reads it during the import.
std::string g_key_passphrase;
void AnswerKeyPassphrase(const std::string&, std::string& out) { out = g_key_passphrase; }

// Keys that ssh-keygen makes, with and without a passphrase, named by a ZPSX
// file ('privateKeyFile') together with the server's host key fingerprint,
// sign the user in; a fingerprint of another key fails host key verification.
TEST_F(SshTunnels, KeyFilesNamedInSettingsSignIn) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  CKeyDir keys;
  struct Case {
    const char* keygen;
    const char* passphrase;
  };
  // The rows cover RSA, two ECDSA curves and Ed25519, with and without encryption of the private
  // key. "-a 2" lowers the number of key derivation rounds, so that opening those encrypted keys
  // takes little time.
  const Case cases[] = {{"-t rsa -b 2048", ""}, {"-t rsa -b 2048 -a 2", "key pass"}, {"-t ecdsa", ""},
                        {"-t ecdsa -b 384 -a 2", "key pass"}, {"-t ed25519", ""}, {"-t ed25519", "key pass"}};
  std::string authorized;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The passphrase is put in quotes because "key pass" contains a space and has to stay one
    // argument. The files are named user0 to user5 after the row index, and the import loop below
    // builds the same names.
    keys.Keygen(std::string(cases[i].keygen) + " -N '" + cases[i].passphrase + "'", "user" + std::to_string(i));
    authorized += keys.Read("user" + std::to_string(i) + ".pub");
  }
  // Signs nobody in. Its fingerprint serves as the wrong host key in the extra case after the
  // table.
  keys.Keygen("-t ed25519 -N ''", "stranger");
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.authorized_keys = authorized}));
  const std::string hostKey = CKeyDir::Fingerprint(lab.SshdHostKey({"-t", "ed25519"}) + ".pub");
  // Each hop has a name of its own: the host key's bytes do not enter a session's identity.
  auto hop = [&](const std::string& file, const std::string& fingerprint, size_t i) {
    const std::string xml = "<?xml version=\"1.0\"?><ZPSX version=\"1.1\"><proxies><proxy name=\"ssh" +
                            std::to_string(i) + "\" type=\"SSH2\" "
                            "host=\"" + ssh.addr + "\" port=\"22\" username=\"root\" authentication=\"key\" "
                            "privateKeyFile=\"" + file + "\" hostKey=\"" + fingerprint + "\" isDefault=\"true\"/>"
                            "</proxies><DNS value=\"resolveNamesLocally\"/></ZPSX>";
    std::string err;
    std::unique_ptr<CRset> rs(
        ImportZpsx(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, AnswerKeyPassphrase, &err));
    EXPECT_TRUE(rs) << err;
    // A failed import has already been recorded by the expectation above. The empty hop returned
    // in its place avoids a null dereference and keeps the indexes of hops in step with cases. On
    // success the proxy is copied out, because the rule set is destroyed on return.
    return rs ? *rs->proxies.front() : PROXY_SERVER();
  };
  // Imported here: the client namespace has a /tmp of its own.
  std::vector<PROXY_SERVER> hops;
  // Runs one step past the table on purpose. With six rows, i = 6 is the stranger case: it signs
  // in with user0, a key that works in row 0, but pins the stranger's fingerprint, so the host key
  // is the one thing that can make it fail.
  for (size_t i = 0; i <= std::size(cases); ++i) {
    const bool stranger = i == std::size(cases);
    g_key_passphrase = stranger ? "" : cases[i].passphrase;
    hops.push_back(hop(keys.Path("user" + std::to_string(stranger ? 0 : i)),
                       stranger ? CKeyDir::Fingerprint(keys.Path("stranger.pub")) : hostKey, i));
  }
  lab.RunInClient([&] {
    CServerRun server;
    for (size_t i = 0; i <= std::size(cases); ++i) {
      const bool stranger = i == std::size(cases);
      SCOPED_TRACE(stranger ? "host key of another server" : cases[i].keygen);
      const PROXY_SERVER& p = hops[i];
      ResetLog();
      CControlClient stats;
      int fd = OpenTunnel("target.zlv.test", kEchoPort, Chain({p}));
      ASSERT_GE(fd, 0);
      // Row 0 already carried data with the same user key and server, so this error comes from the
      // pinned fingerprint.
      if (stranger)
        EXPECT_EQ(LoggedError(stats), ssh_codes::kHostKeyMismatch);
      else
        EXPECT_TRUE(EchoRoundTrip(fd, 4, 64 * 1024)) << "logged error " << LoggedError(stats);
      ::close(fd);
    }
  });
}

// Opens a good channel first, lets a second one be refused, then uses the first again and opens a
// third. The number of connections in the server's log at the end shows that one SSH session
// carried them all.
TEST_F(SshTunnels, ARefusedChannelEndsOnlyItself) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  const auto& fenced = lab.AddHost("fenced");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.password = true}));
  ASSERT_TRUE(
      lab.StartSshd(fenced, kSshPort, {.password = true, .extra_config = "PermitOpen " + target.addr + ":" + std::to_string(kEchoPort) + "\n"}));

  struct Case {
    const char* name;
    const PeerHost* server;
    int port;
    int expected;
  };
  // Both rows ask for the same closed port, but the error tells the causes apart: the first server
  // tries to connect and is refused by the target, while the fenced one rejects the request by its
  // PermitOpen rule.
  const std::vector<Case> cases = {
      {"nothing listens at the target", &ssh, kClosedPort, ssh_codes::kOpenConnectFailed},
      {"the server forbids the target", &fenced, kClosedPort, ssh_codes::kOpenProhibited},
  };
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ResetLog();
      const CProxyServers chain = Chain({SshPasswordHop(*c.server)});
      // Uses the numeric address, as PermitOpen names the target that way and sshd compares the
      // requested host as text without looking names up.
      int open = OpenTunnel(target.addr, kEchoPort, chain);
      ASSERT_GE(open, 0);
      // The echo proves that the session is up before the refusal, so the next request joins it as
      // a second channel.
      ASSERT_TRUE(EchoRoundTrip(open, 3, 4096));
      int refused = OpenTunnel(target.addr, c.port, chain);
      EXPECT_EQ(c.expected, LoggedError(stats));
      ::close(refused);
      // The session and its other channel carry on.
      EXPECT_TRUE(EchoRoundTrip(open, 4, 128 * 1024));
      int again = OpenTunnel(target.addr, kEchoPort, chain);
      EXPECT_TRUE(EchoRoundTrip(again, 5, 4096));
      ::close(again);
      ::close(open);
    }
  });
  // One connection for the open, the refused and the repeated channel: the refusal did not make
  // the client dial again.
  EXPECT_EQ(1, CountOf(lab.SshdLog(fenced), "Connection from " + lab.Client().addr)) << lab.SshdLog(fenced);
}

// Shows what makes two connections share a session: the server with its login, and the path to it.
// The preferred cipher does not count, while a missing hop or a changed password leads to another
// session.
TEST_F(SshTunnels, ConnectionsShareASessionPerServerAndPath) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.password = true}));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    const PROXY_SERVER socks = Hop(PROXY_SERVER::kSocks5, dante, 1080);
    PROXY_SERVER otherCipher = SshPasswordHop(ssh);
    otherCipher.preferred_cipher = "aes256-ctr";
    const CProxyServers viaDante = Chain({socks, SshPasswordHop(ssh)});

    int a = OpenTunnel(target.addr, kEchoPort, viaDante);
    int b = OpenTunnel(target.addr, kEchoPort, viaDante);
    // Asks for aes256-ctr but joins the session that a and b already use, since the preference is
    // not part of the identity. The three channels counted below include this one.
    int c = OpenTunnel(target.addr, kEchoPort, Chain({socks, otherCipher}));  // same identity
    // All three echoes finish before the statistics are read, so each channel is known to be open
    // when they are counted.
    for (int fd : {a, b, c}) EXPECT_TRUE(EchoRoundTrip(fd, 6, 32 * 1024));
    auto tunnels = stats.SshTunnels();
    ASSERT_EQ(1u, tunnels.size());
    EXPECT_EQ(3u, tunnels[0].channels);
    EXPECT_EQ("ssh", tunnels[0].proxy_name);
    EXPECT_EQ(std::vector<std::string>{"dante"}, tunnels[0].via_names);

    // The same server without the hop in front of it: another session.
    int d = OpenTunnel(target.addr, kEchoPort, Chain({SshPasswordHop(ssh)}));
    EXPECT_TRUE(EchoRoundTrip(d, 7, 32 * 1024));
    tunnels = stats.SshTunnels();
    ASSERT_EQ(2u, tunnels.size());
    // The hashes split the identity in two: the direct session differs from the one through dante
    // in the via hash, while the server hash is equal for both.
    EXPECT_NE(0, std::memcmp(tunnels[0].via_hash, tunnels[1].via_hash, 16));
    EXPECT_EQ(0, std::memcmp(tunnels[0].server_hash, tunnels[1].server_hash, 16));

    // A changed password is another identity: a session of its own, which
    // the server refuses, while the established ones go on.
    int e = OpenTunnel(target.addr, kEchoPort, Chain({SshPasswordHop(ssh, "changed")}));
    EXPECT_EQ(ssh_codes::kAuthFailed, LoggedError(stats));
    ::close(e);
    EXPECT_TRUE(EchoRoundTrip(a, 8, 32 * 1024));
    for (int fd : {a, b, c, d}) ::close(fd);
  });
  // One SSH connection through dante, one direct, one refused.
  const std::string log = lab.SshdLog(ssh);
  EXPECT_EQ(1, CountOf(log, "Connection from " + dante.addr)) << log;
  // The first of the two is the direct session of d, the second the attempt with the changed
  // password, which reached the server before it was refused there.
  EXPECT_EQ(2, CountOf(log, "Connection from " + lab.Client().addr)) << log;
}

// Sends kFloodBytes of the pattern to every connection as fast as it is taken.
constexpr size_t kFloodBytes = 64u << 20;

// Runs as a server of its own on the target host until it is stopped. If the port cannot be opened
// it ends the process with status 1, as no caller is left to take an error.
[[noreturn]] void FloodTarget(const std::string& addr) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kFloodPort);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0) _exit(1);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // The thread gets its own copy of fd and closes it, because the accept loop moves on to the
    // next connection at once and does not keep track of the old ones.
    std::thread([fd] {
      std::vector<unsigned char> block(65536);
      // kFloodBytes is an exact multiple of the block, 1024 times 65536, so the last block ends on
      // the total that the reader expects. A different block size has to keep this.
      for (size_t at = 0; at < kFloodBytes; at += block.size()) {
        // Numbers the bytes by their place in the whole stream, not in the block, so the reader
        // can check any offset with Pattern(9, i).
        for (size_t i = 0; i < block.size(); ++i) block[i] = Pattern(9, at + i);
        if (!SendAll(fd, block.data(), block.size())) break;
      }
      ::close(fd);
    }).detach();
  }
}

// First loads one session with 200 channels at once, then stalls a single large download over that
// same session. The second part relies on the first: the bytes already received by the 200 echoes
// enter the limit that proves the stall.
TEST_F(SshTunnels, ManyChannelsAndASlowReaderOverOneSession) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  // A copy, captured by value below, so the flood server does not depend on a reference into the
  // test's lab.
  const std::string targetAddr = target.addr;
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartFunctionServer(target, kFloodPort, [targetAddr] { FloodTarget(targetAddr); }, "flood"));
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.password = true}));
  constexpr int kChannels = 200;
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    const CProxyServers chain = Chain({SshPasswordHop(ssh)});
    // What became of each channel that did not carry its echo.
    std::mutex lost_mutex;
    std::vector<std::string> lost;
    std::vector<std::thread> clients;
    for (int i = 0; i < kChannels; ++i)
      clients.emplace_back([&, i] {
        std::string why;
        // An exception that leaves a thread's function ends the whole process, so the code thrown
        // by a failed request is turned into text here. It holds the socket error in its upper 16
        // bits and the step in the lower ones: 7274498 is error 111 at step 2.
        try {
          // The channel number is the seed, so each of the 200 channels expects bytes of its own
          // and data delivered to the wrong one shows up as a difference.
          why = EchoThroughTunnel(target.addr, kEchoPort, chain, static_cast<uint32_t>(i), 1u << 20);
        } catch (int code) {
          why = "the tunnel request failed with socket error " + std::to_string(code >> 16) + " at step " +
                std::to_string(code & 0xFFFF);
        }
        if (why.empty()) return;
        std::lock_guard<std::mutex> g(lost_mutex);
        lost.push_back("channel " + std::to_string(i) + ": " + why);
      });
    // After the joins no thread touches lost any more, so the lines below can read it without the
    // mutex.
    for (auto& t : clients) t.join();
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kChannels << " channels lost, first: " << lost.front();
    for (const auto& l : stats.Log()) ADD_FAILURE() << "logged error " << l.error << " for port " << l.port;
    // The requests start together, before any session exists, and still have to end up on a single
    // one.
    EXPECT_EQ(1u, stats.SshTunnels().size());

    // A reader that stops: the window holds the server back, nothing fails,
    // and everything arrives once it reads again. The reader's own buffer is
    // small; the socket buffers on the way may still grow by some MiB each,
    // so the flood is larger than all of them and the window together.
    int fd = OpenTunnel(target.addr, kFloodPort, chain);
    ASSERT_GE(fd, 0);
    const int small = 65536;
    ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    std::vector<unsigned char> buf(kFloodBytes);
    // Reading the first 64 KiB proves that the flood has started. Without it, a byte count that
    // stands still could just mean that no data has come yet.
    ASSERT_TRUE(RecvAll(fd, buf.data(), 65536));
    // Held back: what the session receives stops growing before the flood is through.
    int64_t before = -1, now = 0;
    // The start values differ, so the loop runs at least once. It ends when two samples half a
    // second apart are equal, or after 240 rounds, about two minutes, in which case the next
    // expectation fails.
    for (int i = 0; i < 240 && now != before; ++i) {
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto tunnels = stats.SshTunnels();
      ASSERT_EQ(1u, tunnels.size());
      EXPECT_EQ(1u, tunnels[0].channels);
      now = tunnels[0].received;
    }
    EXPECT_EQ(before, now) << "the session's bytes never stopped growing";
    // The session has already received 200 echoes of 1 MiB, and the whole flood would add 64 MiB.
    // A count that stands still below 264 MiB thus means that part of the flood is still held back
    // at the server's side.
    EXPECT_LT(now, static_cast<int64_t>(200u << 20) + static_cast<int64_t>(kFloodBytes))
        << "the server was not held back";
    // Continues right after the 64 KiB read earlier, so buf holds the stream from its first byte
    // and can be checked against the pattern by offset.
    ASSERT_TRUE(RecvAll(fd, buf.data() + 65536, kFloodBytes - 65536));
    size_t bad = 0;
    for (size_t i = 0; i < kFloodBytes; ++i) bad += buf[i] != Pattern(9, i);
    EXPECT_EQ(0u, bad);
    ::close(fd);
    EXPECT_TRUE(stats.Log().empty());
  }, 600);
}

// Follows a session through both ways of being retired: marked by hand through the control
// connection, and marked because its server left the rule set. In both cases it ends once it has
// no channels.
TEST_F(SshTunnels, AMarkedSessionDisconnectsWhenIdle) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSshd(ssh, kSshPort, {.password = true}));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    CSshSess::disconnect_checks = 50;  // half a second instead of 20
    const PROXY_SERVER hop = SshPasswordHop(ssh);
    {
      // The server runs in this process, so the test changes the shared list under the server's
      // own lock.
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      ssh_servers.emplace_back(hop);  // part of the current rule set
    }
    const CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks5, dante, 1080), hop});
    EXPECT_TRUE(stats.SshTunnels().empty());
    int fd = OpenTunnel(target.addr, kEchoPort, chain);
    ASSERT_TRUE(EchoRoundTrip(fd, 10, 4096));
    auto tunnels = stats.SshTunnels();
    ASSERT_EQ(1u, tunnels.size());
    // A copy, because tunnels is filled anew further down while the id and hashes of this first
    // session are still needed.
    const SVC_STAT_SSH_TUNNEL t = tunnels[0];
    EXPECT_EQ("ssh", t.proxy_name);
    EXPECT_EQ(std::vector<std::string>{"dante"}, t.via_names);
    EXPECT_EQ(1u, t.channels);
    EXPECT_FALSE(t.disconnect_scheduled);
    EXPECT_GE(t.sent, 4096);
    EXPECT_GE(t.received, 4096);
    // The hash computed from the hop's settings equals the reported one, so a server can be
    // matched to its sessions without asking for the list first.
    SSshServer id(hop);
    EXPECT_EQ(0, std::memcmp(id.hash, t.server_hash, 16));

    // Marked while a channel is open: it keeps serving it.
    CControlClient config;
    // The server hash and the via hash together pick the session, as the same server can have
    // several sessions over different paths.
    SVC_RES res =
        config.Call([&](CReallocBuffer* m) { CZlvProtoMnpl::SetScheduleDisconnect(t.server_hash, t.via_hash, m); });
    EXPECT_EQ(1u, res.ok);
    ASSERT_TRUE(WaitFor([&] { return stats.SshTunnels().at(0).disconnect_scheduled; }));
    // Twice the shortened check interval of half a second, so at least one check passes while the
    // channel is open. The echo that follows shows that the check spared the session.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(EchoRoundTrip(fd, 11, 4096));
    ::close(fd);
    // Without channels it disconnects; a later connection gets a new session.
    EXPECT_TRUE(WaitFor([&] { return stats.SshTunnels().empty(); }, 30));
    fd = OpenTunnel(target.addr, kEchoPort, chain);
    EXPECT_TRUE(EchoRoundTrip(fd, 12, 4096));
    tunnels = stats.SshTunnels();
    ASSERT_EQ(1u, tunnels.size());
    // The id tells a new session from the old one, since the name, path and hashes are the same
    // for both.
    EXPECT_NE(t.id, tunnels[0].id);
    EXPECT_FALSE(tunnels[0].disconnect_scheduled);
    ::close(fd);

    // A rule set without the server marks its sessions.
    {
      // Clearing the list and announcing the change happen under one hold of the lock, so other
      // holders see no state in which the list is empty but the sessions are not yet marked.
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      ssh_servers.clear();
      CSshSess::OnRsetModified();
    }
    EXPECT_TRUE(WaitFor([&] { return stats.SshTunnels().empty(); }, 30));
    EXPECT_TRUE(stats.Log().empty());
  });
  // One disconnect for the session marked by hand and one for the session that lost its server.
  // Both come from dante's address, because the chain reaches the server through it.
  EXPECT_EQ(2, CountOf(lab.SshdLog(ssh), "Received disconnect from " + dante.addr)) << lab.SshdLog(ssh);
  // sshd writes the reason code after the client's port. Code 11 is "by application" in the SSH
  // transport protocol, so the session said goodbye and did not just drop the connection.
  EXPECT_NE(std::string::npos, lab.SshdLog(ssh).find(":11: ")) << lab.SshdLog(ssh);
}

}  // namespace

// ---- protocol 1.5, against the lab's own server

constexpr int kSsh1Port = 2200;

// Takes the port as an argument because the protocol 1.5 tests run several servers on one host, at
// consecutive ports from kSsh1Port on.
PROXY_SERVER Ssh1Hop(const PeerHost& h, int port) {
  PROXY_SERVER p = Hop(PROXY_SERVER::kSsh1, h, port);
  p.auth_methods = {PROXY_SERVER::kAuthPassword};
  p.username = PeerLab::kUser;
  p.password = PeerLab::kPassword;
  return p;
}

// Without a private part the blob holds just a public key, which is the form used to pin a host
// key. With both parts it serves as the user's key.
SSH_KEY_BLOB Ssh1Blob(const sshtest::Bytes& pub, const sshtest::Bytes& priv = {}) {
  SSH_KEY_BLOB b;
  b.type = SSH_KEY_BLOB::kSsh1Rsa;
  std::copy(pub.begin(), pub.end(), b.public_blob.GetBuffer(static_cast<int>(pub.size())));
  if (!priv.empty()) std::copy(priv.begin(), priv.end(), b.private_blob.GetBuffer(static_cast<int>(priv.size())));
  return b;
}

// Runs each cipher twice, once with a password and once with an RSA key, each time with two
// channels on one session and a third that is refused. The server logs are then checked for the
// number of connections and logins.
TEST_F(SshTunnels, Ssh1EachCipherCarriesSharedAndRefusedChannels) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh1");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  const sshtest::STestKey user = sshtest::MakeSsh1Key();
  struct Case {
    const char* offered;  // the only cipher the server offers
    const char* cipher;   // the tunnel's cipher in the statistics
  };
  const std::vector<Case> cases = {{"3des", "3DES"}, {"blowfish", "Blowfish"}, {"des", "DES"}};
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(lab.StartSsh1Server(ssh, kSsh1Port + static_cast<int>(i),
                                    {.ciphers = cases[i].offered, .authorized_keys = user.openssh + "\n"}));
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const PROXY_SERVER byPassword = Ssh1Hop(ssh, kSsh1Port + static_cast<int>(i));
      PROXY_SERVER byKey = byPassword;
      byKey.auth_methods = {PROXY_SERVER::kAuthKey};
      byKey.password.clear();
      byKey.key = Ssh1Blob(user.public_blob, user.private_blob);
      // The cast gives both pointers the same type. A braced list in a range-based for needs one
      // element type, and byKey is not const while byPassword is.
      for (const PROXY_SERVER* hop : {&byPassword, static_cast<const PROXY_SERVER*>(&byKey)}) {
        SCOPED_TRACE(std::string(c.cipher) + (hop == &byKey ? ", RSA key" : ", password"));
        ResetLog();
        const CProxyServers chain = Chain({*hop});
        // Gives the six combinations the seeds 0 to 5. The later echoes add 100 and 200, so the
        // two channels carry different patterns and stale bytes from the first echo would not pass
        // as the last one.
        const uint32_t seed = static_cast<uint32_t>(i * 2 + (hop == &byKey ? 1 : 0));
        int a = OpenTunnel(target.addr, kEchoPort, chain);
        int b = OpenTunnel(target.addr, kEchoPort, chain);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_TRUE(EchoRoundTrip(a, seed, 1u << 20)) << "logged error " << LoggedError(stats);
        EXPECT_TRUE(EchoRoundTrip(b, seed + 100, 64 * 1024));
        // Counts sessions with exactly two channels, since sessions of earlier rounds may still be
        // listed without any. A count of 1 shows that a and b share, as separate sessions would
        // have one channel each.
        int sharing = 0;
        for (const auto& t : stats.SshTunnels())
          if (t.channels == 2) {
            ++sharing;
            EXPECT_EQ(c.cipher, t.encryption);
            EXPECT_GE(t.sent, 1 << 20);
            EXPECT_GE(t.received, 1 << 20);
          }
        EXPECT_EQ(1, sharing) << "both connections on one session";

        int refused = OpenTunnel(target.addr, kClosedPort, chain);
        // Protocol 1.5 answers a failed open without a reason code, so the general kOpenFailed is
        // expected, not one of the specific codes of the SSH2 test.
        EXPECT_EQ(ssh_codes::kOpenFailed, LoggedError(stats));
        ::close(refused);
        // The session and its channels carry on.
        EXPECT_TRUE(EchoRoundTrip(a, seed + 200, 64 * 1024));
        ::close(a);
        ::close(b);
      }
    }
  }, 600);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string log = lab.Ssh1ServerLog(ssh, kSsh1Port + static_cast<int>(i));
    // Two connections for six channel requests: one session for the password login and one for the
    // key login. The next two lines check that each method was accepted once.
    EXPECT_EQ(2, CountOf(log, "connection from " + lab.Client().addr)) << log;
    EXPECT_EQ(1, CountOf(log, "password accepted")) << log;
    EXPECT_EQ(1, CountOf(log, "rsa accepted")) << log;
    // The shell's output was dropped and the server's own port open refused.
    EXPECT_EQ(2, CountOf(log, "client refused open 77")) << log;
    EXPECT_EQ(0, CountOf(log, "connection failed")) << log;
  }
}

TEST_F(SshTunnels, Ssh1SessionSetUpOutcomes) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh1");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  const sshtest::STestKey user = sshtest::MakeSsh1Key();
  const uint32_t kPw = PROXY_SERVER::kAuthPassword, kKey = PROXY_SERVER::kAuthKey;
  struct Case {
    const char* name;
    Ssh1ServerOptions server;
    std::vector<uint32_t> methods;
    const char* password;
    int pin = -1;  // index of the case whose server's host key is pinned
    int expected;  // 0: the tunnel carries data
    const char* cipher = "";
  };
  // The position of a row matters. Its index gives the server's port, pin refers to rows by index
  // (row 6 pins its own host key, row 7 that of row 0), and the log of row 5 is read at the end. A
  // row inserted before these has to shift those numbers as well.
  const std::vector<Case> cases = {
      {"3DES preferred to Blowfish", {.ciphers = "blowfish,3des"}, {kPw}, PeerLab::kPassword, -1, 0, "3DES"},
      {"no common cipher", {.ciphers = "", .extra_cipher_mask = 1u << 5}, {kPw}, PeerLab::kPassword, -1,
       ssh_codes::kNoCipher},
      {"user needs no authentication", {.password = false, .no_auth = true}, {}, "", -1, 0},
      {"wrong password", {}, {kPw}, "nope", -1, ssh_codes::kAuthFailed},
      {"no method configured", {}, {}, "", -1, ssh_codes::kAuthRequired},
      {"key and password: only the key is tried", {}, {kKey, kPw}, PeerLab::kPassword, -1, ssh_codes::kAuthFailed},
      {"pinned host key", {}, {kPw}, PeerLab::kPassword, 6, 0},
      {"another host key pinned", {}, {kPw}, PeerLab::kPassword, 0, ssh_codes::kHostKeyMismatch},
      {"host and server keys 100 bits apart", {.server_key_bits = 1436}, {kPw}, PeerLab::kPassword, -1,
       ssh_codes::kProtocol},
      {"a wrong CRC", {.fault = "crc"}, {kPw}, PeerLab::kPassword, -1, ssh_codes::kProtocol},
      {"a length over the limit", {.fault = "length"}, {kPw}, PeerLab::kPassword, -1, ssh_codes::kProtocol},
      {"a version 1.3 server", {.version = "1.3"}, {kPw}, PeerLab::kPassword, -1, ssh_codes::kVersionTooOld},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(lab.StartSsh1Server(ssh, kSsh1Port + static_cast<int>(i), cases[i].server)) << cases[i].name;
  // Read here: the client's private /tmp hides the lab's folder.
  std::vector<sshtest::Bytes> hostKeys;
  for (size_t i = 0; i < cases.size(); ++i) hostKeys.push_back(lab.Ssh1ServerHostKey(ssh, kSsh1Port + static_cast<int>(i)));
  lab.RunInClient([&] {
    CServerRun server;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      PROXY_SERVER hop = Ssh1Hop(ssh, kSsh1Port + static_cast<int>(i));
      hop.auth_methods = c.methods;
      hop.password = c.password;
      // The key is set in every row, also where a password is used, so the method list alone
      // decides whether it is tried.
      hop.key = Ssh1Blob(user.public_blob, user.private_blob);
      // Pins just the public part. Row 7 receives the key of another server on the same host,
      // which is what makes its check fail.
      if (c.pin >= 0) hop.host_key = Ssh1Blob(hostKeys[static_cast<size_t>(c.pin)]);
      ResetLog();
      CControlClient stats;
      int fd = OpenTunnel(target.addr, kEchoPort, Chain({hop}));
      ASSERT_GE(fd, 0);
      if (c.expected == 0) {
        EXPECT_TRUE(EchoRoundTrip(fd, 20, 4096)) << "logged error " << LoggedError(stats);
        // An empty cipher means that the row does not check it. Row 0 is the one that does, and as
        // it runs first, the first entry of the statistics is its own session.
        if (*c.cipher != '\0') EXPECT_EQ(c.cipher, stats.SshTunnels().at(0).encryption);
      } else {
        EXPECT_EQ(c.expected, LoggedError(stats));
      }
      ::close(fd);
    }
  });
  // Row 5 allows both methods and has the right password, but the key is not authorized. The log
  // shows the refused key and no trace of a password, so the client did not fall back to it.
  const std::string keyFirst = lab.Ssh1ServerLog(ssh, kSsh1Port + 5);
  EXPECT_EQ(1, CountOf(keyFirst, "rsa key not authorized")) << keyFirst;
  EXPECT_EQ(0, CountOf(keyFirst, "password")) << keyFirst;
}

// Uses two servers: a regular one for channels that close in turn and a session that then retires,
// and one that sends a faulty end of channel, where the error has to take down the whole session.
TEST_F(SshTunnels, Ssh1ChannelAndSessionEnds) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ssh = lab.AddHost("ssh1");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartSsh1Server(ssh, kSsh1Port, {}));
  ASSERT_TRUE(lab.StartSsh1Server(ssh, kSsh1Port + 1, {.fault = "double-eof"}));
  lab.RunInClient([&] {
    CServerRun server;
    CControlClient stats;
    CSshSess::disconnect_checks = 50;  // half a second instead of 20

    // Channels close one after another; a session that left the rule set
    // disconnects once it has none.
    const PROXY_SERVER hop = Ssh1Hop(ssh, kSsh1Port);
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      ssh_servers.emplace_back(hop);
    }
    for (uint32_t seed : {30u, 31u}) {
      int fd = OpenTunnel(target.addr, kEchoPort, Chain({hop}));
      EXPECT_TRUE(EchoRoundTrip(fd, seed, 4096));
      ::close(fd);
    }
    // The session is still listed with no channels, as its server is in the rule set. Waiting for
    // zero here makes sure that the disconnection below comes from the rule set change.
    EXPECT_TRUE(WaitFor([&] { return stats.SshTunnels().at(0).channels == 0; }));
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      ssh_servers.clear();
      CSshSess::OnRsetModified();
    }
    EXPECT_TRUE(WaitFor([&] { return stats.SshTunnels().empty(); }, 30));
    // Also prepares the next part: with an empty log, the error that LoggedError returns there can
    // come from the faulty server alone.
    EXPECT_TRUE(stats.Log().empty());

    // A second INPUT_EOF for one channel ends the session and its other channel.
    const CProxyServers faulty = Chain({Ssh1Hop(ssh, kSsh1Port + 1)});
    int a = OpenTunnel(target.addr, kEchoPort, faulty);
    int b = OpenTunnel(target.addr, kEchoPort, faulty);
    EXPECT_TRUE(EchoRoundTrip(a, 32, 4096));
    EXPECT_TRUE(EchoRoundTrip(b, 33, 4096));
    ::close(a);
    unsigned char byte;
    // b was idle and is not closed by the test, so a failed read of one byte means that the end of
    // the session closed it.
    EXPECT_FALSE(RecvAll(b, &byte, 1));
    EXPECT_EQ(ssh_codes::kProtocol, LoggedError(stats));
    ::close(b);
  });
  const std::string log = lab.Ssh1ServerLog(ssh, kSsh1Port);
  // The two connections with seeds 30 and 31 ran one after the other on one session, so the
  // regular server logs two closed channels but a single disconnect.
  EXPECT_EQ(2, CountOf(log, "closed ")) << log;
  EXPECT_EQ(1, CountOf(log, "client disconnected")) << log;
}
