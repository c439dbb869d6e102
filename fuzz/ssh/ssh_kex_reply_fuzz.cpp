// Plays arbitrary bytes as the server's side of a connection to the client
// transport: identification, KEXINIT and negotiation, the key exchange
// replies of every method (ECDH, fixed groups, group exchange), the host key
// and signature blobs they carry, and NEWKEYS. The client's own packets go
// into the socket buffer unread.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/blocking_socket.h"
#include "foundation/common.h"
#include "ruleset/rset.h"
#include "ssh/ssh_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // fits the socket buffer in one write
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);
  CProductInfo::Init("Zelvane", "1.0.2");
  PROXY_SERVER server;
  server.type = PROXY_SERVER::kSsh2;
  server.enable_compression = true;
  CBlockingSocket sock(fds[0], nullptr, nullptr, 2000, 2000);
  CSshTransport t(sock, server);
  try {
    t.ExchangeIdentString();
    CSsh2PacketIn pkt;
    t.KeyExchange2(pkt, false);
    t.ReadPacket2(pkt, CSsh2PacketPolicy(CSsh2PacketPolicy::kService), true);
  } catch (int) {
  }
  ::close(fds[1]);
  return 0;
}
