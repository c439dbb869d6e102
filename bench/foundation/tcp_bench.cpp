// Moves 1 GiB over a loopback TCP pair with TcpSend/TcpReceive and 64 KiB
// buffers, and the same with a plain blocking read/write loop, in one run;
// prints the throughput ratio (blocking socket / plain loop).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "foundation/blocking_socket.h"

namespace {

// Each benchmark iteration opens a fresh loopback connection, lets a second thread send while the
// benchmark thread receives until kTotal is reached, then joins the sender. Connection setup falls
// inside the timed loop on both sides, so it weighs equally on the two rates. The main function
// runs both benchmarks and looks their rates up by name to form the ratio.
constexpr long long kTotal = 1LL << 30;
constexpr int kBuf = 64 * 1024;

// The port stays zero, so the kernel picks a free one and getsockname() writes it back into sa for
// connect(). One thread can do both ends because the listen backlog completes the connection
// before accept() is called.
void Pair(int* a, int* b) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  *a = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(*a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  *b = ::accept(l, nullptr, nullptr);
  ::close(l);
}

void BM_BlockingSocket(benchmark::State& state) {
  for (auto _ : state) {
    int a, b;
    Pair(&a, &b);
    CBlockingSocket tx(a, nullptr, nullptr, 30, 30), rx(b, nullptr, nullptr, 30, 30);
    // Sending needs its own thread: 1 GiB far exceeds the socket buffers, so a single thread would
    // block before it ever read.
    std::thread sender([&] {
      std::vector<char> buf(kBuf, 'z');
      for (long long sent = 0; sent < kTotal; sent += kBuf) tx.TcpSend(buf.data(), kBuf);
      tx.Shutdown(false);
    });
    std::vector<char> buf(kBuf);
    long long got = 0;
    while (got < kTotal) got += rx.TcpReceive(buf.data(), kBuf);
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    int a, b;
    Pair(&a, &b);
    std::thread sender([&] {
      std::vector<char> buf(kBuf, 'z');
      // A write may take fewer than kBuf bytes, so progress counts n, and the last write can run
      // past kTotal.
      for (long long sent = 0; sent < kTotal;) {
        ssize_t n = ::write(a, buf.data(), kBuf);
        if (n <= 0) break;
        sent += n;
      }
      ::shutdown(a, SHUT_WR);
    });
    std::vector<char> buf(kBuf);
    long long got = 0;
    while (got < kTotal) {
      ssize_t n = ::read(b, buf.data(), kBuf);
      if (n <= 0) break;
      got += n;
    }
    sender.join();
    ::close(a);
    ::close(b);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// Wall-clock time is used because the sender's work happens on another thread.
BENCHMARK(BM_PlainLoop)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockingSocket)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  zlvbench::RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double ours = rep.Rate("BM_BlockingSocket"), plain = rep.Rate("BM_PlainLoop");
  if (plain > 0)
    std::printf("loopback 1 GiB: blocking socket %.0f MiB/s, plain loop %.0f MiB/s, ratio %.3f (target >= 0.9)\n",
                ours / (1 << 20), plain / (1 << 20), ours / plain);
  return 0;
}
