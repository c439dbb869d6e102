// The Linux flow source: the "zelvane" nftables table sends new TCP
// connections to a loopback listener (the destination comes back through
// SO_ORIGINAL_DST) and UDP datagrams round through loopback to a
// transparent socket (the destination comes with the datagram). Answers to
// a program are sent from a transparent socket bound to the endpoint the
// program asked, so they arrive from there. Where the kernel can decide at
// connect(), only the flows it marks for the service take that way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/flow_source.h"
#include "platform/linux/kernel_decider.h"
#include "platform/linux/nft_table.h"
#include "platform/linux/program_paths.h"

namespace zlv::platform {

namespace {

constexpr int kBacklog = 1024;
constexpr size_t kMaxReplySockets = 512;
constexpr int kRestMs = 50;  // a listener that cannot accept nor refuse waits this long

struct Listener {
  int fd = -1;
  int port = 0;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

bool Loopback(int family, int port, SockAddr* out) {
  return SockAddr::FromText(family == AF_INET ? "127.0.0.1" : "::1", port, out);
}

bool OpenListener(int family, bool tcp, Listener* l, std::string* err) {
  SockAddr a;
  Loopback(family, 0, &a);
  l->fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  bool ok = l->fd >= 0;
  if (ok && !tcp) {
    // Transparent, so that the diverted datagrams of every destination arrive
    // here, each with its original destination.
    if (family == AF_INET)
      ok = ::setsockopt(l->fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0 &&
           ::setsockopt(l->fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0;
    else
      ok = ::setsockopt(l->fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
           ::setsockopt(l->fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0;
  }
  if (ok && family == AF_INET6) ok = ::setsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
  ok = ok && ::bind(l->fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0;
  ok = ok && (!tcp || ::listen(l->fd, kBacklog) == 0);
  SockAddr bound;
  bound.len = sizeof bound.ss;
  ok = ok && ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len) == 0;
  if (!ok) {
    *err = std::string("flow listener: ") + std::strerror(errno);
    return false;
  }
  l->port = bound.Port();
  return true;
}

int OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(rl.rlim_cur);
}

class LinuxFlowSource : public FlowSource {
 public:
  ~LinuxFlowSource() override {
    Stop();
    Remove();
  }

  bool Start(FlowHandler* handler, std::string* errText) override {
    handler_ = handler;
    if (!OpenListener(AF_INET, true, &tcp4_, errText) || !OpenListener(AF_INET6, true, &tcp6_, errText) ||
        !OpenListener(AF_INET, false, &udp4_, errText) || !OpenListener(AF_INET6, false, &udp6_, errText))
      return false;
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept_below_ = OpenFileLimit() - kDescriptorHeadroom;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
      *errText = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
    if (!routes_.Install(errText)) return false;
    NftPorts ports{tcp4_.port, tcp6_.port, udp4_.port, udp6_.port};
    ports.marked_only = StartKernelDecisions();
    if (!table_.Install(ports, errText)) {
      kernel_.StopThread();
      kernel_.Detach();
      routes_.Remove();
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Remove() override {
    kernel_.StopThread();
    kernel_.Detach();
    paths_.UseOwners(-1);
    table_.Remove();
    routes_.Remove();
  }

  void SetClassifier(FlowClassifier* classifier) override { classifier_ = classifier; }

  void AddressLearned(const unsigned char* addr16, uint32_t seconds) override {
    kernel_.AddressLearned(addr16, seconds);
  }

  void Stop() override {
    // Nothing asks the classifier any more; what the kernel holds stays
    // until Remove().
    kernel_.StopThread();
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(stop_, &one, sizeof one);
      (void)n;
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (reserve_ >= 0) ::close(reserve_);
    stop_ = reserve_ = -1;
    for (Listener* l : {&tcp4_, &tcp6_, &udp4_, &udp6_}) {
      if (l->fd >= 0) ::close(l->fd);
      l->fd = -1;
    }
    std::lock_guard<std::mutex> g(reply_mutex_);
    for (auto& [k, fd] : reply_) ::close(fd);
    reply_.clear();
  }

  std::string ProgramPath(const SockAddr& program, const SockAddr& remote, bool tcp) override {
    return paths_.Find(program, remote, tcp);
  }

  uint32_t ProgramUser(const SockAddr& program, const SockAddr& remote, bool tcp) override {
    return ProgramPathFinder::SocketUser(program, remote, tcp);
  }

  bool SendToProgram(const SockAddr& program, const SockAddr& from, std::span<const unsigned char> data) override {
    std::lock_guard<std::mutex> g(reply_mutex_);
    int fd = ReplySocket(from);
    if (fd < 0) return false;
    return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&program.ss),
                    program.len) == static_cast<ssize_t>(data.size());
  }

 private:
  // Decides flows in the kernel where it can: true when only marked flows
  // are to be redirected. Otherwise one line says why, and every flow is
  // redirected. The environment's ZELVANE_CGROUP names the cgroup-v2 folder
  // whose programs are decided (the hierarchy's root by default);
  // ZELVANE_KERNEL_DECISIONS=off switches deciding in the kernel off.
  bool StartKernelDecisions() {
    if (classifier_ == nullptr) return false;
    const char* off = std::getenv("ZELVANE_KERNEL_DECISIONS");
    const char* cgroup = std::getenv("ZELVANE_CGROUP");
    std::string why;
    if (off != nullptr && std::strcmp(off, "off") == 0)
      why = "switched off";
    else if (kernel_.Start(classifier_, cgroup != nullptr ? cgroup : "", &why)) {
      paths_.UseOwners(kernel_.OwnersFd());
      return true;
    }
    syslog(LOG_NOTICE, "[Zelvane] Flows are not decided in the kernel (%s): every new flow goes to the service.",
           why.c_str());
    return false;
  }

  // A transparent socket bound to `from`; under reply_mutex_.
  int ReplySocket(const SockAddr& from) {
    const std::string key = from.Key();
    if (auto it = reply_.find(key); it != reply_.end()) return it->second;
    if (reply_.size() >= kMaxReplySockets) {
      for (auto& [k, fd] : reply_) ::close(fd);
      reply_.clear();
    }
    int fd = ::socket(from.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && MarkOwnSocket(fd);
    if (from.Family() == AF_INET)
      ok = ok && ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
    else
      ok = ok && ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
           ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&from.ss), from.len) == 0;
    if (!ok) {
      ::close(fd);
      return -1;
    }
    reply_[key] = fd;
    return fd;
  }

  void Run() {
    pollfd fds[5] = {{tcp4_.fd, POLLIN, 0}, {tcp6_.fd, POLLIN, 0}, {udp4_.fd, POLLIN, 0},
                     {udp6_.fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      // A resting TCP listener is left out of the rounds until its pause ends.
      int timeout = -1;
      if (resting_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(rest_until_ - std::chrono::steady_clock::now());
        resting_ = left.count() > 0;
        timeout = resting_ ? static_cast<int>(left.count()) : -1;
      }
      fds[0].fd = resting_ ? -1 : tcp4_.fd;
      fds[1].fd = resting_ ? -1 : tcp6_.fd;
      if (::poll(fds, 5, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[4].revents != 0) return;
      if (fds[0].revents != 0) AcceptAll(tcp4_.fd, AF_INET);
      if (fds[1].revents != 0) AcceptAll(tcp6_.fd, AF_INET6);
      if (fds[2].revents != 0) ReceiveAll(udp4_.fd);
      if (fds[3].revents != 0) ReceiveAll(udp6_.fd);
    }
  }

  void AcceptAll(int lfd, int family) {
    for (;;) {
      TcpFlow f;
      f.program.len = sizeof f.program.ss;
      f.fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&f.program.ss), &f.program.len, SOCK_CLOEXEC);
      if (f.fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) RefusePending(lfd);
        return;
      }
      // Descriptors are handed out lowest first: a high one means that every
      // one below it is taken. Refused then, so that the flows taken before
      // it can still be carried or refused instead of waiting on a tunnel
      // server that has no descriptor left to accept them with.
      if (f.fd >= accept_below_) {
        ResetAndClose(f.fd);
        continue;
      }
      f.remote.len = sizeof f.remote.ss;
      int r = family == AF_INET
                  ? ::getsockopt(f.fd, SOL_IP, SO_ORIGINAL_DST, &f.remote.ss, &f.remote.len)
                  : ::getsockopt(f.fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &f.remote.ss, &f.remote.len);
      if (r != 0) {
        ResetAndClose(f.fd);
        continue;
      }
      handler_->HandleNewFlow(f);
    }
  }

  // Out of descriptors: every connection waiting on the listener is refused
  // (reset) through the descriptor kept in reserve, so that programs do not
  // wait on connections nobody takes. When that cannot be done (the reserve
  // is gone, or another thread took the descriptor it freed), the listener
  // rests a moment instead of waking this loop again at once; the reserve is
  // taken again as soon as a descriptor is free.
  void RefusePending(int lfd) {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_ >= 0) {
      ::close(reserve_);
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ResetAndClose(fd);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      const bool drained = errno == EAGAIN || errno == EWOULDBLOCK;
      reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (drained) return;
    }
    resting_ = true;
    rest_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestMs);
  }

  void ReceiveAll(int fd) {
    unsigned char buf[65536];
    for (int i = 0; i < 64; ++i) {
      UdpDatagram d;
      SockAddr program, remote;
      alignas(cmsghdr) char control[256];
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &program.ss;
      mh.msg_namelen = sizeof program.ss;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &mh, 0);
      if (n < 0) return;
      program.len = mh.msg_namelen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
          remote.len = c->cmsg_level == SOL_IP ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
          std::memcpy(&remote.ss, CMSG_DATA(c), remote.len);
        }
      }
      if (remote.len == 0) continue;
      d.program = program;
      d.remote = remote;
      d.data = std::span<const unsigned char>(buf, static_cast<size_t>(n));
      handler_->HandleDatagram(d);
    }
  }

  FlowHandler* handler_ = nullptr;
  Listener tcp4_, tcp6_, udp4_, udp6_;
  int stop_ = -1;
  int reserve_ = -1;  // a descriptor kept free for refusing connections
  int accept_below_ = INT_MAX;  // connections given a descriptor from here up are refused
  // The TCP listeners pause, out of descriptors (the thread's own).
  bool resting_ = false;
  std::chrono::steady_clock::time_point rest_until_;
  UdpDivertRoutes routes_;
  FlowClassifier* classifier_ = nullptr;
  KernelDecider kernel_;  // detached before the table goes
  NftTable table_;
  std::thread thread_;
  ProgramPathFinder paths_;
  std::mutex reply_mutex_;
  std::map<std::string, int> reply_;
};

}  // namespace

bool NearOpenFileLimit(int fd) {
  const int limit = OpenFileLimit();
  if (limit == INT_MAX) return false;
  // The lowest free descriptor: every one below it is taken.
  int lowest = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return errno == EMFILE || errno == ENFILE;
  ::close(lowest);
  if (lowest >= limit - kDescriptorHeadroom) return true;
  // Above it, closed descriptors freed holes anywhere: poll marks each
  // descriptor that is not open (one call for the whole table).
  std::vector<pollfd> fds(static_cast<size_t>(limit - lowest));
  for (size_t i = 0; i < fds.size(); ++i) fds[i] = {lowest + static_cast<int>(i), 0, 0};
  if (::poll(fds.data(), fds.size(), 0) < 0) return false;
  int free = 0;
  for (const pollfd& p : fds) free += (p.revents & POLLNVAL) != 0;
  return free < kDescriptorHeadroom;
}

std::unique_ptr<FlowSource> CreateSystemFlowSource() { return std::make_unique<LinuxFlowSource>(); }

}  // namespace zlv::platform
