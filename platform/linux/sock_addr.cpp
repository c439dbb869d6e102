// Socket addresses, own-socket marking and resets: the small socket helpers
// of the flow source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/flow_source.h"

namespace zlv::platform {

namespace {
// Atomic, so one thread may turn it on while others call MarkOwnSocket.
std::atomic<bool> marking{false};
}

std::string SockAddr::Host() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  else if (Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  return text;
}

int SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string SockAddr::Key() const {
  return (Family() == AF_INET6 ? "[" + Host() + "]" : Host()) + ":" + std::to_string(Port());
}

// Takes numeric addresses only, IPv4 tried first; no name is looked up. The port must fit 16 bits,
// as the cast drops the rest.
bool SockAddr::FromText(const std::string& host, int port, SockAddr* out) {
  *out = SockAddr();
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out->ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out->ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    out->len = sizeof *s4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    out->len = sizeof *s6;
    return true;
  }
  return false;
}

// Compares raw bytes, so the IPv6 scope and flow label count too: two addresses with the same Key
// can still differ.
bool SockAddr::operator==(const SockAddr& o) const {
  return len == o.len && std::memcmp(&ss, &o.ss, len) == 0;
}

void EnableOwnSocketMark() { marking = true; }

bool MarkOwnSocket(int fd) {
  // Until marking is enabled this reports success and leaves the socket as it is.
  if (!marking) return true;
  uint32_t mark = kOwnSocketMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

void ResetAndClose(int fd) {
  // Linger with zero seconds makes closing a TCP connection discard unsent data and send a reset
  // instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace zlv::platform
