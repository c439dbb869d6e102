#include "netproxy/connectors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "dns/dns_proto.h"
#include "foundation/counted_ref.h"
#include "netproxy/provider.h"
#include "ruleset/rset_ref.h"

namespace {

constexpr int kDnsPort = 53;
constexpr int kNetReset = 52;
constexpr int kPermissionDenied = 13;
constexpr size_t kDnsBufferSize = 65507;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Connector::CloseTunnelWithError(int err) {
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (closed) return;
    closed = true;
    lastError = err;
  }
  OnClose(err);
}

// ---- TCP ----

// The tunnel flows whose program bytes wait for their session, by the
// loopback connection that joins them: its client port above its endpoint
// port. That pair of ports names one live connection, so a session can only
// ever reach the flow it accepted.
class CHeldTunnels : public CFlowHandoff {
 public:
  static uint32_t Key(uint16_t clientPort, uint16_t endpointPort) {
    return (static_cast<uint32_t>(clientPort) << 16) | endpointPort;
  }

  // Under sockets_lock.
  void Hold(TCPConnector* c, uint32_t key) {
    c->held_key_ = key;
    held_[key] = c;
  }
  void Drop(TCPConnector* c) {
    if (c->held_key_ != 0) held_.erase(c->held_key_);
    c->held_key_ = 0;
  }

  bool Carry(int tunnelFd, int proxyFd, std::string pending, Counted counted, Ended ended) override {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    TCPConnector* c = Take(tunnelFd);
    if (c == nullptr) return false;
    c->provider_->Relay()->Rebind(c->relay_id_, proxyFd, tunnelFd, std::move(pending), std::move(counted),
                                  std::move(ended));
    return true;
  }

  void Release(int tunnelFd) override {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (TCPConnector* c = Take(tunnelFd)) c->provider_->Relay()->Release(c->relay_id_);
  }

 private:
  // The held flow whose connection `tunnelFd` accepted, no longer held.
  TCPConnector* Take(int tunnelFd) {
    zlv::platform::SockAddr local, peer;
    local.len = peer.len = sizeof local.ss;
    if (::getsockname(tunnelFd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0 ||
        ::getpeername(tunnelFd, reinterpret_cast<sockaddr*>(&peer.ss), &peer.len) != 0)
      return nullptr;
    auto it = held_.find(Key(static_cast<uint16_t>(peer.Port()), static_cast<uint16_t>(local.Port())));
    if (it == held_.end()) return nullptr;
    TCPConnector* c = it->second;
    Drop(c);
    return c;
  }

  std::map<uint32_t, TCPConnector*> held_;
};

namespace {
CHeldTunnels held_tunnels;
}  // namespace

CFlowHandoff* TCPConnector::Handoff() { return &held_tunnels; }

bool TCPConnector::StartTunnel(int flowFd, const zlv::platform::SockAddr& endpoint, bool tunnel) {
  // A tunnel's endpoint is a listener of this process that takes only the
  // connections vouched for.
  int fd = zlv::platform::ConnectMarked(reinterpret_cast<const sockaddr*>(&endpoint.ss), endpoint.len, tunnel);
  if (fd < 0) return false;
  zlv::platform::SockAddr local;
  local.len = sizeof local.ss;
  if (tunnel && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) tunnel = false;
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // The loop reports the end of the pair: the connection is gone, the
  // connector leaves the provider.
  relay_id_ = provider_->Relay()->Add(
      flowFd, fd,
      [this](int err) {
        {
          std::lock_guard<CRecursiveMutex> g2(sockets_lock);
          held_tunnels.Drop(this);
          closed = true;
          if (lastError == 0) lastError = err;
        }
        provider_->TunnelDidClose(this);
      },
      tunnel);
  if (tunnel)
    held_tunnels.Hold(this, CHeldTunnels::Key(static_cast<uint16_t>(local.Port()),
                                              static_cast<uint16_t>(endpoint.Port())));
  return true;
}

void TCPConnector::OnClose(int err) {
  uint64_t id;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    id = relay_id_;
  }
  provider_->Relay()->Close(id, err);
}

// ---- UDP ----

UDPConnector::UDPConnector(Provider* provider, const zlv::platform::SockAddr& program, uint32_t user,
                           bool needPath, CRsetRef* ref)
    : Connector(provider),
      program_(program),
      user_(user),
      need_path_(needPath),
      rset_ref(ref),
      fix_ips_only(ref == nullptr) {
  Touch();
}

UDPConnector::~UDPConnector() {
  if (rset_ref != nullptr) rset_ref->Release();
}

void UDPConnector::Touch() { last_use_.store(NowSeconds(), std::memory_order_relaxed); }

int64_t UDPConnector::IdleSeconds() const { return NowSeconds() - last_use_.load(std::memory_order_relaxed); }

void UDPConnector::Enqueue(const zlv::platform::SockAddr& remote, std::span<const unsigned char> data) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // Refused or overrun datagrams are dropped.
  if (closed || queue_.size() >= kMaxQueued || !provider_->TakeQueuedBytes(user_, data.size())) return;
  Touch();
  queue_.push_back({remote, std::vector<unsigned char>(data.begin(), data.end())});
  if (draining_) return;
  draining_ = true;
  if (!provider_->Pool()->Submit(user_, [this] { Drain(); })) {
    draining_ = false;  // the user's lane is full: this batch is dropped
    ClearQueue();
  }
}

void UDPConnector::ClearQueue() {
  for (const Datagram& d : queue_) provider_->ReleaseQueuedBytes(user_, d.data.size());
  queue_.clear();
}

void UDPConnector::Drain() {
  for (;;) {
    Datagram d;
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      if (queue_.empty() || closed) {
        ClearQueue();
        draining_ = false;
        // Decided in the same hold of the lock, so that no other thread can
        // report (and delete) the connector in between.
        if (!TakeReport()) return;
        break;
      }
      d = std::move(queue_.front());
      queue_.pop_front();
      provider_->ReleaseQueuedBytes(user_, d.data.size());
    }
    if (need_path_) {
      // Outside the lock and on this user's lane: a slow lookup delays
      // only this user's datagrams.
      app_path = provider_->Source()->ProgramPath(program_, d.remote, false);
      need_path_ = false;
    }
    if (!Process(d)) {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      ClearQueue();  // the rest of the batch is dropped
    }
  }
  provider_->TunnelDidClose(this);  // deletes this connector
}

bool UDPConnector::Process(Datagram& d) {
  try {
    if (d.remote.Port() == kDnsPort) {
      if (!out_dns_buf) out_dns_buf = std::make_unique<unsigned char[]>(kDnsBufferSize);
      int len = static_cast<int>(std::min(d.data.size(), kDnsBufferSize));
      std::memcpy(out_dns_buf.get(), d.data.data(), static_cast<size_t>(len));
      if (podr.CheckProcessReq(rset_ref, out_dns_buf.get(), len, user_)) {
        // Answered here: the query never reaches the network, and the answer
        // comes from the server the program asked.
        if (!provider_->Source()->SendToProgram(program_, d.remote,
                                                 std::span<const unsigned char>(out_dns_buf.get(),
                                                                                static_cast<size_t>(len))))
          CloseTunnelWithError(errno != 0 ? errno : EIO);
        return true;
      }
      // Only the answers of the system's own servers to the queries seen
      // here teach names: a user's own server cannot steer every user's rules.
      if (CParseInDnsReq::IsTrustedServer(d.remote.Host()))
        pidr.NoteQuery(d.remote.Key(), d.data.data(), static_cast<int>(d.data.size()));
      Forward(d.remote, d.remote, d.data);
      return true;
    }
    const std::string host = d.remote.Host();
    const std::string port = std::to_string(d.remote.Port());
    int result = -1, err = 0;
    std::string directIp;
    CPseudoPin pin;
    if (!npor.DoProcessOutReq(fix_ips_only, rset_ref, host.c_str(), port.c_str(), app_path, false, &result,
                              &directIp, nullptr, nullptr, &err, &pin)) {
      CloseTunnelWithError(err);
      return false;
    }
    if (result == CZlvProcessOutReq::kRefuse) {
      CloseTunnelWithError(kPermissionDenied);
      return false;
    }
    if (result == CZlvProcessOutReq::kDirectToRealIp) {
      zlv::platform::SockAddr real;
      if (!zlv::platform::SockAddr::FromText(directIp, d.remote.Port(), &real)) return true;
      if (Forward(real, d.remote, d.data) && pin.held()) {
        std::lock_guard<CRecursiveMutex> g(sockets_lock);
        pins_.try_emplace(host, std::move(pin));
      }
      return true;
    }
    Forward(d.remote, d.remote, d.data);
    return true;
  } catch (int) {
    return false;  // cancelled: the connector is closing
  }
}

bool UDPConnector::Forward(const zlv::platform::SockAddr& to, const zlv::platform::SockAddr& asked,
                           std::span<const unsigned char> data) {
  const std::string key = to.Key();
  int fd = -1;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (closed) return false;
    auto it = UDPPeers.find(key);
    if (it != UDPPeers.end()) {
      fd = it->second.fd;
    } else {
      if (!provider_->TakeUdpPeerSocket(user_)) return false;  // past the caps: dropped
      fd = ::socket(to.Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || !zlv::platform::MarkOwnSocket(fd) ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to.ss), to.len) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        provider_->ReleaseUdpPeerSocket(user_);
        // Out of descriptors the datagram is dropped and the flow goes on.
        if (e != EMFILE && e != ENFILE) CloseTunnelWithError(e == 0 ? kNetReset : e);
        return false;
      }
      UDPPeer& peer = UDPPeers[key];
      peer.fd = fd;
      peer.asked = asked;
      peer.relay_id = provider_->Relay()->AddDatagramSocket(
          fd, [this, asked](std::span<const unsigned char> in) { OnPeerDatagram(asked, in); },
          [this, key](int) { OnPeerClosed(key); });
    }
  }
  ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != ECONNREFUSED && errno != EBADF) CloseTunnelWithError(errno);
  return true;
}

void UDPConnector::OnPeerDatagram(const zlv::platform::SockAddr& asked, std::span<const unsigned char> in) {
  Touch();
  if (asked.Port() == kDnsPort) pidr.DoParseReq(rset_ref, asked.Key(), in.data(), static_cast<int>(in.size()));
  provider_->Source()->SendToProgram(program_, asked, in);
}

void UDPConnector::OnPeerClosed(const std::string& key) {
  bool wasClosed;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (UDPPeers.erase(key) != 0) provider_->ReleaseUdpPeerSocket(user_);
    wasClosed = closed;
  }
  // A peer whose socket failed takes the whole flow with it (whose close
  // reports the connector's end).
  if (!wasClosed)
    CloseTunnelWithError(kNetReset);
  else
    ReportIfDone();
}

void UDPConnector::OnClose(int err) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    for (auto& [key, peer] : UDPPeers) ids.push_back(peer.relay_id);
  }
  for (uint64_t id : ids) provider_->Relay()->Close(id, err);
  podr.Cancel();
  npor.Cancel();
  ReportIfDone();
}

bool UDPConnector::TakeReport() {
  if (!closed || !UDPPeers.empty() || draining_ || reported_) return false;
  reported_ = true;
  return true;
}

void UDPConnector::ReportIfDone() {
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (!TakeReport()) return;
  }
  provider_->TunnelDidClose(this);  // deletes this connector
}
