// Flows decided at connect() in the kernel, end to end: netproxy runs in the
// lab's client namespace with its programs attached to a throwaway cgroup
// that the client joins, and copies of socat connect from there with a
// source port of their own choosing. A target that reports who reached it
// tells the outcomes apart: the program's own port (left to the system), a
// port of netproxy's (carried by the service), dante's address (tunnelled),
// a refusal at connect() (ECONNREFUSED) or a reset from the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/proto.h"
#include "foundation/prefs.h"
#include "ruleset/rset.h"
#include "ruleset/rset_file.h"
#include "tests/control/control_test_util.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/peers.h"
#include "tests/support/rset_builders.h"

namespace {

using namespace zlvtest;

constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kDirect = "/tmp/k/direct/socat";
constexpr const char* kBlocked = "/tmp/k/blocked/socat";
constexpr const char* kProxied = "/tmp/k/proxied/socat";
constexpr int kReport = 7000;      // answers with the peer's address and port, TCP and UDP
constexpr int kUdpBlocked = 7001;  // a "block UDP" port
constexpr int kTunnelPort = 7002;  // every program's flows to it go through dante
const std::string kTargetV6 = "fd00:200::3", kClientV6 = "fd00:200::2";

enum Outcome { kUntouched, kRefusedAtConnect, kViaService, kTunnelled, kReset, kNoAnswer };

const char* Name(Outcome o) {
  static const char* const names[] = {"untouched", "refused at connect", "carried by the service", "tunnelled",
                                      "reset by the service", "no answer"};
  return names[o];
}

// socat's text of an address ("[0000:...:ffff:0ac8:0002]") as the lab
// writes it ("10.200.0.2").
std::string Canonical(std::string addr) {
  if (addr.size() > 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return addr;
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6))
    return inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
  return inet_ntop(AF_INET6, &a6, text, sizeof text);
}

struct Flow {
  std::string program;
  std::string proto;  // socat's address type: TCP4, TCP6, UDP4 (connected), UDP4-SENDTO, ...
  std::string host;   // as socat takes it ("10.200.0.3", "[::ffff:10.200.0.3]")
  int port;
};

// One connection from the program's own source port: what came of it. The
// program waits `seconds` for an answer after its question.
Outcome Try(const Flow& f, const std::string& dante, int netnsFd = -1, int seconds = 5) {
  static int next = 20000;  // below the ephemeral range, so never one of netproxy's
  const int sourcePort = next++;
  const bool udp = f.proto.rfind("UDP", 0) == 0;
  const std::string address = f.proto + ":" + f.host + ":" + std::to_string(f.port) +
                              ",sourceport=" + std::to_string(sourcePort) + ",reuseaddr";
  const std::string cmd =
      "echo ask | exec " + f.program + " -t " + std::to_string(seconds) + " -T " + std::to_string(seconds) + " - " +
      address + " 2>&1";
  std::string out;
  if (netnsFd < 0) {
    RunProgram({"/bin/sh", "-c", cmd}, &out, seconds + 30);
  } else {
    // In another network namespace, still in the test's cgroup.
    int fds[2];
    if (::pipe(fds) != 0) return kNoAnswer;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (::setns(netnsFd, CLONE_NEWNET) != 0) _exit(126);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  }
  if (out.find("Connection refused") != std::string::npos) return kRefusedAtConnect;
  size_t peer = out.find("peer ");
  // A connection the service takes and refuses ends without an answer.
  if (peer == std::string::npos) return udp ? kNoAnswer : kReset;
  std::string addr, port;
  std::istringstream line(out.substr(peer + 5));
  line >> addr >> port;
  if (port == std::to_string(sourcePort)) return kUntouched;
  if (Canonical(addr) == dante) return kTunnelled;
  return kViaService;
}

// Repeats the flow until it comes out as `want` (the first connections of a
// program are decided by the service until it is classified); the outcomes seen.
std::vector<Outcome> Settle(const Flow& f, Outcome want, const std::string& dante, int netnsFd = -1) {
  std::vector<Outcome> seen;
  for (int i = 0; i < 40; ++i) {
    seen.push_back(Try(f, dante, netnsFd));
    if (seen.back() == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

std::string Describe(const std::vector<Outcome>& seen) {
  std::string s;
  for (Outcome o : seen) s += std::string(s.empty() ? "" : ", ") + Name(o);
  return s;
}

// The programs' folder: a tmpfs of root's, where the file system reports the
// device the kernel keeps for the files (the client's /tmp is an overlay,
// whose programs are never classified and always go to the service).
void ProgramFolder() {
  ::mkdir("/tmp/k", 0755);
  ASSERT_EQ(0, ::mount("tmpfs", "/tmp/k", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) << std::strerror(errno);
}

class KernelE2e : public ::testing::Test {
 protected:
  PeerLab lab;
};

// Saves `rset` as the rule set file and has the running service load it,
// as `zlvadmin -s` does.
void ApplyRules(const CRset& rset) {
  InstallProduct(&rset, true, false);
  CControlClient c;
  SVC_RES res = c.Call([](CReallocBuffer* b) {
    SVC_CFG_PREFS p;
    p.path = kRulesetFilePath;
    CZlvProtoMnpl::SetSvcCfgPrefs(&p, b);
  });
  EXPECT_EQ(1u, res.ok) << res.text;
}

// The target: socat answering every TCP connection and UDP datagram on
// `port` with "peer <address> <port>", over IPv4 and IPv6.
void StartReporter(PeerLab& lab, const PeerHost& h, int port) {
  const std::string report = "SYSTEM:echo peer $SOCAT_PEERADDR $SOCAT_PEERPORT";
  const std::string p = std::to_string(port);
  ASSERT_GT(lab.StartProcess(h, {kSocat, "TCP6-LISTEN:" + p + ",ipv6only=0,fork,reuseaddr", report}, "tcp" + p), 0);
  ASSERT_GT(lab.StartProcess(h, {kSocat, "UDP6-RECVFROM:" + p + ",ipv6only=0,fork", report}, "udp" + p), 0);
  std::string listening;
  for (int i = 0; i < 100 && listening.empty(); ++i) {
    lab.RunIn(h, {"/usr/bin/ss", "-Hltn", "sport = :" + p}, &listening);
    if (listening.empty()) usleep(50000);
  }
  ASSERT_FALSE(listening.empty()) << "socat does not listen on " << p;
}

// Rules of both tests: a program through dante, a folder's programs refused,
// a UDP port refused, a TCP port through dante, everything else direct.
void Rules(CRset& rset, const std::string& danteAddr) {
  PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, danteAddr, 1080));
  ROUTING_RULE proxied = Rule("proxied", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, kProxied);
  proxied.via.type = VIA::kProxy;
  proxied.via.proxy = socks;
  ROUTING_RULE byPort = Rule("by port", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTunnelPort);
  byPort.via = proxied.via;
  rset.rules = {proxied, Rule("blocked", ROUTING_RULE::kBlock, RULE_PROGRAM::kFolderPath, "/tmp/k/blocked"),
                Rule("UDP blocked", ROUTING_RULE::kBlockUdp, RULE_PROGRAM::kFilePath, "", kUdpBlocked), byPort,
                Rule("direct", ROUTING_RULE::kDirect)};
}

TEST_F(KernelE2e, FlowsAreLeftAloneRefusedOrHandedToTheServiceByProgramFamilyAndProtocol) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& other = lab.AddHost("other");
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_EQ(0, lab.RunIn(target, {"/usr/sbin/ip", "addr", "add", kTargetV6 + "/64", "dev", "eth0", "nodad"}));
  StartReporter(lab, target, kReport);
  StartReporter(lab, target, kUdpBlocked);
  StartReporter(lab, target, kTunnelPort);
  const int otherNs = ::open(("/run/netns/" + other.ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(otherNs, 0);

  lab.RunInClient([&] {
    ASSERT_EQ(0, RunProgram({"/usr/sbin/ip", "addr", "add", kClientV6 + "/64", "dev", "eth0", "nodad"}));
    ProgramFolder();
    for (const char* copy : {kDirect, kBlocked, kProxied}) ASSERT_TRUE(CopyProgram(kSocat, copy));
    CRset rset;
    Rules(rset, dante.addr);
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    ASSERT_EQ(std::string::npos, np.Log().find("not decided in the kernel")) << np.Log();

    const std::string v4 = target.addr, mapped = "[::ffff:" + target.addr + "]", v6 = "[" + kTargetV6 + "]";
    // The first connection of a program never seen comes to the service
    // (still decided rightly); once classified, the kernel decides.
    EXPECT_EQ(kViaService, Try({kDirect, "TCP4", v4, kReport}, dante.addr)) << np.Log();
    struct Case {
      Flow flow;
      Outcome settled;
    };
    const std::vector<Case> cases = {
        {{kDirect, "TCP4", v4, kReport}, kUntouched},
        {{kDirect, "TCP6", mapped, kReport}, kUntouched},
        {{kDirect, "TCP6", v6, kReport}, kUntouched},
        {{kDirect, "UDP4", v4, kReport}, kUntouched},
        {{kDirect, "UDP4-SENDTO", v4, kReport}, kUntouched},
        {{kDirect, "UDP6-SENDTO", mapped, kReport}, kUntouched},
        {{kDirect, "UDP6", v6, kReport}, kUntouched},
        {{kBlocked, "TCP4", v4, kReport}, kRefusedAtConnect},
        {{kBlocked, "TCP6", mapped, kReport}, kRefusedAtConnect},
        {{kBlocked, "TCP6", v6, kReport}, kRefusedAtConnect},
        {{kProxied, "TCP4", v4, kReport}, kTunnelled},
        {{kProxied, "TCP6", mapped, kReport}, kTunnelled},
        {{kDirect, "TCP4", v4, kTunnelPort}, kTunnelled},
        // Refused UDP is dropped by the service, datagram by datagram.
        {{kDirect, "UDP4-SENDTO", v4, kUdpBlocked}, kNoAnswer},
        {{kDirect, "UDP4", v4, kUdpBlocked}, kNoAnswer},
        // UDP the block rule does not name goes its way.
        {{kProxied, "UDP4-SENDTO", v4, kReport}, kUntouched},
    };
    for (const Case& c : cases) {
      std::vector<Outcome> seen = Settle(c.flow, c.settled, dante.addr);
      EXPECT_EQ(c.settled, seen.back()) << c.flow.program << " " << c.flow.proto << " " << c.flow.host << ":"
                                        << c.flow.port << ": " << Describe(seen) << "\n" << np.Log();
    }

    // Another network namespace, though in the same cgroup, is not touched:
    // not even the program the rules refuse.
    std::vector<Outcome> elsewhere = Settle({kBlocked, "TCP4", v4, kReport}, kUntouched, dante.addr, otherNs);
    EXPECT_EQ(std::vector<Outcome>{kUntouched}, elsewhere) << Describe(elsewhere);

    // Switched off: everything is left to the system, refused programs too;
    // switched on again, the rules hold again.
    SetDisabled(true);
    std::vector<Outcome> disabled = Settle({kBlocked, "TCP4", v4, kReport}, kUntouched, dante.addr);
    EXPECT_EQ(kUntouched, disabled.back()) << Describe(disabled);
    EXPECT_EQ(kUntouched, Try({kProxied, "TCP4", v4, kReport}, dante.addr));
    SetDisabled(false);
    std::vector<Outcome> enabled = Settle({kBlocked, "TCP4", v4, kReport}, kRefusedAtConnect, dante.addr);
    EXPECT_EQ(kRefusedAtConnect, enabled.back()) << Describe(enabled);
    EXPECT_EQ(kTunnelled, Try({kProxied, "TCP4", v4, kReport}, dante.addr));

    // A new rule set, applied while the service runs: the direct program is
    // now refused and the refused one left alone.
    CRset swapped;
    swapped.rules = {Rule("now blocked", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, kDirect)};
    ApplyRules(swapped);
    std::vector<Outcome> nowBlocked = Settle({kDirect, "TCP4", v4, kReport}, kRefusedAtConnect, dante.addr);
    EXPECT_EQ(kRefusedAtConnect, nowBlocked.back()) << Describe(nowBlocked);
    std::vector<Outcome> nowFree = Settle({kBlocked, "TCP4", v4, kReport}, kUntouched, dante.addr);
    EXPECT_EQ(kUntouched, nowFree.back()) << Describe(nowFree);

    // Killed, netproxy leaves nothing behind: the connection that it would
    // refuse works at once, and nothing stays attached to the cgroup.
    EXPECT_EQ(128 + SIGKILL, np.Stop(SIGKILL));
    EXPECT_EQ(kUntouched, Try({kDirect, "TCP4", v4, kReport}, dante.addr));
    std::string attached;
    EXPECT_FALSE(np.Cgroup().AnythingAttached(&attached)) << attached;
  });
  ::close(otherNs);
}

// netproxy in a PID namespace of its own, with the programs it serves (a
// container's case): the kernel names each program's process by its number
// there, so programs are still classified and their flows decided in the
// kernel, and the service is not asked about every connection again.
TEST_F(KernelE2e, ProgramsAreClassifiedFromTheServicesOwnPidNamespace) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  StartReporter(lab, target, kReport);

  lab.RunInClient([&] {
    ProgramFolder();
    for (const char* copy : {kDirect, kBlocked, kProxied}) ASSERT_TRUE(CopyProgram(kSocat, copy));
    CRset rset;
    Rules(rset, dante.addr);
    InstallProduct(&rset);
    ASSERT_EQ(0, ::unshare(CLONE_NEWPID)) << std::strerror(errno);
    std::fflush(nullptr);
    const pid_t first = ::fork();  // process 1 of the new namespace
    ASSERT_GE(first, 0);
    if (first == 0) {
      // Its own /proc, as in a container.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(10);
      int code = 0;
      {
        NetproxyProcess np;
        if (!np.Start()) _exit(11);
        const std::vector<Outcome> direct = Settle({kDirect, "TCP4", target.addr, kReport}, kUntouched, dante.addr);
        const std::vector<Outcome> blocked =
            Settle({kBlocked, "TCP4", target.addr, kReport}, kRefusedAtConnect, dante.addr);
        if (direct.back() != kUntouched || blocked.back() != kRefusedAtConnect) {
          std::fprintf(stderr, "direct: %s; blocked: %s\n%s\n", Describe(direct).c_str(), Describe(blocked).c_str(),
                       np.Log().c_str());
          code = 12;
        }
        if (np.Stop(SIGTERM) != 0) code = 13;
      }
      std::fflush(nullptr);
      _exit(::testing::Test::HasFailure() ? 14 : code);
    }
    int status = 0;
    ASSERT_EQ(first, ::waitpid(first, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  });
}

// With the kernel programs unavailable, netproxy says so in one line and
// hands every flow to the service, which decides them as before.
TEST_F(KernelE2e, WithoutKernelProgramsEveryFlowGoesToTheService) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  StartReporter(lab, target, kReport);

  lab.RunInClient([&] {
    ProgramFolder();
    for (const char* copy : {kDirect, kBlocked, kProxied}) ASSERT_TRUE(CopyProgram(kSocat, copy));
    CRset rset;
    Rules(rset, dante.addr);
    InstallProduct(&rset);
    NetproxyProcess np;
    np.KernelDecisions(false);
    ASSERT_TRUE(np.Start());
    struct Case {
      Flow flow;
      Outcome outcome;
    };
    const std::vector<Case> cases = {
        {{kDirect, "TCP4", target.addr, kReport}, kViaService},
        {{kDirect, "UDP4-SENDTO", target.addr, kReport}, kViaService},
        {{kBlocked, "TCP4", target.addr, kReport}, kReset},
        {{kProxied, "TCP4", target.addr, kReport}, kTunnelled},
    };
    // Every flow is the service's from its first connection on: one try
    // each, with the time a loaded machine may need for an answer.
    for (const Case& c : cases)
      EXPECT_EQ(c.outcome, Try(c.flow, dante.addr, -1, 20))
          << c.flow.program << " " << c.flow.proto << "\n" << np.Log();
    const std::string log = np.Log();
    EXPECT_NE(std::string::npos, log.find("not decided in the kernel (switched off)")) << log;
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

}  // namespace
