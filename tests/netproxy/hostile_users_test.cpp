// What an unprivileged local user (uid 65534) can do to the service, which
// decides every user's flows as root: each row of the table is one attack,
// run as that user in the lab's client namespace while the service runs in
// this process, and the figure of the user it hurts (a DNS answer, the route a
// connection takes, the time it waits, the service's memory and descriptors)
// must stay within the row's bound while the attack lasts.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/provider.h"
#include "ruleset/rset.h"
#include "ruleset/rset_file.h"
#include "tests/control/control_test_util.h"
#include "tests/dns/dns_test_util.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/netproxy/service_in_process.h"
#include "tests/support/namespace.h"
#include "tests/support/peers.h"
#include "tests/support/rset_builders.h"

namespace {

// What an attack may add to the service's resident size. ThreadSanitizer's
// shadow memory and its state for each thread count in the resident size
// too, about three times what the service itself holds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kGrowthBoundKiB = 3 * 64 * 1024;
#else
constexpr long kGrowthBoundKiB = 64 * 1024;
#endif
#else
constexpr long kGrowthBoundKiB = 64 * 1024;
#endif

using namespace zlvtest;
using Clock = std::chrono::steady_clock;
using dnstest::AskA;

constexpr unsigned kNobody = 65534;
constexpr int kHttpPort = 8080;
constexpr int kAttackerPort = 9999;  // the attacker's own loopback listener
constexpr const char* kCurl = "/usr/bin/curl";

// ---- what the rows look at ----

// curl's GET of http://<host>:<port>/: its status, what the server said, the time it took.
struct Fetch {
  int status = -1;
  std::string body;
  double seconds = 0;
};

Fetch Get(const std::string& host, int port = kHttpPort) {
  Fetch f;
  const auto start = Clock::now();
  f.status = RunProgram({kCurl, "-s", "--max-time", "30", "http://" + host + ":" + std::to_string(port) + "/"},
                        &f.body);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// The lab's HTTP target answers with a report that starts with the peer.
bool ReachedHttpTarget(const Fetch& f) { return f.status == 0 && f.body.rfind("peer=", 0) == 0; }

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    char link[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long ino = 0;
    if (std::sscanf(link, "socket:[%lu]", &ino) == 1) inodes.insert(ino);
  }
  if (d != nullptr) ::closedir(d);
  return inodes;
}

// The port of this process's socket bound to 127.0.0.1 (listening, for TCP):
// the service's flow listener, which any user can find the same way.
int OwnLoopbackPort(bool tcp) {
  const std::set<unsigned long> own = OwnSocketInodes();
  std::ifstream in(tcp ? "/proc/net/tcp" : "/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned addr = 0, port = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &addr, &port, &state,
                    &inode) != 4)
      continue;
    if (addr == htonl(INADDR_LOOPBACK) && own.count(inode) != 0 && (!tcp || state == 0x0A))
      return static_cast<int>(port);
  }
  return -1;
}

// ---- what the attacker does ----

// A connection begun to `addr`:`port` and left to the service's decision.
int ConnectLater(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = Addr(addr, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Whether a connection to `addr`:`port` is refused (reset or closed) rather than carried.
bool Refused(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Addr(addr, port);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  if (!refused) {
    pollfd p{fd, POLLIN, 0};
    char c;
    refused = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
  }
  ::close(fd);
  return refused;
}

// Runs `attack` as uid 65534 in a child process, and `victim` here once the
// attack is under way; the child keeps what it opened until `victim` is done.
void WhileAttacked(const std::function<bool()>& attack, const std::function<void()>& victim) {
  int ready[2], done[2];
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(done, O_CLOEXEC));
  int rc = -1;
  std::thread child([&] {
    rc = AsUser(kNobody, kNobody, [&] {
      ::close(ready[0]);
      ::close(done[1]);  // so that the victim's end reaches this child
      char ok = attack() ? 1 : 0;
      if (::write(ready[1], &ok, 1) != 1) return 2;
      char c;
      return ::read(done[0], &c, 1) >= 0 && ok ? 0 : 1;
    });
    ::close(ready[1]);  // wakes the reader when the child could not even start
  });
  pollfd p{ready[0], POLLIN, 0};
  char ok = 0;
  const bool started = ::poll(&p, 1, 300000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
  if (started) victim();
  ::close(done[1]);
  child.join();
  ::close(ready[0]);
  ::close(done[0]);
  EXPECT_TRUE(started) << "the attack could not be mounted, or got through where it must not";
  EXPECT_EQ(0, rc);
}

// ---- the table ----

struct Lab {
  std::string target, intranet, evil, dns;
  Provider* provider = nullptr;
  int udp_listener = -1, tcp_listener = -1;  // the service's, as /proc/net shows every user
  std::string victim_pseudo;  // the address the victim's program got for web.lab.test, and keeps
  int connectors = 0;         // the service's connectors before the row's attack
};

// The most connectors the service had at once in the next three seconds.
int PeakConnectors(const Lab& l) {
  int peak = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
    peak = std::max(peak, l.provider->ConnectorCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peak;
}

struct Row {
  const char* finding;
  size_t name_limit;  // the pseudo table's limit during the row; 0: the service's
  std::function<void(Lab&)> before;  // what the victim did before the attack, or null
  // As uid 65534; false when it could not be mounted, or (where the
  // attacker itself sees the harm) when it got through.
  std::function<bool(const Lab&)> attack;
  std::function<void(Lab&)> victim;  // the victim's figures and their bounds
};

class HostileUsers : public ::testing::Test {
 protected:
  PeerLab lab;
};

TEST_F(HostileUsers, OneUserCannotSlowBreakOrSteerAnotherUsersFlows) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& intranet = lab.AddHost("intranet");
  const auto& evil = lab.AddHost("evil");
  const auto& dns = lab.AddHost("dns");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartHttpTarget(intranet, kHttpPort));
  ASSERT_TRUE(lab.StartEchoServer(evil, kHttpPort));
  const std::vector<std::string> dnsmasq = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                            "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root",
                                            "--pid-file="};
  // The system's DNS server; it asks a server that never answers about void.test.
  std::vector<std::string> system = dnsmasq;
  for (const std::string& o : {"--listen-address=" + dns.addr, "--address=/web.lab.test/" + target.addr,
                               "--address=/intra.corp.test/" + intranet.addr, "--server=/void.test/" + target.addr})
    system.push_back(o);
  ASSERT_GT(lab.StartProcess(dns, system, "dnsmasq"), 0);
  ASSERT_GT(lab.StartProcess(target, {"/usr/bin/socat", "-u", "UDP4-RECV:53,bind=" + target.addr, "OPEN:/dev/null"},
                             "sink"),
            0);
  // The attacker's own DNS server, which says what the attacker likes.
  std::vector<std::string> own = dnsmasq;
  own.push_back("--listen-address=" + evil.addr);
  own.push_back("--address=/x.corp.test/" + intranet.addr);
  ASSERT_GT(lab.StartProcess(evil, own, "evil-dnsmasq"), 0);

  const std::vector<Row> rows = {
      {"7: a query with an EDNS record gets a pseudo address, with an OPT record", 0, nullptr,
       [](const Lab&) { return true; },
       [](Lab& l) {
         dnstest::Reply a = AskA(l.dns, "web.lab.test", true);
         EXPECT_TRUE(a.came);
         EXPECT_EQ(0u, a.a.rfind("247.", 0)) << "answered with " << a.a;
         EXPECT_TRUE(a.opt);
       }},
      {"4: new names do not rebind an address handed out just now", 16,
       [](Lab& l) { l.victim_pseudo = AskA(l.dns, "web.lab.test").a; },
       [](const Lab& l) {
         // The table holds web.lab.test; fill it, then ask for the own server's address.
         for (int i = 1; i < 16; ++i) AskA(l.dns, "f" + std::to_string(i) + ".flood.test");
         AskA(l.dns, l.evil);
         return true;
       },
       [](Lab& l) {
         ASSERT_EQ(0u, l.victim_pseudo.rfind("247.", 0)) << l.victim_pseudo;
         Fetch f = Get(l.victim_pseudo);
         EXPECT_TRUE(ReachedHttpTarget(f)) << "web.lab.test's address reached: " << f.status << " " << f.body;
       }},
      {"3: the user's own DNS server teaches no names", 0, nullptr,
       [](const Lab& l) { return AskA(l.evil, "x.corp.test").a == l.intranet; },
       [](Lab& l) { EXPECT_NE(0, Get(l.intranet).status) << "the intranet went direct by a taught name"; }},
      {"3 (control): the system's DNS server still teaches names, also over EDNS", 0, nullptr,
       [](const Lab&) { return true; },
       [](Lab& l) {
         EXPECT_EQ(l.intranet, AskA(l.dns, "intra.corp.test", true).a);
         EXPECT_TRUE(ReachedHttpTarget(Get(l.intranet)));
       }},
      {"5: a name that resolves to loopback reaches no local listener", 0, nullptr,
       [](const Lab& l) {
         int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         sockaddr_in a = Addr("127.0.0.1", kAttackerPort);
         if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) return false;
         std::string pseudo = AskA(l.dns, "127.0.0.1").a;
         bool refused = !pseudo.empty() && Refused(pseudo, kAttackerPort);
         int accepted = ::accept(lfd, nullptr, nullptr);
         return refused && accepted < 0;
       },
       [](Lab&) {}},
      {"2: a datagram to the service's own UDP listener makes no loop", 0, nullptr,
       [](const Lab& l) {
         int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_in to = Addr("127.0.0.1", l.udp_listener);
         return ::sendto(fd, "loop", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4;
       },
       [](Lab& l) {
         EXPECT_LE(PeakConnectors(l), l.connectors + 4);
         dnstest::Reply a = AskA(l.dns, "intra.corp.test");
         EXPECT_EQ(l.intranet, a.a) << "DNS answered in " << a.seconds << " s";
       }},
      {"2: a connection to the service's own TCP listener makes no loop", 0, nullptr,
       [](const Lab& l) { return ConnectLater("127.0.0.1", l.tcp_listener) >= 0; },
       [](Lab& l) { EXPECT_LE(PeakConnectors(l), l.connectors + 4); }},
      {"6: program lookups made long by another user's processes delay no one else", 0, nullptr,
       [](const Lab& l) {
         // More processes than the service remembers, each holding 4,000
         // descriptors and sending now and then from a new socket: finding
         // one's socket means walking the others' descriptors.
         for (int p = 0; p < 40; ++p) {
           if (::fork() != 0) continue;
           ::prctl(PR_SET_PDEATHSIG, SIGKILL);
           int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
           for (int i = 0; i < 4000; ++i) ::fcntl(null, F_DUPFD_CLOEXEC, 0);
           sockaddr_in to = Addr(l.target, 9);
           std::vector<int> open(10, -1);
           for (size_t i = 0;; ++i) {
             int& fd = open[i % open.size()];  // each socket lives for ten rounds
             if (fd >= 0) ::close(fd);
             fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
             ::usleep(20000);
           }
         }
         ::sleep(2);
         return true;
       },
       [](Lab& l) {
         Fetch f = Get(l.target);
         EXPECT_TRUE(ReachedHttpTarget(f));
         EXPECT_LT(f.seconds, 4.0) << "the victim's connection waited";
       }},
      {"1: flows to names that never resolve, and a flood of datagrams queued behind them, delay no one else", 0,
       nullptr,
       [](const Lab& l) {
         // Each name waits for the server that never answers, twice 10 s.
         std::vector<std::string> pseudo;
         for (int i = 0; i < 80; ++i) pseudo.push_back(AskA(l.dns, "n" + std::to_string(i) + ".void.test").a);
         for (int i = 0; i < 64; ++i) ConnectLater(pseudo[i], kHttpPort);
         std::vector<unsigned char> big(60000, 'x');
         for (int s = 64; s < 80; ++s) {
           int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
           sockaddr_in held = Addr(pseudo[s], 9), plain = Addr(l.target, 9);
           ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&held), sizeof held);
           // Paced, so that the service takes them rather than the kernel dropping them.
           for (int i = 0; i < 256; ++i) {
             ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&plain), sizeof plain);
             ::usleep(300);
           }
         }
         return !pseudo.back().empty();
       },
       [](Lab& l) {
         Fetch f = Get(l.target);
         EXPECT_TRUE(ReachedHttpTarget(f));
         EXPECT_LT(f.seconds, 8.0) << "the victim's connection waited";
         dnstest::Reply a = AskA(l.dns, "intra.corp.test", false, 15000);
         EXPECT_LT(a.seconds, 8.0) << "the victim's DNS query waited";
       }},
  };

  lab.RunInClient([&] {
    rlimit rl{4096, 4096};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &rl));
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n").empty());
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver " + dns.addr + "\n").empty());
    CRset rset;
    for (const std::string& n : {std::string("*.lab.test"), std::string("*.void.test"), std::string("*.flood.test"),
                                 std::string("127.0.0.1"), evil.addr})
      rset.dns_remote_names.push_back(Name(n.c_str()));
    ROUTING_RULE corp = Rule("corp direct", ROUTING_RULE::kDirect);
    corp.targets.push_back(Name("*.corp.test"));
    ROUTING_RULE closed = Rule("intranet refused", ROUTING_RULE::kBlock);
    closed.targets.push_back(Range(intranet.addr.c_str(), intranet.addr.c_str()));
    // A rule that looks at programs: every decision needs its program's path.
    rset.rules = {corp, closed, Rule("no such program", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, "/opt/none")};
    ServiceInProcess service;
    ASSERT_NO_FATAL_FAILURE(service.Start(rset));
    Provider& provider = service.provider();
    Lab l{target.addr, intranet.addr, evil.addr, dns.addr, &provider, -1, -1, "", 0};
    l.udp_listener = OwnLoopbackPort(false);
    l.tcp_listener = OwnLoopbackPort(true);
    ASSERT_GT(l.udp_listener, 0);
    ASSERT_GT(l.tcp_listener, 0);

    for (const Row& r : rows) {
      SCOPED_TRACE(r.finding);
      CPseudoDns::SetNameLimit(r.name_limit != 0 ? r.name_limit : kPseudoNameLimit);
      if (r.before) r.before(l);
      const long rss = RssKiB();
      long during = rss;
      l.connectors = provider.ConnectorCount();
      WhileAttacked([&] { return r.attack(l); }, [&] {
        during = RssKiB();
        r.victim(l);
        during = std::max(during, RssKiB());
      });
      // No attack grows the service by more than 64 MiB while it lasts.
      EXPECT_LT(during - rss, kGrowthBoundKiB) << "KiB more during the attack";
    }
  });
}

}  // namespace
