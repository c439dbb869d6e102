// The hop protocols byte by byte against a scripted peer on loopback: the
// exact requests, and the protocol errors that real servers cannot be made to
// produce (bad versions, address type 3 in a SOCKS5 reply, status 94, ...).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "dns/target_name.h"
#include "foundation/socket_reasons.h"
#include "proxy/proxy_conn_socket.h"
#include "proxy/proxy_socket.h"
#include "proxy/proxy_error.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/proxy/scripted_peer.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

// Runs TcpConnect of the proxy sockets through chains of hops played by a ScriptedPeer on
// loopback. A test scripts the peer, builds the chain with Hop and Chain, and lets CodeOf turn the
// outcome of the connect into a number, 0 when no error was raised. Tests that check the bytes
// close the socket first and then compare what the peer received, one string per connection. The
// SOCKS hops run from the table in Cases(); the HTTPS, chain, SSH, cancel and name checks have
// tests of their own. All socket work happens inside ZLV_IN_NAMESPACE with a network namespace.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  // Values arrive as int so that 0xBB or 255 can stand beside letters in one list without a
  // narrowing error. push_back also keeps zero bytes, at which a string literal would end.
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The SOCKS4 grant: version byte 0, status 90, then two port and four address bytes, 8 in all.
const std::string kSocks4Ok = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
// The SOCKS5 success reply: version 5, code 0, a reserved byte, address type 1 (IPv4), four
// address and two port bytes, 10 in all.
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// Four labels of 63 letters: 255 bytes; a fifth label of one letter after a
// label of 62 gives 256.
const std::string kName255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(63, 'd');
// 3 * 63 + 62 + 1 letters and 4 dots make 256. No label exceeds 63, so only the total length can
// be the reason for a refusal; a SOCKS5 request has one length byte, which ends at 255.
const std::string kName256 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(62, 'd') + ".e";

// One connect through a single hop. Cases() fills the fields by position, so a new field or
// another order means changing each row.
struct HopCase {
  const char* what;
  uint32_t type;
  std::string user, password;
  std::string host;
  int port;
  std::vector<PeerStep> script;
  int code;              // expected code, 0 = connected
  std::string request;   // expected bytes received by the peer (checked when not empty)
};

std::vector<HopCase> Cases() {
  const uint32_t S4 = PROXY_SERVER::kSocks4, S5 = PROXY_SERVER::kSocks5;
  const std::string name = "host.example";
  std::string s4aReq = Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "ann" + std::string(1, '\0') + name + std::string(1, '\0');
  // Address type 3 with its length byte 12, then port 443 as 0x01BB: 5 + 12 + 2 = 19 bytes. Rows
  // that connect to port 80 use only the size, which is the same because a port always takes two
  // bytes.
  std::string s5Name = Bytes({5, 1, 0, 3, 12}) + name + Bytes({0x01, 0xBB});
  // The ReadN counts are exact message lengths: 9 is a SOCKS4 request with an empty user (8 + 1),
  // 3 a SOCKS5 greeting with one method, 8 the login for bob/pw (1 + 1 + 3 + 1 + 2), and 10 or 22
  // a request with an IPv4 or IPv6 address (4 + 4 + 2, 4 + 16 + 2). A script that stops early, as
  // for the 256-byte name, marks where the client must give up by itself.
  return {
      {"SOCKS4a form for a name", S4, "ann", "", name, 80, {ReadN(int(s4aReq.size())), Send(kSocks4Ok)}, 0, s4aReq},
      {"SOCKS4 address and empty user", S4, "", "", "10.1.2.3", 8080, {ReadN(9), Send(kSocks4Ok)}, 0,
       Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0})},
      {"SOCKS4 refuses IPv6 before sending", S4, "", "", "2001:db8::1", 80, {}, 1102, ""},
      {"SOCKS4 bad reply version", S4, "", "", "10.1.2.3", 80, {ReadN(9), Send(Bytes({4, 90, 0, 0, 0, 0, 0, 0}))},
       1100, ""},
      {"SOCKS4 status 91", S4, "", "", "10.1.2.3", 80, {ReadN(9), Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0}))}, 1103, ""},
      {"SOCKS4 status 94", S4, "", "", "10.1.2.3", 80, {ReadN(9), Send(Bytes({0, 94, 0, 0, 0, 0, 0, 0}))}, 1100, ""},
      {"SOCKS5 name", S5, "", "", name, 443, {ReadN(3), Send(Bytes({5, 0})), ReadN(int(s5Name.size())), Send(kSocks5Ok)},
       0, Bytes({5, 1, 0}) + s5Name},
      {"SOCKS5 IPv6 target", S5, "", "", "2001:db8::1", 22, {ReadN(3), Send(Bytes({5, 0})), ReadN(22), Send(kSocks5Ok)},
       0,
       Bytes({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22})},
      {"SOCKS5 user and password", S5, "bob", "pw", "10.0.0.9", 80,
       {ReadN(3), Send(Bytes({5, 2})), ReadN(8), Send(Bytes({1, 0})), ReadN(10),
        Send(Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))},
       0, Bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w', 5, 1, 0, 1, 10, 0, 0, 9, 0, 80})},
      {"SOCKS5 server picks a method not offered", S5, "", "", name, 80, {ReadN(3), Send(Bytes({5, 2}))}, 1106, ""},
      {"SOCKS5 no acceptable method", S5, "", "", name, 80, {ReadN(3), Send(Bytes({5, 255}))}, 1108, ""},
      {"SOCKS5 bad greeting version", S5, "", "", name, 80, {ReadN(3), Send(Bytes({4, 0}))}, 1106, ""},
      {"SOCKS5 login refused", S5, "bob", "pw", name, 80, {ReadN(3), Send(Bytes({5, 2})), ReadN(8), Send(Bytes({1, 1}))},
       1109, ""},
      {"SOCKS5 bad sub-negotiation version", S5, "bob", "pw", name, 80,
       {ReadN(3), Send(Bytes({5, 2})), ReadN(8), Send(Bytes({5, 0}))}, 1106, ""},
      {"SOCKS5 reply with address type 3", S5, "", "", name, 80,
       {ReadN(3), Send(Bytes({5, 0})), ReadN(int(s5Name.size())), Send(Bytes({5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0, 80}))},
       1106, ""},
      {"SOCKS5 reply code 9", S5, "", "", name, 80,
       {ReadN(3), Send(Bytes({5, 0})), ReadN(int(s5Name.size())), Send(Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}))}, 1118,
       ""},
      {"SOCKS5 reply code 2", S5, "", "", name, 80,
       {ReadN(3), Send(Bytes({5, 0})), ReadN(int(s5Name.size())), Send(Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}))}, 1111,
       ""},
      {"SOCKS5 bad reply version", S5, "", "", name, 80,
       {ReadN(3), Send(Bytes({5, 0})), ReadN(int(s5Name.size())), Send(Bytes({1, 0, 0, 1, 0, 0, 0, 0, 0, 0}))}, 1106,
       ""},
      {"SOCKS5 name of 255 bytes", S5, "", "", kName255, 80,
       {ReadN(3), Send(Bytes({5, 0})), ReadN(4 + 1 + 255 + 2), Send(kSocks5Ok)}, 0, ""},
      {"SOCKS5 name of 256 bytes", S5, "", "", kName256, 80, {ReadN(3), Send(Bytes({5, 0}))}, 1107, ""},
      {"connection closed in the reply", S5, "", "", name, 80, {ReadN(3), CloseConn()}, 7, ""},
  };
}

TEST(ChainProtocol, SocksHopsAgainstScriptedPeer) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    for (const HopCase& c : Cases()) {
      SCOPED_TRACE(c.what);
      ScriptedPeer peer(c.script);
      // Declared before the socket, which is given its address, so the chain is destroyed after
      // it.
      CProxyServers chain = Chain({Hop(c.type, "127.0.0.1", peer.port(), c.user, c.password)});
      CZlvProxyConnSocket s(&chain);
      int code = CodeOf([&] { s.TcpConnect(c.host.c_str(), c.port); });
      EXPECT_EQ(c.code, code) << CZlvProxyError(code).ErrorMessage(nullptr);
      s.Close();
      auto got = peer.Received();
      // An empty request means that the row checks the code only. A failed ASSERT here leaves the
      // lambda, so the remaining rows are not run.
      if (!c.request.empty()) {
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.request, got[0]);
      }
      // This refusal must come before a byte is sent. Whether the TCP connection was made is left
      // open: no connection and one that carried nothing both pass.
      if (c.code == 1102) EXPECT_EQ("", got.empty() ? "" : got[0]);
    }
  }); });
}

// The exact head for a hop without credentials. It is also the first probe of a hop that has them,
// as the NTLM test checks.
const char kConnect[] = "CONNECT host.example:443 HTTP/1.0\r\nContent-Length: 0\r\n\r\n";

TEST(ChainProtocol, HttpsTunnelBytesArrivingWithTheAnswerComeFirst) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // The tunnel's first 15 bytes go out in the same Send as the head, so the client may receive
    // them together with the blank line and must keep them for the first Read.
    ScriptedPeer peer({ReadHead(), Send("HTTP/1.0 200 Connection established\r\nX: y\r\n\r\nSSH-2.0-early\r\n"),
                       ReadN(4), Send("late")});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttps, "127.0.0.1", peer.port())});
    CZlvProxyConnSocket s(&chain);
    ASSERT_EQ(0, CodeOf([&] { s.TcpConnect("host.example", 443); }));
    // Asked with a wait of 0. The early bytes may already have left the kernel's buffer along with
    // the head, so looking at the descriptor alone could miss them.
    EXPECT_TRUE(s.CanTransfer(true, 0));
    char buf[64];
    s.Read(buf, 15);
    EXPECT_EQ("SSH-2.0-early\r\n", std::string(buf, 15));
    // The qualified name calls the base class's TcpSend directly. The peer sends "late" only after
    // these four bytes, which fixes the order of the two reads.
    s.CBlockingSocket::TcpSend("ping", 4);
    s.Read(buf, 4);
    EXPECT_EQ("late", std::string(buf, 4));
    s.Close();
    auto got = peer.Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::string(kConnect) + "ping", got[0]);
  }); });
}

TEST(ChainProtocol, HttpsAnswers) {
  struct Case {
    std::string answer;
    bool credentials;
    int code;
  };
  // The first answer carries 1,048,576 + 4,096 = 1,052,672 filler bytes and never ends its line.
  // The three 407 rows give the same code for a hop without credentials, an answer that names no
  // scheme, and one that offers only Negotiate.
  const Case kCases[] = {
      // One endless line is cut at the head limit, not collected to its end.
      {"HTTP/1.1 200 OK\r\nX: " + std::string((1 << 20) + 4096, 'x'), false, 1119},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, 1131},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", false, 1135},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, 1135},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n", true, 1135},
      {"HTTP/1.1 302 Found\r\n\r\n", false, 1150},
      {"HTTP/1 200 OK\r\n\r\n", false, 1119},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", true, 1146},
  };
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    for (const Case& c : kCases) {
      // Only the start of the answer, since the first one is over a mebibyte long.
      SCOPED_TRACE(c.answer.substr(0, 60));
      ScriptedPeer peer({ReadHead(), Send(c.answer)});
      CProxyServers chain =
          Chain({Hop(PROXY_SERVER::kHttps, "127.0.0.1", peer.port(), c.credentials ? "u" : "", c.credentials ? "p" : "")});
      CZlvProxyConnSocket s(&chain);
      int code = CodeOf([&] { s.TcpConnect("host.example", 443); });
      EXPECT_EQ(c.code, code);
      EXPECT_EQ(std::string(CZlvProxyError(c.code).ErrorMessage(nullptr)), CZlvProxyError(code).ErrorMessage(nullptr));
      s.Close();
      // A refusal is final: the client must not connect again, not even after a 407 when it has
      // credentials.
      EXPECT_EQ(1, peer.Connections());
    }
  }); });
}

// The NTLM handshake on one connection after a probe that offered Basic and
// NTLM: the challenge's body is skipped and the third message follows.
TEST(ChainProtocol, HttpsNtlmHandshake) {
  // Content-Length 7 is the length of "skipped". If the client left the body unread, it would take
  // it for the start of the next answer.
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAADAAAAABAoAAASNFZ4mrze8AAAAAAAAAAA==\r\n"
      "Content-Length: 7\r\n\r\nskipped";
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // Two connections: the probe is answered and closed, then Accept takes the second, on which
    // both NTLM messages arrive. NTLM authenticates a connection, so the third message has to use
    // the one that brought the challenge.
    ScriptedPeer peer({ReadHead(),
                       Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                            "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"),
                       CloseConn(), Accept(), ReadHead(), Send(challenge), ReadHead(),
                       Send("HTTP/1.0 200 Connection established\r\n\r\n")});
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kHttps, "127.0.0.1", peer.port(), "DOM\\user", "SecREt01")});
    CZlvProxyConnSocket s(&chain);
    int code = CodeOf([&] { s.TcpConnect("host.example", 443); });
    EXPECT_EQ(0, code) << CZlvProxyError(code).ErrorMessage(nullptr);
    s.Close();
    auto got = peer.Received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kConnect, got[0]);
    const std::string type1 =
        "CONNECT host.example:443 HTTP/1.0\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAABoIAAAAAAAAgAAAAAAAAACAAAAA=\r\n"
        "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    // An ASSERT because the substr below throws when got[1] is shorter than the first message.
    ASSERT_EQ(type1, got[1].substr(0, type1.size()));
    std::string second = got[1].substr(type1.size());
    // Finding the text at position 0 is a starts-with test; the rest of the token is not compared.
    EXPECT_EQ(0u, second.find("CONNECT host.example:443 HTTP/1.0\r\nProxy-Authorization: NTLM TlRMTVNTUAADAAAA"))
        << second;
    EXPECT_NE(std::string::npos, second.find("\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"));
  }); });
}

TEST(ChainProtocol, ChainTargetsEachNextHop) {
  // SOCKS5 then SOCKS4: the first hop is asked for the second hop's address,
  // the second (over the same connection) for the target.
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // One peer plays both hops, because the second is reached through the first one's tunnel;
    // nothing has to listen at 10.9.8.7. The reads are greeting 3, SOCKS5 request 10 and SOCKS4
    // request 9.
    ScriptedPeer peer({ReadN(3), Send(Bytes({5, 0})), ReadN(10), Send(kSocks5Ok), ReadN(9), Send(kSocks4Ok)});
    CProxyServers chain =
        Chain({Hop(PROXY_SERVER::kSocks5, "127.0.0.1", peer.port()), Hop(PROXY_SERVER::kSocks4, "10.9.8.7", 1080)});
    CZlvProxyConnSocket s(&chain);
    EXPECT_EQ(0, CodeOf([&] { s.TcpConnect("10.0.0.1", 25); }));
    s.Close();
    auto got = peer.Received();
    ASSERT_EQ(1u, got.size());
    // Port 1080 is 0x0438, and the SOCKS4 request starts right after it, at the byte 4.
    EXPECT_EQ(Bytes({5, 1, 0, 5, 1, 0, 1, 10, 9, 8, 7, 0x04, 0x38, 4, 1, 0, 25, 10, 0, 0, 1, 0}), got[0]);
  }); });
}

TEST(ChainProtocol, SshHopsAreNotWalked) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // SOCKS4, SSH2, SOCKS5: the attempt starts at the SSH hop (no connection
    // to the SOCKS4 hop, where nothing listens, is tried).
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks4, "127.0.0.1", 9),
                                 Hop(PROXY_SERVER::kSsh2, "10.0.0.2", 22), Hop(PROXY_SERVER::kSocks5, "10.0.0.3", 1080)});
    CZlvProxyConnSocket s(&chain);
    // A zero-based index into the chain, already set by the constructor, as is the one channel
    // listener; -1 below means that the chain has no SSH hop.
    EXPECT_EQ(1, s.last_ssh_hop);
    EXPECT_EQ(1u, s.channel_listeners.size());
    EXPECT_EQ(CZlvProxyConnSocket::kSshUnavailable, CodeOf([&] { s.TcpConnect("10.0.0.1", 80); }));
    std::string category;
    EXPECT_EQ("Function not implemented", CZlvProxyError(CZlvProxyConnSocket::kSshUnavailable).ErrorMessage(&category));
    CProxyServers plain = Chain({Hop(PROXY_SERVER::kSocks5, "10.0.0.3", 1080)});
    CZlvProxyConnSocket p(&plain);
    EXPECT_EQ(-1, p.last_ssh_hop);
    EXPECT_TRUE(p.channel_listeners.empty());
  }); });
}

TEST(ChainProtocol, CancelFromAnotherThreadEndsTheConnect) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    ScriptedPeer peer({ReadN(3)});  // the greeting is never answered
    CProxyServers chain = Chain({Hop(PROXY_SERVER::kSocks5, "127.0.0.1", peer.port())});
    CZlvProxySessionSocket s(&chain);
    CSocketCancel* cancel = &s;  // as the session registers it
    // Waits for the peer's first step, so that the cancel comes while the connect is waiting for
    // the method reply.
    std::thread other([&] {
      while (peer.Progress() < 1) std::this_thread::yield();
      cancel->Cancel();
    });
    // A cancelled connect returns without raising an error, so 0 does not mean connected here.
    EXPECT_EQ(0, CodeOf([&] { s.TcpConnect("host.example", 80); }));
    other.join();
    // A cancelled socket stays cancelled.
    EXPECT_EQ(0, CodeOf([&] { s.TcpConnect("host.example", 80); }));
  }); });
}

// A target name with bytes no host name has never reaches a hop: not even
// the TCP connection to the first hop is made.
TEST(ChainProtocol, TargetNamesWithForeignBytesAreRefused) {
  const char* bad[] = {"a:1 HTTP/1.1\r\n\r\nGET http://b/ HTTP/1.1", "a.example\r\n", "a b.example", "a\tb",
                       "a.example/x", "a@b", "\x7f", ""};
  for (const char* name : bad) EXPECT_FALSE(IsTargetHostName(name)) << name;
  // The literal is split after \xbc because a hex escape takes every hex digit that follows and
  // would swallow the "c" of "cher".
  for (const char* name : {"host.example", "under_score.example", "b\xc3\xbc" "cher.example", "10.0.0.1", "fe80::1%eth0"})
    EXPECT_TRUE(IsTargetHostName(name)) << name;

  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    // Non-blocking, so that the accept at the end returns at once when nobody has connected.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(lfd, 8));
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    for (int type : {PROXY_SERVER::kHttps, PROXY_SERVER::kSocks5, PROXY_SERVER::kSocks4, PROXY_SERVER::kHttp}) {
      CProxyServers chain = Chain({Hop(type, "127.0.0.1", port, "u", "p")});
      for (const char* name : {bad[0], bad[2]}) {
        CZlvProxySocket s(&chain);
        EXPECT_EQ(sock_reason::kNoHost, CodeOf([&] { s.TcpConnect(name, 443); })) << type << " " << name;
        s.Close();
      }
    }
    // One check covers all 4 * 2 = 8 attempts: a connection made and closed earlier would still
    // wait in the queue, whose backlog is 8.
    EXPECT_LT(::accept(lfd, nullptr, nullptr), 0) << "a hop was contacted";
    ::close(lfd);
  }); });
}

TEST(ChainProtocol, EmptyChainConnectsDirectly) {
  ZLV_IN_NAMESPACE({.net = true}, [&] { Guarded([&] {
    ScriptedPeer peer({ReadN(5), Send("world")});
    // Built without a chain, so TcpConnect goes straight to the target and the peer sees "hello"
    // with no proxy request before it.
    CZlvProxyConnSocket s;
    ASSERT_EQ(0, CodeOf([&] { s.TcpConnect("127.0.0.1", peer.port()); }));
    s.CBlockingSocket::TcpSend("hello", 5);
    char buf[5];
    s.Read(buf, 5);
    EXPECT_EQ("world", std::string(buf, 5));
    s.Close();
    EXPECT_EQ("hello", peer.Received().at(0));
  }); });
}

}  // namespace
