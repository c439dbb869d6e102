#include "platform/service_ready.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zlv::platform {

// The manager names its datagram socket in NOTIFY_SOCKET: a path, or an
// abstract name written with a leading '@'.
void ServiceReady() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  size_t n = std::strlen(name);
  if (n < 2 || n >= sizeof un.sun_path) return;
  std::memcpy(un.sun_path, name, n);
  if (un.sun_path[0] == '@') un.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static const char kReady[] = "READY=1";
  ssize_t sent = ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&un),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
  (void)sent;
  ::close(fd);
}

}  // namespace zlv::platform
