// The extension's socket classes: which resolver a proxy connection uses for
// a name, the latency options of its sockets, and the traffic totals of the
// session sockets.
#include "dns/provid_sockets.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "dns/hosts_file.h"
#include "foundation/bsd_sockets.h"
#include "foundation/prefs.h"
#include "tests/dns/dns_test_util.h"
#include "tests/support/namespace.h"

namespace {

std::string Text(const IP_ADDR& ip) {
  std::string s;
  CBsdSockets::InetNtoa(&ip, &s);
  return s;
}

TEST(ProvidSockets, ProxyConnectionsResolveSystemNamesWithTheSystemResolver) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{.net = true}, [] {
    // dnsmasq knows every name with a 10.8.x address; the hosts file gives
    // 10.9.x addresses, and the system resolver reads only the hosts file.
    dnstest::Dnsmasq dns;
    ASSERT_TRUE(dns.Start("127.0.0.53", {"--host-record=myhost,10.8.8.8", "--host-record=printer.local,10.8.8.2",
                                         "--host-record=remote.test,10.8.8.3", "--host-record=localhost,10.8.8.4"}));
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.53\n").empty());
    // With "files" as the only source the system resolver sends no DNS query, so a 10.8.x result
    // cannot have come through it.
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/nsswitch.conf", "hosts: files\n").empty());
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n10.9.9.9 myhost\n"
                                                          "10.9.9.2 printer.local\n").empty());
    // Dropped after the mounts, so that the names are taken from the replaced hosts file and not
    // from an earlier snapshot.
    CHostsFileRef::Cleanup();
    struct {
      const char* host;
      const char* expect;
    } const cases[] = {
        {"myhost", "10.9.9.9"},        {"MyHost", "10.9.9.9"},      {"localhost", "127.0.0.1"},
        {"printer.local", "10.9.9.2"}, {"remote.test", "10.8.8.3"}, {"10.5.5.5", "10.5.5.5"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      CBaseProvidProxyConnSocket sock;
      IP_ADDR ip;
      ASSERT_TRUE(sock.Resolve(c.host, &ip));
      EXPECT_EQ(c.expect, Text(ip));
    }
    // A name that neither knows fails with the resolution error.
    CBaseProvidProxyConnSocket sock;
    IP_ADDR ip;
    // Resolve reports this failure by throwing an int. Starting at -1 makes the check below fail
    // too if nothing is thrown.
    int code = -1;
    try {
      sock.Resolve("nowhere.test", &ip);
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(1, code);
  });
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t l = sizeof v;
  EXPECT_EQ(0, getsockopt(fd, level, name, &v, &l));
  return v;
}

// The low-delay type of service is expected on IPv4 sockets whether or not Nagle is disabled, for
// TCP and UDP alike. The IPv6 case skips the IPv4-level option, and the UDP case skips
// TCP_NODELAY.
TEST(ProvidSockets, NagleAndTypeOfServiceFollowTheOption) {
  struct {
    bool disableNagle, ipv4, tcp;
    int nodelay, tos;  // -1: not asked
  } const cases[] = {
      {false, true, true, 0, IPTOS_LOWDELAY},
      {true, true, true, 1, IPTOS_LOWDELAY},
      {true, false, true, 1, -1},
      {true, true, false, -1, IPTOS_LOWDELAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disableNagle << c.ipv4 << c.tcp);
    // The flag is static and shared by all sockets of the class, so it is set before Create and
    // put back to false after the loop for the tests that follow.
    CBaseProvidProxyConnSocket::disable_nagle = c.disableNagle;
    CBaseProvidProxyConnSocket sock;
    sock.Create(c.ipv4, c.tcp);
    if (c.nodelay >= 0) EXPECT_EQ(c.nodelay, IntOption(sock.sock, IPPROTO_TCP, TCP_NODELAY));
    if (c.tos >= 0) EXPECT_EQ(c.tos, IntOption(sock.sock, IPPROTO_IP, IP_TOS));
  }
  CBaseProvidProxyConnSocket::disable_nagle = false;
}

TEST(ProvidSockets, InitReadsTheDisableNagleOption) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    // True comes first, so the second pass shows that Init also clears a flag that is already set.
    for (bool on : {true, false}) {
      SMiscVars v;
      v.disable_nagle = on;
      ASSERT_TRUE(CZlvPrefMnpl::SetMiscVars(&v));
      CBaseProvidProxyConnSocket::Init();
      EXPECT_EQ(on, CBaseProvidProxyConnSocket::disable_nagle.load());
    }
  });
}

TEST(ProvidSockets, SessionSocketsFeedTheTotals) {
  CBlockingSocket listener;
  listener.Create(true, true);
  TCP_ADDR at;
  at.ip.SetV4(0x7F000001);
  listener.Bind(&at);
  listener.Listen(1);
  // Writes the bound address back into at, which both connects below use to reach the listener.
  listener.GetSockName(&at);
  CBlockingSocket client(-1, nullptr, nullptr, 5, 5);
  client.Create(true, true);
  // Connecting before Accept works on a single thread because the kernel completes the handshake
  // in the listen queue.
  client.Connect(&at);

  // Starting above zero tells adding from overwriting: 1000 + 40 = 1040 sent and 2000 + 25 = 2025
  // received. The socket's own counters start at 0 and end at 40 and 25.
  std::atomic<long long> sentTotal{1000}, receivedTotal{2000};
  long long sent = 0, received = 0;
  CBaseProvidSessionSocket session(listener.Accept(nullptr), &sent, &received, &sentTotal, &receivedTotal, 5, 5);
  char buf[64] = {};
  EXPECT_EQ(40, session.TcpSend(buf, 40));
  client.Read(buf, 40);
  client.TcpSend(buf, 25);
  // TCP may deliver the 25 bytes in several pieces, so the loop reads until all have come, and the
  // totals must add up over the calls.
  int got = 0;
  while (got < 25) got += session.TcpReceive(buf, sizeof buf);
  EXPECT_EQ(1040, sentTotal.load());
  EXPECT_EQ(2025, receivedTotal.load());
  EXPECT_EQ(40, sent);
  EXPECT_EQ(25, received);

  // Without totals only the socket's own counters move.
  CBaseProvidSessionSocket plain(-1, nullptr, nullptr, nullptr, nullptr, 5, 5);
  plain.Create(true, true);
  plain.Connect(&at);
  CBlockingSocket peer(listener.Accept(nullptr));
  EXPECT_EQ(3, plain.TcpSend("abc", 3));
  // Still 1040: the three bytes sent by the plain socket did not reach the total of the other
  // session.
  EXPECT_EQ(1040, sentTotal.load());
}

}  // namespace
