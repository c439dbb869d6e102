// The tunnel server of the benchmarks, run in the benchmark's own process on
// its real socket path (inside the lab's client namespace), and a program's
// connection to a tunnel endpoint it announces.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "control/log.h"
#include "control/proto.h"
#include "control/server.h"
#include "foundation/prefs.h"
#include "foundation/provid_sockets.h"
#include "ssh/ssh_sess.h"

namespace zlvbench {

// Starts the tunnel server with the stored options; false when it cannot listen.
inline bool StartTunnelServer() {
  CZlvPrefMnpl::Init();
  CLog::Init();
  CSession::Init();
  CBaseProvidProxyConnSocket::Init();
  CSshSess::Init();
  server_unix = new CServer();
  try {
    server_unix->Create();
  } catch (int code) {
    std::fprintf(stderr, "the tunnel server cannot listen: code %d\n", code);
    return false;
  }
  server_unix->Start();
  return true;
}

// Cancels and awaits the server, its sessions and the SSH sessions.
inline void StopTunnelServer() {
  server_unix->Cancel();
  server_unix->Join();
  sess_cont.CancelAndWait();
  ssh_sess_cont.CancelAndWait();
}

// Sends a plain tunnel request and connects to the announced endpoint; the
// connected descriptor, or -1.
inline int ConnectTunnel(const SVC_TUNN& t) {
  CReallocBuffer msg, body;
  CZlvProtoMnpl::SetSvcTunn(&t, false, &msg);
  TCP_ADDR ep;
  try {
    CBlockingSocket c(-1, nullptr, nullptr, 30, 30);
    c.CreateLocal(true);
    c.Connect(kControlSocketPath);
    c.TcpSend(msg.data, msg.len);
    unsigned char head[kProtoHeadSize];
    c.Read(head, kProtoHeadSize);
    int size = 0;
    if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) return -1;
    c.Read(body.GetBuffer(size), size);
    SVC_ADDR a;
    CZlvProtoMnpl::GetSvcAddr({body.data, static_cast<size_t>(body.len)}, &a);
    ep = a.addr;
  } catch (int) {
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.ip.v4());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zlvbench
