// The soak: 1,000 concurrent mixed flows (direct, SOCKS5 through dante,
// HTTPS CONNECT with a password through squid, SSH2 through sshd, a chain of
// dante and squid) through netproxy in the peer lab, each checked byte for
// byte and replaced when it ends, for as long as asked, with netproxy's
// memory, threads and descriptors sampled as it goes and their slopes per
// 1,000 flows and per minute. Beside it the same service at 10 concurrent
// flows, so that the connect latency under load is a ratio against it.
//
// Run: bash scripts/soak.sh [seconds]   (ZLV_SOAK_SECONDS, ZLV_SOAK_FLOWS,
// ZLV_SOAK_SAMPLE_SECONDS and ZLV_SOAK_REF_SECONDS set the lengths directly).
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "ruleset/rset.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/netproxy/soak_load.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const int kSeconds = EnvInt("ZLV_SOAK_SECONDS", 60);
const int kFlows = EnvInt("ZLV_SOAK_FLOWS", 1000);
const int kSampleSeconds = EnvInt("ZLV_SOAK_SAMPLE_SECONDS", 60);
const int kRefSeconds = EnvInt("ZLV_SOAK_REF_SECONDS", 30);
constexpr int kRefFlows = 10;
constexpr size_t kWarmupSamples = 2;  // left out of the slopes

PeerLab g_lab;
SoakPeers g_peers;
std::unique_ptr<NetproxyProcess> g_netproxy;
SoakReport g_soak;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Report(benchmark::State& state, const SoakReport& r) {
  const LoadStats& s = r.stats;
  state.counters["flows_per_second"] = static_cast<double>(s.Done()) / r.seconds;
  state.counters["p50_connect_ms"] = s.ConnectQuantile(0.5);
  state.counters["p99_connect_ms"] = s.ConnectQuantile(0.99);
  state.counters["flows"] = static_cast<double>(s.Done());
  state.counters["failed"] = static_cast<double>(s.Failed());
  state.counters["mismatched"] = static_cast<double>(s.Count(FlowEnd::kMismatch));
  state.counters["hung"] = static_cast<double>(s.Count(FlowEnd::kHung));
  state.SetBytesProcessed(static_cast<int64_t>(s.Bytes()));
}

void BM_Soak(benchmark::State& state) {
  for (auto _ : state) g_soak = RunSoak(g_peers.Load(kFlows), g_netproxy->pid(), kSeconds, kSampleSeconds);
  Report(state, g_soak);
}

void BM_Reference(benchmark::State& state) {
  SoakReport r;
  for (auto _ : state) r = RunSoak(g_peers.Load(kRefFlows), g_netproxy->pid(), kRefSeconds, kRefSeconds);
  Report(state, r);
}

void PrintSoak(const zlvbench::RateReporter& rep) {
  const LoadStats& s = g_soak.stats;
  std::printf("\nsoak: %d concurrent for %.0f s: %llu flows carried, %.1f MiB, %llu hash mismatches, %llu hung, "
              "%llu failed otherwise\n",
              kFlows, g_soak.seconds, static_cast<unsigned long long>(s.Done()), s.Bytes() / 1048576.0,
              static_cast<unsigned long long>(s.Count(FlowEnd::kMismatch)),
              static_cast<unsigned long long>(s.Count(FlowEnd::kHung)),
              static_cast<unsigned long long>(s.Failed() - s.Count(FlowEnd::kMismatch) - s.Count(FlowEnd::kHung)));
  std::printf("%s", s.Text().c_str());
  std::printf("flows per second at %d concurrent: %.1f\n", kFlows, rep.Counter("BM_Soak/flows_per_second"));
  const double p99 = rep.Counter("BM_Soak/p99_connect_ms"), ref = rep.Counter("BM_Reference/p99_connect_ms");
  if (ref > 0)
    std::printf("p99 connect latency at %d/at %d concurrent: %.2f (%.1f ms vs %.1f ms; p50 %.1f vs %.1f ms)\n", kFlows,
                kRefFlows, p99 / ref, p99, ref, rep.Counter("BM_Soak/p50_connect_ms"),
                rep.Counter("BM_Reference/p50_connect_ms"));
  std::printf("netproxy, sampled every %d s:\n", kSampleSeconds);
  for (const SoakSample& x : g_soak.samples)
    std::printf("  %6.0f s %9.0f flows: RSS %8.0f KiB, %3d threads, %5d descriptors\n", x.seconds, x.flows,
                x.at.rss_kib, x.at.threads, x.at.fds);
  const size_t warm = g_soak.samples.size() > kWarmupSamples + 1 ? kWarmupSamples : 0;
  const auto perFlows = g_soak.SlopesPerThousandFlows(warm);
  std::vector<double> t, rss, threads, fds;
  for (size_t i = warm; i < g_soak.samples.size(); ++i) {
    t.push_back(g_soak.samples[i].seconds / 60);
    rss.push_back(g_soak.samples[i].at.rss_kib);
    threads.push_back(g_soak.samples[i].at.threads);
    fds.push_back(g_soak.samples[i].at.fds);
  }
  std::printf("slopes after %zu warm-up samples: per 1,000 flows RSS %+.2f KiB, threads %+.4f, descriptors %+.4f; "
              "per minute RSS %+.1f KiB, threads %+.3f, descriptors %+.3f (a leak: 1 KiB or 1 descriptor per 1,000 "
              "flows)\n",
              warm, perFlows[0], perFlows[1], perFlows[2], Slope(t, rss), Slope(t, threads), Slope(t, fds));
}

// The allocator's figures that the sampler wrote into netproxy's log, and
// their slopes per minute after the warm-up: memory in use against the
// resident size tells memory kept from fragmentation.
void PrintHeap(const std::string& log) {
  std::istringstream in(log);
  std::vector<double> t, used, held;
  std::printf("netproxy's allocator, sampled every %d s:\n", kSampleSeconds);
  for (std::string line; std::getline(in, line);) {
    long seconds = 0;
    unsigned long long inUse = 0, free = 0, mapped = 0;
    if (std::sscanf(line.c_str(), "heap: %ld s in use %llu, free %llu, mapped %llu", &seconds, &inUse, &free,
                    &mapped) != 4)
      continue;
    std::printf("  %6ld s: in use %8.0f KiB, free %8.0f KiB\n", seconds, inUse / 1024.0, free / 1024.0);
    t.push_back(seconds / 60.0);
    used.push_back(inUse / 1024.0);
    held.push_back((inUse + free) / 1024.0);
  }
  // The first samples cover the warm-up round and the start of the soak.
  const size_t warm = t.size() > kWarmupSamples + 2 ? kWarmupSamples + 1 : 0;
  auto tail = [warm](const std::vector<double>& v) { return std::vector<double>(v.begin() + static_cast<long>(warm), v.end()); };
  std::printf("allocator slopes per minute after %zu samples: in use %+.1f KiB, in use and free %+.1f KiB\n", warm,
              Slope(tail(t), tail(used)), Slope(tail(t), tail(held)));
}

}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  std::string why;
  if (!g_lab.Create(&why) || !g_peers.Start(g_lab)) {
    std::fprintf(stderr, "cannot build the peer lab: %s\n", why.c_str());
    return 1;
  }
  g_lab.RunInClient(
      [] {
        CRset rset;
        g_peers.RuleSet(rset);
        InstallProduct(&rset);
        g_netproxy = std::make_unique<NetproxyProcess>();
        // Only netproxy takes the sampler: it is started with this environment.
        ::setenv("LD_PRELOAD", ZLV_HEAP_SAMPLER, 1);
        ::setenv("ZLV_HEAP_SAMPLE_SECONDS", std::to_string(kSampleSeconds).c_str(), 1);
        // The allocator's arenas of netproxy alone, to weigh capping them.
        const char* arenas = std::getenv("ZLV_SOAK_NETPROXY_ARENAS");
        if (arenas != nullptr) ::setenv("MALLOC_ARENA_MAX", arenas, 1);
        const bool started = g_netproxy->Start();
        ::unsetenv("LD_PRELOAD");
        if (arenas != nullptr) ::unsetenv("MALLOC_ARENA_MAX");
        if (!started) return;
        // Every route up once (the SSH session, the proxies' processes).
        RunSoak(g_peers.Load(kFlows), g_netproxy->pid(), 10, 10);
        benchmark::RegisterBenchmark("BM_Soak", BM_Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("BM_Reference", BM_Reference)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
        zlvbench::RateReporter r;
        benchmark::RunSpecifiedBenchmarks(&r);
        PrintSoak(r);
        PrintHeap(g_netproxy->Log());
        if (std::getenv("ZLV_SOAK_PRINT_LOG") != nullptr) {
          std::istringstream log(g_netproxy->Log());
          int shown = 0;
          for (std::string line; std::getline(log, line) && shown < 60;)
            if (line.rfind("heap: ", 0) != 0) {
              std::printf("netproxy: %s\n", line.c_str());
              ++shown;
            }
        }
        std::printf("load average at the end: %s\n", LoadAverage().c_str());
        g_netproxy->Stop(SIGTERM);
      },
      kSeconds + kRefSeconds + 900);
  return ::testing::Test::HasFailure() ? 1 : 0;
}
