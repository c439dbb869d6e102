// The service's start and stop: start-up failures are logged and leave no
// table behind; a stop with live connections ends them all and releases what
// they held; a killed service leaves the machine's connections working at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/prefs.h"
#include "platform/paths.h"
#include "ruleset/rset.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

// The port alone picks the rule in TunnelAndDirectRules: 7007 goes through dante, 7008 goes
// direct. The echo servers listen on the same numbers.
constexpr int kTunnelPort = 7007;
constexpr int kDirectPort = 7008;

class NetproxyLifecycle : public ::testing::Test {
 protected:
  PeerLab lab;
};

TEST_F(NetproxyLifecycle, StartUpFailuresAreLoggedAndLeaveNoTable) {
  ZLV_PEER_LAB(lab);
  struct Case {
    const char* what;
    // Runs after InstallProduct because that call writes the rule set file itself and would
    // replace a damaged one made earlier.
    std::function<void()> prepare;  // after a complete installation
    bool setupComplete;
    bool withKey;
    // Looked for as a substring of the system log, so a shortened text matches a group: "P4B40"
    // without a last digit accepts every reference that begins with it.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no key file", [] {}, true, false, "[Zelvane] Fatal: Error reference: P4B000."},
      {"damaged rule set file",
       [] { std::ofstream(zlv::paths::kRulesetFile) << "$ZMPS damaged"; }, true, true,
       "[Zelvane] Fatal: Error reference: P4B300."},
      {"setup not complete", [] {}, false, true,
       "[Zelvane] Fatal: " + CZlvPrefMnpl::SetupIncompleteText() + "."},
      {"control socket path is a folder", [] { std::filesystem::create_directories(zlv::paths::kControlSocket); },
       true, true,
       "[Zelvane] Fatal: Error reference: P4B40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lab.RunInClient([&] {
      // An empty rule set, not null: the file exists, so each case lacks or breaks only what it
      // names.
      CRset empty;
      InstallProduct(&empty, c.setupComplete, c.withKey);
      c.prepare();
      NetproxyProcess np;
      // No waiting for readiness, since the table is expected never to appear. The failure shows
      // in the exit status, and the log is read only after Wait has seen the program end.
      ASSERT_TRUE(np.Start(false));
      EXPECT_EQ(1, np.Wait());
      EXPECT_NE(std::string::npos, np.SystemLog().find(c.logged)) << np.Log();
      EXPECT_FALSE(TableInstalled());
    });
  }
}

// Gives a blocking socket that the caller must close, or -1 when the connection fails.
int Connect(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later read to 20 seconds, so a connection that goes silent makes Echoes fail
  // instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool Echoes(int fd) {
  const char ping[] = "ping";
  char back[4];
  // Without MSG_NOSIGNAL, sending on a connection already ended by the other side could kill the
  // test process with SIGPIPE.
  if (::send(fd, ping, 4, MSG_NOSIGNAL) != 4) return false;
  size_t got = 0;
  // TCP may split the answer: after 1 byte the next call asks for the other 3. End of stream, an
  // error and the timeout all count as no echo.
  while (got < 4) {
    ssize_t n = ::recv(fd, back + got, 4 - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string(back, 4) == "ping";
}

// Whether the other side has ended the connection (end of stream or reset).
bool Ended(int fd) {
  // Replaces the 20 seconds set by Connect. A timeout leaves EAGAIN and counts as still open, and
  // so does a waiting byte, so earlier echoes must have been read in full.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// Used on /proc folders, where each entry is one descriptor or one thread. Names starting with a
// dot are skipped, which leaves out "." and "..".
int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The caller owns the result. The tunnel rule points at the proxy record held by the same set, so
// the set must outlive any use of its rules.
CRset* TunnelAndDirectRules(const PeerHost& dante) {
  auto* rset = new CRset();
  PROXY_SERVER* socks = rset->proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
  ROUTING_RULE tunnel = Rule("tunnelled port", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTunnelPort);
  tunnel.via.type = VIA::kProxy;
  tunnel.via.proxy = socks;
  // The rule is copied here, so its proxy has to be filled in before this line.
  rset->rules.push_back(tunnel);
  rset->rules.push_back(Rule("direct port", ROUTING_RULE::kDirect, RULE_PROGRAM::kFilePath, "", kDirectPort));
  return rset;
}

TEST_F(NetproxyLifecycle, StopWithLiveConnectionsEndsThemAndReleasesEverything) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartEchoServer(target, kTunnelPort));
  ASSERT_TRUE(lab.StartEchoServer(target, kDirectPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));

  lab.RunInClient([&] {
    std::unique_ptr<CRset> rset(TunnelAndDirectRules(dante));
    InstallProduct(rset.get());
    NetproxyProcess np;
    // Every connection carried by the service, the direct ones too (decided
    // in the kernel, those would be the system's and outlive the service).
    np.KernelDecisions(false);
    ASSERT_TRUE(np.Start());
    // Built after Start, as the pid is -1 until the program runs.
    const std::string proc = "/proc/" + std::to_string(np.pid());
    auto open = [&](std::vector<int>* fds) {
      for (int i = 0; i < 200; ++i) {
        // Even numbers take the tunnel and odd ones the direct port, 100 of each.
        int fd = Connect(target.addr, i % 2 == 0 ? kTunnelPort : kDirectPort);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(Echoes(fd)) << i << "\n" << np.Log();
        fds->push_back(fd);
      }
    };
    std::vector<int> first;
    int fdsBefore = CountEntries(proc + "/fd");
    int threadsBefore = CountEntries(proc + "/task");
    open(&first);
    // More than two descriptors per flow on average: with 30 before, the count must pass 430.
    EXPECT_GT(CountEntries(proc + "/fd"), fdsBefore + 400);
    // The programs end their connections: the service gives back what they held.
    for (int fd : first) ::close(fd);
    int fdsAfter = 0, threadsAfter = 0;
    // The service notices the closed connections in its own time, so the counts are polled every
    // 20 ms, for about 20 seconds at most, until both are back at their starting values.
    for (int i = 0; i < 1000; ++i) {
      fdsAfter = CountEntries(proc + "/fd");
      threadsAfter = CountEntries(proc + "/task");
      if (fdsAfter <= fdsBefore && threadsAfter <= threadsBefore) break;
      usleep(20000);
    }
    EXPECT_LE(fdsAfter, fdsBefore);
    EXPECT_LE(threadsAfter, threadsBefore);

    // Stopped under 200 live connections: each one ends, the table goes.
    std::vector<int> live;
    open(&live);
    // Stop returns once the process has ended, so the checks below see the final state. Status 0
    // means it handled the signal and exited; death by SIGTERM would give 128 + 15 = 143.
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
    EXPECT_FALSE(TableInstalled());
    int ended = 0;
    for (int fd : live) {
      ended += Ended(fd) ? 1 : 0;
      ::close(fd);
    }
    EXPECT_EQ(200, ended);
  });
}

TEST_F(NetproxyLifecycle, AKilledServiceFailsOpenAndANewOneTakesOver) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartEchoServer(target, kTunnelPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));

  lab.RunInClient([&] {
    std::unique_ptr<CRset> rset(TunnelAndDirectRules(dante));
    InstallProduct(rset.get());
    // The product is installed once, before the loop, so the second round starts a new service on
    // whatever the killed one left behind.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      NetproxyProcess np;
      ASSERT_TRUE(np.Start());
      int fd = Connect(target.addr, kTunnelPort);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(Echoes(fd)) << np.Log();
      ::close(fd);
      // SIGKILL cannot be caught, so the service runs no cleanup of its own. The expected status
      // is 128 + 9 = 137.
      EXPECT_EQ(128 + SIGKILL, np.Stop(SIGKILL));
      // The kernel removed the table with its owner: connections work at once.
      EXPECT_FALSE(TableInstalled());
      // A new connection to the port that was tunnelled a moment ago, tried once without a retry,
      // because a retry would hide a gap after the kill.
      fd = Connect(target.addr, kTunnelPort);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(Echoes(fd));
      ::close(fd);
    }
  });
}

}  // namespace
