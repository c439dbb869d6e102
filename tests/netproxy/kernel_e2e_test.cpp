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
#include <linux/close_range.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/proto.h"
#include "foundation/prefs.h"
#include "platform/linux/kernel_decider.h"
#include "ruleset/rset.h"
#include "ruleset/rset_file.h"
#include "tests/control/control_test_util.h"
#include "tests/dns/dns_test_util.h"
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

std::string Explain(pid_t service, const std::string& program, const std::string& host, int port, bool udp);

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

// The target answering every TCP connection (socat) and UDP datagram on
// `port` with "peer <address> <port>", over IPv4 and IPv6.
void StartReporter(PeerLab& lab, const PeerHost& h, int port) {
  const std::string report = "SYSTEM:echo peer $SOCAT_PEERADDR $SOCAT_PEERPORT";
  const std::string p = std::to_string(port);
  ASSERT_GT(lab.StartProcess(h, {kSocat, "TCP6-LISTEN:" + p + ",ipv6only=0,fork,reuseaddr", report}, "tcp" + p), 0);
  ASSERT_TRUE(lab.StartUdpEchoServer(h, port, true));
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
    // The explainer says so too.
    EXPECT_NE(std::string::npos, Explain(np.pid(), kBlocked, target.addr, kReport, false).find("Kernel: not attached"));
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

// What `zlvadmin -x` prints (its messages too), run by a user other than
// root in the service's IPC namespace, where its status segment is.
std::string Explain(pid_t service, const std::string& program, const std::string& host, int port, bool udp) {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "--ipc=/proc/" + std::to_string(service) + "/ns/ipc",
                                   "--setuid=65534",   "--setgid=65534",
                                   "--",               "/bin/sh",
                                   "-c",               "exec \"$0\" \"$@\" 2>&1",
                                   ZLV_ZLVADMIN_BIN,   "-x",
                                   program,            host,
                                   std::to_string(port)};
  if (udp) argv.push_back("udp");
  std::string out;
  EXPECT_EQ(0, RunProgram(argv, &out)) << out;
  return out;
}

// The value of the line "<key>: ..." of an explanation; "" when absent.
std::string Line(const std::string& text, const std::string& key) {
  size_t at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// What a connection must come to, by the explanation: the rule's action, and
// for a refusal whether the kernel refuses it at connect().
Outcome Predicted(const std::string& explained) {
  const std::string action = Line(explained, "Action");
  if (action == "tunnelThroughProxy") return kTunnelled;
  if (action == "blockUDP") return kNoAnswer;
  if (action == "block")
    return Line(explained, "Kernel").rfind("refuses", 0) == 0 ? kRefusedAtConnect : kReset;
  return kUntouched;  // allowDirectConnection, or no rule
}

// The explainer against real connections: for each program, host, port and
// protocol the rule `zlvadmin -x` names is the one the table expects, and a
// real connection of that program comes to what the printed action (and
// kernel line) says, once the kernel has classified the program.
TEST_F(KernelE2e, TheExplainerNamesTheRuleThatRealConnectionsGet) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& ranged = lab.AddHost("ranged");    // an address-range rule refuses it
  const auto& learned = lab.AddHost("learned");  // a host-name rule for a locally resolved name refuses it
  const auto& dante = lab.AddHost("dante");
  const auto& dns = lab.AddHost("dns");
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  for (const PeerHost* h : {&target, &ranged, &learned}) StartReporter(lab, *h, kReport);
  StartReporter(lab, target, kUdpBlocked);
  StartReporter(lab, target, kTunnelPort);
  // Only dante knows the name the proxy resolves; the client asks dnsmasq.
  lab.AddName("web.remote.test", target.addr);
  ASSERT_GT(lab.StartProcess(dns, {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + dns.addr,
                                   "--user=root", "--pid-file=", "--address=/learned.test/" + learned.addr},
                             "dnsmasq"),
            0);
  const std::string kNamed = "/tmp/k/named/nsocat";

  lab.RunInClient([&] {
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n").empty());
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver " + dns.addr + "\n").empty());
    ProgramFolder();
    for (const std::string& copy : {std::string(kDirect), std::string(kBlocked), std::string(kProxied), kNamed})
      ASSERT_TRUE(CopyProgram(kSocat, copy));

    CRset rset;
    rset.dns_remote_names.push_back(zlvtest::Name("*.remote.test"));
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    PROXY_CHAIN* chain = rset.chains.AddNew();
    chain->name = "dante chain";
    chain->proxies.push_back(socks);
    VIA viaDante, viaChain;
    viaDante.type = VIA::kProxy;
    viaDante.proxy = socks;
    viaChain.type = VIA::kChain;
    viaChain.chain = chain;
    auto with = [](ROUTING_RULE r, const VIA& via) {
      r.via = via;
      return r;
    };
    ROUTING_RULE range = Rule("range", ROUTING_RULE::kBlock);
    range.targets.push_back(Range(ranged.addr.c_str(), ranged.addr.c_str()));
    ROUTING_RULE remoteName = with(Rule("remote name", ROUTING_RULE::kTunnel), viaDante);
    remoteName.targets.push_back(zlvtest::Name("*.remote.test"));
    ROUTING_RULE learnedName = Rule("learned name", ROUTING_RULE::kBlock);
    learnedName.targets.push_back(zlvtest::Name("learned.test"));
    rset.rules = {with(Rule("program", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, kProxied), viaDante),
                  Rule("folder", ROUTING_RULE::kBlock, RULE_PROGRAM::kFolderPath, "/tmp/k/blocked"),
                  with(Rule("file name", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFileName, "NSOCAT"), viaChain),
                  range,
                  remoteName,
                  learnedName,
                  with(Rule("port", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTunnelPort), viaDante),
                  Rule("UDP port", ROUTING_RULE::kBlockUdp, RULE_PROGRAM::kFilePath, "", kUdpBlocked)};
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());

    struct Case {
      Flow flow;
      std::string rule;  // the "Rule:" line; "" for "no rule: direct"
    };
    const std::string v4 = target.addr;
    const std::vector<Case> cases = {
        {{kProxied, "TCP4", v4, kReport}, "program"},
        {{kBlocked, "TCP4", v4, kReport}, "folder"},
        {{kNamed, "TCP4", v4, kReport}, "file name"},
        {{kDirect, "TCP4", ranged.addr, kReport}, "range"},
        {{kDirect, "TCP4", "web.remote.test", kReport}, "remote name"},
        {{kDirect, "TCP4", "learned.test", kReport}, "learned name"},
        {{kDirect, "TCP4", v4, kTunnelPort}, "port"},
        {{kDirect, "UDP4-SENDTO", v4, kUdpBlocked}, "UDP port"},
        {{kDirect, "TCP4", v4, kReport}, ""},
        {{kDirect, "UDP4-SENDTO", v4, kReport}, ""},
        {{kProxied, "UDP4-SENDTO", v4, kReport}, ""},  // UDP is never tunnelled
    };
    const std::string first = Explain(np.pid(), kProxied, target.addr, kReport, false);
    ASSERT_EQ("program", Line(first, "Rule"));
    EXPECT_EQ(kProxied, Line(first, "Program"));
    for (const Case& c : cases) {
      const bool udp = c.flow.proto.rfind("UDP", 0) == 0;
      const std::string explained = Explain(np.pid(), c.flow.program, c.flow.host, c.flow.port, udp);
      SCOPED_TRACE(c.flow.program + " " + c.flow.proto + " " + c.flow.host + ":" + std::to_string(c.flow.port) +
                   "\n" + explained);
      if (c.rule.empty())
        EXPECT_NE(std::string::npos, explained.find("\nno rule: direct\n"));
      else
        EXPECT_EQ(c.rule, Line(explained, "Rule"));
      const Outcome predicted = Predicted(explained);
      std::vector<Outcome> seen = Settle(c.flow, predicted, dante.addr);
      EXPECT_EQ(predicted, seen.back()) << Describe(seen) << "\n" << np.Log();
    }

    // The route with its hops, the pseudo address and the kernel's part, as printed.
    const std::string chained = Explain(np.pid(), kNamed, v4, kReport, false);
    EXPECT_EQ("dante chain", Line(chained, "Proxy"));
    EXPECT_EQ("dante (SOCKS5 " + dante.addr + ":1080)", Line(chained, "Hop 1"));
    EXPECT_EQ("hands it to the service", Line(chained, "Kernel"));
    const std::string remote = Explain(np.pid(), kDirect, "web.remote.test", kReport, false);
    EXPECT_EQ("yes (the proxy resolves the name)", Line(remote, "Pseudo address"));
    EXPECT_EQ("no (the name is resolved locally)", Line(Explain(np.pid(), kDirect, "learned.test", kReport, false),
                                                        "Pseudo address"));
    EXPECT_EQ("leaves it to the system at connect()", Line(Explain(np.pid(), kDirect, v4, kReport, false), "Kernel"));
    // A program whose file other users can replace is never classified.
    ASSERT_TRUE(CopyProgram(kSocat, "/tmp/k/open/socat"));
    ASSERT_EQ(0, ::chmod("/tmp/k/open", 0777));
    EXPECT_EQ("hands it to the service (it cannot tell the program's file apart)",
              Line(Explain(np.pid(), "/tmp/k/open/socat", v4, kReport, false), "Kernel"));
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

// One unconnected UDP socket of a program, kept across sends: socat sends
// each line of its input as a datagram from the same socket, whose copy the
// test takes to read its port and mark.
class Sender {
 public:
  Sender(const std::string& program, const std::string& host, int port) {
    int in[2], out[2], exec[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0) return;
    const std::string to = "UDP4-SENDTO:" + host + ":" + std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);  // its socket is then the only one it holds
      ::execl(program.c_str(), program.c_str(), "-T", "120", "-", to.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(exec[1]);
    in_ = in[1];
    out_ = out[0];
    // The other end closes with exec(): the descriptors are socat's from then on.
    char c;
    while (::read(exec[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(exec[0]);
    // socat's IPv4 socket, copied into this process.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    for (int i = 0; i < 100 && pidfd >= 0 && sock_ < 0; ++i) {
      for (int fd = 3; fd < 16 && sock_ < 0; ++fd) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (copy >= 0 && ::getsockname(copy, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET)
          sock_ = copy;
        else if (copy >= 0)
          ::close(copy);
      }
      if (sock_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  ~Sender() {
    for (int fd : {in_, out_, sock_})
      if (fd >= 0) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return sock_ >= 0; }

  // One datagram: whether the target's answer came from the socket's own
  // port, so that the system carried it untouched.
  bool SendUntouched() {
    if (::write(in_, "ask\n", 4) != 4) return false;
    pollfd p{out_, POLLIN, 0};
    char buf[256];
    ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::read(out_, buf, sizeof buf - 1) : -1;
    if (n <= 0) return false;
    buf[n] = 0;
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&own), &len);
    return std::string(buf).find(" " + std::to_string(ntohs(own.sin_port)) + "\n") != std::string::npos;
  }
  // Whether the kernel has handed the socket's flows to the service.
  bool Marked() const {
    int mark = 0;
    socklen_t len = sizeof mark;
    return ::getsockopt(sock_, SOL_SOCKET, SO_MARK, &mark, &len) == 0 &&
           static_cast<uint32_t>(mark) == zlv::platform::KernelDecider::kServiceMark;
  }
  // Sends until the socket is handed to the service; false if it never is.
  bool SendUntilMarked() {
    for (int i = 0; i < 50 && !Marked(); ++i) {
      if (::write(in_, "ask\n", 4) != 4) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Marked();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, sock_ = -1;
};

// A socket that the kernel left alone is decided again after each change
// that can send its flow elsewhere, though it keeps sending from the same
// process to the same place: proxying switched back on, a rule set that
// names it, a name learned for its destination that a host-name rule names.
TEST_F(KernelE2e, ASocketLeftAloneIsDecidedAgainAfterEachChange) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dns = lab.AddHost("dns");
  StartReporter(lab, target, kReport);
  StartReporter(lab, target, kUdpBlocked);
  StartReporter(lab, target, kTunnelPort);
  ASSERT_GT(lab.StartProcess(dns, {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + dns.addr,
                                   "--user=root", "--pid-file=", "--local-ttl=600", "--address=/learned.test/" + target.addr},
                             "dnsmasq"),
            0);

  lab.RunInClient([&] {
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n").empty());
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver " + dns.addr + "\n").empty());
    ProgramFolder();
    ASSERT_TRUE(CopyProgram(kSocat, kDirect));
    CRset rset;
    ROUTING_RULE learnedName = Rule("learned name", ROUTING_RULE::kBlockUdp);
    learnedName.targets.push_back(zlvtest::Name("learned.test"));
    const ROUTING_RULE udpPort = Rule("UDP port", ROUTING_RULE::kBlockUdp, RULE_PROGRAM::kFilePath, "", kUdpBlocked);
    rset.rules = {learnedName, udpPort, Rule("direct", ROUTING_RULE::kDirect)};
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    // The program classified, its sends are decided in the kernel.
    std::vector<Outcome> classified = Settle({kDirect, "UDP4-SENDTO", target.addr, kReport}, kUntouched, "");
    ASSERT_EQ(kUntouched, classified.back()) << Describe(classified);

    struct Case {
      const char* change;
      int port;
      std::function<void()> before, after;
    };
    CRset swapped;
    swapped.rules = {learnedName, udpPort,
                     Rule("now UDP blocked", ROUTING_RULE::kBlockUdp, RULE_PROGRAM::kFilePath, "", kReport),
                     Rule("direct", ROUTING_RULE::kDirect)};
    // The name last: from then on every port of the target is the service's.
    const Case cases[] = {
        {"proxying switched on again", kUdpBlocked, [] { SetDisabled(true); }, [] { SetDisabled(false); }},
        {"a new rule set", kReport, [] {}, [&] { ApplyRules(swapped); }},
        {"a name learned for the destination", kTunnelPort, [] {},
         [] { RunProgram({"/usr/bin/getent", "hosts", "learned.test"}); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      c.before();
      Sender sender(kDirect, target.addr, c.port);
      ASSERT_TRUE(sender.Ready());
      bool untouched = false;
      for (int i = 0; i < 40 && !untouched; ++i) untouched = sender.SendUntouched();
      ASSERT_TRUE(untouched) << np.Log();
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.SendUntouched());
      EXPECT_FALSE(sender.Marked());
      c.after();
      EXPECT_TRUE(sender.SendUntilMarked()) << np.Log();
    }
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

// The unit's capabilities, each shown needed: netproxy started with one of
// them left out loses the function the unit names it for, while with all of
// them every one of those functions works. A capability the unit grants
// without a row here fails the test.
TEST_F(KernelE2e, EachCapabilityOfTheUnitIsNeededByAFunctionOfTheService) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& server = lab.AddHost("server");  // a DNS server's address; the service answers for it
  StartReporter(lab, target, kReport);

  lab.RunInClient([&] {
    ProgramFolder();
    ASSERT_TRUE(CopyProgram(kSocat, kBlocked));
    CRset rset;
    rset.dns_remote_names.push_back(zlvtest::Name("*.remote.test"));
    rset.rules = {Rule("blocked", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, kBlocked)};
    InstallProduct(&rset);

    // The service's functions, each a probe that tells whether it works.
    auto tableInstalled = [](NetproxyProcess&) {
      for (int i = 0; i < 100; ++i) {
        if (TableInstalled()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    };
    auto kernelDecides = [&](NetproxyProcess& np) {
      return tableInstalled(np) && np.Log().find("not decided in the kernel") == std::string::npos;
    };
    auto answersDns = [&](NetproxyProcess& np) {
      if (!tableInstalled(np)) return false;
      dnstest::Reply r = dnstest::AskA(server.addr, "www.remote.test");
      return r.came && r.from == server.addr + ":53" && r.a.rfind("247.", 0) == 0;
    };
    // Another user's program refused by its path: the service must find the
    // path behind the connection (its flows all go to the service here).
    auto findsOthersPrograms = [&](NetproxyProcess& np) {
      if (!tableInstalled(np)) return false;
      const std::string asNobody = std::string("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ") + kBlocked;
      // The program waits 30 s for an answer, so a flow still unanswered then
      // (a loaded machine's carried flow) ends as late as that and does not
      // pass for one the service reset, which ends at once.
      const auto begun = std::chrono::steady_clock::now();
      const Outcome o = Try({asNobody, "TCP4", target.addr, kReport}, "", -1, 30);
      return o == kReset && std::chrono::steady_clock::now() - begun < std::chrono::seconds(25);
    };
    struct Row {
      const char* capability;
      int number;
      const char* function;
      std::function<bool(NetproxyProcess&)> works;
      bool kernel;  // with the kernel's decisions
    };
    const std::vector<Row> rows = {
        {"CAP_NET_ADMIN", 12, "its packet-filter table", tableInstalled, true},
        {"CAP_BPF", 39, "deciding flows in the kernel", kernelDecides, true},
        {"CAP_PERFMON", 38, "deciding flows in the kernel", kernelDecides, true},
        {"CAP_NET_BIND_SERVICE", 10, "answering a DNS query from the server's port 53", answersDns, true},
        {"CAP_DAC_READ_SEARCH", 2, "finding another user's program", findsOthersPrograms, false},
        {"CAP_SYS_PTRACE", 19, "finding another user's program", findsOthersPrograms, false},
    };
    std::vector<int> unit;
    ASSERT_TRUE(UnitCapabilities(&unit));
    for (int cap : unit)
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.number == cap; }))
          << "the unit grants capability " << cap << ", and no function here is shown to need it";
    for (int drop : {-1, 0}) {
      for (const Row& r : rows) {
        NetproxyProcess np;
        np.KernelDecisions(r.kernel);
        np.DropCapability(drop < 0 ? -1 : r.number);
        ASSERT_TRUE(np.Start(false));
        const bool works = r.works(np);
        if (drop < 0)
          EXPECT_TRUE(works) << r.function << " fails with every capability of the unit\n" << np.Log();
        else
          EXPECT_FALSE(works) << r.function << " works without " << r.capability << "\n" << np.Log();
        np.Stop(SIGTERM);
      }
    }
  });
}

}  // namespace
