// SSH tunnels against OpenSSH's own client (ssh -D) to the same sshd with the
// same cipher and MAC, in one run: the throughput of a download through one
// SSH2 hop (AES-GCM, AES-CTR with an encrypt-then-MAC SHA-256 MAC, and
// chacha20-poly1305), the time to the first byte of a new channel on an
// established session against a new SOCKS connection of ssh -D, the CPU time
// of an idle session with ten idle channels against ssh -D with ten idle
// connections; and the time of a whole handshake (identification, key
// exchange, SERVICE_ACCEPT) with curve25519 and an Ed25519 host key against
// ECDH P-256 and an ECDSA host key.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "bench/support/tunnel_endpoint.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/provider_core.h"
#include "proxy/proxy_conn_socket.h"
#include "ssh/ssh_sess.h"
#include "ssh/ssh_transport.h"
#include "tests/support/peers.h"

namespace {

constexpr long long kBytes = 1LL << 30;
constexpr int kHttpPort = 8080;
constexpr int kEchoPort = 7007;
constexpr int kIdleChannels = 10;
constexpr int kIdleSeconds = 10;

// One cipher setting, measured through the tunnel and through ssh -D. StartLab fills sshd with the
// server's address and ssh_pid with the process of the matching ssh -D, so an entry is usable only
// once StartLab has succeeded.
struct Variant {
  const char* label;
  const char* cipher;
  const char* mac;  // null: the cipher authenticates
  std::string sshd;
  int socks_port;
  pid_t ssh_pid = -1;
};

zlvtest::PeerLab g_lab;
std::string g_target;
// Registered benchmarks hold pointers to these elements, so the vector must not grow or shrink
// once main has begun registering.
std::vector<Variant> g_variants = {
    {"gcm", "aes128-gcm@openssh.com", nullptr, "", 1081},
    {"ctr-etm", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", "", 1082},
    {"chacha", "chacha20-poly1305@openssh.com", nullptr, "", 1083},
};

// sshds that offer one key exchange and one host key type each.
struct Handshake {
  const char* label;
  std::string config;
  std::string sshd;
};
std::vector<Handshake> g_handshakes = {
    {"curve25519_ed25519", "KexAlgorithms curve25519-sha256\nHostKeyAlgorithms ssh-ed25519\n", ""},
    {"p256_ecdsa", "KexAlgorithms ecdh-sha2-nistp256\nHostKeyAlgorithms ecdsa-sha2-nistp256\n", ""},
};

// Builds the hop both for the tunnel requests and for the entries main puts in ssh_servers, so the
// two describe a server in the same way.
PROXY_SERVER SshHop(const Variant& v) {
  PROXY_SERVER p;
  p.name = std::string("ssh-") + v.label;
  p.type = PROXY_SERVER::kSsh2;
  p.host = v.sshd;
  p.port = 22;
  p.auth_methods = {PROXY_SERVER::kAuthPassword};
  p.username = zlvtest::PeerLab::kUser;
  p.password = zlvtest::PeerLab::kPassword;
  p.preferred_cipher = v.cipher;
  return p;
}

CProxyServers Chain(const PROXY_SERVER& hop) {
  CProxyServers c;
  c.Add(hop);
  return c;
}

PROXY_SERVER SocksHop(const Variant& v) {
  PROXY_SERVER p;
  p.name = "ssh -D";
  p.type = PROXY_SERVER::kSocks5;
  p.host = g_lab.Client().addr;
  p.port = static_cast<uint32_t>(v.socks_port);
  return p;
}

std::string Request(long long bytes) {
  return "GET /data/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + g_target + "\r\nConnection: close\r\n\r\n";
}

// A connected descriptor to the target through the tunnel server and the
// SSH hop of `v`, or -1.
int TunnelFd(const Variant& v, int port = kHttpPort) {
  SVC_TUNN t;
  t.app_path = "/usr/bin/bench";
  IP_ADDR ip;
  CBsdSockets::InetAddr(g_target.c_str(), &ip);
  t.target.FromIp(&ip);
  t.port = static_cast<uint32_t>(port);
  t.route_name = v.label;
  t.proxies = Chain(SshHop(v));
  return zlvbench::ConnectTunnel(t);
}

// Sends the request, then reads `limit` bytes (or to the end); the count.
long long Exchange(int fd, const std::string& req, long long limit) {
  // MSG_NOSIGNAL turns a write to a closed endpoint into an error return; without it SIGPIPE would
  // end the benchmark process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::vector<char> buf(65536);
  long long got = 0;
  while (got < limit) {
    // Each read asks for a full buffer whatever the limit, so the count can pass it: with limit 1,
    // a reply of 200 bytes arriving at once returns 200. An error ends the loop just as a close
    // does, and callers judge the transfer by the count.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// The same through ssh -D with the chain connector's SOCKS5 client.
long long ExchangeViaSshD(const Variant& v, const std::string& req, long long limit, int port = kHttpPort) {
  CProxyServers chain = Chain(SocksHop(v));
  std::vector<char> buf(65536);
  long long got = 0;
  // The loop ends when the limit is reached or when a call throws. Code 7 counts as the end of the
  // stream and keeps what was read; other codes give -1. A code 7 before any data leaves 0, which
  // both callers reject as too short.
  try {
    CZlvProxyConnSocket s(&chain);
    s.TcpConnect(g_target.c_str(), port);
    s.CBlockingSocket::TcpSend(req.data(), static_cast<int>(req.size()));
    while (got < limit) got += s.TcpReceive(buf.data(), static_cast<int>(buf.size()));
  } catch (int code) {
    if (code != 7) return -1;
  }
  return got;
}

void BM_Download(benchmark::State& state, const Variant* v, bool sshD) {
  const std::string req = Request(kBytes);
  for (auto _ : state) {
    long long got;
    if (sshD) {
      // The limit of 2 GiB lies above the 1 GiB body plus its headers, so reading goes on until
      // the target closes, as the request's "Connection: close" asks.
      got = ExchangeViaSshD(*v, req, kBytes * 2);
    } else {
      int fd = TunnelFd(*v);
      got = fd < 0 ? -1 : Exchange(fd, req, kBytes * 2);
      if (fd >= 0) ::close(fd);
    }
    if (got < kBytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

// One new connection to the echo server until its first byte comes back, per
// iteration; the "bytes" counted are connections, so the rate is connections
// per second.
void BM_FirstByte(benchmark::State& state, const Variant* v, bool sshD) {
  const std::string req = "x";
  for (auto _ : state) {
    long long got;
    if (sshD) {
      got = ExchangeViaSshD(*v, req, 1, kEchoPort);
    } else {
      // The timed span covers the request on the control socket, the connect to the announced
      // endpoint and one byte there and back. The SSH handshake is not meant to be in it, which is
      // why main sets up the sessions beforehand.
      int fd = TunnelFd(*v, kEchoPort);
      got = fd < 0 ? -1 : Exchange(fd, req, 1);
      if (fd >= 0) ::close(fd);
    }
    if (got < 1) state.SkipWithError("no first byte");
  }
  state.SetBytesProcessed(state.iterations());
}

double CpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in parentheses and may itself hold spaces or a closing
  // parenthesis, so parsing starts from the last one. Skipping it and the space after it lands on
  // field 3, where the loop's count begins.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Both fields are in clock ticks: 30 and 20 ticks at 100 per second give 0.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  // RUSAGE_SELF sums all threads of the process, so the figure takes in the tunnel server, which
  // runs here too.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds over kIdleSeconds with kIdleChannels idle connections open.
void IdleCpu(const Variant& v, double* ours, double* theirs) {
  // These connections send nothing, so the measured cost is that of keeping them open. A failed
  // TunnelFd leaves -1 in the list, which the closing loop skips.
  std::vector<int> fds;
  for (int i = 0; i < kIdleChannels; ++i) fds.push_back(TunnelFd(v));
  std::vector<std::unique_ptr<CZlvProxyConnSocket>> peers;
  CProxyServers chain = Chain(SocksHop(v));
  for (int i = 0; i < kIdleChannels; ++i) {
    auto s = std::make_unique<CZlvProxyConnSocket>(&chain);
    try {
      s->TcpConnect(g_target.c_str(), kHttpPort);
    } catch (int) {
    }
    peers.push_back(std::move(s));
  }
  // Lets the work of opening the connections die down before the first samples, so that it is not
  // charged to the idle span.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ownStart = OwnCpuSeconds(), sshStart = CpuSecondsOf(v.ssh_pid);
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  *ours = OwnCpuSeconds() - ownStart;
  *theirs = CpuSecondsOf(v.ssh_pid) - sshStart;
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// One handshake per iteration, up to SERVICE_ACCEPT.
void BM_Handshake(benchmark::State& state, const Handshake* h) {
  PROXY_SERVER p;
  p.type = PROXY_SERVER::kSsh2;
  for (auto _ : state) {
    // A new socket and transport per iteration keep key state from carrying over. The transport is
    // declared after the socket it uses and is therefore destroyed before it.
    CBlockingSocket sock;
    sock.recv_timeout = sock.send_timeout = 30000;
    CSshTransport t(sock, p);
    CSsh2PacketIn pkt;
    try {
      sock.Create(true, true);
      sock.TcpConnect(h->sshd.c_str(), 22);
      t.ExchangeIdentString();
      t.KeyExchange2(pkt, false);
      // This request goes out after the key exchange, so reading the answer shows that the new
      // keys work in both directions.
      CSsh2PacketOut req(ssh2_msg::kServiceRequest);
      req.AddString("ssh-userauth");
      t.WritePacket2(req);
      t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), true);
    } catch (int code) {
      state.SkipWithError(("handshake failed: " + std::to_string(code)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations());
}

bool StartLab() {
  std::string why;
  if (!g_lab.Create(&why)) {
    std::fprintf(stderr, "cannot build the peer lab: %s\n", why.c_str());
    return false;
  }
  const auto& t = g_lab.AddHost("target");
  if (!g_lab.StartHttpTarget(t, kHttpPort) || !g_lab.StartEchoServer(t, kEchoPort)) return false;
  g_target = t.addr;
  for (auto& v : g_variants) {
    const auto& h = g_lab.AddHost(std::string("sshd-") + v.label);
    zlvtest::SshdOptions o{.password = true};
    // The server offers this one cipher, and one MAC where the variant names it, so the tunnel and
    // ssh -D cannot settle on different ciphers.
    o.extra_config = std::string("Ciphers ") + v.cipher + "\n";
    if (v.mac != nullptr) o.extra_config += std::string("MACs ") + v.mac + "\n";
    if (!g_lab.StartSshd(h, 22, o)) return false;
    v.sshd = h.addr;
    std::vector<std::string> opts = {"-c", v.cipher};
    if (v.mac != nullptr) opts.insert(opts.end(), {"-m", v.mac});
    if (!g_lab.StartSshSocks(g_lab.Client(), v.socks_port, h, 22, opts, &v.ssh_pid)) return false;
  }
  for (auto& hs : g_handshakes) {
    const auto& h = g_lab.AddHost(std::string("hs-") + hs.label);
    zlvtest::SshdOptions o;
    o.extra_config = hs.config;
    if (!g_lab.StartSshd(h, 22, o)) return false;
    hs.sshd = h.addr;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zlvbench::Initialize(&argc, argv);
  if (!StartLab()) return 1;
  g_lab.RunInClient(
      [] {
        CProviderCore::LoadOptions();
        CProviderCore core({.tables = false, .status_monitor = false, .load_ruleset = false});
        CProviderCore::SFailure failure;
        if (!core.Init(&failure)) {
          std::fprintf(stderr, "the tunnel server cannot listen: code %d\n", failure.code);
          return;
        }
        core.Start();
        {
          // The servers belong to the rule set, so idle sessions stay.
          std::lock_guard<CRecursiveMutex> g(sockets_lock);
          for (const auto& v : g_variants) ssh_servers.emplace_back(SshHop(v));
        }
        for (const auto& v : g_variants) {  // establish the sessions first
          int fd = TunnelFd(v);
          // One byte of a response is enough to show that the session carries data. Repetitions
          // are interleaved at random, so whichever benchmark came first would otherwise pay for
          // the handshake.
          if (fd < 0 || Exchange(fd, Request(1), 1) < 1) std::fprintf(stderr, "no session for %s\n", v.label);
          if (fd >= 0) ::close(fd);
        }
        for (const auto& v : g_variants) {
          for (bool sshD : {false, true}) {
            std::string suffix = std::string(v.label) + (sshD ? "_ssh_D" : "_tunnel");
            // Wall time is needed because other threads and processes do the relaying, which the
            // calling thread's CPU time would miss. The reporter stores rates from mean aggregates
            // alone, so without repetitions Rate would find nothing.
            benchmark::RegisterBenchmark(("BM_Download_" + suffix).c_str(), BM_Download, &v, sshD)
                ->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
          }
        }
        const Variant& first = g_variants.front();
        for (bool sshD : {false, true})
          benchmark::RegisterBenchmark(sshD ? "BM_FirstByte_ssh_D" : "BM_FirstByte_tunnel", BM_FirstByte, &first, sshD)
              ->Iterations(50)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
        for (const auto& hs : g_handshakes)
          benchmark::RegisterBenchmark((std::string("BM_Handshake_") + hs.label).c_str(), BM_Handshake, &hs)
              ->Iterations(30)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        zlvbench::RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // The names must match the registered ones exactly. Rate returns 0 for a name without a
        // mean, and the comparison is then not printed.
        const double modern = reporter.Rate("BM_Handshake_curve25519_ed25519");
        const double p256 = reporter.Rate("BM_Handshake_p256_ecdsa");
        // The rates are handshakes per second, so the time ratio is the rate ratio turned over:
        // 200 and 250 per second are 5 ms and 4 ms, and 250 / 200 gives 1.25.
        if (modern > 0 && p256 > 0)
          std::printf("handshake: curve25519 + Ed25519 %.2f ms, ECDH P-256 + ECDSA %.2f ms, "
                      "time ratio curve25519/P-256 %.3f\n",
                      1e3 / modern, 1e3 / p256, p256 / modern);
        for (const auto& v : g_variants) {
          double ours = reporter.Rate(std::string("BM_Download_") + v.label + "_tunnel");
          double theirs = reporter.Rate(std::string("BM_Download_") + v.label + "_ssh_D");
          // This is a ratio of throughputs, so above 1 the tunnel is faster: 900 MB/s against 600
          // MB/s prints 1.500.
          if (theirs > 0)
            std::printf("download %s: ratio tunnel/ssh -D %.3f (%.1f MB/s vs %.1f MB/s)\n", v.label, ours / theirs,
                        ours / 1e6, theirs / 1e6);
        }
        double ours = reporter.Rate("BM_FirstByte_tunnel"), theirs = reporter.Rate("BM_FirstByte_ssh_D");
        // Here the ratio is one of times, so below 1 the tunnel is quicker: 2000 connections per
        // second against 1000 are 500 us against 1000 us, which prints 0.500.
        if (ours > 0 && theirs > 0)
          std::printf("first byte of a new connection: ratio tunnel/ssh -D time %.3f (%.0f us vs %.0f us)\n",
                      theirs / ours, 1e6 / ours, 1e6 / theirs);
        double cpuOurs = 0, cpuTheirs = 0;
        // Comes after the benchmarks, whose load would otherwise count in both CPU figures, and
        // before Stop, because the idle channels need a running server.
        IdleCpu(first, &cpuOurs, &cpuTheirs);
        std::printf("idle CPU over %d s with %d channels: %.3f s (this process) vs %.3f s (ssh -D)\n", kIdleSeconds,
                    kIdleChannels, cpuOurs, cpuTheirs);
        core.Stop();
      },
      3600);
  return 0;
}
