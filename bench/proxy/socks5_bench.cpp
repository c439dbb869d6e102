// Bulk transfer through one SOCKS5 hop (dante): 1 GiB pulled from the lab's
// HTTP target with CZlvProxyConnSocket, and the same bytes pulled by curl
// through the same dante in the same run; the ratio of the two rates is
// printed at the end (1.0 = as fast as curl).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "bench/support/socks5_lab.h"

namespace {

constexpr long long kBytes = 1LL << 30;
zlvbench::Socks5Lab g_lab;

void BM_ZelvaneSocks5(benchmark::State& state) { g_lab.DownloadBenchmark(state, kBytes, false); }

void BM_CurlSocks5(benchmark::State& state) {
  const std::string url = "http://" + g_lab.target + ":8080/data/" + std::to_string(kBytes);
  const std::string proxy = g_lab.dante + ":1080";
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl("/usr/bin/curl", "curl", "-s", "-f", "-o", "/dev/null", "--socks5", proxy.c_str(), url.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  if (!g_lab.Start()) return 1;
  g_lab.lab.RunInClient(
      [] {
        for (auto* b : {benchmark::RegisterBenchmark("BM_ZelvaneSocks5", BM_ZelvaneSocks5),
                        benchmark::RegisterBenchmark("BM_CurlSocks5", BM_CurlSocks5)})
          b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        zlvbench::RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double zlvRate = reporter.Rate("BM_ZelvaneSocks5"), curlRate = reporter.Rate("BM_CurlSocks5");
        if (curlRate > 0)
          std::printf("ratio Zelvane/curl through one SOCKS5 hop: %.3f (%.1f MB/s vs %.1f MB/s)\n",
                      zlvRate / curlRate, zlvRate / 1e6, curlRate / 1e6);
      },
      1800);
  return 0;
}
