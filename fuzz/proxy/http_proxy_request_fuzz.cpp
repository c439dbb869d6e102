// Drives the HTTP proxy socket's request rewriting and response handling with
// arbitrary bytes. The input is "<control byte><client bytes>\xff\xfe<proxy
// bytes>": the client bytes are sent in pieces whose sizes come from the
// control byte, the proxy's bytes wait on the other end of a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/proxy_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t mark = input.find("\xff\xfe");
  std::string client = input.substr(0, mark);
  std::string proxy = mark == std::string::npos ? std::string() : input.substr(mark + 2);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 4 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (!proxy.empty() && ::write(fds[1], proxy.data(), proxy.size()) < 0) {
  }
  ::shutdown(fds[1], SHUT_WR);

  PROXY_SERVER hop;
  hop.type = PROXY_SERVER::kHttp;
  hop.host = "127.0.0.1";
  hop.port = 3128;
  hop.username = "user";
  hop.password = "pass";
  CProxyServers chain;
  chain.Add(hop);
  {
    CZlvProxySocket s(&chain);
    s.recv_timeout = 1;
    s.send_timeout = 1;
    s.Replace(fds[0]);
    s.target_host = (control & 1) ? "target.example" : "::1";
    s.target_port = (control & 2) ? 80 : 8080;
    if (control & 4) {
      // As after an answered demand: later requests carry credentials.
      s.auth_required = true;
      s.scheme = (control >> 3) % 3;
      s.challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"o\"";
    }
    const size_t piece = 1 + (control >> 5) * 37;
    char buf[65536];
    try {
      for (size_t off = 0; off < client.size(); off += piece) {
        size_t len = std::min(piece, client.size() - off);
        s.TcpSend(client.data() + off, static_cast<int>(len));
        if (s.state == CZlvProxySocket::kAwaitingResponse) s.TcpReceive(buf, sizeof buf);
      }
      if (s.state == CZlvProxySocket::kAwaitingResponse) s.TcpReceive(buf, sizeof buf);
      while (s.CanTransfer(true, 0)) s.TcpReceive(buf, sizeof buf);
    } catch (int) {
    }
  }
  ::close(fds[1]);
  return 0;
}
