// Who is at the other end of a local connection: the user and group of the
// process that connected a Unix-domain socket, the user that owns a TCP
// socket on this machine, and the group whose members administer it.
#pragma once

namespace zlv::platform {

// The effective user and group of the process that connected the
// Unix-domain stream socket `fd`, as they were when it connected.
bool UnixPeerIds(int fd, unsigned* uid, unsigned* gid);

// The user that owns the TCP socket of this machine (and network namespace)
// at the other end of the accepted TCP connection `fd`. False when no such
// socket exists or the lookup fails.
bool TcpPeerOwner(int fd, unsigned* uid);

// The administrators' group: the first of "sudo", "wheel" and "admin" that
// exists. Returns false when the group database cannot be read; otherwise
// true, with `*found` telling whether any of them exists.
bool AdminGroupId(unsigned* gid, bool* found);

}  // namespace zlv::platform
