// Who is at the other end of a local connection: the process, user and
// group that connected a Unix-domain socket, the user that owns a TCP socket
// on this machine, whether that socket is one of this process's own, and the
// group whose members administer the machine.
#pragma once

#include <sys/types.h>

namespace zlv::platform {

// The effective user and group of the process that connected the
// Unix-domain stream socket `fd`, as they were when it connected.
bool UnixPeerIds(int fd, unsigned* uid, unsigned* gid);

// The process, effective user and group that connected the Unix-domain
// stream socket `fd`, as they were when it connected.
struct UnixPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool UnixPeerCredentials(int fd, UnixPeer* out);

// Vouches for `fd`, a TCP socket this process connects to one of its own
// loopback listeners, so that the listener's side can tell the connection
// from any other process's (TcpPeerIsOwnSocket). The socket stays vouched
// for while `fd` holds it.
void VouchOwnSocket(int fd);

// Whether the other end of the accepted loopback TCP connection `fd` is an
// established socket that this process vouched for and still holds. False
// for a socket of any other process, for one of this process's sockets it
// never vouched for, and for a connection whose other end has already been
// closed (a closing or TIME_WAIT entry has no owner). Takes constant time,
// however many descriptors the process has open.
bool TcpPeerIsOwnSocket(int fd);

// The administrators' group: the first of "sudo", "wheel" and "admin" that
// exists. Returns false when the group database cannot be read; otherwise
// true, with `*found` telling whether any of them exists.
bool AdminGroupId(unsigned* gid, bool* found);

}  // namespace zlv::platform
