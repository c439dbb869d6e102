// A program's connection to a tunnel endpoint of the tunnel server that a
// benchmark runs in its own process (inside the lab's client namespace).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/proto.h"
#include "foundation/blocking_socket.h"

namespace zlvbench {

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
