// The service at its limits: a live flow keeps its pseudo address however
// many names come after it; UDP program sockets past their cap are dropped
// while those carried go on; past the open-file limit new TCP connections
// are refused at once, live ones go on, and new ones are carried again as
// soon as descriptors are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "control/server.h"
#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/provider.h"
#include "ruleset/rset.h"
#include "ruleset/rset_file.h"
#include "tests/control/control_test_util.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/netproxy/service_in_process.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kEchoPort = 7007;    // carried directly
constexpr int kTunnelPort = 7008;  // through dante
constexpr int kUdpEchoPort = 5000;
// The service's open-file limits in the tests at the caps: 512 gives a UDP
// share of 51 program sockets; 1,024 leaves about 500 descriptors for TCP
// flows beside the 512 kept free.
constexpr unsigned kUdpOpenFiles = 512;
constexpr int kUdpCap = kUdpOpenFiles / Provider::kUdpShareOfOpenFiles;
constexpr unsigned kOpenFiles = 1024;

class NetproxyLimits : public ::testing::Test {
 protected:
  PeerLab lab;
};

std::string IpText(uint32_t v) {
  IP_ADDR ip;
  ip.SetV4(v);
  std::string s;
  CBsdSockets::InetNtoa(&ip, &s);
  return s;
}

// A connected socket of `type`; -1 when the connection fails.
int Connect(int type, const std::string& addr, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr(addr, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One message out and the same back. A UDP datagram may be lost, so it is sent again each second: `tries`
// times, as a machine under load can be slow to answer.
bool Echoes(int fd, bool udp = false, int tries = 20) {
  for (int attempt = 0; attempt < (udp ? tries : 1); ++attempt) {
    if (::send(fd, "ping", 4, MSG_NOSIGNAL) != 4) return false;
    pollfd p{fd, POLLIN, 0};
    char buf[8];
    if (::poll(&p, 1, udp ? 1000 : 20000) == 1) return ::recv(fd, buf, sizeof buf, 0) == 4;
  }
  return false;
}

// Names new to the pseudo table; whether one of them was given `ip`.
bool RecycledBy(uint32_t ip, int names, int* serial) {
  bool hit = false;
  for (int i = 0; i < names; ++i)
    hit |= CPseudoDns::Lookup(("later" + std::to_string((*serial)++) + ".test").c_str()) == ip;
  return hit;
}

TEST_F(NetproxyLimits, ALiveFlowKeepsItsPseudoAddressUntilItEnds) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& udpTarget = lab.AddHost("udptarget");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartUdpEchoServer(udpTarget, kUdpEchoPort));

  // The provider runs in this process, so that the pseudo table can be made
  // small: two names, then the least recently used address no flow holds.
  lab.RunInClient([&] {
    CRset rset;
    rset.rules = {Rule("direct", ROUTING_RULE::kDirect)};
    ServiceInProcess service;
    ASSERT_NO_FATAL_FAILURE(service.Start(rset));
    Provider& provider = service.provider();
    CPseudoDns::SetNameLimit(2);
    CPseudoDns::SetRecycleAge(0);  // what is let go is recycled at once

    // Names that are addresses: the flows reach them without a DNS server.
    const uint32_t tcpIp = CPseudoDns::Lookup(target.addr.c_str());
    const uint32_t udpIp = CPseudoDns::Lookup(udpTarget.addr.c_str());
    int tcp = Connect(SOCK_STREAM, IpText(tcpIp), kEchoPort);
    int udp = Connect(SOCK_DGRAM, IpText(udpIp), kUdpEchoPort);
    ASSERT_TRUE(Echoes(tcp));
    ASSERT_TRUE(Echoes(udp, true));

    int serial = 0;
    EXPECT_FALSE(RecycledBy(tcpIp, 6, &serial));
    EXPECT_FALSE(RecycledBy(udpIp, 6, &serial));
    std::string name;
    EXPECT_TRUE(CPseudoDns::Pseudo2Name(tcpIp, name) && name == target.addr) << name;
    EXPECT_TRUE(CPseudoDns::Pseudo2Name(udpIp, name) && name == udpTarget.addr) << name;
    EXPECT_TRUE(Echoes(tcp));
    EXPECT_TRUE(Echoes(udp, true));

    // The TCP flow ends with its connection, the UDP one when the proxy stops.
    ::close(tcp);
    EXPECT_TRUE(WaitFor([&] { return provider.ConnectorCount() == 1; }));
    EXPECT_TRUE(RecycledBy(tcpIp, 3, &serial));
    EXPECT_FALSE(RecycledBy(udpIp, 3, &serial));
    provider.StopProxy();
    EXPECT_TRUE(RecycledBy(udpIp, 3, &serial));
    ::close(udp);
  });
}

TEST_F(NetproxyLimits, UdpProgramSocketsPastTheCapAreDropped) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  ASSERT_TRUE(lab.StartUdpEchoServer(target, kUdpEchoPort));
  lab.RunInClient([&] {
    CRset rset;
    rset.rules = {Rule("direct", ROUTING_RULE::kDirect)};
    InstallProduct(&rset);
    NetproxyProcess np;
    np.LimitOpenFiles(kUdpOpenFiles);
    // The service's own cap: every program socket comes to it (decided in
    // the kernel, these direct ones would be left to the system).
    np.KernelDecisions(false);
    ASSERT_TRUE(np.Start());
    std::vector<int> carried;
    for (int i = 0; i < kUdpCap; ++i) {
      carried.push_back(Connect(SOCK_DGRAM, target.addr, kUdpEchoPort));
      ASSERT_TRUE(Echoes(carried.back(), true)) << "program socket " << i << "\n" << np.Log();
    }
    int past = Connect(SOCK_DGRAM, target.addr, kUdpEchoPort);
    EXPECT_FALSE(Echoes(past, true, 3));
    for (size_t i = 0; i < carried.size(); ++i) EXPECT_TRUE(Echoes(carried[i], true)) << "program socket " << i;
    for (int fd : carried) ::close(fd);
    ::close(past);
    np.Stop(SIGTERM);
  });
}

TEST_F(NetproxyLimits, TcpFlowsPastTheOpenFileLimitAreRefusedAndLiveOnesGoOn) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartEchoServer(target, kEchoPort));
  ASSERT_TRUE(lab.StartEchoServer(target, kTunnelPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  struct Case {
    const char* what;
    int port;
  };
  const Case cases[] = {{"carried directly", kEchoPort}, {"through dante", kTunnelPort}};
  lab.RunInClient([&] {
    rlimit rl{4096, 4096};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &rl));
    CRset rset;
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    ROUTING_RULE viaDante = Rule("through dante", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTunnelPort);
    viaDante.via.type = VIA::kProxy;
    viaDante.via.proxy = socks;
    rset.rules = {viaDante, Rule("direct", ROUTING_RULE::kDirect)};
    InstallProduct(&rset);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      NetproxyProcess np;
      np.LimitOpenFiles(kOpenFiles);
      np.KernelDecisions(false);  // the direct flows too are the service's to carry
      ASSERT_TRUE(np.Start());
      // One flow carried before the rush.
      int first = Connect(SOCK_STREAM, target.addr, c.port);
      ASSERT_TRUE(Echoes(first)) << np.Log();
      Burst b = OpenAtOnce(target.addr, c.port, static_cast<int>(kOpenFiles));
      EXPECT_FALSE(b.echoed.empty()) << np.Log();
      EXPECT_GT(b.refused, 0);
      EXPECT_EQ(0, b.waiting) << np.Log();
      b.echoed.push_back(first);
      for (int fd : b.echoed) EXPECT_TRUE(Echoes(fd));
      for (int fd : b.echoed) ::close(fd);
      // Carried again once the descriptors are free.
      EXPECT_TRUE(WaitFor([&] {
        int fd = Connect(SOCK_STREAM, target.addr, c.port);
        bool ok = fd >= 0 && Echoes(fd);
        ::close(fd);
        return ok;
      }));
      EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
    }
  });
}

}  // namespace
