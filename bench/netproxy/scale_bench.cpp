// netproxy at scale, in the peer lab: 2,000 connections tunnelled through
// dante held open for 30 seconds with traffic on every one, each checked by a
// hash of what went out against what came back, with netproxy's memory,
// threads and descriptors; then more connections than its open-file limit
// leaves room for, which must be refused at once while the live ones go on.
// Beside it, the cost of one flow's decision when the rule set looks at
// programs (the owner of each socket is looked up among 300 sleeping
// processes and everything else the machine runs) against the same flows
// under a rule set without program rules.
//
// Run: bash scripts/build.sh release bench_netproxy_scale && build/release/benches/bench_netproxy_scale
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "bench/support/socks5_lab.h"
#include "ruleset/rset.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kTunnelPort = 7007;  // through dante
constexpr int kDirectPort = 7008;  // direct
constexpr int kConnections = 2000;
constexpr int kWave = 100;          // connections opened at once
constexpr int kBeyond = 2000;       // more connections than the limit leaves room for
constexpr int kHoldSeconds = 30;
constexpr size_t kChunk = 1024;     // bytes out and back per connection and round
constexpr int kSleepers = 300;
constexpr int kFlows = 300;         // short flows per decision measurement
constexpr double kRssTargetMiB = 512;

zlvbench::Socks5Lab g_lab;  // HTTP target on 8080, dante on 1080

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// VmRSS, VmHWM (MiB), Threads and open descriptors of a process.
struct Footprint {
  double rss = 0, hwm = 0;
  int threads = 0, fds = 0;
};

Footprint Measure(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> f.rss;
    else if (key == "VmHWM:") in >> f.hwm;
    else if (key == "Threads:") in >> f.threads;
  }
  f.rss /= 1024;
  f.hwm /= 1024;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    ::closedir(d);
  }
  return f;
}

int ProcessCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    ::closedir(d);
  }
  return n;
}

// The rule sets: tunnelled and direct ports, with or without a rule that
// looks at programs (it never matches, but every decision must then find
// the program behind the flow).
enum class Rules { kNone, kPlain, kPrograms };
Rules g_rules = Rules::kNone;
std::unique_ptr<NetproxyProcess> g_netproxy;

bool Use(Rules rules) {
  if (rules == g_rules) return true;
  if (g_netproxy) g_netproxy->Stop(SIGTERM);
  g_netproxy.reset();
  CRset rset;
  PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, g_lab.dante, 1080));
  ROUTING_RULE tunnel = Rule("through dante", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTunnelPort);
  tunnel.via.type = VIA::kProxy;
  tunnel.via.proxy = socks;
  if (rules == Rules::kPrograms)
    rset.rules.push_back(Rule("one program refused", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, "/opt/none/prog"));
  rset.rules.push_back(tunnel);
  rset.rules.push_back(Rule("direct", ROUTING_RULE::kDirect));
  InstallProduct(&rset);
  g_netproxy = std::make_unique<NetproxyProcess>();
  if (!g_netproxy->Start()) return false;
  g_rules = rules;
  return true;
}

// One held connection and the running hashes (FNV-1a) of its bytes.
struct Held {
  int fd;
  uint64_t seed;
  uint64_t out = 0xcbf29ce484222325ull, in = 0xcbf29ce484222325ull;
};

void Hash(uint64_t* h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) *h = (*h ^ p[i]) * 0x100000001b3ull;
}

// One chunk out and back; false when the connection broke.
bool RoundTrip(Held& c) {
  unsigned char out[kChunk], in[kChunk];
  for (size_t i = 0; i < kChunk; ++i) {
    c.seed ^= c.seed << 13;
    c.seed ^= c.seed >> 7;
    c.seed ^= c.seed << 17;
    out[i] = static_cast<unsigned char>(c.seed);
  }
  if (::send(c.fd, out, kChunk, MSG_NOSIGNAL) != static_cast<ssize_t>(kChunk)) return false;
  size_t got = 0;
  while (got < kChunk) {
    ssize_t n = ::recv(c.fd, in + got, kChunk - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  Hash(&c.out, out, kChunk);
  Hash(&c.in, in, kChunk);
  return true;
}

// Opens `count` connections in waves; the ones echoed are held.
std::vector<Held> OpenHeld(int port, int count, int* refused, int* waiting) {
  std::vector<Held> held;
  for (int opened = 0; opened < count; opened += kWave) {
    Burst b = OpenAtOnce(g_lab.target, port, std::min(kWave, count - opened));
    *refused += b.refused;
    *waiting += b.waiting;
    for (int fd : b.echoed) {
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      held.push_back({fd, 0x9E3779B97F4A7C15ull + held.size()});
    }
  }
  return held;
}

void BM_Scale(benchmark::State& state) {
  if (!Use(Rules::kPlain)) {
    state.SkipWithError("netproxy did not start");
    return;
  }
  const pid_t pid = g_netproxy->pid();
  Footprint peak;
  auto note = [&] {
    Footprint f = Measure(pid);
    peak.rss = std::max(peak.rss, f.rss);
    peak.hwm = std::max(peak.hwm, f.hwm);
    peak.threads = std::max(peak.threads, f.threads);
    peak.fds = std::max(peak.fds, f.fds);
  };
  int refused = 0, waiting = 0, broken = 0, mismatched = 0, beyondRefused = 0, beyondWaiting = 0;
  size_t beyondCarried = 0;
  long long bytes = 0;
  for (auto _ : state) {
    std::vector<Held> held = OpenHeld(kTunnelPort, kConnections, &refused, &waiting);
    note();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHoldSeconds);
    while (std::chrono::steady_clock::now() < end) {
      for (Held& c : held) {
        if (c.fd < 0) continue;
        if (!RoundTrip(c)) {
          ::close(c.fd);
          c.fd = -1;
          ++broken;
          continue;
        }
        bytes += 2 * kChunk;
      }
      note();
    }
    // More than the open-file limit leaves room for: refused at once, and the
    // held connections go on.
    std::vector<Held> beyond = OpenHeld(kTunnelPort, kBeyond, &beyondRefused, &beyondWaiting);
    beyondCarried = beyond.size();
    note();
    for (Held& c : held) {
      if (c.fd < 0) continue;
      if (!RoundTrip(c)) ++broken;
      if (c.out != c.in) ++mismatched;
      ::close(c.fd);
    }
    for (Held& c : beyond) ::close(c.fd);
    state.counters["carried"] = static_cast<double>(held.size());
  }
  state.counters["refused"] = refused;
  state.counters["waiting"] = waiting;
  state.counters["broken"] = broken;
  state.counters["hash_mismatches"] = mismatched;
  state.counters["rss_mib"] = peak.rss;
  state.counters["hwm_mib"] = peak.hwm;
  state.counters["threads"] = peak.threads;
  state.counters["fds"] = peak.fds;
  state.counters["beyond_carried"] = static_cast<double>(beyondCarried);
  state.counters["beyond_refused"] = beyondRefused;
  state.counters["beyond_waiting"] = beyondWaiting;
  state.SetBytesProcessed(bytes);
  std::printf("load average during the scale run: %s\n", LoadAverage().c_str());
}

// Short flows to the direct port, each from a process of its own (so that
// its owner is not one the service looked up lately): the time from its
// socket to the echo of one byte, per flow, in microseconds.
void Flows(benchmark::State& state, Rules rules) {
  if (!Use(rules)) {
    state.SkipWithError("netproxy did not start");
    return;
  }
  auto* us = static_cast<double*>(
      ::mmap(nullptr, sizeof(double) * kFlows, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDirectPort);
  inet_pton(AF_INET, g_lab.target.c_str(), &a.sin_addr);
  std::vector<double> all;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFlows; ++i) {
      us[i] = -1;
      pid_t child = ::fork();
      if (child == 0) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        char c = 'x';
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, &c, 1, 0) == 1 &&
            ::recv(fd, &c, 1, 0) == 1)
          us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        _exit(0);
      }
      ::waitpid(child, nullptr, 0);
      if (us[i] < 0) ++failed;
      else all.push_back(us[i]);
    }
  }
  ::munmap(us, sizeof(double) * kFlows);
  std::sort(all.begin(), all.end());
  if (failed != 0 || all.empty()) {
    state.SkipWithError("flows failed");
    return;
  }
  double mean = 0;
  for (double v : all) mean += v;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["mean_us"] = mean / static_cast<double>(all.size());
  state.counters["processes"] = ProcessCount();
}

void BM_FlowProgramRules(benchmark::State& s) { Flows(s, Rules::kPrograms); }
void BM_FlowNoProgramRules(benchmark::State& s) { Flows(s, Rules::kPlain); }


}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  if (!g_lab.Start([](PeerLab& lab, const PeerHost& t) {
        return lab.StartEchoServer(t, kTunnelPort) && lab.StartEchoServer(t, kDirectPort);
      }))
    return 1;
  g_lab.lab.RunInClient(
      [] {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        std::vector<pid_t> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
          pid_t p = ::fork();
          if (p == 0) {
            ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
            _exit(127);
          }
          sleepers.push_back(p);
        }
        benchmark::RegisterBenchmark("BM_Scale", BM_Scale)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(
            benchmark::kSecond);
        for (auto* b : {benchmark::RegisterBenchmark("BM_FlowProgramRules", BM_FlowProgramRules),
                        benchmark::RegisterBenchmark("BM_FlowNoProgramRules", BM_FlowNoProgramRules)})
          b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        zlvbench::RateReporter r;
        benchmark::RunSpecifiedBenchmarks(&r);
        if (g_netproxy) g_netproxy->Stop(SIGTERM);
        for (pid_t p : sleepers) ::kill(p, SIGKILL);
        for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);

        std::printf("scale: %.0f of %d tunnelled connections carried (%.0f refused, %.0f waiting), %.0f broken, "
                    "%.0f hash mismatches\n",
                    r.Counter("BM_Scale/carried"), kConnections, r.Counter("BM_Scale/refused"), r.Counter("BM_Scale/waiting"),
                    r.Counter("BM_Scale/broken"), r.Counter("BM_Scale/hash_mismatches"));
        std::printf("netproxy RSS/target: %.3f (%.1f MiB, peak %.1f MiB, vs %.0f MiB); threads %.0f; descriptors %.0f\n",
                    r.Counter("BM_Scale/rss_mib") / kRssTargetMiB, r.Counter("BM_Scale/rss_mib"), r.Counter("BM_Scale/hwm_mib"),
                    kRssTargetMiB, r.Counter("BM_Scale/threads"), r.Counter("BM_Scale/fds"));
        std::printf("past the limit: %.0f more carried, %.0f refused, %.0f left waiting (target 0)\n",
                    r.Counter("BM_Scale/beyond_carried"), r.Counter("BM_Scale/beyond_refused"),
                    r.Counter("BM_Scale/beyond_waiting"));
        double with = r.Counter("BM_FlowProgramRules/p50_us"), without = r.Counter("BM_FlowNoProgramRules/p50_us");
        if (without > 0)
          std::printf("flow decision with program rules/without, p50 per flow (us): %.3f (%.1f vs %.1f; mean %.1f vs "
                      "%.1f; %.0f processes)\n",
                      with / without, with, without, r.Counter("BM_FlowProgramRules/mean_us"),
                      r.Counter("BM_FlowNoProgramRules/mean_us"), r.Counter("BM_FlowProgramRules/processes"));
        std::printf("load average at the end: %s\n", LoadAverage().c_str());
      },
      3600);
  return 0;
}
