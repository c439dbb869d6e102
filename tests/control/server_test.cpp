// The tunnel server on its real socket path inside a private mount and
// network namespace, with loopback peers: tunnels and their statistics, the
// endpoint's peer check, time-outs, failed proxy connections (logged or
// answered), the end of a relay, and the statistics and configuration loops.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/log.h"
#include "control/server.h"
#include "proxy/proxy_conn_socket.h"
#include "tests/control/control_test_util.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

const NsOptions kNet{.net = true};

// A loopback port where nothing listens.
int ClosedPort() {
  // The socket is bound to port 0 so that the kernel picks a free port, which getsockname then
  // reads back. It never listens, so connections to that port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  TCP_ADDR a = Loopback(0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.ip.v4());
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A chain of one loopback hop that offers no authentication methods. With a port from ClosedPort
// it stands for a proxy that is down.
CProxyServers Socks5At(int port) {
  CProxyServers c;
  PROXY_SERVER p;
  p.name = "first hop";
  p.type = PROXY_SERVER::kSocks5;
  p.host = "127.0.0.1";
  p.port = static_cast<uint32_t>(port);
  c.Add(p);
  return c;
}

// Fills n bytes with values that repeat every 251 positions. As 251 is prime and no divisor of the
// usual buffer sizes, a lost, doubled or shifted block changes the text. With seed 1 it starts 1,
// 32, 63.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Follows two tunnels from request to end and compares the live statistics with the bytes really
// sent.
TEST(TunnelServer, RelaysBothWaysAndShowsTheConnectionWhileItRelays) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CLoopbackServer echo(ServeEcho);
    CServerRun server;
    // This client's own connection is a session too and stays open throughout, which is why the
    // count at the end of the test is 1 and not 0.
    CControlClient stats;
    // An IPv4-mapped target is connected and shown as the IPv4 address.
    SVC_TUNN t = TunnelTo("::ffff:127.0.0.1", echo.port);
    TCP_ADDR ep = RequestTunnel(t);
    EXPECT_EQ(0x7F000001u, ep.ip.v4());
    int fd = ConnectTcp(ep);
    ASSERT_GE(fd, 0);
    const std::string data = Pattern(300000, 1);
    std::string back(data.size(), '\0');
    // Sending runs in its own thread because the echo comes back while data is still going out.
    // One thread doing both in turn could block with the buffers full in both directions.
    std::thread writer([&] { SendAll(fd, data.data(), data.size()); });
    ASSERT_TRUE(RecvAll(fd, back.data(), back.size()));
    writer.join();
    EXPECT_TRUE(data == back);

    // The last byte can reach this side before the counters are brought up to date, so the test
    // waits for the full number before it checks the other fields.
    ASSERT_TRUE(WaitFor([&] {
      auto l = stats.Connections();
      return l.size() == 1 && l[0].received == 300000;
    }));
    auto l = stats.Connections();
    EXPECT_EQ(1u, l[0].id);
    EXPECT_EQ("127.0.0.1", l[0].target);
    EXPECT_EQ(static_cast<uint32_t>(echo.port), l[0].port);
    EXPECT_EQ("/usr/bin/zlvtest", l[0].app_path);
    EXPECT_EQ("test route", l[0].route_name);
    EXPECT_EQ(300000, l[0].sent);
    EXPECT_GT(l[0].start_time, 0);
    SVC_STAT_COUNTS c = stats.Counts();
    EXPECT_EQ(1u, c.connections);
    EXPECT_EQ(300000, c.sent);
    EXPECT_EQ(300000, c.received);

    // The acknowledged form answers again once the proxy connection stands.
    CControlClient ack;
    // RequestTunnel has already taken the first answer, the endpoint, from this connection; the
    // Receive below reads the second one.
    int fd2 = ConnectTcp(RequestTunnel(TunnelTo("127.0.0.1", echo.port), &ack));
    ASSERT_GE(fd2, 0);
    CReallocBuffer body;
    ASSERT_TRUE(ack.Receive(&body));
    SVC_RES res;
    CZlvProtoMnpl::GetSvcRes({body.data, static_cast<size_t>(body.len)}, &res);
    EXPECT_EQ(1u, res.ok);
    ASSERT_TRUE(WaitFor([&] { return stats.Counts().connections == 2; }));
    l = stats.Connections();
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(2u, l[1].id);

    ::close(fd);
    ::close(fd2);
    // Once both flows are closed, their sessions end and only the one behind stats is left.
    EXPECT_TRUE(WaitFor([&] { return stats.Counts().connections == 0 && sess_cont.Count() == 1; }));
    EXPECT_TRUE(stats.Connections().empty());
    EXPECT_TRUE(stats.Log().empty());
  });
}

TEST(TunnelServer, EndpointTakesOnlyConnectionsOfItsOwnUser) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CLoopbackServer echo(ServeEcho);
    CServerRun server;
    TCP_ADDR ep = RequestTunnel(TunnelTo("127.0.0.1", echo.port));
    // Another user reaches the endpoint first: dropped without a byte relayed.
    int stranger = AsUser(65534, 65534, [&] {
      // The return values tell the failures apart: 3 if the endpoint did not listen, 4 if a byte
      // came back through the tunnel.
      int fd = ConnectTcp(ep);
      if (fd < 0) return 3;
      SendAll(fd, "X", 1);
      char c;
      ssize_t n = ::recv(fd, &c, 1, 0);
      // Zero is an orderly close and -1 a reset; either one means the connection was dropped.
      return n <= 0 ? 0 : 4;
    });
    EXPECT_EQ(0, stranger) << "the other user's connection was carried";
    // The session still waits for the flow of its own user.
    EXPECT_TRUE(EchoesThrough(ep, "hello"));
  });
}

TEST(TunnelServer, FlowThatNeverConnectsEndsTheSessionQuietly) {
  ZLV_IN_NAMESPACE(kNet, [] {
    // Shortens the wait for the flow to one second, and has to be set before the tunnel is
    // requested for the session to use it.
    CSession::accept_timeout = 1;
    CLoopbackServer echo(ServeEcho);
    CServerRun server;
    TCP_ADDR ep = RequestTunnel(TunnelTo("127.0.0.1", echo.port));
    // No statistics client may be open yet, since its session would keep the count above 0. That
    // is why stats is created further down.
    EXPECT_TRUE(WaitFor([] { return sess_cont.Count() == 0; }));
    EXPECT_EQ(-1, ConnectTcp(ep)) << "the endpoint still listens";
    CControlClient stats;
    EXPECT_EQ(0u, stats.Counts().connections);
    EXPECT_TRUE(stats.Log().empty());
  });
}

TEST(TunnelServer, RefusedFirstHopIsLoggedOrAnswered) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CServerRun server;
    // A logged error holds the errno in the upper 16 bits and 3 in the lower ones. With
    // ECONNREFUSED being 111 this is 7274499.
    const int refused = (ECONNREFUSED << 16) + 3;
    SVC_TUNN t = TunnelTo("example.com", 443, Socks5At(ClosedPort()));
    t.route_name = "chain A";

    // Connecting to the endpoint succeeds although the hop is down; the program learns of the
    // failure when its connection is closed.
    int fd = ConnectTcp(RequestTunnel(t));
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the flow's connection should be closed";
    ::close(fd);
    CControlClient stats;
    // Closing the flow and writing the entry are not ordered for an observer, so the entry is
    // waited for.
    ASSERT_TRUE(WaitFor([&] { return stats.Log().size() == 1; }));
    SVC_STAT_LOG_ENTRY e = stats.Log()[0];
    EXPECT_EQ(1u, e.id);
    EXPECT_EQ("/usr/bin/zlvtest", e.app_path);
    EXPECT_EQ("chain A", e.route_name);
    EXPECT_EQ("example.com", e.target);
    EXPECT_EQ(443u, e.port);
    EXPECT_EQ(refused, e.error);

    CControlClient ack;
    int fd2 = ConnectTcp(RequestTunnel(t, &ack));
    ASSERT_GE(fd2, 0);
    CReallocBuffer body;
    // With the acknowledged form the failure comes back as a second answer on the requesting
    // connection, ok 0 with the system's text for the errno, and the log keeps its single entry
    // from the first half.
    ASSERT_TRUE(ack.Receive(&body));
    SVC_RES res;
    CZlvProtoMnpl::GetSvcRes({body.data, static_cast<size_t>(body.len)}, &res);
    EXPECT_EQ(0u, res.ok);
    EXPECT_EQ(strerrordesc_np(ECONNREFUSED), res.text);
    ::close(fd2);
    EXPECT_EQ(1u, stats.Log().size()) << "the acknowledged form is not logged";
  });
}

TEST(TunnelServer, ProgramClosingMidDownloadEndsTheRelayAndFinishesTheProxySide) {
  ZLV_IN_NAMESPACE(kNet, [] {
    // Atomic because the source's handler runs in another thread than the test.
    std::atomic<bool> sawEnd{false}, release{false};
    // The download is a little longer than what the program reads. The
    // source then waits for the proxy side's end of stream and keeps its own
    // side open until released: meanwhile the session waits for it.
    CLoopbackServer source([&](int fd) {
      // This is 1114112 bytes, of which the program reads 1048576. The last 65536 are still under
      // way or unread when it closes its socket.
      const std::string data = Pattern((1 << 20) + 65536, 7);
      if (!SendAll(fd, data.data(), data.size())) return;
      char c;
      // Only an orderly end of stream gives 0. A reset gives -1 and leaves sawEnd false, so the
      // test tells a proper shutdown from an abort.
      if (::recv(fd, &c, 1, 0) == 0) sawEnd = true;
      WaitFor([&] { return release.load(); });
    });
    CServerRun server;
    int fd = ConnectTcp(RequestTunnel(TunnelTo("127.0.0.1", source.port)));
    ASSERT_GE(fd, 0);
    std::string buf(1 << 20, '\0');
    ASSERT_TRUE(RecvAll(fd, buf.data(), buf.size()));
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return sawEnd.load(); })) << "the proxy side was not shut down for sending";
    EXPECT_EQ(1, sess_cont.Count()) << "the session should wait for the proxy side to finish";
    // Must come after the count is checked: from here on the source closes its side and the
    // session may end at any moment.
    release = true;
    EXPECT_TRUE(WaitFor([] { return sess_cont.Count() == 0; }));
    CControlClient stats;
    EXPECT_TRUE(stats.Log().empty());
    EXPECT_EQ(0u, stats.Counts().connections);
  });
}

TEST(TunnelServer, StatisticsLoopAndProtocolViolations) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CServerRun server;
    // Writes five entries, ports 80 to 84, straight into the log that the server in this same
    // process reports from.
    for (int i = 0; i < 5; ++i) CLog::LogProxyError("/bin/app", "route", "host", 80 + i, 3);
    CControlClient c;
    // Any order, any number.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(0u, c.Counts().connections);
      EXPECT_TRUE(c.Connections().empty());
      EXPECT_EQ(5u, c.Log().size());
      CReallocBuffer msg, body;
      CZlvProtoMnpl::SetSvcStat(kStatSshTunnels, nullptr, &msg);
      c.Send(msg);
      ASSERT_TRUE(c.Receive(&body));
      std::vector<SVC_STAT_SSH_TUNNEL> tunnels;
      CZlvProtoMnpl::GetStatSshTunnels({body.data, static_cast<size_t>(body.len)}, &tunnels);
      EXPECT_TRUE(tunnels.empty());
    }
    auto all = c.Log();
    // The newest entry has nothing after it, so the answer is empty. Asking with the third of five
    // returns the fourth and fifth.
    EXPECT_TRUE(c.LogNewerThan(all[4].id, all[4].time).empty());
    auto after = c.LogNewerThan(all[2].id, all[2].time);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(all[3].id, after[0].id);
    EXPECT_EQ(5u, c.LogNewerThan(all[2].id, all[2].time + 1).size()) << "same number, other run";
    // A number the log does not hold gives the whole log, as a wrong time does.
    EXPECT_EQ(5u, c.LogNewerThan(999, all[0].time).size());

    // A message sent as the second one on a connection whose first request was a valid statistics
    // request.
    struct Violation {
      const char* what;
      std::function<void(CReallocBuffer*)> second;
    };
    const std::vector<Violation> cases = {
        {"a configuration request", [](auto* b) { CZlvProtoMnpl::SetResetLog(b); }},
        {"an unknown statistics sub-code", [](auto* b) { CZlvProtoMnpl::SetSvcStat(4, nullptr, b); }},
        {"a log request with a short payload",
         [](auto* b) {
           // Four bytes where a log request needs twelve, the number and the time.
           CReallocBuffer p;
           CInternalAppProto::AddDword(1, &p);
           CZlvProtoMnpl::SetSvcStat(kStatLog, &p, b);
         }},
        {"version 2",
         [](auto* b) {
           CZlvProtoMnpl::SetSvcStat(kStatCounts, nullptr, b);
           // Byte 4 is the lowest byte of the version, right behind the four magic bytes, so the
           // message is otherwise valid.
           b->data[4] = 2;
         }},
    };
    for (const auto& v : cases) {
      CControlClient s;
      // The answered request puts the connection into its statistics loop, so the next message is
      // judged there and not as a first request.
      EXPECT_EQ(0u, s.Counts().connections);
      CReallocBuffer msg;
      v.second(&msg);
      s.Send(msg);
      EXPECT_TRUE(s.ClosedByServer()) << v.what;
    }
    // The codes used by the protocol's requests end at 4, so 5 is the first unknown one; the other
    // value would be -1 as a signed int.
    for (uint32_t code : {5u, 0xFFFFFFFFu}) {
      CControlClient s;
      CReallocBuffer msg;
      CZlvProtoMnpl::AddZlvProtoHead(&msg);
      CInternalAppProto::AddDword(code, &msg);
      // Fills in the true body size after the code is added, so that the head is valid and the
      // code is the sole reason to refuse.
      CInternalAppProto::SetMsgSize(&msg);
      s.Send(msg);
      EXPECT_TRUE(s.ClosedByServer()) << "request code " << code;
    }
    // One of the refused messages asked to clear the log, so five entries also show that it was
    // not carried out.
    EXPECT_EQ(5u, c.Log().size()) << "the refused connections changed nothing";
  });
}

TEST(TunnelServer, RunningOutOfDescriptorsDoesNotEndTheServer) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CServerRun server;
    // One session first, with descriptors to spare: the sanitizers check the
    // dynamic type of a session the first time one runs, and that check needs
    // a pipe; once it has passed it is cached and costs no descriptor.
    {
      CControlClient warm;
      EXPECT_EQ(0u, warm.Counts().connections);
    }
    // The child reports over done that it holds its connections and waits on go before leaving.
    // Both pipes are made before the limit is lowered, as they take four descriptors.
    int go[2], done[2];
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(done, O_CLOEXEC));
    rlimit saved;
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // Leaves room for about eight more descriptors, while the child opens 40 connections. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(CountOpenFds() + 8);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    // Another process holds far more connections than this one has
    // descriptors left for them.
    constexpr int kHeld = 40;
    // The child has a descriptor table of its own, so the sockets it opens do not use up the few
    // left to the server.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(go[1]);
      ::close(done[0]);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      std::vector<int> held;
      for (int i = 0; i < kHeld; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CReallocBuffer sa;
        CLocalSockets::Sockaddr(kControlSocketPath, &sa);
        // A connect to a Unix stream socket succeeds once it is queued, before the server accepts
        // it, so connections can stand without a descriptor on the server's side.
        if (::connect(fd, reinterpret_cast<sockaddr*>(sa.data), sa.len) != 0) _exit(1);
        held.push_back(fd);
      }
      char c = 'x';
      ::write(done[1], &c, 1);
      ::read(go[0], &c, 1);
      // Ends the copy without running the test program's own cleanup; the kernel closes the held
      // sockets.
      _exit(0);
    }
    char c;
    ASSERT_EQ(1, ::read(done[0], &c, 1));
    ASSERT_TRUE(WaitFor([] { return sess_cont.Count() > 0; }));
    // Gives the server time to accept as many connections as it can and run into the limit before
    // the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(sess_cont.Count(), kHeld) << "the descriptors did not run out";
    // Descriptors back before any session ends: the sanitizers' own checks
    // need a descriptor or two when objects are destroyed.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    ::write(go[1], &c, 1);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(WaitFor([] { return sess_cont.Count() == 0; }));
    // A new request that gets its answer shows that the accepting loop survived the shortage.
    CControlClient c2;
    EXPECT_EQ(0u, c2.Counts().connections) << "the server no longer answers";
  });
}

}  // namespace
