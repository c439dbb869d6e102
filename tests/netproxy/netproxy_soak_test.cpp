// The service under load for a while and under faults: many concurrent mixed
// flows (direct, SOCKS5 through dante, HTTPS CONNECT with a password through
// squid, SSH2 through sshd, and a chain of dante and squid), each checked
// byte for byte and replaced when it ends, while peers die and come back,
// the rule set changes, proxying is switched off and on, and the service is
// stopped; and a rule set save that cannot complete.
//
// The soak's length and load come from the environment (the soak script sets
// them): ZLV_SOAK_SECONDS (60), ZLV_SOAK_FLOWS (1000), ZLV_SOAK_SAMPLE_SECONDS (10).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/zpsx_export.h"
#include "ruleset/rset_file.h"
#include "tests/dns/dns_test_util.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/netproxy/soak_load.h"
#include "tests/support/peers.h"
#include "tests/support/rset_builders.h"

namespace {

using namespace zlvtest;
using std::chrono_literals::operator""s;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// zlvadmin run beside the service, in its IPC namespace (where its status
// segment is); what it prints, its messages included.
std::string Zlvadmin(pid_t service, const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "--ipc=/proc/" + std::to_string(service) + "/ns/ipc", "--",
                                   "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ZLV_ZLVADMIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = RunProgram(argv, &out);
  if (status != nullptr) *status = rc;
  return out;
}

// The error log's entries, one string each.
std::vector<std::string> ErrorLog(pid_t service) {
  std::string text = Zlvadmin(service, {"-l"});
  std::vector<std::string> entries;
  size_t at = 0;
  for (size_t end; (end = text.find("Entry ID:", at)) != std::string::npos; at = text.find('\n', end) + 1)
    entries.push_back(text.substr(at, end - at));
  return entries;
}

// A settings file holding `rset` for zlvadmin -s.
std::string WriteSettings(const CRset& rset, const std::string& path) {
  std::string xml, err;
  EXPECT_TRUE(ExportZpsx(&rset, nullptr, xml, err)) << err;
  std::ofstream(path) << xml;
  return path;
}

// The client part runs in a forked child whose /tmp is private, so the lab's
// files are out of its reach: it asks the test process to act on the lab
// (stop a peer, start it again, read a log) over a socket pair.
class LabAgent {
 public:
  using Op = std::function<std::string()>;
  explicit LabAgent(std::map<std::string, Op> ops) : ops_(std::move(ops)) {
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
    thread_ = std::thread([this] {
      std::string line;
      char c;
      while (::read(fds_[0], &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        auto it = ops_.find(line);
        std::string answer = it == ops_.end() ? "no such operation: " + line : it->second();
        answer += '\0';
        if (::write(fds_[0], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        line.clear();
      }
    });
  }
  ~LabAgent() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // From the client part: runs the operation in the test process; its answer.
  std::string Ask(const std::string& op) const {
    std::string msg = op + "\n", answer;
    if (::write(fds_[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    char c;
    while (::read(fds_[1], &c, 1) == 1 && c != '\0') answer += c;
    return answer;
  }

 private:
  std::map<std::string, Op> ops_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

class NetproxySoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ZLV_PEER_LAB(lab);
    ASSERT_TRUE(peers.Start(lab));
  }
  PeerLab lab;
  SoakPeers peers;
};

TEST_F(NetproxySoak, MixedFlowsKeepWorkingAndTheServiceKeepsItsFootprint) {
  if (IsSkipped()) return;
  const int seconds = EnvInt("ZLV_SOAK_SECONDS", 60), flows = EnvInt("ZLV_SOAK_FLOWS", 1000);
  const int every = EnvInt("ZLV_SOAK_SAMPLE_SECONDS", 10);
  lab.RunInClient(
      [&] {
        CRset rset;
        peers.RuleSet(rset);
        InstallProduct(&rset);
        NetproxyProcess np;
        ASSERT_TRUE(np.Start());
        // A first round brings every route up (the SSH session, the pools of
        // the proxies); the service's descriptors and threads with nothing
        // open afterwards are the baseline it must return to.
        SoakReport warm = RunSoak(peers.Load(flows), np.pid(), 10, 10);
        ASSERT_EQ(0u, warm.stats.Failed()) << warm.stats.Text() << np.Log();
        auto settled = [&](const Footprint& base) {
          Footprint now = MeasureProcess(np.pid());
          for (int i = 0; i < 500 && (now.fds > base.fds || now.threads > base.threads); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = MeasureProcess(np.pid());
          }
          return now;
        };
        const Footprint base = settled(MeasureProcess(np.pid()));

        LoadOptions load = peers.Load(flows);
        if (const char* w = std::getenv("ZLV_SOAK_WEIGHTS"))
          std::sscanf(w, "%d,%d,%d,%d,%d", &load.weights[0], &load.weights[1], &load.weights[2], &load.weights[3],
                      &load.weights[4]);
        SoakReport r = RunSoak(load, np.pid(), seconds, every);
        const LoadStats& s = r.stats;
        for (int k = 0; k < kFlowKinds; ++k) {
          const KindCounts& c = s.kinds[k];
          EXPECT_GT(c.ended[static_cast<int>(FlowEnd::kDone)], 0u) << FlowKindName(static_cast<FlowKind>(k));
          EXPECT_EQ(0u, c.Failed()) << FlowKindName(static_cast<FlowKind>(k)) << "\n" << s.Text();
        }
        EXPECT_EQ(0, s.open);
        const Footprint after = settled(base);
        EXPECT_LE(after.fds, base.fds) << "descriptors left behind by " << s.Done() << " flows";
        EXPECT_LE(after.threads, base.threads) << "threads left behind by " << s.Done() << " flows";

        std::printf("soak: %d concurrent for %.0f s: %llu flows carried (%.1f/s), %.1f MiB, %llu mismatched, "
                    "%llu hung, %llu failed otherwise\n",
                    flows, r.seconds, static_cast<unsigned long long>(s.Done()), s.Done() / r.seconds,
                    s.Bytes() / 1048576.0, static_cast<unsigned long long>(s.Count(FlowEnd::kMismatch)),
                    static_cast<unsigned long long>(s.Count(FlowEnd::kHung)),
                    static_cast<unsigned long long>(s.Count(FlowEnd::kRefused) + s.Count(FlowEnd::kReset) +
                                                    s.Count(FlowEnd::kClosed)));
        std::printf("connect to greeting: p50 %.1f ms, p99 %.1f ms\n", s.ConnectQuantile(0.5),
                    s.ConnectQuantile(0.99));
        for (const SoakSample& x : r.samples)
          std::printf("  %6.0f s %9.0f flows: RSS %8.0f KiB, %3d threads, %5d descriptors\n", x.seconds, x.flows,
                      x.at.rss_kib, x.at.threads, x.at.fds);
        auto slope = r.SlopesPerThousandFlows(r.samples.size() > 3 ? 1 : 0);
        std::printf("slopes per 1,000 flows: RSS %+.2f KiB, threads %+.3f, descriptors %+.3f\n", slope[0], slope[1],
                    slope[2]);
        std::printf("at rest: before %d descriptors %d threads, after %d descriptors %d threads\n", base.fds,
                    base.threads, after.fds, after.threads);
        EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
      },
      seconds + 600);
}

// The flows of `kind` started before `s` have all ended.
bool AllEnded(const LoadStats& s, FlowKind kind) { return s[kind].Ended() == s[kind].started; }

// Flows of `kind` since `since` greeted only through `addr`, and at least one.
void ExpectOnlyVia(const LoadStats& now, const LoadStats& since, FlowKind kind, const std::string& addr) {
  const LoadStats d = now.Since(since);
  uint64_t through = 0, other = 0;
  for (const auto& [a, n] : d[kind].via) (a == addr ? through : other) += n;
  EXPECT_GT(through, 0u) << FlowKindName(kind) << " flows through " << addr << "\n" << d.Text();
  EXPECT_EQ(0u, other) << FlowKindName(kind) << " flows through another than " << addr << "\n" << d.Text();
}

struct FaultContext {
  const LabAgent& agent;
  const SoakPeers& peers;
  const PeerLab& lab;
  NetproxyProcess& np;
  SoakLoad& load;
};

// One DNS query for an A record: who answered ("" when nobody did within
// `seconds`) and the first address of the answer.
struct DnsAnswer {
  std::string from;
  std::string a;
};

DnsAnswer AskA(const std::string& server, const std::string& name, int seconds) {
  DnsAnswer r;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  dnstest::Bytes q = dnstest::Query(name, 1, 0x5a4c);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) == 1) {
    unsigned char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    char text[INET_ADDRSTRLEN];
    r.from = std::string(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) + ":" +
             std::to_string(ntohs(from.sin_port));
    if (n >= 16 && buf[7] >= 1) r.a = ::inet_ntop(AF_INET, buf + n - 4, text, sizeof text);  // the last answer's address
  }
  ::close(fd);
  return r;
}

// A DNS server that never answers: it takes every query (and TCP connection) and drops it.
[[noreturn]] void ServeSilence(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(t, 16) != 0)
    _exit(1);
  pollfd p[2] = {{u, POLLIN, 0}, {t, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) <= 0) continue;
    char buf[1500];
    if (p[0].revents != 0) ::recv(u, buf, sizeof buf, 0);
    if (p[1].revents != 0) ::close(::accept(t, nullptr, nullptr));
  }
}

constexpr int kGarbagePort = 3129;  // on the squid host: answers every request with noise

// What answers a CONNECT with noise, one line in its log per connection.
[[noreturn]] void ServeGarbage(const std::string& addr) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kGarbagePort);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 128) != 0) _exit(1);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::printf("connection\n");
    std::fflush(stdout);
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    static const char kNoise[] = "\x16\x03\x01 not an HTTP answer at all\r\n\r\n";
    ::send(c, kNoise, sizeof kNoise - 1, MSG_NOSIGNAL);
    ::close(c);
  }
}

size_t Lines(const std::string& text, const std::string& with) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(with) != std::string::npos;
  return n;
}

TEST_F(NetproxySoak, FaultsEndTheirFlowsTheWayAUserShouldSee) {
  if (IsSkipped()) return;
  const PeerHost& squidHost = *peers.squid;
  ASSERT_TRUE(lab.StartFunctionServer(squidHost, kGarbagePort, [addr = squidHost.addr] { ServeGarbage(addr); },
                                      "garbage"));
  const PeerHost& dns = lab.AddHost("dns");
  ASSERT_TRUE(lab.StartFunctionServer(dns, 53, [addr = dns.addr] { ServeSilence(addr); }, "silence"));
  LabAgent agent({
      {"stop dante", [&] { lab.StopHost(*peers.dante); return std::string(); }},
      {"start dante", [&] { return std::string(lab.StartDante(*peers.dante, 1080, {}) ? "ok" : "failed"); }},
      {"stop sshd", [&] { lab.StopHost(*peers.ssh); return std::string(); }},
      {"start sshd", [&] { return std::string(lab.StartSshd(*peers.ssh, 22, {.password = true}) ? "ok" : "failed"); }},
      {"squid log", [&] { return lab.SquidAccessLog(squidHost); }},
      {"garbage log", [&] { return lab.LogTail(lab.Dir() + "/squid-garbage.log"); }},
  });
  using K = FlowKind;
  const std::string client = lab.Client().addr;
  struct Fault {
    const char* name;
    std::array<int, kFlowKinds> mix;
    int flows;
    size_t max_bytes;  // per direction and flow
    std::function<void(CRset&)> prepare;  // changes to the soak's rule set and the client's system
    std::function<void(FaultContext&)> act;
  };
  const auto keep = [](CRset&) {};
  const auto squidAt = [](int port, const char* password) {
    return [port, password](CRset& r) {
      PROXY_SERVER* p = r.proxies[static_cast<size_t>(r.proxies.Find("squid"))].get();
      p->port = static_cast<uint32_t>(port);
      p->password = password;
    };
  };
  // A peer that dies mid-transfer: its open flows end (none hangs; a reset,
  // or the early end of stream its dying kernel sent, as a program talking
  // to it directly would see) with one error log entry at the most; the
  // other routes go on; new flows while it is down are refused with one
  // entry each; once it is back new flows through it work.
  const auto peerDies = [](K kind, const char* stop, const char* start) {
    return [=](FaultContext& c) {
      std::array<int, kFlowKinds> directOnly = {1, 0, 0, 0, 0}, onlyKind = {0, 0, 0, 0, 0}, both = directOnly;
      onlyKind[static_cast<int>(kind)] = 1;
      both[static_cast<int>(kind)] = 1;
      ASSERT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s[kind].Done() >= 20; }, 120)) << c.load.Snapshot().Text();
      const LoadStats before = c.load.Snapshot();
      const size_t logged = ErrorLog(c.np.pid()).size();
      c.agent.Ask(stop);
      c.load.SetWeights(directOnly);  // no new flow of its kind from here on
      // The flows of its kind open at the stop, and those opened until now.
      const uint64_t open = c.load.Snapshot()[kind].started - before[kind].Ended();
      EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return AllEnded(s, kind); }, 150)) << c.load.Snapshot().Text();
      const LoadStats cut = c.load.Snapshot().Since(before);
      EXPECT_GT(cut[kind].Failed(), 0u) << cut.Text();
      EXPECT_EQ(0u, cut[K::kDirect].Failed()) << cut.Text();
      const size_t cutEntries = ErrorLog(c.np.pid()).size() - logged;
      EXPECT_LE(cutEntries, open) << cut.Text();

      const LoadStats refusing = c.load.Snapshot();
      const size_t logged2 = ErrorLog(c.np.pid()).size();
      c.load.SetWeights(onlyKind);
      EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.Since(refusing)[kind].Ended() >= 20; }, 150));
      c.load.SetWeights(directOnly);
      EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return AllEnded(s, kind); }, 150)) << c.load.Snapshot().Text();
      const LoadStats down = c.load.Snapshot().Since(refusing);
      EXPECT_EQ(0u, down[kind].Done()) << down.Text();
      EXPECT_EQ(down[kind].Failed(), ErrorLog(c.np.pid()).size() - logged2) << down.Text();
      std::printf("%s: of %llu open flows %llu cut (%llu reset, %llu ended early), %zu error log entries; %llu refused "
                  "while down\n",
                  stop, static_cast<unsigned long long>(open), static_cast<unsigned long long>(cut[kind].Failed()),
                  static_cast<unsigned long long>(cut[kind].ended[static_cast<int>(FlowEnd::kReset)] +
                                                  cut[kind].ended[static_cast<int>(FlowEnd::kRefused)]),
                  static_cast<unsigned long long>(cut[kind].ended[static_cast<int>(FlowEnd::kClosed)]), cutEntries,
                  static_cast<unsigned long long>(down[kind].Failed()));

      ASSERT_EQ("ok", c.agent.Ask(start));
      const LoadStats back = c.load.Snapshot();
      c.load.SetWeights(both);
      EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.Since(back)[kind].Done() >= 20; }, 120))
          << c.load.Snapshot().Since(back).Text() << c.np.Log();
    };
  };
  // A proxy that never lets a flow through: each flow ends with one error
  // log entry, and the service asks the proxy no more than twice per flow.
  const auto proxyRefuses = [](const char* log, const char* perRequest, const char* entryText) {
    return [=](FaultContext& c) {
      EXPECT_TRUE(c.load.WaitFor([](const LoadStats& s) { return s[K::kHttps].Ended() >= 30; }, 150));
      c.load.SetWeights({0, 0, 0, 0, 0});
      EXPECT_TRUE(c.load.WaitFor([](const LoadStats& s) { return AllEnded(s, K::kHttps); }, 150));
      const LoadStats s = c.load.Snapshot();
      EXPECT_EQ(0u, s[K::kHttps].Done()) << s.Text();
      const std::vector<std::string> entries = ErrorLog(c.np.pid());
      EXPECT_EQ(s[K::kHttps].Ended(), entries.size()) << s.Text();
      for (const std::string& e : entries) EXPECT_NE(std::string::npos, e.find(entryText)) << e;
      EXPECT_LE(Lines(c.agent.Ask(log), perRequest), 2 * s[K::kHttps].Ended()) << s.Text();
    };
  };
  // The service stopped under load: every open flow ends, nothing is left
  // redirected, and the machine's connections go out directly at once.
  const auto serviceStops = [client](int sig, int status) {
    return [=](FaultContext& c) {
      ASSERT_TRUE(c.load.WaitFor([](const LoadStats& s) { return s.Done() >= 100; }, 120)) << c.load.Snapshot().Text();
      EXPECT_EQ(status, c.np.Stop(sig)) << c.np.Log();
      EXPECT_FALSE(TableInstalled());
      // Once every flow open at the stop has ended, new ones go out directly.
      const LoadStats stopped = c.load.Snapshot();
      EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.oldest_open >= stopped.started; }, 150));
      // Waits for new flows of every kind to be greeted and to finish: a count
      // of finished flows alone can be reached by flows greeted before, while
      // the load has not yet opened their replacements.
      const LoadStats after = c.load.Snapshot();
      EXPECT_TRUE(c.load.WaitFor(
          [&](const LoadStats& s) {
            const LoadStats d = s.Since(after);
            for (const KindCounts& k : d.kinds)
              if (k.Greeted() < 20 || k.Done() < 20) return false;
            return true;
          },
          60))
          << c.load.Snapshot().Since(after).Text();
      for (int k = 0; k < kFlowKinds; ++k) ExpectOnlyVia(c.load.Snapshot(), after, static_cast<K>(k), client);
    };
  };
  const std::vector<Fault> faults = {
      {"dante killed mid-transfer and restarted", {1, 1, 0, 0, 0}, 200, 1 << 20, keep, peerDies(K::kSocks5, "stop dante", "start dante")},
      {"sshd restarted", {1, 0, 0, 1, 0}, 200, 1 << 20, keep, peerDies(K::kSsh2, "stop sshd", "start sshd")},
      {"squid answers 407 forever", {0, 0, 1, 0, 0}, 10, 256 << 10, squidAt(3128, "wrong password"),
       proxyRefuses("squid log", " 407 ", "Message: Unauthorized (407).")},
      {"squid's port answers garbage", {0, 0, 1, 0, 0}, 10, 256 << 10, squidAt(kGarbagePort, PeerLab::kPassword),
       proxyRefuses("garbage log", "connection", "Message: HTTPS proxy protocol error.")},
      {"the DNS server silent", {1, 0, 0, 0, 0}, 100, 256 << 10,
       [&](CRset& r) {
         r.dns_remote_names.push_back(Name("remote.soak.test"));
         ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver " + dns.addr + "\n").empty());
       },
       [&](FaultContext& c) {
         ASSERT_TRUE(c.load.WaitFor([](const LoadStats& s) { return s.Done() >= 20; }, 120));
         // The pseudo answer needs no server; a name resolved locally gets
         // no answer made up, the program waits as it would for the server.
         const DnsAnswer pseudo = AskA(dns.addr, "remote.soak.test", 20);
         EXPECT_EQ(dns.addr + ":53", pseudo.from);
         EXPECT_EQ(0u, pseudo.a.rfind("247.", 0)) << pseudo.a;
         const DnsAnswer local = AskA(dns.addr, "local.soak.test", 3);
         EXPECT_EQ("", local.from) << local.a;
       }},
      {"zlvadmin -s applies new rules under 500 flows", {0, 1, 0, 0, 0}, 500, 256 << 10, keep,
       [&](FaultContext& c) {
         ASSERT_TRUE(c.load.WaitFor([](const LoadStats& s) { return s[K::kSocks5].Done() >= 100; }, 120));
         // The new rules send the direct port through dante as well.
         CRset next;
         c.peers.RuleSet(next);
         ROUTING_RULE viaDante = Rule("direct port through dante", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "",
                                      SoakPort(K::kDirect));
         viaDante.via.type = VIA::kProxy;
         viaDante.via.proxy = next.proxies[static_cast<size_t>(next.proxies.Find("dante"))].get();
         next.rules.insert(next.rules.begin(), viaDante);
         int status = -1;
         std::string out = Zlvadmin(c.np.pid(), {"-s", WriteSettings(next, "/tmp/next.zpsx")}, &status);
         ASSERT_EQ(0, status) << out;
         const LoadStats swapped = c.load.Snapshot();
         c.load.SetWeights({1, 1, 0, 0, 0});
         EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.Since(swapped)[K::kDirect].Done() >= 100; }, 120));
         ExpectOnlyVia(c.load.Snapshot(), swapped, K::kDirect, c.peers.dante->addr);
       }},
      {"zlvadmin -d and -e under load", {0, 1, 0, 0, 0}, 300, 256 << 10, keep,
       [&](FaultContext& c) {
         ASSERT_TRUE(c.load.WaitFor([](const LoadStats& s) { return s[K::kSocks5].Done() >= 100; }, 120));
         int status = -1;
         std::string out = Zlvadmin(c.np.pid(), {"-d"}, &status);
         ASSERT_EQ(0, status) << out;
         const LoadStats off = c.load.Snapshot();
         c.load.SetWeights({0, 0, 0, 0, 1});
         EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.Since(off)[K::kChain].Done() >= 50; }, 120));
         ExpectOnlyVia(c.load.Snapshot(), off, K::kChain, client);
         out = Zlvadmin(c.np.pid(), {"-e"}, &status);
         ASSERT_EQ(0, status) << out;
         const LoadStats on = c.load.Snapshot();
         c.load.SetWeights({0, 0, 1, 0, 0});
         EXPECT_TRUE(c.load.WaitFor([&](const LoadStats& s) { return s.Since(on)[K::kHttps].Done() >= 50; }, 120));
         ExpectOnlyVia(c.load.Snapshot(), on, K::kHttps, c.peers.squid->addr);
       }},
      {"netproxy SIGTERM under load", {1, 1, 1, 1, 1}, 300, 256 << 10, keep, serviceStops(SIGTERM, 0)},
      {"netproxy SIGKILL under load", {1, 1, 1, 1, 1}, 300, 256 << 10, keep, serviceStops(SIGKILL, 128 + SIGKILL)},
  };
  const char* only = std::getenv("ZLV_SOAK_FAULT");  // one row by a word of its name, when set
  lab.RunInClient(
      [&] {
        for (const Fault& f : faults) {
          if (only != nullptr && std::string(f.name).find(only) == std::string::npos) continue;
          SCOPED_TRACE(f.name);
          CRset rset;
          peers.RuleSet(rset);
          f.prepare(rset);
          InstallProduct(&rset);
          NetproxyProcess np;
          ASSERT_TRUE(np.Start());
          LoadOptions o = peers.Load(f.flows);
          o.weights = f.mix;
          o.max_bytes = f.max_bytes;
          SoakLoad load(o);
          load.Start();
          FaultContext c{agent, peers, lab, np, load};
          f.act(c);
          const LoadStats s = load.Drain();
          EXPECT_EQ(0u, s.Count(FlowEnd::kMismatch)) << s.Text();
          EXPECT_EQ(0u, s.Count(FlowEnd::kHung)) << s.Text() << np.Log();
          std::printf("%s:\n%s", f.name, s.Text().c_str());
          if (np.pid() > 0) EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
        }
      },
      3000);
}

// Reads a whole file ("" when it cannot).
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(NetproxySoak, ASaveThatCannotCompleteKeepsTheOldRulesIntactAndLoadable) {
  if (IsSkipped()) return;
  lab.RunInClient([&] {
    // The state folder on a small file system of its own, filled up once the
    // service runs.
    const std::string file = kRulesetFilePath, folder = file.substr(0, file.rfind('/'));
    ASSERT_EQ(0, RunProgram({"/bin/mkdir", "-p", folder}));
    ASSERT_EQ(0, ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755"))
        << std::strerror(errno);
    CRset rset;
    peers.RuleSet(rset);
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    const std::string saved = FileText(file);
    ASSERT_FALSE(saved.empty());
    {
      std::ofstream filler(folder + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    // The new rules would send the direct port through dante.
    CRset next;
    peers.RuleSet(next);
    ROUTING_RULE viaDante = Rule("direct port through dante", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "",
                                 SoakPort(FlowKind::kDirect));
    viaDante.via.type = VIA::kProxy;
    viaDante.via.proxy = next.proxies[static_cast<size_t>(next.proxies.Find("dante"))].get();
    next.rules.insert(next.rules.begin(), viaDante);
    const std::string settings = WriteSettings(next, "/tmp/next.zpsx");
    auto directFlowsVia = [&](const std::string& addr) {
      LoadOptions o = peers.Load(10);
      o.weights = {1, 0, 0, 0, 0};
      SoakLoad load(o);
      load.Start();
      EXPECT_TRUE(load.WaitFor([](const LoadStats& s) { return s.Done() >= 20; }, 120));
      const LoadStats s = load.Drain();
      ExpectOnlyVia(s, LoadStats(), FlowKind::kDirect, addr);
      EXPECT_EQ(0u, s.Failed()) << s.Text();
    };

    int status = -1;
    std::string out = Zlvadmin(np.pid(), {"-s", settings}, &status);
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("Error: ")) << out;
    std::printf("zlvadmin -s on a full state folder: %s", out.c_str());
    EXPECT_EQ(saved, FileText(file)) << "the rule set file changed";
    unsigned char key[kCryptKeyLen];
    ASSERT_TRUE(CCryptKeyMnpl::LoadKey(key));
    std::string err;
    int keyState = 0;
    std::unique_ptr<CRset> loaded = CRsetMnpl::LoadRuleset(true, key, err, &keyState);
    ASSERT_NE(nullptr, loaded) << err;
    EXPECT_EQ(rset.rules.size(), loaded->rules.size());
    directFlowsVia(lab.Client().addr);  // the service goes on with the old rules

    // With room again the same request goes through.
    ASSERT_EQ(0, ::unlink((folder + "/filler").c_str()));
    out = Zlvadmin(np.pid(), {"-s", settings}, &status);
    EXPECT_EQ(0, status) << out;
    directFlowsVia(peers.dante->addr);
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

}  // namespace
