/*
 * Wraps one descriptor in blocking calls with time-outs in seconds that another thread can cancel.
 * Failures leave as a thrown int: the reason in the low 16 bits, errno above it where there is
 * one, and 0 for a cancellation; the error classes at the end turn that number into text. Cancel
 * sets the flag, takes the descriptor out of sock and shuts it down, so a blocked transfer wakes,
 * sees the flag and throws 0. Ownership of the descriptor changes under sockets_lock, while
 * transfers work on a copy of its number. The cancel collections pass one Cancel on to the sockets
 * registered in them.
 */
#include "foundation/blocking_socket.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/socket_reasons.h"
#include "platform/flow_source.h"

namespace {

using namespace sock_reason;

// Packs errno above the reason: errno 111 with reason 3 gives 111 * 65536 + 3 = 7274499, which
// FindError splits again.
[[noreturn]] void ThrowErrno(int reason) { throw (errno << 16) + reason; }

int64_t NowMs() {
  timespec ts;
  // The monotonic clock keeps deadlines right when the wall clock is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CBlockingSocket::CBlockingSocket(int sock, long long* sent, long long* received, int recvTimeout, int sendTimeout,
                                 ResolverFn res)
    : sent_counter(sent),
      received_counter(received),
      sock(sock),
      recv_timeout(recvTimeout),
      send_timeout(sendTimeout),
      resolver(res != nullptr ? res : &CBsdSockets::GetHostByName) {}

CBlockingSocket::~CBlockingSocket() { Close(); }

void CBlockingSocket::CloseCancelled() {
  int fd;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    fd = cancelled_fd;
    // Taking the number out under the lock leaves it to one caller only, so it is closed once.
    cancelled_fd = -1;
  }
  if (fd >= 0) ::close(fd);
}

int CBlockingSocket::Descriptor() const {
  // One read into a local: Cancel may set sock to -1 between the test and the return.
  int fd = sock;
  if (fd >= 0) return fd;
  // Cancel sets the flag before it takes the descriptor away, so a socket
  // found without one after a cancellation reports the cancellation.
  throw cancelled ? 0 : static_cast<int>(kSelect);
}

// Takes ownership of fd, closing it if the socket is already cancelled. Cancel needs the same
// lock, so it cannot slip in between the test of the flag and the exchange.
void CBlockingSocket::InstallNew(int fd) {
  int old;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (cancelled) {
      ::close(fd);
      CloseCancelled();
      throw 0;
    }
    old = sock.exchange(fd);
    // INT32_MIN stands for "not applied yet": a new descriptor has none of the old one's kernel
    // time-outs, so ApplyTimeout must set them again.
    applied_recv_timeout = applied_send_timeout = INT32_MIN;
  }
  if (old >= 0) ::close(old);
}

void CBlockingSocket::Create(bool ipv4, bool tcp) {
  int fd = ::socket(ipv4 ? AF_INET : AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(kCreate);
  // The service's own traffic carries its mark, so that it is never taken
  // over again (a no-op in the other programs).
  zlv::platform::MarkOwnSocket(fd);
  // Writes to a vanished peer must fail instead of raising SIGPIPE: every send
  // of this class passes MSG_NOSIGNAL, which is the Linux form of that option.
  InstallNew(fd);
  // Comes after InstallNew because the option setters work on sock, not on a descriptor passed to
  // them.
  Configure(ipv4, tcp);
}

void CBlockingSocket::CreateLocal(bool tcp) {
  int fd = ::socket(AF_UNIX, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(kCreate);
  InstallNew(fd);
}

// Closes both the live descriptor and one parked by Cancel. The cancelled flag stays set, so a
// later Create on this object still throws 0.
void CBlockingSocket::Close() {
  pushback_.clear();
  int fd, dead;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    fd = sock.exchange(-1);
    dead = cancelled_fd;
    cancelled_fd = -1;
  }
  if (fd >= 0) ::close(fd);
  if (dead >= 0) ::close(dead);
}

void CBlockingSocket::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (cancelled) return;
  cancelled = true;
  int fd = sock.exchange(-1);
  if (fd < 0) return;
  // Shutting the socket down wakes a thread blocked on it (listening and
  // datagram sockets included) and fails every later operation; closing it is
  // left to the owner, because another thread may already hold its number.
  ::shutdown(fd, SHUT_RDWR);
  // Parked here until the owner calls Close or CloseCancelled; until then the kernel cannot give
  // the number to another file.
  cancelled_fd = fd;
}

// Swaps in a descriptor that is already open. Unlike InstallNew it does not close fd when the
// socket is cancelled: it throws 0 and fd stays with the caller.
void CBlockingSocket::Replace(int fd) {
  int old;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (cancelled) {
      CloseCancelled();
      throw 0;
    }
    old = sock.exchange(fd);
    applied_recv_timeout = applied_send_timeout = INT32_MIN;
  }
  if (old >= 0) ::close(old);
}

// Hands the descriptor to the caller together with the bytes put back by Unread, which would
// otherwise be lost to the next reader. Returns -1 when there is no descriptor, also after Cancel
// has taken it.
int CBlockingSocket::Detach(std::string* pushback) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  pushback->swap(pushback_);
  pushback_.clear();
  applied_recv_timeout = applied_send_timeout = INT32_MIN;
  return sock.exchange(-1);
}

void CBlockingSocket::ApplyTimeout(int fd, bool read) {
  int want = read ? recv_timeout : send_timeout;
  int& applied = read ? applied_recv_timeout : applied_send_timeout;
  // Saves a system call per transfer while the time-out stays the same.
  if (applied == want) return;
  // 0 in the kernel means "no limit": a negative time-out maps to it, and a
  // time-out of 0 seconds is left to the readiness wait (1 microsecond here).
  timeval tv{};
  if (want > 0) tv.tv_sec = want;
  if (want == 0) tv.tv_usec = 1;
  ::setsockopt(fd, SOL_SOCKET, read ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
  applied = want;
}

void CBlockingSocket::WaitAfterAgain(bool read, int64_t startMs) {
  int t = read ? recv_timeout : send_timeout;
  if (t < 0) {
    Wait(read, -1);  // a descriptor in non-blocking mode: wait without limit
    return;
  }
  // startMs is the start of the whole transfer, so repeated waits share one limit: with a time-out
  // of 30 and 12 seconds gone, 18000 ms are left.
  int64_t left = static_cast<int64_t>(t) * 1000 - (NowMs() - startMs);
  if (left <= 0 || Wait(read, static_cast<int>(left)) == 0) throw kTimeout;
}

// Returns 1 when ready and 0 when the time is up; a negative ms waits without limit. Ready
// includes error and hang-up, which the next send or receive then reports.
int CBlockingSocket::Wait(bool read, int ms) {
  int fd = Descriptor();
  pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  // A fixed deadline, so that signals interrupting poll do not restart the wait.
  int64_t deadline = ms >= 0 ? NowMs() + ms : 0;
  for (;;) {
    int left = -1;
    if (ms >= 0) {
      int64_t d = deadline - NowMs();
      left = d > 0 ? static_cast<int>(d) : 0;
    }
    int rc = ::poll(&p, 1, left);
    if (rc > 0) {
      if (p.revents & POLLNVAL) throw kSelect;
      // The shutdown in Cancel also makes the socket ready; only the flag tells the two apart.
      if (cancelled) throw 0;
      return 1;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) ThrowErrno(kSelect);
  }
}

int CBlockingSocket::Select(bool read) {
  // Bytes put back are unknown to the kernel, so poll could block although there is data to read.
  if (read && HasPushback()) return 1;
  int t = read ? recv_timeout : send_timeout;
  // Anything above 2147483 seconds would overflow an int of milliseconds and is cut to INT32_MAX,
  // about 24.8 days. A time-out of 0 polls once without waiting.
  int ms = t < 0 ? -1 : (t > INT32_MAX / 1000 ? INT32_MAX : t * 1000);
  if (Wait(read, ms) == 0) throw kTimeout;
  return 1;
}

bool CBlockingSocket::CanTransfer(bool read, unsigned ms) {
  if (read && HasPushback()) return true;
  return Wait(read, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms)) != 0;
}

void CBlockingSocket::WaitForPeerClose(unsigned ms) {
  // Whatever the peer still sends is taken and dropped: only its end of
  // stream, a failure or the time limit ends the wait. (Returning on mere
  // readability would close the socket over unread bytes, which resets the
  // connection instead of finishing it.)
  pushback_.clear();
  const int64_t deadline = NowMs() + ms;
  char drop[4096];
  while (!cancelled) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    try {
      if (Wait(true, static_cast<int>(std::min<int64_t>(left, INT32_MAX))) == 0) break;
    } catch (int) {
      // A failed wait just ends the loop; if a cancellation caused it, the test after the loop
      // throws 0.
      break;
    }
    const int fd = sock;
    if (fd < 0) break;
    // Without MSG_DONTWAIT a false readiness report could block here past the deadline.
    const ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  if (cancelled) throw 0;
}

bool CBlockingSocket::Resolve(const char* host, IP_ADDR* ip, bool sameFamily) {
  if (CBsdSockets::InetAddr(host, ip)) return true;
  if (sameFamily) {
    // With sameFamily, ip is also an input: its is_v4 names the family wanted, so the caller must
    // set it before the call.
    if (resolver(host, ip->is_v4 != 0, ip)) return true;
    throw 1;
  }
  // IPv4 is tried first, so a host with addresses of both families gets its IPv4 one.
  if (resolver(host, true, ip)) return true;
  if (resolver(host, false, ip)) return true;
  throw 1;
}

void CBlockingSocket::Connect(const TCP_ADDR* addr) {
  CReallocBuffer sa;
  CBsdSockets::Sockaddr(addr, &sa);
  int fd = Descriptor();
  if (::connect(fd, reinterpret_cast<sockaddr*>(sa.data), sa.len) == 0) return;
  if (cancelled) throw 0;
  if (errno != EINTR) ThrowErrno(kConnect);
  // An interrupted connect goes on in the background: wait for its outcome.
  Select(false);
  // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t l = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) ThrowErrno(kConnect);
  if (err != 0) throw (err << 16) + kConnect;
}

void CBlockingSocket::Connect(const char* path) {
  CReallocBuffer sa;
  // No system call has failed here, so errno is not set and the code is built by hand.
  if (!CLocalSockets::Sockaddr(path, &sa)) throw (ENAMETOOLONG << 16) + kConnect;
  int fd = Descriptor();
  if (::connect(fd, reinterpret_cast<sockaddr*>(sa.data), sa.len) == 0) return;
  if (cancelled) throw 0;
  ThrowErrno(kConnect);
}

void CBlockingSocket::TcpConnect(const char* host, int port) {
  TCP_ADDR a;
  // Resolving comes before Create because the address found decides the family of the socket.
  Resolve(host, &a.ip, false);
  a.port = static_cast<uint16_t>(port);
  Create(a.ip.is_v4 != 0, true);
  Connect(&a);
}

void CBlockingSocket::Bind(const TCP_ADDR* addr) {
  CReallocBuffer sa;
  CBsdSockets::Sockaddr(addr, &sa);
  if (::bind(sock, reinterpret_cast<sockaddr*>(sa.data), sa.len) != 0) ThrowErrno(kBind);
}

// A socket file left by an earlier run would make bind fail with "address in use", so whatever
// stands at the path is unlinked first.
void CBlockingSocket::Bind(const char* path, unsigned short mode) {
  CReallocBuffer sa;
  if (!CLocalSockets::Sockaddr(path, &sa)) throw (ENAMETOOLONG << 16) + kBind;
  ::unlink(path);
  if (::bind(sock, reinterpret_cast<sockaddr*>(sa.data), sa.len) != 0) ThrowErrno(kBind);
  // bind creates the file with a mode cut by the process umask, so the wanted mode is set
  // afterwards.
  if (::chmod(path, static_cast<mode_t>(mode) | S_IFSOCK) != 0) ThrowErrno(kBind);
}

void CBlockingSocket::Listen(int backlog) {
  if (::listen(sock, backlog) != 0) ThrowErrno(kListen);
}

int CBlockingSocket::Accept(TCP_ADDR* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The caller owns the returned descriptor. SOCK_CLOEXEC is given again because an accepted
  // socket does not inherit it.
  int fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) ThrowErrno(kAccept);
  // A local peer has no IP address, so for AF_UNIX *peer is left as it was.
  if (peer != nullptr && ss.ss_family != AF_UNIX &&
      !CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(&ss), len, peer)) {
    ::close(fd);
    throw kAccept;
  }
  return fd;
}

int CBlockingSocket::TcpSend(const void* data, int len) {
  const char* p = static_cast<const char*>(data);
  int done = 0;
  int64_t start = NowMs();
  // One blocking send normally moves the whole block; the kernel enforces the
  // time-out, and a cancellation's shutdown wakes it. A block is always sent
  // whole or the call fails.
  while (done < len) {
    int fd = Descriptor();
    ApplyTimeout(fd, false);
    ssize_t n = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send moves the start on: if 600 of 1000 bytes go out, the next round sends 400
      // from offset 600.
      done += static_cast<int>(n);
      continue;
    }
    // Tested before errno, since the shutdown in Cancel makes send fail like a broken connection.
    if (cancelled) throw 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitAfterAgain(false, start);
      continue;
    }
    if (n < 0) ThrowErrno(kSend);
    throw kSend;
  }
  // With no bytes the loop never runs, so an empty send waits until the socket is writable.
  if (len == 0) Select(false);
  // Reached only when the whole block is out; a block that fails half-way adds nothing.
  if (sent_counter) *sent_counter += len;
  return len;
}

int CBlockingSocket::TcpReceive(void* buf, int size) {
  // Bytes put back come first and are not mixed with new ones: with 10 waiting and size 4, this
  // returns 4 and keeps 6. They do not touch received_counter, which counts what recv delivers.
  if (size > 0 && !pushback_.empty()) {
    size_t n = std::min(static_cast<size_t>(size), pushback_.size());
    std::memcpy(buf, pushback_.data(), n);
    pushback_.erase(0, n);
    return static_cast<int>(n);
  }
  // A recv of 0 bytes would return 0 and look like the end of the stream, so this only waits for
  // readability.
  if (size == 0) {
    Select(true);
    return 0;
  }
  int64_t start = NowMs();
  for (;;) {
    int fd = Descriptor();
    ApplyTimeout(fd, true);
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      if (received_counter) *received_counter += n;
      return static_cast<int>(n);
    }
    // Must precede the test for 0: after the shutdown in Cancel, recv returns 0 just as when the
    // peer closes.
    if (cancelled) throw 0;
    if (n == 0) throw kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitAfterAgain(true, start);
      continue;
    }
    ThrowErrno(kReceive);
  }
}

void CBlockingSocket::Read(void* buf, int len) { ReadFully(*this, buf, len); }

// Inserts at the front, so the latest call is read first: Unread of "CD" and then "AB" reads as
// "ABCD".
void CBlockingSocket::Unread(const void* data, size_t n) { pushback_.insert(0, static_cast<const char*>(data), n); }

int CBlockingSocket::UdpSend(const void* data, int len, const TCP_ADDR* to) {
  Select(false);
  CReallocBuffer sa;
  if (to != nullptr) CBsdSockets::Sockaddr(to, &sa);
  int fd = Descriptor();
  ssize_t n;
  do {
    n = ::sendto(fd, data, len, MSG_NOSIGNAL, to ? reinterpret_cast<sockaddr*>(sa.data) : nullptr,
                 to ? static_cast<socklen_t>(sa.len) : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) ThrowErrno(kSend);
  // A datagram goes out whole or not at all, so a short count is a failure and is not resumed.
  if (n != len) throw kSend;
  if (sent_counter) *sent_counter += len;
  return len;
}

int CBlockingSocket::UdpReceive(void* buf, int size, TCP_ADDR* from) {
  for (;;) {
    Select(true);
    int fd = Descriptor();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Linux may report a datagram ready and then drop it for a bad checksum. MSG_DONTWAIT turns
    // that into EAGAIN, and the loop waits again with a full time-out.
    ssize_t n = ::recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (cancelled) throw 0;
      ThrowErrno(kReceive);
    }
    if (from != nullptr && !CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(&ss), len, from)) throw kReceive;
    if (received_counter) *received_counter += n;
    // May be 0, as an empty datagram is valid and does not mean the peer has closed.
    return static_cast<int>(n);
  }
}

void CBlockingSocket::GetSockName(TCP_ADDR* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) ThrowErrno(kSockName);
  if (!CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(&ss), len, out)) throw kSockName;
}

void CBlockingSocket::GetPeerName(TCP_ADDR* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) ThrowErrno(kPeerName);
  if (!CBsdSockets::TcpAddr(reinterpret_cast<sockaddr*>(&ss), len, out)) throw kPeerName;
}

void CBlockingSocket::Shutdown(bool read) {
  if (::shutdown(sock, read ? SHUT_RD : SHUT_WR) != 0) ThrowErrno(kShutdown);
}

void CBlockingSocket::EnableLinger(int seconds) {
  // With 0 seconds, close drops unsent data and resets a TCP connection; otherwise it waits up to
  // that long for the data to go out.
  linger l{1, seconds};
  if (::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) ThrowErrno(kLinger);
}

void CBlockingSocket::EnableBroadcast() {
  int on = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ThrowErrno(kBroadcast);
}

void CBlockingSocket::DisableNagle() {
  int on = 1;
  if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) ThrowErrno(kNagle);
}

void CBlockingSocket::SetIpTosLowDelay() {
  int tos = IPTOS_LOWDELAY;
  if (::setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) ThrowErrno(kTos);
}

void CBlockingSocket::SetSndlowat(int bytes) {
  if (::setsockopt(sock, SOL_SOCKET, SO_SNDLOWAT, &bytes, sizeof bytes) != 0) ThrowErrno(kSndlowat);
}

// Keeps a bare pointer, so c must be popped before it is destroyed. Push and Cancel share the
// lock: either Cancel finds c in the list, or Push sees the flag, cancels c itself and throws 0
// with c still listed.
void CSocketCancelDeque::Push(CSocketCancel* c) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  items_.push_back(c);
  if (cancelled) {
    c->Cancel();
    throw 0;
  }
}

void CSocketCancelDeque::Pop() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (!items_.empty()) items_.pop_back();
}

void CSocketCancelDeque::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (cancelled) return;
  cancelled = true;
  // The lock is held throughout, so no entry can be removed by another thread while it is being
  // cancelled. An entry's Cancel must not change the list.
  for (CSocketCancel* c : items_) c->Cancel();
}

void CSocketCancelSet::Insert(CSocketCancel* c) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  items_.insert(c);
  if (cancelled) {
    c->Cancel();
    throw 0;
  }
}

void CSocketCancelSet::Erase(CSocketCancel* c) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // Entries may leave in any order, and an unknown pointer is ignored. Once this returns, Cancel
  // no longer reaches c.
  items_.erase(c);
}

void CSocketCancelSet::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (cancelled) return;
  cancelled = true;
  for (CSocketCancel* c : items_) c->Cancel();
}

bool CLocalSockets::Sockaddr(const char* path, CReallocBuffer* out) {
  size_t n = std::strlen(path);
  if (n > static_cast<size_t>(kMaxPath)) return false;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path, n);
  std::memcpy(out->GetBuffer(sizeof un), &un, sizeof un);
  return true;
}

bool CLocalSockets::Path(const sockaddr* sa, unsigned len, std::string* path) {
  // A length of 2 covers only the family field: the socket has no name.
  if (sa == nullptr || sa->sa_family != AF_UNIX || len <= 2) return false;
  const char* p = reinterpret_cast<const sockaddr_un*>(sa)->sun_path;
  size_t max = len - offsetof(sockaddr_un, sun_path);
  // The kernel need not end the path with a null, so the length bounds the scan. An abstract name
  // begins with a null and gives an empty string.
  path->assign(p, strnlen(p, max));
  return true;
}

// Runs in step with the messages below: entry i of one belongs to entry i of the other. The
// closing 0 can end the list because 0 means cancellation and has no text.
const short blockingSocketErrorCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0};
const char* const blockingSocketErrorMessages[] = {
    "Cannot find server or DNS Error.",
    "Create socket error.",
    "Connect error.",
    "Select error timeout.",
    "Select error.",
    "Send error.",
    "Connection unexpectedly closed.",
    "Receive error.",
    "Bind error.",
    "Listen error.",
    "Accept error.",
    "Get socket name error.",
    "Get peer name error.",
    "Enable broadcast error.",
    "Enable linger error.",
    "Socket shutdown error.",
    "Disable Nagle's algorithm error.",
    "Set IP_TOS error.",
    "Set SO_SNDLOWAT error.",
    nullptr,
};

const short sessionErrorCodes[] = {1000, 1001, 1002, 0};
const char* const sessionErrorMessages[] = {
    "Access check couldn't be completed due to an error (1000).",
    "Access check couldn't be completed due to an error (1001).",
    "Access denied. You must be an Admin user in order to modify configuration settings and perform other "
    "privileged operations.",
    nullptr,
};

const char* LookupErrorMessage(const short* codes, const char* const* messages, int code) {
  for (int i = 0; codes[i] != 0; ++i)
    if (codes[i] == code) return messages[i];
  return nullptr;
}

bool CBlockingSocketError::FindError(SErrorDesc* desc) {
  // A code with an errno prefers the system's text: 7274499 >> 16 is 111, "Connection refused". If
  // the system has no text, the low half, 3, still finds "Connect error."
  if (code > 0xFFFF) {
    int err = code >> 16;
    // strerrordesc_np is null for numbers the system has no text for.
    if (const char* text = strerrordesc_np(err)) {
      desc->category = "BSD Sockets error";
      desc->message = text;
      return true;
    }
  }
  const char* m = LookupErrorMessage(blockingSocketErrorCodes, blockingSocketErrorMessages,
                                     static_cast<short>(code & 0xFFFF));
  if (m == nullptr) return false;
  desc->category = "Socket error";
  desc->message = m;
  return true;
}

bool CSessionError::FindError(SErrorDesc* desc) {
  // The session codes start at 1000, clear of the socket reasons 1 to 19, so trying them first
  // hides none of those.
  const char* m = LookupErrorMessage(sessionErrorCodes, sessionErrorMessages, static_cast<short>(code & 0xFFFF));
  if (m != nullptr) {
    desc->category = "Session error";
    desc->message = m;
    return true;
  }
  return CBlockingSocketError::FindError(desc);
}

std::string CBlockingSocketError::ErrorMessage(std::string* category) {
  SErrorDesc d;
  // Code 0, a cancellation, also ends up here, because neither table has an entry for it.
  if (!FindError(&d)) {
    if (category) *category = "Unknown";
    return "n/a";
  }
  if (category) *category = d.category;
  return d.message;
}
