// Bulk transfer through the tunnel server: a program's connection to a tunnel
// endpoint, relayed by its session through one SOCKS5 hop (dante) to the lab's
// HTTP target, against the same download through the same SOCKS5 hop alone
// (the chain connector used directly, no tunnel server) in the same run. The
// ratio of the two rates is printed at the end (1.0 = no cost for the tunnel).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/proto.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/provider_core.h"
#include "proxy/proxy_conn_socket.h"
#include "bench/support/rate_reporter.h"
#include "bench/support/socks5_lab.h"
#include "bench/support/tunnel_endpoint.h"

namespace {

constexpr long long kBytes = 512LL << 20;
zlvbench::Socks5Lab g_lab;

SVC_TUNN Tunnel() {
  SVC_TUNN t;
  t.app_path = "/usr/bin/bench";
  IP_ADDR ip;
  CBsdSockets::InetAddr(g_lab.target.c_str(), &ip);
  t.target.FromIp(&ip);
  t.port = 8080;
  t.route_name = "dante";
  t.proxies = g_lab.Chain();
  return t;
}

void BM_TunnelServerSocks5(benchmark::State& state) {
  std::vector<char> buf(65536);
  const std::string req = g_lab.Request(kBytes, true);
  for (auto _ : state) {
    int fd = zlvbench::ConnectTunnel(Tunnel());
    if (fd < 0) {
      state.SkipWithError("no tunnel");
      break;
    }
    long long got = 0;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += n;
      }
    }
    ::close(fd);
    if (got < kBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Socks5HopAlone(benchmark::State& state) { g_lab.DownloadBenchmark(state, kBytes, true); }

}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  if (!g_lab.Start()) return 1;
  g_lab.lab.RunInClient(
      [] {
        CProviderCore::LoadOptions();
        CProviderCore core({.tables = false, .status_monitor = false, .load_ruleset = false});
        CProviderCore::SFailure failure;
        if (!core.Init(&failure)) {
          std::fprintf(stderr, "the tunnel server cannot listen: code %d\n", failure.code);
          return;
        }
        core.Start();
        for (auto* b : {benchmark::RegisterBenchmark("BM_TunnelServerSocks5", BM_TunnelServerSocks5),
                        benchmark::RegisterBenchmark("BM_Socks5HopAlone", BM_Socks5HopAlone)})
          b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        zlvbench::RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double tunnelRate = reporter.Rate("BM_TunnelServerSocks5"), hopRate = reporter.Rate("BM_Socks5HopAlone");
        if (hopRate > 0)
          std::printf("ratio tunnel server/SOCKS5 hop alone: %.3f (%.1f MB/s vs %.1f MB/s)\n",
                      tunnelRate / hopRate, tunnelRate / 1e6, hopRate / 1e6);
        core.Stop();
      },
      1800);
  return 0;
}
