#include "netproxy/provider.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "control/stat_mon.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "dns/pseudo_dns.h"
#include "netproxy/connectors.h"
#include "netproxy/dns_req.h"
#include "netproxy/flow_decision.h"
#include "ruleset/rset_ref.h"

namespace {

constexpr int kDecisionTimeout = 200;
constexpr int kConnReset = 54;
constexpr rlim_t kMaxOpenFiles = 10240;
constexpr size_t kMinUdpCap = 8;

size_t UdpCap() {
  rlimit rl{};
  rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? std::min(rl.rlim_cur, kMaxOpenFiles) : kMaxOpenFiles;
  return std::max(kMinUdpCap, static_cast<size_t>(limit) / Provider::kUdpShareOfOpenFiles);
}

constexpr uint32_t kRoot = 0;

// What local user `user` may hold of a shared cap. Root's programs may hold
// it all: root needs no protection from itself.
size_t UserShareOf(size_t cap, uint32_t user) {
  return user == kRoot ? cap : std::max<size_t>(1, cap / Provider::kUdpUserShare);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

Provider::Provider(std::unique_ptr<zlv::platform::FlowSource> source) : source_(std::move(source)) {}

Provider::~Provider() { core_.Cleanup(); }

bool Provider::Init(CProviderCore::SFailure* failure) { return core_.Init(failure); }

bool Provider::StartProxy(std::string* errText) {
  udp_cap_ = UdpCap();
  relay_ = zlv::platform::CreateRelayLoop();
  pool_ = std::make_unique<CDecisionPool>();
  SetFlowHandoff(TCPConnector::Handoff());
  // The rule set is active before the first flow arrives.
  core_.Start();
  // Flows the rules leave alone or refuse are decided at connect(), where the
  // system can; the addresses DNS answers name keep host-name rules in view.
  source_->SetClassifier(&kernel_classes_);
  SetAddressLearnedHook(
      [](void* source, const unsigned char* addr16) {
        // However short the answer's TTL, a name may be kept this long.
        static_cast<zlv::platform::FlowSource*>(source)->AddressLearned(addr16, kReverseTtlCeiling + 60);
      },
      source_.get());
  if (!source_->Start(this, errText)) {
    SetAddressLearnedHook(nullptr, nullptr);
    core_.Stop();
    return false;
  }
  sweeper_ = std::thread([this] { SweepIdle(); });
  started_ = true;
  return true;
}

bool Provider::NeedsProgramPath(const CRsetRef* ref, const TCP_ADDR& target, bool tcp) {
  if (ref == nullptr) return false;
  for (const ROUTING_RULE& r : ref->rset->rules)
    if (!r.programs.empty()) return true;
  if (!tcp) return false;  // UDP is never tunnelled
  const ROUTING_RULE* rule = ref->ApplyFilters(target, std::string(), tcp);
  return rule != nullptr && rule->action == ROUTING_RULE::kTunnel;
}

void Provider::HandleNewFlow(zlv::platform::TcpFlow flow) {
  // The table never diverts loopback traffic, so a flow to a loopback
  // address came straight to one of our own listeners: carried, it would
  // come back here without end.
  if (CZlvProcessOutReq::IsLoopbackTarget(flow.remote.Host())) {
    zlv::platform::ResetAndClose(flow.fd);
    return;
  }
  const uint32_t user = source_->ProgramUser(flow.program, flow.remote, true);
  handle_flow_count.fetch_add(1);
  bool queued = pool_->Submit(user, [this, flow] {
    DecideFlow(flow);
    handle_flow_count.fetch_sub(1);
  });
  if (!queued) {
    handle_flow_count.fetch_sub(1);
    zlv::platform::ResetAndClose(flow.fd);
  }
}

void Provider::DecideFlow(zlv::platform::TcpFlow flow) {
  // Close to the open-file limit a new flow is refused before it takes the
  // descriptors that the flows already carried may need.
  if (zlv::platform::NearOpenFileLimit(flow.fd)) {
    zlv::platform::ResetAndClose(flow.fd);
    return;
  }
  const std::string host = flow.remote.Host();
  const std::string port = std::to_string(flow.remote.Port());
  CRsetRef* ref = stat_mon->IsActive() ? CRsetRef::GetUptodate() : nullptr;
  TCP_ADDR target;
  std::string appPath;
  if (CBsdSockets::InetAddr(host.c_str(), &target.ip)) {
    target.port = static_cast<uint16_t>(flow.remote.Port());
    if (NeedsProgramPath(ref, target, true)) appPath = source_->ProgramPath(flow.program, flow.remote, true);
  }
  CZlvProcessOutReq req(-1, nullptr, nullptr, kDecisionTimeout, kDecisionTimeout);
  int result = -1, err = 0;
  std::string directIp, tunnelIp, tunnelPort;
  CPseudoPin pin;  // a pseudo target stays held while the flow lives
  bool ok = false, thrown = false;
  try {
    core_.zlv_out_reqs.Insert(&req);
    ok = req.DoProcessOutReq(ref == nullptr, ref, host.c_str(), port.c_str(), appPath, true, &result, &directIp,
                             &tunnelIp, &tunnelPort, &err, &pin);
  } catch (int) {
    thrown = true;
  }
  core_.zlv_out_reqs.Erase(&req);
  if (ref != nullptr) ref->Release();
  // A cancelled decision (the proxy stops) and a failed or refused one end
  // the program's connection with a reset.
  if (thrown || !ok || result == CZlvProcessOutReq::kRefuse) {
    zlv::platform::ResetAndClose(flow.fd);
    return;
  }
  zlv::platform::SockAddr endpoint;
  bool known = true;
  switch (result) {
    case CZlvProcessOutReq::kDirect:
      // Left to the system: the flow is already taken, so it is carried
      // directly to where the program asked.
      endpoint = flow.remote;
      break;
    case CZlvProcessOutReq::kDirectToRealIp:
      known = zlv::platform::SockAddr::FromText(directIp, flow.remote.Port(), &endpoint);
      break;
    default:
      known = zlv::platform::SockAddr::FromText(tunnelIp, std::atoi(tunnelPort.c_str()), &endpoint);
      break;
  }
  if (!known) {
    zlv::platform::ResetAndClose(flow.fd);
    return;
  }
  AddTcpConnector(flow.fd, endpoint, result == CZlvProcessOutReq::kTunnel, std::move(pin));
}

void Provider::AddTcpConnector(int flowFd, const zlv::platform::SockAddr& endpoint, bool tunnel, CPseudoPin pin) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  auto c = std::make_unique<TCPConnector>(this);
  TCPConnector* raw = c.get();
  raw->Hold(std::move(pin));
  connectors[raw] = std::move(c);
  if (!raw->StartTunnel(flowFd, endpoint, tunnel)) {
    zlv::platform::ResetAndClose(flowFd);
    connectors.erase(raw);
  }
}

void Provider::HandleDatagram(const zlv::platform::UdpDatagram& d) {
  // Sent straight to our own listener (see HandleNewFlow): dropped.
  if (CZlvProcessOutReq::IsLoopbackTarget(d.remote.Host())) return;
  const std::string key = d.program.Key();
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (auto it = udp_connectors_.find(key); it != udp_connectors_.end()) {
      it->second->Enqueue(d.remote, d.data);
      return;
    }
  }
  // A new program socket. Only this thread adds connectors, so the key is
  // still free after the owner's lookup, done outside the lock.
  const uint32_t user = source_->ProgramUser(d.program, d.remote, false);
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (udp_connectors_.size() >= udp_cap_ || shares_[user].udp_connectors >= UserShareOf(udp_cap_, user)) {
    DropEmptyShare(user);
    return;  // dropped, as a refused flow's datagrams are
  }
  CRsetRef* ref = stat_mon->IsActive() ? CRsetRef::GetUptodate() : nullptr;
  auto owned = std::make_unique<UDPConnector>(this, d.program, user, NeedsProgramPath(ref, TCP_ADDR(), false), ref);
  UDPConnector* c = owned.get();
  connectors[c] = std::move(owned);
  udp_connectors_[key] = c;
  shares_[user].udp_connectors++;
  c->Enqueue(d.remote, d.data);
}

void Provider::TunnelDidClose(Connector* c) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (auto it = udp_connectors_.begin(); it != udp_connectors_.end(); ++it) {
    if (it->second == c) {
      const uint32_t user = it->second->user();
      shares_[user].udp_connectors--;
      DropEmptyShare(user);
      udp_connectors_.erase(it);
      break;
    }
  }
  connectors.erase(c);
}

void Provider::DropEmptyShare(uint32_t user) {
  auto it = shares_.find(user);
  if (it != shares_.end() && it->second.udp_connectors == 0 && it->second.udp_peers == 0 &&
      it->second.queued_bytes == 0)
    shares_.erase(it);
}

bool Provider::TakeUdpPeerSocket(uint32_t user) {
  UserShare& s = shares_[user];
  if (udp_peer_sockets_ >= udp_cap_ || s.udp_peers >= UserShareOf(udp_cap_, user)) {
    DropEmptyShare(user);
    return false;
  }
  ++udp_peer_sockets_;
  ++s.udp_peers;
  return true;
}

void Provider::ReleaseUdpPeerSocket(uint32_t user) {
  --udp_peer_sockets_;
  shares_[user].udp_peers--;
  DropEmptyShare(user);
}

bool Provider::TakeQueuedBytes(uint32_t user, size_t bytes) {
  UserShare& s = shares_[user];
  if (queued_bytes_ + bytes > kQueuedBytesTotal || s.queued_bytes + bytes > UserShareOf(kQueuedBytesTotal, user)) {
    DropEmptyShare(user);
    return false;
  }
  queued_bytes_ += bytes;
  s.queued_bytes += bytes;
  return true;
}

void Provider::ReleaseQueuedBytes(uint32_t user, size_t bytes) {
  queued_bytes_ -= bytes;
  shares_[user].queued_bytes -= bytes;
  DropEmptyShare(user);
}

int Provider::ConnectorCount() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  return static_cast<int>(connectors.size());
}

void Provider::SweepIdle() {
  std::unique_lock<std::mutex> lk(sweep_mutex_);
  while (!sweep_cond_.wait_for(lk, std::chrono::seconds(5), [this] { return sweep_stop_; })) {
    std::vector<UDPConnector*> idle;
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      for (auto& [key, c] : udp_connectors_)
        if (c->IdleSeconds() >= kUdpIdleSeconds) idle.push_back(c);
      for (UDPConnector* c : idle) c->CloseTunnelWithError(0);
    }
  }
}

void Provider::StopProxy() {
  if (!started_) return;
  started_ = false;
  // No new flows from here on.
  source_->Stop();
  {
    std::lock_guard<std::mutex> g(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_cond_.notify_all();
  sweeper_.join();
  core_.zlv_out_reqs.Cancel();
  while (handle_flow_count.load() != 0) SleepMs(10);
  std::vector<Connector*> snapshot;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    for (auto& [raw, owned] : connectors) snapshot.push_back(raw);
    for (Connector* c : snapshot) c->CloseTunnelWithError(kConnReset);
  }
  // The connectors' descriptors close on the relay loop; the last one to go
  // lets the stop go on.
  while (ConnectorCount() != 0) SleepMs(10);
  {
    // Sessions hand over under the lock: none is doing so past this point.
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    SetFlowHandoff(nullptr);
  }
  pool_.reset();
  relay_.reset();
  // Only now: the programs' connections have seen their ends, translated
  // back by the table's address rewriting.
  SetAddressLearnedHook(nullptr, nullptr);
  source_->Remove();
  // The tunnel server, every control and SSH session, the status monitor.
  core_.Stop();
}
