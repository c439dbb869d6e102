// The lab of the SOCKS5 throughput benchmarks: an HTTP target and a dante
// SOCKS5 server (port 1080) in their own namespaces, and a download of N bytes
// from the target through dante with the chain connector. A benchmark may start
// more servers on the target host.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "proxy/proxy_conn_socket.h"
#include "tests/support/peers.h"

namespace zlvbench {

struct Socks5Lab {
  zlvtest::PeerLab lab;
  std::string target;  // address of the HTTP target (port 8080)
  std::string dante;   // address of the SOCKS5 server (port 1080)

  using Extra = std::function<bool(zlvtest::PeerLab&, const zlvtest::PeerHost&)>;

  bool Start(const Extra& onTarget = {}) {
    std::string why;
    if (!lab.Create(&why)) {
      std::fprintf(stderr, "cannot build the peer lab: %s\n", why.c_str());
      return false;
    }
    const auto& t = lab.AddHost("target");
    const auto& d = lab.AddHost("dante");
    if (!lab.StartHttpTarget(t, 8080) || !lab.StartDante(d, 1080, {})) return false;
    if (onTarget && !onTarget(lab, t)) return false;
    target = t.addr;
    dante = d.addr;
    return true;
  }

  // The request for `bytes` bytes from the target; `hostPort` adds the port to Host.
  std::string Request(long long bytes, bool hostPort) const {
    return "GET /data/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + target + (hostPort ? ":8080" : "") +
           "\r\nConnection: close\r\n\r\n";
  }

  CProxyServers Chain() const {
    CProxyServers chain;
    PROXY_SERVER hop;
    hop.type = PROXY_SERVER::kSocks5;
    hop.host = dante;
    hop.port = 1080;
    chain.Add(hop);
    return chain;
  }

  // Downloads through dante with CZlvProxyConnSocket until the target closes;
  // returns the bytes received, or -1 (with `err`) when the transfer failed.
  long long DownloadThroughSocks5(const std::string& request, std::string* err) const {
    CProxyServers chain = Chain();
    std::vector<char> buf(65536);
    long long got = 0;
    try {
      CZlvProxyConnSocket s(&chain);
      s.TcpConnect(target.c_str(), 8080);
      s.CBlockingSocket::TcpSend(request.data(), static_cast<int>(request.size()));
      for (;;) got += s.TcpReceive(buf.data(), static_cast<int>(buf.size()));
    } catch (int code) {
      if (code != 7) {
        *err = "transfer failed with code " + std::to_string(code);
        return -1;
      }
    }
    return got;
  }

  // The benchmark body: each iteration downloads `bytes` bytes through dante.
  void DownloadBenchmark(benchmark::State& state, long long bytes, bool hostPort) const {
    const std::string req = Request(bytes, hostPort);
    for (auto _ : state) {
      std::string err;
      long long got = DownloadThroughSocks5(req, &err);
      if (got < 0) state.SkipWithError(err.c_str());
      else if (got < bytes) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * bytes);
  }
};

}  // namespace zlvbench
