#include "control/server.h"

#include <poll.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "control/conn_limits.h"
#include "control/flow_handoff.h"
#include "control/log.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"
#include "foundation/socket_reasons.h"
#include "platform/peer_info.h"
#include "ssh/ssh_error.h"
#include "proxy/proxy_socket.h"

unsigned char ckey[kCryptKeyLen] = {};
CServer* server_unix = nullptr;
CSessionContainer sess_cont;

std::atomic<int32_t> CSession::conn_count{0};
std::atomic<long long> CSession::sent_count{0};
std::atomic<long long> CSession::recvd_count{0};
std::atomic<uint32_t> CSession::next_proxy_sess_id{0};
int CSession::accept_timeout = CSession::kTimeout;
int CSession::request_timeout = CSession::kTimeout;

std::atomic<bool> CSession::admin_check{true};
std::list<std::shared_ptr<SCarriedConn>> CSession::carried;

namespace {
std::atomic<CFlowHandoff*> flow_handoff{nullptr};
}  // namespace

void SetFlowHandoff(CFlowHandoff* handoff) { flow_handoff.store(handoff); }
CFlowHandoff* GetFlowHandoff() { return flow_handoff.load(); }

namespace {

using namespace sock_reason;
constexpr useconds_t kResourceBackoffUs = 100000;

// The text of a code from every error table this build has.
std::string ErrorText(int code) { return CSshError(code).ErrorMessage(nullptr); }

// Keeps a relaying connection counted until the session ends.
class CRelayCount {
 public:
  explicit CRelayCount(CSession* s) : s_(s) {
    CSession::conn_count.fetch_add(1);
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    s_->active = true;
  }
  ~CRelayCount() {
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      s_->active = false;
    }
    CSession::conn_count.fetch_sub(1);
  }

 private:
  CSession* s_;
};

}  // namespace

// ---- the session ----

CSession::CSession(int fd, const zlv::platform::UnixPeer& peer, bool counted)
    : CSessionThread(&CSession::ThreadProc, kStackSize, sess_cont),
      control_fd(fd),
      peer(peer),
      control_(std::make_unique<CBaseProvidSessionSocket>(fd, nullptr, nullptr, nullptr, nullptr, kTimeout,
                                                          kTimeout)),
      channel_(control_.get()),
      counted_(counted) {
  // Others have nothing longer than a configuration request to send; the
  // service's own tunnel requests carry whole proxy chains.
  channel_.SetLimits(PeerIsService() ? kMaxProtoBodySize : kMaxAdminRequestBodySize, request_timeout);
}

CSession::~CSession() {
  if (counted_) control_limits.Release(peer.uid);
}

bool CSession::PeerIsService() const { return peer.pid == ::getpid(); }

void CSession::Init() {
  SMiscVars vars;
  CZlvPrefMnpl::GetMiscVars(&vars);
  admin_check = vars.admin_check;
}

intptr_t CSession::ThreadProc(CWorkerThread* self) { return CSessionThread::RunAndDelete<CSession>(self); }

void CSession::Cancel() { CSocketCancelDeque::Cancel(); }

namespace {

// What a conversation is, by the code of its first message.
struct SConversationRow {
  uint32_t code;
  void (*serve)(CSession* s, CAdminRequests* admin, CReallocBuffer body);
};

CAdminRequests::Bytes Payload(const CReallocBuffer& body) {
  return CAdminRequests::Bytes(body.data, static_cast<size_t>(body.len)).subspan(4);
}

constexpr SConversationRow kConversations[] = {
    {kReqTunnel, [](CSession* s, CAdminRequests*, CReallocBuffer body) { s->Tunnel(Payload(body)); }},
    {kReqTunnelAck, [](CSession* s, CAdminRequests*, CReallocBuffer body) { s->TunnelAck(Payload(body)); }},
    {kReqStat, [](CSession*, CAdminRequests* a, CReallocBuffer body) { a->StatLoop(std::move(body)); }},
    {kReqCfg, [](CSession*, CAdminRequests* a, CReallocBuffer body) { a->CfgLoop(std::move(body)); }},
    {kReqCommand, [](CSession*, CAdminRequests* a, CReallocBuffer body) { a->CfgLoop(std::move(body)); }},
};

}  // namespace

void CSession::Run() {
  Push(control_.get());
  CReallocBuffer body;
  channel_.ReadMessage(&body);
  int pos = 0;
  uint32_t code = CInternalAppProto::GetDword(Bytes(body.data, static_cast<size_t>(body.len)), &pos);
  // Only the service's own flow decision asks for tunnels: anyone else could
  // have the service open encrypted secrets and connect wherever they like.
  if ((code == kReqTunnel || code == kReqTunnelAck) && !PeerIsService()) throw kProtoViolation;
  CAdminRequests admin(&channel_, peer.uid, this);
  for (const SConversationRow& row : kConversations) {
    if (row.code == code) {
      row.serve(this, &admin, std::move(body));
      break;
    }
  }
  throw kProtoViolation;
}

// ---- tunnels ----

void CSession::Tunnel(Bytes request, bool ack) {
  CZlvProtoMnpl::GetSvcTunn(request, &tunn);
  UNI_HOSTNAME& t = tunn.target;
  if (t.type == UNI_HOSTNAME::kIpv6 && CBsdSockets::IsIpMapped(t.ipv6)) {
    IP_ADDR v4;
    v4.SetV4(CBsdSockets::UnmapIp(t.ipv6));
    t.FromIp(&v4);
  }
  // A port outside 1-65535 would be cut to 16 bits on the way to the proxy
  // and reach another service.
  if (tunn.port == 0 || tunn.port > 65535) throw kProtoViolation;
  if (!t.ToString(target_text)) throw kProtoViolation;
  if (t.type == UNI_HOSTNAME::kName && (tunn.flags & (kTunnResolveLocally | kTunnTryResolveLocally)) != 0 &&
      !ResolveTarget()) {
    if ((tunn.flags & kTunnResolveLocally) != 0) {
      ReportFailure(ack, kNoHost, CBlockingSocketError(kNoHost).ErrorMessage(nullptr));
      throw kNoHost;
    }
  }

  sent = 0;
  received = 0;
  // The tunnel socket counts from the program's point of view: what it
  // receives from the program goes towards the proxy.
  tunnel_ = std::make_unique<CBaseProvidSessionSocket>(-1, nullptr, nullptr, &recvd_count, &sent_count, kTimeout,
                                                       kTimeout);
  Push(tunnel_.get());
  tunnel_->Create(true, true);
  TCP_ADDR endpoint;
  endpoint.ip.SetV4(0x7F000001);
  endpoint.port = 0;
  tunnel_->Bind(&endpoint);
  tunnel_->GetSockName(&endpoint);
  tunnel_->Listen(CServer::kBacklog);

  if (ack) channel_.SendRes(true, "");
  SVC_ADDR addr{endpoint};
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcAddr(&addr, &msg);
  channel_.Send(msg);

  AcceptFlow(endpoint);
  if (!ack) control_->Close();

  std::string errText;
  if (!DecryptSecrets(&errText)) {
    if (ack) channel_.SendRes(false, errText);
    throw kProtoViolation;
  }

  proxy_ = std::make_unique<CZlvProxySessionSocket>(&tunn.proxies);
  Push(proxy_.get());
  try {
    proxy_->TcpConnect(target_text.c_str(), static_cast<int>(tunn.port));
  } catch (int code) {
    if (IsCancelled()) throw 0;
    ReportFailure(ack, code, ErrorText(code));
    throw;
  }

  start_time = static_cast<int64_t>(::time(nullptr));
  if (ack) channel_.SendRes(true, "");

  conn_id = next_proxy_sess_id.fetch_add(1) + 1;
  // A plain connection is carried on by the service's event loop, which
  // carries half-closes through; this session's work is done.
  if (!ack && HandOff()) throw 0;
  if (CFlowHandoff* h = GetFlowHandoff()) h->Release(tunnel_->sock);
  CRelayCount counted(this);
  int code = 0;
  try {
    Relay();
  } catch (int c) {
    code = c;
  }
  int sshError;
  {
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    sshError = proxy_->ssh_token != nullptr ? proxy_->ssh_token->error : 0;
  }
  bool normal = sshError == 0 && (code == kProtoViolation || IsSocketReason(code));
  if (normal) {
    if (!ack) {
      try {
        proxy_->Shutdown(false);
        proxy_->WaitForPeerClose(kFinishMs);
      } catch (int) {
      }
    }
    throw 0;
  }
  if (IsCancelled()) throw 0;
  int failure = sshError != 0 ? sshError : code;
  if (ack) tunnel_->Close();
  ReportFailure(ack, failure, ErrorText(failure));
  throw failure;
}

bool CSession::ResolveTarget() {
  CBaseProvidCancelArrCompatSocket resolver(-1, nullptr, nullptr, kTimeout, kTimeout);
  Push(&resolver);
  IP_ADDR ip;
  bool ok = false;
  try {
    ok = resolver.Resolve(tunn.target.hostname.c_str(), &ip, false);
  } catch (int) {
  }
  Pop();
  if (IsCancelled()) throw 0;
  if (!ok) return false;
  tunn.target.FromIp(&ip);
  if (!tunn.target.ToString(target_text)) throw kProtoViolation;
  return true;
}

void CSession::AcceptFlow(const TCP_ADDR& endpoint) {
  // Only the flow's own connection is taken: an established connection whose
  // other end is a socket of this very process. Anyone else could otherwise
  // race the flow to the endpoint and be carried through the administrator's
  // proxies with their credentials. Others are dropped and the wait goes on
  // until its time is up.
  const int64_t deadline = SteadyNowMs() + static_cast<int64_t>(accept_timeout) * 1000;
  for (;;) {
    int64_t left = deadline - SteadyNowMs();
    if (left <= 0 || !tunnel_->CanTransfer(true, static_cast<unsigned>(left))) throw kTimeout;
    int fd = tunnel_->Accept(nullptr);
    if (zlv::platform::TcpPeerIsOwnSocket(fd)) {
      try {
        tunnel_->Replace(fd);
      } catch (int) {
        ::close(fd);  // cancelled meanwhile
        throw;
      }
      return;
    }
    ::close(fd);
  }
}

bool CSession::DecryptSecrets(std::string* errText) {
  try {
    for (auto& hop : tunn.proxies) {
      int keyState = 0;
      if (hop->password_encrypted) {
        CRsetMnpl::DecryptPasswd(hop->password, ckey, &keyState);
        hop->password_encrypted = false;
      }
      if (hop->key.private_encrypted) {
        CRsetMnpl::DecryptPriv(hop->key.private_blob, ckey, &keyState);
        hop->key.private_encrypted = false;
      }
    }
  } catch (const std::string& text) {
    *errText = text;
    return false;
  }
  return true;
}

void CSession::ReportFailure(bool ack, int code, const std::string& text) {
  if (!ack) {
    CLog::LogProxyError(tunn.app_path.c_str(), tunn.route_name.c_str(), target_text.c_str(),
                        static_cast<int>(tunn.port), code);
    return;
  }
  try {
    channel_.SendRes(false, text);
    control_->EnableLinger(kTimeout);
  } catch (int) {
  }
}

void CSession::Relay() {
  if (!relay_buffer_) relay_buffer_ = std::make_unique<unsigned char[]>(kRelayBufferSize);
  unsigned char* buf = relay_buffer_.get();
  CBaseProvidSessionSocket& flow = *tunnel_;
  CZlvProxySessionSocket& proxy = *proxy_;
  for (;;) {
    int flowFd = flow.sock, proxyFd = proxy.sock;
    if (flowFd < 0 || proxyFd < 0) throw kSelect;
    bool flowReady = false;
    // Bytes that came with the proxy's answer wait in the socket object.
    bool proxyReady = proxy.HasPushback();
    if (!proxyReady) {
      pollfd p[2] = {{flowFd, POLLIN, 0}, {proxyFd, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw (errno << 16) + kSelect;
      }
      if (((p[0].revents | p[1].revents) & POLLNVAL) != 0) throw kSelect;
      flowReady = p[0].revents != 0;
      proxyReady = p[1].revents != 0;
    }
    if (flowReady) {
      do {
        int n = flow.TcpReceive(buf, kRelayBufferSize);
        sent.fetch_add(n, std::memory_order_relaxed);
        proxy.TcpSend(buf, n);
      } while (flow.CanTransfer(true, 0));
    }
    if (proxyReady) {
      do {
        int n = proxy.TcpReceive(buf, kRelayBufferSize);
        flow.TcpSend(buf, n);
        received.fetch_add(n, std::memory_order_relaxed);
      } while (proxy.CanTransfer(true, 0));
    }
  }
}

bool CSession::HandOff() {
  CFlowHandoff* handoff = GetFlowHandoff();
  if (handoff == nullptr || !proxy_->CarriesPlainStream()) return false;
  auto c = std::make_shared<SCarriedConn>();
  c->stat = StatRecord();
  // Held throughout, so that no cancellation comes between the loop taking
  // the descriptors and the sockets letting go of them.
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (IsCancelled() || tunnel_->sock < 0 || proxy_->sock < 0) return false;
  std::string pending;
  const int proxyFd = proxy_->Detach(&pending);
  auto counted = [c](long long up, long long down) {
    c->sent.fetch_add(up, std::memory_order_relaxed);
    c->received.fetch_add(down, std::memory_order_relaxed);
    sent_count.fetch_add(up, std::memory_order_relaxed);
    recvd_count.fetch_add(down, std::memory_order_relaxed);
  };
  auto ended = [c](int) {
    std::lock_guard<CRecursiveMutex> g2(sockets_lock);
    carried.remove(c);
    conn_count.fetch_sub(1);
  };
  carried.push_back(c);
  conn_count.fetch_add(1);
  if (!handoff->Carry(tunnel_->sock, proxyFd, pending, counted, ended)) {
    carried.pop_back();
    conn_count.fetch_sub(1);
    proxy_->Replace(proxyFd);
    proxy_->Unread(pending.data(), pending.size());
    return false;
  }
  std::string none;
  tunnel_->Detach(&none);
  return true;
}

SVC_STAT_CONNECTION CSession::StatRecord() const {
  SVC_STAT_CONNECTION c;
  c.id = conn_id;
  c.start_time = start_time;
  c.app_path = tunn.app_path;
  c.route_name = tunn.route_name;
  c.target = target_text;
  c.port = tunn.port;
  c.sent = sent.load(std::memory_order_relaxed);
  c.received = received.load(std::memory_order_relaxed);
  return c;
}

void CSession::GetStatConnections(std::vector<SVC_STAT_CONNECTION>* out) {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  for (CSessionThread* t : sess_cont.list) {
    auto* s = dynamic_cast<CSession*>(t);
    if (s != nullptr && s->active) out->push_back(s->StatRecord());
  }
  for (const auto& c : carried) {
    SVC_STAT_CONNECTION& r = out->emplace_back(c->stat);
    r.sent = c->sent.load(std::memory_order_relaxed);
    r.received = c->received.load(std::memory_order_relaxed);
  }
}

// ---- the server ----

CServer::CServer() : CServerThread<CBaseProvidSocket>(&CServer::ThreadProc, kStackSize, -1, nullptr, nullptr, -1, -1) {}

void CServer::Create(const char* path) {
  // The socket's own folder (the service's run-time folder) may not exist yet
  // when the service runs outside its unit; the folders above it always do.
  std::string dir(path);
  dir.resize(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
  CreateLocal(true);
  Bind(path, 0666);
  Listen(kBacklog);
}

intptr_t CServer::ThreadProc(CWorkerThread* self) {
  auto* server = dynamic_cast<CServer*>(self);
  try {
    server->Run();
  } catch (int code) {
    server->Close();
    if (server->cancelled) return 0;
    std::string token;
    ErrorToken(1206, 0, code, token);
    syslog(LOG_ERR, "[Zelvane] Fatal: Error reference: %s.", token.c_str());
    std::_Exit(1);
  }
  return 0;
}

void CServer::Run() {
  for (;;) {
    int fd;
    try {
      fd = Accept(nullptr);
    } catch (int code) {
      // A connection reset before it was accepted is not the server's failure.
      int err = code >> 16;
      if ((code & 0xFFFF) == kAccept && (err == ECONNABORTED || err == ECONNRESET || err == EINTR)) continue;
      // Out of descriptors or memory: any local user can bring this about
      // by holding connections open, so it must not end the extension. The
      // connection stays queued and is taken once resources are free again.
      if ((code & 0xFFFF) == kAccept && !cancelled &&
          (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)) {
        ::usleep(kResourceBackoffUs);
        continue;
      }
      throw;
    }
    Serve(fd);
  }
}

void CServer::Serve(int fd) {
  zlv::platform::UnixPeer peer;
  if (!zlv::platform::UnixPeerCredentials(fd, &peer)) {
    ::close(fd);
    return;
  }
  // The service's own tunnel requests are bounded by its flows; every other
  // process shares the caps on live control connections.
  const bool counted = peer.pid != ::getpid();
  if (counted && !control_limits.Admit(peer.uid)) {
    ::close(fd);
    return;
  }
  auto* session = new CSession(fd, peer, counted);
  // Out of threads or memory: this connection ends, the server goes on.
  if (!session->Start()) delete session;
}
