// The tunnel server against other local users, each tried as such a user
// would: tunnel requests from other processes, strangers and closed sockets
// at a tunnel endpoint, many idle control connections, requests that trickle
// in or announce huge bodies, and a thread that cannot be started.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/conn_limits.h"
#include "control/server.h"
#include "foundation/bsd_sockets.h"
#include "foundation/wire.h"
#include "platform/peer_info.h"
#include "tests/control/control_test_util.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

const NsOptions kNet{.net = true};
constexpr unsigned kNobody = 65534;

// A chain whose one hop holds a password encrypted with the installation
// key, as a user can copy it out of a readable rule set file.
CProxyServers ChainWithEncryptedPassword(int port) {
  CProxyServers c;
  PROXY_SERVER p;
  p.name = "copied hop";
  p.type = PROXY_SERVER::kSocks5;
  p.host = "127.0.0.1";
  p.port = static_cast<uint32_t>(port);
  p.username = "admin";
  CRsetMnpl::EncryptPasswd("s3cret", ckey, p.password);
  p.password_encrypted = true;
  p.auth_methods = {PROXY_SERVER::kAuthPassword};
  c.Add(p);
  return c;
}

// A statistics request answered on a fresh connection: 0 when answered.
int CountsAnswered() {
  CControlClient c;
  CReallocBuffer msg, body;
  CZlvProtoMnpl::SetSvcStat(kStatCounts, nullptr, &msg);
  c.Send(msg);
  return c.Receive(&body) ? 0 : 1;
}

TEST(HostilePeers, OnlyTheServiceItselfGetsTunnels) {
  ZLV_IN_NAMESPACE(kNet, [] {
    std::atomic<int> visits{0};
    CLoopbackServer bait([&](int) { ++visits; });
    CServerRun server;
    const SVC_TUNN t = TunnelTo("127.0.0.1", 80, ChainWithEncryptedPassword(bait.port));
    struct Case {
      const char* who;
      unsigned uid;
      bool acknowledged;
    };
    const Case cases[] = {
        {"another user, plain request", kNobody, false},
        {"another user, acknowledged request", kNobody, true},
        {"root in another process", 0, false},
    };
    for (const Case& k : cases) {
      int rc = AsUser(k.uid, k.uid, [&] {
        CControlClient c;
        CReallocBuffer msg;
        CZlvProtoMnpl::SetSvcTunn(&t, k.acknowledged, &msg);
        c.Send(msg);
        if (!c.ClosedByServer()) return 1;
        return CountsAnswered() == 0 ? 0 : 2;
      });
      EXPECT_EQ(0, rc) << k.who << (rc == 1 ? ": the tunnel request was answered" : ": statistics refused");
    }
    EXPECT_EQ(0, visits.load()) << "the service contacted the requester's proxy";
    // The service's own request is served as ever.
    EXPECT_GE(ConnectTcp(RequestTunnel(TunnelTo("127.0.0.1", 80))), 0);
  });
}

TEST(HostilePeers, EndpointNeverTakesAStrangerOrAClosedSocket) {
  ZLV_IN_NAMESPACE(kNet, [] {
    std::atomic<int> carried{0};
    CLoopbackServer echo([&](int fd) {
      ++carried;
      ServeEcho(fd);
    });
    CServerRun server;
    const TCP_ADDR ep = RequestTunnel(TunnelTo("127.0.0.1", echo.port));
    struct Attack {
      const char* what;
      unsigned uid;
      int rounds;
      bool hold;  // keeps the connection open and waits for a relayed byte
    };
    // A socket shut down and closed by its owner lingers as a closing or
    // TIME_WAIT entry that reports user 0; it must never pass for the flow.
    const Attack attacks[] = {
        {"connections shut down and closed at once, over and over", kNobody, 300, false},
        {"another user's open connection", kNobody, 1, true},
        {"root's open connection from another process", 0, 1, true},
    };
    for (const Attack& a : attacks) {
      int rc = AsUser(a.uid, a.uid, [&] {
        for (int i = 0; i < a.rounds; ++i) {
          int fd = ConnectTcp(ep);
          if (fd < 0) return 3;  // the endpoint took someone and stopped listening
          if (!a.hold) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
          }
          SendAll(fd, "X", 1);
          char c;
          ssize_t n = ::recv(fd, &c, 1, 0);
          ::close(fd);
          if (n > 0) return 4;
        }
        return 0;
      });
      EXPECT_EQ(0, rc) << a.what;
    }
    // Sockets of this very process that were not vouched for: one never was,
    // one holds the descriptor number of a vouched socket closed before.
    const struct {
      const char* what;
      bool at_vouched_number;
    } own[] = {{"an own socket never vouched for", false}, {"an own socket at a closed vouched one's number", true}};
    for (const auto& o : own) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (o.at_vouched_number) {
        const int vouched = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        zlv::platform::VouchOwnSocket(vouched);
        ASSERT_EQ(vouched, ::dup3(fd, vouched, O_CLOEXEC));  // closes the vouched socket
        ::close(fd);
        fd = vouched;
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(ep.port);
      sa.sin_addr.s_addr = htonl(ep.ip.v4());
      ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << o.what;
      SendAll(fd, "X", 1);
      char c;
      EXPECT_LE(::recv(fd, &c, 1, 0), 0) << o.what;  // dropped, never relayed
      ::close(fd);
    }
    EXPECT_EQ(0, carried.load()) << "an attacker's connection was carried to the target";
    // The session still waits for the flow, its own process's connection.
    EXPECT_TRUE(EchoesThrough(ep, "hello"));
  });
}

TEST(HostilePeers, FiveThousandIdleConnectionsOfOneUser) {
  ZLV_IN_NAMESPACE(kNet, [] {
    constexpr int kHeld = 5000;
    CLoopbackServer echo(ServeEcho);
    CServerRun server;
    EXPECT_EQ(0, CountsAnswered());  // the sanitizers' first-session checks, before counting
    const int before = CountOpenFds();
    int ready[2], go[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(go, O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      rlimit r;
      ::getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = r.rlim_max = std::max<rlim_t>(r.rlim_max, kHeld + 64);
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0)
        _exit(1);
      CReallocBuffer sa;
      CLocalSockets::Sockaddr(kControlSocketPath, &sa);
      std::vector<int> held;
      for (int i = 0; i < kHeld; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(sa.data), sa.len) != 0) _exit(2);
        held.push_back(fd);
      }
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) _exit(3);
      ::read(go[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1)) << "the idle connections could not be opened";
    EXPECT_TRUE(WaitFor([] { return control_limits.Live() == CControlConnLimits::kPerUser; }))
        << "live control connections: " << control_limits.Live();

    // Tunnels go on.
    EXPECT_TRUE(EchoesThrough(RequestTunnel(TunnelTo("127.0.0.1", echo.port)), "ping"));
    // An administrator's request from another process is answered.
    EXPECT_EQ(0, AsUser(0, 0, [] {
      CControlClient admin;
      SVC_RES r = admin.Call([](auto* b) { CZlvProtoMnpl::SetResetCounts(b); });
      return r.ok == 1 ? 0 : 1;
    }));
    EXPECT_LT(CountOpenFds(), before + CControlConnLimits::kPerUser + 16)
        << "the service holds a descriptor for every idle connection";
    EXPECT_LE(sess_cont.Count(), CControlConnLimits::kPerUser + 1);

    ::write(go[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WaitFor([] { return control_limits.Live() == 0; })) << "the caps do not count ended connections";
  });
}

TEST(HostilePeers, RequestThatTricklesInIsCutOff) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CSession::request_timeout = 1;
    CServerRun server;
    CReallocBuffer msg;
    CZlvProtoMnpl::SetSvcStat(kStatCounts, nullptr, &msg);
    CControlClient slow;
    // One byte at a time, each well within any per-read time-out, the whole
    // well past the request's deadline.
    try {
      for (int i = 0; i < msg.len; ++i) {
        slow.sock.TcpSend(msg.data + i, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    } catch (int) {
      // the server has closed the connection
    }
    EXPECT_TRUE(slow.ClosedByServer()) << "a request that took too long was answered";
    EXPECT_EQ(0, CountsAnswered()) << "a prompt request";
  });
}

TEST(HostilePeers, RequestBodiesOfOthersAreBoundedByTheLargestRealRequest) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CServerRun server;
    int rc = AsUser(kNobody, kNobody, [] {
      // The largest real requests, a rule set path of PATH_MAX bytes and an
      // explain request with its longest program path and host, are answered.
      {
        CControlClient c;
        SVC_CFG_PREFS p{"/" + std::string(4095, 'a')};
        CReallocBuffer msg, body;
        CZlvProtoMnpl::SetSvcCfgPrefs(&p, &msg);
        c.Send(msg);
        if (!c.Receive(&body)) return 1;
      }
      {
        CControlClient c;
        SVC_EXPLAIN_REQ q{"/" + std::string(kMaxExplainProgram - 1, 'a'), std::string(kMaxExplainHost, 'h'), 443, true};
        CReallocBuffer msg, body;
        CZlvProtoMnpl::SetSvcExplain(&q, &msg);
        if (msg.len != kProtoHeadSize + kMaxAdminRequestBodySize) return 3;
        c.Send(msg);
        if (!c.Receive(&body)) return 1;
      }
      // One byte more is refused on its head, before any body is sent.
      CControlClient c;
      CReallocBuffer head;
      CZlvProtoMnpl::AddZlvProtoHead(&head);
      StoreU32le(head.data + 8, static_cast<uint32_t>(kMaxAdminRequestBodySize + 1));
      c.Send(head);
      return c.ClosedByServer() ? 0 : 2;
    });
    EXPECT_EQ(0, rc) << (rc == 1   ? "the largest real request was refused"
                         : rc == 3 ? "the bound is not the largest explain request"
                                   : "the oversized head was accepted");
  });
}

int FailThreadCreation(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(HostilePeers, ThreadThatCannotStartEndsOnlyItsConnection) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CServerRun server;
    EXPECT_EQ(0, CountsAnswered());
    CWorkerThread::create_thread = &FailThreadCreation;
    EXPECT_EQ(0, AsUser(0, 0, [] {
      CControlClient c;
      return c.ClosedByServer() ? 0 : 1;
    }));
    CWorkerThread::create_thread = &pthread_create;
    EXPECT_EQ(0, CountsAnswered()) << "the server no longer answers";
    EXPECT_EQ(0, control_limits.Live()) << "the connection that never got a thread is still counted";
  });
}

}  // namespace
