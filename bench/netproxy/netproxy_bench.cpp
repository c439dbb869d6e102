// netproxy measured against its peers on the same dante and target, in one
// run: bulk downloads by curl through netproxy, through redsocks (with its
// own nftables redirect) and under proxychains4 (LD_PRELOAD, no relay); a
// direct flow relayed by netproxy against the same download without it; and
// the latency of short connections through the chain against proxychains4,
// and, for flows the rules leave direct (which the kernel leaves alone at
// connect()), the latency of short connections and a UDP bulk send with
// netproxy running against the same without it; beside the rates, the processor time of the relaying (netproxy's relay loop thread, the
// redsocks process) and of the whole relaying process per download.
// Everything runs in the peer lab's namespaces; the client part switches
// between the set-ups outside the timed regions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "bench/support/socks5_lab.h"
#include "platform/relay_loop.h"
#include "ruleset/rset.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr long long kBytes = 256ll << 20;
constexpr int kTunnelPort = 8080;   // through dante
constexpr int kDirectPort = 8081;   // direct
constexpr int kEchoPort = 7007;     // through dante, short connections
constexpr int kDirectEchoPort = 7008;  // direct, short connections
constexpr int kUdpSinkPort = 9009;     // direct, a UDP bulk send
constexpr int kDatagrams = 200000;
constexpr int kDatagramSize = 1400;
constexpr int kConnections = 2000;
constexpr int kRedsocksPort = 12345;

zlvbench::Socks5Lab g_lab;  // HTTP target on 8080, dante on 1080

// This program, for the short-connection client and the UDP sender, and
// curl, both copied to a tmpfs folder of root's: netproxy classifies a
// program for the kernel only where the file system reports the device the
// kernel keeps (on this machine's root file system it does not).
std::string g_self;
constexpr const char* kCurl = "/tmp/bench/curl";
constexpr const char* kSelf = "/tmp/bench/bench_netproxy";

enum class Mode { kNone, kNetproxy, kRedsocks };
Mode g_mode = Mode::kNone;
std::unique_ptr<NetproxyProcess> g_netproxy;
pid_t g_redsocks = -1;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void Leave() {
  if (g_mode == Mode::kNetproxy) {
    g_netproxy->Stop(SIGTERM);
    g_netproxy.reset();
  } else if (g_mode == Mode::kRedsocks) {
    RunProgram({"/usr/sbin/nft", "delete", "table", "ip", "rs"});
    ::kill(g_redsocks, SIGTERM);
    ::waitpid(g_redsocks, nullptr, 0);
    g_redsocks = -1;
  }
  g_mode = Mode::kNone;
}

bool Use(Mode m) {
  if (m == g_mode) return true;
  Leave();
  if (m == Mode::kNetproxy) {
    g_netproxy = std::make_unique<NetproxyProcess>();
    if (!g_netproxy->Start()) return false;
  } else if (m == Mode::kRedsocks) {
    g_redsocks = ::fork();
    if (g_redsocks == 0) {
      ::execl("/usr/sbin/redsocks", "redsocks", "-c", "/tmp/redsocks.conf", static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(300000);
    if (RunProgram({"/usr/sbin/nft", "-f", "/tmp/rs.nft"}) != 0) return false;
  }
  g_mode = m;
  return true;
}

void Prepare() {
  if (CopyProgram("/usr/bin/curl", kCurl) && CopyProgram(g_self, kSelf)) g_self = kSelf;
  CRset rset;
  PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, g_lab.dante, 1080));
  for (int port : {kTunnelPort, kEchoPort}) {
    ROUTING_RULE r = Rule("through dante " + std::to_string(port), ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "",
                          port);
    r.via.type = VIA::kProxy;
    r.via.proxy = socks;
    rset.rules.push_back(r);
  }
  rset.rules.push_back(Rule("direct", ROUTING_RULE::kDirect));
  InstallProduct(&rset);
  WriteFile("/tmp/pc.conf", "strict_chain\nquiet_mode\n[ProxyList]\nsocks5 " + g_lab.dante + " 1080\n");
  WriteFile("/tmp/redsocks.conf",
            "base { log_debug = off; log_info = off; log = \"file:/tmp/redsocks.log\"; daemon = off; "
            "redirector = iptables; }\nredsocks { local_ip = 127.0.0.1; local_port = " +
                std::to_string(kRedsocksPort) + "; ip = " + g_lab.dante + "; port = 1080; type = socks5; }\n");
  WriteFile("/tmp/rs.nft", "table ip rs {\n  chain out {\n    type nat hook output priority -100; policy accept;\n"
                           "    ip daddr " + g_lab.target + " tcp dport { " + std::to_string(kTunnelPort) + ", " +
                               std::to_string(kEchoPort) + " } redirect to :" + std::to_string(kRedsocksPort) +
                               "\n  }\n}\n");
  WriteFile("/proc/sys/net/ipv4/conf/all/route_localnet", "1\n");
}

// Processor time (user and system) in seconds from a /proc stat file.
double StatCpuSeconds(const std::string& path) {
  std::string text;
  std::getline(std::ifstream(path), text);
  // The fields after the name, which may hold spaces: state first, utime 12th.
  std::istringstream stat(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 11; ++i) stat >> field;
  long long user = 0, sys = 0;
  stat >> user >> sys;
  return static_cast<double>(user + sys) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time the relaying of the current set-up has used so far, in
// seconds: netproxy's relay loop thread (its decisions, which scan /proc and
// cost more the more processes the machine runs, are left out), or the whole
// redsocks process; 0 without either.
double RelayCpuSeconds() {
  if (g_mode == Mode::kRedsocks) return StatCpuSeconds("/proc/" + std::to_string(g_redsocks) + "/stat");
  if (g_mode != Mode::kNetproxy) return 0;
  const std::string task = "/proc/" + std::to_string(g_netproxy->pid()) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (name == zlv::platform::RelayLoop::kThreadName) return StatCpuSeconds(t.path() / "stat");
  }
  return 0;
}

// The processor time of the whole relaying process (netproxy's decisions
// included), in seconds; 0 without one.
double ProcessCpuSeconds() {
  pid_t pid = g_mode == Mode::kNetproxy ? g_netproxy->pid() : g_mode == Mode::kRedsocks ? g_redsocks : -1;
  return pid < 0 ? 0 : StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// One short run of the program before the timed ones: netproxy classifies a
// program at its first connection (which it carries itself), so the timed
// runs see the decision of a program it knows, as a program's later
// connections do.
void WarmUp(std::vector<std::string> argv) {
  for (std::string& a : argv) {
    if (a.find("/data/") != std::string::npos) a = a.substr(0, a.find("/data/")) + "/data/1";
    if (a == std::to_string(kConnections) || a == std::to_string(kDatagrams)) a = "1";
  }
  RunProgram(argv, nullptr, 60);
}

void Download(benchmark::State& state, Mode mode, bool proxychains, int port) {
  if (!Use(mode)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::string> argv = {kCurl, "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                   "http://" + g_lab.target + ":" + std::to_string(port) + "/data/" +
                                       std::to_string(kBytes)};
  if (proxychains) argv.insert(argv.begin(), {"/usr/bin/proxychains4", "-q", "-f", "/tmp/pc.conf"});
  WarmUp(argv);
  const double cpu0 = RelayCpuSeconds(), process0 = ProcessCpuSeconds();
  for (auto _ : state) {
    std::string out;
    if (RunProgram(argv, &out, 300) != 0 || std::atoll(out.c_str()) != kBytes) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  // What the relay itself spent, which the other programs on the machine
  // do not change as much as they change the rate.
  state.counters["relay_cpu_s"] = RelayCpuSeconds() - cpu0;
  state.counters["process_cpu_s"] = ProcessCpuSeconds() - process0;
}

void BM_Netproxy(benchmark::State& s) { Download(s, Mode::kNetproxy, false, kTunnelPort); }
void BM_Redsocks(benchmark::State& s) { Download(s, Mode::kRedsocks, false, kTunnelPort); }
void BM_Proxychains(benchmark::State& s) { Download(s, Mode::kNone, true, kTunnelPort); }
void BM_NetproxyDirect(benchmark::State& s) { Download(s, Mode::kNetproxy, false, kDirectPort); }
void BM_Direct(benchmark::State& s) { Download(s, Mode::kNone, false, kDirectPort); }

// The short-connection client (run as its own program, so that proxychains4
// can preload it): `count` connections one after another, each connect, one
// byte out and its echo back; prints the median and the 99th percentile in
// microseconds.
int ShortConnections(const char* addr, int port, int count) {
  std::vector<double> us;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    char c = 'x';
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, &c, 1, 0) != 1 ||
        ::recv(fd, &c, 1, 0) != 1)
      return 1;
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

// `count` datagrams of `size` bytes sent one by one with sendto() on one
// unconnected socket; prints nothing.
int UdpSend(const char* addr, int port, int count, int size) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<char> data(static_cast<size_t>(size), 'u');
  for (int i = 0; i < count; ++i)
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != ENOBUFS)
      return 1;
  ::close(fd);
  return 0;
}

void UdpBulk(benchmark::State& state, Mode mode) {
  if (!Use(mode)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::string> argv = {g_self, "--udp-send", g_lab.target, std::to_string(kUdpSinkPort),
                                   std::to_string(kDatagrams), std::to_string(kDatagramSize)};
  WarmUp(argv);
  for (auto _ : state) {
    if (RunProgram(argv, nullptr, 300) != 0) {
      state.SkipWithError("UDP send failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(kDatagrams) * kDatagramSize);
}

void BM_NetproxyUdpDirect(benchmark::State& s) { UdpBulk(s, Mode::kNetproxy); }
void BM_UdpDirect(benchmark::State& s) { UdpBulk(s, Mode::kNone); }

void Latency(benchmark::State& state, Mode mode, bool proxychains, int port = kEchoPort) {
  if (!Use(mode)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::string> argv = {g_self, "--short-connections", g_lab.target, std::to_string(port),
                                   std::to_string(kConnections)};
  if (proxychains) argv.insert(argv.begin(), {"/usr/bin/proxychains4", "-q", "-f", "/tmp/pc.conf"});
  WarmUp(argv);
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    std::string out;
    if (RunProgram(argv, &out, 600) != 0 || std::sscanf(out.c_str(), "%lf %lf", &p50, &p99) != 2) {
      state.SkipWithError("short connections failed");
      break;
    }
  }
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}

void BM_NetproxyConnect(benchmark::State& s) { Latency(s, Mode::kNetproxy, false); }
void BM_ProxychainsConnect(benchmark::State& s) { Latency(s, Mode::kNone, true); }
void BM_NetproxyDirectConnect(benchmark::State& s) { Latency(s, Mode::kNetproxy, false, kDirectEchoPort); }
void BM_DirectConnect(benchmark::State& s) { Latency(s, Mode::kNone, false, kDirectEchoPort); }


void Ratio(const char* what, double a, double b, const char* target) {
  if (b > 0) std::printf("%s: %.3f (%.4g vs %.4g; target %s)\n", what, a / b, a, b, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--short-connections") == 0)
    return ShortConnections(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 6 && std::strcmp(argv[1], "--udp-send") == 0)
    return UdpSend(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  g_self.assign(self, n > 0 ? static_cast<size_t>(n) : 0);
  zlvbench::Initialize(&argc, argv);
  if (!g_lab.Start([](PeerLab& lab, const PeerHost& t) {
        return lab.StartHttpTarget(t, kDirectPort) && lab.StartEchoServer(t, kEchoPort) &&
               lab.StartEchoServer(t, kDirectEchoPort) &&
               lab.StartProcess(t, {"/usr/bin/socat", "-u", "UDP4-RECV:" + std::to_string(kUdpSinkPort), "OPEN:/dev/null"},
                                "udpsink") > 0;
      }))
    return 1;
  g_lab.lab.RunInClient(
      [] {
        Prepare();
        for (auto* b : {benchmark::RegisterBenchmark("BM_Netproxy", BM_Netproxy),
                        benchmark::RegisterBenchmark("BM_Redsocks", BM_Redsocks),
                        benchmark::RegisterBenchmark("BM_Proxychains", BM_Proxychains),
                        benchmark::RegisterBenchmark("BM_NetproxyDirect", BM_NetproxyDirect),
                        benchmark::RegisterBenchmark("BM_Direct", BM_Direct),
                        benchmark::RegisterBenchmark("BM_NetproxyUdpDirect", BM_NetproxyUdpDirect),
                        benchmark::RegisterBenchmark("BM_UdpDirect", BM_UdpDirect)})
          b->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
        for (auto* b : {benchmark::RegisterBenchmark("BM_NetproxyConnect", BM_NetproxyConnect),
                        benchmark::RegisterBenchmark("BM_ProxychainsConnect", BM_ProxychainsConnect),
                        benchmark::RegisterBenchmark("BM_NetproxyDirectConnect", BM_NetproxyDirectConnect),
                        benchmark::RegisterBenchmark("BM_DirectConnect", BM_DirectConnect)})
          b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        zlvbench::RateReporter r;
        benchmark::RunSpecifiedBenchmarks(&r);
        Leave();
        const double mb = 1 << 20;
        Ratio("throughput netproxy/redsocks (MiB/s)", r.Rate("BM_Netproxy") / mb, r.Rate("BM_Redsocks") / mb, ">= 1.2");
        Ratio("throughput netproxy/proxychains4 (MiB/s)", r.Rate("BM_Netproxy") / mb, r.Rate("BM_Proxychains") / mb,
              ">= 0.9");
        Ratio("relay CPU per download netproxy/redsocks (s)", r.Counter("BM_Netproxy/relay_cpu_s"),
              r.Counter("BM_Redsocks/relay_cpu_s"), "lower is better");
        Ratio("process CPU per download netproxy/redsocks (s)", r.Counter("BM_Netproxy/process_cpu_s"),
              r.Counter("BM_Redsocks/process_cpu_s"), "lower is better");
        Ratio("direct download with netproxy/without netproxy (MiB/s)", r.Rate("BM_NetproxyDirect") / mb,
              r.Rate("BM_Direct") / mb, ">= 0.98");
        std::printf("netproxy's processor time per direct download of %lld MiB: %.3f s\n", kBytes >> 20,
                    r.Counter("BM_NetproxyDirect/process_cpu_s"));
        Ratio("direct UDP bulk send with netproxy/without netproxy (MiB/s)", r.Rate("BM_NetproxyUdpDirect") / mb,
              r.Rate("BM_UdpDirect") / mb, ">= 0.98");
        Ratio("direct connect latency p50 with netproxy/without netproxy (us)",
              r.Counter("BM_NetproxyDirectConnect/p50_us"), r.Counter("BM_DirectConnect/p50_us"), "<= 1.1");
        Ratio("direct connect latency p99 with netproxy/without netproxy (us)",
              r.Counter("BM_NetproxyDirectConnect/p99_us"), r.Counter("BM_DirectConnect/p99_us"), "<= 1.1");
        Ratio("connect latency p50 netproxy/proxychains4 (us)", r.Counter("BM_NetproxyConnect/p50_us"),
              r.Counter("BM_ProxychainsConnect/p50_us"), "<= 1.5");
        Ratio("connect latency p99 netproxy/proxychains4 (us)", r.Counter("BM_NetproxyConnect/p99_us"),
              r.Counter("BM_ProxychainsConnect/p99_us"), "<= 1.5");
      },
      3600);
  return 0;
}
